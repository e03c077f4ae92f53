// Renders what a camera on the simulated gimbal would see of a panorama image: an
// equirectangular projection seen through pan, tilt, roll and field of view, with the
// infrared and optics effects of the simulated camera.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vision/VisionPicture.hpp"

namespace vision {

struct PanoramaView {
  double panRad = 0.0;
  double tiltRad = 0.0;
  double rollRad = 0.0;
  double hfovDeg = 0.0;
  double panSweepDeg = 0.0;  // horizontal span of the panorama image; 0 or less: 360
  uint8_t infrared = 0;
  uint8_t irPaletteMode = 0;   // 0 white-hot, 1 black-hot
  uint8_t irPaletteIndex = 0;  // unused
  float irNoise = 0.0f;        // standard deviation of the added noise, grey levels
  float irBlur = 0.0f;         // Gaussian sigma in pixels
  float irJitter = 0.0f;       // largest random shift in pixels per frame
  float irLevelShift = 0.0f;   // added to every grey level
  uint32_t frameIndex = 0;     // seeds the per-frame noise and jitter
  float focusBlur = 0.0f;      // Gaussian sigma in pixels
  uint8_t designatorFiring = 0;
  uint32_t designatorCode = 0;
  uint8_t pointerEmitting = 0;
  uint8_t monochrome = 0;
  uint8_t colourCast = 0;  // 0 none, 1 warm, 2 cool
};

class PanoramaRenderer {
 public:
  PanoramaRenderer();
  ~PanoramaRenderer();
  PanoramaRenderer(const PanoramaRenderer&) = delete;
  PanoramaRenderer& operator=(const PanoramaRenderer&) = delete;

  bool isLoadedSource(const std::string& path) const;
  // Keeps the picture as the panorama; false (with the reason) for an empty picture.
  bool load(const std::string& path, std::shared_ptr<VisionPicture> source, std::string& error);
  // A picture of exactly width x height (even, non-zero), empty with the reason on failure.
  std::shared_ptr<VisionPicture> render(uint32_t width, uint32_t height, const PanoramaView& view,
                                        std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vision
