#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <vector>

#include "vision/CaptureFramePool.hpp"
#include "vision/VisionPicture.hpp"

using vision::VisionPicture;

namespace {

// Tight NV12 where every byte encodes its position, so misplaced rows show up.
std::vector<uint8_t> patternNv12(uint32_t w, uint32_t h) {
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) bytes[y * w + x] = static_cast<uint8_t>(x * 7 + y * 13);
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w; ++x)
      bytes[w * h + y * w + x] = static_cast<uint8_t>(x * 3 + y * 5 + 1);
  return bytes;
}

TEST(VisionPicture, HostNv12RoundTripAndExportedMemoryMatch) {
  const uint32_t w = 100, h = 50;
  const auto src = patternNv12(w, h);
  auto pic = VisionPicture::fromNv12Host(src.data(), w, h, w);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width(), w);
  EXPECT_EQ(pic->height(), h);
  EXPECT_EQ(pic->pitch() % 64, 0u);
  EXPECT_GE(pic->pitch(), w);
  EXPECT_EQ(pic->getTimestamp(), 0u) << "unstamped";

  std::vector<uint8_t> back(src.size());
  ASSERT_TRUE(pic->copyToNv12Host(back.data(), w));
  EXPECT_EQ(back, src);

  vision::FrameExportHandle handle;
  ASSERT_TRUE(pic->exportFrame(handle));
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(handle.keepAlive.get(), pic.get()) << "the picture is the export's keep-alive";
  // A dup'ed descriptor maps the same bytes, as GStreamer's fd allocator will see them.
  const int fd = dup(handle.fd);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, handle.size, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto* bytes = static_cast<const uint8_t*>(map);
  for (uint32_t y = 0; y < h; ++y) {
    ASSERT_EQ(0, memcmp(bytes + handle.planes[0].offset + y * handle.planes[0].stride,
                        src.data() + y * w, w));
  }
  for (uint32_t y = 0; y < h / 2; ++y) {
    ASSERT_EQ(0, memcmp(bytes + handle.planes[1].offset + y * handle.planes[1].stride,
                        src.data() + w * h + y * w, w));
  }
  munmap(map, handle.size);
  close(fd);
}

TEST(VisionPicture, RejectsUnusableHostInput) {
  const auto src = patternNv12(64, 32);
  EXPECT_FALSE(VisionPicture::fromNv12Host(nullptr, 64, 32, 64));
  EXPECT_FALSE(VisionPicture::fromNv12Host(src.data(), 0, 32, 64));
  EXPECT_FALSE(VisionPicture::fromNv12Host(src.data(), 63, 32, 64)) << "odd width";
  EXPECT_FALSE(VisionPicture::fromNv12Host(src.data(), 64, 32, 32)) << "stride below width";
  EXPECT_FALSE(VisionPicture::fromYuvHost(src.data(), 64, 32, 64)) << "stride below 2 x width";
}

TEST(VisionPicture, ViewNarrowsSizeExportAndCopies) {
  const uint32_t w = 64, h = 32;
  const auto src = patternNv12(w, h);
  auto pic = VisionPicture::fromNv12Host(src.data(), w, h, w);
  ASSERT_TRUE(pic);
  EXPECT_TRUE(pic->hasFullSurfaceView());
  EXPECT_FALSE(pic->setViewAbsolute(60, 0, 8, 8)) << "leaves the surface";
  EXPECT_FALSE(pic->setViewAbsolute(0, 0, 1, 1)) << "empty after rounding to even";
  ASSERT_TRUE(pic->setViewAbsolute(9, 4, 20, 10));  // x rounds down to 8
  EXPECT_FALSE(pic->hasFullSurfaceView());
  EXPECT_EQ(pic->width(), 20u);
  EXPECT_EQ(pic->height(), 10u);

  vision::FrameExportHandle handle;
  ASSERT_TRUE(pic->exportFrame(handle));
  EXPECT_EQ(handle.width, 20u);
  EXPECT_EQ(handle.planes[0].offset, 4u * pic->pitch() + 8);
  EXPECT_EQ(handle.planes[1].offset, (32u + 2u) * pic->pitch() + 8) << "chroma row 2 of the view";

  auto copy = pic->cloneExportable();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->hasFullSurfaceView());
  std::vector<uint8_t> tight(20 * 10 * 3 / 2);
  ASSERT_TRUE(copy->copyToNv12Host(tight.data(), 20));
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x)
      ASSERT_EQ(tight[y * 20 + x], src[(y + 4) * w + x + 8]) << x << "," << y;
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 20; ++x)
      ASSERT_EQ(tight[200 + y * 20 + x], src[w * h + (y + 2) * w + x + 8]) << x << "," << y;
}

