// VPI streams, images, arrays, payloads, statuses and the crop-scaler and DCF submissions.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "VpiInternal.hpp"
#include "common/LayerInternal.hpp"
#include "common/OpenCvThreads.hpp"

namespace gpu_layer {
namespace vpi {

namespace {

// Per thread, so a failure is only reported to the thread whose call failed. Work on a stream
// reports through vpiStreamSync instead.
thread_local VPIStatus lastStatus = VPI_SUCCESS;
thread_local std::string lastMessage;

// The set of handles that were published and not yet destroyed. It lets an entry point test a
// handle by its address alone, without reading through a pointer that may be stale.
struct Registry {
  std::mutex mutex;
  std::unordered_set<const void*> live;
  void add(const void* p) {
    std::lock_guard<std::mutex> lock(mutex);
    live.insert(p);
  }
  // True for just one of several callers with the same pointer, which makes it the gate for
  // deletion in the destroy functions.
  bool remove(const void* p) {
    std::lock_guard<std::mutex> lock(mutex);
    return live.erase(p) != 0;
  }
  // The answer holds for the moment of the call only; the lock is gone when the caller uses the
  // object.
  bool has(const void* p) {
    std::lock_guard<std::mutex> lock(mutex);
    return p != nullptr && live.count(p) != 0;
  }
};

// Made on first use and not deleted, so the registry can still be used while static objects are
// destroyed at exit. The three below work the same way.
Registry& streams() {
  static Registry* r = new Registry;
  return *r;
}
Registry& images() {
  static Registry* r = new Registry;
  return *r;
}
Registry& arrays() {
  static Registry* r = new Registry;
  return *r;
}
Registry& payloads() {
  static Registry* r = new Registry;
  return *r;
}

// Clearing the lowest set bit leaves zero only for a power of two: 4 & 3 is 0, but 6 & 5 is 4.
// Zero itself is refused first.
bool singleBackend(uint64_t b) {
  return b != 0 && (b & (b - 1)) == 0;
}

// Registers a new object and hands it to the caller.
template <typename T>
VPIStatus publish(Registry& registry, std::unique_ptr<T> impl, T** out) {
  // Registered while the unique_ptr still owns the object, so an exception from the insertion
  // frees it and leaves the caller's output unset.
  registry.add(impl.get());
  *out = impl.release();
  return VPI_SUCCESS;
}

}  // namespace

// Records the failure for this thread and returns the status, so a check can end in one return
// statement. Successful calls do not reset the record; it stays until vpiGetLastStatusMessage or
// the next failure.
VPIStatus fail(VPIStatus status, const std::string& message) {
  lastStatus = status;
  lastMessage = message;
  return status;
}

bool validStream(VPIStream s) {
  return streams().has(s);
}
bool validImage(VPIImage i) {
  return images().has(i);
}
bool validArray(VPIArray a) {
  return arrays().has(a);
}
bool validPayload(VPIPayload p) {
  return payloads().has(p);
}

// Splits creation flags into their backend bits. Bits outside the two masks are an error, and no
// backend bit at all selects every available backend. VPI_SUCCESS is zero, so callers can test the
// returned status directly in an if.
VPIStatus backendsOf(uint64_t flags, uint64_t& backends, const char* what) {
  if ((flags & ~(VPI_BACKEND_MASK | VPI_OPTION_MASK)) != 0)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": unknown flag bits");
  backends = flags & VPI_BACKEND_MASK;
  if (backends == 0) backends = kAvailableBackends;
  if ((backends & ~kAvailableBackends) != 0)
    return fail(VPI_ERROR_NOT_IMPLEMENTED, std::string(what) + ": backend not available");
  return VPI_SUCCESS;
}

// Reads the stream without a check, so checkSubmission must have passed. The status covers only
// the queueing; a failure inside op shows up at vpiStreamSync.
VPIStatus submit(VPIStream stream, std::function<void()> op, const char* what) {
  const cudaError_t e = gpu_layer::detail::submit(stream->stream, std::move(op));
  if (e != cudaSuccess)
    return fail(VPI_ERROR_INTERNAL, std::string(what) + ": " + cudaGetErrorString(e));
  return VPI_SUCCESS;
}

// A header over the wrapped Y plane without a copy, with the pitch as row step. Meant for wrapper
// images, because only those have data filled in; the images made by vpiImageCreate keep their
// pixels in luma.
cv::Mat frameLuma(const VPIImageImpl& image) {
  const VPIImagePlanePitchLinear& y = image.data.buffer.pitch.planes[0];
  return cv::Mat(y.height, y.width, CV_8UC1, y.data, static_cast<size_t>(y.pitchBytes));
}

namespace {

// Checks of a submission shared by the crop scaler and both DCF stages.
VPIStatus checkSubmission(VPIStream stream, uint64_t backend, VPIPayload payload,
                          VPIPayloadImpl::Kind kind, const char* what) {
  // Both handles are looked up before the later checks read their fields, so this order matters.
  if (!validStream(stream))
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid stream");
  if (!validPayload(payload))
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid payload");
  if (payload->kind != kind)
    return fail(VPI_ERROR_INVALID_PAYLOAD_TYPE,
                std::string(what) + ": payload of another algorithm");
  // One bit has to be left, since the two tests below ask whether that backend is among the
  // stream's and the payload's.
  if (!singleBackend(backend))
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": backend must be exactly one");
  if ((stream->backends & backend) == 0)
    return fail(VPI_ERROR_INVALID_OPERATION,
                std::string(what) + ": the backend is not enabled in the stream");
  if ((payload->backends & backend) == 0)
    return fail(VPI_ERROR_INVALID_OPERATION,
                std::string(what) + ": the payload was not created for the backend");
  return VPI_SUCCESS;
}

// Confirms that the array holds tracked boxes, is not in the caller's hands through a lock and
// fits the payload.
VPIStatus checkObjects(VPIArray a, const VPIPayloadImpl& payload, const char* what) {
  if (!validArray(a))
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid object array");
  if (a->type != VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX)
    return fail(VPI_ERROR_INVALID_ARRAY_TYPE,
                std::string(what) + ": objects must be DCF tracked boxes");
  if (a->locked)
    return fail(VPI_ERROR_BUFFER_LOCKED, std::string(what) + ": object array is locked");
  // The product cannot overflow, as createPayload caps it at 65536. It is also the number of
  // filter slots of a tracker, which keeps array indexes inside them.
  if (a->size > payload.maxObjects * payload.maxSequences)
    return fail(VPI_ERROR_INVALID_ARGUMENT,
                std::string(what) + ": more objects than the payload holds");
  return VPI_SUCCESS;
}

VPIStatus checkPatches(VPIImage patches, int32_t objects, const char* what) {
  // A wrapper is refused because patches are read and written in the image's own luma storage,
  // which a wrapper does not fill.
  if (!validImage(patches) || patches->wrapper)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid patch image");
  if (patches->format != VPI_IMAGE_FORMAT_RGBA8)
    return fail(VPI_ERROR_INVALID_IMAGE_FORMAT, std::string(what) + ": wrong patch image format");
  // Patches are squares stacked from top to bottom: ten of side 64 need a height of 640. The
  // 64-bit product cannot overflow.
  if (static_cast<int64_t>(patches->width) * objects > patches->height)
    return fail(VPI_ERROR_INVALID_ARGUMENT,
                std::string(what) + ": the patch image holds fewer square patches than objects");
  return VPI_SUCCESS;
}

// A null list enables all sequences. The values are copied, so the caller's list is not needed
// once the submission has returned.
std::vector<bool> enabledList(const int32_t* enabled, int32_t count) {
  std::vector<bool> out(static_cast<size_t>(std::max(count, 0)), true);
  if (enabled != nullptr)
    for (int32_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = enabled[i] != 0;
  return out;
}

// Views the raw bytes as records. The view is valid as long as the array, whose storage gets its
// size at creation.
VPIDCFTrackedBoundingBox* records(VPIArray a) {
  return reinterpret_cast<VPIDCFTrackedBoundingBox*>(a->storage.data());
}

// Patch index starts index * side rows down: index 3 at side 64 begins at byte 12288. The header
// shares the image's memory, so writing to it fills the image.
cv::Mat patchOf(VPIImage patches, int index) {
  const int side = patches->width;
  return cv::Mat(side, side, CV_8UC1,
                 patches->luma.data() + static_cast<size_t>(index) * side * side);
}

// The range of seqIndex is tested before it is used as an index. A record of a sequence outside
// the list counts as disabled.
bool enabledRecord(const VPIDCFTrackedBoundingBox& r, const std::vector<bool>& enabled) {
  return r.seqIndex >= 0 && static_cast<size_t>(r.seqIndex) < enabled.size() &&
         enabled[static_cast<size_t>(r.seqIndex)];
}

}  // namespace
}  // namespace vpi
}  // namespace gpu_layer

