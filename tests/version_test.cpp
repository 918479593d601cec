// One version everywhere: the header's macros, the shared library's answer,
// the program's, and the files that packages and documents carry all say
// the project's version, MORVIK_PROJECT_VERSION.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "libmorvik.h"
#include "support/process.h"

namespace {

// A file that cannot be opened gives an empty string, not an error; callers have to check for
// that.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares values fixed when the test is compiled with what the library and the program answer at
// run time, so a stale build of either shows as a difference.
TEST(Version, HeaderLibraryAndProgramSayTheProjectsVersion) {
  EXPECT_STREQ(LIBMORVIK_VERSION_STRING, MORVIK_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(LIBMORVIK_VERSION_MAJOR) + "." +
                std::to_string(LIBMORVIK_VERSION_MINOR) + "." +
                std::to_string(LIBMORVIK_VERSION_PATCH),
            MORVIK_PROJECT_VERSION);
  EXPECT_EQ(LIBMORVIK_VERSION_NUMBER, LIBMORVIK_VERSION_MAJOR * 10000 +
                                          LIBMORVIK_VERSION_MINOR * 100 + LIBMORVIK_VERSION_PATCH);
  // The number grows with each part of the version, at its own place.
#pragma push_macro("LIBMORVIK_VERSION_MAJOR")
#pragma push_macro("LIBMORVIK_VERSION_MINOR")
#pragma push_macro("LIBMORVIK_VERSION_PATCH")
#undef LIBMORVIK_VERSION_MAJOR
#undef LIBMORVIK_VERSION_MINOR
#undef LIBMORVIK_VERSION_PATCH
// Three different parts, so that one multiplied by the wrong factor changes the sum: 3 * 10000 +
// 14 * 100 + 15 = 31415. The number macro is expanded where it is used, so it picks up these
// values; the pops below bring back the real ones for the later checks.
#define LIBMORVIK_VERSION_MAJOR 3
#define LIBMORVIK_VERSION_MINOR 14
#define LIBMORVIK_VERSION_PATCH 15
  EXPECT_EQ(LIBMORVIK_VERSION_NUMBER, 31415);
#pragma pop_macro("LIBMORVIK_VERSION_MAJOR")
#pragma pop_macro("LIBMORVIK_VERSION_MINOR")
#pragma pop_macro("LIBMORVIK_VERSION_PATCH")
  EXPECT_STREQ(morvik_version(), MORVIK_PROJECT_VERSION);
  // The braces give both sides the same unsigned type, and would not compile for a negative
  // constant.
  EXPECT_EQ(morvik_version_number(), unsigned{LIBMORVIK_VERSION_NUMBER});

  const process::Result version = process::Run({MORVIK_BINARY, "--version"});
  EXPECT_EQ(version.out, "morvik " MORVIK_PROJECT_VERSION "\n");
  const process::Result help = process::Run({MORVIK_BINARY, "-h"});
  // The help goes to standard error, and only its first line carries the version.
  EXPECT_EQ(help.err.substr(0, help.err.find('\n')),
            "MORVIK " MORVIK_PROJECT_VERSION
            " - reapplies a lurdo diff file to its original file.");
}

TEST(Version, PackageFilesAndDocumentsSayTheProjectsVersion) {
  const std::string version = MORVIK_PROJECT_VERSION;
  const struct {
    std::string path;
    std::string line;  // the line that must be in the file
  } cases[] = {
      {MORVIK_BINARY_DIR "/morvik.pc", "Version: " + version},
      {MORVIK_BINARY_DIR "/morvikConfigVersion.cmake", "set(PACKAGE_VERSION \"" + version + "\")"},
      {MORVIK_SOURCE_DIR "/cmake/debian/changelog", "morvik (" + version + ") "},
      {MORVIK_SOURCE_DIR "/doc/morvik.1", "\"morvik " + version + "\" \"User Commands\""},
      {MORVIK_SOURCE_DIR "/README.md", "| `--version` | `morvik " + version + "` "},
      {MORVIK_SOURCE_DIR "/README.md", "*_" + version + "_amd64.deb"},
      {MORVIK_SOURCE_DIR "/README.md", "`embed: rebuilt 340 bytes with libmorvik " + version + "`"},
  };
  for (const auto& c : cases) {
    const std::string text = ReadText(c.path);
    // Tells a missing or empty file from one that lacks the line. Neither check stops the loop, so
    // one run reports every file that is out of step.
    EXPECT_NE(text, "") << c.path;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.path << " lacks " << c.line;
  }
}

}  // namespace
