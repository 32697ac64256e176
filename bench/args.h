// The one flag every benchmark takes: --runs N.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// N from "--runs N", default_runs without it, or -1 (after printing the usage) for
// anything else.
inline int RunsArg(int argc, char** argv, int default_runs, const char* program) {
  int runs = default_runs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      runs = 0;
      break;
    }
  }
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [--runs N]\n", program);
    return -1;
  }
  return runs;
}