TEST(VisionPicture, CloneIsIndependentAndCarriesTimestampAndMetadata) {
  auto pic = VisionPicture::create(32, 16);
  ASSERT_TRUE(pic);
  pic->setTimestamp(123456789);
  VisionPicture::BaseMetadata md;
  md.setDouble(VisionPicture::BaseMetadata::Keys::kPanDeg, 12.5);
  pic->setBaseMetadata(md);
  auto copy = pic->cloneExportable();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->getTimestamp(), 123456789u);
  EXPECT_EQ(copy->baseMetadata().getDouble("pan_deg"), 12.5);
  copy->lumaData()[0] = 200;
  EXPECT_NE(pic->lumaData()[0], 200) << "pixels are not shared";
}

TEST(BaseMetadata, AccessorsKeepOneAlternativeAndNeverConvert) {
  using Keys = VisionPicture::BaseMetadata::Keys;
  VisionPicture::BaseMetadata md;
  md.setInt32(Keys::kCameraIndex, 2);
  EXPECT_FALSE(md.getDouble(Keys::kCameraIndex)) << "an int32 is not read as a double";
  EXPECT_EQ(md.getInt32(Keys::kCameraIndex), 2);
  md.setDouble(Keys::kCameraIndex, 2.5);  // replaces the int32
  EXPECT_EQ(md.at(Keys::kCameraIndex).index(), 3u);
  EXPECT_FALSE(md.getInt32(Keys::kCameraIndex));
  md.setUInt64(Keys::kUtcTimestampUs, 1700000000000000ull);
  EXPECT_EQ(md.at(Keys::kUtcTimestampUs).index(), 2u);
  md.setString(Keys::kCameraName, "day");
  EXPECT_EQ(md.at(Keys::kCameraName).index(), 0u);
  EXPECT_FALSE(md.getDouble("absent"));
  EXPECT_EQ(Keys::kQuillomarFollowMeEnabledCommand, "quillomar.follow_me_enabled_command");
  EXPECT_EQ(Keys::kNavSatCount, "nav_sat_count");

  auto pic = VisionPicture::create(16, 16);
  EXPECT_FALSE(pic->hasBaseMetadata());
  pic->setBaseMetadata(md);
  EXPECT_TRUE(pic->hasBaseMetadata());
  auto copy = pic->baseMetadata();
  copy.setDouble(Keys::kTiltDeg, 1.0);
  EXPECT_FALSE(pic->baseMetadata().getDouble(Keys::kTiltDeg)) << "readers get a copy";
}

TEST(VisionPicture, BgrConversionIsFullRangeBt601) {
  // Grey, then saturated colours chosen by their full-range YUV.
  struct Case {
    uint8_t y, u, v;
    uint8_t b, g, r;
  } const cases[] = {
      {128, 128, 128, 128, 128, 128}, {0, 128, 128, 0, 0, 0},
      {255, 128, 128, 255, 255, 255}, {76, 85, 255, 0, 0, 254},  // red
      {150, 44, 21, 0, 255, 1},                                  // green
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> nv12(4 * 2 * 3 / 2);
    std::fill(nv12.begin(), nv12.begin() + 8, c.y);
    for (size_t i = 8; i < nv12.size(); i += 2) {
      nv12[i] = c.u;
      nv12[i + 1] = c.v;
    }
    auto pic = VisionPicture::fromNv12Host(nv12.data(), 4, 2, 4);
    ASSERT_TRUE(pic);
    cv::Mat bgr = pic->getBGR();
    ASSERT_EQ(bgr.type(), CV_8UC3);
    ASSERT_EQ(bgr.cols, 4);
    const cv::Vec3b px = bgr.at<cv::Vec3b>(1, 3);
    EXPECT_NEAR(px[0], c.b, 2) << int(c.y);
    EXPECT_NEAR(px[1], c.g, 2) << int(c.y);
    EXPECT_NEAR(px[2], c.r, 2) << int(c.y);
  }
}

