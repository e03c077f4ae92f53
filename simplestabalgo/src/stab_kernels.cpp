/*
 * Estimates how a picture moved between two frames from sparse tracked points, and prepares the
 * 8-bit planes that the tracking works on. The image steps wrap raw pointers and pitches as
 * cv::Mat headers, so OpenCV writes straight into the caller's memory; unusable arguments make
 * them return with the output untouched. launch_rigid_estimator runs the motion part: filterTracks
 * packs the usable tracks into aligned pairs, then either drawHypotheses and selectRefine fit a
 * rotation with translation, or translationSelect fits a plain shift. Both routes polish their
 * choice in refine and report through writeModel. The pair count in CounterBuffer links the
 * stages, so each stage must run after the one that fills its input.
 */
#include "simplestabalgo/StabKernels.hpp"

#include "StabAreaReduction.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace simple_stab_cuda {

namespace {

// Makes a header over the caller's memory, which has to outlive it. The const is cast away because
// cv::Mat has no read-only form, so a view of a source may only be read.
cv::Mat view(const uint8_t* data, size_t pitch, int width, int height) {
  return cv::Mat(height, width, CV_8UC1, const_cast<uint8_t*>(data), pitch);
}

// A null event means that this point in time is not wanted.
void mark(HostEvent* event) {
  if (event != nullptr) event->record();
}

bool finite2(const Float2& p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// A counter-based generator: the same (seed, index) always gives the same numbers.
struct SampleRng {
  uint64_t state;
  // The seed fills the upper 32 bits and the index the lower 32, so two different pairs never
  // share a word, and multiplying by an odd constant keeps them distinct modulo 2^64.
  SampleRng(uint32_t seed, uint32_t index)
      : state((static_cast<uint64_t>(seed) << 32 | index) * 0x9E3779B97F4A7C15ULL + 1) {}
  // The state only advances by a constant; the scrambling works on a copy, and the upper half of
  // the scrambled word is returned.
  uint32_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  // Scales a 32-bit number into 0 to n - 1 without a division: a draw of 0x80000000 with n = 10
  // gives 5. n must not be negative, and n = 1 gives 0.
  int below(int n) { return static_cast<int>((static_cast<uint64_t>(next()) * n) >> 32); }
};

// Maps a previous point to a current one: x' = c x - s y + tx, y' = s x + c y + ty. The defaults
// are the identity, which the translation-only code relies on by leaving c and s alone.
struct Model {
  double c = 1.0, s = 0.0, tx = 0.0, ty = 0.0;
};

// Squared pixel distance between the moved p and q, compared with squared limits to save a root.
// The points must be finite: a NaN would fail the test in countInliers yet pass the one in refit.
// filterTracks has dropped such tracks beforehand.
inline double residualSq(const Model& m, const Float2& p, const Float2& q) {
  const double ex = m.c * p.x - m.s * p.y + m.tx - q.x;
  const double ey = m.s * p.x + m.c * p.y + m.ty - q.y;
  return ex * ex + ey * ey;
}

// The limit is inclusive, so a limit of 0 still accepts exact matches. The residual sum covers the
// inliers only and serves to break ties between models with equal counts.
int countInliers(const Model& m, const Float2* prev, const Float2* curr, int n, double thrSq,
                 double* residualSum) {
  int count = 0;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double r = residualSq(m, prev[i], curr[i]);
    if (r <= thrSq) {
      ++count;
      sum += r;
    }
  }
  if (residualSum != nullptr) *residualSum = sum;
  return count;
}

// Least squares over the pairs within `thrSq` of `m` (all pairs when m is null): the rotation
// from the centred cross terms, the translation from the centroids.
bool refit(const Model* m, const Float2* prev, const Float2* curr, int n, double thrSq,
           bool translationOnly, Model& out) {
  // First pass: the centroids of the chosen pairs. The second pass repeats the same test against
  // the same m, so both passes use the same pairs.
  double sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (m != nullptr && residualSq(*m, prev[i], curr[i]) > thrSq) continue;
    sx0 += prev[i].x;
    sy0 += prev[i].y;
    sx1 += curr[i].x;
    sy1 += curr[i].y;
    ++count;
  }
  // One pair fixes a shift, but an angle needs two.
  if (count < (translationOnly ? 1 : 2)) return false;
  const double mx0 = sx0 / count, my0 = sy0 / count, mx1 = sx1 / count, my1 = sy1 / count;
  Model r;
  if (!translationOnly) {
    // Here a sums the dot products and b the cross products of the centred vectors, so (a, b)
    // points along the common angle and long vectors weigh more. With previous points (-1,0),
    // (1,0) and current points (0,-1), (0,1), a = 0 and b = 2, which gives c = 0, s = 1: a quarter
    // turn.
    double a = 0, b = 0;
    for (int i = 0; i < n; ++i) {
      if (m != nullptr && residualSq(*m, prev[i], curr[i]) > thrSq) continue;
      const double u0 = prev[i].x - mx0, v0 = prev[i].y - my0;
      const double u1 = curr[i].x - mx1, v1 = curr[i].y - my1;
      a += u0 * u1 + v0 * v1;
      b += u0 * v1 - v0 * u1;
    }
    const double norm = std::hypot(a, b);
    // The norm is zero when the points coincide or their terms cancel, and then no angle exists.
    // The negated comparison also catches NaN.
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    r.c = a / norm;
    r.s = b / norm;
  }
  // Carries the rotated previous centroid onto the current one. Without rotation this is simply
  // the mean displacement.
  r.tx = mx1 - (r.c * mx0 - r.s * my0);
  r.ty = my1 - (r.s * mx0 + r.c * my0);
  // The model is stored even when the last check fails, so callers must ignore it after a false
  // return.
  out = r;
  return std::isfinite(r.tx) && std::isfinite(r.ty);
}

