// IADcfTracker: the VPI resources and the order of one tracking step.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "IaDcfTrackerImpl.hpp"
#include "vision/CudaAccess.hpp"
#include "vpi/ImageFormat.h"
#include "vpi/algo/CropScaler.h"

namespace {

constexpr int32_t kPatchSide = 96;
constexpr float kFilterRate = 0.075f;
constexpr uint64_t kStreamFlags = 0x50006;
constexpr uint64_t kArrayFlags = 0x40007;
constexpr uint64_t kPatchFlags = 0x40006;
constexpr uint64_t kWrapperFlags = 0x40002;

}  // namespace

std::string vpiErrorText(const char* label, int status) {
  char message[VPI_MAX_STATUS_MESSAGE_LENGTH] = {};
  vpiPeekAtLastStatusMessage(message, sizeof message);
  std::string text = std::string(label) + " failed: ";
  const char* name = vpiStatusGetName(static_cast<VPIStatus>(status));
  if (name == nullptr || name[0] == '\0') return text;
  text += name;
  if (message[0] != '\0') text += std::string(" (") + message + ")";
  return text;
}

bool IADcfTracker::Impl::vpiOk(int status, const char* label) {
  if (status == VPI_SUCCESS) return true;
  last_error = vpiErrorText(label, status);
  return false;
}

void IADcfTracker::Impl::destroyVpi() {
  if (stream != nullptr) vpiStreamSync(stream);
  vpiImageDestroy(frame_image);
  vpiImageDestroy(patches_image);
  vpiArrayDestroy(objects_a);
  vpiArrayDestroy(objects_b);
  vpiPayloadDestroy(dcf);
  vpiPayloadDestroy(crop_scaler);
  vpiStreamDestroy(stream);
  frame_image = patches_image = nullptr;
  objects_a = objects_b = nullptr;
  dcf = crop_scaler = nullptr;
  stream = nullptr;
}

bool IADcfTracker::Impl::ensureResources(int32_t frameWidth, int32_t frameHeight, int32_t cap) {
  if (stream != nullptr && width == frameWidth && height == frameHeight && capacity == cap &&
      frame_format == kNv12Format) {
    return true;
  }
  destroyVpi();
  slots.clear();
  picture.reset();
  width = frameWidth;
  height = frameHeight;
  capacity = cap;
  frame_format = kNv12Format;
  VPIDCFTrackerCreationParams creation{};
  const bool ok =
      vpiOk(vpiInitDCFTrackerCreationParams(&creation), "vpiInitDCFTrackerCreationParams") &&
      [&] {
        creation.flags = 3;
        creation.featurePatchSize = 24;
        creation.hogCellSize = 4;
        return true;
      }() &&
      vpiOk(vpiInitDCFTrackerParams(&dcf_params), "vpiInitDCFTrackerParams") &&
      vpiOk(vpiStreamCreate(kStreamFlags, &stream), "vpiStreamCreate(CUDA/PVA)") &&
      vpiOk(vpiCreateDCFTracker(VPI_BACKEND_PVA, 1, capacity, &creation, &dcf),
            "vpiCreateDCFTracker(PVA)") &&
      vpiOk(vpiCreateCropScaler(VPI_BACKEND_CUDA, 1, capacity, &crop_scaler),
            "vpiCreateCropScaler(CUDA)") &&
      vpiOk(vpiArrayCreate(capacity, VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX, kArrayFlags,
                           &objects_a),
            "vpiArrayCreate(objectsA)") &&
      vpiOk(vpiArrayCreate(capacity, VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX, kArrayFlags,
                           &objects_b),
            "vpiArrayCreate(objectsB)") &&
      vpiOk(vpiImageCreate(kPatchSide, kPatchSide * capacity, VPI_IMAGE_FORMAT_RGBA8, kPatchFlags,
                           &patches_image),
            "vpiImageCreate(patches)");
  if (!ok) {
    destroyVpi();
    slots.clear();
    width = height = capacity = 0;
    return false;
  }
  slots.assign(static_cast<size_t>(capacity), Slot());
  return true;
}

