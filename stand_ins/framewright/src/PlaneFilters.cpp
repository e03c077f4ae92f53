/*
 * Fills `sum` with each byte of a row plus its left, right, upper and lower neighbours, repeating
 * the row's edge pixel where a horizontal neighbour falls outside.
 */
#include "vision/PlaneFilters.hpp"

#include <algorithm>

namespace vision {

// Compiled for AVX2 too where the processor has it (the same sums either way).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void crossSums(const uint8_t* mid, const uint8_t* up, const uint8_t* down, int n, int step,
               int channels, int* sum) {
  const auto clamped = [&](int i) {
    // With n 12, channels 2 and step 4, i 3 takes left 1 and i 9 takes right 11.
    const int left = i - step >= 0 ? i - step : i % channels;
    const int right = i + step < n ? i + step : n - channels + i % channels;
    return mid[left] + mid[i] + mid[right] + up[i] + down[i];
  };
  const int head = std::min(step, n);
  const int tail = std::max(n - step, head);
  for (int i = 0; i < head; ++i) sum[i] = clamped(i);
  for (int i = head; i < tail; ++i)
    sum[i] = mid[i - step] + mid[i] + mid[i + step] + up[i] + down[i];
  for (int i = tail; i < n; ++i) sum[i] = clamped(i);
}

}  // namespace vision
