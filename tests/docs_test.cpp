// The documents agree with the program: each trace block of the format page
// and the manual page is what the program writes for the documented patch,
// each help block is part of what --help writes, the manuals and the README
// name the options that --help names, the layout in CONTRIBUTING.md names
// the tree's files, and the figures quoted are the library's and the
// benchmark page's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libmorvik.h"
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
  bool help;  // shows a part of --help
};

std::string MarkdownMarker(const std::string& name) { return "<!-- " + name + " -->"; }

const Document kDocuments[] = {
    {"doc/format.md", MarkdownMarker, "```", "```", false, false},
    {"doc/morvik.1", [](const std::string& name) { return ".\\\" " + name; }, ".nf", ".fi", true,
     true},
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
    if (!doc.help) continue;
    const std::vector<std::string> block = Block(doc, "help");
    EXPECT_NE(std::search(help.begin(), help.end(), block.begin(), block.end()), help.end())
        << doc.path << " shows lines that --help does not write, in this order:\n"
        << testing::PrintToString(block);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::string(MORVIK_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) ADD_FAILURE() << path << " is missing or empty";
  return text.str();
}

// The line after `marker` in a document, "" when there is none.
std::string LineAfter(const std::string& path, const std::string& marker) {
  const std::vector<std::string> lines = Lines(ReadFile(path));
  const auto at = std::find(lines.begin(), lines.end(), marker);
  if (at == lines.end() || at + 1 == lines.end()) {
    ADD_FAILURE() << "no line after " << marker << " in " << path;
    return "";
  }
  return *(at + 1);
}

// A roff text as it reads: "\-" is "-".
std::string Unroff(std::string text) {
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// An option without its argument: "--resume[=MIB]" and "--original-sha256="
// are "--resume" and "--original-sha256".
std::string OptionName(const std::string& word) { return word.substr(0, word.find_first_of("=[")); }

// The options that --help lists, one a line after two spaces.
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> options;
  for (const std::string& line : Lines(help))
    if (line.starts_with("  -")) options.insert(OptionName(line.substr(2, line.find(' ', 2) - 2)));
  return options;
}

// The options a manual page describes: the tags of its OPTIONS section, as
// ".B \-v", ".BI \-\-original\-sha256= HEX" or ".BR \-\-resume [= ...]".
std::set<std::string> ManualOptions(const std::string& page) {
  std::set<std::string> options;
  bool in_options = false;
  bool tag = false;
  for (const std::string& line : Lines(Unroff(page))) {
    if (line.starts_with(".SH ")) {
      in_options = line == ".SH OPTIONS";
    } else if (in_options && line == ".TP") {
      tag = true;
    } else if (tag) {
      std::istringstream words(line);
      std::string macro;
      std::string option;
      words >> macro >> option;
      options.insert(OptionName(option));
      tag = false;
    }
  }
  return options;
}

// The options that the tables of a README section list: the rows whose
// first cell is an option in backticks.
std::set<std::string> TableOptions(const std::string& readme, const std::string& heading) {
  std::set<std::string> options;
  bool in_section = false;
  for (const std::string& line : Lines(readme)) {
    if (line.starts_with("## ")) {
      in_section = line == heading;
    } else if (in_section && line.starts_with("| `-")) {
      options.insert(OptionName(line.substr(3, line.find('`', 3) - 3)));
    }
  }
  return options;
}

TEST(DocsOptions, ManualsAndReadmeNameTheOptionsThatTheHelpLists) {
  const struct {
    const char* binary;
    const char* manual;
    const char* readme_section;
  } programs[] = {
      {MORVIK_BINARY, "doc/morvik.1", "## Usage"},
      {MORVIK_DIFF_BINARY, "doc/morvik-diff.1", "## Make a patch"},
  };
  const std::string readme = ReadFile("README.md");
  for (const auto& program : programs) {
    SCOPED_TRACE(program.manual);
    const process::Result r = process::Run({program.binary, "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> help = HelpOptions(r.out);
    ASSERT_TRUE(help.contains("--help")) << r.out;
    EXPECT_EQ(ManualOptions(ReadFile(program.manual)), help)
        << "the OPTIONS of the manual page and the options of --help";
    const std::set<std::string> listed = TableOptions(readme, program.readme_section);
    EXPECT_FALSE(listed.empty()) << "no option table in the README's " << program.readme_section;
    for (const std::string& option : listed)
      EXPECT_TRUE(help.contains(option))
          << "the README names " << option << ", which --help does not";
  }
}

// The names that an item of the layout starts with, as in "`a`, `b` and
// `c`: what they are".
std::vector<std::string> ItemNames(const std::string& item) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < item.size() && item[at] == '`') {
    const std::size_t end = item.find('`', at + 1);
    if (end == std::string::npos) break;
    names.push_back(item.substr(at + 1, end - at - 1));
    at = end + 1;
    for (const std::string separator : {", and ", ", ", " and "}) {
      if (item.compare(at, separator.size(), separator) == 0) {
        at += separator.size();
        break;
      }
    }
  }
  return names;
}

