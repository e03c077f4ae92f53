// Per-thread bodies of the classifier kernels, shared by the projection classifier, the joint
// optimiser and the filter trainer, and the launch form they all use. A body computes what one
// device thread computes; the launch helpers of the GPU layer call it for every thread index.
//
// Four-wide vectors (GCC vector extensions: SSE on x86, NEON on ARM) carry one tap row of the
// 4 x 4 filter or four neighbouring pixels; border taps are zeroed by shuffling the filter row
// instead of branching per tap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "cuda_runtime.h"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace brisal_tracker::tracking_runtime::tracker::atom::kernels {

constexpr unsigned kBlockThreads = 256;

// ceil(count / 256) blocks; a count of 0 gives a grid of 0 blocks, which the launch refuses.
inline dim3 grid_for(int64_t count) {
  const int64_t blocks = count > 0 ? (count + kBlockThreads - 1) / kBlockThreads : 0;
  return dim3(static_cast<unsigned>(std::min<int64_t>(blocks, 0xffffffffLL)));
}

// One-dimensional launch of `count` threads in 256-thread blocks, checked as a kernel launch:
// the last CUDA error is read right after it and reported under `label`.
template <typename Body>
bool launch_checked(const char* label, int64_t count, size_t shared_bytes, cudaStream_t stream,
                    std::string* error, Body body) {
  gpu_layer::launch(grid_for(count), dim3(kBlockThreads), shared_bytes, stream, count, body);
  return detail::set_cuda_error(cudaGetLastError(), label, error);
}

using float4v = float __attribute__((vector_size(16)));
using int4v = int32_t __attribute__((vector_size(16)));

// Lanes of f picked by index; index 4 is zero.
template <int A, int B, int C, int D>
inline float4v pick(float4v f) {
  const float4v zero{};
#if defined(__clang__)
  return __builtin_shufflevector(f, zero, A, B, C, D);
#else
  return __builtin_shuffle(f, zero, int4v{A, B, C, D});
#endif
}

inline float4v load4(const float* p) {
  float4v v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, float4v v) {
  std::memcpy(p, &v, sizeof v);
}
inline float sum4(float4v v) {
  return (v[0] + v[1]) + (v[2] + v[3]);
}

// Exact quotient n / d for 0 <= n < 2^31 and 1 <= d < 2^31 by one wide multiplication (the index
// decompositions run once per thread, and a hardware division costs more than a small kernel).
class Divider {
 public:
  explicit Divider(int64_t divisor)
      : magic_((uint64_t{1} << 63) / static_cast<uint64_t>(std::max<int64_t>(divisor, 1)) +
               ((uint64_t{1} << 63) % static_cast<uint64_t>(std::max<int64_t>(divisor, 1)) != 0)) {}
  int64_t divide(int64_t n) const {
    return static_cast<int64_t>(
        (static_cast<unsigned __int128>(static_cast<uint64_t>(n)) * magic_) >> 63);
  }

 private:
  uint64_t magic_;
};

// Response activation and its derivative; v / 0.05 is formed as v x 20.
inline float activation(float v) {
  return v >= 0.0f ? v : 0.05f * (std::exp(v * 20.0f) - 1.0f);
}
inline float activation_derivative(float v) {
  return v >= 0.0f ? 1.0f : std::exp(v * 20.0f);
}

// Conjugate-gradient step sizes from the device scalars (rho, rho2 or pq, rho_prev). A zero or
// tiny p.q gives no step, and beta never divides by less than 1e-12 nor turns negative, so a
// residual that is already zero yields zeros, not 0/0.
inline float alpha_from_scalars(const double* scalars) {
  const double pq = scalars[1];
  return std::fabs(pq) < 1e-12 ? 0.0f : static_cast<float>(scalars[0] / pq);
}
inline float beta_from_scalars(const double* scalars) {
  const double d = scalars[2] < 1e-12 ? 1e-12 : scalars[2];
  const double beta = (scalars[0] - scalars[1]) / d;
  return static_cast<float>(beta > 0.0 ? beta : 0.0);
}

// --- Correlation --------------------------------------------------------------------------

