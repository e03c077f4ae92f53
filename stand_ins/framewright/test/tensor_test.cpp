/*
 * Compares the tensors that the picture crop and batch calls produce with references worked out on
 * the CPU by OpenCV, and checks the plane headers against the picture's own pointers. Helpers fill
 * synthetic NV12 pictures from functions of the pixel position, so the expected bytes are known. A
 * test then asks for a tensor, confirms the ok flag, and walks plane, row and column beside the
 * reference. Depending on the route, the match asked for is a tolerance, exact bits or statistical
 * bounds. Plane order and the value preset are passed as integers: order 0 puts R first and 1 puts
 * B first; preset 0 divides by 255, 1 keeps 0..255 and 2 applies the ImageNet mean and deviation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/CudaAccess.hpp"
#include "vision/TensorAccess.hpp"

using vision::VisionPicture;
namespace ta = vision::tensor_access;

namespace {

// Luma rises by 4 per column and 1 per row, so a crop shifted by a pixel gives other values. The
// cast wraps above 255: in a 64 x 32 picture the last pixel is 4 * 63 + 31 = 283, stored as 27.
std::shared_ptr<VisionPicture> gradientPicture(uint32_t w, uint32_t h) {
  auto pic = VisionPicture::create(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pic->lumaData()[y * pic->pitch() + x] = uint8_t(4 * x + y);
  // One chroma row serves two luma rows and holds interleaved pairs, so it is as wide in bytes as
  // a luma row and uses the same pitch. This is why x steps by 2 and writes two bytes.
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
  // Each side is padded only by as much as the rectangle overhangs it. For {-8, -4, 24, 24} on a
  // 40 x 30 picture that is 8 left and 4 above; for {30, 20, 20, 20} it is 10 right and 10 below.
  const int left = std::max(0, -rect.x), top = std::max(0, -rect.y);
  const int right = std::max(0, rect.x + rect.width - bgr.cols);
  const int bottom = std::max(0, rect.y + rect.height - bgr.rows);
  cv::Mat padded;
  cv::copyMakeBorder(bgr, padded, top, bottom, left, right, cv::BORDER_CONSTANT, pad);
  // Padding on the left and top moves the picture's origin, so the rectangle moves by the same
  // amount: x = -8 becomes column 0 of the padded image.
  cv::Mat crop = padded(cv::Rect(rect.x + left, rect.y + top, rect.width, rect.height)).clone();
  cv::Mat resized;
  cv::resize(crop, resized, out, 0, 0, cv::INTER_LINEAR);
  // The channels are swapped only after padding, because the pad colour is given in BGR. A pad of
  // (10, 20, 30) therefore shows up as 30 in the first plane and 10 in the last.
  cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
  // Planar layout: sample (c, y, x) lies at (c * height + y) * width + x, so the whole R plane
  // comes before G and B.
  std::vector<float> chw(3 * out.area());
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        chw[(c * out.height + y) * out.width + x] =
            (resized.at<cv::Vec3b>(y, x)[c] / 255.0f - mean[c]) / sd[c];
  return chw;
}

// The three cases cover a region inside the picture that shrinks from 20 to 16, one over the top
// left corner that grows from 24 to 32, and one over the bottom right corner that keeps its size,
// where the padding is not blended by scaling.
TEST(TensorAccess, PaddedCropMatchesTheCpuReference) {
  auto pic = gradientPicture(40, 30);
  const struct {
    vision::Rect rect;
    int out;
  } cases[] = {{{5, 5, 20, 20}, 16}, {{-8, -4, 24, 24}, 32}, {{30, 20, 20, 20}, 20}};
  for (const auto& c : cases) {
    bool ok = false;
    const auto batch =
        ta::getCropFloat32Padded(pic, c.rect, c.out, c.out, 10, 20, 30, 0, 2, false, &ok);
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
  // Starts as true so that the check below proves the failing call itself clears the flag.
  bool ok = true;
  EXPECT_FALSE(
      ta::getCropFloat32Padded(nullptr, {0, 0, 4, 4}, 4, 4, 0, 0, 0, 0, 2, false, &ok).data);
  EXPECT_FALSE(ok);
  // The picture and region are valid here; only the preset, 7, is out of range, and the result
  // must carry no data.
  EXPECT_FALSE(ta::getCropFloat32Padded(pic, {0, 0, 4, 4}, 4, 4, 0, 0, 0, 0, 7, false, &ok).data);
}

// A crop {x0, y0, sx, sy} reads output pixel (u, v) from source position (x0 + sx * u, y0 + sy *
// v). The first crop, {0, 0, 1, 1}, is thus the identity and must return the converted pixels
// unchanged.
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
  // With x0 = -100 and sx = 0 the source column stays at -100 and is clamped to 0, while the row
  // is v + 2. Output row 0 therefore reads picture row 2, and output row 5 reads row 7, the last
  // one.
  EXPECT_FLOAT_EQ(second[0], bgr.at<cv::Vec3b>(2, 0)[2]);
  EXPECT_FLOAT_EQ(second[5 * 16 + 9], bgr.at<cv::Vec3b>(7, 0)[2]);

  const auto bgrOrder = ta::getAffineBatchFloat32(pic, {{0, 0, 1, 1}}, 16, 8, 1, 1, false, &ok);
  ASSERT_TRUE(ok);
  EXPECT_FLOAT_EQ(bgrOrder.data[3], bgr.at<cv::Vec3b>(0, 3)[0]) << "B plane first";
  EXPECT_FALSE(ta::getAffineBatchFloat32(pic, {}, 16, 8, 0, 1, false, &ok).data);
}

// The second value after the buffer size selects the element type: 0 is float, 1 half float and 2
// int8. The buffer is sized for the widest, 2 * 3 * 8 * 8 * 4 = 1536 bytes, and is reused, so each
// call's bytes must be checked before the next call overwrites them.
TEST(TensorAccess, BatchIntoTheCallersBufferInEachElementType) {
  auto pic = VisionPicture::create(32, 32);
  std::fill(pic->lumaData(), pic->lumaData() + pic->pitch() * 32, 255);
  // Chroma 128 is the neutral value, so with luma 255 each pixel converts to pure white and the
  // expected elements do not depend on plane order or scaling.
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
  // The previous call left the flag true, so false here comes from the refusal of the 100-byte
  // buffer.
  EXPECT_FALSE(ok);
}

// The tensors are computed from the part of the picture they need; they must equal what the
// whole picture gives, bit for bit, also where a region leaves the picture. (Batch regions
// wholly inside the picture on even coordinates take the NV12 route, tested below; these take
// the converted-region route.)
TEST(TensorAccess, TensorsEqualTheWholePictureComputationExactly) {
  auto pic = VisionPicture::create(322, 240);
  // These headers share the picture's memory, so filling them with noise fills the picture itself.
  // The upper bound of randu is exclusive, which gives 0..255. The BGR reference has to be taken
  // after both fills.
  cv::Mat luma(240, 322, CV_8UC1, pic->lumaData(), pic->pitch());
  cv::Mat chroma(120, 322, CV_8UC1, pic->chromaData(), pic->pitch());
  cv::randu(luma, 0, 256);
  cv::randu(chroma, 0, 256);
  const cv::Mat bgr = pic->getBGR();
  // Flattens a BGR image into consecutive float planes in the tensor's layout, so that a whole
  // crop can be compared with one memcmp.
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

  // In order: a crop inside the picture, one that starts beyond the top left, one that runs past
  // the bottom right, and one wholly to the right, where each sample comes from the last column.
  const std::vector<vision::AffineCrop> crops = {{100.3f, 50.7f, 1.7f, 1.3f},
                                                 {-40.0f, -10.0f, 2.0f, 2.0f},
                                                 {290.5f, 220.25f, 0.9f, 1.1f},
                                                 {5000.0f, 3.0f, 1.0f, 1.0f}};
  for (int order : {0, 1}) {
    bool ok = false;
    const auto batch = ta::getAffineBatchFloat32(pic, crops, 96, 80, order, 1, false, &ok);
    ASSERT_TRUE(ok);
    for (size_t k = 0; k < crops.size(); ++k) {
      const auto& c = crops[k];
      // The matrix maps output to source, which is why the inverse-map flag is needed below;
      // without it warpAffine would invert the matrix first and sample other positions.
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

  // The odd x of the first and last regions and the overhang of the second keep them off the NV12
  // route.
  const std::vector<vision::Rect> rects = {{1, 0, 321, 240}, {-30, 17, 200, 150}, {5, 3, 33, 21}};
  constexpr int kSide = 101;
  std::vector<float> buffer(rects.size() * 3 * kSide * kSide);
  bool ok = false;
  ta::getBatchInto(pic, rects, buffer.data(), buffer.size() * sizeof(float), 0, kSide, 1, 1,
                   nullptr, &ok);
  ASSERT_TRUE(ok);
  for (size_t k = 0; k < rects.size(); ++k) {
    const auto& r = rects[k];
    cv::Mat padded;
    // A border of 64 covers the largest overhang, 30 pixels, so one padded image layout serves the
    // three regions once they are shifted by 64: x = -30 becomes 34.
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
  cv::resize(bgr(cv::Rect(1, 0, 321, 240)), resized, cv::Size(kLarge, kLarge), 0, 0,
             cv::INTER_LINEAR);
  std::vector<float> large(3 * kLarge * kLarge);
  for (int preset : {0, 2}) {
    ASSERT_TRUE(ta::getBatchInto(pic, {{1, 0, 321, 240}}, large.data(), large.size() * 4, 0, kLarge,
                                 0, preset, nullptr, &ok)
                    .data);
    std::vector<int8_t> int8(large.size());
    ASSERT_TRUE(ta::getBatchInto(pic, {{1, 0, 321, 240}}, int8.data(), int8.size(), 2, kLarge, 0,
                                 preset, nullptr, &ok)
                    .data);
    size_t wrong = 0;
    for (int c = 0; c < 3; ++c) {  // R, G, B planes
      for (int i = 0; i < kLarge * kLarge; ++i) {
        // The reference is BGR while the tensor has R first, hence 2 - c.
        const float v = resized.at<cv::Vec3b>(i / kLarge, i % kLarge)[2 - c];
        const float want = preset == 0 ? v / 255.0f : (v / 255.0f - mean[c]) / deviation[c];
        const size_t at = static_cast<size_t>(c) * kLarge * kLarge + i;
        if (std::memcmp(&large[at], &want, sizeof want) != 0) ++wrong;
        // The int8 value does not depend on the preset: it is the sample scaled to 0..1, times 127
        // and rounded, so 128 gives 63.75 and is stored as 64. The loop counts mismatches so that
        // a failure reports one figure instead of thousands.
        if (int8[at] !=
            static_cast<int8_t>(std::lround(std::clamp(v / 255.0f, -1.0f, 1.0f) * 127.0f)))
          ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << "preset " << preset;
  }
}

// A picture whose luma and chroma are given as functions of the pixel (chroma of its 2 x 2
// block's top-left pixel).
template <typename Luma, typename Chroma>
std::shared_ptr<VisionPicture> nv12Picture(uint32_t w, uint32_t h, Luma luma, Chroma chroma) {
  auto pic = VisionPicture::create(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pic->lumaData()[y * pic->pitch() + x] = luma(x, y);
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w; x += 2) {
      // The callback expects luma coordinates, so the chroma row is doubled.
      const std::pair<uint8_t, uint8_t> uv = chroma(x, 2 * y);
      pic->chromaData()[y * pic->pitch() + x] = uv.first;
      pic->chromaData()[y * pic->pitch() + x + 1] = uv.second;
    }
  return pic;
}

// Regions inside the picture on even coordinates are resized as NV12 planes and converted
// afterwards. Against the whole-region conversion followed by the resize (the former route),
// per sample in levels of 0..255: where colour is smooth the two differ by the rounding of each
// step; at sharp colour edges the chroma, interpolated rather than repeated per 2 x 2 block,
// moves a few samples further (a bar edge of the 1080p case: up to 68 levels, 0.7 % of the
// samples more than 8 levels apart), and the mean stays below half a level.
TEST(TensorAccess, NV12RouteStaysCloseToTheConvertedRegion) {
  // The smooth cases bound the largest difference tightly. For the bars, a limit of 255 leaves the
  // largest difference open, and the mean and the far share do the checking.
  const struct {
    const char* name;
    std::shared_ptr<VisionPicture> pic;
    vision::Rect rect;
    double maxLevels, meanLevels, farShare;  // far: more than 8 levels apart
  } cases[] = {
      {"smooth 720p",
       nv12Picture(
           1280, 720, [](uint32_t x, uint32_t y) { return uint8_t(40 + (x + y) / 12); },
           [](uint32_t x, uint32_t y) {
             return std::make_pair(uint8_t(90 + x / 16), uint8_t(170 - y / 8));
           }),
       {0, 0, 1280, 720},
       2.0,
       0.2,
       0.0},
      {"bars and noise 1080p",
       nv12Picture(
           1920, 1080,
           [](uint32_t x, uint32_t y) {
             // Luma steps every 160 columns and chroma every 137, so most brightness and colour
             // edges fall in different places. The small modulo term adds noise of 0 to 22 levels.
             return uint8_t(((x / 160) * 37 + (x * 7 + y * 13) % 23) % 256);
           },
           [](uint32_t x, uint32_t) {
             const uint8_t bars[][2] = {{128, 128}, {16, 146}, {166, 16}, {54, 34},
                                        {202, 222}, {90, 240}, {240, 110}};
             const auto* b = bars[(x / 137) % 7];
             return std::make_pair(b[0], b[1]);
           }),
       {0, 0, 1920, 1080},
       255.0,
       0.6,
       0.015},
      {"smooth, part",
       nv12Picture(
           640, 480, [](uint32_t x, uint32_t y) { return uint8_t(30 + (x + 2 * y) / 8); },
           [](uint32_t x, uint32_t y) {
             return std::make_pair(uint8_t(100 + y / 8), uint8_t(150 - x / 10));
           }),
       {100, 60, 400, 300},
       2.0,
       0.2,
       0.0},
  };
  constexpr int kSide = 640;
  std::vector<float> tensor(3 * kSide * kSide);
  for (const auto& c : cases) {
    bool ok = false;
    ASSERT_TRUE(ta::getBatchInto(c.pic, {c.rect}, tensor.data(), tensor.size() * 4, 0, kSide, 1, 1,
                                 nullptr, &ok)
                    .data)
        << c.name;
    cv::Mat former;
    cv::resize(c.pic->getBGR()(cv::Rect(c.rect.x, c.rect.y, c.rect.width, c.rect.height)), former,
               cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    double worst = 0.0, sum = 0.0;
    size_t far = 0;
    for (int ch = 0; ch < 3; ++ch) {  // B, G, R planes (order 1)
      for (int i = 0; i < kSide * kSide; ++i) {
        // Order 1 keeps the planes in BGR, so the plane index matches the reference channel
        // directly, and preset 1 leaves the samples in levels.
        const double d = std::abs(tensor[size_t(ch) * kSide * kSide + i] -
                                  former.at<cv::Vec3b>(i / kSide, i % kSide)[ch]);
        worst = std::max(worst, d);
        sum += d;
        far += d > 8.0 ? 1 : 0;
      }
    }
    const double n = 3.0 * kSide * kSide;
    EXPECT_LE(worst, c.maxLevels) << c.name;
    EXPECT_LE(sum / n, c.meanLevels) << c.name;
    EXPECT_LE(far / n, c.farShare) << c.name;
    std::printf("%s: largest %.0f, mean %.3f, far %.4f %%\n", c.name, worst, sum / n,
                100.0 * far / n);
  }
}

// The NV12 route reads the region's own samples: a region of a picture gives the tensor of the
// same pixels as a picture of their own, in every element type. Each sample is the full-range
// conversion of the resized luma and chroma planes (16 pixels at a time, the row's tail one by
// one: the side is not a multiple of 16), and the presets and element types are the formulas
// of that sample.
TEST(TensorAccess, NV12RouteReadsTheRegionAndKeepsEachPresetsFormula) {
  auto whole = nv12Picture(
      320, 240, [](uint32_t x, uint32_t y) { return uint8_t((x * 5 + y * 3) % 251); },
      [](uint32_t x, uint32_t y) {
        return std::make_pair(uint8_t((x * 3 + y) % 241), uint8_t((x + y * 7) % 239));
      });
  const vision::Rect rect{42, 18, 200, 160};
  auto part = VisionPicture::create(200, 160);
  for (int y = 0; y < 160; ++y) {
    std::memcpy(part->lumaData() + y * part->pitch(),
                whole->lumaData() + (y + 18) * whole->pitch() + 42, 200);
    // Chroma is copied once per two rows. Since the region starts on even coordinates, byte offset
    // 42 begins a pair, and a row of 100 pairs is again 200 bytes; an odd start would split the
    // pairs.
    if (y % 2 == 0)
      std::memcpy(part->chromaData() + y / 2 * part->pitch(),
                  whole->chromaData() + (y + 18) / 2 * whole->pitch() + 42, 200);
  }
  // 232 = 14 * 16 + 8, so each row ends in a tail of 8 samples.
  constexpr int kSide = 232;  // large enough for the workers
  constexpr size_t kCount = 3 * kSide * kSide;
  for (int type : {0, 1, 2}) {
    const size_t bytes = kCount * (type == 0 ? 4 : type == 1 ? 2 : 1);
    std::vector<uint8_t> a(bytes), b(bytes);
    bool ok = false;
    ASSERT_TRUE(
        ta::getBatchInto(whole, {rect}, a.data(), bytes, type, kSide, 0, 0, nullptr, &ok).data);
    ASSERT_TRUE(
        ta::getBatchInto(part, {{0, 0, 200, 160}}, b.data(), bytes, type, kSide, 0, 0, nullptr, &ok)
            .data);
    EXPECT_EQ(a, b) << "element type " << type;
  }
  std::vector<float> raw(kCount), unit(kCount), imageNet(kCount);
  std::vector<int8_t> int8(kCount);
  bool ok = false;
  ta::getBatchInto(whole, {rect}, raw.data(), kCount * 4, 0, kSide, 0, 1, nullptr, &ok);
  ta::getBatchInto(whole, {rect}, unit.data(), kCount * 4, 0, kSide, 0, 0, nullptr, &ok);
  ta::getBatchInto(whole, {rect}, imageNet.data(), kCount * 4, 0, kSide, 0, 2, nullptr, &ok);
  // Asks for int8 with the ImageNet preset on purpose: the check below expects the plain scaled
  // value, with no mean or deviation applied.
  ta::getBatchInto(whole, {rect}, int8.data(), kCount, 2, kSide, 0, 2, nullptr, &ok);
  cv::Mat luma, chroma;
  cv::resize(
      cv::Mat(240, 320, CV_8UC1, whole->lumaData(), whole->pitch())(cv::Rect(42, 18, 200, 160)),
      luma, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
  // Viewed as two-channel pixels the chroma plane is 160 x 120, so the region halves to {21, 9,
  // 100, 80}. Both planes are resized straight to the output side, which gives each output pixel
  // its own luma and chroma sample.
  cv::resize(
      cv::Mat(120, 160, CV_8UC2, whole->chromaData(), whole->pitch())(cv::Rect(21, 9, 100, 80)),
      chroma, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, deviation[3] = {0.229f, 0.224f, 0.225f};
  size_t wrong = 0;
  for (size_t i = 0; i < kCount; ++i) {
    const int c = static_cast<int>(i / (kSide * kSide));  // R, G, B
    const int at = static_cast<int>(i % (kSide * kSide));
    const int y = luma.at<uint8_t>(at / kSide, at % kSide);
    const cv::Vec2b uv = chroma.at<cv::Vec2b>(at / kSide, at % kSide);
    const int d = uv[0] - 128, e = uv[1] - 128;
    // The factors are scaled by 65536 to match y << 16; 91881, for example, is about 1.402.
    const int terms[3] = {91881 * e, -22554 * d - 46802 * e, 116130 * d};  // R, G, B
    const float v = raw[i];
    // Adding 32768, half a unit, rounds the shift to nearest. With y = 100 and e = 20, R is
    // (6553600 + 1837620 + 32768) >> 16 = 128. The clamp follows the shift because the sum can be
    // negative or exceed 255.
    wrong += v != static_cast<float>(std::clamp(((y << 16) + terms[c] + 32768) >> 16, 0, 255));
    wrong += unit[i] != v / 255.0f;
    wrong += imageNet[i] != (v / 255.0f - mean[c]) / deviation[c];
    wrong += int8[i] != static_cast<int8_t>(std::lround(v / 255.0f * 127.0f));
  }
  EXPECT_EQ(wrong, 0u);
}

// The headers must describe the current view, not the whole picture, so the view is set before
// they are made. The step stays the full pitch because the rows of a 32-pixel view are still a
// whole picture row apart.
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
  // One element is a chroma pair, and the 16 view rows need 8 chroma rows.
  EXPECT_EQ(uv.type(), CV_8UC2);
  EXPECT_EQ(uv.rows, 8);
  EXPECT_EQ(uv.data, pic->chromaData());
  const cv::Mat hy = vision::host_access::y(*pic);
  EXPECT_EQ(hy.at<uint8_t>(1, 2), pic->lumaData()[pic->pitch() + 2]);
  // A null picture must give an empty header rather than be dereferenced.
  EXPECT_TRUE(vision::cuda_access::y(std::shared_ptr<const VisionPicture>()).empty());
}

}  // namespace