using namespace gpu_layer::vpi;

// Runs first in an entry point and returns the injected value as the status. It expands to several
// statements and ends in a return without semicolon, so use it as a full statement in a function
// that returns VPIStatus, never as the body of an if without braces.
#define VPI_ENTER(name)      \
  GPU_LAYER_ENTER(name);     \
  if (gpuLayerInjected != 0) \
  return fail(static_cast<VPIStatus>(gpuLayerInjected), std::string(name) + ": injected failure")

// Statuses

const char* vpiStatusGetName(VPIStatus code) {
  // Indexed by the numeric status, so the order here must follow the enumeration.
  static const char* const kNames[] = {"VPI_SUCCESS",
                                       "VPI_ERROR_NOT_IMPLEMENTED",
                                       "VPI_ERROR_INVALID_ARGUMENT",
                                       "VPI_ERROR_INVALID_IMAGE_FORMAT",
                                       "VPI_ERROR_INVALID_ARRAY_TYPE",
                                       "VPI_ERROR_INVALID_PAYLOAD_TYPE",
                                       "VPI_ERROR_INVALID_OPERATION",
                                       "VPI_ERROR_INVALID_CONTEXT",
                                       "VPI_ERROR_DEVICE",
                                       "VPI_ERROR_NOT_READY",
                                       "VPI_ERROR_BUFFER_LOCKED",
                                       "VPI_ERROR_OUT_OF_MEMORY",
                                       "VPI_ERROR_INTERNAL"};
  const int i = static_cast<int>(code);
  // A code outside the table gives an empty string rather than null.
  return i >= 0 && i < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[i] : "";
}

