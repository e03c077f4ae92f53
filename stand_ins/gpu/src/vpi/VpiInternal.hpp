// VPI objects of our layer and the helpers its sources share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "cuda_runtime_api.h"
#include "vpi/Array.h"
#include "vpi/Image.h"
#include "vpi/Stream.h"
#include "vpi/algo/CropScaler.h"
#include "vpi/algo/DCFTracker.h"

struct VPIStreamImpl {
  uint64_t backends = 0;
  cudaStream_t stream = nullptr;  // the order of the stream's work
};

struct VPIImageImpl {
  bool wrapper = false;
  int32_t width = 0;
  int32_t height = 0;
  VPIImageFormat format = VPI_IMAGE_FORMAT_INVALID;
  uint64_t backends = 0;
  std::vector<uint8_t> luma;  // own images: width x height, 8-bit
  VPIImageData data{};        // wrappers: the wrapped planes
};

struct VPIArrayImpl {
  VPIArrayType type = VPI_ARRAY_TYPE_INVALID;
  int32_t capacity = 0;
  int32_t size = 0;
  uint64_t backends = 0;
  bool locked = false;
  std::vector<unsigned char> storage;  // capacity x element size
};

namespace gpu_layer {
namespace vpi {

// One object's correlation filter: numerator (complex) and denominator (real) spectra.
struct ObjectFilter {
  bool ready = false;
  cv::Mat numerator;
  cv::Mat denominator;
};

struct DcfState {
  std::vector<ObjectFilter> objects;
  std::mutex cacheMutex;
  int cachedSide = 0;
  float cachedSigma = 0.0f;
  cv::Mat window;         // cosine window
  cv::Mat labelSpectrum;  // spectrum of the Gaussian label centred on the patch
};

}  // namespace vpi
}  // namespace gpu_layer

struct VPIPayloadImpl {
  enum class Kind { kDcfTracker, kCropScaler } kind = Kind::kCropScaler;
  uint64_t backends = 0;
  int32_t maxSequences = 0;
  int32_t maxObjects = 0;
  VPIDCFTrackerCreationParams creation{};
  std::unique_ptr<gpu_layer::vpi::DcfState> dcf;
};

namespace gpu_layer {
namespace vpi {

constexpr int32_t kRecordBytes = static_cast<int32_t>(sizeof(VPIDCFTrackedBoundingBox));
constexpr uint64_t kAvailableBackends = VPI_BACKEND_CPU | VPI_BACKEND_CUDA | VPI_BACKEND_PVA;

// Records the calling thread's last failure and returns its status.
VPIStatus fail(VPIStatus status, const std::string& message);

bool validStream(VPIStream s);
bool validImage(VPIImage i);
bool validArray(VPIArray a);
bool validPayload(VPIPayload p);

// The backends a flags value selects (0: every available one); false for unknown bits or a
// backend this layer does not run.
VPIStatus backendsOf(uint64_t flags, uint64_t& backends, const char* what);

// Runs `op` in the VPI stream's order.
VPIStatus submit(VPIStream stream, std::function<void()> op, const char* what);

// The luma plane a wrapped NV12 frame points at (rows, cols, pitch), or an empty header.
cv::Mat frameLuma(const VPIImageImpl& image);

// Crop-scales object i's region into rows i * side of `patches`.
void cropScale(const cv::Mat& luma, const VPIAxisAlignedBoundingBoxF32& box, cv::Mat patch);

void localize(DcfState& state, int index, const cv::Mat& patch, VPIDCFTrackedBoundingBox& record,
              const VPIDCFTrackerParams& params);
void update(DcfState& state, int index, const cv::Mat& patch, VPIDCFTrackedBoundingBox& record,
            const VPIDCFTrackerParams& params);

}  // namespace vpi
}  // namespace gpu_layer
