// In-place geometric transform and picture insertion, on the luma plane at full resolution and
// the interleaved chroma plane at half resolution.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "AffineWarp.hpp"
#include "ColorConvert.hpp"
#include "vision/VisionPicture.hpp"

namespace vision {

namespace {

constexpr size_t kMaxPixelKillRules = 8;

cv::Mat lumaMat(VisionPicture& p) {
  return cv::Mat(static_cast<int>(p.height()), static_cast<int>(p.width()), CV_8UC1, p.lumaData(),
                 p.pitch());
}
cv::Mat chromaMat(VisionPicture& p) {
  return cv::Mat(static_cast<int>(p.height() / 2), static_cast<int>(p.width() / 2), CV_8UC2,
                 p.chromaData(), p.pitch());
}
cv::Mat lumaMat(const VisionPicture& p) {
  return lumaMat(const_cast<VisionPicture&>(p));
}
cv::Mat chromaMat(const VisionPicture& p) {
  return chromaMat(const_cast<VisionPicture&>(p));
}

void finish(const VisionPicture::CompletionCallback& completion, bool ok) {
  if (completion) completion(ok);
}

}  // namespace

void VisionPicture::transformPicture(double dx, double dy, double rotationDeg, bool keepUncovered,
                                     CompletionCallback completion) {
  const uint32_t w = width();
  const uint32_t h = height();
  if (w < 2 || h < 2 || !std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(rotationDeg)) {
    finish(completion, false);
    return;
  }
  // Nothing moves: every pixel would sample itself.
  if (dx == 0.0 && dy == 0.0 && rotationDeg == 0.0) {
    finish(completion, true);
    return;
  }
  // Positive rotation turns the content counter-clockwise on screen, as OpenCV defines it.
  const cv::Point2f centre(static_cast<float>(w) / 2.0f, static_cast<float>(h) / 2.0f);
  const cv::Matx23d m = cv::getRotationMatrix2D_(centre, rotationDeg, 1.0);
  const double luma[6] = {m(0, 0), m(0, 1), m(0, 2) + dx, m(1, 0), m(1, 1), m(1, 2) + dy};
  // Chroma turns about the same point at half the size.
  const double chroma[6] = {luma[0], luma[1], luma[2] / 2.0, luma[3], luma[4], luma[5] / 2.0};

  // The planes' copies are the calling thread's, reused from picture to picture: a fresh
  // picture-sized block per frame stayed resident in that thread's malloc arena once freed.
  thread_local cv::Mat ySrc;
  thread_local cv::Mat uvSrc;
  cv::Mat y = lumaMat(*this);
  cv::Mat uv = chromaMat(*this);
  y.copyTo(ySrc);
  uv.copyTo(uvSrc);
  const auto plane = [](cv::Mat& mat) {
    return detail::PlaneView{mat.data, mat.step[0], mat.cols, mat.rows};
  };
  static const uint8_t kBlack[2] = {0, 0};
  static const uint8_t kNeutral[2] = {128, 128};
  detail::warpAffineBilinear(plane(ySrc), plane(y), 1, luma, keepUncovered, kBlack);
  detail::warpAffineBilinear(plane(uvSrc), plane(uv), 2, chroma, keepUncovered, kNeutral);
  finish(completion, true);
}

void VisionPicture::insertPicture(std::shared_ptr<const VisionPicture> slave, int32_t x, int32_t y,
                                  int32_t w, int32_t h, const InsertPictureOptions& options,
                                  CompletionCallback completion) {
  if (!slave || slave.get() == this || w < 2 || h < 2 || slave->width() < 2 ||
      slave->height() < 2) {
    finish(completion, false);
    return;
  }
  // Source crop, whole picture when all four are 0, clipped and rounded to even.
  cv::Rect crop(0, 0, static_cast<int>(slave->width()), static_cast<int>(slave->height()));
  if (options.cropX != 0 || options.cropY != 0 || options.cropW != 0 || options.cropH != 0) {
    // Clipped in 64 bits: cv::Rect's own intersection would wrap on extreme values.
    const int64_t cx0 = std::max<int64_t>(options.cropX, 0);
    const int64_t cy0 = std::max<int64_t>(options.cropY, 0);
    const int64_t cx1 = std::min<int64_t>(int64_t{options.cropX} + options.cropW, crop.width);
    const int64_t cy1 = std::min<int64_t>(int64_t{options.cropY} + options.cropH, crop.height);
    crop = cx1 > cx0 && cy1 > cy0
               ? cv::Rect(static_cast<int>(cx0), static_cast<int>(cy0), static_cast<int>(cx1 - cx0),
                          static_cast<int>(cy1 - cy0))
               : cv::Rect();
  }
  crop.x &= ~1;
  crop.y &= ~1;
  crop.width &= ~1;
  crop.height &= ~1;
  x &= ~1;
  y &= ~1;
  w &= ~1;
  h &= ~1;
  // The target may reach far outside the picture (an inset hint allows eight times its size),
  // so only the part that lands inside is sampled; 64 bits keep x + w from wrapping.
  const int64_t vx0 = std::max<int64_t>(x, 0);
  const int64_t vy0 = std::max<int64_t>(y, 0);
  const int64_t vx1 = std::min<int64_t>(int64_t{x} + w, width());
  const int64_t vy1 = std::min<int64_t>(int64_t{y} + h, height());
  if (crop.width < 2 || crop.height < 2 || vx1 - vx0 < 2 || vy1 - vy0 < 2) {
    finish(completion, false);
    return;
  }
  const cv::Rect visible(static_cast<int>(vx0), static_cast<int>(vy0), static_cast<int>(vx1 - vx0),
                         static_cast<int>(vy1 - vy0));

  const int alpha = static_cast<int>(std::lround(std::clamp(options.opacity, 0.0f, 1.0f) * 256));
  if (alpha == 0) {
    finish(completion, true);
    return;
  }
  // Bilinear scaling with cv::resize's pixel-centre mapping (source = (d + 0.5) * s / t - 0.5),
  // evaluated only over the visible rectangle: destination pixel j of the visible part is pixel
  // (visible.x - x + j) of the whole scaled slave.
  auto scaleVisible = [](const cv::Mat& src, cv::Mat& dst, int targetW, int targetH, double offX,
                         double offY, cv::Size size) {
    const double sx = static_cast<double>(src.cols) / targetW;
    const double sy = static_cast<double>(src.rows) / targetH;
    const cv::Matx23d toSource(sx, 0.0, sx * (offX + 0.5) - 0.5, 0.0, sy, sy * (offY + 0.5) - 0.5);
    cv::warpAffine(src, dst, toSource, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
  };
  cv::Mat sy;
  cv::Mat suv;
  const double offX = static_cast<double>(vx0 - x);
  const double offY = static_cast<double>(vy0 - y);
  scaleVisible(lumaMat(*slave)(crop), sy, w, h, offX, offY, visible.size());
  const cv::Rect cropUv(crop.x / 2, crop.y / 2, crop.width / 2, crop.height / 2);
  scaleVisible(chromaMat(*slave)(cropUv), suv, w / 2, h / 2, offX / 2, offY / 2,
               cv::Size(visible.width / 2, visible.height / 2));

  struct Key {
    int y, u, v, ty, tu, tv;
  };
  std::vector<Key> keys;
  for (size_t i = 0; i < options.pixelKillRules.size() && i < kMaxPixelKillRules; ++i) {
    const auto& r = options.pixelKillRules[i];
    const color::Yuv k = color::rgbToYuv(r.r, r.g, r.b);
    keys.push_back({k.y, k.u, k.v, r.y, r.u, r.v});
  }
  auto killed = [&keys](int Y, int U, int V) {
    for (const Key& k : keys) {
      if (std::abs(Y - k.y) <= k.ty && std::abs(U - k.u) <= k.tu && std::abs(V - k.v) <= k.tv) {
        return true;
      }
    }
    return false;
  };

  cv::Mat dy = lumaMat(*this);
  cv::Mat duv = chromaMat(*this);
  // Work on 2x2 blocks so that luma and chroma stay consistent.
  for (int by = visible.y; by < visible.y + visible.height; by += 2) {
    const int ty = by - visible.y;
    const uint8_t* srcUv = suv.ptr<uint8_t>(ty / 2);
    uint8_t* dstUv = duv.ptr<uint8_t>(by / 2);
    for (int bx = visible.x; bx < visible.x + visible.width; bx += 2) {
      const int tx = bx - visible.x;
      const int u = srcUv[tx];
      const int v = srcUv[tx + 1];
      int kept = 0;
      for (int j = 0; j < 2; ++j) {
        const uint8_t* sRow = sy.ptr<uint8_t>(ty + j);
        uint8_t* dRow = dy.ptr<uint8_t>(by + j);
        for (int i = 0; i < 2; ++i) {
          const int Y = sRow[tx + i];
          if (!keys.empty() && killed(Y, u, v)) continue;
          ++kept;
          uint8_t& d = dRow[bx + i];
          d = static_cast<uint8_t>((Y * alpha + d * (256 - alpha) + 128) >> 8);
        }
      }
      if (kept == 0) continue;
      const int a = alpha * kept / 4;
      uint8_t* d = dstUv + bx;
      d[0] = static_cast<uint8_t>((u * a + d[0] * (256 - a) + 128) >> 8);
      d[1] = static_cast<uint8_t>((v * a + d[1] * (256 - a) + 128) >> 8);
    }
  }
  finish(completion, true);
}

}  // namespace vision