// Copies as much as fits and always ends it with a zero byte: a buffer of 8 gets at most 7
// characters. A null or empty buffer is skipped and only the status is returned.
static VPIStatus copyMessage(char* buffer, int32_t length) {
  if (buffer != nullptr && length > 0) {
    const size_t n = std::min(lastMessage.size(), static_cast<size_t>(length - 1));
    std::memcpy(buffer, lastMessage.data(), n);
    buffer[n] = '\0';
  }
  return lastStatus;
}

// Leaves the record in place, so a second call gives the same answer. Neither this function nor
// the next uses VPI_ENTER, whose injected failure would replace the message being asked for.
VPIStatus vpiPeekAtLastStatusMessage(char* msgBuffer, int32_t lenBuffer) {
  return copyMessage(msgBuffer, lenBuffer);
}

VPIStatus vpiGetLastStatusMessage(char* msgBuffer, int32_t lenBuffer) {
  // Copied before the two resets below, which would otherwise wipe the message.
  const VPIStatus s = copyMessage(msgBuffer, lenBuffer);
  lastStatus = VPI_SUCCESS;
  lastMessage.clear();
  return s;
}

// Streams

VPIStatus vpiStreamCreate(uint64_t flags, VPIStream* stream) {
  VPI_ENTER("vpiStreamCreate");
  if (stream == nullptr) return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiStreamCreate: null output");
  uint64_t backends = 0;
  if (const VPIStatus s = backendsOf(flags, backends, "vpiStreamCreate")) return s;
  auto impl = std::make_unique<VPIStreamImpl>();
  impl->backends = backends;
  // On failure the unique_ptr frees the half-made object, which no caller has seen yet.
  if (cudaStreamCreateWithFlags(&impl->stream, cudaStreamNonBlocking) != cudaSuccess)
    return fail(VPI_ERROR_OUT_OF_MEMORY, "vpiStreamCreate: no stream could be made");
  gpu_layer::detail::openCvThreadsForSanitizers();
  return publish(streams(), std::move(impl), stream);
}

VPIStatus vpiStreamSync(VPIStream stream) {
  VPI_ENTER("vpiStreamSync");
  if (!validStream(stream))
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiStreamSync: invalid stream");
  // Waits for the queued work. This is where failures inside submitted operations become visible,
  // since the submit calls have long returned.
  const cudaError_t e = cudaStreamSynchronize(stream->stream);
  if (e != cudaSuccess)
    return fail(VPI_ERROR_INTERNAL,
                std::string("vpiStreamSync: a submission failed (") + cudaGetErrorString(e) + ")");
  return VPI_SUCCESS;
}

void vpiStreamDestroy(VPIStream stream) {
  // Taking the handle out of the registry comes first: new submissions are refused from here on,
  // and a second destroy of the same handle returns without effect.
  if (stream == nullptr || !streams().remove(stream)) return;
  cudaStreamDestroy(stream->stream);  // waits for the work already issued
  delete stream;
}

// Images

VPIPixelType vpiImageFormatGetPlanePixelType(VPIImageFormat fmt, int plane) {
  // The only format with planes known here: one byte per luma sample and a two-byte pair per
  // chroma sample. Another plane or format gives the invalid type.
  if (fmt == VPI_IMAGE_FORMAT_NV12_ER) {
    if (plane == 0) return VPI_PIXEL_TYPE_U8;
    if (plane == 1) return VPI_PIXEL_TYPE_2U8;
  }
  return VPI_PIXEL_TYPE_INVALID;
}

