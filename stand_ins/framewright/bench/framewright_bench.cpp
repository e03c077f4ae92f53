// Per-frame costs of the imaging layer at 1080p: the registry road a frame takes from capture to
// its consumers, and Painter overlays. Prints figures; never run by the tests.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "SwJsonObject.h"
#include "vision/Painter.hpp"
#include "vision/PanoramaRenderer.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/TensorAccess.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// Gives mean wall time per call in microseconds. The warm-up takes a tenth of the count plus one,
// so 500 iterations are preceded by 51 untimed calls and even a small count gets one. Both loops
// start at 0, so callbacks see the low indexes twice. The count divides the result and must not be
// zero.
template <typename Fn>
double perIterationUs(int iterations, Fn&& fn) {
  for (int i = 0; i < iterations / 10 + 1; ++i) fn(i);  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) fn(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

// Times the whole registry path as one figure, then two ways of copying a full NV12 frame for
// scale. Pool, contract, resolve plan and payload are built beforehand, so the first figure holds
// only what recurs with each frame.
void registryRoad() {
  vision::VisionPicturePool pool;
  if (!pool.configure(kWidth, kHeight, {8, 16, 2, 2000, 2000, "/bench:capture_output"})) {
    std::printf("pool configure failed\n");
    return;
  }
  auto& registry = vision::VisionPictureRegistry::instance("/bench");
  vision::RegistryContractProvider provider("/bench", "AlgoManager");
  provider.beginRefresh();
  // One string serves the declaration, the payload write and the payload read, so all three name
  // the same output. Changing it in one place alone would separate the reader from the writer.
  const std::string key = "AlgoManager/frame/csrt/detection/v1";
  provider.upsertFrameOutput("Csrt", "csrt", "detection.v1", key, 10, key, 30);
  provider.commit(false);
  vision::RegistryContractConsumer consumer("/bench");
  // The plan is compiled after the provider has committed its output and is then reused for the
  // whole run, so compiling it is not part of the per-frame cost.
  const auto plan = consumer.compileResolvePlan({{"Overlay", {{{{"detection.v1", false}}}}}});
  SwJsonObject detection;
  detection["x"] = SwJsonValue(0.25);
  detection["y"] = SwJsonValue(0.5);
  detection["score"] = SwJsonValue(0.9);
  const SwAny payload(detection);
  // Gathers something from the results of the timed work, so that the optimiser cannot treat those
  // results as unused.
  uint64_t checksum = 0;

  const int frames = 20000;
  const double road = perIterationUs(frames, [&](int i) {
    auto picture = pool.acquireWritable();                // acquire
    // The index is shifted by one so that the first frame carries timestamp 1 rather than 0.
    picture->setTimestamp(static_cast<uint64_t>(i) + 1);  // write timestamp and metadata
    vision::VisionPicture::BaseMetadata md;
    md.setDouble(vision::VisionPicture::BaseMetadata::Keys::kPanDeg, 1.5);
    picture->setBaseMetadata(std::move(md));
    const uint64_t id = registry.add(picture);              // register
    auto resolved = registry.get(id);                       // resolve by id
    provider.writeFramePayload(id, key, payload);           // write a payload
    const auto snapshot = consumer.resolveFrame(id, plan);  // the consumer's view of the frame
    const SwAny read = consumer.readFramePayload(id, key);  // read it
    checksum += resolved->getTimestamp() + read.isEmpty() + snapshot.inputsByType.size();
  });  // release at scope end
  // The road is in microseconds, so 20 us would print as 0.0200 ms and as 50x below 1 ms.
  std::printf(
      "registry road 1080p (acquire, write, register, resolve, payload write + snapshot +"
      " read, release): %.2f us/frame = %.4f ms/frame (%.0fx below 1 ms)\n",
      road, road / 1000.0, 1000.0 / road);

  // NV12 takes one and a half bytes per pixel: 1920 x 1080 = 2073600 bytes of luma, then 1036800
  // of interleaved chroma, 3110400 in all. The fill value has no bearing on the copy.
  std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2, 77);
  const double copy = perIterationUs(500, [&](int) {
    auto picture = pool.acquireWritable();
    // Chroma starts right after the luma plane. Its rows have the same pitch, since 960 two-byte
    // pairs also make 1920 bytes.
    picture->writeNv12(nv12.data(), kWidth, nv12.data() + kWidth * kHeight, kWidth);
  });
  std::printf("for comparison, copying a 1080p NV12 frame into a pooled picture: %.1f us\n", copy);
  const double host = perIterationUs(200, [&](int) {
    auto picture = vision::VisionPicture::fromNv12Host(nv12.data(), kWidth, kHeight, kWidth);
    checksum += picture->width();
  });
  std::printf("fromNv12Host 1080p (new shared-memory picture + copy): %.1f us\n", host);
  // Testing the sum and printing on the outcome makes it observable, which is what keeps the work
  // above from being optimised away.
  if (checksum == 42) std::printf(" ");
}

