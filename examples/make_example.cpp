// Writes the example: an original file, a diff file made with the tests'
// patch builder, and the new file that the diff rebuilds from the original.
// Usage: make_example <folder>
#include <fstream>
#include <iostream>
#include <string>

#include "support/patch_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_example <folder>\n";
    return 1;
  }
  const std::string dir = argv[1];
  const std::string original =
      "morvik rebuilds a new file from its original file and a diff file.\n"
      "It reads the diff once, from front to back.\n"
      "It copies, skips and re-reads stretches of the original.\n"
      "Old line that the new version drops.\n"
      "The end.\n";
  // Each step of the edit: what the new file gets, and how the diff says it.
  patch::Builder diff;
  std::string updated;
  auto copy = [&](std::size_t from, std::size_t n) {
    diff.Eql(static_cast<std::int64_t>(n));
    updated += original.substr(from, n);
  };
  auto insert = [&](const std::string& text) {
    diff.Ins().Data(text);
    updated += text;
  };
  const std::size_t line2 = original.find("It reads");
  const std::size_t line4 = original.find("Old line");
  const std::size_t line5 = original.find("The end.");
  copy(0, line2);
  insert("It also writes bytes that the diff carries, such as \xA7 (0xA7).\n");
  copy(line2, line4 - line2);
  diff.Del(static_cast<std::int64_t>(line5 - line4));
  diff.Mod().Data("THE");
  updated += "THE";
  diff.Del(0, patch::Form::kThree);  // the MOD replaced "The"; skip nothing more
  copy(line5 + 3, original.size() - line5 - 3);
  diff.Bkt(static_cast<std::int64_t>(original.size() - line2));
  copy(line2, line4 - line2);
  std::ofstream(dir + "/original.txt", std::ios::binary) << original;
  std::ofstream(dir + "/patch.dif", std::ios::binary) << diff.bytes();
  std::ofstream(dir + "/new.txt", std::ios::binary) << updated;
  return 0;
}