// Wide rows are converted 32 pixels at a time; narrow regions pixel by pixel. Both must agree on
// every pixel, for even and odd starting columns.
TEST(VisionPicture, WideAndNarrowConversionsAgreeOnEveryPixel) {
  auto pic = VisionPicture::create(200, 64);
  uint32_t state = 12345;
  auto next = [&] { return static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16); };
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 200; ++x) pic->lumaData()[y * pic->pitch() + x] = next();
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 200; ++x) pic->chromaData()[y * pic->pitch() + x] = next();
  const cv::Mat whole = pic->getBGR();
  for (int x = 0; x < 200; ++x) {
    const cv::Mat column = pic->cropToMat(x, 0, 1, 64);
    ASSERT_EQ(cv::norm(column, whole.col(x), cv::NORM_INF), 0.0) << "column " << x;
  }
  const cv::Mat odd = pic->cropToMat(3, 1, 150, 40);
  EXPECT_EQ(cv::norm(odd, whole(cv::Rect(3, 1, 150, 40)), cv::NORM_INF), 0.0);
}

TEST(VisionPicture, CropToMatClipsAndRejectsEmptyRegions) {
  auto pic = VisionPicture::create(64, 32);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->cropToMat(60, 30, 10, 10).size(), cv::Size(4, 2)) << "clipped to the picture";
  EXPECT_EQ(pic->cropToMat(-5, -5, 10, 10).size(), cv::Size(5, 5));
  EXPECT_TRUE(pic->cropToMat(64, 0, 4, 4).empty());
  EXPECT_TRUE(pic->cropToMat(0, 0, 0, 4).empty());
}