// response of one sample (channels planes of height x width) at (y, x), any filter size.
inline float correlate_at(const float* sample, const float* filter, int channels, int height,
                          int width, int fh, int fw, int y, int x) {
  const int py = fh / 2;
  const int px = fw / 2;
  const int ky0 = std::max(0, py - y);
  const int ky1 = std::min(fh, height + py - y);
  const int kx0 = std::max(0, px - x);
  const int kx1 = std::min(fw, width + px - x);
  const int64_t plane = int64_t{height} * width;
  float sum = 0.0f;
  for (int c = 0; c < channels; ++c) {
    const float* f = filter + int64_t{c} * fh * fw;
    const float* s = sample + c * plane;
    for (int ky = ky0; ky < ky1; ++ky) {
      const int64_t row = int64_t{y + ky - py} * width + (x - px);
      for (int kx = kx0; kx < kx1; ++kx) sum += f[ky * fw + kx] * s[row + kx];
    }
  }
  return sum;
}

// Column cases of a 4-tap row that reads columns x - 2 .. x + 1 through one 4-wide load.
enum class Edge4 { kInterior, kFirst, kSecond, kLast };

// The filter row in the lanes of the load: interior loads x - 2; the first two columns load
// columns 0..3; the last column loads width - 4 .. width - 1. Lane value 4 is zero.
template <Edge4 E>
inline float4v correlation_taps(float4v f) {
  if constexpr (E == Edge4::kInterior) return f;
  if constexpr (E == Edge4::kFirst) return pick<2, 3, 4, 4>(f);
  if constexpr (E == Edge4::kSecond) return pick<1, 2, 3, 4>(f);
  return pick<4, 0, 1, 2>(f);
}

template <Edge4 E>
inline float correlate_rows_4x4(const float* sample, const float* filter, int channels,
                                int64_t plane, int width, int64_t first_row, int ky0, int ky1) {
  float4v acc{};
  if (ky0 == 0 && ky1 == 4) {
    for (int c = 0; c < channels; ++c) {
      const float* f = filter + c * 16;
      const float* s = sample + c * plane + first_row;
      acc += correlation_taps<E>(load4(f)) * load4(s) +
             correlation_taps<E>(load4(f + 4)) * load4(s + width) +
             correlation_taps<E>(load4(f + 8)) * load4(s + 2 * width) +
             correlation_taps<E>(load4(f + 12)) * load4(s + 3 * width);
    }
  } else {
    // Near the top or bottom only rows ky0..ky1 exist; index from the sample so that no pointer
    // is formed outside the map.
    for (int c = 0; c < channels; ++c) {
      const float* f = filter + c * 16;
      for (int ky = ky0; ky < ky1; ++ky)
        acc += correlation_taps<E>(load4(f + 4 * ky)) *
               load4(sample + (c * plane + first_row + int64_t{ky} * width));
    }
  }
  return sum4(acc);
}

// The 4 x 4 form of correlate_at: input rows y - 2 .. y + 1 and columns x - 2 .. x + 1.
inline float correlate_at_4x4(const float* sample, const float* filter, int channels, int height,
                              int width, int y, int x) {
  if (width < 4) return correlate_at(sample, filter, channels, height, width, 4, 4, y, x);
  const int64_t plane = int64_t{height} * width;
  const int ky0 = std::max(0, 2 - y);
  const int ky1 = std::min(4, height + 2 - y);
  const int64_t row0 = int64_t{y - 2} * width;  // row of tap 0; only rows ky0.. are read
  if (x >= 2 && x + 1 < width)
    return correlate_rows_4x4<Edge4::kInterior>(sample, filter, channels, plane, width,
                                                row0 + x - 2, ky0, ky1);
  if (x == 0)
    return correlate_rows_4x4<Edge4::kFirst>(sample, filter, channels, plane, width, row0, ky0,
                                             ky1);
  if (x == 1)
    return correlate_rows_4x4<Edge4::kSecond>(sample, filter, channels, plane, width, row0, ky0,
                                              ky1);
  return correlate_rows_4x4<Edge4::kLast>(sample, filter, channels, plane, width, row0 + width - 4,
                                          ky0, ky1);
}

// --- Runs of four pixels -----------------------------------------------------------------
// Interior pixels first..last of a row are computed four at a time by the thread of the first
// pixel of each run (its leader): the filter taps loaded once serve four pixels and the map rows
// are read as vectors. The other threads of a run return; the pixels of a last, incomplete run
// and the border pixels compute themselves.
enum class RunRole { kSelf, kLeader, kMember };

inline RunRole run_role(int x, int first, int last) {
  if (x < first || x > last) return RunRole::kSelf;
  const int leader = x - (x - first) % 4;
  if (leader + 3 > last) return RunRole::kSelf;
  return x == leader ? RunRole::kLeader : RunRole::kMember;
}

