// What the Siamese tracker tests share: the generated engines, temporary folders, environment
// variables set for one scope, and synthetic scenes of uniformly coloured targets (what the
// colour test network tracks) on backgrounds whose colours stay far from the target's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algomanager/IAlgoPlugin.hpp"

namespace vision {
class VisionPicture;
}

namespace ketro_test {

// build/models/<relative>.
std::filesystem::path modelPath(const std::string& relative);
// The colour network's folder and file.
std::filesystem::path colourEngineDir();
std::filesystem::path colourEngineFile();

// A fresh folder below the system's temporary folder, removed with its content at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to path()/relative (folders created).
  std::filesystem::path write(const std::string& relative, const std::string& bytes = "x") const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Target colour (BGR) of the scenes and a background of blues, greens and greys with grain.
inline const cv::Scalar kTargetBgr(40, 60, 210);
cv::Mat background(cv::Size size, uint64_t seed);
// The background with a uniformly coloured rectangle (slight grain) at `box`; an empty box draws
// no target.
cv::Mat scene(const cv::Mat& backgroundImage, const cv::Rect2d& box, uint64_t seed);

std::shared_ptr<vision::VisionPicture> picture(const cv::Mat& bgr);

inline cv::Point2d centreOf(const cv::Rect2d& r) {
  return {r.x + r.width * 0.5, r.y + r.height * 0.5};
}
double distance(cv::Point2d a, cv::Point2d b);
double iou(const cv::Rect2d& a, const cv::Rect2d& b);

// The boxes of the "detection.v1" output among `outputs` (nullopt without one).
std::optional<std::vector<cv::Rect>> detectionsOf(const std::vector<AlgoOutput>& outputs);

}  // namespace ketro_test
