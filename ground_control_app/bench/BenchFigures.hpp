// Percentiles of a series of durations, printed one line per case.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace gc_bench {

struct Figures {
  double p50, p90, p99, max;
};

inline Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&us](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  return {at(0.50), at(0.90), at(0.99), us.back()};
}

inline void print(const char* what, const Figures& f) {
  std::printf("  %-46s p50 %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f us\n", what, f.p50, f.p90, f.p99,
              f.max);
}

}  // namespace gc_bench