// The tests run in a fixed order and the first failure decides, so a track ends either in one
// rejection counter or as a pair. The counters and sums are added to, hence they must start at
// zero. The backward arrays are read only when fb is set and may be null otherwise.
void filterTracks(const Float2* prev, const Float2* curr, const uint8_t* status, const float* error,
                  const Float2* back, const uint8_t* backStatus, int n, bool fb, bool stats,
                  float fbThreshSq, float lkErrorMax, int pairCapacity, Float2* prevPairs,
                  Float2* currPairs, CounterBuffer& counter, MotionResult& r) {
  for (int i = 0; i < n; ++i) {
    if (status[i] == 0) {
      ++r.rejectedForwardStatus;
      continue;
    }
    const float e = error[i];
    // Counted before the later tests, so lkErrorSum also covers tracks that are rejected further
    // down, while lkErrorSumValid covers only the pairs kept.
    if (std::isfinite(e)) {
      ++r.lkObservationCount;
      if (stats) {
        r.lkErrorSum += e;
        r.lkErrorSqSum += e * e;
      }
    }
    // Non-finite values have to stop here: a NaN error would pass the limit below, because
    // comparing it gives false.
    if (!finite2(prev[i]) || !finite2(curr[i]) || !std::isfinite(e)) {
      ++r.rejectedNonFinite;
      continue;
    }
    if (e > lkErrorMax) {
      ++r.rejectedLkError;
      continue;
    }
    // Stays zero when there is no backward check, so fbErrorSqSum then gains nothing.
    float fbSq = 0.0f;
    if (fb) {
      if (backStatus[i] == 0) {
        ++r.rejectedBackwardStatus;
        continue;
      }
      if (!finite2(back[i])) {
        ++r.rejectedNonFinite;
        continue;
      }
      // Distance between where the track began and where tracking backwards ended. A start at
      // (100, 50) and a return to (100.3, 50.4) give 0.09 + 0.16 = 0.25, which passes a squared
      // limit of 0.5625.
      const float bx = back[i].x - prev[i].x, by = back[i].y - prev[i].y;
      fbSq = bx * bx + by * by;
      if (fbSq > fbThreshSq) {
        ++r.rejectedFbError;
        continue;
      }
    }
    // When the pair arrays are full, the earlier tracks keep their places. The loop goes on so
    // that the remaining tracks are still counted.
    if (counter.pairCount >= pairCapacity) {
      ++r.rejectedOverflow;
      continue;
    }
    // Both points go to the same index; all later stages rely on this alignment.
    prevPairs[counter.pairCount] = prev[i];
    currPairs[counter.pairCount] = curr[i];
    ++counter.pairCount;
    if (stats) {
      const float dx = curr[i].x - prev[i].x, dy = curr[i].y - prev[i].y;
      r.lkErrorSumValid += e;
      r.fbErrorSqSum += fbSq;
      r.flowDxSum += dx;
      r.flowDySum += dy;
      r.flowSqSum += dx * dx + dy * dy;
    }
  }
  r.validCount = counter.pairCount;
}