VPIStatus vpiImageCreate(int32_t width, int32_t height, VPIImageFormat fmt, uint64_t flags,
                         VPIImage* img) {
  VPI_ENTER("vpiImageCreate");
  if (img == nullptr) return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiImageCreate: null output");
  // The product is formed in 64 bits, so two large sides cannot wrap around and slip under the
  // limit.
  if (width < 1 || height < 1 || static_cast<int64_t>(width) * height > (int64_t{1} << 30))
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiImageCreate: invalid size");
  // The accepted format is the one checkPatches asks for, so such an image can serve as a patch
  // image.
  if (fmt != VPI_IMAGE_FORMAT_RGBA8)
    return fail(VPI_ERROR_INVALID_IMAGE_FORMAT, "vpiImageCreate: format not supported here");
  uint64_t backends = 0;
  if (const VPIStatus s = backendsOf(flags, backends, "vpiImageCreate")) return s;
  auto impl = std::make_unique<VPIImageImpl>();
  impl->width = width;
  impl->height = height;
  impl->format = fmt;
  impl->backends = backends;
  // One byte per pixel, matching the single-channel patches that patchOf cuts out. The zeros mean
  // that a patch not yet written is black.
  impl->luma.assign(static_cast<size_t>(width) * height, 0);
  return publish(images(), std::move(impl), img);
}

namespace {

// Checks a plane description without reading pixels. Host and CUDA buffers are both accepted, and
// the rest of the layer treats them alike.
VPIStatus checkNv12(const VPIImageData* data, const char* what) {
  if (data == nullptr) return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": null data");
  if (data->bufferType != VPI_IMAGE_BUFFER_CUDA_PITCH_LINEAR &&
      data->bufferType != VPI_IMAGE_BUFFER_HOST_PITCH_LINEAR)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": unsupported buffer type");
  const VPIImageBufferPitchLinear& p = data->buffer.pitch;
  if (p.format != VPI_IMAGE_FORMAT_NV12_ER || p.numPlanes != 2)
    return fail(VPI_ERROR_INVALID_IMAGE_FORMAT,
                std::string(what) + ": only two-plane NV12 is supported");
  const VPIImagePlanePitchLinear& y = p.planes[0];
  const VPIImagePlanePitchLinear& uv = p.planes[1];
  if (y.pixelType != VPI_PIXEL_TYPE_U8 || uv.pixelType != VPI_PIXEL_TYPE_2U8)
    return fail(VPI_ERROR_INVALID_IMAGE_FORMAT, std::string(what) + ": wrong plane pixel types");
  // The chroma plane has half the size rounded up: a luma plane 1921 wide needs 961 chroma
  // samples. Such a sample takes two bytes, hence at least 1922 bytes of chroma pitch.
  if (y.data == nullptr || uv.data == nullptr || y.width < 1 || y.height < 1 ||
      y.pitchBytes < y.width || uv.width != (y.width + 1) / 2 || uv.height != (y.height + 1) / 2 ||
      uv.pitchBytes < 2 * uv.width)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": inconsistent NV12 planes");
  return VPI_SUCCESS;
}

}  // namespace

VPIStatus vpiImageCreateWrapper(const VPIImageData* data, const VPIImageWrapperParams* params,
                                uint64_t flags, VPIImage* img) {
  VPI_ENTER("vpiImageCreateWrapper");
  (void)params;
  if (img == nullptr) return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiImageCreateWrapper: null output");
  if (const VPIStatus s = checkNv12(data, "vpiImageCreateWrapper")) return s;
  uint64_t backends = 0;
  if (const VPIStatus s = backendsOf(flags, backends, "vpiImageCreateWrapper")) return s;
  auto impl = std::make_unique<VPIImageImpl>();
  impl->wrapper = true;
  // Copies the description, not the pixels: the planes stay the caller's and must outlive the work
  // that reads them.
  impl->data = *data;
  impl->width = data->buffer.pitch.planes[0].width;
  impl->height = data->buffer.pitch.planes[0].height;
  impl->format = data->buffer.pitch.format;
  impl->backends = backends;
  return publish(images(), std::move(impl), img);
}

