// The TensorRT backbones on generated engines: engine shapes and refusals, the process-wide
// engine cache, patch uploads, the batched -> parallel -> sequential extraction, GPU
// classification with its weight-upload cache, and the direct first-frame path in the deferred
// stream mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "atom_scene.hpp"
#include "backend_peer.hpp"
#include "cuda_runtime_api.h"
#include "gpu_layer/TestModes.hpp"
#include "test_support.hpp"
#include "tracking_runtime/random_seed.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
namespace fs = std::filesystem;
namespace gt = gpu_layer::testing;
using atom::CudaRuntimeBackend;
using Peer = atom::CudaRuntimeBackendTestPeer;
using Config = atom::NativeCppBackend::Config;

namespace {

// The number of scales decides how many patches a frame needs, and so the expected batch size or
// number of backbones. The default of three gives a batch of 3 on the dynamic engine, or three
// backbones of batch 1 on the static one.
Config config_for(const std::string& engine, std::vector<float> scales = {0.95f, 1.0f, 1.05f}) {
  Config c = atom_test::plugin_config();
  c.trt_engine_path = engine;
  c.search_scales = std::move(scales);
  return c;
}

using atom_test::TempDir;

// 192 by 192 with three channels is the input the backbones accept; PatchUploadRules shows other
// shapes being refused. Different seeds keep the patches apart, so that swapped results would
// show.
cv::Mat patch(uint64_t seed) {
  return atom_test::texture(cv::Size(192, 192), seed, 3.0, 50.0);
}

// Reports only the first cache line in the log, or an empty string if there is none, so it suits
// logs of a single load.
std::string cache_state(const std::string& log) {
  std::smatch m;
  return std::regex_search(log, m, std::regex("cache=(hit|miss)")) ? m[1].str() : "";
}

}  // namespace

TEST(AtomBackbone, EngineShapesAndRefusals) {
  TempDir dir;
  const fs::path garbage = dir.path / "garbage.engine";
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // backend opens it.
  std::ofstream(garbage) << "this is not an engine";
  const fs::path huge = dir.path / "huge.engine";
  {
    std::ofstream(huge).put('x');
    // Gives a length of 1073741825 bytes, one more than 1 GiB. The byte written above only serves
    // to create the file, which resize_file needs.
    fs::resize_file(huge, (1ull << 30) + 1);  // sparse: no disk used
  }
  // backbones counts the main one plus its workers. In the refused rows the four numbers are 0 and
  // are not read, because the loop moves on before using them.
  struct Case {
    std::string engine;
    std::vector<float> scales;
    bool ok;
    std::string error;  // expected error (prefix) on failure
    int backbones, batch, preferred_channels, preferred_side;
  };
  // An engine with a dynamic batch takes all scales in one backbone, so two scales give batch 2. A
  // static batch of 1 needs one backbone for each scale, so two scales give two backbones.
  const Case cases[] = {
      {atom_test::model("image_features_dynamic.engine"),
       {0.95f, 1.0f, 1.05f},
       true,
       "",
       1,
       3,
       19,
       24},
      {atom_test::model("image_features_static1.engine"),
       {0.95f, 1.0f, 1.05f},
       true,
       "",
       3,
       1,
       19,
       24},
      {atom_test::model("image_features_static1.engine"), {0.95f, 1.05f}, true, "", 2, 1, 19, 24},
      {atom_test::model("image_features_static1.engine"), {1.0f}, true, "", 1, 1, 19, 24},
      {atom_test::model("image_features_one_output.engine"), {1.0f}, true, "", 1, 1, 19, 24},
      {atom_test::model("image_features_three_outputs.engine"),
       {0.95f, 1.0f},
       true,
       "",
       1,
       2,
       19,
       24},
      {atom_test::model("image_features_rank3.engine"),
       {1.0f},
       false,
       "failed to set TensorRT input shape",
       0,
       0,
       0,
       0},
      {garbage.string(),
       {1.0f},
       false,
       "failed to deserialize TensorRT engine: " + garbage.string(),
       0,
       0,
       0,
       0},
      {huge.string(),
       {1.0f},
       false,
       "TensorRT backbone engine too large: " + huge.string(),
       0,
       0,
       0,
       0},
      {(dir.path / "missing.engine").string(),
       {1.0f},
       false,
       "TensorRT backbone engine not found: " + (dir.path / "missing.engine").string(),
       0,
       0,
       0,
       0},
      {"", {1.0f}, false, "TensorRT backbone engine path is empty", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CudaRuntimeBackend backend(config_for(c.engine, c.scales));
    Peer p(backend);
    std::string error;
    EXPECT_EQ(p.init_runtime(&error), c.ok) << c.engine << ": " << error;
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
      // A refused engine must leave no half-built backbone behind. The forward pass below needs
      // one, hence the continue.
      EXPECT_EQ(p.backbone(), nullptr);
      continue;
    }
    ASSERT_NE(p.backbone(), nullptr);
    EXPECT_EQ(1 + static_cast<int>(p.workers().size()), c.backbones) << c.engine;
    EXPECT_EQ(p.backbone()->batch, c.batch) << c.engine;
    // A single patch must also work on a backbone whose batch is 3, and it gives one map of 19
    // channels by 24 by 24.
    const auto map = p.forward(patch(1), &error);
    ASSERT_TRUE(map.defined()) << error;
    EXPECT_EQ(map.channels, c.preferred_channels);
    EXPECT_EQ(map.height, c.preferred_side);
    EXPECT_EQ(map.width, c.preferred_side);
  }
}

