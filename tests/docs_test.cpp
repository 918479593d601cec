// The examples of the README and the manual page are real runs: each trace
// block must be what the program writes for the documented patch, and each
// help block must be part of what --help writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/folder.h"
#include "support/patch_builder.h"
#include "support/texts.h"

using patch::Builder;

namespace {

const std::string kOriginal = "abcd";
// Dropped data and a dropped A7 A7, each operation, both escape pairs, and
// modified bytes that run past the end of the original.
const std::string kPatch = Builder()
                               .Raw("z\xA7\xA7")
                               .Eql(3)
                               .Del(1)
                               .Bkt(2)
                               .Ins()
                               .Data("x\xA7\xA7\x41", patch::Escapes::kBare)
                               .Mod()
                               .Data("pqr")
                               .bytes();

// Where a document keeps its blocks: an invisible marker line, then the block
// between an opening and a closing line.
struct Document {
  const char* path;
  std::string (*marker)(const std::string& name);
  const char* open;
  const char* close;
  bool roff;  // "\-" stands for "-"
};

const Document kDocuments[] = {
    {"README.md", [](const std::string& name) { return "<!-- " + name + " -->"; }, "```", "```",
     false},
    {"doc/morvik.1", [](const std::string& name) { return ".\\\" " + name; }, ".nf", ".fi", true},
};

// The documents leave out the trailing spaces of the "INS ..." and
// "MOD ..." lines (their text says the spaces are there; the trace tests
// check them), so lines are compared without trailing blanks.
std::string TrimEnd(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(TrimEnd(line));
  return lines;
}

std::vector<std::string> Block(const Document& doc, const std::string& name) {
  std::ifstream in(std::string(MORVIK_SOURCE_DIR) + "/" + doc.path);
  std::string line;
  while (std::getline(in, line) && line != doc.marker(name)) {
  }
  while (std::getline(in, line) && line != doc.open) {
  }
  std::vector<std::string> block;
  while (std::getline(in, line) && line != doc.close) {
    for (std::size_t at; doc.roff && (at = line.find("\\-")) != std::string::npos;)
      line.erase(at, 1);
    block.push_back(TrimEnd(line));
  }
  if (block.empty()) ADD_FAILURE() << "no block \"" << name << "\" in " << doc.path;
  return block;
}

// The bytes of a hexadecimal listing: on each line, the two-digit groups
// before the first word of the explanation.
std::string Bytes(const std::vector<std::string>& listing) {
  std::string bytes;
  for (const std::string& line : listing) {
    std::istringstream words(line);
    for (std::string w; words >> w && w.size() == 2 && std::isxdigit(w[0]) && std::isxdigit(w[1]);)
      bytes += static_cast<char>(std::stoi(w, nullptr, 16));
  }
  return bytes;
}

class Docs : public TestFolder {};

TEST_F(Docs, TraceExamplesAreWhatTheProgramWrites) {
  Write("abcd.txt", kOriginal);
  Write("trace.dif", kPatch);
  for (const Document& doc : kDocuments) {
    SCOPED_TRACE(doc.path);
    EXPECT_EQ(Bytes(Block(doc, "trace patch")), kPatch);
    for (const std::string level : {"-vv", "-vvv"}) {
      SCOPED_TRACE(level);
      const process::Result r = Morvik({level, "abcd.txt", "trace.dif", "new"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(r.err.starts_with(kGreeting)) << r.err;
      EXPECT_EQ(Block(doc, "trace " + level), Lines(r.err.substr(kGreeting.size())));
    }
  }
}

TEST_F(Docs, HelpExamplesArePartOfTheHelpText) {
  const process::Result r = Morvik({"--help"});
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> help = Lines(r.out);
  for (const Document& doc : kDocuments) {
    const std::vector<std::string> block = Block(doc, "help");
    EXPECT_NE(std::search(help.begin(), help.end(), block.begin(), block.end()), help.end())
        << doc.path << " shows lines that --help does not write, in this order:\n"
        << testing::PrintToString(block);
  }
}

}  // namespace