VPIStatus vpiImageSetWrapper(VPIImage img, const VPIImageData* data) {
  VPI_ENTER("vpiImageSetWrapper");
  if (!validImage(img) || !img->wrapper)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiImageSetWrapper: not an image wrapper");
  if (const VPIStatus s = checkNv12(data, "vpiImageSetWrapper")) return s;
  // The width and height stored at creation stay true, because only planes of the same size are
  // taken.
  if (data->buffer.pitch.planes[0].width != img->width ||
      data->buffer.pitch.planes[0].height != img->height)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiImageSetWrapper: the new planes have another size");
  // Takes effect at once, while queued crops read this description when they run. Sync the stream
  // before pointing the wrapper at the next frame, or an earlier crop sees the new one.
  img->data = *data;
  return VPI_SUCCESS;
}

void vpiImageDestroy(VPIImage img) {
  // Does not wait for any stream, so work that uses the image has to be finished first.
  if (img == nullptr || !images().remove(img)) return;
  delete img;
}

// Arrays

VPIStatus vpiArrayCreate(int32_t capacity, VPIArrayType type, uint64_t flags, VPIArray* array) {
  VPI_ENTER("vpiArrayCreate");
  if (array == nullptr) return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayCreate: null output");
  // The cap keeps the byte size computed below within reasonable bounds.
  if (capacity < 1 || capacity > (1 << 24))
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayCreate: invalid capacity");
  if (type != VPI_ARRAY_TYPE_DCF_TRACKED_BOUNDING_BOX)
    return fail(VPI_ERROR_INVALID_ARRAY_TYPE, "vpiArrayCreate: array type not supported here");
  uint64_t backends = 0;
  if (const VPIStatus s = backendsOf(flags, backends, "vpiArrayCreate")) return s;
  auto impl = std::make_unique<VPIArrayImpl>();
  impl->type = type;
  impl->capacity = capacity;
  impl->backends = backends;
  // Allocated once for the full capacity and not resized later, so pointers given out by a lock
  // stay valid for the array's life.
  impl->storage.assign(static_cast<size_t>(capacity) * kRecordBytes, 0);
  return publish(arrays(), std::move(impl), array);
}

// Changes the count only. Growing does not clear the added records: they hold zeros or whatever
// was written there before.
VPIStatus vpiArraySetSize(VPIArray array, int32_t size) {
  VPI_ENTER("vpiArraySetSize");
  if (!validArray(array)) return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArraySetSize: invalid array");
  if (array->locked) return fail(VPI_ERROR_BUFFER_LOCKED, "vpiArraySetSize: the array is locked");
  if (size < 0 || size > array->capacity)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArraySetSize: size beyond the capacity");
  array->size = size;
  return VPI_SUCCESS;
}

// Works on a locked array too, and then shows what the lock holder has written through sizePointer
// so far.
VPIStatus vpiArrayGetSize(VPIArray array, int32_t* size) {
  VPI_ENTER("vpiArrayGetSize");
  if (!validArray(array) || size == nullptr)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayGetSize: invalid array or output");
  *size = array->size;
  return VPI_SUCCESS;
}

// Hands out direct pointers into the array instead of a copy. The mode is checked but makes no
// difference afterwards. It does not wait for a stream, so sync first when queued work still
// touches the array.
VPIStatus vpiArrayLockData(VPIArray array, VPILockMode mode, VPIArrayBufferType bufType,
                           VPIArrayData* data) {
  VPI_ENTER("vpiArrayLockData");
  if (!validArray(array))
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayLockData: invalid array");
  if (mode != VPI_LOCK_READ && mode != VPI_LOCK_WRITE && mode != VPI_LOCK_READ_WRITE)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayLockData: invalid lock mode");
  if (bufType != VPI_ARRAY_BUFFER_HOST_AOS && bufType != VPI_ARRAY_BUFFER_CUDA_AOS)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayLockData: invalid buffer type");
  if (data == nullptr) return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayLockData: null output");
  if (array->locked) return fail(VPI_ERROR_BUFFER_LOCKED, "vpiArrayLockData: already locked");
  // Set after the last check, so a failed call leaves the array unlocked. While it is set, new
  // submissions with this array, vpiArraySetSize and a second lock are refused.
  array->locked = true;
  data->bufferType = bufType;
  data->buffer.aos.type = array->type;
  // The caller may write the new count through this pointer; vpiArrayUnlock brings it back into
  // range.
  data->buffer.aos.sizePointer = &array->size;
  data->buffer.aos.capacity = array->capacity;
  data->buffer.aos.strideBytes = kRecordBytes;
  data->buffer.aos.data = array->storage.data();
  return VPI_SUCCESS;
}