// Maps one picture once and draws everything through that mapping, so the figures leave out the
// cost of mapping. Drawings pile up on the same pixels from one test to the next. The guard is
// declared after the picture, backend and target, so it is destroyed before them.
void painter() {
  auto picture = vision::VisionPicture::create(kWidth, kHeight);
  auto backend = vision::createDefaultRenderBackend();
  auto target = picture->makeRenderTarget();
  IRenderBackend::Guard guard = backend->map(*target);
  Painter p(*backend);
  // A reference into the guard, so it is usable only while the guard lives.
  MappedNV12& view = guard.mapped;

  // Twenty boxes in a grid of five columns and four rows. The last, k = 19, starts at x = 1500 and
  // y = 800 and ends at 1706 x 950 at most, within the picture. The i % 7 term moves the grid by 0
  // to 6 pixels, so both odd and even columns are exercised.
  const double boxes = perIterationUs(500, [&](int i) {
    for (int k = 0; k < 20; ++k) {
      const int x = 60 + (k % 5) * 360 + (i % 7);
      const int y = 80 + (k / 5) * 240;
      p.setPenRGB(32, 255, 32);
      p.drawCornerBoxMapped(view, x, y, x + 200, y + 150, 3, 0.25f, 0.25f, 6);
      p.drawRectangleMapped(view, x + 10, y + 10, x + 190, y + 140, 2);
    }
  });
  std::printf("Painter: 20 corner boxes + 20 rectangles on 1080p: %.1f us/frame\n", boxes);

  // Ten boxes side by side, 10 pixels apart; the last spans x = 1450 to 1590. Being translucent,
  // they blend over what the previous iteration left.
  const double backgrounds = perIterationUs(500, [&](int) {
    for (int k = 0; k < 10; ++k) {
      p.setPenRGB(0, 0, 0);
      p.drawBackgroundMapped(view, 100 + 150 * k, 900, 240 + 150 * k, 1000, 0.5f, 4.0f, 1.0f);
    }
  });
  std::printf("Painter: 10 translucent rounded label backings (140x100): %.1f us/frame\n",
              backgrounds);

  // Layouts are computed here, outside the timed loop, so the next figure covers drawing alone.
  // The overlay-line test further down pays for layout as well.
  std::vector<Painter::PreparedTextDraw> labels(20);
  for (int k = 0; k < 20; ++k) {
    labels[k].x = 60 + (k % 5) * 360;
    labels[k].y = 60 + (k / 5) * 240;
    p.prepareTextLayout("id: " + std::to_string(k) + "\nclass: person\nscore: 0.93",
                        TextStyle{16, 0, 0}, &labels[k].layout);
  }
  const double prepared = perIterationUs(500, [&](int) {
    p.setPenRGB(255, 255, 255);
    p.drawPreparedTextBatchMapped(view, labels);
  });
  std::printf("Painter: 20 prepared 3-line labels (size 16): %.1f us/frame\n", prepared);

  // The number in the string changes with i, so consecutive frames never draw the same text.
  // Building the string is part of the measured time.
  const double text = perIterationUs(500, [&](int i) {
    for (int k = 0; k < 10; ++k) {
      p.drawTextMapped(view, 40, 40 + 60 * k,
                       "LAT 43.60" + std::to_string(i % 100) + " LON 1.44 ALT 1520 m",
                       TextStyle{32, 0, 0});
    }
  });
  std::printf("Painter: 10 overlay lines laid out and drawn each frame (size 32): %.1f us/frame\n",
              text);
}

