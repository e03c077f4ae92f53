// A synthetic NV12 scene of textured squares on a noisy background, and a driver that runs the
// DCF calls in the order the detector plugin makes them (crop-scale, localise, read; then
// crop-scale at the new boxes, update, read). Shared by the VPI test and the benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "vpi/Array.h"
#include "vpi/Image.h"
#include "vpi/Stream.h"
#include "vpi/algo/CropScaler.h"
#include "vpi/algo/DCFTracker.h"

namespace dcf_scene {

// Codes the detector plugin passes to VPI.
constexpr uint64_t kStreamFlags = 0x50006;
constexpr uint64_t kArrayFlags = 0x40007;
constexpr uint64_t kPatchImageFlags = 0x40006;
constexpr uint64_t kWrapperFlags = 0x40002;
constexpr uint64_t kCuda = 2;
constexpr uint64_t kPva = 4;
// Side in pixels of one object's crop. It sizes the patch image and is passed as both crop
// dimensions, so the two always agree.
constexpr int kPatch = 96;

struct Square {
  cv::Mat texture;  // 8-bit luma
  // In frame pixels; may be fractional, and may be negative when the square hangs over the left or
  // top edge.
  cv::Point2f topLeft;
  bool visible = true;
};

// Owns the NV12 buffers that render() redraws in place and frame() describes by pointer, so a
// descriptor stays usable only while the scene lives, and shows whatever was rendered last.
class Scene {
 public:
  Scene(int width, int height, unsigned seed) : width_(width), height_(height), rng_(seed) {
    background_.create(height, width, CV_8UC1);
    cv::randn(background_, 110, 12);
    cv::GaussianBlur(background_, background_, cv::Size(5, 5), 1.5);
    // Row stride rounded up to a multiple of 64: a width of 1900 gives 1963 / 64 = 30, so 1920,
    // while 1280 stays 1280.
    pitch_ = (width + 63) / 64 * 64;
    luma_.assign(static_cast<size_t>(pitch_) * height, 0);
    // Chroma has half the rows, rounded up for odd heights. The value 128 is neutral, so the
    // picture is grey and detail exists only in luma.
    chroma_.assign(static_cast<size_t>(pitch_) * ((height + 1) / 2), 128);
  }

  cv::Mat texture(int side) {
    // One random value per 8-pixel cell: side 64 gives an 8 x 8 grid. A side below 8 would give an
    // empty grid, which cv::resize rejects.
    cv::Mat small(side / 8, side / 8, CV_8UC1);
    cv::randu(small, 0, 256);
    cv::Mat t;
    cv::resize(small, t, cv::Size(side, side), 0, 0, cv::INTER_NEAREST);
    cv::GaussianBlur(t, t, cv::Size(3, 3), 0.8);
    return t;
  }