VPIStatus vpiArrayUnlock(VPIArray array) {
  VPI_ENTER("vpiArrayUnlock");
  if (!validArray(array)) return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiArrayUnlock: invalid array");
  if (!array->locked) return fail(VPI_ERROR_INVALID_OPERATION, "vpiArrayUnlock: not locked");
  array->locked = false;
  // With a capacity of 100, a count of 250 becomes 100 and -1 becomes 0, so later loops over the
  // records stay inside the storage.
  array->size = std::clamp(array->size, 0, array->capacity);  // a writer may have set any size
  return VPI_SUCCESS;
}

void vpiArrayDestroy(VPIArray array) {
  if (array == nullptr || !arrays().remove(array)) return;
  delete array;
}

// Payloads

void vpiPayloadDestroy(VPIPayload payload) {
  // Queued tracker work holds a raw pointer to the payload's state, so sync the stream before
  // destroying it.
  if (payload == nullptr || !payloads().remove(payload)) return;
  delete payload;
}

// The part shared by both payload kinds: settles the backends against what the algorithm allows
// and bounds the counts. out is only filled on success, and the caller publishes it after adding
// its own state.
static VPIStatus createPayload(uint64_t backends, uint64_t allowed, int32_t maxSequences,
                               int32_t maxObjects, VPIPayloadImpl::Kind kind, const char* what,
                               std::unique_ptr<VPIPayloadImpl>& out) {
  uint64_t selected = 0;
  if (const VPIStatus s = backendsOf(backends, selected, what)) return s;
  // backendsOf answers zero with every available backend; for a payload it means those the
  // algorithm allows.
  if (backends == 0) selected = allowed;
  if ((selected & ~allowed) != 0)
    return fail(VPI_ERROR_NOT_IMPLEMENTED, std::string(what) + ": backend not supported");
  // Formed in 64 bits and capped, so later int products of the two counts are harmless: 256 times
  // 256 just passes, 257 times 256 does not.
  if (maxSequences < 1 || maxObjects < 1 || static_cast<int64_t>(maxSequences) * maxObjects > 65536)
    return fail(VPI_ERROR_INVALID_ARGUMENT,
                std::string(what) + ": invalid sequence or object count");
  out = std::make_unique<VPIPayloadImpl>();
  out->kind = kind;
  out->backends = selected;
  out->maxSequences = maxSequences;
  out->maxObjects = maxObjects;
  return VPI_SUCCESS;
}

VPIStatus vpiCreateCropScaler(uint64_t backends, int32_t maxNumSequences, int32_t maxNumObjects,
                              VPIPayload* payload) {
  VPI_ENTER("vpiCreateCropScaler");
  if (payload == nullptr)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiCreateCropScaler: null output");
  std::unique_ptr<VPIPayloadImpl> impl;
  if (const VPIStatus s =
          createPayload(backends, VPI_BACKEND_CUDA, maxNumSequences, maxNumObjects,
                        VPIPayloadImpl::Kind::kCropScaler, "vpiCreateCropScaler", impl))
    return s;
  return publish(payloads(), std::move(impl), payload);
}

// Fills in a usable default for all fields; the memset covers those not named below.
VPIStatus vpiInitDCFTrackerCreationParams(VPIDCFTrackerCreationParams* params) {
  VPI_ENTER("vpiInitDCFTrackerCreationParams");
  if (params == nullptr)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiInitDCFTrackerCreationParams: null params");
  std::memset(params, 0, sizeof *params);
  params->flags = VPI_DCFTRACKER_USE_HOG | VPI_DCFTRACKER_USE_COLORNAMES;
  params->featurePatchSize = 24;
  params->hogCellSize = 4;
  return VPI_SUCCESS;
}

VPIStatus vpiInitDCFTrackerParams(VPIDCFTrackerParams* params) {
  VPI_ENTER("vpiInitDCFTrackerParams");
  if (params == nullptr)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiInitDCFTrackerParams: null params");
  // Width of the label peak in patch pixels, as used by prepare.
  params->labelSigma = 2.0f;
  // Share of the filter's mean energy that localize adds to the denominator.
  params->regularization = 0.01f;
  // Limits for the peak-to-sidelobe ratio. The tracked limit lies above the shadow limit, which
  // leaves a band between them for shadow tracking.
  params->trackedPeakRatio = 12.0f;
  params->shadowPeakRatio = 7.0f;
  return VPI_SUCCESS;
}

