// The fuzz targets' oracle: a check that fails says what and aborts, which libFuzzer reports
// with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check failed: %s: ", #cond);                                     \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
