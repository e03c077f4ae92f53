// Zero-copy wrapping of exported pictures: handle validation, descriptor ownership, keep-alive
// release exactly once, and pictures held alive while a real pipeline still uses them.

#include <gst/allocators/gstdmabuf.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media_backend/GstVideoBackend.hpp"
#include "vision/FrameRecords.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPicturePool.hpp"

using media_backend::GstVideoBackend;
using Kind = GstVideoBackend::ProfileKind;

namespace {

// Sets only the kind and the name. The converter and encoder names and the supports flags keep
// their defaults, so these backends suit the wrapping and input caps calls below, not the launch
// texts.
GstVideoBackend::Profile profileOf(Kind kind) {
  GstVideoBackend::Profile p;
  p.kind = kind;
  p.name = kind == Kind::NvidiaNvmm ? "nvidia-nvmm" : "dmabuf-nv12-vpu";
  return p;
}

// A keep-alive whose release is counted.
struct Releases {
  // Atomic because the deleter runs on whichever thread drops the last reference, which may be a
  // GStreamer thread. The deleter captures this object, so a Releases must outlive the keep-alives
  // it made.
  std::atomic<int> count{0};
  std::shared_ptr<void> make() {
    // The int is a dummy that gives the keep-alive a real pointer to own. Copying or moving the
    // pointer does not count; the deleter runs once, when the last copy goes.
    return std::shared_ptr<void>(new int(0), [this](void* p) {
      delete static_cast<int*>(p);
      count.fetch_add(1);
    });
  }
};

// A memfd holding one tightly packed NV12 frame, described by a handle we own.
struct MemfdFrame {
  int fd = -1;
  vision::FrameExportHandle handle;
  // Any failed step returns early, before the handle is filled in, so a test has to check the
  // handle before relying on it. For 64x48 the size is 64 * 48 * 3 / 2 = 4608 bytes.
  MemfdFrame(uint32_t w, uint32_t h, uint8_t lumaValue, uint8_t chromaValue) {
    fd = ::memfd_create("wrap_test", MFD_CLOEXEC);
    const uint64_t size = static_cast<uint64_t>(w) * h * 3 / 2;
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
    // The whole frame starts out as chroma, then the first w * h bytes are overwritten with luma.
    // Two different values let a test tell from one byte which plane it reads.
    std::vector<uint8_t> bytes(size, chromaValue);
    std::memset(bytes.data(), lumaValue, static_cast<size_t>(w) * h);
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(size)) return;
    handle.filled = true;
    handle.fd = fd;
    handle.size = size;
    handle.width = w;
    handle.height = h;
    handle.format = vision::kFrameFormatNV12;
    handle.planeCount = 2;
    // Offset comes first and row count last. For 64x48, luma takes bytes 0 to 3071 and chroma has
    // 24 rows of 64 bytes from 3072, ending exactly at 4608. There is no slack, so moving a plane
    // by one row already breaks the layout.
    handle.planes[0] = {0, w, w, h};
    handle.planes[1] = {static_cast<uint64_t>(w) * h, w, w, h / 2};
  }
  ~MemfdFrame() {
    if (fd >= 0) ::close(fd);
  }
};

class FrameWrap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  GstVideoBackend vpu_{profileOf(Kind::DmabufNv12Vpu)};
  GstVideoBackend nvidia_{profileOf(Kind::NvidiaNvmm)};
  GstVideoBackend none_{GstVideoBackend::Profile{}};
};

