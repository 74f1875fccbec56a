#pragma once
// Repetitions reported as their spread: the minimum and maximum of every counter beside the
// library's median, so that the noise of a shared machine shows next to each figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace ostrel::bench {

inline void with_spread(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace ostrel::bench