bool IADcfTracker::Impl::wrapFrame(const std::shared_ptr<vision::VisionPicture>& frame) {
  const cv::cuda::GpuMat y = vision::cuda_access::y(*frame);
  const cv::cuda::GpuMat uv = vision::cuda_access::uv(*frame);
  if (y.data == nullptr || uv.data == nullptr || y.cols != width || y.rows != height) {
    last_error = "invalid CUDA NV12 frame for VPI DCF";
    return false;
  }
  VPIImageData data{};
  data.bufferType = VPI_IMAGE_BUFFER_CUDA_PITCH_LINEAR;
  data.buffer.pitch.format = frame_format;
  data.buffer.pitch.numPlanes = 2;
  const cv::cuda::GpuMat* planes[2] = {&y, &uv};
  for (int p = 0; p < 2; ++p) {
    VPIImagePlanePitchLinear& plane = data.buffer.pitch.planes[p];
    plane.pixelType = vpiImageFormatGetPlanePixelType(frame_format, p);
    plane.width = planes[p]->cols;
    plane.height = planes[p]->rows;
    plane.pitchBytes = static_cast<int32_t>(planes[p]->step);
    plane.data = planes[p]->data;
  }
  const bool ok = frame_image == nullptr
                      ? vpiOk(vpiImageCreateWrapper(&data, nullptr, kWrapperFlags, &frame_image),
                              "vpiImageCreateWrapper(frame)")
                      : vpiOk(vpiImageSetWrapper(frame_image, &data), "vpiImageSetWrapper(frame)");
  if (!ok) return false;
  picture = frame;
  return true;
}

int32_t IADcfTracker::Impl::activeExtent() const {
  for (size_t i = slots.size(); i > 0; --i) {
    if (slots[i - 1].active) return static_cast<int32_t>(i);
  }
  return 0;
}

bool IADcfTracker::Impl::writeRecords(int32_t n) {
  if (!vpiOk(vpiArraySetSize(objects_a, n), "vpiArraySetSize(write)")) return false;
  VPIArrayData data{};
  if (!vpiOk(vpiArrayLockData(objects_a, VPI_LOCK_WRITE, VPI_ARRAY_BUFFER_HOST_AOS, &data),
             "vpiArrayLockData(write)")) {
    return false;
  }
  const VPIArrayBufferAOS& aos = data.buffer.aos;
  if (data.bufferType != VPI_ARRAY_BUFFER_HOST_AOS || aos.capacity < n ||
      aos.strideBytes < static_cast<int32_t>(sizeof(VPIDCFTrackedBoundingBox)) ||
      aos.data == nullptr) {
    vpiArrayUnlock(objects_a);
    last_error = "invalid VPI DCF object array layout";
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    const Slot& slot = slots[static_cast<size_t>(i)];
    VPIDCFTrackedBoundingBox record{};
    record.bbox.x = static_cast<float>(slot.box.x);
    record.bbox.y = static_cast<float>(slot.box.y);
    record.bbox.width = static_cast<float>(slot.box.w > 0 ? slot.box.w : 1);
    record.bbox.height = static_cast<float>(slot.box.h > 0 ? slot.box.h : 1);
    record.state = slot.active ? slot.state : 0;
    record.seqIndex = slot.active ? 0 : -1;
    record.filterLR = kFilterRate;
    record.filterChannelWeightsLR = kFilterRate;
    record.userData = nullptr;
    std::memcpy(static_cast<char*>(aos.data) +
                    static_cast<size_t>(i) * static_cast<size_t>(aos.strideBytes),
                &record, sizeof record);
  }
  if (aos.sizePointer != nullptr) *aos.sizePointer = n;
  return vpiOk(vpiArrayUnlock(objects_a), "vpiArrayUnlock(write)");
}

bool IADcfTracker::Impl::readRecords(VPIArray array, int32_t n,
                                     std::vector<VPIDCFTrackedBoundingBox>& out) {
  VPIArrayData data{};
  if (!vpiOk(vpiArrayLockData(array, VPI_LOCK_READ, VPI_ARRAY_BUFFER_HOST_AOS, &data),
             "vpiArrayLockData(read)")) {
    return false;
  }
  const VPIArrayBufferAOS& aos = data.buffer.aos;
  if (data.bufferType != VPI_ARRAY_BUFFER_HOST_AOS ||
      aos.strideBytes < static_cast<int32_t>(sizeof(VPIDCFTrackedBoundingBox)) ||
      aos.data == nullptr || aos.capacity < n) {
    vpiArrayUnlock(array);
    last_error = "invalid VPI DCF read array layout";
    return false;
  }
  out.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    std::memcpy(&out[static_cast<size_t>(i)],
                static_cast<const char*>(aos.data) +
                    static_cast<size_t>(i) * static_cast<size_t>(aos.strideBytes),
                sizeof(VPIDCFTrackedBoundingBox));
  }
  return vpiOk(vpiArrayUnlock(array), "vpiArrayUnlock(read)");
}

void IADcfTracker::Impl::applyRecords(const std::vector<VPIDCFTrackedBoundingBox>& records,
                                      bool aging) {
  for (size_t i = 0; i < records.size() && i < slots.size(); ++i) {
    Slot& slot = slots[i];
    if (!slot.active) continue;
    const VPIDCFTrackedBoundingBox& r = records[i];
    slot.state = r.state;
    if (slot.state == 2 || slot.state == 3) {
      const BBox candidate =
          ia_vision::clampBox(BBox{static_cast<int32_t>(std::floor(r.bbox.x)),
                                   static_cast<int32_t>(std::floor(r.bbox.y)),
                                   static_cast<int32_t>(std::ceil(r.bbox.width)),
                                   static_cast<int32_t>(std::ceil(r.bbox.height))},
                              width, height);
      if (ia_vision::plausibleDcfStep(slot.box, candidate, width, height)) {
        slot.box = candidate;
      } else {
        slot.state = 0;
        ++slot.misses;
      }
    }
    if (aging) ++slot.age;
  }
}

