// What the stabiliser tests share: the plugin from the build prefix through the algorithm
// manager's catalogue, pictures from luma images, a shaking camera over a textured scene, the
// correction applied as the warp applies it and the residual motion measured by optical flow.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "algomanager/IAlgoPlugin.hpp"
#include "vision/VisionPicture.hpp"

namespace stab_test {

// One SimpleStabAlgo instance created by the catalogue, prepared as the host prepares it.
std::shared_ptr<IAlgoPlugin> createStabiliser(const std::string& config = std::string());

// The configuration camera 1's algorithm manager gives the stabiliser in the deployment
// (deploy/systemConfig/local/camera1_AlgoManager.json); "{}" when it stores none.
std::string deployedStabiliserConfig();

// The exit reason of the instance's last update (through the library's test seam).
std::string lastReason(IAlgoPlugin& plugin);

std::shared_ptr<vision::VisionPicture> pictureFromLuma(const cv::Mat& luma);
cv::Mat lumaOf(const vision::VisionPicture& picture);

// Smooth texture with detail at several scales.
cv::Mat texture(int width, int height, int seed);

// The view of `scene` through a window of `size` centred on the scene, whose content moved by
// (tx, ty) pixels and then turned `degreesCcw` about the window centre (counter-clockwise on
// screen positive).
cv::Mat viewOf(const cv::Mat& scene, cv::Size size, double tx, double ty, double degreesCcw);

struct Transform {
  double x = 0.0, y = 0.0, rot = 0.0, xPx = 0.0, yPx = 0.0;
  std::string unit;
};
// The single "transformation.v1" among `outputs`; throws when there is not exactly one.
Transform transformOf(const std::vector<AlgoOutput>& outputs);

// `luma` corrected by `t` as the warp does it: shift -x·W, -y·H, rotation as is, through the
// imaging layer's transformPicture.
cv::Mat applied(const cv::Mat& luma, const Transform& t);

// Mean optical-flow displacement (px) between `a` and `b` over the central half.
double residualPx(const cv::Mat& a, const cv::Mat& b);

}  // namespace stab_test
