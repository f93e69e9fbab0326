// Timing helpers of the ratio benchmarks: a monotonic clock and the median
// of repeated runs (ratios of medians measured alternately in one run).
#ifndef GRAVITY_FORWARD_BENCH_TIMING_H
#define GRAVITY_FORWARD_BENCH_TIMING_H

#include <time.h>

#include <algorithm>
#include <vector>

inline double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

#endif
