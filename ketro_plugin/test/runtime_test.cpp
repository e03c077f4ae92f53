// The runtime components under the tracker: engine wrapper (generated and faulty engines), search
// decode, confidence and motion gate, tracker pool, trace lines and the plugin's utilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "KetroTestSupport.hpp"
#include "cuda_runtime_api.h"
#include "SwJsonDocument.h"
#include "ketro_plugin/EngineWrapper.hpp"
#include "ketro_plugin/KetroAlgo.hpp"
#include "ketro_plugin/KetroTrackerPool.hpp"
#include "ketro_plugin/KetroTrt.hpp"
#include "ketro_plugin/SearchDecodeCuda.hpp"
#include "ketro_plugin/Trace.hpp"

namespace {

namespace fs = std::filesystem;
using ketro_plugin::EngineWrapper;
using ketro_plugin::KetroTrackerPool;
using ketro_plugin::KetroTrt;
using ketro_plugin::TrackerOptions;
using ketro_plugin::detail::DecodeKernelResult;
using ketro_plugin::detail::SearchDecodeCuda;
using ketro_test::ScopedEnv;
using ketro_test::TempDir;

// Turns a throw into a comparable string, and an empty result means that nothing was thrown. That
// is how the 1024-cell case of the decode tests states success. An exception not derived from
// std::exception passes through and fails the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Repeating sawtooth with a period of 97 values. With start -1 and step 0.02 it climbs to 0.92 and
// restarts. As 97 is prime and divides neither 127 nor 288, successive image rows start at
// different phases: row 1 of a 127-wide template starts at index 30, value -0.4.
std::vector<float> ramp(size_t n, float start, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 97);
  return v;
}

// --- Engine wrapper ----------------------------------------------------------------------------

TEST(KetroEngineWrapper, LoadsTheColourEngine) {
  EngineWrapper w(ketro_test::colourEngineFile().string());
  EXPECT_EQ(w.template_size, 127);
  EXPECT_EQ(w.search_size, 288);
  EXPECT_EQ(w.score_size, 18);
  // Channels x side x side x 4 bytes per float: 3 x 127 x 127 x 4 = 193548, the figure the io
  // summary must also show below.
  EXPECT_EQ(w.template_bytes, 3u * 127 * 127 * 4);
  EXPECT_EQ(w.search_bytes, 3u * 288 * 288 * 4);
  EXPECT_EQ(w.cls_bytes, 18u * 18 * 4);
  EXPECT_EQ(w.reg_bytes, 4u * 18 * 18 * 4);
  EXPECT_EQ(w.info.template_bytes, w.template_bytes);
  EXPECT_EQ(w.info.precision_hint, "fp32");
  EXPECT_EQ(w.info.io_tensors, 4);
  EXPECT_EQ(w.info.profiling_verbosity, "layer_names_only");
  EXPECT_EQ(w.info.engine_file_bytes, fs::file_size(ketro_test::colourEngineFile()));
  EXPECT_NE(w.info.io_summary.find("template{mode=input dtype=fp32 loc=device dims=[1,3,127,127] "
                                   "bytes=193548 format="),
            std::string::npos)
      << w.info.io_summary;
  EXPECT_NE(w.info.io_summary.find(" reg{mode=output dtype=fp32 loc=device dims=[1,4,18,18]"),
            std::string::npos);
  // The host output vectors already have their full size after construction, before any inference:
  // 18 x 18 = 324 class values and 4 x 324 = 1296 box values.
  EXPECT_EQ(w.cls.size(), 324u);
  EXPECT_EQ(w.reg.size(), 1296u);
}

// Every refusal is a throw from the constructor, so no half-built wrapper is left behind. The
// messages are compared in full, which also fixes the order of the checks where an engine has more
// than one defect.
TEST(KetroEngineWrapper, RefusesEnginesItWouldReadWrongly) {
  TempDir tmp;
  const fs::path garbage = tmp.write("garbage.engine", "not a network at all");
  const fs::path missing = tmp.path() / "missing.engine";
  // A sparse file just above the limit: refused before it is read.
  const fs::path huge = tmp.write("huge.engine");
  fs::resize_file(huge, EngineWrapper::kMaxEngineFileBytes + 1);
  auto faulty = [](const char* name) {
    return ketro_test::modelPath(std::string("test/ketro_plugin/faulty/") + name).string();
  };
  const std::pair<std::string, std::string> cases[] = {
      {faulty("cls_two_channels.engine"), "Unexpected Ketro TensorRT tensor shape in "},
      // Rank before shape: the reg map is malformed too.
      {faulty("rank3_template.engine"), "Unexpected Ketro TensorRT tensor rank in "},
      {faulty("half_io.engine"), "Unexpected Ketro TensorRT tensor type in "},
      {missing.string(), "Could not open engine: "},
  };
  // For these cases the message is the prefix followed directly by the path, so one equality
  // covers the whole text. The garbage and oversized files carry a suffix after the path and are
  // compared separately.
  for (const auto& [path, prefix] : cases) {
    EXPECT_EQ(errorOf([&] { EngineWrapper w(path); }), prefix + path);
  }
  // This file exists and is small, so it gets past the open and size checks and fails at
  // deserialisation.
  EXPECT_EQ(errorOf([&] { EngineWrapper w(garbage.string()); }),
            "Failed to deserialize TensorRT engine: " + garbage.string() +
                " (likely built on another platform or TensorRT version)");
  EXPECT_EQ(errorOf([&] { EngineWrapper w(huge.string()); }),
            "Engine file too large: " + huge.string() + " (1073741825 bytes, limit 1073741824)");
}