// Wall-time figure for a slowly turning view. If the source or the load fails, this line is left
// out of the output and the program carries on.
void panorama() {
  auto source = vision::VisionPicture::create(4096, 1024);
  vision::PanoramaRenderer renderer;
  std::string error;
  if (!source || !renderer.load("bench", source, error)) return;
  vision::PanoramaView view;
  view.hfovDeg = 40.0;
  const double us = perIterationUs(30, [&](int i) {
    // Turns the view by 0.01 rad, about 0.57 degrees, per call, so successive calls ask for
    // different views.
    view.panRad = 0.01 * i;
    auto frame = renderer.render(kWidth, kHeight, view, error);
  });
  std::printf("PanoramaRenderer: one 1080p view of a 4096x1024 panorama: %.1f us/frame\n", us);
}

// Median over batches of the process's CPU time per call (every thread's, so OpenCV's workers
// count), in ms: wall time on a shared machine says more about the other loads.
template <typename Fn>
double cpuMsPerCall(Fn&& fn) {
  // Joins seconds and nanoseconds into milliseconds: 1 s and 500000000 ns give 1500. With several
  // threads busy, the difference between two readings can exceed the elapsed time.
  const auto cpuMs = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  // An odd number of batches gives the median a true middle element, index 3 of 7. With the
  // untimed call below, the callback runs 211 times per measurement, which matters to callbacks
  // that keep a counter.
  constexpr int kBatches = 7;
  constexpr int kCalls = 30;
  // One untimed call takes first-use costs, such as allocating buffers, out of the first batch.
  fn();
  std::vector<double> batches;
  for (int b = 0; b < kBatches; ++b) {
    const double start = cpuMs();
    for (int i = 0; i < kCalls; ++i) fn();
    batches.push_back((cpuMs() - start) / kCalls);
  }
  std::sort(batches.begin(), batches.end());
  return batches[kBatches / 2];
}