// Two pairs closer than this give a poorly defined angle; such a sample is drawn again.
constexpr double kMinSampleSpanSq = 16.0;
// Bounds the redrawing, so tightly clustered points end in an invalid hypothesis and not in an
// endless loop.
constexpr int kSampleAttempts = 8;

// Each hypothesis has its own generator, seeded by its index, so redraws in one do not shift the
// numbers of the next, and a larger count leaves the earlier hypotheses unchanged for the same
// pairs.
void drawHypotheses(const Float2* prev, const Float2* curr, int n, double thrSq, int count,
                    uint32_t seed, Hypothesis* out) {
  for (int h = 0; h < count; ++h) {
    Hypothesis& hyp = out[h];
    // Written before any early exit, so a skipped slot reads as not valid and holds nothing from
    // an earlier run.
    hyp = Hypothesis{1.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0.0f};
    if (n < 2) continue;
    SampleRng rng(seed, static_cast<uint32_t>(h));
    int i = 0, j = 0;
    bool spread = false;
    for (int attempt = 0; attempt < kSampleAttempts && !spread; ++attempt) {
      i = rng.below(n);
      // Draws the second index from one value fewer and steps over the first, which gives two
      // different pairs with equal chances. With n = 5 and i = 2, draws 0, 1, 2, 3 become 0, 1, 3,
      // 4.
      j = rng.below(n - 1);
      if (j >= i) ++j;
      const double dx = prev[i].x - prev[j].x, dy = prev[i].y - prev[j].y;
      // Only the previous points are measured, and the limit is 4 pixels squared: offsets (3, 3)
      // give 18 and pass, (3, 2) give 13 and are drawn again.
      spread = dx * dx + dy * dy >= kMinSampleSpanSq;
    }
    if (!spread) continue;
    const Float2 p2[2] = {prev[i], prev[j]};
    const Float2 q2[2] = {curr[i], curr[j]};
    Model m;
    // With a null model both pairs are used and the zero threshold is not looked at. Pairs that
    // give no angle leave the slot invalid.
    if (!refit(nullptr, p2, q2, 2, 0.0, false, m)) continue;
    double residual = 0.0;
    hyp.cosA = static_cast<float>(m.c);
    hyp.sinA = static_cast<float>(m.s);
    hyp.tx = static_cast<float>(m.tx);
    hyp.ty = static_cast<float>(m.ty);
    hyp.inliers = countInliers(m, prev, curr, n, thrSq, &residual);
    hyp.residualSq = static_cast<float>(residual);
    hyp.valid = 1;
  }
}

// The result fields of a selected model: counts, inlier and outlier sums, the inliers' current
// positions compacted into the next tracks.
void writeModel(const Model& m, const Float2* prev, const Float2* curr, int n, double thrSq,
                int minInliers, Float2* nextTracks, int nextCapacity, MotionResult& r) {
  // Judges every pair again with the final model, so the counts and sums match the parameters that
  // are reported. The sums are added to what r already holds.
  int inliers = 0;
  int written = 0;
  for (int i = 0; i < n; ++i) {
    const float dx = curr[i].x - prev[i].x, dy = curr[i].y - prev[i].y;
    if (residualSq(m, prev[i], curr[i]) <= thrSq) {
      ++inliers;
      r.inlierDxSum += dx;
      r.inlierDySum += dy;
      r.inlierSqSum += dx * dx + dy * dy;
      // Writing stops at the capacity but counting does not, so inlierCount can exceed the number
      // of points in nextTracks.
      if (written < nextCapacity) nextTracks[written++] = curr[i];
    } else {
      r.rejectedDxSum += dx;
      r.rejectedDySum += dy;
      r.rejectedSqSum += dx * dx + dy * dy;
    }
  }
  r.rotA = static_cast<float>(m.c);
  r.rotB = static_cast<float>(m.s);
  r.tx = static_cast<float>(m.tx);
  r.ty = static_cast<float>(m.ty);
  r.inlierCount = inliers;
  // Decided from this fresh count. A hypothesis was counted in double precision but stored as
  // float, so a borderline pair may have changed sides since.
  r.modelFound = inliers >= minInliers ? 1 : 0;
}