  // Draws the visible squares (sub-pixel positions by bilinear warping) into the NV12 planes.
  void render(const std::vector<Square>& squares) {
    // A header over luma_, not a copy. Size and type match the background, so copyTo writes
    // straight into the buffer and wipes the squares of the previous frame.
    cv::Mat luma(height_, width_, CV_8UC1, luma_.data(), static_cast<size_t>(pitch_));
    background_.copyTo(luma);
    for (const Square& s : squares) {
      if (!s.visible) continue;
      // Warp into the square's own area only: the rest of the frame is background.
      const int x0 = static_cast<int>(std::floor(s.topLeft.x)) - 1;
      const int y0 = static_cast<int>(std::floor(s.topLeft.y)) - 1;
      // The margin leaves room for sub-pixel spill: x = 10.5 with a 32-pixel texture gives x0 = 9
      // and 35 columns, 9 to 43. The intersection then clips this to the frame.
      const cv::Rect area = cv::Rect(x0, y0, s.texture.cols + 3, s.texture.rows + 3) &
                            cv::Rect(0, 0, width_, height_);
      if (area.empty()) continue;
      cv::Mat roi = luma(area);
      // Maps texture to area coordinates. The shift uses the clipped origin: x = 10.5 with area.x
      // = 9 shifts by 1.5, and x = -4.5 with area.x = 0 shifts by -4.5, cutting off the left
      // columns.
      const cv::Matx23d m(1, 0, s.topLeft.x - area.x, 0, 1, s.topLeft.y - area.y);
      // The transparent border keeps background pixels that fall outside the texture; another
      // border mode would paint a frame around the square.
      cv::warpAffine(s.texture, roi, m, roi.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    }
  }

  VPIImageData frame() {
    VPIImageData d{};
    d.bufferType = VPI_IMAGE_BUFFER_CUDA_PITCH_LINEAR;
    d.buffer.pitch.format = VPI_IMAGE_FORMAT_NV12_ER;
    d.buffer.pitch.numPlanes = 2;
    d.buffer.pitch.planes[0] = {vpiImageFormatGetPlanePixelType(VPI_IMAGE_FORMAT_NV12_ER, 0),
                                width_, height_, pitch_, luma_.data()};
    // Width counts interleaved UV pairs, not bytes, so it is halved while the pitch in bytes stays
    // that of luma.
    d.buffer.pitch.planes[1] = {vpiImageFormatGetPlanePixelType(VPI_IMAGE_FORMAT_NV12_ER, 1),
                                (width_ + 1) / 2, (height_ + 1) / 2, pitch_, chroma_.data()};
    return d;
  }

  std::mt19937& rng() { return rng_; }

 private:
  int width_, height_, pitch_;
  std::mt19937 rng_;
  cv::Mat background_;
  std::vector<uint8_t> luma_, chroma_;
};

// VPI resources and the two DCF stages as the plugin runs them.
class Tracker {
 public:
  explicit Tracker(int capacity) : capacity_(capacity) {
    VPIDCFTrackerCreationParams creation;
    ok_ = vpiInitDCFTrackerCreationParams(&creation) == VPI_SUCCESS;
    // Set after the init call, which would otherwise overwrite these fields with defaults. The
    // product 24 * 4 = 96 equals kPatch.
    creation.flags = 3;
    creation.featurePatchSize = 24;
    creation.hogCellSize = 4;
    // The chain stops at the first failure and leaves later handles null, so check ok() before
    // use. Crops are stacked vertically, object i starting at row i * 96; a capacity of 4 needs a
    // 96 x 384 image.
    ok_ = ok_ && vpiInitDCFTrackerParams(&params_) == VPI_SUCCESS &&
          vpiStreamCreate(kStreamFlags, &stream_) == VPI_SUCCESS &&
          vpiCreateDCFTracker(kPva, 1, capacity, &creation, &dcf_) == VPI_SUCCESS &&
          vpiCreateCropScaler(kCuda, 1, capacity, &cropScaler_) == VPI_SUCCESS &&
          vpiArrayCreate(capacity, VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX, kArrayFlags, &a_) ==
              VPI_SUCCESS &&
          vpiArrayCreate(capacity, VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX, kArrayFlags, &b_) ==
              VPI_SUCCESS &&
          vpiImageCreate(kPatch, kPatch * capacity, VPI_IMAGE_FORMAT_RGBA8, kPatchImageFlags,
                         &patches_) == VPI_SUCCESS;
  }
  ~Tracker() {
    // Waits for queued work first, since it may still use the images, arrays and payloads
    // destroyed below.
    vpiStreamSync(stream_);
    vpiImageDestroy(frame_);
    vpiImageDestroy(patches_);
    vpiArrayDestroy(a_);
    vpiArrayDestroy(b_);
    vpiPayloadDestroy(dcf_);
    vpiPayloadDestroy(cropScaler_);
    vpiStreamDestroy(stream_);
  }
  bool ok() const { return ok_; }

  bool setFrame(const VPIImageData& data) {
    // The first frame creates the wrapper and later ones repoint it. Call this before localize()
    // or update(), which crop from frame_.
    if (frame_ == nullptr)
      return vpiImageCreateWrapper(&data, nullptr, kWrapperFlags, &frame_) == VPI_SUCCESS;
    return vpiImageSetWrapper(frame_, &data) == VPI_SUCCESS;
  }