// The simulated cameras' renderer on a textured 5120 x 2560 panorama (the deployed worlds' size):
// CPU time per 1080p picture while the view moves every picture (the renderer's whole work) and
// while it holds (only the per-picture effects). With `check`, exits 1 when a moving view costs
// more than the 4 ms a 30 fps camera can spend beside the rest of the simulator.
// With `only`, just the cases whose name contains it (for a profile of one).
int panoramaCosts(bool check, const std::string& only) {
  auto source = vision::VisionPicture::create(5120, 2560);
  // Setup failures return 2, which keeps them apart from the 1 that reports a missed limit.
  if (!source) return 2;
  // These headers wrap the picture's own memory, so the random fill below writes straight into the
  // source. Chroma has half the rows but the same byte width, as U and V alternate.
  cv::Mat luma(2560, 5120, CV_8UC1, source->lumaData(), source->pitch());
  cv::Mat chroma(1280, 5120, CV_8UC1, source->chromaData(), source->pitch());
  // A fixed seed gives the same texture on each run, so figures can be compared. The upper bound
  // of randu is exclusive, so 256 yields bytes from 0 to 255.
  cv::theRNG().state = 7;
  cv::randu(luma, 0, 256);
  cv::randu(chroma, 0, 256);
  vision::PanoramaRenderer renderer;
  std::string error;
  if (!renderer.load("bench", source, error)) return 2;
  // A panStepDeg of 0 marks a held view, which is reported but not held to the time limit.
  struct Case {
    const char* name;
    double tiltDeg, hfovDeg, panStepDeg;
    bool infrared;
  };
  const Case cases[] = {
      {"day, level, 40 deg lens, panning 5 deg a picture", -5, 40, 5, false},
      {"day, looking down, 8 deg lens, panning 5 deg a picture", -90, 8, 5, false},
      {"day, 60 deg lens, tilting and panning", -30, 60, 2.5, false},
      {"infrared, level, 30 deg lens, panning 5 deg a picture", -5, 30, 5, true},
      {"day, held view", -5, 40, 0, false},
      {"infrared, held view", -5, 30, 0, true},
  };
  bool missed = false;
  for (const Case& c : cases) {
    // A plain substring match: "infrared" selects two of the six cases.
    if (std::string(c.name).find(only) == std::string::npos) continue;
    vision::PanoramaView view;
    view.tiltRad = c.tiltDeg * 3.14159265358979 / 180.0;
    view.hfovDeg = c.hfovDeg;
    view.colourCast = c.infrared ? 0 : 2;
    view.infrared = c.infrared ? 1 : 0;
    view.irNoise = c.infrared ? 0.05f : 0.0f;
    // Shared by both measurements of a case and not reset between them: the plain run renders
    // frames 1 to 211 and the vector run 212 to 422.
    int frame = 0;
    const auto costMs = [&](bool vector) {
      // The path is chosen before timing starts and stays set afterwards. The plain run comes
      // first, so each case leaves the vector path selected.
      vision::detail::usePanoramaVectorPath(vector);
      return cpuMsPerCall([&] {
        ++frame;
        view.frameIndex = static_cast<uint32_t>(frame);
        view.panRad = frame * c.panStepDeg * 3.14159265358979 / 180.0;
        // Picks out the tilting case by its tilt; -30 is exact in a double, so the equality holds.
        // The tilt then swings between -40 and -20 degrees.
        if (c.tiltDeg == -30) view.tiltRad = (-30 + 10 * std::sin(frame * 0.1)) * 3.14159 / 180.0;
        auto picture = renderer.render(kWidth, kHeight, view, error);
        if (!picture) std::printf("render failed: %s\n", error.c_str());
      });
    };
    const double plain = costMs(false);
    const double ms = costMs(true);
    const bool moving = c.panStepDeg > 0;
    // Judges the vector path alone, and exactly 4.0 ms still passes.
    const bool over = moving && ms > 4.0;
    // A miss is remembered rather than returned at once, so the remaining cases are still
    // measured.
    missed = missed || over;
    std::printf("PanoramaRenderer 1080p, %-56s %6.2f ms CPU (plain sampling %6.2f ms)%s\n", c.name,
                ms, plain, over ? "  MISSED: at most 4 ms" : "");
  }
  return check && missed ? 1 : 0;
}

