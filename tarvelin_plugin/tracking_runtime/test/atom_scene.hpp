// Seeded synthetic 1080p scenes for the tracker: a textured, non-periodic 80 x 60 target pasted
// on textured clutter, engines from build/models, and the runtime configuration of the plugin.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracking_runtime/native_cpp_backend.hpp"

namespace atom_test {

using Config = brisal_tracker::tracking_runtime::tracker::atom::NativeCppBackend::Config;

inline std::string model(const std::string& name) {
  return std::string(ATOM_TEST_MODELS_DIR) + "/test/tarvelin_plugin/" + name;
}

// Smoothed Gaussian noise, every channel of mean 128 and deviation `contrast`.
inline cv::Mat texture(cv::Size size, uint64_t seed, double sigma, double contrast) {
  cv::Mat noise(size, CV_32FC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
  cv::Scalar mean, dev;
  cv::meanStdDev(noise, mean, dev);
  std::vector<cv::Mat> planes;
  cv::split(noise, planes);
  for (int c = 0; c < 3; ++c)
    planes[static_cast<size_t>(c)].convertTo(planes[static_cast<size_t>(c)], CV_8U,
                                             contrast / std::max(dev[c], 1e-6),
                                             128.0 - mean[c] * contrast / std::max(dev[c], 1e-6));
  cv::Mat out;
  cv::merge(planes, out);
  return out;
}

struct Scene {
  cv::Mat clutter;
  cv::Mat target;
  explicit Scene(uint64_t seed = 7)
      : clutter(texture(cv::Size(1920, 1080), seed, 5.0, 45.0)),
        target(texture(cv::Size(80, 60), seed + 1000, 3.0, 60.0)) {}

  // The frame with the target's top-left corner at (x, y) (rounded), or without the target.
  cv::Mat frame(double x, double y, bool visible = true) const {
    cv::Mat f = clutter.clone();
    if (visible) {
      const cv::Rect r(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                       target.cols, target.rows);
      target.copyTo(f(r));
    }
    return f;
  }
};

// The runtime record the plugin builds from its default configuration (search 192, three
// scales).
inline Config plugin_config() {
  Config c;
  c.search_size = 192;
  c.search_area_factor = 7.0f;
  c.search_scales = {0.950392f, 1.0f, 1.05f};
  c.update_iterations = 45;
  c.learning_rate = 0.04f;
  c.filter_regularization = 3.0f;
  c.frames_between_learning = 4;
  c.max_sample_history = 10;
  c.max_hard_negative_history = 128;
  c.init_cg_iterations = 60;
  c.init_gn_iterations = 20;
  c.target_not_found_score_threshold = 0.1f;
  c.compressed_dim = 256;
  c.position_smoothing = 0.88f;
  c.micro_motion_deadband_px = 0.75f;
  c.micro_motion_deadband_ratio = 0.004f;
  c.scale_smoothing = 1.0f;
  c.enable_scale_predictor = true;
  c.scale_predictor_process_noise_scale = 0.0002f;
  c.scale_predictor_process_noise_velocity = 0.00005f;
  c.scale_predictor_measurement_noise_scale = 0.03f;
  c.size_from_designated_look = true;
  c.reacquisition_confirm_frames = 1;
  c.reacquisition_max_frames = 200;
  c.min_update_confidence = 0.75f;
  c.min_update_scale_margin = 0.02f;
  c.jump_filter_min_score = 0.7f;
  c.jump_filter_max_motion_factor = 0.25f;
  c.jump_filter_max_scale_change = 0.06f;
  c.trt_engine_path = model("image_features_dynamic.engine");
  return c;
}

// Centre of a box in the runtime's convention (x + (w - 1) / 2 is the centre pixel).
inline cv::Point2d centre(double x, double y, double w, double h) {
  return {x + (w - 1.0) / 2.0, y + (h - 1.0) / 2.0};
}

// A temporary folder removed with its contents.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/atom_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  const double uni = a.area() + b.area() - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

}  // namespace atom_test