constexpr int kRefinePasses = 3;

// Refinement on the inliers while the consensus holds at the minimum.
Model refine(Model best, const Float2* prev, const Float2* curr, int n, double thrSq,
             bool translationOnly, int minInliers) {
  // Each pass picks the inliers of the current best and fits a model to all of them, which can
  // bring further pairs within the limit. The new model replaces the old one only after it has
  // passed both checks, so a failed pass keeps the last accepted model. The inlier count may drop
  // between passes as long as it stays at the minimum.
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    Model next;
    if (!refit(&best, prev, curr, n, thrSq, translationOnly, next)) break;
    if (countInliers(next, prev, curr, n, thrSq, nullptr) < minInliers) break;
    best = next;
  }
  return best;
}

void selectRefine(const Float2* prev, const Float2* curr, const CounterBuffer& counter,
                  const Hypothesis* hyps, int count, double thrSq, int minInliers,
                  Float2* nextTracks, int nextCapacity, MotionResult& r) {
  const int n = counter.pairCount;
  int best = -1;
  for (int h = 0; h < count; ++h) {
    if (!hyps[h].valid) continue;
    // More inliers win, then the smaller residual, then the lower index, so the same input always
    // selects the same hypothesis.
    if (best < 0 || hyps[h].inliers > hyps[best].inliers ||
        (hyps[h].inliers == hyps[best].inliers && hyps[h].residualSq < hyps[best].residualSq)) {
      best = h;
    }
  }
  // The result was zeroed, and a cosine of 0 would not be the identity. With this set, the early
  // return below reports no motion with modelFound at 0.
  r.rotA = 1.0f;
  if (best < 0 || hyps[best].inliers < minInliers) return;
  Model m{hyps[best].cosA, hyps[best].sinA, hyps[best].tx, hyps[best].ty};
  // Stored as floats, the cosine and sine are slightly off unit length; without this the first
  // refinement pass would judge the pairs with a small scaling.
  const double norm = std::hypot(m.c, m.s);
  m.c /= norm;
  m.s /= norm;
  m = refine(m, prev, curr, n, thrSq, false, minInliers);
  writeModel(m, prev, curr, n, thrSq, minInliers, nextTracks, nextCapacity, r);
}

// Translation candidates: the displacement of evenly spread pairs; the one most pairs agree with
// is refined as the mean displacement of its inliers.
constexpr int kTranslationCandidates = 64;

void translationSelect(const Float2* prev, const Float2* curr, const CounterBuffer& counter,
                       double thrSq, int minInliers, Float2* nextTracks, int nextCapacity,
                       MotionResult& r) {
  const int n = counter.pairCount;
  // Keeps the rotation an identity for the early returns too.
  r.rotA = 1.0f;
  if (n < 1) return;
  const int candidates = std::min(n, kTranslationCandidates);
  Model best;
  // Below any real count, so the first candidate is always taken.
  int bestCount = -1;
  double bestResidual = 0.0;
  for (int k = 0; k < candidates; ++k) {
    // Spreads the candidates over the whole pair list: with n = 200, k = 1 gives index 3 and k =
    // 63 gives 196. With 64 pairs or fewer every pair is a candidate. The 64-bit product cannot
    // overflow for large n.
    const int i = static_cast<int>(static_cast<int64_t>(k) * n / candidates);
    Model m;
    m.tx = static_cast<double>(curr[i].x) - prev[i].x;
    m.ty = static_cast<double>(curr[i].y) - prev[i].y;
    double residual = 0.0;
    const int c = countInliers(m, prev, curr, n, thrSq, &residual);
    if (c > bestCount || (c == bestCount && residual < bestResidual)) {
      bestCount = c;
      bestResidual = residual;
      best = m;
    }
  }
  if (bestCount < minInliers) return;
  best = refine(best, prev, curr, n, thrSq, true, minInliers);
  writeModel(best, prev, curr, n, thrSq, minInliers, nextTracks, nextCapacity, r);
  r.rotA = 1.0f;
  r.rotB = 0.0f;
}

}  // namespace