// Every case spoils a valid handle in one way and expects no buffer. The keep-alive must be let go
// on refusal too, because the caller has already moved it away and cannot release it.
TEST_F(FrameWrap, RejectsHandlesThatAreNotTwoPlaneNv12) {
  struct Case {
    const char* label;
    void (*spoil)(vision::FrameExportHandle&);
  };
  const Case cases[] = {
      {"not filled", [](vision::FrameExportHandle& h) { h.filled = false; }},
      {"no descriptor", [](vision::FrameExportHandle& h) { h.fd = -1; }},
      {"zero size", [](vision::FrameExportHandle& h) { h.size = 0; }},
      {"odd width", [](vision::FrameExportHandle& h) { h.width = 63; }},
      {"odd height", [](vision::FrameExportHandle& h) { h.height = 47; }},
      {"three planes", [](vision::FrameExportHandle& h) { h.planeCount = 3; }},
      {"not NV12", [](vision::FrameExportHandle& h) { h.format = vision::kFrameFormatYUYV; }},
      {"chroma one row too many", [](vision::FrameExportHandle& h) { h.planes[1].rows += 1; }},
      {"overlapping planes", [](vision::FrameExportHandle& h) { h.planes[1].offset -= 64; }},
      {"luma row shorter than width",
       [](vision::FrameExportHandle& h) { h.planes[0].rowBytes = 62; }},
      {"plane past the end", [](vision::FrameExportHandle& h) { h.planes[1].offset += 64; }},
      {"stride of 2^31",
       [](vision::FrameExportHandle& h) {
         // With 48 luma rows and 24 chroma rows, the last rows start 47 and 23 strides into their
         // planes. The layout thus needs 70 strides plus two 64-byte rows, which the extra 4096
         // bytes cover.
         h.size = 0x80000000ull * 70 + 4096;  // large enough: only the stride is wrong
         h.planes[0].stride = 0x80000000u;
         h.planes[1].stride = 0x80000000u;
         // Chroma starts right after the last luma row: 47 full strides plus its 64 bytes. The
         // planes therefore do not overlap, and the refusal can't come from that check.
         h.planes[1].offset = 0x80000000ull * 47 + 64;
       }},
  };
  // The cases are written for this size: 62 is below the width of 64, chroma moved back by 64
  // starts at 3008 inside luma, and chroma moved on by 64 ends at 4672, past 4608.
  MemfdFrame frame(64, 48, 16, 128);
  ASSERT_TRUE(frame.handle.valid());
  Releases releases;
  for (const Case& c : cases) {
    // A fresh copy per case, so the damage done by one case does not carry into the next.
    vision::FrameExportHandle h = frame.handle;
    c.spoil(h);
    std::shared_ptr<void> keepAlive = releases.make();
    // Taken before the move, since the local pointer is empty afterwards and could not show
    // whether a reference survived.
    std::weak_ptr<void> watch = keepAlive;
    GstBuffer* buffer = vpu_.wrapFrame(h, std::move(keepAlive));
    EXPECT_EQ(buffer, nullptr) << c.label;
    if (buffer) gst_buffer_unref(buffer);
    EXPECT_TRUE(watch.expired()) << c.label << ": the library kept a reference";
  }
  EXPECT_EQ(releases.count.load(), static_cast<int>(std::size(cases)));
  // A backend with a default profile refuses even the intact handle. This stands after the count
  // check because it releases one more keep-alive.
  EXPECT_EQ(none_.wrapFrame(frame.handle, releases.make()), nullptr);
}

// Covers the dma-buf path: the buffer must outlive the caller's descriptor, and the keep-alive
// must follow the buffer, not a single reference to it.
TEST_F(FrameWrap, DmabufBufferOwnsADuplicateDescriptorAndReleasesOnce) {
  Releases releases;
  GstBuffer* buffer = nullptr;
  {
    MemfdFrame frame(64, 48, 0x50, 0x90);
    buffer = vpu_.wrapFrame(frame.handle, releases.make());
    ASSERT_NE(buffer, nullptr);
    // Wrapping leaves the timestamps unset; the caller stamps the buffer before pushing it, as the
    // pipeline test below does.
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(buffer));
    EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(buffer));
    ASSERT_EQ(gst_buffer_n_memory(buffer), 1u);
    GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
    ASSERT_TRUE(gst_is_dmabuf_memory(memory));
    // Both descriptors are open here, so different numbers mean the memory holds a descriptor of
    // its own.
    EXPECT_NE(gst_dmabuf_memory_get_fd(memory), frame.fd);
    GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->format, GST_VIDEO_FORMAT_NV12);
    EXPECT_EQ(meta->n_planes, 2u);
    EXPECT_EQ(meta->offset[1], 64u * 48u);
    EXPECT_EQ(meta->stride[0], 64);
  }  // the handle's descriptor is closed here
  // A second reference shows that the release waits for the last unref: the count stays 0 after
  // the first one and becomes 1 after the second.
  GstBuffer* extra = gst_buffer_ref(buffer);
  GstMapInfo map;
  // Mapping works although the frame's own descriptor is closed, because the duplicate still
  // refers to the same memfd.
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  EXPECT_EQ(map.data[0], 0x50);
  EXPECT_EQ(map.data[64 * 48], 0x90);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(extra);
  EXPECT_EQ(releases.count.load(), 0);
  gst_buffer_unref(buffer);
  EXPECT_EQ(releases.count.load(), 1);
}