// The tensor calls the detector and the tracker make per frame, side by side with the plain
// OpenCV work of the same shape (colour conversion, resize or warp, planes in float).
void tensors() {
  auto picture = vision::VisionPicture::create(kWidth, kHeight);
  cv::Mat luma(kHeight, kWidth, CV_8UC1, picture->lumaData(), picture->pitch());
  cv::Mat chroma(kHeight / 2, kWidth, CV_8UC1, picture->chromaData(), picture->pitch());
  cv::randu(luma, 0, 256);
  cv::randu(chroma, 0, 256);
  // A packed copy for the OpenCV reference: cvtColor wants NV12 as one image, here 1620 rows with
  // luma in rows 0 to 1079 and chroma below, whatever the picture's pitch.
  cv::Mat nv12(kHeight * 3 / 2, kWidth, CV_8UC1);
  luma.copyTo(nv12.rowRange(0, kHeight));
  chroma.copyTo(nv12.rowRange(kHeight, kHeight * 3 / 2));

  constexpr int kSide = 640;
  // Three planes of 640 x 640 floats. The calls below take the capacity in bytes, hence the size
  // times 4.
  std::vector<float> buffer(3 * kSide * kSide);
  const std::vector<vision::Rect> whole = {{0, 0, int32_t(kWidth), int32_t(kHeight)}};
  const double batch = perIterationUs(30, [&](int) {
    bool ok = false;
    vision::tensor_access::getBatchInto(picture, whole, buffer.data(), buffer.size() * 4, 0, kSide,
                                        1, 0, nullptr, &ok);
  });
  const double batchRef = perIterationUs(30, [&](int) {
    cv::Mat bgr, small;
    cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
    cv::resize(bgr, small, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    std::vector<cv::Mat> planes;
    cv::split(small, planes);
    // Each plane is converted into a header laid over the buffer, at offsets 0, 409600 and 819200.
    // Size and type already match, so OpenCV writes in place instead of allocating. The factor
    // 1/255 maps 255 to 1.0.
    for (int c = 0; c < 3; ++c)
      planes[c].convertTo(cv::Mat(kSide, kSide, CV_32F, buffer.data() + c * kSide * kSide), CV_32F,
                          1.0 / 255.0);
  });
  // A ratio below 1 means that getBatchInto is the quicker of the two.
  std::printf(
      "getBatchInto 1080p -> 640x640 f32: %.2f ms; cvtColor + resize + split: %.2f ms "
      "(ratio %.2f)\n",
      batch / 1000.0, batchRef / 1000.0, batch / batchRef);

  // The detector's call on a 720p camera: a whole picture takes the NV12 route (planes resized,
  // then converted); the same picture less its first column takes the converted-region route
  // (odd start), the former computation.
  {
    auto small = vision::VisionPicture::create(1280, 720);
    cv::randu(cv::Mat(720, 1280, CV_8UC1, small->lumaData(), small->pitch()), 0, 256);
    cv::randu(cv::Mat(360, 1280, CV_8UC1, small->chromaData(), small->pitch()), 0, 256);
    bool ok = false;
    // This local is a time and hides the NV12 image of the same name until the block ends.
    const double nv12 = cpuMsPerCall([&] {
      vision::tensor_access::getBatchInto(small, {{0, 0, 1280, 720}}, buffer.data(),
                                          buffer.size() * 4, 0, kSide, 1, 0, nullptr, &ok);
    });
    const double converted = cpuMsPerCall([&] {
      vision::tensor_access::getBatchInto(small, {{1, 0, 1279, 720}}, buffer.data(),
                                          buffer.size() * 4, 0, kSide, 1, 0, nullptr, &ok);
    });
    std::printf(
        "getBatchInto 720p -> 640x640 f32, CPU time of all threads: NV12 route %.2f ms, "
        "converted region %.2f ms\n",
        nv12, converted);
  }

  constexpr int kCrop = 192;
  // Origin, then source pixels per output pixel. The first crop reads x from 600 to 600 + 2 x 191
  // = 982. All three stay well inside the 1080p picture, so border handling plays no part.
  const std::vector<vision::AffineCrop> crops = {
      {600.0f, 300.0f, 2.0f, 2.0f}, {560.0f, 260.0f, 2.4f, 2.4f}, {640.0f, 340.0f, 1.6f, 1.6f}};
  const double affine = perIterationUs(50, [&](int) {
    bool ok = false;
    auto b = vision::tensor_access::getAffineBatchFloat32(picture, crops, kCrop, kCrop, 0, 1, false,
                                                          &ok);
  });
  std::vector<float> planesOut(3 * 3 * kCrop * kCrop);
  // The colour conversion runs once per call and is shared by the three crops. Values are not
  // scaled here and stay between 0 and 255.
  const double affineRef = perIterationUs(50, [&](int) {
    cv::Mat bgr;
    cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
    for (size_t k = 0; k < crops.size(); ++k) {
      const auto& c = crops[k];
      // Maps output to source, as x = x0 + sx * column. WARP_INVERSE_MAP tells OpenCV so; without
      // it the matrix would be inverted first and other pixels sampled.
      cv::Mat m = (cv::Mat_<double>(2, 3) << c.sx, 0.0, c.x0, 0.0, c.sy, c.y0);
      cv::Mat sampled;
      cv::warpAffine(bgr, sampled, m, cv::Size(kCrop, kCrop),
                     cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
      std::vector<cv::Mat> planes;
      cv::split(sampled, planes);
      for (int p = 0; p < 3; ++p)
        planes[p].convertTo(
            cv::Mat(kCrop, kCrop, CV_32F, planesOut.data() + (k * 3 + p) * kCrop * kCrop), CV_32F);
    }
  });
  std::printf(
      "getAffineBatchFloat32 3 x 192x192 from 1080p: %.2f ms; cvtColor + 3 x (warpAffine "
      "+ split): %.2f ms (ratio %.2f)\n",
      affine / 1000.0, affineRef / 1000.0, affine / affineRef);
}

// transformPicture (the stabiliser's warp of each frame) beside OpenCV's warpAffine of both
// planes, the former implementation, on the same pictures: CPU ms per frame, with one OpenCV
// thread and with the worker count the deployment sets (2).
void transforms() {
  // Shifts are in luma pixels and the rotation in degrees.
  struct Case {
    const char* label;
    double dx, dy, rotation;
  };
  const Case cases[] = {{"sub-pixel shift, 0.05 deg", 0.37, -2.71, 0.05},
                        {"sub-pixel shift, 0.5 deg", -3.2, 1.45, 0.5},
                        {"whole-pixel shift", 4.0, -3.0, 0.0},
                        {"turn of 5 deg", 1.5, 0.5, 5.0},
                        {"identity", 0.0, 0.0, 0.0}};
  std::printf("transformPicture, CPU ms per frame (former: warpAffine of both planes):\n");
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080)}) {
    auto picture = vision::VisionPicture::create(static_cast<uint32_t>(size.width),
                                                 static_cast<uint32_t>(size.height));
    // Both headers share the picture's memory, so the former method reads and writes the picture
    // itself. Chroma is a half-size image of two-channel pixels, which keeps each U with its V
    // while warping.
    cv::Mat y(size.height, size.width, CV_8UC1, picture->lumaData(), picture->pitch());
    cv::Mat uv(size.height / 2, size.width / 2, CV_8UC2, picture->chromaData(), picture->pitch());
    cv::randu(y, 0, 256);
    cv::randu(uv, 0, 256);
    cv::Mat ySrc, uvSrc;
    for (const Case& c : cases) {
      for (const int threads : {1, 2}) {
        // The setting is global to OpenCV, so it is made before both measurements and covers them
        // alike.
        cv::setNumThreads(threads);
        const double now =
            cpuMsPerCall([&] { picture->transformPicture(c.dx, c.dy, c.rotation, false, {}); });
        const double former = cpuMsPerCall([&] {
          cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(size.width / 2.0f, size.height / 2.0f),
                                              c.rotation, 1.0);
          // The matrix turns about the picture's centre; the shift is then added to its
          // translation column.
          m.at<double>(0, 2) += c.dx;
          m.at<double>(1, 2) += c.dy;
          // The clone is needed because copying a Mat shares its data, and m must keep its full
          // translation for luma. At half scale the rotation terms stay the same and only the
          // translation halves: the whole-pixel case moves luma by 4, -3 and chroma by 2, -1.5.
          cv::Mat mc = m.clone();
          mc.at<double>(0, 2) /= 2.0;
          mc.at<double>(1, 2) /= 2.0;
          // warpAffine cannot work in place, so the source is copied first, and that copy counts
          // towards the former cost. The output returns to the picture, so the next call warps
          // this one's result.
          y.copyTo(ySrc);
          uv.copyTo(uvSrc);
          cv::warpAffine(ySrc, y, m, y.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
          // 128 is neutral chroma; with luma 0, the uncovered edges become black instead of
          // tinted.
          cv::warpAffine(uvSrc, uv, mc, uv.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                         cv::Scalar(128, 128));
        });
        std::printf("  %4dx%-4d %-26s OpenCV threads %d: %6.3f ms, former %6.3f ms (%.1fx)\n",
                    size.width, size.height, c.label, threads, now, former,
                    now > 0 ? former / now : 0.0);
      }
    }
  }
  // A negative count restores OpenCV's default, so that the benchmarks main runs afterwards are
  // not left with two threads.
  cv::setNumThreads(-1);
}

}  // namespace

// The first argument picks one group; with none, or an unknown one, the whole set runs. The
// "panorama" group runs the detailed CPU costs, while the full run takes the short wall-time test
// instead. Only the "panorama" group can return a non-zero status.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "tensors") {
    tensors();
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "panorama") {
    const bool check = argc > 2 && std::string(argv[2]) == "--check";
    // The case filter follows the optional flag: in "panorama --check infrared" it is argument 3,
    // in "panorama infrared" argument 2.
    const int next = check ? 3 : 2;
    return panoramaCosts(check, argc > next ? argv[next] : "");
  }
  if (argc > 1 && std::string(argv[1]) == "transforms") {
    transforms();
    return 0;
  }
  transforms();
  tensors();
  registryRoad();
  painter();
  panorama();
  return 0;
}