TEST(VisionPicture, FromYuvHostAndCapturedYuyvGiveTheSameNv12) {
  const uint32_t w = 8, h = 4;
  std::vector<uint8_t> yuyv(w * 2 * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; x += 2) {
      uint8_t* p = &yuyv[y * w * 2 + x * 2];
      p[0] = static_cast<uint8_t>(10 * x + y);
      p[1] = static_cast<uint8_t>(100 + y * 10);  // U differs by row: averaged vertically
      p[2] = static_cast<uint8_t>(10 * x + 5 + y);
      p[3] = 50;
    }
  auto a = VisionPicture::fromYuvHost(yuyv.data(), w, h, w * 2);
  ASSERT_TRUE(a);
  std::vector<uint8_t> nv12(w * h * 3 / 2);
  ASSERT_TRUE(a->copyToNv12Host(nv12.data(), w));
  EXPECT_EQ(nv12[0], 0);
  EXPECT_EQ(nv12[1], 5);
  EXPECT_EQ(nv12[w + 2], 21);
  EXPECT_EQ(nv12[w * h + 0], 105) << "U of rows 0 and 1 averaged";
  EXPECT_EQ(nv12[w * h + 1], 50);

  // The same bytes through a capture buffer.
  vision::CaptureFrameSpec spec;
  spec.totalSize = yuyv.size();
  spec.width = w;
  spec.height = h;
  spec.format = vision::kFrameFormatYUYV;
  spec.planeCount = 1;
  spec.planes[0] = {0, w * 2, w * 2, h};
  vision::CaptureFramePool pool;
  ASSERT_TRUE(pool.configure(spec, 2));
  EXPECT_EQ(pool.count(), 2u);
  vision::FrameExportHandle h0, h0again, h1;
  ASSERT_TRUE(pool.exportFrameAt(0, h0));
  ASSERT_TRUE(pool.exportFrameAt(0, h0again));
  ASSERT_TRUE(pool.exportFrameAt(1, h1));
  EXPECT_FALSE(pool.exportFrameAt(2, h1));
  EXPECT_EQ(h0.fd, h0again.fd) << "always the same buffer for one index";
  EXPECT_NE(h0.fd, h1.fd);
  void* map = mmap(nullptr, h0.size, PROT_WRITE, MAP_SHARED, h0.fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  memcpy(map, yuyv.data(), yuyv.size());
  munmap(map, h0.size);

  auto b = VisionPicture::create(w, h);
  ASSERT_TRUE(vision::writeCapturedFrameToPicture(vision::CapturedFrameImport(h0), *b));
  std::vector<uint8_t> nv12b(nv12.size());
  ASSERT_TRUE(b->copyToNv12Host(nv12b.data(), w));
  EXPECT_EQ(nv12b, nv12);

  auto wrongSize = VisionPicture::create(w + 2, h);
  EXPECT_FALSE(vision::writeCapturedFrameToPicture(vision::CapturedFrameImport(h0), *wrongSize));
  EXPECT_FALSE(vision::writeCapturedFrameToPicture(vision::CapturedFrameImport(), *b));

  // Abandoning the pool keeps an exported buffer alive through the handle's keep-alive.
  pool.abandon();
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_TRUE(vision::writeCapturedFrameToPicture(vision::CapturedFrameImport(h0), *b));
}

// Imports keep their mappings across frames: a buffer rewritten by the driver is read afresh,
// and a new buffer that gets the descriptor number of a freed one is never read through the
// old buffer's mapping.
TEST(VisionPicture, RepeatedImportsReadCurrentBufferContents) {
  const uint32_t w = 16, h = 8;
  vision::CaptureFrameSpec spec;
  spec.totalSize = w * h * 3 / 2;
  spec.width = w;
  spec.height = h;
  spec.format = vision::kFrameFormatNV12;
  spec.planeCount = 2;
  spec.planes[0] = {0, w, w, h};
  spec.planes[1] = {w * h, w, w, h / 2};
  auto fill = [&](const vision::FrameExportHandle& handle, uint8_t value) {
    void* map = mmap(nullptr, handle.size, PROT_WRITE, MAP_SHARED, handle.fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    memset(map, value, spec.totalSize);
    munmap(map, handle.size);
  };
  auto lumaAfterImport = [&](const vision::FrameExportHandle& handle) {
    auto picture = VisionPicture::create(w, h);
    EXPECT_TRUE(vision::writeCapturedFrameToPicture(vision::CapturedFrameImport(handle), *picture));
    std::vector<uint8_t> nv12(spec.totalSize);
    EXPECT_TRUE(picture->copyToNv12Host(nv12.data(), w));
    return nv12[0];
  };

  int reusedFd = -1;
  {
    vision::CaptureFramePool pool;
    ASSERT_TRUE(pool.configure(spec, 1));
    vision::FrameExportHandle handle;
    ASSERT_TRUE(pool.exportFrameAt(0, handle));
    for (uint8_t value : {10, 20, 30}) {
      fill(handle, value);
      EXPECT_EQ(lumaAfterImport(handle), value);
    }
    reusedFd = handle.fd;
  }  // pool and handle gone: the descriptor is closed

  vision::CaptureFramePool next;
  ASSERT_TRUE(next.configure(spec, 1));
  vision::FrameExportHandle handle;
  ASSERT_TRUE(next.exportFrameAt(0, handle));
  ASSERT_EQ(handle.fd, reusedFd) << "the lowest free descriptor number is taken again";
  fill(handle, 77);
  EXPECT_EQ(lumaAfterImport(handle), 77);
}

TEST(VisionPicture, CropIntoPoolSizedDestination) {
  const auto src = patternNv12(64, 32);
  auto card = VisionPicture::fromNv12Host(src.data(), 64, 32, 64);
  auto dst = VisionPicture::create(32, 16);
  ASSERT_TRUE(card->cropNV12To(vision::Rect{0, 0, 32, 16}, *dst));
  std::vector<uint8_t> out(32 * 16 * 3 / 2);
  ASSERT_TRUE(dst->copyToNv12Host(out.data(), 32));
  EXPECT_EQ(out[17 + 32 * 5], src[17 + 64 * 5]);
  EXPECT_EQ(out[32 * 16 + 3 + 32 * 2], src[64 * 32 + 3 + 64 * 2]);
  EXPECT_FALSE(card->cropNV12To(vision::Rect{70, 0, 10, 10}, *dst)) << "outside the picture";
}

TEST(StreamingFrameMemory, MapsTheExportedPicture) {
  const auto src = patternNv12(64, 32);
  auto pic = VisionPicture::fromNv12Host(src.data(), 64, 32, 64);
  vision::FrameExportHandle handle;
  ASSERT_TRUE(pic->exportFrame(handle));
  vision::StreamingFrameMemory mem;
  ASSERT_TRUE(vision::prepareStreamingFrameMemory(handle, mem));
  ASSERT_NE(mem.data, nullptr);
  EXPECT_EQ(mem.size, handle.size);
  EXPECT_EQ(static_cast<uint8_t*>(mem.data)[handle.planes[0].offset + 5], src[5]);
  EXPECT_FALSE(vision::prepareStreamingFrameMemory(vision::FrameExportHandle{}, mem));
}

}  // namespace