// The steps build on one wrapper's state: the refused templates must come before the accepted one,
// because the search size checks can be reached only once a template is uploaded.
TEST(KetroEngineWrapper, InputChecksAndTimings) {
  EngineWrapper w(ketro_test::colourEngineFile().string());
  const std::vector<float> tmpl = ramp(3 * 127 * 127, -1.0f, 0.02f);
  const std::vector<float> search = ramp(3 * 288 * 288, -1.0f, 0.02f);
  // The template check comes first, whatever the search's size.
  EXPECT_EQ(errorOf([&] { w.infer_search_host({1.0f}); }), "Template input not uploaded");
  EXPECT_EQ(errorOf([&] { w.set_template(std::vector<float>(tmpl.size() - 1)); }),
            "Template input size mismatch");
  // A refused template leaves the flag down, so a later search still reports the missing template
  // instead of running on stale input.
  EXPECT_FALSE(w.template_uploaded);
  // The byte count is right here and the pointer is null. Both conditions share one message, so
  // the word "size" in it does not prove that the count was wrong.
  EXPECT_EQ(errorOf([&] { w.set_template_device(nullptr, w.template_bytes); }),
            "Template device input size mismatch");
  w.set_template(tmpl);
  EXPECT_TRUE(w.template_uploaded);
  // The total may include more than its two parts but never less. The 1e-9 only absorbs
  // floating-point rounding.
  EXPECT_GE(w.timings.template_total_ms,
            w.timings.template_copy_cpu_ms + w.timings.template_sync_ms - 1e-9);
  EXPECT_EQ(errorOf([&] { w.infer_search_device(nullptr, w.search_bytes); }),
            "Search device input size mismatch");
  EXPECT_EQ(errorOf([&] { w.infer_search_host(std::vector<float>(5)); }),
            "Search input size mismatch");

  w.infer_search_host(search);
  EXPECT_TRUE(w.timings_pending);
  // Copied before the download, because download_outputs_to_host() adds its own copy and wait
  // times to the same total.
  const double searchMs = w.timings.total_ms;
  EXPECT_NEAR(searchMs, w.timings.search_copy_cpu_ms + w.timings.enqueue_cpu_ms, 0.5);
  w.download_outputs_to_host();
  EXPECT_FALSE(w.timings_pending);
  // The total is a running sum over both calls: the search part saved above plus copy-out and
  // sync. Here the tolerance is rounding only, while the search part alone is allowed 0.5 ms of
  // untimed overhead.
  EXPECT_NEAR(w.timings.total_ms, searchMs + w.timings.copy_out_cpu_ms + w.timings.sync_ms, 1e-9);
  EXPECT_GT(w.timings.infer_gpu_ms, 0.0);
  EXPECT_FALSE(w.timings.search_from_device);
  EXPECT_EQ(w.cls.size(), 324u);
  EXPECT_EQ(w.reg.size(), 1296u);

  // From device memory: the same outputs.
  const std::vector<float> hostCls = w.cls;
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, w.search_bytes), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(device, search.data(), w.search_bytes, cudaMemcpyHostToDevice), cudaSuccess);
  w.infer_search_device(device, w.search_bytes);
  EXPECT_TRUE(w.timings.search_from_device);
  w.download_outputs_to_host();
  // Exact float equality is intended: the same template, search values and engine must give the
  // same bits, whichever way the search input arrives.
  EXPECT_EQ(w.cls, hostCls);
  // Freed after the download, so the memory stays valid for the enqueued inference that reads it.
  cudaFree(device);
}

