#pragma once
// What the benchmarks that load a live server share: the live-server tests' loopback client
// socket and a main that takes the ledger's size from the command line.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/core/live_server.h"

namespace bench_support {

// Runs the registered benchmarks; `--records=N` sets `records`, every other argument goes to
// Google Benchmark.
inline int run_benchmarks(int argc, char** argv, int& records) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) {
      records = std::atoi(argv[i] + 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  int bench_argc = static_cast<int>(args.size());
  benchmark::Initialize(&bench_argc, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
