// A fresh temporary folder for each test that runs the program, with the
// few file operations such tests need. MORVIK_BINARY is the program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TestFolder : public testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/morvik-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void Write(const std::string& name, const std::string& bytes) const {
    WriteFile(Path(name), bytes);
  }
  std::string Read(const std::string& name) const { return ReadFile(Path(name)); }

  // Runs the program. Arguments that name a file of the folder, and "new",
  // are given with their path. MORVIK_TEST_WRAPPER, when set, runs it under
  // another program, such as "/usr/bin/valgrind -q --error-exitcode=99".
  process::Result Morvik(std::vector<std::string> args, const std::string& input = {},
                         process::Input how = process::Input::kPipe) const {
    for (std::string& a : args)
      if (std::filesystem::exists(dir_ / a) || a == "new") a = Path(a);
    args.insert(args.begin(), MORVIK_BINARY);
    if (const char* wrapper = std::getenv("MORVIK_TEST_WRAPPER")) {
      std::istringstream words(wrapper);
      std::vector<std::string> prefix{std::istream_iterator<std::string>(words), {}};
      args.insert(args.begin(), prefix.begin(), prefix.end());
    }
    return process::Run(args, input, how);
  }

  // The names left in the folder, sorted, to catch stray files.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 protected:
  std::filesystem::path dir_;
};
