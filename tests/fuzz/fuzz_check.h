// fuzz_check.h
//
// The one assertion of the fuzz targets: a property that fails prints what
// failed and aborts, which libFuzzer reports as a finding (with the input
// saved as an artifact). Unlike assert() it stays on in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