// Rows ky0..ky1 of the 4 x 4 window exist; kFull lets the compiler unroll all four.
template <bool kFull>
inline void correlate_run_rows_4x4(const float* sample, const float* filter, int channels,
                                   int64_t plane, int width, int64_t start, int ky0, int ky1,
                                   float* out) {
  float4v a0{}, a1{}, a2{}, a3{};
  const int first = kFull ? 0 : ky0;
  const int last = kFull ? 4 : ky1;
  for (int c = 0; c < channels; ++c) {
    const float* f = filter + c * 16;
    const int64_t base = c * plane + start;
    for (int ky = first; ky < last; ++ky) {
      const float4v taps = load4(f + 4 * ky);
      const float* row = sample + (base + int64_t{ky} * width);
      a0 += taps * load4(row);
      a1 += taps * load4(row + 1);
      a2 += taps * load4(row + 2);
      a3 += taps * load4(row + 3);
    }
  }
  out[0] = sum4(a0);
  out[1] = sum4(a1);
  out[2] = sum4(a2);
  out[3] = sum4(a3);
}

// Responses of the interior pixels x .. x + 3 of row y (2 <= x, x + 3 <= width - 2).
inline void correlate_run_4x4(const float* sample, const float* filter, int channels, int height,
                              int width, int y, int x, float* out) {
  const int64_t plane = int64_t{height} * width;
  const int ky0 = std::max(0, 2 - y);
  const int ky1 = std::min(4, height + 2 - y);
  const int64_t start = int64_t{y - 2} * width + x - 2;  // tap (0, 0) of pixel x
  if (ky0 == 0 && ky1 == 4)
    correlate_run_rows_4x4<true>(sample, filter, channels, plane, width, start, ky0, ky1, out);
  else
    correlate_run_rows_4x4<false>(sample, filter, channels, plane, width, start, ky0, ky1, out);
}

// --- Adjoint with respect to the filter ----------------------------------------------------

// sum over s, y, x of features[s][c][y + ky - pad_y][x + kx - pad_x] x grad[s][y][x] for one
// filter tap, positions outside the map counting as zero.
inline float filter_gradient_tap(const float* features, const float* grad, int samples,
                                 int channels, int height, int width, int fh, int fw, int c, int ky,
                                 int kx) {
  const int dy = ky - fh / 2;
  const int dx = kx - fw / 2;
  const int y0 = std::max(0, -dy);
  const int y1 = std::min(height, height - dy);
  const int x0 = std::max(0, -dx);
  const int x1 = std::min(width, width - dx);
  const int n = x1 - x0;
  const int64_t plane = int64_t{height} * width;
  float4v acc{};
  float tail = 0.0f;
  for (int s = 0; s < samples; ++s) {
    const float* f = features + (int64_t{s} * channels + c) * plane;
    const float* g = grad + s * plane;
    for (int y = y0; y < y1; ++y) {
      const float* fr = f + int64_t{y + dy} * width + x0 + dx;
      const float* gr = g + int64_t{y} * width + x0;
      int k = 0;
      for (; k + 4 <= n; k += 4) acc += load4(fr + k) * load4(gr + k);
      for (; k < n; ++k) tail += fr[k] * gr[k];
    }
  }
  return sum4(acc) + tail;
}

// --- Adjoint with respect to the features --------------------------------------------------

// sum over ky, kx of filter[ky][kx] x grad[y - ky + pad_y][x - kx + pad_x] for one channel's
// taps and one sample's map, positions outside the map counting as zero.
inline float backprop_at(const float* grad, const float* filter, int height, int width, int fh,
                         int fw, int y, int x) {
  const int py = fh / 2;
  const int px = fw / 2;
  float sum = 0.0f;
  for (int ky = 0; ky < fh; ++ky) {
    const int yy = y - ky + py;
    if (yy < 0 || yy >= height) continue;
    for (int kx = 0; kx < fw; ++kx) {
      const int xx = x - kx + px;
      if (xx >= 0 && xx < width) sum += filter[ky * fw + kx] * grad[int64_t{yy} * width + xx];
    }
  }
  return sum;
}

// Widest map whose rows the 4 x 4 input adjoint computes whole (wider maps take the general
// per-pixel form).
constexpr int kMaxRowWidth = 128;

