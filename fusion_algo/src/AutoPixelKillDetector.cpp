#include "fusion_algo/AutoPixelKillDetector.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/VisionPicture.hpp"

namespace fusion_algo {

namespace {

struct ClusterStats {
  int32_t count = 0;
  int32_t borderCount = 0;
  int32_t sideMask = 0;  // 1 top, 2 bottom, 4 left, 8 right
  uint64_t sumR = 0, sumG = 0, sumB = 0;
  double sumY = 0, sumU = 0, sumV = 0;
  double sumYY = 0, sumUU = 0, sumVV = 0;
};

struct Candidate {
  int32_t cluster = 0;
  double score = 0;
  double coverage = 0;
  double borderShare = 0;
  int32_t sides = 0;
};

int clampByte(double v) {
  return static_cast<int>(std::clamp(std::trunc(v), 0.0, 255.0));
}

// Band width along one axis of `extent` pixels.
int bandWidth(int extent, double ratio) {
  const long b = std::lround(extent * ratio);
  if (b < 4) return 4;
  const long limit = extent < 15 ? 4 : extent / 3;
  return static_cast<int>(std::min(b, limit));
}

double spread(double sum, double sumSquares, double n) {
  const double mean = sum / n;
  const double variance = sumSquares / n - mean * mean;
  return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

}  // namespace

AutoPixelKillDetector::Result AutoPixelKillDetector::detect(
    const std::shared_ptr<vision::VisionPicture>& picture, const Options& options) const {
  Result result;
  if (!options.enabled || !picture) return result;
  result.timestamp = picture->getTimestamp();
  const double width = std::max<uint32_t>(picture->width(), 1);
  const double height = std::max<uint32_t>(picture->height(), 1);
  const int targetRows =
      std::max(static_cast<int>(std::lround(height * kAnalysisWidth / width)), kMinAnalysisRows);

  const cv::Mat bgr = picture->getBGR();
  if (bgr.empty() || bgr.rows == 0 || bgr.cols == 0) return result;
  cv::Mat small;
  if (bgr.cols == kAnalysisWidth && bgr.rows == targetRows) {
    small = bgr;
  } else {
    cv::resize(bgr, small, cv::Size(kAnalysisWidth, targetRows), 0, 0, cv::INTER_AREA);
  }
  if (small.empty()) return result;
  cv::Mat lab;
  cv::cvtColor(small, lab, cv::COLOR_BGR2Lab);
  const int rows = small.rows, cols = small.cols;
  const int n = rows * cols;
  if (n <= 0) return result;

  // A non-finite ratio takes the narrowest band.
  const double ratio =
      std::isfinite(options.borderRatio) ? std::clamp(options.borderRatio, 0.02, 0.25) : 0.02;
  const int bx = bandWidth(cols, ratio);
  const int by = bandWidth(rows, ratio);

  const int k = std::min(n, 6);
  cv::Mat samples(n, 3, CV_32F);
  for (int y = 0; y < rows; ++y) {
    const cv::Vec3b* in = lab.ptr<cv::Vec3b>(y);
    for (int x = 0; x < cols; ++x) {
      float* out = samples.ptr<float>(y * cols + x);
      out[0] = in[x][0];
      out[1] = in[x][1];
      out[2] = in[x][2];
    }
  }
  cv::Mat labels;
  cv::kmeans(samples, k, labels,
             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.5), 2,
             cv::KMEANS_PP_CENTERS);

  std::vector<ClusterStats> clusters(static_cast<size_t>(k));
  int32_t bandTotal = 0;
  for (int y = 0; y < rows; ++y) {
    const cv::Vec3b* px = small.ptr<cv::Vec3b>(y);
    for (int x = 0; x < cols; ++x) {
      const int label = labels.at<int>(y * cols + x);
      if (label < 0 || label >= k) continue;
      const int b = px[x][0], g = px[x][1], r = px[x][2];
      const int yy = clampByte(0.299 * r + 0.587 * g + 0.114 * b);
      const int u = clampByte(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.0);
      const int v = clampByte(0.5 * r - 0.418688 * g - 0.081312 * b + 128.0);
      ClusterStats& c = clusters[static_cast<size_t>(label)];
      ++c.count;
      c.sumR += static_cast<uint64_t>(r);
      c.sumG += static_cast<uint64_t>(g);
      c.sumB += static_cast<uint64_t>(b);
      c.sumY += yy;
      c.sumU += u;
      c.sumV += v;
      c.sumYY += static_cast<double>(yy) * yy;
      c.sumUU += static_cast<double>(u) * u;
      c.sumVV += static_cast<double>(v) * v;
      int sides = 0;
      if (y < by) sides |= 1;
      if (y >= rows - by) sides |= 2;
      if (x < bx) sides |= 4;
      if (x >= cols - bx) sides |= 8;
      if (sides != 0) {
        ++c.borderCount;
        ++bandTotal;
        c.sideMask |= sides;
      }
    }
  }
  if (bandTotal == 0) return result;

  std::vector<Candidate> candidates;
  for (int i = 0; i < k; ++i) {
    const ClusterStats& c = clusters[static_cast<size_t>(i)];
    if (c.count < 1) continue;
    Candidate cand;
    cand.cluster = i;
    cand.borderShare = static_cast<double>(c.borderCount) / bandTotal;
    cand.sides = __builtin_popcount(static_cast<unsigned>(c.sideMask & 15));
    cand.coverage = static_cast<double>(c.count) / n;
    if (!(cand.borderShare >= 0.04 || (cand.sides >= 2 && cand.coverage >= 0.03))) continue;
    cand.score = 1.5 * cand.coverage + 3.0 * cand.borderShare + 0.1 * cand.sides;
    candidates.push_back(cand);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.borderShare != b.borderShare) return a.borderShare > b.borderShare;
    return a.coverage > b.coverage;
  });
  for (const Candidate& cand : candidates) {
    if (result.rules.size() >= 4) break;
    const ClusterStats& c = clusters[static_cast<size_t>(cand.cluster)];
    const double count = c.count;
    Rule rule;
    rule.r = static_cast<int32_t>(c.sumR / static_cast<uint64_t>(c.count));
    rule.g = static_cast<int32_t>(c.sumG / static_cast<uint64_t>(c.count));
    rule.b = static_cast<int32_t>(c.sumB / static_cast<uint64_t>(c.count));
    rule.tolY = static_cast<int32_t>(
        std::clamp(std::lround(8.0 + 2.5 * spread(c.sumY, c.sumYY, count)), 8L, 64L));
    rule.tolU = static_cast<int32_t>(
        std::clamp(std::lround(6.0 + 2.5 * spread(c.sumU, c.sumUU, count)), 6L, 48L));
    rule.tolV = static_cast<int32_t>(
        std::clamp(std::lround(6.0 + 2.5 * spread(c.sumV, c.sumVV, count)), 6L, 48L));
    rule.coverage = cand.coverage;
    result.rules.push_back(rule);
  }
  result.found = !result.rules.empty();
  return result;
}

}  // namespace fusion_algo