// Several wrappers on several threads (the soak tool's pattern) give what they give one after
// the other.
TEST(KetroEngineWrapper, TwoThreadsEqualOneAfterTheOther) {
  const std::string path = ketro_test::colourEngineFile().string();
  const std::vector<float> tmplA = ramp(3 * 127 * 127, -1.0f, 0.02f);
  const std::vector<float> tmplB = ramp(3 * 127 * 127, 0.5f, -0.01f);
  const std::vector<float> search = ramp(3 * 288 * 288, -1.5f, 0.03f);
  std::vector<float> expected[2];
  {
    // One wrapper serves both templates here, so the reference also shows that a second template
    // fully replaces the first. The scope destroys this wrapper before the threads start.
    EngineWrapper w(path);
    w.infer(tmplA, search);
    expected[0] = w.cls;
    // Box values are appended to the class values, so one vector comparison covers both outputs.
    expected[0].insert(expected[0].end(), w.reg.begin(), w.reg.end());
    w.infer(tmplB, search);
    expected[1] = w.cls;
    expected[1].insert(expected[1].end(), w.reg.begin(), w.reg.end());
  }
  // One slot per thread, read only after both joins, so the counters need no lock or atomic.
  int mismatches[2] = {0, 0};
  // Each thread builds its own wrapper and shares nothing with the other but the constant inputs
  // and expected results. Repeating six times gives the two inferences a chance to overlap.
  auto run = [&](int k, const std::vector<float>& tmpl) {
    EngineWrapper w(path);
    for (int i = 0; i < 6; ++i) {
      w.infer(tmpl, search);
      std::vector<float> out = w.cls;
      out.insert(out.end(), w.reg.begin(), w.reg.end());
      if (out != expected[k]) ++mismatches[k];
    }
  };
  // std::thread copies its arguments unless they are wrapped. std::cref avoids copying the
  // template, and is valid because the vectors outlive both joins.
  std::thread a(run, 0, std::cref(tmplA));
  std::thread b(run, 1, std::cref(tmplB));
  a.join();
  b.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

// Messages below warning level are swallowed, while a warning reaches stderr with its prefix and a
// line end.
TEST(KetroEngineWrapper, LoggerDropsInfoAndVerbose) {
  ketro_plugin::TrtLogger logger;
  testing::internal::CaptureStderr();
  logger.log(nvinfer1::ILogger::Severity::kINFO, "info text");
  logger.log(nvinfer1::ILogger::Severity::kVERBOSE, "verbose text");
  logger.log(nvinfer1::ILogger::Severity::kWARNING, "warning text");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("info text"), std::string::npos);
  EXPECT_EQ(err.find("verbose text"), std::string::npos);
  EXPECT_NE(err.find("[TensorRT] warning text\n"), std::string::npos);
}

// --- Search decode -----------------------------------------------------------------------------

struct Grid {
  // Cell centres in row order: x follows the column, y the row. For an even n the two halves
  // cancel and the value is just stride x index. With n = 18 and stride 16, column 11 gives 16 x
  // (11 - 9) + 144 = 176. The halves are integer divisions, so an odd n would be offset.
  std::vector<float> x, y;
  cv::Mat window;
  explicit Grid(int n, int stride = 16) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        x.push_back(static_cast<float>(stride * (j - n / 2) + n * stride / 2));
        y.push_back(static_cast<float>(stride * (i - n / 2) + n * stride / 2));
      }
    }
    cv::createHanningWindow(window, cv::Size(n, n), CV_32F);
  }
};

