// The luma plane of one frame, read in place: the view holds the picture for as long as it
// exists, so the stabiliser never copies the source frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "vision/VisionPicture.hpp"

namespace simple_stab {

struct BorrowedLumaFrame {
  std::shared_ptr<vision::VisionPicture> picture;
  cv::Mat luma;  // header over the picture's Y plane (vision::host_access::y), not a copy
  const uint8_t* data = nullptr;
  size_t pitch = 0;  // row step in bytes
  int32_t width = 0;
  int32_t height = 0;
  bool valid = false;  // data and pitch are both non-zero

  BorrowedLumaFrame() = default;
  // Filled only when the picture's luma is an 8-bit single-channel plane with positive size and
  // data; otherwise the view stays empty and not valid.
  explicit BorrowedLumaFrame(std::shared_ptr<vision::VisionPicture> source);
  // Drops the plane header first, then the picture; the picture's memory is never freed here.
  ~BorrowedLumaFrame();

  BorrowedLumaFrame(const BorrowedLumaFrame&) = delete;
  BorrowedLumaFrame& operator=(const BorrowedLumaFrame&) = delete;
};

}  // namespace simple_stab
