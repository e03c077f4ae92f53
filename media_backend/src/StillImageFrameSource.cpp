/*
 * Loads one picture file and converts it to an NV12 VisionPicture. The path passes through a chain
 * of checks, from existence and file size to the size its header declares, before OpenCV decodes
 * the bytes to BGR. The pixels are then handled in 2 x 2 blocks, giving four luma bytes and one
 * averaged Cb/Cr pair each. Every failing step returns an empty pointer with the reason in error,
 * and load keeps nothing between calls.
 */
#include "media_backend/StillImageFrameSource.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "media_backend/ImageHeader.hpp"
#include "vision/VisionPicture.hpp"

namespace media_backend {

namespace {

// Full-range BT.601; the evaluation order is fixed so that results are reproducible.
int toByte(double value) {
  // The cast drops the fraction rather than rounding, and the clamp catches what falls outside a
  // byte.
  return std::clamp(static_cast<int>(value), 0, 255);
}
int lumaOf(double r, double g, double b) {
  return toByte(std::fma(0.114, b, std::fma(0.299, r, 0.587 * g)));
}
int cbOf(double r, double g, double b) {
  // The 128 centres the signed colour difference in the byte range: pure blue gives 127.5 + 128 =
  // 255.5, stored as 255.
  return toByte(std::fma(0.5, b, std::fma(-0.168736, r, -0.331264 * g)) + 128.0);
}
int crOf(double r, double g, double b) {
  return toByte(std::fma(-0.081312, b, std::fma(0.5, r, -0.418688 * g)) + 128.0);
}

// Image files larger than this are not read: the pixel limit keeps any real picture below it.
constexpr std::uintmax_t kMaxImageFileBytes = 256ULL << 20;

}  // namespace

std::shared_ptr<vision::VisionPicture> StillImageFrameSource::load(
    const StillImageFrameSourceConfig& config, std::string& error) const {
  error.clear();
  const std::string& path = config.path;
  if (path.empty()) {
    error = "empty still image path";
    return {};
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before ec, because a missing file can set ec as well and would then get the less exact
  // message below.
  if (status.type() == std::filesystem::file_type::not_found) {
    error = "still image does not exist: " + path;
    return {};
  }
  if (ec) {
    error = "cannot access still image: " + path + " (" + ec.message() + ")";
    return {};
  }
  // The file is read once and measured before it is decoded: its header may declare a
  // picture far larger than its bytes (a few dozen bytes can ask for gigabytes).
  const std::uintmax_t fileBytes = std::filesystem::file_size(path, ec);
  if (ec || fileBytes > kMaxImageFileBytes) {
    error = ec ? "cannot read still image: " + path + " (" + ec.message() + ")"
               : "still image file is larger than " + std::to_string(kMaxImageFileBytes) +
                     " bytes: " + path;
    return {};
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit set without eofbit, which this test catches.
  if (!file.good() && !file.eof()) {
    error = "cannot read still image: " + path;
    return {};
  }
  const std::string refusal =
      imageSizeRefusal(readImageHeader(std::string_view(bytes.data(), bytes.size())));
  if (!refusal.empty()) {
    error = "still image refused: " + path + ": " + refusal;
    return {};
  }
  cv::Mat image;
  try {
    // The inner Mat only wraps bytes without copying, so the vector must outlive the call.
    // IMREAD_COLOR yields 8-bit BGR with three channels, which the Vec3b access below relies on.
    image = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()),
                         cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    error = "failed to decode still image: " + path + " (" + e.what() + ")";
    return {};
  }
  if (image.empty()) {
    error = "failed to decode still image: " + path;
    return {};
  }
  // Clearing the lowest bit drops an odd last column or row, so that each 2 x 2 block is complete:
  // 641 x 481 becomes 640 x 480, and a side of 1 becomes 0 and is refused.
  const uint32_t width = static_cast<uint32_t>(image.cols) & ~1u;
  const uint32_t height = static_cast<uint32_t>(image.rows) & ~1u;
  if (width < 2 || height < 2) {
    error = "still image is too small: " + path;
    return {};
  }
  // NV12 is a full luma plane followed by a chroma plane of half its size: 4 x 2 pixels take 8 + 4
  // bytes.
  std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2, 128);
  uint8_t* luma = nv12.data();
  uint8_t* chroma = nv12.data() + static_cast<size_t>(width) * height;
  for (uint32_t y = 0; y < height; y += 2) {
    const cv::Vec3b* rows[2] = {image.ptr<cv::Vec3b>(static_cast<int>(y)),
                                image.ptr<cv::Vec3b>(static_cast<int>(y + 1))};
    // Two picture rows share one chroma row, which is still width bytes long because it holds
    // width / 2 pairs.
    uint8_t* uv = chroma + static_cast<size_t>(y / 2) * width;
    for (uint32_t x = 0; x < width; x += 2) {
      int cbSum = 0;
      int crSum = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const cv::Vec3b& bgr = rows[dy][x + dx];
          const double b = bgr[0], g = bgr[1], r = bgr[2];
          luma[static_cast<size_t>(y + dy) * width + x + dx] =
              static_cast<uint8_t>(lumaOf(r, g, b));
          cbSum += cbOf(r, g, b);
          crSum += crOf(r, g, b);
        }
      }
      // The sum of four values shifted by 2 is their mean rounded down: 128 + 128 + 129 + 129 =
      // 514 gives 128. x is even, so Cb lands on even offsets and Cr on the odd ones.
      uv[x] = static_cast<uint8_t>(cbSum >> 2);
      uv[x + 1] = static_cast<uint8_t>(crSum >> 2);
    }
  }
  auto picture = vision::VisionPicture::fromNv12Host(nv12.data(), width, height, width);
  if (!picture) error = "VisionPicture::fromNv12Host failed for still image: " + path;
  return picture;
}

}  // namespace media_backend