TEST(AtomBackbone, EngineCacheKeysAndRaces) {
  TempDir dir;
  const fs::path engine = dir.path / "cached.engine";
  // The cache lasts as long as the process, so the test loads a copy under a fresh path. The
  // shared model path may already have been loaded by another test, and then the first load would
  // not be a miss.
  fs::copy_file(atom_test::model("image_features_dynamic.engine"), engine);
  // The backend is destroyed when the lambda returns, so a hit on the next call shows that the
  // cached engine outlives the backend that loaded it.
  auto load = [](const std::string& path) {
    CudaRuntimeBackend backend(config_for(path));
    Peer p(backend);
    testing::internal::CaptureStderr();
    std::string error;
    const bool ok = p.init_runtime(&error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << error;
    return cache_state(log);
  };
  EXPECT_EQ(load(engine.string()), "miss");
  EXPECT_EQ(load(engine.string()), "hit");
  // Another text for the same file is another key.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  EXPECT_EQ(load("./cached.engine"), "miss");
  // The working directory belongs to the whole process, so it is put back before anything else
  // resolves a relative path.
  fs::current_path(cwd);
  // A cached engine whose file went away is not found.
  fs::remove(engine);
  {
    CudaRuntimeBackend backend(config_for(engine.string()));
    std::string error;
    // This path was loaded twice above, so the refusal shows that a cache entry does not stand in
    // for a file that is gone.
    EXPECT_FALSE(Peer(backend).init_runtime(&error));
    EXPECT_EQ(error, "TensorRT backbone engine not found: " + engine.string());
  }
  // Two threads loading one new path: both succeed, one engine is inserted.
  const fs::path shared = dir.path / "shared.engine";
  fs::copy_file(atom_test::model("image_features_dynamic.engine"), shared);
  CudaRuntimeBackend a(config_for(shared.string())), b(config_for(shared.string()));
  bool ok_a = false, ok_b = false;
  // Capturing covers the whole process, so it starts before the threads do and ends after both
  // have joined. Each thread writes only its own flag, which is read after the join.
  testing::internal::CaptureStderr();
  std::thread ta([&] { ok_a = Peer(a).init_runtime(nullptr); });
  std::thread tb([&] { ok_b = Peer(b).init_runtime(nullptr); });
  ta.join();
  tb.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok_a && ok_b);
  size_t misses = 0;
  // The log holds lines from two loads, so every miss is counted instead of taking the first
  // match. Whichever thread wins, the result must be one miss and one hit.
  for (size_t at = log.find("cache=miss"); at != std::string::npos;
       at = log.find("cache=miss", at + 1))
    ++misses;
  EXPECT_EQ(misses, 1u) << log;
  EXPECT_NE(log.find("cache=hit"), std::string::npos) << log;
  // Comparing the entries themselves rules out two equal engines loaded side by side.
  EXPECT_EQ(Peer(a).backbone()->engine_entry, Peer(b).backbone()->engine_entry);
}