// Several of these inputs break more than one rule, so the expected messages also pin the order of
// the checks.
TEST(KetroSearchDecode, ConfigurationChecks) {
  SearchDecodeCuda d;
  const Grid g18(18);
  // The limit is 1024 cells, a 32 x 32 grid. 1025 is the first count refused, and its window does
  // not match either, so the grid limit is tested before the window size.
  const std::vector<float> big(1025, 0.0f);
  const std::vector<float> max(1024, 0.0f);
  cv::Mat w32;
  cv::createHanningWindow(w32, cv::Size(32, 32), CV_32F);
  EXPECT_EQ(errorOf([&] { d.configure(big, big, w32); }), "Score grid too large for CUDA decode");
  EXPECT_EQ(errorOf([&] { d.configure(max, max, w32); }), "");
  // One empty grid counts as a mismatch. The "Empty grid" message needs both to be empty, as in
  // the next case.
  EXPECT_EQ(errorOf([&] { d.configure({}, g18.y, g18.window); }),
            "Grid sizes mismatch for CUDA decode");
  EXPECT_EQ(errorOf([&] { d.configure({}, {}, g18.window); }), "Empty grid for CUDA decode");
  EXPECT_EQ(errorOf([&] { d.configure(g18.x, g18.y, cv::Mat()); }), "Empty window for CUDA decode");
  EXPECT_EQ(errorOf([&] { d.configure(g18.x, g18.y, g18.window(cv::Rect(0, 0, 17, 18))); }),
            "Window size mismatch for CUDA decode");

  // Reconfiguring with the same count keeps the buffers and uploads the new values; a
  // non-continuous window is uploaded in cell order.
  d.configure(g18.x, g18.y, g18.window);
  // Kept to compare addresses: an equal pointer after the next configure() shows that the device
  // buffer was reused.
  float* const gridX = d.grid_x;
  cv::Mat wide(18, 20, CV_32F);
  for (int r = 0; r < 18; ++r) {
    // The value encodes its position as row x 100 + column, so an uploaded cell tells where it
    // came from.
    for (int c = 0; c < 20; ++c) wide.at<float>(r, c) = static_cast<float>(r * 100 + c);
  }
  // The view starts at column 1 and skips two columns per row. An upload that ignored the row step
  // would put 19 at index 18 (row 0, column 19), where the correct value is 101 (row 1, column 1
  // of the wide matrix).
  const cv::Mat view = wide(cv::Rect(1, 0, 18, 18));
  ASSERT_FALSE(view.isContinuous());
  d.configure(g18.x, g18.y, view);
  EXPECT_EQ(d.grid_x, gridX);
  std::vector<float> uploaded(324);
  ASSERT_EQ(cudaMemcpy(uploaded.data(), d.window, 324 * sizeof(float), cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(uploaded[0], 1.0f);
  EXPECT_EQ(uploaded[18], 101.0f);  // row 1, column 0
  EXPECT_EQ(uploaded[323], 1718.0f);
  const Grid g10(10);
  d.configure(g10.x, g10.y, g10.window);
  // A different cell count is accepted on the same object: 10 x 10 replaces 18 x 18.
  EXPECT_EQ(d.cells, 100);
}

// Feeds hand-made network outputs to the decoder, so that the winning cell and its box can be
// calculated by hand.
TEST(KetroSearchDecode, DecodeChecksAndResult) {
  constexpr int n = 18;
  const Grid g(n);
  std::vector<float> cls(n * n, -4.0f);
  std::vector<float> reg(4 * n * n, 30.0f);  // a 60 x 60 box on every cell's point
  // The best cell: row 7, column 11, box shifted right by 4 and 72 x 64.
  const int best = 7 * n + 11;
  cls[best] = 5.0f;
  // Distances from the cell's point to the box sides: the width is 32 + 40 = 72, the height 32 +
  // 32 = 64, and the centre moves by (40 - 32) / 2 = 4 to the right.
  reg[best] = 32.0f;              // left
  reg[n * n + best] = 32.0f;      // top
  reg[2 * n * n + best] = 40.0f;  // right
  reg[3 * n * n + best] = 32.0f;  // bottom
  float* dCls = nullptr;
  float* dReg = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dCls), cls.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&dReg), reg.size() * 4), cudaSuccess);
  cudaMemcpy(dCls, cls.data(), cls.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(dReg, reg.data(), reg.size() * 4, cudaMemcpyHostToDevice);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);

  SearchDecodeCuda d;
  auto decode = [&](int scoreSize, cudaStream_t s) {
    return d.decode(dCls, dReg, scoreSize, 288, 60.0f, 60.0f, 1.0f, 0.007f, 0.225f, 0.616f, s);
  };
  // Must run before the first configure(), as it checks a decoder without buffers.
  EXPECT_EQ(errorOf([&] { decode(n, stream); }),
            "CUDA decode buffers not configured for current score size");
  d.configure(g.x, g.y, g.window);
  EXPECT_EQ(errorOf([&] { decode(0, stream); }), "Invalid score size for CUDA decode");
  EXPECT_EQ(errorOf([&] { decode(-3, stream); }), "Invalid score size for CUDA decode");
  // 19 x 19 = 361 cells do not match the 324 configured, so the decoder refuses rather than read
  // past the output maps.
  EXPECT_EQ(errorOf([&] { decode(19, stream); }),
            "CUDA decode buffers not configured for current score size");
  EXPECT_EQ(errorOf([&] { decode(n, nullptr); }), "Invalid CUDA decode state");

  const DecodeKernelResult r = decode(n, stream);
  ASSERT_NE(r.valid, 0);
  // The class map holds raw values and the reported score is their sigmoid: 5 becomes about
  // 0.9933.
  const float sig = 1.0f / (1.0f + std::exp(-5.0f));
  EXPECT_NEAR(r.score, sig, 1e-6);
  // Offsets are measured from the centre of the 288-pixel search area. The cell lies at x = 176,
  // so dx = 176 + 4 - 144 = 36; dy = 112 - 144 = -32.
  EXPECT_NEAR(r.dx, g.x[best] + 4.0f - 144.0f, 1e-4);
  EXPECT_NEAR(r.dy, g.y[best] - 144.0f, 1e-4);
  // Peak is the best score over the mean of the whole map. The other 323 cells give about 0.018
  // each, so the mean is about 0.021 and the peak about 47.
  const float meanScore = (sig + (n * n - 1) / (1.0f + std::exp(4.0f))) / (n * n);
  EXPECT_NEAR(r.peak, sig / meanScore, 1e-3);
  // Shift and scale are relative to the 60 x 60 size passed in: hypot(36, 32) / 60 is about 0.80,
  // and sqrt(72 x 64) / 60 about 1.13.
  EXPECT_NEAR(r.shift, std::hypot(r.dx, r.dy) / 60.0f, 1e-5);
  EXPECT_NEAR(r.scale, std::sqrt(72.0f * 64.0f) / 60.0f, 1e-5);
  // The size moves towards the cell's box by the learning rate (times penalty and score).
  EXPECT_GT(r.width, 60.0f);
  EXPECT_LT(r.width, 72.0f);
  EXPECT_GT(d.total_ms, 0.0);
  EXPECT_GE(d.total_ms, d.sync_wait_ms);

  // No usable box anywhere: valid 0 comes back as it is.
  std::fill(reg.begin(), reg.end(), -5.0f);
  cudaMemcpy(dReg, reg.data(), reg.size() * 4, cudaMemcpyHostToDevice);
  EXPECT_EQ(decode(n, stream).valid, 0);
  cudaStreamDestroy(stream);
  cudaFree(dCls);
  cudaFree(dReg);
}

// --- Tracker: confidence, gate, geometry --------------------------------------------------------

class KetroGateTest : public ::testing::Test {
 protected:
  // One tracker serves the whole suite, so the engine is loaded once. SetUp() must therefore
  // restore whatever state a test changes.
  static void SetUpTestSuite() {
    tracker_ = new KetroTrt(ketro_test::colourEngineDir().string(), TrackerOptions());
  }
  static void TearDownTestSuite() {
    delete tracker_;
    tracker_ = nullptr;
  }
  void SetUp() override {
    // Puts the gate back to its starting state and the box to 50 x 50 at (100, 100). The pixel
    // limits expected in the tests depend on that size.
    tracker_->resetTrackingState_();
    tracker_->center = {100.0f, 100.0f};
    tracker_->size = {50.0f, 50.0f};
  }
  // A candidate `dx` pixels to the right of the current box.
  float step(float confidence, float dx = 0.0f) {
    const cv::Point2f c(tracker_->center.x + dx, tracker_->center.y);
    return tracker_->applyMotionGate_(c, tracker_->size, confidence);
  }
  static KetroTrt* tracker_;
};
KetroTrt* KetroGateTest::tracker_ = nullptr;