// On false, ms keeps its value. Both events must have been recorded, otherwise the difference of
// their times means nothing.
bool elapsedMs(const HostEvent& start, const HostEvent& stop, float* ms) {
  if (!start.recorded || !stop.recorded || ms == nullptr) return false;
  *ms = std::chrono::duration<float, std::milli>(stop.at - start.at).count();
  return true;
}

size_t counter_buffer_bytes() {
  return sizeof(CounterBuffer);
}

// Holds room for at least one hypothesis, as launch_rigid_estimator also raises its count to one.
size_t hypotheses_buffer_bytes(int n) {
  return static_cast<size_t>(std::max(n, 1)) * sizeof(Hypothesis);
}

// Rounds up, so a partial cell at the edge counts: width 100 with step 30 gives 4 columns.
// launch_select_textured_grid_points computes its columns and rows in the same way, and the two
// have to stay in step.
int grid_point_count(int width, int height, int step) {
  if (width < 1 || height < 1) return 0;
  const int s = std::max(step, 1);
  const int cols = std::max((width + s - 1) / s, 1);
  const int rows = std::max((height + s - 1) / s, 1);
  return cols * rows;
}

void launch_resize_u8(const uint8_t* src, size_t srcPitch, int srcWidth, int srcHeight,
                      uint8_t* dst, size_t dstPitch, int dstWidth, int dstHeight, Stream) {
  if (src == nullptr || dst == nullptr || srcPitch == 0 || dstPitch == 0 || srcWidth <= 0 ||
      srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) {
    return;
  }
  // The exact reduction is tried first; OpenCV's area resize handles the sizes for which it
  // returns false.
  if (reduce_area_exact(src, srcPitch, srcWidth, srcHeight, dst, dstPitch, dstWidth, dstHeight)) {
    return;
  }
  // The header already has the size and type of the result, so OpenCV fills this memory and does
  // not allocate its own.
  cv::Mat out = view(dst, dstPitch, dstWidth, dstHeight);
  cv::resize(view(src, srcPitch, srcWidth, srcHeight), out, out.size(), 0, 0, cv::INTER_AREA);
}

void launch_box_blur_u8(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                        int width, int height, int radius, Stream) {
  // A radius of zero is not a copy: dst stays unwritten, so the caller has to go on using src.
  if (src == nullptr || dst == nullptr || srcPitch == 0 || dstPitch == 0 || width <= 0 ||
      height <= 0 || radius <= 0) {
    return;
  }
  cv::Mat out = view(dst, dstPitch, width, height);
  cv::blur(view(src, srcPitch, width, height), out, cv::Size(2 * radius + 1, 2 * radius + 1),
           cv::Point(-1, -1), cv::BORDER_REPLICATE);
}

void launch_binary_morph_u8(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch,
                            int width, int height, int radius, bool dilate, Stream) {
  if (src == nullptr || dst == nullptr || srcPitch == 0 || dstPitch == 0 || width <= 0 ||
      height <= 0 || radius <= 0) {
    return;
  }
  cv::Mat out = view(dst, dstPitch, width, height);
  // The side 2 * radius + 1 is odd, which centres the square on the pixel: radius 2 covers 5 x 5.
  // Dilation takes the maximum under it and erosion the minimum.
  const cv::Mat kernel =
      cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
  if (dilate) {
    cv::dilate(view(src, srcPitch, width, height), out, kernel, cv::Point(-1, -1), 1,
               cv::BORDER_REPLICATE);
  } else {
    cv::erode(view(src, srcPitch, width, height), out, kernel, cv::Point(-1, -1), 1,
              cv::BORDER_REPLICATE);
  }
}