bool IADcfTracker::Impl::localize() {
  const int32_t n = activeExtent();
  if (n == 0) return true;
  std::vector<VPIDCFTrackedBoundingBox> records;
  const int32_t enabled[1] = {1};
  const bool ok =
      writeRecords(n) && vpiOk(vpiArraySetSize(objects_b, n), "vpiArraySetSize(localizeOut)") &&
      vpiOk(vpiSubmitCropScalerBatch(stream, VPI_BACKEND_CUDA, crop_scaler, &frame_image, 1,
                                     objects_a, kPatchSide, kPatchSide, patches_image),
            "vpiSubmitCropScalerBatch") &&
      vpiOk(vpiSubmitDCFTrackerLocalizeBatch(stream, VPI_BACKEND_PVA, dcf, enabled, 1, nullptr,
                                             patches_image, objects_a, objects_b, nullptr, nullptr,
                                             &dcf_params),
            "vpiSubmitDCFTrackerLocalizeBatch") &&
      vpiOk(vpiStreamSync(stream), "vpiStreamSync(objects)") && readRecords(objects_b, n, records);
  if (!ok) return false;
  applyRecords(records, true);
  return true;
}

bool IADcfTracker::Impl::updateFilters() {
  const int32_t n = activeExtent();
  if (n == 0) return true;
  std::vector<VPIDCFTrackedBoundingBox> records;
  const int32_t enabled[1] = {1};
  const bool ok =
      writeRecords(n) &&
      vpiOk(vpiSubmitCropScalerBatch(stream, VPI_BACKEND_CUDA, crop_scaler, &frame_image, 1,
                                     objects_a, kPatchSide, kPatchSide, patches_image),
            "vpiSubmitCropScalerBatch") &&
      vpiOk(vpiSubmitDCFTrackerUpdateBatch(stream, VPI_BACKEND_PVA, dcf, enabled, 1, nullptr,
                                           nullptr, patches_image, objects_a, &dcf_params),
            "vpiSubmitDCFTrackerUpdateBatch") &&
      vpiOk(vpiStreamSync(stream), "vpiStreamSync(objects)") && readRecords(objects_a, n, records);
  if (!ok) return false;
  applyRecords(records, false);
  return true;
}

IADcfTracker::IADcfTracker() : impl_(std::make_unique<Impl>()) {}

IADcfTracker::~IADcfTracker() {
  release();
}

void IADcfTracker::reset(int32_t /*idStart*/) {
  for (Impl::Slot& slot : impl_->slots) slot = Impl::Slot();
}

void IADcfTracker::release() {
  impl_->destroyVpi();
  impl_->slots.clear();
  impl_->width = impl_->height = impl_->capacity = 0;
  impl_->frame_format = Impl::kNv12Format;
  impl_->picture.reset();
}

const std::string& IADcfTracker::lastError() const {
  return impl_->last_error;
}

bool IADcfTracker::step(const std::shared_ptr<vision::VisionPicture>& picture,
                        std::vector<DetectionResult::Det>& dets, bool fresh, double /*intervalSec*/,
                        int32_t width, int32_t height, const ClassNameFn& classNameFn,
                        int32_t maxTrackers, const TrackerConfig& config, bool /*debug*/) {
  Impl& s = *impl_;
  s.last_error.clear();
  if (!picture || width < 1 || height < 1) return false;
  const int32_t cap = std::clamp(maxTrackers, 1, 15);
  if (!s.ensureResources(width, height, cap)) return false;
  if (!s.wrapFrame(picture)) return false;

  if (!s.localize()) {
    // The DCF could not say where the objects went: every track is lost.
    for (Impl::Slot& slot : s.slots) slot = Impl::Slot();
    if (!fresh) return false;
  }

  std::vector<int32_t> matches(dets.size(), -1);
  if (fresh) {
    s.associateDetections(dets, matches, width, height, config);
    s.createTracksForUnmatchedDetections(dets, matches, width, height, config, cap);
  } else {
    for (Impl::Slot& slot : s.slots) {
      if (slot.active) ++slot.misses;
    }
  }
  s.retire(config, fresh);
  if (!s.updateFilters()) return false;
  s.retire(config, fresh);
  s.writeOutputs(dets, matches, classNameFn, config, cap, width, height);
  return true;
}