// Input adjoint of a whole row y of one channel's 4 x 4 taps: out[x] = sum over ky, kx of
// filter[ky][kx] x grad[y - ky + 2][x - kx + 2]. The grad rows are copied with a zero border, so
// that every output group of four reads its taps' columns as plain vectors.
inline void backprop_row_4x4(const float* grad, const float* filter, int height, int width, int y,
                             float* out) {
  // padded[ky][j] = grad[y - ky + 2][j - 2], zero outside the map.
  float padded[4][kMaxRowWidth + 8];
  const int ky0 = std::max(0, y + 3 - height);
  const int ky1 = std::min(4, y + 3);
  for (int ky = ky0; ky < ky1; ++ky) {
    float* row = padded[ky];
    row[0] = row[1] = 0.0f;
    std::memcpy(row + 2, grad + int64_t{y - ky + 2} * width, sizeof(float) * width);
    for (int j = width + 2; j < width + 8; ++j) row[j] = 0.0f;
  }
  float4v result[kMaxRowWidth / 4 + 1];
  const int groups = (width + 3) / 4;
  for (int g = 0; g < groups; ++g) result[g] = float4v{};
  for (int ky = ky0; ky < ky1; ++ky) {
    const float4v f0 = float4v{} + filter[4 * ky];
    const float4v f1 = float4v{} + filter[4 * ky + 1];
    const float4v f2 = float4v{} + filter[4 * ky + 2];
    const float4v f3 = float4v{} + filter[4 * ky + 3];
    const float* row = padded[ky];
    for (int g = 0; g < groups; ++g) {
      const float* r = row + 4 * g;
      result[g] += f3 * load4(r + 1) + f2 * load4(r + 2) + f1 * load4(r + 3) + f0 * load4(r + 4);
    }
  }
  std::memcpy(out, result, sizeof(float) * width);
}

// --- Filter gradient of a whole 4 x 4 channel ---------------------------------------------

// Largest zero-bordered map (rows x columns) the 4 x 4 filter gradient copies onto the stack.
constexpr int kMaxBorderedPlane = 64 * 64;

inline bool fits_bordered_plane(int height, int width) {
  return (height + 3) * (width + 4) <= kMaxBorderedPlane;
}

