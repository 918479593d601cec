#!/bin/sh
# Fails when the shared library exports, or the archive defines for the
# linker, a name other than the C calls (morvik_*) and the library's own
# namespace (libmorvik::), as any other name may meet one of the program
# that links it. Usage: symbols.sh LIBMORVIK.SO LIBMORVIK.A
set -eu
status=0
# Names the compiler and the sanitizers add to every object.
tools='^(DW\.ref\.__gxx_personality_v0|__clang_call_terminate|__asan_.*|___asan_gen_.*|__odr_asan_gen_.*|__ubsan_.*|__tsan_.*|__sancov_.*)$'

# The standard library's inline variables are unique objects (u), one for
# the whole process whichever object defines them.
exported=$(nm -D --defined-only "$1" | awk '!($2 == "u" && $3 ~ /^_ZNSt/) { print $3 }' |
  grep -Ev '^morvik_' | grep -Ev "$tools" || true)
if [ -n "$exported" ]; then
  echo "$1 exports names that are not morvik_*:"
  echo "$exported"
  status=1
fi

# The header names the structs morvik_ctx and morvik_diff_ctx, so their
# members may be defined, as may the type information of the library's own
# classes; the standard library's templates and the placement operators,
# instantiated weakly (W, V, and u for inline variables) where the compiler
# does not inline them, and the references to the standard exceptions' type
# information that a catch takes, are the same in every object and clash
# with nothing.
defined=$(nm -g --defined-only "$2" | awk 'NF == 3 { print $2, $3 }' |
  grep -Ev ' (morvik_|_ZNK?9libmorvik|_ZNK?10morvik_ctx|_ZNK?15morvik_diff_ctx|_ZT[IVS]N9libmorvik|DW\.ref\._ZTIN9libmorvik)' |
  grep -Ev '^[WVu] _Z(Z?N[KRO]*)?(St|S[abdios]|9__gnu_cxx)' | grep -Ev '^[WV] _Z(nw|na|dl|da)' |
  grep -Ev '^[WV] DW\.ref\._ZTISt' |
  awk '{ print $2 }' | grep -Ev "$tools" | c++filt || true)
if [ -n "$defined" ]; then
  echo "$2 defines names outside morvik_* and libmorvik::"
  echo "$defined"
  status=1
fi
exit $status
