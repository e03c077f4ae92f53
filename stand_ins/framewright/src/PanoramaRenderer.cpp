#include "vision/PanoramaRenderer.hpp"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ColorConvert.hpp"

namespace vision {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kGridStep = 8;  // the projection is computed on a grid and interpolated

// Writes an 8-bit BGR image into a new picture of the same size (full-range BT.601).
std::shared_ptr<VisionPicture> pictureFromBgr(const cv::Mat& bgr) {
  auto picture = VisionPicture::create(static_cast<uint32_t>(bgr.cols),
                                       static_cast<uint32_t>(bgr.rows));
  if (!picture) return nullptr;
  const uint32_t pitch = picture->pitch();
  uint8_t* luma = picture->lumaData();
  uint8_t* chroma = picture->chromaData();
  for (int y = 0; y < bgr.rows; y += 2) {
    const uint8_t* r0 = bgr.ptr<uint8_t>(y);
    const uint8_t* r1 = bgr.ptr<uint8_t>(y + 1);
    uint8_t* y0 = luma + static_cast<size_t>(y) * pitch;
    uint8_t* y1 = y0 + pitch;
    uint8_t* uv = chroma + static_cast<size_t>(y / 2) * pitch;
    for (int x = 0; x < bgr.cols; x += 2) {
      int u = 0;
      int v = 0;
      const uint8_t* px[4] = {r0 + 3 * x, r0 + 3 * x + 3, r1 + 3 * x, r1 + 3 * x + 3};
      uint8_t* out[4] = {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1};
      for (int k = 0; k < 4; ++k) {
        const color::Yuv c = color::rgbToYuv(px[k][2], px[k][1], px[k][0]);
        *out[k] = c.y;
        u += c.u;
        v += c.v;
      }
      uv[x] = static_cast<uint8_t>((u + 2) / 4);
      uv[x + 1] = static_cast<uint8_t>((v + 2) / 4);
    }
  }
  return picture;
}

}  // namespace

struct PanoramaRenderer::Impl {
  std::string path;
  cv::Mat panorama;  // BGR
  // Working images kept from frame to frame: fresh pages are costly to touch.
  cv::Mat gx, gy, mapXFull, mapYFull, frame, grey, noise, wide;
};

PanoramaRenderer::PanoramaRenderer() : impl_(std::make_unique<Impl>()) {}
PanoramaRenderer::~PanoramaRenderer() = default;

bool PanoramaRenderer::isLoadedSource(const std::string& path) const {
  return !impl_->panorama.empty() && impl_->path == path;
}

bool PanoramaRenderer::load(const std::string& path, std::shared_ptr<VisionPicture> source,
                            std::string& error) {
  if (!source || source->width() < 2 || source->height() < 2) {
    error = "panorama picture is empty";
    return false;
  }
  cv::Mat bgr = source->getBGR();
  if (bgr.empty()) {
    error = "panorama picture could not be converted";
    return false;
  }
  impl_->panorama = std::move(bgr);
  impl_->path = path;
  return true;
}

