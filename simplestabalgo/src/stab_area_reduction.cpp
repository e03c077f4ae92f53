// In units of 1/q source pixel every overlap of a source and a destination pixel is a whole
// number, so each destination pixel is an integer sum of weighted pixels divided by p·p',
// rounded. With p·p' odd the exact quotient is never half way between two values, so the float
// weights of OpenCV's area resize (a relative error far below 1/(2·49)) round it the same way.
// Separable: the source rows of a destination row are combined across whole rows first (a
// vector loop), then the few columns of each destination pixel of that one row.
#include "StabAreaReduction.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace simple_stab_cuda {

namespace {

constexpr int kMaxTaps = 5;  // a destination pixel covers at most 3.5 source pixels

struct Axis {
  int p = 0;
  int q = 0;
  std::vector<int> first;  // first source pixel of each destination pixel
  std::vector<int> count;  // source pixels it covers
  std::vector<uint32_t>
      weights;  // kMaxTaps per destination pixel, in 1/q source pixel; 0 past count
};

bool exactRatio(int source, int destination, int& p, int& q) {
  if (destination < 1 || source <= destination) return false;
  const int g = std::gcd(source, destination);
  p = source / g;
  q = destination / g;
  return p % 2 == 1 && p <= 7 && q >= 2;
}

void build(Axis& axis, int p, int q, int destination) {
  if (axis.p == p && axis.q == q && static_cast<int>(axis.first.size()) == destination) return;
  axis.p = p;
  axis.q = q;
  axis.first.assign(static_cast<size_t>(destination), 0);
  axis.count.assign(static_cast<size_t>(destination), 0);
  axis.weights.assign(static_cast<size_t>(destination) * kMaxTaps, 0);
  for (int d = 0; d < destination; ++d) {
    const int64_t from = int64_t{d} * p;
    const int64_t to = from + p;
    const int64_t s0 = from / q;
    int n = 0;
    for (int64_t s = s0; s * q < to && n < kMaxTaps; ++s, ++n) {
      axis.weights[static_cast<size_t>(d) * kMaxTaps + static_cast<size_t>(n)] =
          static_cast<uint32_t>(std::min(to, (s + 1) * q) - std::max(from, s * q));
    }
    axis.first[static_cast<size_t>(d)] = static_cast<int>(s0);
    axis.count[static_cast<size_t>(d)] = n;
  }
}

// The tables and the row buffer of the calling thread, kept from frame to frame.
struct Scratch {
  Axis x;
  Axis y;
  std::vector<uint32_t> columns;
};

void addRow(uint32_t* __restrict col, const uint8_t* __restrict row, uint32_t w, int n,
            bool first) {
  if (first) {
    for (int x = 0; x < n; ++x) col[x] = w * row[x];
  } else {
    for (int x = 0; x < n; ++x) col[x] += w * row[x];
  }
}

// One destination row from the combined rows `col`, each pixel over `Taps` columns.
template <int Taps>
void reduceColumns(const uint32_t* col, const int* first, const uint32_t* weights, int width,
                   uint32_t area, uint8_t* out) {
  for (int dx = 0; dx < width; ++dx) {
    const uint32_t* w = weights + static_cast<size_t>(dx) * kMaxTaps;
    const uint32_t* c = col + first[dx];
    uint32_t sum = 0;
    for (int k = 0; k < Taps; ++k) sum += w[k] * c[k];
    out[dx] = static_cast<uint8_t>((sum + area / 2) / area);
  }
}

}  // namespace

bool reduce_area_exact(const uint8_t* src, size_t srcPitch, int srcWidth, int srcHeight,
                       uint8_t* dst, size_t dstPitch, int dstWidth, int dstHeight) {
  int px = 0, qx = 0, py = 0, qy = 0;
  if (src == nullptr || dst == nullptr || !exactRatio(srcWidth, dstWidth, px, qx) ||
      !exactRatio(srcHeight, dstHeight, py, qy)) {
    return false;
  }
  thread_local Scratch scratch;
  build(scratch.x, px, qx, dstWidth);
  build(scratch.y, py, qy, dstHeight);
  // Zeros past the row: a destination pixel's unused taps read them with weight 0.
  scratch.columns.assign(static_cast<size_t>(srcWidth) + kMaxTaps, 0);
  const uint32_t area = static_cast<uint32_t>(px * py);
  uint32_t* col = scratch.columns.data();
  const int* firstX = scratch.x.first.data();
  const uint32_t* weightsX = scratch.x.weights.data();
  const int taps = *std::max_element(scratch.x.count.begin(), scratch.x.count.end());
  for (int dy = 0; dy < dstHeight; ++dy) {
    const uint32_t* wy = &scratch.y.weights[static_cast<size_t>(dy) * kMaxTaps];
    const int sy = scratch.y.first[static_cast<size_t>(dy)];
    const int ny = scratch.y.count[static_cast<size_t>(dy)];
    for (int k = 0; k < ny; ++k) {
      addRow(col, src + static_cast<size_t>(sy + k) * srcPitch, wy[k], srcWidth, k == 0);
    }
    uint8_t* out = dst + static_cast<size_t>(dy) * dstPitch;
    switch (taps) {
      case 2:
        reduceColumns<2>(col, firstX, weightsX, dstWidth, area, out);
        break;
      case 3:
        reduceColumns<3>(col, firstX, weightsX, dstWidth, area, out);
        break;
      case 4:
        reduceColumns<4>(col, firstX, weightsX, dstWidth, area, out);
        break;
      default:
        reduceColumns<kMaxTaps>(col, firstX, weightsX, dstWidth, area, out);
        break;
    }
  }
  return true;
}

}  // namespace simple_stab_cuda