// The peak ratio scales the score: these cases give factors of 1 at 2.5, 0.75 at 0.5 and 0.85 at
// 1.4. The result is then held within 0 and 1, as the last two cases show.
TEST_F(KetroGateTest, Confidence) {
  EXPECT_FLOAT_EQ(tracker_->computeTrackingConfidence_(0.9f, 2.5f), 0.9f);
  EXPECT_FLOAT_EQ(tracker_->computeTrackingConfidence_(0.9f, 0.5f), 0.675f);
  EXPECT_NEAR(tracker_->computeTrackingConfidence_(0.9f, 1.4f), 0.765f, 1e-6);
  EXPECT_EQ(tracker_->computeTrackingConfidence_(-0.2f, 3.0f), 0.0f);
  EXPECT_EQ(tracker_->computeTrackingConfidence_(1.5f, 3.0f), 1.0f);
}

// The counts come from the default TrackerOptions, so changing the default lock or lost frame
// counts changes this test too.
TEST_F(KetroGateTest, LocksOnTheEighthAndLosesOnTheFifth) {
  for (int i = 1; i <= 8; ++i) {
    step(0.9f);
    EXPECT_EQ(tracker_->motion_state, i < 8 ? ketro_plugin::kSearching : ketro_plugin::kLocked)
        << "step " << i;
  }
  for (int i = 1; i <= 5; ++i) {
    // 0.5 lies below the 0.55 at which no move is allowed, so these steps count towards losing the
    // target.
    step(0.5f);
    EXPECT_EQ(tracker_->motion_state, i < 5 ? ketro_plugin::kLocked : ketro_plugin::kLost)
        << "step " << i;
  }
  // Lost: the first confident step keeps the box, the second moves it and reacquires.
  EXPECT_EQ(step(0.9f, 30.0f), 0.0f);
  EXPECT_FALSE(tracker_->gate_moved);
  EXPECT_FALSE(tracker_->reacquired);
  const float alpha = step(0.9f, 30.0f);
  EXPECT_GT(alpha, 0.0f);
  // The lower bound is the smaller of the proposed 30 pixels and 0.15 x 6 x 50 = 45, hence 30: the
  // reacquiring step follows practically the whole jump.
  EXPECT_GE(alpha * 30.0f, std::min(30.0f, 0.15f * 6.0f * 50.0f) - 1e-3f);
  EXPECT_TRUE(tracker_->reacquired);
  // Reacquiring leads back to searching, not to locked, so the target has to earn the lock again.
  EXPECT_EQ(tracker_->motion_state, ketro_plugin::kSearching);
  EXPECT_EQ(tracker_->reacquire_streak, 0);
}

TEST_F(KetroGateTest, AllowedMoveFollowsConfidence) {
  // An unchanged candidate is always followed outside the lost state.
  EXPECT_EQ(step(0.1f), 1.0f);
  // At the lost threshold nothing may move.
  EXPECT_EQ(step(0.55f, 5.0f), 0.0f);
  EXPECT_FALSE(tracker_->gate_moved);
  // Searching at full confidence: 0.20 x 50 = 10 pixels allowed.
  EXPECT_FLOAT_EQ(step(1.0f, 5.0f), 1.0f);
  // 20 pixels are proposed and 10 allowed, so the gate passes half of the move instead of refusing
  // it.
  EXPECT_FLOAT_EQ(step(1.0f, 20.0f), 0.5f);
}

TEST_F(KetroGateTest, GeometryHelpers) {
  // A box that fits is shifted inside with its size kept, not cut to the visible part.
  const cv::Rect2f a = KetroTrt::clampRectToFrame_(cv::Rect2f(-10, -10, 50, 50), 640, 480);
  EXPECT_EQ(a, cv::Rect2f(0, 0, 50, 50));
  // The width is first raised to the minimum of 1, which makes 640 - 1 = 639 the rightmost
  // position.
  const cv::Rect2f b = KetroTrt::clampRectToFrame_(cv::Rect2f(700, 10, 0.5f, 20), 640, 480);
  EXPECT_EQ(b, cv::Rect2f(639, 10, 1, 20));
  EXPECT_FLOAT_EQ(KetroTrt::change(0.5f), 2.0f);
  EXPECT_FLOAT_EQ(KetroTrt::sz(10.0f, 30.0f), std::sqrt(30.0f * 50.0f));
}