// Turns a picture into a map of gradient strength in which 0 means nothing to track. p1 is the
// smoothing radius, window the side of the averaging box, p2 the gradient floor, p3 the gain, p6
// the lowest strength kept, and p4 times p5 the radius by which the kept areas grow.
void launch_make_segmentation_track_image(const uint8_t* src, size_t srcPitch, uint8_t* dst,
                                          size_t dstPitch, int width, int height, int window,
                                          float p1, float p2, float p3, float p4, float p5,
                                          float p6, Stream) {
  if (src == nullptr || dst == nullptr || srcPitch == 0 || dstPitch == 0 || width <= 0 ||
      height <= 0) {
    return;
  }
  p5 = std::clamp(p5, 0.0f, 1.0f);
  cv::Mat in = view(src, srcPitch, width, height);
  const int blurRadius = std::max(0, static_cast<int>(std::lround(p1)));
  cv::Mat smooth;
  if (blurRadius > 0) {
    cv::blur(in, smooth, cv::Size(2 * blurRadius + 1, 2 * blurRadius + 1), cv::Point(-1, -1),
             cv::BORDER_REPLICATE);
  } else {
    // Shares the pixels of the source, which works because nothing below writes to smooth.
    smooth = in;
  }
  cv::Mat gx, gy;
  // The Sobel weights add up to 4 over a distance of 2 pixels, so dividing by 8 gives grey levels
  // per pixel: a ramp rising by 1 per pixel yields 1.0. The float output keeps negative slopes
  // until the absolute value is taken.
  cv::Sobel(smooth, gx, CV_32F, 1, 0, 3, 1.0 / 8.0, 0.0, cv::BORDER_REPLICATE);
  cv::Sobel(smooth, gy, CV_32F, 0, 1, 3, 1.0 / 8.0, 0.0, cv::BORDER_REPLICATE);
  cv::Mat grad = cv::abs(gx) + cv::abs(gy);
  const int w = std::max(window, 1);
  cv::blur(grad, grad, cv::Size(w, w), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::Mat strength;
  // With p2 = 2 and p3 = 10, a mean gradient of 5 becomes 30, and 2 or less becomes 0.
  grad.convertTo(strength, CV_8U, p3, -p2 * p3);  // saturating: (s - p2) * p3 in [0, 255]
  cv::Mat marked;
  // The threshold keeps values strictly above it, hence the minus one: a p6 of 20 keeps 20 and
  // more. At p6 of 1 or less every nonzero strength stays.
  cv::threshold(strength, marked, std::max(0.0f, p6 - 1.0f), 0, cv::THRESH_TOZERO);
  cv::Mat out = view(dst, dstPitch, width, height);
  // p5 acts as a fraction of p4: 0.5 of 6 grows the areas by 3 pixels on each side.
  const int grow = static_cast<int>(std::lround(p5 * p4));
  if (grow > 0) {
    cv::dilate(marked, out,
               cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * grow + 1, 2 * grow + 1)),
               cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  } else {
    marked.copyTo(out);
  }
}

