/*
 * Exposes the 8-bit luma plane of a shared picture as pointer, pitch and size, and holds the
 * picture for as long as the object lives.
 */
#include "simplestabalgo/StabLumaFrame.hpp"

#include <utility>

#include "vision/CudaAccess.hpp"

namespace simple_stab {

BorrowedLumaFrame::BorrowedLumaFrame(std::shared_ptr<vision::VisionPicture> source) {
  if (!source) return;
  const cv::Mat plane = vision::host_access::y(*source);
  if (plane.data == nullptr || plane.type() != CV_8UC1 || plane.cols <= 0 || plane.rows <= 0) {
    return;
  }
  picture = std::move(source);
  luma = plane;
  data = luma.data;
  pitch = luma.step;
  width = luma.cols;
  height = luma.rows;
  valid = data != nullptr && pitch != 0;
}

BorrowedLumaFrame::~BorrowedLumaFrame() {
  // The plane header goes before the picture it came from.
  luma.release();
  picture.reset();
}

}  // namespace simple_stab
