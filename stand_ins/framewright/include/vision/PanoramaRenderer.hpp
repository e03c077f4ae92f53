// Renders what a camera on the simulated gimbal would see of a panorama image: an
// equirectangular projection seen through pan, tilt, roll and field of view, with the
// infrared and optics effects of the simulated camera.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vision/VisionPicture.hpp"

namespace vision {

// The effect amounts are those of the simulated camera: 0 leaves the picture alone, 1 is the
// strongest (blur, jitter, noise, focus blur: 0..1; level shift: -1..1). Values outside are
// clamped; values that are not numbers count as 0.
struct PanoramaView {
  double panRad = 0.0;
  double tiltRad = 0.0;
  double rollRad = 0.0;
  double hfovDeg = 0.0;
  double panSweepDeg = 0.0;  // horizontal span of the panorama image; 0 or less: 360
  uint8_t infrared = 0;
  uint8_t irPaletteMode = 0;   // 0 white-hot, 1 black-hot, other: irPaletteIndex decides
  uint8_t irPaletteIndex = 0;  // modulo 5: the palettes of vision/ThermalPalette.hpp
  float irNoise = 0.0f;        // grain of up to +-irNoise x half the grey range
  float irBlur = 0.0f;         // blend towards the mean of four neighbours 6 x irBlur pixels away
  float irJitter = 0.0f;       // blend towards a neighbour up to 10 x irJitter pixels away
  float irLevelShift = 0.0f;   // adds irLevelShift x 255, most on mid greys
  uint32_t frameIndex = 0;     // seeds the per-frame noise and jitter
  float focusBlur = 0.0f;      // like irBlur, on both planes of either camera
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

namespace detail {
// The renderer samples eight positions at a time where the processor can; off, it takes the
// plain path, for tests that compare both. Not thread-safe: set it before rendering.
void usePanoramaVectorPath(bool on);
}  // namespace detail

}  // namespace vision
