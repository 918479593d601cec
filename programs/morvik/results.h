// The results line of a rebuild, as -v shows it: the program's, and the
// classic interface's, which says it as the program does.
#pragma once

#include <cstdio>

#include "libmorvik.h"

inline void PrintResults(std::FILE* to, const morvik_totals& t) {
  std::fprintf(to,
               "Rebuilt %lld bytes: %lld copied, %lld inserted, %lld modified; %lld skipped, %lld "
               "stepped back.\n",
               static_cast<long long>(t.written), static_cast<long long>(t.copied),
               static_cast<long long>(t.inserted), static_cast<long long>(t.modified),
               static_cast<long long>(t.skipped), static_cast<long long>(t.stepped_back));
}