VPIStatus vpiCreateDCFTracker(uint64_t backends, int32_t maxNumSequences, int32_t maxNumObjects,
                              const VPIDCFTrackerCreationParams* params, VPIPayload* payload) {
  VPI_ENTER("vpiCreateDCFTracker");
  if (payload == nullptr)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiCreateDCFTracker: null output");
  VPIDCFTrackerCreationParams creation;
  vpiInitDCFTrackerCreationParams(&creation);
  // The caller's parameters replace the defaults as a whole, so a caller who wants to change one
  // field should start from vpiInitDCFTrackerCreationParams.
  if (params != nullptr) creation = *params;
  constexpr int32_t kKnownFlags = VPI_DCFTRACKER_USE_HOG | VPI_DCFTRACKER_USE_COLORNAMES;
  if ((creation.flags & ~kKnownFlags) != 0 || creation.featurePatchSize < 1 ||
      creation.hogCellSize < 1)
    return fail(VPI_ERROR_INVALID_ARGUMENT, "vpiCreateDCFTracker: invalid creation parameters");
  std::unique_ptr<VPIPayloadImpl> impl;
  if (const VPIStatus s = createPayload(
          backends, VPI_BACKEND_CUDA | VPI_BACKEND_PVA, maxNumSequences, maxNumObjects,
          VPIPayloadImpl::Kind::kDcfTracker, "vpiCreateDCFTracker", impl))
    return s;
  impl->creation = creation;
  impl->dcf = std::make_unique<DcfState>();
  // One filter slot for each index an accepted object array can have: 4 sequences of 100 objects
  // give 400. Made up front, so parallel workers never see the vector move.
  impl->dcf->objects.resize(static_cast<size_t>(maxNumSequences) * maxNumObjects);
  return publish(payloads(), std::move(impl), payload);
}

// Submissions

VPIStatus vpiSubmitCropScalerBatch(VPIStream stream, uint64_t backend, VPIPayload payload,
                                   VPIImage* frames, int32_t numFrames, VPIArray objects,
                                   int32_t patchWidth, int32_t patchHeight, VPIImage outPatches) {
  static const char* what = "vpiSubmitCropScalerBatch";
  VPI_ENTER("vpiSubmitCropScalerBatch");
  if (const VPIStatus s =
          checkSubmission(stream, backend, payload, VPIPayloadImpl::Kind::kCropScaler, what))
    return s;
  // The frame list is indexed by a record's seqIndex, so it cannot be longer than the number of
  // sequences.
  if (frames == nullptr || numFrames < 1 || numFrames > payload->maxSequences)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid frame list");
  // The handles are copied, so the caller's array may go away after the call. The images behind
  // them must live until the work has run.
  std::vector<VPIImage> frameList(frames, frames + numFrames);
  for (VPIImage f : frameList) {
    if (!validImage(f) || !f->wrapper)
      return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid frame");
  }
  if (const VPIStatus s = checkObjects(objects, *payload, what)) return s;
  if (patchWidth < 1 || patchWidth != patchHeight)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": patches must be square");
  // Needs a checked object array, because it reads objects->size.
  if (const VPIStatus s = checkPatches(outPatches, objects->size, what)) return s;
  if (outPatches->width != patchWidth)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": patch image width differs");
  return submit(
      stream,
      [frameList, objects, outPatches] {
        // Read when the stream gets here, not at the submit call, so a count set by earlier work
        // on the stream counts. The array must stay alive and unchanged by the caller until then.
        const int32_t n = objects->size;
        const VPIDCFTrackedBoundingBox* r = records(objects);
        // Record i writes patch i alone, so the ranges can run side by side without a lock.
        gpu_layer::detail::parallelFor(n, 1, true, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            const int32_t seq = r[i].seqIndex;
            // A record without a frame is passed over and its patch keeps the former content.
            if (seq < 0 || seq >= static_cast<int32_t>(frameList.size())) continue;
            cropScale(frameLuma(*frameList[static_cast<size_t>(seq)]), r[i].bbox,
                      patchOf(outPatches, static_cast<int>(i)));
          }
        });
      },
      what);
}