// The 16 filter-gradient taps of channel c: acc[ky] lane kx = sum over s, y, x of
// grad[s][y][x] x features[s][c][y + ky - 2][x + kx - 2]. Each map is copied with a zero border
// (two rows above, one below, two columns each side), so that every pixel reads its four tap
// rows as plain vectors. Needs fits_bordered_plane(height, width).
inline void filter_gradient_channel_4x4(const float* features, const float* grad, int samples,
                                        int channels, int height, int width, int c, float4v* acc) {
  const int pitch = width + 4;
  float4v a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];  // in registers, not through acc
  float bordered[kMaxBorderedPlane];
  std::fill(bordered, bordered + (height + 3) * pitch, 0.0f);
  const int64_t plane = int64_t{height} * width;
  for (int s = 0; s < samples; ++s) {
    const float* map = features + (int64_t{s} * channels + c) * plane;
    for (int y = 0; y < height; ++y)
      std::memcpy(bordered + (y + 2) * pitch + 2, map + int64_t{y} * width, sizeof(float) * width);
    const float* g = grad + s * plane;
    for (int y = 0; y < height; ++y) {
      const float* row = g + int64_t{y} * width;
      const float* window = bordered + y * pitch;  // tap (0, 0) of pixel (y, 0)
      for (int x = 0; x < width; ++x) {
        const float v = row[x];
        const float* w = window + x;
        a0 += v * load4(w);
        a1 += v * load4(w + pitch);
        a2 += v * load4(w + 2 * pitch);
        a3 += v * load4(w + 3 * pitch);
      }
    }
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

// --- Thread indices --------------------------------------------------------------------

// Decomposes the thread index of a per-pixel launch over planes of height x width (samples, or
// samples x channels): i = (plane, y, x). The column comes first and alone, so that threads of
// a run that return at once pay one division.
class PixelIndex {
 public:
  struct Pixel {
    int64_t sample;  // the plane
    int y;
    int x;
  };
  PixelIndex(int height, int width)
      : height_(height), width_(width), per_row_(width), per_plane_(height) {}

  int column(int64_t i, int64_t* row) const {
    *row = per_row_.divide(i);
    return static_cast<int>(i - *row * width_);
  }
  Pixel locate(int64_t row, int x) const {
    const int64_t plane = per_plane_.divide(row);
    return {plane, static_cast<int>(row - plane * height_), x};
  }
  Pixel operator()(int64_t i) const {
    int64_t row = 0;
    const int x = column(i, &row);
    return locate(row, x);
  }

 private:
  int height_;
  int width_;
  Divider per_row_;
  Divider per_plane_;
};

// Runs `run` for the leader of a run of four (first..last being the row's interior pixels),
// `self` for a pixel that computes itself; the other members of a run return.
template <typename Run, typename Self>
inline void dispatch_run(int64_t i, const PixelIndex& index, int first, int last, Run&& run,
                         Self&& self) {
  int64_t row = 0;
  const int x = index.column(i, &row);
  const RunRole role = run_role(x, first, last);
  if (role == RunRole::kMember) return;
  const PixelIndex::Pixel p = index.locate(row, x);
  if (role == RunRole::kLeader)
    run(p);
  else
    self(p);
}

// Thread i = (c, ky, kx) adds alpha x its filter-gradient tap to out[i]. For the 4 x 4 filter
// the thread of tap (c, 0, 0) computes the channel's 16 taps in one pass over the maps and the
// other 15 threads return.
inline void accumulate_filter_gradient_thread(int64_t i, const float* features, const float* grad,
                                              float alpha, float* out, int samples, int channels,
                                              int height, int width, int fh, int fw) {
  const int taps = fh * fw;
  const int c = static_cast<int>(i / taps);
  const int tap = static_cast<int>(i - int64_t{c} * taps);
  if (fh == 4 && fw == 4 && fits_bordered_plane(height, width)) {
    if (tap != 0) return;
    float4v acc[4] = {};
    filter_gradient_channel_4x4(features, grad, samples, channels, height, width, c, acc);
    for (int ky = 0; ky < 4; ++ky)
      store4(out + i + 4 * ky, load4(out + i + 4 * ky) + alpha * acc[ky]);
    return;
  }
  out[i] += alpha * filter_gradient_tap(features, grad, samples, channels, height, width, fh, fw, c,
                                        tap / fw, tap % fw);
}

// Thread i = (s, y, x) of the 4 x 4 correlation writes response[i] (or its run of four).
inline void correlate_thread_4x4(int64_t i, const PixelIndex& index, const float* features,
                                 const float* filter, float* response, int channels, int height,
                                 int width) {
  const int64_t sample_values = int64_t{channels} * height * width;
  dispatch_run(
      i, index, 2, width - 2,
      [&](const PixelIndex::Pixel& p) {
        correlate_run_4x4(features + p.sample * sample_values, filter, channels, height, width, p.y,
                          p.x, response + i);
      },
      [&](const PixelIndex::Pixel& p) {
        response[i] = correlate_at_4x4(features + p.sample * sample_values, filter, channels,
                                       height, width, p.y, p.x);
      });
}

// Thread i = (s, c, y, x) of the 4 x 4 input adjoint: the thread of a row's first pixel writes
// the whole row and the others return; `planes` walks the samples x channels planes.
inline void backprop_thread_4x4(int64_t i, const PixelIndex& planes, const Divider& per_channel,
                                const float* grad_response, const float* filter,
                                float* grad_features, int channels, int height, int width) {
  int64_t row = 0;
  const int x = planes.column(i, &row);
  const bool whole_rows = width <= kMaxRowWidth;
  if (whole_rows && x != 0) return;
  const PixelIndex::Pixel p = planes.locate(row, x);
  const int64_t s = per_channel.divide(p.sample);
  const float* grad = grad_response + s * height * width;
  const float* taps = filter + (p.sample - s * channels) * 16;
  if (whole_rows)
    backprop_row_4x4(grad, taps, height, width, p.y, grad_features + i);
  else
    grad_features[i] = backprop_at(grad, taps, height, width, 4, 4, p.y, p.x);
}

// --- Launchers shared by the joint optimiser and the filter trainer -------------------------
// The two optimisers launch the same kernels under their own step labels.

// Kernel names (labels) and dynamic shared memory of the general and the 4 x 4 correlation.
struct CorrelationLaunch {
  const char* general_label;
  size_t general_shared_bytes;
  const char* fixed_label;
  size_t fixed_shared_bytes;
};

bool launch_correlation(const CorrelationLaunch& kind, const float* features, const float* filter,
                        float* response, int samples, int channels, int height, int width,
                        int filter_height, int filter_width, cudaStream_t stream,
                        std::string* error);

bool launch_filter_gradient(const char* label, const float* features, const float* grad_response,
                            float alpha, float* filter_grad, int samples, int channels, int height,
                            int width, int filter_height, int filter_width, cudaStream_t stream,
                            std::string* error);

bool launch_scaled_vector(const char* label, const float* src, float scale, float* dst, int count,
                          cudaStream_t stream, std::string* error);

bool launch_dot(const char* label, const float* a, const float* b, int count, double* result,
                cudaStream_t stream, std::string* error);

}  // namespace brisal_tracker::tracking_runtime::tracker::atom::kernels