  // Localisation: records in, moved records out.
  bool localize(std::vector<VPIDCFTrackedBoundingBox>& objects) {
    // a_ supplies the boxes for both the crop and the search, while b_ receives the results and so
    // needs its size set beforehand. The sync must precede read(), because the submitted work may
    // still be running. A failed step short-circuits the rest, leaving objects unchanged if read()
    // was not reached.
    return write(a_, objects) &&
           vpiArraySetSize(b_, static_cast<int32_t>(objects.size())) == VPI_SUCCESS &&
           vpiSubmitCropScalerBatch(stream_, kCuda, cropScaler_, &frame_, 1, a_, kPatch, kPatch,
                                    patches_) == VPI_SUCCESS &&
           vpiSubmitDCFTrackerLocalizeBatch(stream_, kPva, dcf_, enabled_, 1, nullptr, patches_, a_,
                                            b_, nullptr, nullptr, &params_) == VPI_SUCCESS &&
           vpiStreamSync(stream_) == VPI_SUCCESS && read(b_, objects);
  }

  bool update(std::vector<VPIDCFTrackedBoundingBox>& objects) {
    // Crops again at the boxes passed in, replacing the patches localize() left, so the filters
    // learn from the new positions. Records are updated in place in a_; b_ is not involved.
    return write(a_, objects) &&
           vpiSubmitCropScalerBatch(stream_, kCuda, cropScaler_, &frame_, 1, a_, kPatch, kPatch,
                                    patches_) == VPI_SUCCESS &&
           vpiSubmitDCFTrackerUpdateBatch(stream_, kPva, dcf_, enabled_, 1, nullptr, nullptr,
                                          patches_, a_, &params_) == VPI_SUCCESS &&
           vpiStreamSync(stream_) == VPI_SUCCESS && read(a_, objects);
  }

  static VPIDCFTrackedBoundingBox record(cv::Rect2f box, int32_t state) {
    VPIDCFTrackedBoundingBox r{};
    r.bbox = {box.x, box.y, box.width, box.height};
    r.state = state;
    // The tracker is created for a single sequence, so 0 is the valid index.
    r.seqIndex = 0;
    r.filterLR = 0.075f;
    r.filterChannelWeightsLR = 0.075f;
    r.userData = nullptr;
    return r;
  }

 private:
  bool write(VPIArray array, const std::vector<VPIDCFTrackedBoundingBox>& objects) {
    // Must not exceed the capacity the arrays were created with.
    const int32_t n = static_cast<int32_t>(objects.size());
    VPIArrayData data;
    if (vpiArraySetSize(array, n) != VPI_SUCCESS ||
        vpiArrayLockData(array, VPI_LOCK_WRITE, VPI_ARRAY_BUFFER_HOST_AOS, &data) != VPI_SUCCESS)
      return false;
    // Steps by the stride the lock reports, which need not equal the record size.
    for (int32_t i = 0; i < n; ++i)
      *reinterpret_cast<VPIDCFTrackedBoundingBox*>(static_cast<char*>(data.buffer.aos.data) +
                                                   i * data.buffer.aos.strideBytes) = objects[i];
    if (data.buffer.aos.sizePointer != nullptr) *data.buffer.aos.sizePointer = n;
    return vpiArrayUnlock(array) == VPI_SUCCESS;
  }
  bool read(VPIArray array, std::vector<VPIDCFTrackedBoundingBox>& objects) {
    VPIArrayData data;
    if (vpiArrayLockData(array, VPI_LOCK_READ, VPI_ARRAY_BUFFER_HOST_AOS, &data) != VPI_SUCCESS)
      return false;
    // The caller's vector sets the count, so it must keep the length it had in write(); record i
    // returns to slot i.
    for (size_t i = 0; i < objects.size(); ++i)
      objects[i] = *reinterpret_cast<const VPIDCFTrackedBoundingBox*>(
          static_cast<const char*>(data.buffer.aos.data) + i * data.buffer.aos.strideBytes);
    return vpiArrayUnlock(array) == VPI_SUCCESS;
  }

  int capacity_;
  bool ok_ = false;
  VPIDCFTrackerParams params_{};
  // One entry, matching the count of 1 passed beside it and the single sequence.
  const int32_t enabled_[1] = {1};
  VPIStream stream_ = nullptr;
  VPIPayload dcf_ = nullptr;
  VPIPayload cropScaler_ = nullptr;
  VPIArray a_ = nullptr;
  VPIArray b_ = nullptr;
  VPIImage patches_ = nullptr;
  // Stays null until setFrame(), unlike the handles above, which the constructor creates.
  VPIImage frame_ = nullptr;
};

}  // namespace dcf_scene
