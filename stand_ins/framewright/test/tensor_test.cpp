#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/CudaAccess.hpp"
#include "vision/TensorAccess.hpp"

using vision::VisionPicture;
namespace ta = vision::tensor_access;

namespace {

std::shared_ptr<VisionPicture> gradientPicture(uint32_t w, uint32_t h) {
  auto pic = VisionPicture::create(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pic->lumaData()[y * pic->pitch() + x] = uint8_t(4 * x + y);
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w; x += 2) {
      pic->chromaData()[y * pic->pitch() + x] = uint8_t(100 + x);
      pic->chromaData()[y * pic->pitch() + x + 1] = uint8_t(160 - y);
    }
  return pic;
}

// The CPU reference: BGR crop with constant padding, bilinear resize, RGB planes normalised
// with the ImageNet statistics.
std::vector<float> referenceCrop(const VisionPicture& pic, cv::Rect rect, cv::Size out,
                                 cv::Scalar pad) {
  cv::Mat bgr = pic.getBGR();
  const int left = std::max(0, -rect.x), top = std::max(0, -rect.y);
  const int right = std::max(0, rect.x + rect.width - bgr.cols);
  const int bottom = std::max(0, rect.y + rect.height - bgr.rows);
  cv::Mat padded;
  cv::copyMakeBorder(bgr, padded, top, bottom, left, right, cv::BORDER_CONSTANT, pad);
  cv::Mat crop = padded(cv::Rect(rect.x + left, rect.y + top, rect.width, rect.height)).clone();
  cv::Mat resized;
  cv::resize(crop, resized, out, 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
  std::vector<float> chw(3 * out.area());
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        chw[(c * out.height + y) * out.width + x] =
            (resized.at<cv::Vec3b>(y, x)[c] / 255.0f - mean[c]) / sd[c];
  return chw;
}

TEST(TensorAccess, PaddedCropMatchesTheCpuReference) {
  auto pic = gradientPicture(40, 30);
  const struct {
    vision::Rect rect;
    int out;
  } cases[] = {{{5, 5, 20, 20}, 16}, {{-8, -4, 24, 24}, 32}, {{30, 20, 20, 20}, 20}};
  for (const auto& c : cases) {
    bool ok = false;
    const auto batch = ta::getCropFloat32Padded(pic, c.rect, c.out, c.out, 10, 20, 30, 0, 2,
                                                false, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(batch.n, 1);
    EXPECT_EQ(batch.c, 3);
    EXPECT_EQ(batch.h, c.out);
    EXPECT_EQ(batch.readyEvent, nullptr);
    EXPECT_EQ(batch.bytes, 3u * c.out * c.out * sizeof(float));
    const auto expected =
        referenceCrop(*pic, cv::Rect(c.rect.x, c.rect.y, c.rect.width, c.rect.height),
                      cv::Size(c.out, c.out), cv::Scalar(10, 20, 30));
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_NEAR(batch.data[i], expected[i], 1e-5) << "element " << i;
  }
  bool ok = true;
  EXPECT_FALSE(ta::getCropFloat32Padded(nullptr, {0, 0, 4, 4}, 4, 4, 0, 0, 0, 0, 2, false, &ok)
                   .data);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ta::getCropFloat32Padded(pic, {0, 0, 4, 4}, 4, 4, 0, 0, 0, 0, 7, false, &ok).data);
}

TEST(TensorAccess, AffineBatchSamplesPixelCentresAndReplicatesEdges) {
  auto pic = gradientPicture(16, 8);
  const cv::Mat bgr = pic->getBGR();
  bool ok = false;
  const std::vector<vision::AffineCrop> crops = {{0, 0, 1, 1}, {-100, 2, 0, 1}};
  const auto batch = ta::getAffineBatchFloat32(pic, crops, 16, 8, 0, 1, false, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(batch.n, 2);
  const size_t plane = 16 * 8;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const cv::Vec3b px = bgr.at<cv::Vec3b>(y, x);
      ASSERT_FLOAT_EQ(batch.data[y * 16 + x], px[2]) << "R plane first, 0..255";
      ASSERT_FLOAT_EQ(batch.data[2 * plane + y * 16 + x], px[0]);
    }
  // Second crop: every sample lies left of the picture and takes the edge column.
  const float* second = batch.data + 3 * plane;
  EXPECT_FLOAT_EQ(second[0], bgr.at<cv::Vec3b>(2, 0)[2]);
  EXPECT_FLOAT_EQ(second[5 * 16 + 9], bgr.at<cv::Vec3b>(7, 0)[2]);

  const auto bgrOrder = ta::getAffineBatchFloat32(pic, {{0, 0, 1, 1}}, 16, 8, 1, 1, false, &ok);
  ASSERT_TRUE(ok);
  EXPECT_FLOAT_EQ(bgrOrder.data[3], bgr.at<cv::Vec3b>(0, 3)[0]) << "B plane first";
  EXPECT_FALSE(ta::getAffineBatchFloat32(pic, {}, 16, 8, 0, 1, false, &ok).data);
}

TEST(TensorAccess, BatchIntoTheCallersBufferInEachElementType) {
  auto pic = VisionPicture::create(32, 32);
  std::fill(pic->lumaData(), pic->lumaData() + pic->pitch() * 32, 255);
  std::fill(pic->chromaData(), pic->chromaData() + pic->pitch() * 16, 128);
  const std::vector<vision::Rect> rects = {{0, 0, 32, 32}, {16, 0, 16, 32}};
  std::vector<uint8_t> buffer(2 * 3 * 8 * 8 * 4);
  bool ok = false;
  auto f32 = ta::getBatchInto(pic, rects, buffer.data(), buffer.size(), 0, 8, 0, 0, nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(static_cast<void*>(f32.data), buffer.data());
  EXPECT_FLOAT_EQ(f32.data[0], 1.0f) << "white at preset 0 is 1.0";
  auto f16 = ta::getBatchInto(pic, rects, buffer.data(), buffer.size(), 1, 8, 0, 0, nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(f16.isHalf, 1);
  uint16_t half;
  memcpy(&half, buffer.data(), 2);
  EXPECT_EQ(half, 0x3C00) << "1.0 as IEEE half";
  auto i8 = ta::getBatchInto(pic, rects, buffer.data(), buffer.size(), 2, 8, 1, 0, nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(i8.isInt8, 1);
  EXPECT_EQ(static_cast<int8_t>(buffer[0]), 127);
  EXPECT_FALSE(ta::getBatchInto(pic, rects, buffer.data(), 100, 0, 8, 0, 0, nullptr, &ok).data)
      << "buffer too small";
  EXPECT_FALSE(ok);
}

// The tensors are computed from the part of the picture they need; they must equal what the
// whole picture gives, bit for bit, also where a region leaves the picture.
TEST(TensorAccess, TensorsEqualTheWholePictureComputationExactly) {
  auto pic = VisionPicture::create(322, 240);
  cv::Mat luma(240, 322, CV_8UC1, pic->lumaData(), pic->pitch());
  cv::Mat chroma(120, 322, CV_8UC1, pic->chromaData(), pic->pitch());
  cv::randu(luma, 0, 256);
  cv::randu(chroma, 0, 256);
  const cv::Mat bgr = pic->getBGR();
  auto planesOf = [](const cv::Mat& image, int order) {
    std::vector<cv::Mat> p;
    cv::split(image, p);  // B, G, R
    if (order == 0) std::swap(p[0], p[2]);
    std::vector<float> out;
    for (const cv::Mat& m : p) {
      cv::Mat f;
      m.convertTo(f, CV_32F);
      out.insert(out.end(), f.begin<float>(), f.end<float>());
    }
    return out;
  };

  const std::vector<vision::AffineCrop> crops = {
      {100.3f, 50.7f, 1.7f, 1.3f}, {-40.0f, -10.0f, 2.0f, 2.0f}, {290.5f, 220.25f, 0.9f, 1.1f},
      {5000.0f, 3.0f, 1.0f, 1.0f}};
  for (int order : {0, 1}) {
    bool ok = false;
    const auto batch = ta::getAffineBatchFloat32(pic, crops, 96, 80, order, 1, false, &ok);
    ASSERT_TRUE(ok);
    for (size_t k = 0; k < crops.size(); ++k) {
      const auto& c = crops[k];
      cv::Mat m = (cv::Mat_<double>(2, 3) << c.sx, 0.0, c.x0, 0.0, c.sy, c.y0);
      cv::Mat sampled;
      cv::warpAffine(bgr, sampled, m, cv::Size(96, 80), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                     cv::BORDER_REPLICATE);
      const std::vector<float> expected = planesOf(sampled, order);
      ASSERT_EQ(std::memcmp(batch.data + k * expected.size(), expected.data(),
                            expected.size() * sizeof(float)),
                0)
          << "crop " << k << " order " << order;
    }
  }

  const std::vector<vision::Rect> rects = {{0, 0, 322, 240}, {-30, 17, 200, 150}, {5, 3, 33, 21}};
  constexpr int kSide = 101;
  std::vector<float> buffer(rects.size() * 3 * kSide * kSide);
  bool ok = false;
  ta::getBatchInto(pic, rects, buffer.data(), buffer.size() * sizeof(float), 0, kSide, 1, 1,
                   nullptr, &ok);
  ASSERT_TRUE(ok);
  for (size_t k = 0; k < rects.size(); ++k) {
    const auto& r = rects[k];
    cv::Mat padded;
    cv::copyMakeBorder(bgr, padded, 64, 64, 64, 64, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
    cv::Mat resized;
    cv::resize(padded(cv::Rect(r.x + 64, r.y + 64, r.width, r.height)), resized,
               cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    const std::vector<float> expected = planesOf(resized, 1);
    ASSERT_EQ(std::memcmp(buffer.data() + k * expected.size(), expected.data(),
                          expected.size() * sizeof(float)),
              0)
        << "rect " << k;
  }

  // The normalising presets and the int8 elements, on a tensor large enough to be written by
  // the workers: every value is the preset's formula of its sample.
  constexpr int kLarge = 256;
  const float mean[3] = {0.485f, 0.456f, 0.406f}, deviation[3] = {0.229f, 0.224f, 0.225f};
  cv::Mat resized;
  cv::resize(bgr, resized, cv::Size(kLarge, kLarge), 0, 0, cv::INTER_LINEAR);
  std::vector<float> large(3 * kLarge * kLarge);
  for (int preset : {0, 2}) {
    ASSERT_TRUE(ta::getBatchInto(pic, {{0, 0, 322, 240}}, large.data(), large.size() * 4, 0,
                                 kLarge, 0, preset, nullptr, &ok)
                    .data);
    std::vector<int8_t> int8(large.size());
    ASSERT_TRUE(ta::getBatchInto(pic, {{0, 0, 322, 240}}, int8.data(), int8.size(), 2, kLarge, 0,
                                 preset, nullptr, &ok)
                    .data);
    size_t wrong = 0;
    for (int c = 0; c < 3; ++c) {  // R, G, B planes
      for (int i = 0; i < kLarge * kLarge; ++i) {
        const float v = resized.at<cv::Vec3b>(i / kLarge, i % kLarge)[2 - c];
        const float want = preset == 0 ? v / 255.0f : (v / 255.0f - mean[c]) / deviation[c];
        const size_t at = static_cast<size_t>(c) * kLarge * kLarge + i;
        if (std::memcmp(&large[at], &want, sizeof want) != 0) ++wrong;
        if (int8[at] != static_cast<int8_t>(std::lround(std::clamp(v / 255.0f, -1.0f, 1.0f) * 127.0f))) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << "preset " << preset;
  }
}

TEST(PlaneAccess, HeadersPointAtTheViewPlanes) {
  auto pic = gradientPicture(64, 32);
  ASSERT_TRUE(pic->setViewAbsolute(8, 4, 32, 16));
  const cv::cuda::GpuMat y = vision::cuda_access::y(pic);
  EXPECT_EQ(y.type(), CV_8UC1);
  EXPECT_EQ(y.cols, 32);
  EXPECT_EQ(y.rows, 16);
  EXPECT_EQ(y.step, pic->pitch());
  EXPECT_EQ(y.data, pic->lumaData());
  const cv::cuda::GpuMat uv = vision::cuda_access::uv(pic);
  EXPECT_EQ(uv.type(), CV_8UC2);
  EXPECT_EQ(uv.rows, 8);
  EXPECT_EQ(uv.data, pic->chromaData());
  const cv::Mat hy = vision::host_access::y(*pic);
  EXPECT_EQ(hy.at<uint8_t>(1, 2), pic->lumaData()[pic->pitch() + 2]);
  EXPECT_TRUE(vision::cuda_access::y(std::shared_ptr<const VisionPicture>()).empty());
}

}  // namespace
