#include "csrt_tracking_plugin/CsrtInitRefine.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/segmentation.hpp>

namespace csrt_tracking {

namespace {

struct Stats {
  int count = 0;
  int minX = 2147483647;
  int minY = 2147483647;
  int maxX = -1;
  int maxY = -1;
  double sumL = 0.0;
  double sumA = 0.0;
  double sumB = 0.0;

  cv::Vec3d mean() const {
    const double n = count > 0 ? count : 1.0;
    return {sumL / n, sumA / n, sumB / n};
  }
};

int roundAway(double v) {
  return static_cast<int>(std::lround(v));
}
int roundAwayF(float v) {
  return static_cast<int>(std::lround(v));
}

cv::Rect intersectImage(const cv::Rect& r, cv::Size image) {
  const cv::Rect clipped = r & cv::Rect(0, 0, image.width, image.height);
  return clipped.width > 0 && clipped.height > 0 ? clipped : cv::Rect();
}

}  // namespace

cv::Rect makeSearchWinAroundSeed(const cv::Rect& box, cv::Point seed, double factor,
                                 cv::Size image) {
  const int ww = std::min(std::max(roundAway(box.width * factor), 64), image.width);
  const int wh = std::min(std::max(roundAway(box.height * factor), 64), image.height);
  if (ww < 1 || wh < 1 || image.width < 1 || image.height < 1) return {};
  return intersectImage({seed.x - ww / 2, seed.y - wh / 2, ww, wh}, image);
}

cv::Rect refineInit_GraphSegNearSeed(const cv::Mat& bgr, const cv::Rect& box, cv::Point seed,
                                     double windowFactor, int maxWorkSide, double sigma, float k,
                                     int minSegmentSize, int growRounds, double colourTolerance,
                                     double minAreaRatio, double maxAreaRatio, int padPx) {
  if (bgr.empty() || static_cast<int64_t>(box.width) * box.height < 1) return box;
  const cv::Size imageSize = bgr.size();
  const cv::Rect win = makeSearchWinAroundSeed(box, seed, windowFactor, imageSize);
  if (win.empty()) return box;
  const cv::Mat roi = bgr(win);

  const int shorter = std::min(win.width, win.height);
  double scale = 1.0;
  cv::Mat work = roi;
  if (maxWorkSide >= 120 && maxWorkSide < shorter) {
    scale = static_cast<double>(maxWorkSide) / shorter;
    cv::resize(roi, work, cv::Size(), scale, scale, cv::INTER_AREA);
  }

  cv::Mat labels;
  cv::ximgproc::segmentation::createGraphSegmentation(sigma, k, minSegmentSize)
      ->processImage(work, labels);
  if (labels.empty()) return box;
  cv::Mat lab;
  cv::cvtColor(work, lab, cv::COLOR_BGR2Lab);

  std::unordered_map<int, Stats> stats;
  stats.reserve(2048);
  for (int y = 0; y < labels.rows; ++y) {
    const int* row = labels.ptr<int>(y);
    const cv::Vec3b* colour = lab.ptr<cv::Vec3b>(y);
    for (int x = 0; x < labels.cols; ++x) {
      Stats& s = stats[row[x]];
      ++s.count;
      s.minX = std::min(s.minX, x);
      s.minY = std::min(s.minY, y);
      s.maxX = std::max(s.maxX, x);
      s.maxY = std::max(s.maxY, y);
      s.sumL += colour[x][0];
      s.sumA += colour[x][1];
      s.sumB += colour[x][2];
    }
  }
  std::unordered_map<int, std::vector<int>> adjacency;
  adjacency.reserve(stats.size() * 2);
  auto link = [&adjacency](int a, int b) {
    if (a == b) return;
    adjacency[a].push_back(b);
    adjacency[b].push_back(a);
  };
  for (int y = 0; y < labels.rows; ++y) {
    const int* row = labels.ptr<int>(y);
    const int* below = y + 1 < labels.rows ? labels.ptr<int>(y + 1) : nullptr;
    for (int x = 0; x < labels.cols; ++x) {
      if (x + 1 < labels.cols) link(row[x], row[x + 1]);
      if (below != nullptr) link(row[x], below[x]);
    }
  }
  for (auto& [label, list] : adjacency) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  int sx = seed.x - win.x;
  int sy = seed.y - win.y;
  if (scale < 1.0) {
    sx = roundAway(sx * scale);
    sy = roundAway(sy * scale);
  }
  sx = std::min(std::max(sx, 0), labels.cols - 1);
  sy = std::min(std::max(sy, 0), labels.rows - 1);
  const int seedLabel = labels.at<int>(sy, sx);
  const auto seedIt = stats.find(seedLabel);
  if (seedIt == stats.end()) return box;

  std::unordered_set<int> region{seedLabel};
  std::vector<int> regionLabels{seedLabel};
  double regionCount = seedIt->second.count;
  cv::Vec3d regionMean = seedIt->second.mean();
  int minX = seedIt->second.minX, minY = seedIt->second.minY;
  int maxX = seedIt->second.maxX, maxY = seedIt->second.maxY;
  const double product = static_cast<double>(box.width) * box.height;
  const double boxArea = product < 2.0 ? 1.0 : product;

  for (int round = 0; round < growRounds; ++round) {
    std::vector<int> candidates;
    for (int label : regionLabels) {
      const auto it = adjacency.find(label);
      if (it == adjacency.end()) continue;
      for (int c : it->second) {
        if (region.count(c) == 0) candidates.push_back(c);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) break;
    bool accepted = false;
    for (int c : candidates) {
      const Stats& s = stats[c];
      const cv::Vec3d mc = s.mean();
      if (cv::norm(mc - regionMean) > colourTolerance) continue;
      const double ratio = (regionCount + s.count) / boxArea;
      if (ratio < minAreaRatio || ratio > maxAreaRatio) continue;
      region.insert(c);
      regionLabels.push_back(c);
      const double newCount = regionCount + s.count;
      regionMean = (regionMean * regionCount + mc * static_cast<double>(s.count)) / newCount;
      regionCount = newCount;
      minX = std::min(minX, s.minX);
      minY = std::min(minY, s.minY);
      maxX = std::max(maxX, s.maxX);
      maxY = std::max(maxY, s.maxY);
      accepted = true;
    }
    if (!accepted) break;
  }

  const int rw = maxX - minX + 1;
  const int rh = maxY - minY + 1;
  if (rw <= 0 || rh <= 0) return box;
  cv::Rect found;
  if (scale < 1.0) {
    found = {roundAway(minX / scale) + win.x, roundAway(minY / scale) + win.y,
             std::max(1, roundAway(rw / scale)), std::max(1, roundAway(rh / scale))};
  } else {
    found = {minX + win.x, minY + win.y, rw, rh};
  }
  found = intersectImage(found, imageSize);

  const int px = std::max(found.x - padPx, 0);
  const int py = std::max(found.y - padPx, 0);
  const int pw = std::min(found.width + 2 * padPx, imageSize.width - px);
  const int ph = std::min(found.height + 2 * padPx, imageSize.height - py);
  const double ratio = static_cast<double>(pw) * ph / boxArea;
  if (ratio < minAreaRatio || ratio > maxAreaRatio) return box;

  const int w = std::min(std::max(box.width, 1), pw);
  const int h = std::min(std::max(box.height, 1), ph);
  const int x = roundAwayF(static_cast<float>(px) + static_cast<float>(pw) * 0.5f -
                           static_cast<float>(w) * 0.5f);
  const int y = roundAwayF(static_cast<float>(py) + static_cast<float>(ph) * 0.5f -
                           static_cast<float>(h) * 0.5f);
  if (w <= 0 || h <= 0 || imageSize.area() <= 0) return {};
  return intersectImage({x, y, w, h}, imageSize);
}

cv::Rect fitRectInsidePreserveSize(const cv::Rect& rect, int width, int height) {
  const int W = std::max(width, 1);
  const int H = std::max(height, 1);
  const int w = std::min(std::max(rect.width, 1), W);
  const int h = std::min(std::max(rect.height, 1), H);
  int x = std::max(rect.x, 0);
  int y = std::max(rect.y, 0);
  if (x + w > W) x = W - w;
  if (y + h > H) y = H - h;
  return {x, y, w, h};
}

}  // namespace csrt_tracking