std::shared_ptr<VisionPicture> PanoramaRenderer::render(uint32_t width, uint32_t height,
                                                        const PanoramaView& view,
                                                        std::string& error) {
  if (impl_->panorama.empty()) {
    error = "no panorama loaded";
    return nullptr;
  }
  if (width == 0 || height == 0 || (width & 1u) || (height & 1u) || width > 8192 ||
      height > 8192) {
    error = "invalid output size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  const double hfov = view.hfovDeg;
  if (!std::isfinite(hfov) || hfov <= 0.0 || hfov >= 179.0 || !std::isfinite(view.panRad) ||
      !std::isfinite(view.tiltRad) || !std::isfinite(view.rollRad)) {
    error = "invalid view (field of view or angles)";
    return nullptr;
  }
  const cv::Mat& pano = impl_->panorama;
  const double sweep =
      std::isfinite(view.panSweepDeg) && view.panSweepDeg > 0 ? view.panSweepDeg : 360.0;
  const double vspan = sweep * pano.rows / pano.cols;
  const bool wraps = sweep >= 360.0;
  const double f = (width / 2.0) / std::tan(hfov * kPi / 360.0);
  const double cr = std::cos(view.rollRad), sr = std::sin(view.rollRad);
  const double ct = std::cos(view.tiltRad), st = std::sin(view.tiltRad);
  // Pan folded into one turn keeps the map within one wrap of the image.
  const double panDeg = std::remainder(view.panRad * 180.0 / kPi, 360.0);

  // Panorama coordinates on a coarse grid: x continuous (no wrap), so interpolation is safe.
  const int gw = static_cast<int>(width) / kGridStep + 2;
  const int gh = static_cast<int>(height) / kGridStep + 2;
  cv::Mat& gx = impl_->gx;
  cv::Mat& gy = impl_->gy;
  gx.create(gh, gw, CV_32F);
  gy.create(gh, gw, CV_32F);
  for (int j = 0; j < gh; ++j) {
    for (int i = 0; i < gw; ++i) {
      const double u = i * kGridStep + 0.5 - width / 2.0;
      const double v = j * kGridStep + 0.5 - height / 2.0;
      // Camera frame: x right, y down, z forward; roll, then tilt (up positive).
      const double x1 = u * cr - v * sr;
      const double y1 = u * sr + v * cr;
      const double y2 = y1 * ct - f * st;
      const double z2 = y1 * st + f * ct;
      const double yawDeg = panDeg + std::atan2(x1, z2) * 180.0 / kPi;
      const double elevDeg = std::atan2(-y2, std::hypot(x1, z2)) * 180.0 / kPi;
      gx.at<float>(j, i) = static_cast<float>(pano.cols / 2.0 + yawDeg / sweep * pano.cols - 0.5);
      gy.at<float>(j, i) = static_cast<float>(pano.rows / 2.0 - elevDeg / vspan * pano.rows - 0.5);
    }
  }
  const cv::Size full(static_cast<int>(width), static_cast<int>(height));
  const cv::Size gridCover(gw * kGridStep, gh * kGridStep);
  cv::resize(gx, impl_->mapXFull, gridCover, 0, 0, cv::INTER_LINEAR);
  cv::resize(gy, impl_->mapYFull, gridCover, 0, 0, cv::INTER_LINEAR);
  // resize centres grid sample i near pixel i * step + step / 2; shift it back onto i * step
  // (within a sixteenth of a cell).
  const cv::Rect roi((kGridStep - 1) / 2, (kGridStep - 1) / 2, full.width, full.height);
  cv::Mat mapX = impl_->mapXFull(roi);
  cv::Mat mapY = impl_->mapYFull(roi);
  if (wraps) {
    // The view spans less than a turn, so one step brings every column into the panorama.
    const float cols = static_cast<float>(pano.cols);
    for (int y = 0; y < mapX.rows; ++y) {
      float* row = mapX.ptr<float>(y);
      for (int x = 0; x < mapX.cols; ++x) {
        const float v = row[x];
        row[x] = v < 0.0f ? v + cols : (v >= cols ? v - cols : v);
      }
    }
  }
  cv::Mat& frame = impl_->frame;
  cv::remap(pano, frame, mapX, mapY, cv::INTER_LINEAR,
            wraps ? cv::BORDER_WRAP : cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));

  cv::RNG rng(0x9E3779B9u ^ view.frameIndex);
  if (std::isfinite(view.focusBlur) && view.focusBlur > 0.05f) {
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), std::min(view.focusBlur, 50.0f));
  }
  if (view.infrared != 0 || view.monochrome != 0) {
    cv::Mat& grey = impl_->grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    if (view.infrared != 0) {
      if (view.irPaletteMode == 1) cv::bitwise_not(grey, grey);  // black-hot
      if (std::isfinite(view.irLevelShift) && view.irLevelShift != 0.0f) {
        grey.convertTo(grey, CV_8U, 1.0, view.irLevelShift);
      }
      if (std::isfinite(view.irBlur) && view.irBlur > 0.05f) {
        cv::GaussianBlur(grey, grey, cv::Size(0, 0), std::min(view.irBlur, 50.0f));
      }
      if (std::isfinite(view.irNoise) && view.irNoise > 0.0f) {
        cv::Mat& noise = impl_->noise;
        noise.create(grey.size(), CV_16S);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, std::min(view.irNoise, 128.0f));
        cv::Mat& wide = impl_->wide;
        grey.convertTo(wide, CV_16S);
        wide += noise;
        wide.convertTo(grey, CV_8U);
      }
      if (std::isfinite(view.irJitter) && view.irJitter >= 1.0f) {
        const float j = std::min(view.irJitter, 64.0f);
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, rng.uniform(-j, j), 0, 1,
                               rng.uniform(-j, j));
        cv::warpAffine(grey, grey, shift, grey.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      }
    }
    cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
  } else if (view.colourCast == 1 || view.colourCast == 2) {
    const double warm = view.colourCast == 1 ? 20.0 : -20.0;
    cv::add(frame, cv::Scalar(-warm, 0, warm), frame);
  }
  const cv::Point centre(frame.cols / 2, frame.rows / 2);
  if (view.designatorFiring != 0) {
    cv::circle(frame, centre, std::max(3, frame.rows / 120), cv::Scalar(255, 255, 255),
               cv::FILLED, cv::LINE_AA);
  }
  if (view.pointerEmitting != 0) {
    cv::drawMarker(frame, centre, cv::Scalar(0, 255, 0), cv::MARKER_CROSS,
                   std::max(8, frame.rows / 40), 2);
  }
  auto picture = pictureFromBgr(frame);
  if (!picture) error = "out of memory for the rendered picture";
  return picture;
}

}  // namespace vision