namespace {

// Texture of the 7 x 7 window at (x, y): intensity spread, gradient energy and the weaker
// principal gradient (a line has one strong direction only).
void textureAt(const cv::Mat& img, int x, int y, float& texture, float& structure, float& line) {
  constexpr int r = 3;
  double sum = 0, sumSq = 0, sxx = 0, syy = 0, sxy = 0;
  int n = 0;
  for (int v = y - r; v <= y + r; ++v) {
    // Keeps the sample one pixel inside the picture so that its four neighbours exist. Near an
    // edge the nearest inner pixel is repeated, so n is 49 everywhere. The picture must be at
    // least 3 x 3, or the clamp limits would cross; the caller checks this.
    const int vv = std::clamp(v, 1, img.rows - 2);
    for (int u = x - r; u <= x + r; ++u) {
      const int uu = std::clamp(u, 1, img.cols - 2);
      const double value = img.at<uint8_t>(vv, uu);
      const double gx = 0.5 * (img.at<uint8_t>(vv, uu + 1) - img.at<uint8_t>(vv, uu - 1));
      const double gy = 0.5 * (img.at<uint8_t>(vv + 1, uu) - img.at<uint8_t>(vv - 1, uu));
      sum += value;
      sumSq += value * value;
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
      ++n;
    }
  }
  const double mean = sum / n;
  // Standard deviation of the window; rounding can push the variance of a flat area just below
  // zero, which the maximum absorbs.
  texture = static_cast<float>(std::sqrt(std::max(0.0, sumSq / n - mean * mean)));
  structure = static_cast<float>(std::sqrt((sxx + syy) / n));
  // Half minus root is the smaller eigenvalue of the matrix (sxx, sxy; sxy, syy). On a straight
  // vertical edge syy and sxy are 0, so half and root are equal and line becomes 0, however strong
  // the edge is.
  const double half = 0.5 * (sxx + syy);
  const double root = std::sqrt(0.25 * (sxx - syy) * (sxx - syy) + sxy * sxy);
  line = static_cast<float>(std::sqrt(std::max(0.0, (half - root) / n)));
}

}  // namespace

// Works in two ways. Without a counter, cell i writes its centre to points[i] with no test at all;
// with one, only the cells that pass are packed, one after the other, from the counter's current
// value.
void launch_select_textured_grid_points(const uint8_t* src, size_t srcPitch, int width, int height,
                                        Float2* points, size_t pointsBytes, int step,
                                        int candidates, int margin, float textureMin,
                                        float structureMin, float lineMin, bool segmentationMode,
                                        int capacity, int32_t* counter, Stream) {
  if (src == nullptr || srcPitch == 0 || points == nullptr || pointsBytes == 0 || width <= 0 ||
      height <= 0 || candidates <= 0 || capacity <= 0) {
    return;
  }
  const int s = std::max(step, 1);
  const int cols = std::max((width + s - 1) / s, 1);
  const int rows = std::max((height + s - 1) / s, 1);
  // The stricter of the stated capacity and what the buffer can hold in bytes.
  const int slots = static_cast<int>(
      std::min<size_t>(static_cast<size_t>(capacity), pointsBytes / sizeof(Float2)));
  // The span between the margins. For width 101, margin 10 and 4 columns it is 80, and the cell
  // centres fall at 20, 40, 60 and 80. When the margins leave a negative span, that coordinate is
  // the middle of the picture for every cell.
  const double innerW = (width - 1) - 2.0 * margin;
  const double innerH = (height - 1) - 2.0 * margin;
  const cv::Mat img = view(src, srcPitch, width, height);
  const bool tested = textureMin > 0 || structureMin > 0 || lineMin > 0 || segmentationMode;
  for (int i = 0; i < candidates; ++i) {
    const int cx = i % cols, cy = i / cols;
    if (cy >= rows) break;
    const float x =
        static_cast<float>(innerW >= 0 ? margin + (cx + 0.5) * innerW / cols : 0.5 * (width - 1));
    const float y =
        static_cast<float>(innerH >= 0 ? margin + (cy + 0.5) * innerH / rows : 0.5 * (height - 1));
    if (counter == nullptr) {
      if (i < slots) points[i] = Float2{x, y};
      continue;
    }
    // A threshold of zero or less switches its own test off. Pictures smaller than 3 pixels on a
    // side pass all their cells, since textureAt cannot measure them.
    if (tested && width >= 3 && height >= 3) {
      const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
      // In this mode a zero pixel in src excludes the cell, whatever the thresholds say.
      if (segmentationMode && img.at<uint8_t>(py, px) == 0) continue;
      float texture = 0, structure = 0, line = 0;
      textureAt(img, px, py, texture, structure, line);
      if ((textureMin > 0 && texture < textureMin) ||
          (structureMin > 0 && structure < structureMin) || (lineMin > 0 && line < lineMin)) {
        continue;
      }
    }
    // The counter is not reset here, so a caller who wants the points to start at index 0 has to
    // clear it first.
    if (*counter < 0) *counter = 0;
    if (*counter < slots) points[*counter] = Float2{x, y};
    // Goes on counting when the slots are full, so the value can exceed the number of points
    // stored.
    ++*counter;
  }
}

