// Slave pictures for the fusion hint tests: a uniform background band around textured content.
#pragma once

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "AlgoPluginTesting.hpp"
#include "vision/VisionPicture.hpp"

namespace fusion_test {

// BGR of the background.
inline const cv::Vec3b kGreen(0, 200, 0);

// A picture whose outer `borderFraction` of each side is uniform green and whose centre is
// coloured 8x8 blocks far from green (reds, blues, greys). Block and border edges fall on
// multiples of 8 pixels, so neither chroma subsampling nor area reduction by an integer
// factor mixes the two.
inline cv::Mat greenBorderBgr(int width, int height, double borderFraction = 0.15,
                              uint64_t seed = 7) {
  cv::Mat bgr(height, width, CV_8UC3, cv::Scalar(kGreen[0], kGreen[1], kGreen[2]));
  const int bx = (static_cast<int>(width * borderFraction) / 8) * 8;
  const int by = (static_cast<int>(height * borderFraction) / 8) * 8;
  cv::RNG rng(seed);
  for (int y = by; y < height - by; y += 8) {
    for (int x = bx; x < width - bx; x += 8) {
      const int kind = rng.uniform(0, 3);
      const int a = rng.uniform(60, 250), b = rng.uniform(0, 60);
      const cv::Scalar colour = kind == 0   ? cv::Scalar(b, b, a)            // reds
                                : kind == 1 ? cv::Scalar(a, b, b)            // blues
                                            : cv::Scalar(a, a / 2 + 20, a);  // greys and purples
      cv::rectangle(bgr, cv::Rect(x, y, std::min(8, width - bx - x), std::min(8, height - by - y)),
                    colour, cv::FILLED);
    }
  }
  return bgr;
}

inline std::shared_ptr<vision::VisionPicture> greenBorderPicture(int width, int height,
                                                                 uint64_t timestamp = 0) {
  auto picture = algo_plugin_testing::pictureFromBgr(greenBorderBgr(width, height));
  picture->setTimestamp(timestamp);
  return picture;
}

}  // namespace fusion_test