VPIStatus vpiSubmitDCFTrackerLocalizeBatch(VPIStream stream, uint64_t backend, VPIPayload payload,
                                           const int32_t* enabledSequences, int32_t numSequences,
                                           VPIImage featureMaskingWindow, VPIImage inPatches,
                                           VPIArray inObjects, VPIArray outObjects,
                                           VPIImage outCorrelationResponses,
                                           VPIArray outMaxCorrelationResponses,
                                           const VPIDCFTrackerParams* params) {
  static const char* what = "vpiSubmitDCFTrackerLocalizeBatch";
  VPI_ENTER("vpiSubmitDCFTrackerLocalizeBatch");
  if (const VPIStatus s =
          checkSubmission(stream, backend, payload, VPIPayloadImpl::Kind::kDcfTracker, what))
    return s;
  if (numSequences < 1 || numSequences > payload->maxSequences)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid sequence count");
  // Refused instead of ignored, so a caller does not wait for outputs that nothing would write.
  if (featureMaskingWindow != nullptr || outCorrelationResponses != nullptr ||
      outMaxCorrelationResponses != nullptr)
    return fail(VPI_ERROR_NOT_IMPLEMENTED,
                std::string(what) + ": masking windows and response outputs are not supported");
  if (const VPIStatus s = checkObjects(inObjects, *payload, what)) return s;
  if (const VPIStatus s = checkObjects(outObjects, *payload, what)) return s;
  // Compares with the capacity, not the size, since the operation sets the output size itself.
  if (outObjects->capacity < inObjects->size)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": output array too small");
  if (const VPIStatus s = checkPatches(inPatches, inObjects->size, what)) return s;
  VPIDCFTrackerParams p;
  vpiInitDCFTrackerParams(&p);
  // Given parameters replace the defaults completely and are copied, so the caller's struct is
  // free after the call.
  if (params != nullptr) p = *params;
  const std::vector<bool> enabled = enabledList(enabledSequences, numSequences);
  // Owned by the payload and captured as a plain pointer, so the payload must outlive the queued
  // work.
  DcfState* state = payload->dcf.get();
  return submit(
      stream,
      [=] {
        const int32_t n = inObjects->size;
        outObjects->size = n;
        VPIDCFTrackedBoundingBox* out = records(outObjects);
        // The same array may serve as input and output; then the records are already in place, and
        // memcpy must not be given overlapping ranges.
        if (out != records(inObjects))
          std::memcpy(out, records(inObjects), static_cast<size_t>(n) * kRecordBytes);
        gpu_layer::detail::parallelFor(n, 1, true, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            // Records of disabled sequences still reach the output, as the unchanged copy made
            // above.
            if (!enabledRecord(out[i], enabled)) continue;
            // Index i picks the record, its patch and its filter slot together. Objects must
            // therefore keep their positions from one frame to the next, or a box is matched with
            // another object's filter.
            localize(*state, static_cast<int>(i), patchOf(inPatches, static_cast<int>(i)), out[i],
                     p);
          }
        });
      },
      what);
}

// Trains the filters on patches cut around the current boxes. It changes the records in place,
// turning new ones into tracked ones, and localize skips an object until it has been through here
// once.
VPIStatus vpiSubmitDCFTrackerUpdateBatch(VPIStream stream, uint64_t backend, VPIPayload payload,
                                         const int32_t* enabledSequences, int32_t numSequences,
                                         VPIImage featureMaskingWindow, VPIImage modelMaskingWindow,
                                         VPIImage inPatches, VPIArray trackedObjects,
                                         const VPIDCFTrackerParams* params) {
  static const char* what = "vpiSubmitDCFTrackerUpdateBatch";
  VPI_ENTER("vpiSubmitDCFTrackerUpdateBatch");
  if (const VPIStatus s =
          checkSubmission(stream, backend, payload, VPIPayloadImpl::Kind::kDcfTracker, what))
    return s;
  if (numSequences < 1 || numSequences > payload->maxSequences)
    return fail(VPI_ERROR_INVALID_ARGUMENT, std::string(what) + ": invalid sequence count");
  if (featureMaskingWindow != nullptr || modelMaskingWindow != nullptr)
    return fail(VPI_ERROR_NOT_IMPLEMENTED,
                std::string(what) + ": masking windows are not supported");
  if (const VPIStatus s = checkObjects(trackedObjects, *payload, what)) return s;
  // Checked against the count at the time of the call, so the array should not grow before the
  // work has run.
  if (const VPIStatus s = checkPatches(inPatches, trackedObjects->size, what)) return s;
  VPIDCFTrackerParams p;
  vpiInitDCFTrackerParams(&p);
  if (params != nullptr) p = *params;
  const std::vector<bool> enabled = enabledList(enabledSequences, numSequences);
  DcfState* state = payload->dcf.get();
  return submit(
      stream,
      [=] {
        const int32_t n = trackedObjects->size;
        VPIDCFTrackedBoundingBox* r = records(trackedObjects);
        // Workers touch separate records and filter slots. What they share is the window and label
        // cache, which prepare guards with its mutex.
        gpu_layer::detail::parallelFor(n, 1, true, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            // A disabled sequence keeps its filters as they are, and its new objects stay new.
            if (!enabledRecord(r[i], enabled)) continue;
            update(*state, static_cast<int>(i), patchOf(inPatches, static_cast<int>(i)), r[i], p);
          }
        });
      },
      what);
}