TEST(AtomBackbone, PatchUploadRules) {
  CudaRuntimeBackend backend(config_for(atom_test::model("image_features_dynamic.engine")));
  Peer p(backend);
  ASSERT_TRUE(p.init_runtime(nullptr));
  std::string error;
  EXPECT_FALSE(p.forward(cv::Mat(100, 192, CV_8UC3, cv::Scalar::all(1)), &error).defined());
  EXPECT_EQ(error, "TensorRT input patch has invalid size or type");
  EXPECT_FALSE(p.forward(cv::Mat(192, 192, CV_8UC1, cv::Scalar::all(1)), &error).defined());
  EXPECT_EQ(error, "TensorRT input patch has invalid size or type");
  // The count is taken before the oversized request and compared after it, to prove that four
  // patches against a capacity of three are refused before any inference is queued.
  const uint64_t enqueues = gt::callCount("IExecutionContext::enqueueV3");
  EXPECT_FALSE(p.forward_batched({patch(1), patch(2), patch(3), patch(4)}, &error).defined());
  EXPECT_EQ(error, "TensorRT batch request exceeds allocated batch capacity");
  EXPECT_EQ(gt::callCount("IExecutionContext::enqueueV3"), enqueues);
  // A view into a larger image (row step above width x 3) goes up row by row.
  const cv::Mat big = atom_test::texture(cv::Size(400, 300), 9, 3.0, 50.0);
  // A row of the view holds 192 x 3 = 576 bytes, but the next row starts 400 x 3 = 1200 bytes
  // further on. Copying the view as one block would pick up pixels to its right; the clone has no
  // such gaps and serves as the reference.
  const cv::Mat view = big(cv::Rect(17, 33, 192, 192));
  ASSERT_FALSE(view.isContinuous());
  const auto from_view = p.forward(view, &error);
  const auto from_copy = p.forward(view.clone(), &error);
  ASSERT_TRUE(from_view.defined() && from_copy.defined());
  EXPECT_EQ(from_view.data, from_copy.data);
}

