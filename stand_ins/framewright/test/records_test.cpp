#include <gtest/gtest.h>

#include <limits>

#include "vision/CaptureFramePool.hpp"
#include "vision/FrameRecords.hpp"

using vision::CaptureFrameSpec;
using vision::FrameExportHandle;
using vision::FramePlaneLayout;

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

struct PlaneCase {
  const char* what;
  FramePlaneLayout plane;
  uint64_t bufferSize;
  bool fits;
  uint64_t end;
};

TEST(FramePlaneLayout, EndOffsetTable) {
  const PlaneCase cases[] = {
      {"1080 rows of 4096 fit exactly", {0, 4096, 1920, 1080}, 4421504, true, 4421504},
      {"one byte short", {0, 4096, 1920, 1080}, 4421503, false, 0},
      {"one row needs offset + rowBytes", {100, 64, 64, 1}, 164, true, 164},
      {"one row one byte short", {100, 64, 64, 1}, 163, false, 0},
      {"stride below rowBytes, even with one row", {0, 63, 64, 1}, 1000, false, 0},
      {"zero stride", {0, 0, 0, 1}, 1000, false, 0},
      {"zero rowBytes", {0, 64, 0, 1}, 1000, false, 0},
      {"zero rows", {0, 64, 64, 0}, 1000, false, 0},
      {"offset beyond buffer", {kMax64, 64, 64, 1}, 1000, false, 0},
      {"offset at end, nothing left for a row", {1000, 64, 64, 1}, 1000, false, 0},
      {"span beyond remaining bytes", {0, kMax32, 1, kMax32}, 1ull << 40, false, 0},
      {"huge span fits a huge buffer", {0, kMax32, kMax32, 2}, 2ull * kMax32, true, 2ull * kMax32},
      {"huge offset and span, no overflow", {kMax64 - 10, 8, 8, 2}, kMax64, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t end = 12345;
    EXPECT_EQ(c.plane.endOffset(c.bufferSize, end), c.fits) << c.what;
    EXPECT_EQ(end, c.fits ? c.end : 12345u) << c.what << " (end written only on success)";
  }
}

FrameExportHandle tightNv12(uint32_t w, uint32_t h) {
  FrameExportHandle hd;
  hd.filled = true;
  hd.fd = 3;
  hd.size = static_cast<uint64_t>(w) * h * 3 / 2;
  hd.width = w;
  hd.height = h;
  hd.format = vision::kFrameFormatNV12;
  hd.planeCount = 2;
  hd.planes[0] = {0, w, w, h};
  hd.planes[1] = {static_cast<uint64_t>(w) * h, w, w, h / 2};
  return hd;
}

struct HandleCase {
  const char* what;
  void (*mutate)(FrameExportHandle&);
  bool valid;
};

TEST(FrameExportHandle, ValidityTable) {
  const HandleCase cases[] = {
      {"tight NV12 1920x1080", [](FrameExportHandle&) {}, true},
      {"buffer one byte smaller", [](FrameExportHandle& h) { h.size -= 1; }, false},
      {"not filled", [](FrameExportHandle& h) { h.filled = false; }, false},
      {"no descriptor", [](FrameExportHandle& h) { h.fd = -1; }, false},
      {"descriptor 0 is a descriptor", [](FrameExportHandle& h) { h.fd = 0; }, true},
      {"format none", [](FrameExportHandle& h) { h.format = 0; }, false},
      {"zero width", [](FrameExportHandle& h) { h.width = 0; }, false},
      {"541 chroma rows", [](FrameExportHandle& h) { h.planes[1].rows = 541; }, false},
      {"odd width 1919", [](FrameExportHandle& h) { h.width = 1919; }, false},
      {"odd height", [](FrameExportHandle& h) { h.height = 1079; }, false},
      {"three planes", [](FrameExportHandle& h) { h.planeCount = 3; }, false},
      {"chroma inside luma", [](FrameExportHandle& h) { h.planes[1].offset = 1920 * 1079; }, false},
      {"chroma after a gap",
       [](FrameExportHandle& h) {
         h.planes[1].offset += 4096;
         h.size += 4096;
       },
       true},
      {"luma rowBytes below width", [](FrameExportHandle& h) { h.planes[0].rowBytes = 1918; },
       false},
      {"other format, zero planes",
       [](FrameExportHandle& h) {
         h.format = 2;
         h.planeCount = 0;
       },
       false},
      {"other format, five planes",
       [](FrameExportHandle& h) {
         h.format = 2;
         h.planeCount = 5;
       },
       false},
      {"other format, one plane inside, odd size",
       [](FrameExportHandle& h) {
         h.format = 2;
         h.planeCount = 1;
         h.width = 7;
         h.height = 3;
       },
       true},
      {"other format, three planes, plane 3 ignored",
       [](FrameExportHandle& h) {
         h.format = 2;
         h.planeCount = 3;
         h.planes[2] = h.planes[0];  // overlap is allowed
         h.planes[3] = {kMax64, 0, 0, 0};
       },
       true},
      {"other format, third plane outside",
       [](FrameExportHandle& h) {
         h.format = 2;
         h.planeCount = 3;
         h.planes[2] = {h.size, 1, 1, 1};
       },
       false},
  };
  for (const auto& c : cases) {
    FrameExportHandle h = tightNv12(1920, 1080);
    c.mutate(h);
    EXPECT_EQ(h.valid(), c.valid) << c.what;
  }
  EXPECT_FALSE(FrameExportHandle{}.valid()) << "an empty handle is never valid";
  FrameExportHandle empty;
  EXPECT_EQ(empty.fd, -1);
  EXPECT_EQ(empty.size, 0u);
}

struct V4l2Case {
  const char* what;
  uint32_t width, height, bytesPerLine, sizeImage;
  bool valid;
};

// The negotiated-format builder that the capture node uses, reduced to its NV12 branch, feeding
// the header rule.
bool buildNv12(const V4l2Case& c, CaptureFrameSpec& spec) {
  spec = CaptureFrameSpec{};
  if (c.width == 0 || c.height == 0 || c.bytesPerLine == 0 || c.sizeImage == 0) return false;
  spec.totalSize = c.sizeImage;
  spec.width = c.width;
  spec.height = c.height;
  spec.format = vision::kFrameFormatNV12;
  if (c.bytesPerLine < c.width || (c.width & 1) || (c.height & 1)) return false;
  spec.planeCount = 2;
  spec.planes[0] = {0, c.bytesPerLine, c.width, c.height};
  spec.planes[1] = {static_cast<uint64_t>(c.height) * c.bytesPerLine, c.bytesPerLine, c.width,
                    c.height / 2};
  return spec.nv12LayoutValid();
}

TEST(CaptureFrameSpec, Nv12LayoutTable) {
  const V4l2Case cases[] = {
      {"1080p tight", 1920, 1080, 1920, 3110400, true},
      {"pitch 2048 overruns the buffer", 1920, 1080, 2048, 3110400, false},
      {"pitch 2048 with room", 1920, 1080, 2048, 2048 * 1620, true},
      {"odd width", 1921, 1080, 1922, 4000000, false},
      {"odd height", 1920, 1081, 1920, 4000000, false},
      {"pitch below width", 1920, 1080, 1900, 4000000, false},
      {"zero size image", 1920, 1080, 1920, 0, false},
  };
  for (const auto& c : cases) {
    CaptureFrameSpec spec;
    EXPECT_EQ(buildNv12(c, spec), c.valid) << c.what;
    if (c.valid) {
      EXPECT_TRUE(vision::CaptureFramePool::specValid(spec)) << c.what;
    }
  }
  CaptureFrameSpec spec;
  ASSERT_TRUE(buildNv12(cases[0], spec));
  EXPECT_EQ(spec.planes[1].offset, 2073600u);
  EXPECT_EQ(spec.planes[1].rows, 540u);

  CaptureFrameSpec yuyv = spec;
  yuyv.format = vision::kFrameFormatYUYV;
  EXPECT_FALSE(yuyv.nv12LayoutValid()) << "only NV12 passes the NV12 rule";
  yuyv.planeCount = 1;
  yuyv.planes[0] = {0, 3840, 3840, 1080};
  yuyv.totalSize = 3840 * 1080;
  EXPECT_TRUE(vision::CaptureFramePool::specValid(yuyv));
  yuyv.totalSize -= 1;
  EXPECT_FALSE(vision::CaptureFramePool::specValid(yuyv));
}

}  // namespace