// The layout in CONTRIBUTING.md, a nested list after its marker: for each
// folder it gives entries of ("" for the top of the tree), the names it
// gives there, folders with a trailing "/". A folder listed without
// entries of its own is taken whole and has none here.
std::map<std::string, std::set<std::string>> ReadLayout() {
  std::vector<std::pair<std::size_t, std::string>> items;  // depth, text
  bool in_layout = false;
  for (const std::string& line : Lines(ReadFile("CONTRIBUTING.md"))) {
    if (line == "<!-- layout -->") {
      in_layout = true;
    } else if (in_layout && line.starts_with("## ")) {
      break;
    } else if (in_layout && !line.empty()) {
      const std::size_t indent = line.find_first_not_of(' ');
      if (line.compare(indent, 2, "- ") == 0) {
        items.emplace_back(indent / 2, line.substr(indent + 2));
      } else if (!items.empty()) {
        items.back().second.append(" ").append(line, indent);
      }
    }
  }
  std::map<std::string, std::set<std::string>> layout;
  std::vector<std::string> parents = {""};  // the folder of each depth
  for (const auto& [depth, text] : items) {
    if (depth >= parents.size()) {
      ADD_FAILURE() << "an item of the layout indented past its folder: " << text;
      continue;
    }
    parents.resize(depth + 1);
    const std::vector<std::string> names = ItemNames(text);
    EXPECT_FALSE(names.empty()) << "an item of the layout names nothing: " << text;
    for (const std::string& name : names) layout[parents.back()].insert(name);
    if (!names.empty() && names.back().ends_with('/')) {
      std::string folder = parents.back();
      parents.push_back(folder.append(names.back()));
    }
  }
  return layout;
}

TEST(DocsLayout, NamesEveryFileOfTheTreeAndNothingElse) {
  namespace fs = std::filesystem;
  const fs::path root = MORVIK_SOURCE_DIR;
  const std::map<std::string, std::set<std::string>> layout = ReadLayout();
  ASSERT_TRUE(layout.contains("")) << "no layout in CONTRIBUTING.md";
  for (const char* folder : {"lib/", "programs/", "tests/", "fuzz/", "bench/", "examples/", "doc/"})
    EXPECT_TRUE(layout.at("").contains(folder)) << "the layout leaves out " << folder;
  for (const auto& [folder, names] : layout) {
    if (folder.empty()) {
      for (const std::string& name : names)
        EXPECT_TRUE(fs::is_directory(root / name))
            << "the layout names " << name << ", not a folder here";
      continue;
    }
    std::set<std::string> there;
    for (const fs::directory_entry& e : fs::directory_iterator(root / folder))
      there.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    EXPECT_EQ(names, there) << "the layout's entries of " << folder << " and the files there";
  }
}

TEST(DocsFigures, ReadmeQuotesTheSummaryOfThePerformancePage) {
  const std::string summary = LineAfter("README.md", "<!-- performance summary -->");
  EXPECT_TRUE(summary.starts_with("Summary: ")) << summary;
  const std::vector<std::string> page = Lines(ReadFile("doc/performance.md"));
  EXPECT_NE(std::find(page.begin(), page.end(), summary), page.end())
      << "doc/performance.md, which bench/run wrote, does not say " << summary;
}

std::string Mib(std::size_t bytes, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<double>(bytes) / (1 << 20));
  return text;
}

TEST(DocsFigures, ContextSizesAreWhatTheLibraryHolds) {
  morvik_ctx* ctx = morvik_create();
  ASSERT_NE(ctx, nullptr);
  const std::size_t plain = morvik_sizeof_ctx(ctx);
  morvik_set_writer_thread(ctx, 1, 0);
  const std::size_t with_ring = morvik_sizeof_ctx(ctx);
  morvik_free(ctx);
  ASSERT_GT(with_ring, plain);
  EXPECT_EQ(LineAfter("doc/library.md", "<!-- context size -->"),
            "about " + Mib(plain, "%.1f") + " MiB, and about " + Mib(with_ring, "%.1f") +
                " MiB once the writer's ring is allocated.");
  std::string manual = Unroff(ReadFile("doc/morvik.1"));
  std::replace(manual.begin(), manual.end(), '\n', ' ');
  const std::string said =
      "about " + Mib(plain, "%.1f") + " MiB, and " + Mib(with_ring - plain, "%.0f") + " MiB more";
  EXPECT_NE(manual.find(said), std::string::npos) << "doc/morvik.1 does not say " << said;
  ctx = morvik_create();
  ASSERT_EQ(morvik_set_memory(ctx, 1), MORVIK_OK);
  const std::size_t floor = morvik_sizeof_ctx(ctx);
  morvik_free(ctx);
  std::string readme = ReadFile("README.md");
  std::replace(readme.begin(), readme.end(), '\n', ' ');
  for (const std::string& figure : {"about " + Mib(plain, "%.1f") + " MiB whatever",
                                    "down to about " + Mib(floor, "%.1f") + " MiB"})
    EXPECT_NE(readme.find(figure), std::string::npos) << "README.md does not say " << figure;
}

}  // namespace