TEST(AtomBackbone, ExtractionFallsBackBatchedParallelSequential) {
  const std::vector<cv::Mat> patches{patch(1), patch(2), patch(3)};
  struct Case {
    std::string engine;
    std::string first_failure;
  };
  // With three patches, the dynamic engine starts with the batched pass and the static one with
  // the parallel pass, so the two rows cover both ways into the sequential pass.
  const Case cases[] = {
      {atom_test::model("image_features_dynamic.engine"), "TRT batched forward failed at offset 0"},
      {atom_test::model("image_features_static1.engine"),
       "TRT parallel forward launch failed at offset 0"},
  };
  for (const Case& c : cases) {
    CudaRuntimeBackend backend(config_for(c.engine));
    Peer p(backend);
    ASSERT_TRUE(p.init_runtime(nullptr));
    std::vector<CudaRuntimeBackend::FeatureMap> single;
    // One-patch passes give the reference that both the undisturbed extraction and the fallback
    // must match exactly.
    for (const cv::Mat& m : patches) single.push_back(p.forward(m, nullptr));
    const auto clean = p.extract_batched(patches);
    ASSERT_EQ(clean.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(clean[i].data, single[i].data) << c.engine << " " << i;
    // Fails only the first enqueue from here on, so the fast pass breaks at offset 0 and the
    // sequential pass that follows can finish.
    gt::failCall("IExecutionContext::enqueueV3", 1, 1);
    testing::internal::CaptureStderr();
    const auto fallen = p.extract_batched(patches);
    const std::string log = testing::internal::GetCapturedStderr();
    gt::clearFaults();
    EXPECT_NE(log.find(c.first_failure), std::string::npos) << log;
    ASSERT_EQ(fallen.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(fallen[i].data, single[i].data) << c.engine << " " << i;
    // The sequential pass keeps what it had before a failing patch.
    gt::failCall("IExecutionContext::enqueueV3", 1, 1);  // batched or parallel
    // Enqueue 1 is the failed fast pass and 2 is the first patch, so 3 is the second patch. The
    // pass stops there, which leaves the third patch undefined as well.
    gt::failCall("IExecutionContext::enqueueV3", 3, 1);  // the second patch of the sequential pass
    testing::internal::CaptureStderr();
    const auto partial = p.extract_batched(patches);
    testing::internal::GetCapturedStderr();
    gt::clearFaults();
    // The result keeps one slot for each patch even after a failure, so an index still refers to
    // the same patch.
    ASSERT_EQ(partial.size(), 3u);
    EXPECT_TRUE(partial[0].defined());
    EXPECT_FALSE(partial[1].defined());
    EXPECT_FALSE(partial[2].defined());
  }
}

TEST(AtomBackbone, GpuClassificationMatchesHostAndUploadsOnlyChanges) {
  atom::set_fixed_random_seed(5u);
  for (const char* engine : {"image_features_dynamic.engine", "image_features_static1.engine"}) {
    const atom_test::Scene scene(21);
    const cv::Mat frame = scene.frame(700, 400);
    CudaRuntimeBackend backend(config_for(atom_test::model(engine)));
    Peer p(backend);
    std::string error;
    // Classification needs a projection and a filter, and the first frame supplies them.
    ASSERT_TRUE(backend.initialize(frame, cv::Rect(700, 400, 80, 60), &error)) << error;
    // Four patches are one more than the batch of three, or the three static backbones, can take
    // at once, so the work has to be split.
    const std::vector<cv::Mat> patches{patch(1), patch(2), patch(3), patch(4)};
    std::vector<cv::Mat> responses;
    std::vector<CudaRuntimeBackend::FeatureMap> projected;
    atom::GpuTrackTimings timings;
    ASSERT_TRUE(p.classify_patches(patches, &responses, &projected, &timings, &error)) << error;
    ASSERT_EQ(responses.size(), 4u);
    for (size_t i = 0; i < patches.size(); ++i) {
      // The host reference runs the same steps one at a time: forward, project, classify.
      const auto host = p.project(p.forward(patches[i], nullptr));
      const cv::Mat expected = p.classify(host);
      // The tolerance grows with the response: with a largest absolute value of 0.5 it is 1e-3 x
      // 1.5 = 0.0015.
      EXPECT_LT(cv::norm(responses[i], expected, cv::NORM_INF),
                1e-3 * (1 + cv::norm(expected, cv::NORM_INF)))
          << engine << " patch " << i;
      EXPECT_EQ(projected[i].channels, host.channels);
    }
    // Each backbone counts its own uploads, so the sum includes the workers as well as the main
    // one.
    auto uploads = [&] {
      int64_t n = p.backbone()->weight_uploads;
      for (auto& w : p.workers()) n += w->weight_uploads;
      return n;
    };
    // The first classification has already brought the backbones up to date, so a second one with
    // an unchanged filter must upload nothing.
    const int64_t before = uploads();
    ASSERT_TRUE(p.classify_patches(patches, &responses, nullptr, &timings, &error));
    EXPECT_EQ(uploads(), before);
    EXPECT_EQ(timings.upload_weights_gpu, 0.0f);
    {
      // The filter and its version change together under the trainer's mutex. The new version
      // marks the weights already on the GPU as out of date.
      std::lock_guard<std::mutex> lock(p.filter_trainer_mutex());
      p.filter()[0] += 0.5f;
      ++p.filter_version();
    }
    ASSERT_TRUE(p.classify_patches(patches, &responses, nullptr, &timings, &error));
    // Each backbone uploads the changed filter once, however many patches it handles: one upload
    // on the dynamic engine, which has no workers, and three on the static one.
    EXPECT_EQ(uploads(), before + 1 + static_cast<int64_t>(p.workers().size())) << engine;
    std::vector<cv::Mat> none;
    EXPECT_FALSE(p.classify_patches(patches, nullptr, nullptr, nullptr, &error));
    EXPECT_EQ(error, "null GPU response output");
  }
  // The fixed seed is global, so it is cleared for the tests that follow.
  atom::set_fixed_random_seed(std::nullopt);
}

// The direct first-frame path runs six one-patch inferences into the same output buffer. In the
// deferred mode every stream runs on its own worker; the optimiser's stream is held back while
// the backbone's runs, so a missing ordering between the optimiser's copy of one chunk and the
// next inference would copy the last chunk's features six times.
TEST(AtomBackbone, DirectInitChunksKeepTheirOrderInDeferredMode) {
  const atom_test::Scene scene(22);
  const cv::Mat frame = scene.frame(800, 450);
  // Both runs use the same frame, engine and seed, so a difference in the learned values can only
  // come from the execution mode.
  auto run = [&](gt::ExecutionMode mode) {
    gt::setExecutionMode(mode);
    atom::set_fixed_random_seed(77u);
    CudaRuntimeBackend backend(config_for(atom_test::model("image_features_static1.engine")));
    Peer p(backend);
    std::string error;
    tarvelin_test::StreamGate gate;
    gate.hold(p.make_joint_optimizer(9, 19, 19, 24, 4));
    // The opening is scheduled before initialize, because this thread is then busy inside that
    // call and could not open the gate itself.
    gate.open_soon(300);
    testing::internal::CaptureStderr();
    const bool ok = backend.initialize(frame, cv::Rect(800, 450, 80, 60), &error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << error;
    // A silent fall back to the host path could also give matching values, so the log must show
    // that the direct path ran.
    EXPECT_NE(log.find("path=direct_gpu"), std::string::npos) << log;
    gt::setExecutionMode(gt::ExecutionMode::kImmediate);
    atom::set_fixed_random_seed(std::nullopt);
    return std::make_pair(p.projection(), p.filter());
  };
  const auto immediate = run(gt::ExecutionMode::kImmediate);
  const auto deferred = run(gt::ExecutionMode::kDeferred);
  // The sizes are asserted first, because the loops below index both runs with one counter.
  ASSERT_EQ(immediate.first.size(), deferred.first.size());
  ASSERT_EQ(immediate.second.size(), deferred.second.size());
  for (size_t i = 0; i < immediate.second.size(); ++i)
    ASSERT_NEAR(immediate.second[i], deferred.second[i], 1e-4f) << i;
  for (size_t i = 0; i < immediate.first.size(); ++i)
    ASSERT_NEAR(immediate.first[i], deferred.first[i], 1e-4f) << i;
}

// A chunk inference that fails sends the first frame down the host path, which redoes the
// feature work; a failing host pass of one augmented patch leaves that sample out.
TEST(AtomBackbone, DirectPathFallsBackToTheHostPath) {
  const atom_test::Scene scene(23);
  const cv::Mat frame = scene.frame(800, 450);
  struct Case {
    std::vector<int> failing_enqueues;  // counted from the start of initialize
    std::string line;
    int samples;
  };
  // Static batch 1, three backbones. Second case: enqueue 1 is the device template, 2 and 3
  // chunks, 4 fails a chunk; on the host path 5 is the template, 6 to 9 the parallel launches
  // until 10 fails, 11 and 12 the extraction's sequential pass (12 fails), then the host path's
  // own pass over patches 1 to 6 (13 to 18; 15, patch 3, fails).
  const Case cases[] = {
      {{2}, "direct GPU augmented batch chunk unavailable, falling back to host extraction", 9},
      {{4, 10, 12, 15}, "init skip augmented sample 3", 8},
  };
  for (const Case& c : cases) {
    atom::set_fixed_random_seed(8u);
    CudaRuntimeBackend backend(config_for(atom_test::model("image_features_static1.engine")));
    Peer p(backend);
    // Sets up the runtime before the faults are armed, so that the enqueue numbers count from
    // initialize and not from the setup.
    ASSERT_TRUE(p.init_runtime(nullptr));
    // All numbers count from this point and not from the previous fault: {4, 10, 12, 15} fails
    // those four enqueues and lets the ones between succeed.
    for (const int n : c.failing_enqueues) gt::failCall("IExecutionContext::enqueueV3", n, 1);
    std::string error;
    testing::internal::CaptureStderr();
    const bool ok = backend.initialize(frame, cv::Rect(800, 450, 80, 60), &error);
    const std::string log = testing::internal::GetCapturedStderr();
    gt::clearFaults();
    atom::set_fixed_random_seed(std::nullopt);
    EXPECT_TRUE(ok) << error;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("path=host_path"), std::string::npos) << log;
    // The host path gives nine samples when all its passes succeed, as in the first case; losing
    // patch 3 in the second leaves eight, and initialize still succeeds.
    EXPECT_NE(log.find("init ready: samples=" + std::to_string(c.samples)), std::string::npos)
        << log;
  }
}