TEST(KetroTracker, NeedsInitialisationAndConfiguresItsGrid) {
  KetroTrt tracker(ketro_test::colourEngineDir().string(), TrackerOptions());
  const auto pic = ketro_test::picture(cv::Mat(96, 128, CV_8UC3, cv::Scalar(90, 90, 90)));
  EXPECT_EQ(errorOf([&] { tracker.track(pic, 1.0f, 1.0f); }), "Tracker is not initialized");
  // A refused initialize() leaves the object usable: the valid call further down succeeds on the
  // same tracker.
  EXPECT_EQ(errorOf([&] { tracker.initialize(nullptr, 1.0f, 1.0f, cv::Rect2f(1, 1, 5, 5)); }),
            "VisionPicture is null");
  EXPECT_EQ(tracker.engine_info().precision_hint, "fp32");
  tracker.initialize(pic, 1.0f, 1.0f, cv::Rect2f(10, 10, 30, 30));
  EXPECT_EQ(tracker.cfg.stride, 16);
  ASSERT_EQ(tracker.grid_x.size(), 324u);
  // The grid's first row runs from 0 to 272 in steps of 16, the same layout that the decode tests
  // build for themselves.
  for (int j = 0; j < 18; ++j) EXPECT_EQ(tracker.grid_x[static_cast<size_t>(j)], 16.0f * j);
  EXPECT_EQ(errorOf([&] { tracker.track(nullptr, 1.0f, 1.0f); }), "VisionPicture is null");
  EXPECT_EQ(errorOf([&] { KetroTrt t("/nonexistent/ketro", TrackerOptions()); }),
            "Ketro engine not found from /nonexistent/ketro");
}

// --- Tracker pool (off in this process unless KETRO_ENABLE_TRACKER_POOL was on at start) -----

TEST(KetroPoolOff, AcquireFindsNothingAndReleaseDestroys) {
  // The switch holds for the whole process, so this test and KetroPoolOn cannot both run in one
  // process; covering both takes two runs with different environments.
  if (ketro_plugin::trackerPoolEnabled()) GTEST_SKIP() << "pool enabled in this process";
  auto t = std::make_unique<KetroTrt>(ketro_test::colourEngineDir().string(), TrackerOptions());
  KetroTrackerPool::release("k", TrackerOptions(), std::move(t));
  EXPECT_EQ(KetroTrackerPool::size(), 0u);
  EXPECT_EQ(KetroTrackerPool::acquire("k", TrackerOptions()), nullptr);
}

TEST(KetroPoolOn, MatchesKeyAndOptionsAndStaysSmall) {
  if (!ketro_plugin::trackerPoolEnabled()) GTEST_SKIP() << "pool off in this process";
  const std::string dir = ketro_test::colourEngineDir().string();
  auto make = [&] { return std::make_unique<KetroTrt>(dir, TrackerOptions()); };
  // Float options match within a small tolerance, so a difference of 5e-7 still finds the tracker.
  // An integer option that differs by one does not.
  TrackerOptions near;
  near.context_amount += 5e-7f;
  TrackerOptions other;
  other.lock_confidence_frames += 1;

  auto t = make();
  // Kept for identity only: ownership moves into the pool, and the same address coming back proves
  // that the tracker was reused and not rebuilt.
  KetroTrt* const raw = t.get();
  KetroTrackerPool::release("K", TrackerOptions(), std::move(t));
  // Failed lookups must leave the pooled tracker in place, since the matching one below still
  // finds it. Keys are compared as plain text, so "K/" is not "K".
  EXPECT_EQ(KetroTrackerPool::acquire("K", other), nullptr);
  EXPECT_EQ(KetroTrackerPool::acquire("K/", TrackerOptions()), nullptr);
  std::unique_ptr<KetroTrt> back = KetroTrackerPool::acquire("K", near);
  EXPECT_EQ(back.get(), raw);
  // A successful acquire takes the tracker out of the pool, so two owners never share one.
  EXPECT_EQ(KetroTrackerPool::acquire("K", TrackerOptions()), nullptr);

  // One tracker per key and options, two in all: the newest stay.
  KetroTrackerPool::release("K", TrackerOptions(), std::move(back));
  // Same key and options: the new tracker replaces the pooled one instead of adding a second.
  KetroTrackerPool::release("K", TrackerOptions(), make());
  EXPECT_EQ(KetroTrackerPool::size(), 1u);
  KetroTrackerPool::release("L", TrackerOptions(), make());
  // The third distinct key exceeds the limit of two and pushes out the oldest, K.
  KetroTrackerPool::release("M", TrackerOptions(), make());
  EXPECT_EQ(KetroTrackerPool::size(), 2u);
  EXPECT_EQ(KetroTrackerPool::acquire("K", TrackerOptions()), nullptr);
  // Releasing a null tracker is ignored: it neither takes a place nor pushes out L or M.
  KetroTrackerPool::release("N", TrackerOptions(), nullptr);
  EXPECT_EQ(KetroTrackerPool::size(), 2u);
  // Taking both out also empties the pool, which is static and would otherwise carry trackers into
  // later tests.
  EXPECT_NE(KetroTrackerPool::acquire("L", TrackerOptions()), nullptr);
  EXPECT_NE(KetroTrackerPool::acquire("M", TrackerOptions()), nullptr);
  EXPECT_EQ(KetroTrackerPool::size(), 0u);
}

// --- Trace lines ----------------------------------------------------------------------------

