// The start-up floor of a C++ program: it prints a version line, as
// `morvik --version` does, and is linked with the C library alone.
#include <cstdio>

int main() { std::puts("libc-only 1.0.0"); }