void launch_rigid_estimator(const Float2* prevPoints, size_t, int prevCount,
                            const Float2* currPoints, size_t, int currCount, const uint8_t* status,
                            size_t, int statusCount, const float* error, size_t, int errorCount,
                            const Float2* backPoints, size_t, int backCount,
                            const uint8_t* backStatus, size_t, int backStatusCount, int trackCount,
                            bool fbEnabled, bool collectStats, bool useHypotheses, float fbThreshSq,
                            float lkErrorMax, float reprojErrorSq, int minInliers, int pairCapacity,
                            int hypothesisCount, uint32_t seed, Float2* prevPairs, size_t,
                            Float2* currPairs, size_t, Float2* nextTracks, size_t,
                            int nextTracksCapacity, CounterBuffer* counter, Hypothesis* hypotheses,
                            MotionResult* result, const EstimatorTimingEvents* timing, Stream) {
  if (prevPoints == nullptr || currPoints == nullptr || status == nullptr || error == nullptr ||
      prevPairs == nullptr || currPairs == nullptr || nextTracks == nullptr ||
      hypotheses == nullptr || result == nullptr || counter == nullptr || trackCount <= 0 ||
      pairCapacity <= 0) {
    return;
  }
  if (fbEnabled && (backPoints == nullptr || backStatus == nullptr)) return;
  // On host memory an index beyond one of the arrays would read past it: only the tracks every
  // array holds are tested.
  int n = std::min({trackCount, prevCount, currCount, statusCount, errorCount});
  if (fbEnabled) n = std::min({n, backCount, backStatusCount});
  // A negative count from the caller is treated as no tracks.
  n = std::max(n, 0);
  // Two inliers are the least that can support a rotation.
  const int minInl = std::max(minInliers, 2);
  const int hyps = std::max(hypothesisCount, 1);
  const double thrSq = reprojErrorSq;
  const EstimatorTimingEvents none;
  const EstimatorTimingEvents& t = timing != nullptr ? *timing : none;

  mark(t.resetStart);
  // filterTracks and writeModel only add to these fields, so the clearing has to come first. The
  // returns above happen before it and leave both structures as the caller passed them.
  std::memset(counter, 0, sizeof *counter);
  std::memset(result, 0, sizeof *result);
  mark(t.resetStop);
  mark(t.filterStart);
  filterTracks(prevPoints, currPoints, status, error, backPoints, backStatus, n, fbEnabled,
               collectStats, fbThreshSq, lkErrorMax, pairCapacity, prevPairs, currPairs, *counter,
               *result);
  mark(t.filterStop);
  if (useHypotheses) {
    mark(t.hypothesesStart);
    drawHypotheses(prevPairs, currPairs, counter->pairCount, thrSq, hyps, seed, hypotheses);
    mark(t.hypothesesStop);
    mark(t.selectStart);
    selectRefine(prevPairs, currPairs, *counter, hypotheses, hyps, thrSq, minInl, nextTracks,
                 nextTracksCapacity, *result);
    mark(t.selectStop);
  } else {
    // The translation route draws no hypotheses; the two marks are still recorded, so elapsedMs
    // finds a complete, near-zero interval for that stage.
    mark(t.hypothesesStart);
    mark(t.hypothesesStop);
    mark(t.selectStart);
    translationSelect(prevPairs, currPairs, *counter, thrSq, minInl, nextTracks, nextTracksCapacity,
                      *result);
    mark(t.selectStop);
  }
  // The clearing runs from rejectedForwardStatus to the end of the structure, so the field order
  // of MotionResult matters: whatever has to survive without statistics must be declared before
  // that field.
  if (!collectStats) {
    // The statistics (counts included) are only kept when asked for.
    std::memset(&result->rejectedForwardStatus, 0,
                sizeof *result - offsetof(MotionResult, rejectedForwardStatus));
  }
}

}  // namespace simple_stab_cuda