// The NVIDIA profile maps the picture's own memory and attaches no video meta, unlike the dma-buf
// path above.
TEST_F(FrameWrap, StreamingMemoryWrapsThePictureAndReleasesOnce) {
  auto picture = vision::VisionPicture::create(64, 48);
  ASSERT_TRUE(picture);
  // Filling the first luma row is enough, as only its first two bytes are compared.
  std::memset(picture->lumaData(), 0x33, picture->pitch());
  vision::FrameExportHandle handle;
  ASSERT_TRUE(picture->exportFrame(handle));
  Releases releases;
  GstBuffer* buffer = nvidia_.wrapFrame(handle, releases.make());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(gst_buffer_get_video_meta(buffer), nullptr);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  EXPECT_EQ(map.size, handle.size);
  EXPECT_EQ(map.data[0], 0x33);
  picture->lumaData()[1] = 0x44;  // the same memory, not a copy
  EXPECT_EQ(map.data[1], 0x44);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
  EXPECT_EQ(releases.count.load(), 1);

  // A missing descriptor is refused on this path too. The count goes from 1 to 2 although no
  // buffer was made, so the keep-alive is consumed here as well.
  vision::FrameExportHandle broken = handle;
  broken.fd = -1;
  EXPECT_EQ(nvidia_.wrapFrame(broken, releases.make()), nullptr);
  EXPECT_EQ(releases.count.load(), 2);
}

// Pool pictures pushed through appsrc into an appsink: each stays alive while GStreamer holds
// its buffer, every keep-alive is released exactly once, and the pool gets every surface back.
TEST_F(FrameWrap, PictureLivesWhileThePipelineHoldsIt) {
  vision::VisionPicturePool pool;
  vision::VisionPicturePoolConfig config;
  // Equal to the number of frames pushed, so at the peak the whole pool is in use.
  config.capacity = 4;
  config.name = "wrap_test";
  ASSERT_TRUE(pool.configure(64, 48, config));

  GError* error = nullptr;
  // The sink may hold 8 buffers and only 4 are pushed, so it never blocks the queue. With
  // sync=false it does not wait for the timestamps.
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time ! queue ! appsink name=sink sync=false max-buffers=8", &error);
  ASSERT_EQ(error, nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  ASSERT_TRUE(vpu_.setInputCaps(GST_APP_SRC(src), 64, 48, 30, true, nullptr));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  constexpr int kFrames = 4;
  std::vector<std::weak_ptr<vision::VisionPicture>> watches;
  // Sized up front because the deleters keep pointers to its elements; growing it later would
  // leave them dangling.
  std::vector<int> releases(kFrames, 0);
  for (int i = 0; i < kFrames; ++i) {
    auto picture = pool.acquireWritable();
    ASSERT_TRUE(picture);
    // Each frame gets its own luma value, 10, 20, 30 and 40, so the pull loop can check content
    // and order.
    std::memset(picture->lumaData(), 10 * (i + 1), picture->pitch() * 48);
    watches.push_back(picture);
    // The keep-alive is the picture, behind a deleter that counts its release.
    int* released = &releases[static_cast<size_t>(i)];
    // The move leaves the local pointer empty, so the heap copy behind the keep-alive is the only
    // strong reference the test still has. The picture is reached through it for the export below.
    std::shared_ptr<void> keepAlive(
        new std::shared_ptr<vision::VisionPicture>(std::move(picture)), [released](void* p) {
          delete static_cast<std::shared_ptr<vision::VisionPicture>*>(p);
          ++*released;
        });
    GstBuffer* buffer = nullptr;
    {
      vision::FrameExportHandle handle;
      ASSERT_TRUE((*static_cast<std::shared_ptr<vision::VisionPicture>*>(keepAlive.get()))
                      ->exportFrame(handle));
      buffer = vpu_.wrapFrame(handle, std::move(keepAlive));
    }
    ASSERT_NE(buffer, nullptr);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = i * GST_SECOND / 30;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    // The push takes over the buffer, so the test must not unref it.
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
  }
  EXPECT_EQ(pool.stats().inUse, static_cast<uint32_t>(kFrames)) << "all held by GStreamer";
  for (int i = 0; i < kFrames; ++i) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    EXPECT_FALSE(watches[static_cast<size_t>(i)].expired());
    GstVideoFrame frame;
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ));
    EXPECT_EQ(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0))[0], 10 * (i + 1));
    gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
  }
  // Going to NULL makes the elements drop buffers they still hold, such as the last sample a sink
  // remembers. The release counts are checked only after that.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(releases[static_cast<size_t>(i)], 1) << "frame " << i;
    EXPECT_TRUE(watches[static_cast<size_t>(i)].expired()) << "frame " << i;
  }
  EXPECT_EQ(pool.stats().inUse, 0u);
  EXPECT_EQ(pool.stats().free, 4u);
}

}  // namespace