TEST(KetroTrace, SwitchAndFormat) {
  auto captured = [](const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  };
  // The detail holds a newline, a tab and a carriage return. Each must become a space, so that one
  // event stays one line of output.
  auto emit = [] { ketro_plugin::trace::line("c.x", "ev", "a\nb\tc\rd"); };
  for (const char* off : {"0", "false", "FALSE", "off", "OFF", "no", "NO", ""}) {
    ScopedEnv env("KETRO_INIT_TRACE", std::string(off));
    EXPECT_EQ(captured(emit), "") << off;
  }
  {
    ScopedEnv env("KETRO_INIT_TRACE", std::nullopt);
    EXPECT_EQ(captured(emit), "");
  }
  // The off words are matched exactly, including case. "False" is not among them and therefore
  // switches tracing on.
  for (const char* on : {"1", "yes", "False", "On"}) {
    ScopedEnv env("KETRO_INIT_TRACE", std::string(on));
    const std::string line = captured(emit);
    EXPECT_EQ(line.rfind("[KetroTrace] ts=", 0), 0u) << on;
    EXPECT_NE(line.find(" component=c.x event=ev detail=a b c d\n"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
  {
    // With the environment saying off, the line can appear only because of the runtime switch:
    // either source is enough to turn tracing on.
    ScopedEnv env("KETRO_INIT_TRACE", std::string("0"));
    {
      // The mutex guards the runtime flag and is held just for the write. It is released before
      // line() is called, so a lock taken there on the same mutex cannot deadlock.
      std::lock_guard<std::mutex> lock(ketro_plugin::trace::configMutex());
      ketro_plugin::trace::runtimeConfig() = true;
    }
    const std::string line = captured([] { ketro_plugin::trace::line("c", "e", ""); });
    {
      std::lock_guard<std::mutex> lock(ketro_plugin::trace::configMutex());
      // The flag is global to the process; left on, it would make later tests trace.
      ketro_plugin::trace::runtimeConfig() = false;
    }
    // An empty detail drops the whole field, including the space before it.
    EXPECT_NE(line.find(" component=c event=e\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("detail="), std::string::npos);
  }
}

// The device line is decided once per process, at the first wrapper operation: with tracing off
// then, it never appears.
TEST(KetroTrace, DeviceLineOnlyWhenTracingAtTheFirstWrapperCall) {
  {
    ScopedEnv env("KETRO_INIT_TRACE", std::nullopt);
    // Makes sure that a wrapper operation has happened with tracing off before the traced part,
    // even when this test runs alone.
    EngineWrapper first(ketro_test::colourEngineFile().string());
  }
  ScopedEnv env("KETRO_INIT_TRACE", std::string("1"));
  testing::internal::CaptureStderr();
  {
    EngineWrapper later(ketro_test::colourEngineFile().string());
    later.set_template(std::vector<float>(later.template_bytes / 4, 0.0f));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Shows that tracing really was on for the second wrapper, so the missing device line below
  // means something.
  EXPECT_NE(err.find("component=trt.engine event=construct_ok detail=path="), std::string::npos);
  EXPECT_EQ(err.find("device_selected"), std::string::npos) << err;
}

// --- Plugin utilities -------------------------------------------------------------------------

TEST(KetroUtilities, RectanglesSizesAndAngles) {
  // A rectangle larger than the frame cannot keep its size and is cut to 40 x 30. The 10 x 10 one
  // in the next case fits and is only moved, to 40 - 10 = 30 and 30 - 10 = 20.
  EXPECT_EQ(KetroAlgo::fitRectInsidePreserveSize_(cv::Rect(-5, -5, 50, 50), 40, 30),
            cv::Rect(0, 0, 40, 30));
  EXPECT_EQ(KetroAlgo::fitRectInsidePreserveSize_(cv::Rect(35, 25, 10, 10), 40, 30),
            cv::Rect(30, 20, 10, 10));
  // The allowed range is the reference times the two factors, here 100 to 250. A zero reference
  // gives no range, so the value passes unchanged.
  EXPECT_DOUBLE_EQ(KetroAlgo::clampSizeFromReference(100, 300, 1.0, 2.5), 250.0);
  EXPECT_DOUBLE_EQ(KetroAlgo::clampSizeFromReference(100, 50, 1.0, 2.5), 100.0);
  EXPECT_DOUBLE_EQ(KetroAlgo::clampSizeFromReference(0, 50, 1.0, 2.5), 50.0);
  // The range includes -180 but not 180, so both ends of the circle map to one value.
  EXPECT_DOUBLE_EQ(KetroAlgo::normalizeAngle180(180.0), -180.0);
  EXPECT_DOUBLE_EQ(KetroAlgo::normalizeAngle180(-540.0), -180.0);
  // The short way across the wrap: +20 degrees, not -340.
  EXPECT_DOUBLE_EQ(KetroAlgo::shortestAngleDeltaDeg(170.0, -170.0), 20.0);
  EXPECT_TRUE(std::isnan(KetroAlgo::normalizeAngle180(NAN)));
  EXPECT_EQ(KetroAlgo::bboxToString(BBox{10, 20, 30, 40}), "[10,20,30,40]");
  EXPECT_STREQ(KetroAlgo::initPhaseName_(2), "waiting_alignment");
  EXPECT_STREQ(KetroAlgo::initPhaseName_(9), "unknown");
}

TEST(KetroUtilities, MetadataReaders) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  vision::VisionPicture::BaseMetadata meta;
  meta.setDouble(Keys::kPanDeg, 190.0);
  meta.setDouble(Keys::kTiltDeg, -5.0);
  meta.setDouble(Keys::kHfovDeg, 40.0);
  meta.setDouble(Keys::kVfovDeg, 22.5);
  // Stored as an unsigned 64-bit value on purpose: the flag reader must not depend on the integer
  // type the sender chose.
  meta.setUInt64(Keys::kQuillomarFollowMeEnabledCommand, 1);
  double pan = 0, tilt = 0, hfov = 0, vfov = 0;
  ASSERT_TRUE(KetroAlgo::tryReadViewGeometry_(meta, pan, tilt, hfov, vfov));
  EXPECT_DOUBLE_EQ(pan, -170.0);
  bool flag = false;
  EXPECT_TRUE(KetroAlgo::readMetadataFlag(meta, Keys::kQuillomarFollowMeEnabledCommand, flag));
  EXPECT_TRUE(flag);
  // Target right of and below the centre of a 1000 x 500 picture.
  ASSERT_TRUE(
      KetroAlgo::tryBuildPrepositionTarget_(meta, BBox{700, 300, 100, 100}, 1000, 500, pan, tilt));
  // The box centre (750, 350) lies 0.25 of the width right of the middle, which is 10 degrees. The
  // target is built on the raw 190 and gives 200, without the wrapping that the geometry reader
  // applies.
  EXPECT_DOUBLE_EQ(pan, 190.0 + 0.25 * 40.0);
  // The sign is reversed: 0.2 of the height below the middle lowers the tilt by 4.5 degrees, to
  // -9.5.
  EXPECT_DOUBLE_EQ(tilt, -5.0 - 0.2 * 22.5);
  meta.setDouble(Keys::kHfovDeg, 0.0);
  // A zero field of view is refused, as it cannot relate pixels to angles.
  EXPECT_FALSE(KetroAlgo::tryReadViewGeometry_(meta, pan, tilt, hfov, vfov));
  meta.setInt32(Keys::kPanDeg, 3);
  // Unlike the flag reader, this one does not convert: a pan stored as an integer is not found as
  // a double.
  EXPECT_FALSE(KetroAlgo::readFiniteMetadataDouble(meta, Keys::kPanDeg, pan));
}

}  // namespace

namespace {

// Applies the text to a default configuration, so any key left out keeps its default. The optional
// pointer receives what apply() reports as changed.
KetroConfig applied(const std::string& json, bool* changed = nullptr) {
  SwJsonDocument doc;
  SwString error;
  EXPECT_TRUE(doc.loadFromJson(json, error)) << error;
  KetroConfig cfg;
  const bool c = ketro_cfg::apply(doc, cfg);
  if (changed != nullptr) *changed = c;
  return cfg;
}

TEST(KetroConfigReader, KeysClampsAndPrecedence) {
  bool changed = true;
  const KetroConfig same = applied(R"({"misc": {"debug": false}, "unknown": {"x": 1}})", &changed);
  // Neither a key that repeats its default nor an unknown section counts as a change.
  EXPECT_FALSE(changed);
  EXPECT_EQ(same.engine_dir, "models/IA_engine/tracker/ketro_search288_fp16");

  // The overlays keys are read after their quality twins.
  const KetroConfig c = applied(R"({
      "quality": {"min_score": 0.9, "max_low_score_frames": 3, "hold_last_bbox_on_low_score": "yes"},
      "overlays": {"score_timeout_threshold": 0.6},
      "preposition": {"alignment_hold_frames": 50, "alignment_tol_norm": 0, "match_min_score": 0.4},
      "misc": {"debug_log_period": 0, "trace_enabled": 1},
      "target": {"class_id": 70000, "tracker_id": "12", "class_name": 5},
      "model": {"engine_dir": "models/other", "context_amount": "wide"}})",
                                &changed);
  EXPECT_TRUE(changed);
  EXPECT_FLOAT_EQ(c.score_timeout_threshold, 0.6f);
  EXPECT_EQ(c.score_timeout_frames, 3);
  EXPECT_TRUE(c.hold_last_bbox_on_low_score);
  // Out-of-range numbers are moved to the nearest limit, not refused: 50 becomes 10 here, and
  // below 0 becomes 0.001, a log period of 0 becomes 1 and class 70000 becomes 65535.
  EXPECT_EQ(c.alignment_hold_frames, 10);
  EXPECT_FLOAT_EQ(c.alignment_tol_norm, 0.001f);
  EXPECT_FLOAT_EQ(c.match_min_score, 0.4f);
  EXPECT_EQ(c.debug_log_period, 1);
  EXPECT_TRUE(c.trace_enabled);
  EXPECT_EQ(c.target_class_id, 65535);
  // Simple types are converted where they can be: the text "12" is read as a number, the number 5
  // as text, and "yes" and 1 as true.
  EXPECT_EQ(c.target_tracker_id, 12);
  EXPECT_EQ(c.target_class_name, "5");
  EXPECT_EQ(c.engine_dir, "models/other");
  EXPECT_FLOAT_EQ(c.context_amount, 0.5f);  // not a number: unchanged
}

}  // namespace
