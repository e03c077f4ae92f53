// Zero-copy wrapping of exported frames into GStreamer buffers.

#include <gst/allocators/gstdmabuf.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "media_backend/GstVideoBackend.hpp"
#include "vision/FrameRecords.hpp"

namespace media_backend {

namespace {

constexpr uint32_t kMaxGstStride = 0x7FFFFFFFu;  // strides travel to GStreamer as gint

// GStreamer qdata stores a raw pointer and a destroy function, so the shared_ptr needs a heap box
// of its own.
struct KeepAliveHolder {
  std::shared_ptr<void> keepAlive;
};

// User data of the wrapped GstMemory; streaming_frame_holder_free destroys it when that memory is
// freed.
struct StreamingFrameHolder {
  void* data = nullptr;  // for reference only; the mapping below owns it
  // The library's mapping record: its owner keeps `data` mapped for as long as the memory
  // exists, so it travels with the holder rather than ending with the wrap call.
  vision::StreamingFrameMemory memory;
  std::shared_ptr<void> keepAlive;
};

// GLib keeps the pointer instead of copying the text, so the argument has to stay a string
// literal.
GQuark gst_buffer_keep_alive_quark() {
  static const GQuark kQuark = g_quark_from_static_string("quillomar.media_backend.keep_alive");
  return kQuark;
}

// Runs on whichever thread drops the buffer's last reference, so the deleter behind keepAlive must
// be able to run there.
void gst_buffer_keep_alive_free(gpointer data) {
  auto* holder = static_cast<KeepAliveHolder*>(data);
  if (holder == nullptr) return;
  holder->keepAlive.reset();
  delete holder;
}

// Drops keepAlive first; the delete then destroys the mapping record, so `data` must not be read
// after this point.
void streaming_frame_holder_free(gpointer data) {
  auto* holder = static_cast<StreamingFrameHolder*>(data);
  if (holder == nullptr) return;
  holder->keepAlive.reset();
  delete holder;
}

// Gatekeeper for wrapDmabuf_, which casts offsets, strides and size without further checks.
// Rejecting here happens before anything is allocated, so a refusal needs no cleanup.
bool dmabufNv12Wrappable(const vision::FrameExportHandle& h) {
  if (!h.filled || h.fd < 0 || h.size == 0 || h.width == 0 || h.height == 0) return false;
  if (h.format != vision::kFrameFormatNV12 || h.planeCount != 2) return false;
  // NV12 halves chroma in both directions, so an odd width or height would leave a chroma sample
  // without its full 2x2 luma block.
  if ((h.width & 1u) != 0 || (h.height & 1u) != 0) return false;
  const vision::FramePlaneLayout& luma = h.planes[0];
  const vision::FramePlaneLayout& chroma = h.planes[1];
  if (luma.rowBytes < h.width || luma.rows != h.height) return false;
  if (chroma.rowBytes < h.width || chroma.rows != h.height / 2) return false;
  uint64_t lumaEnd = 0;
  uint64_t chromaEnd = 0;
  if (!luma.endOffset(h.size, lumaEnd) || !chroma.endOffset(h.size, chromaEnd)) return false;
  // Padding between the planes is fine, overlap is not: with lumaEnd at 2088960, a chroma offset
  // of 2088960 passes and 2088959 fails.
  if (lumaEnd > chroma.offset) return false;
  return luma.stride <= kMaxGstStride && chroma.stride <= kMaxGstStride;
}

}  // namespace

// Returns a buffer reference owned by the caller, or nullptr. The helpers take keepAlive by
// reference and move from it only once a holder exists; after an earlier failure this function's
// own copy is simply dropped on return.
GstBuffer* GstVideoBackend::wrapFrame(const vision::FrameExportHandle& frame,
                                      std::shared_ptr<void> keepAlive) const {
  if (!available()) return nullptr;
  if (profile_.kind == ProfileKind::DmabufNv12Vpu) return wrapDmabuf_(frame, keepAlive);
  return wrapStreamingMemory_(frame, keepAlive);
}

GstBuffer* GstVideoBackend::wrapDmabuf_(const vision::FrameExportHandle& frame,
                                        std::shared_ptr<void>& keepAlive) const {
  if (!dmabufNv12Wrappable(frame)) return nullptr;
  GstBuffer* buffer = gst_buffer_new();
  if (buffer == nullptr) return nullptr;
  GstAllocator* allocator = gst_dmabuf_allocator_new();
  if (allocator == nullptr) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  // The memory owns a duplicate: the picture keeps its own descriptor.
  const int fd = ::dup(frame.fd);
  if (fd < 0) {
    gst_object_unref(allocator);
    gst_buffer_unref(buffer);
    return nullptr;
  }
  // On success the memory owns the duplicated descriptor and closes it when freed, so a manual
  // close belongs to the failure branch alone.
  GstMemory* memory = gst_dmabuf_allocator_alloc(allocator, fd, static_cast<gsize>(frame.size));
  // The memory holds its own reference to the allocator, so this one can go on both outcomes.
  gst_object_unref(allocator);
  if (memory == nullptr) {
    ::close(fd);
    gst_buffer_unref(buffer);
    return nullptr;
  }
  gst_buffer_append_memory(buffer, memory);
  gsize offsets[GST_VIDEO_MAX_PLANES] = {static_cast<gsize>(frame.planes[0].offset),
                                         static_cast<gsize>(frame.planes[1].offset)};
  gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(frame.planes[0].stride),
                                        static_cast<gint>(frame.planes[1].stride)};
  // Without this meta, downstream elements would derive the layout from the caps: a 1920 wide
  // picture stored with stride 2048 would be read with stride 1920 and come out skewed.
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12,
                                 frame.width, frame.height, 2, offsets, strides);
  auto* holder = new (std::nothrow) KeepAliveHolder;
  if (holder == nullptr) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  holder->keepAlive = std::move(keepAlive);
  // From here the buffer owns the holder and frees it through the destroy function.
  gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(buffer), gst_buffer_keep_alive_quark(), holder,
                            gst_buffer_keep_alive_free);
  return buffer;
}

GstBuffer* GstVideoBackend::wrapStreamingMemory_(const vision::FrameExportHandle& frame,
                                                 std::shared_ptr<void>& keepAlive) const {
  vision::StreamingFrameMemory memory{};
  if (!vision::prepareStreamingFrameMemory(frame, memory)) return nullptr;
  GstBuffer* buffer = gst_buffer_new();
  if (buffer == nullptr) return nullptr;
  auto* holder = new (std::nothrow) StreamingFrameHolder;
  if (holder == nullptr) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  holder->keepAlive = std::move(keepAlive);
  holder->data = memory.data;
  // Size and pointer are read before the record is moved into the holder, since a moved-from
  // record can't be relied on for them.
  const gsize size = static_cast<gsize>(memory.size);
  void* data = memory.data;
  holder->memory = std::move(memory);
  GstMemory* wrapped = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), data, size, 0, size,
                                              holder, streaming_frame_holder_free);
  // No GstMemory took over the holder, so its destroy function will not run and it has to be
  // deleted by hand.
  if (wrapped == nullptr) {
    holder->keepAlive.reset();
    delete holder;
    gst_buffer_unref(buffer);
    return nullptr;
  }
  gst_buffer_append_memory(buffer, wrapped);
  return buffer;
}

}  // namespace media_backend
