// The runtime's layers without a tracked scene: the facade's checks and box rules, backend
// selection and configuration changes, scale limits and the scale filter, boxes of the state,
// the sample memory's weights, training jobs, the reference trace and the localisation helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <future>
#include <thread>

#include "atom_scene.hpp"
#include "backend_peer.hpp"
#include "tracking_runtime/atom.hpp"
#include "tracking_runtime/random_seed.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
namespace fs = std::filesystem;
using atom::CudaRuntimeBackend;
using Peer = atom::CudaRuntimeBackendTestPeer;
using Config = atom::NativeCppBackend::Config;
using BBox = brisal_tracker::tracking_runtime::tracker::base::BBox;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Config missing_engine_config() {
  Config c;
  c.trt_engine_path = "/nonexistent/atom.engine";
  return c;
}

using atom_test::TempDir;

struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* n, const std::string& value) : name(n) { ::setenv(n, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

}  // namespace

// ---- facade ---------------------------------------------------------------------------------

TEST(AtomFacade, InitialiseChecksAndIntegerRectangle) {
  struct Case {
    BBox box;
    std::string status;  // expected status prefix
    BBox rect;           // lastBox after the call (when the box was accepted)
  };
  const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
  const Case cases[] = {
      {{10, 10, 1, 50}, "initialize failed: invalid init bbox", {}},
      {{10, 10, 40, kNaN}, "initialize failed: invalid init bbox", {}},
      {{10, 10, 1.5f, 50},
       "initialize failed: TensorRT backbone engine not found",
       {10, 10, 2, 50}},
      {{-20.4f, 5, 100, 40}, "initialize failed: TensorRT", {0, 5, 100, 40}},
      {{600, 470, 100, 40}, "initialize failed: TensorRT", {540, 440, 100, 40}},
      {{-5, -5, 2000, 2000}, "initialize failed: TensorRT", {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    atom::ATOM tracker(missing_engine_config());
    const auto r = tracker.initialize(image, c.box);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status.rfind(c.status, 0), 0u) << r.status;
    if (c.rect.w > 0) {
      EXPECT_EQ(tracker.lastBox().x, c.rect.x);
      EXPECT_EQ(tracker.lastBox().y, c.rect.y);
      EXPECT_EQ(tracker.lastBox().w, c.rect.w);
      EXPECT_EQ(tracker.lastBox().h, c.rect.h);
      EXPECT_GT(r.elapsedMs, 0.0);
    } else {
      EXPECT_EQ(r.elapsedMs, 0.0);
      EXPECT_EQ(tracker.backend(), nullptr);
    }
  }
  atom::ATOM tracker(missing_engine_config());
  EXPECT_EQ(tracker.initialize(cv::Mat(), {1, 1, 10, 10}).status, "initialize failed: empty image");
}

TEST(AtomFacade, EngineFromEnvironmentAndDefaultScale) {
  const cv::Mat image(120, 160, CV_8UC3, cv::Scalar::all(90));
  Config config = missing_engine_config();
  config.search_scales.clear();
  {
    ScopedEnv env("BRISAL_TRACKER_ATOM_TRT_ENGINE", "/elsewhere/other.engine");
    atom::ATOM tracker(config);
    const auto r = tracker.initialize(image, {10, 10, 20, 20});
    EXPECT_EQ(r.status,
              "initialize failed: TensorRT backbone engine not found: /elsewhere/other.engine");
    ASSERT_NE(tracker.backend(), nullptr);
    EXPECT_EQ(tracker.backend()->config().trt_engine_path, "/elsewhere/other.engine");
    EXPECT_EQ(tracker.backend()->config().search_scales, std::vector<float>{1.0f});
    EXPECT_EQ(tracker.config().trt_engine_path, "/nonexistent/atom.engine");
    EXPECT_TRUE(tracker.config().search_scales.empty());
    // A track after a failed initialisation, with a backend installed.
    EXPECT_EQ(tracker.track(image).status, "not_initialized");
    std::string status;
    EXPECT_FALSE(tracker.zoomChanged(0.0f, &status));
    EXPECT_EQ(status, "not_initialized");
  }
  ScopedEnv empty("BRISAL_TRACKER_ATOM_TRT_ENGINE", "");
  atom::ATOM tracker(config);
  EXPECT_EQ(tracker.initialize(image, {10, 10, 20, 20}).status,
            "initialize failed: TensorRT backbone engine not found: /nonexistent/atom.engine");
}

TEST(AtomFacade, ClampBox) {
  struct Case {
    BBox in;
    bool ok;
    BBox out;
  };
  const Case cases[] = {
      {{630, 10, 40, 40}, true, {600, 10, 40, 40}},
      {{10, 10, 0.3f, 40}, true, {10, 10, 1, 40}},
      {{-5, -7, 50, 30}, true, {0, 0, 50, 30}},
      {{10, 10, 1000, 1000}, true, {0, 0, 640, 480}},
      {{10, 10, kNaN, 40}, true, {10, 10, 1, 40}},
      // A position that is not a number fails instead of reaching the caller.
      {{kNaN, 10, 40, 40}, false, {kNaN, 10, 40, 40}},
  };
  for (const Case& c : cases) {
    BBox b = c.in;
    EXPECT_EQ(atom::clamp_bbox(&b, 640, 480), c.ok);
    if (c.ok) {
      EXPECT_FLOAT_EQ(b.x, c.out.x);
      EXPECT_FLOAT_EQ(b.y, c.out.y);
      EXPECT_FLOAT_EQ(b.w, c.out.w);
      EXPECT_FLOAT_EQ(b.h, c.out.h);
    }
  }
}

// ---- backend selection and configuration changes --------------------------------------------

TEST(AtomBackendLayer, BackendNames) {
  const std::pair<const char*, bool> names[] = {
      {"", true},           {"cuda", true},           {" CUDA ", true},
      {"Non_Torch", true},  {"cuda non torch", true}, {"CudaNonTorch", true},
      {"non-torch", false}, {"tensorrt", false},      {"opencl", false}};
  for (const auto& [name, supported] : names) {
    Config c;
    c.runtime_backend = name;
    atom::NativeCppBackend layer(c);
    EXPECT_EQ(layer.hasBackend(), supported) << "'" << name << "'";
  }
  Config c;
  c.runtime_backend = "";
  EXPECT_EQ(atom::NativeCppBackend(c).backendName(), "cuda");
  c.runtime_backend = "opencl";
  atom::NativeCppBackend layer(c);
  std::string status;
  EXPECT_FALSE(layer.initialize(cv::Mat(4, 4, CV_8UC3), cv::Rect(0, 0, 2, 2), &status));
  EXPECT_EQ(status, "unsupported ATOM runtime backend: opencl");
  BBox box;
  float score = 0;
  EXPECT_FALSE(layer.track(cv::Mat(4, 4, CV_8UC3), &box, &score, &status));
  EXPECT_EQ(status, "unsupported_backend_opencl");
  // Naming "cuda" is refused (the name needs a new initialisation); an empty name selects it.
  Config next = c;
  next.runtime_backend = "cuda";
  EXPECT_FALSE(layer.updateConfig(next, &status));
  EXPECT_EQ(status, "runtime_backend requires reinit");
  EXPECT_EQ(layer.backendName(), "opencl");
  next.runtime_backend = "";
  EXPECT_TRUE(layer.updateConfig(next, &status));
  EXPECT_TRUE(layer.hasBackend());
  EXPECT_EQ(layer.backendName(), "cuda");
}

TEST(AtomBackendLayer, ConfigurationNotes) {
  struct Case {
    const char* what;
    void (*change)(Config&);
    std::string status;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}, "config_updated"},
      {"learning rate and search size",
       [](Config& c) {
         c.learning_rate = 0.2f;
         c.search_size = 100;
       },
       "search_size requires reinit"},
      {"name case", [](Config& c) { c.runtime_backend = "CUDA"; },
       "runtime_backend requires reinit"},
      {"name", [](Config& c) { c.runtime_backend = "opencl"; },
       "runtime_backend requires reinit; config_updated"},
      {"three refusals",
       [](Config& c) {
         c.trt_engine_path = "x.engine";
         c.compressed_dim = 7;
         c.use_projection_matrix = false;
       },
       "trt_engine_path requires reinit; compressed_dim requires reinit; use_projection_matrix "
       "requires reinit"},
      {"template size", [](Config& c) { c.template_size = 1; }, "template_size requires reinit"},
  };
  for (const Case& c : cases) {
    atom::ATOM tracker(missing_engine_config());
    tracker.initialize(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(1)), {5, 5, 10, 10});
    Config next = tracker.config();
    c.change(next);
    std::string status;
    EXPECT_TRUE(tracker.updateConfig(next, &status)) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    // Refused fields keep their old values in every copy; the rest is taken.
    EXPECT_EQ(tracker.config().search_size, 288) << c.what;
    EXPECT_EQ(tracker.config().runtime_backend, "cuda") << c.what;
    EXPECT_EQ(tracker.config().learning_rate, next.learning_rate) << c.what;
    EXPECT_EQ(tracker.backend()->config().search_size, 288) << c.what;
  }
  // Without a backend the record is taken whole.
  atom::ATOM fresh(missing_engine_config());
  Config next = fresh.config();
  next.search_size = 100;
  std::string detail = "x";
  EXPECT_TRUE(fresh.updateConfig(next, &detail));
  EXPECT_TRUE(detail.empty());
  EXPECT_EQ(fresh.config().search_size, 100);
  CudaRuntimeBackend backend(Config{});
  EXPECT_FALSE(backend.updateConfig(nullptr, &detail));
  EXPECT_EQ(detail, "invalid_config_pointer");
}

TEST(AtomBackendLayer, ScalePredictorFollowsConfiguration) {
  CudaRuntimeBackend backend(Config{});
  Peer p(backend);
  p.target_scale() = 1.3f;
  Config on = backend.config();
  on.enable_scale_predictor = true;
  std::string status;
  ASSERT_TRUE(backend.updateConfig(&on, &status));
  EXPECT_TRUE(p.kalman_seeded());
  EXPECT_NEAR(p.kalman_log_scale(), std::log(1.3f), 1e-6);
  Config off = on;
  off.enable_scale_predictor = false;
  ASSERT_TRUE(backend.updateConfig(&off, &status));
  EXPECT_FALSE(p.kalman_seeded());
  EXPECT_EQ(p.kalman_cov()[0], 1.0f);
}

// ---- scale limits, scale filter, boxes -------------------------------------------------------

TEST(AtomState, ScaleLimits) {
  struct Case {
    float initial, a, b, lo_phys, hi_phys, input, expected;
  };
  const Case cases[] = {
      {1.0f, 0.4f, 2.5f, 0.1f, 10.0f, 5.0f, 2.5f},
      {1.0f, 2.5f, 0.4f, 0.1f, 10.0f, 0.1f, 0.4f},       // ratios in either order
      {1.0f, 0.0f, 0.0f, 0.0001f, 10.0f, 5.0f, 0.001f},  // window collapsed to 0.001
      {1.0f, 3.0f, 4.0f, 0.1f, 10.0f, 0.5f, 3.0f},       // the ratio window wins
      {1.0f, 3.0f, 4.0f, 0.1f, 10.0f, 9.0f, 4.0f},
      {0.0f, 0.4f, 2.5f, 0.1f, 10.0f, 9.0f, 9.0f},  // no initial scale: physical limits only
      {0.0f, 0.4f, 2.5f, 0.1f, 10.0f, 0.0f, 0.1f},
  };
  for (const Case& c : cases) {
    Config config;
    config.min_ratio_from_initial_size = c.a;
    config.max_ratio_from_initial_size = c.b;
    CudaRuntimeBackend backend(config);
    Peer p(backend);
    p.initial_target_scale() = c.initial;
    p.min_scale() = c.lo_phys;
    p.max_scale() = c.hi_phys;
    EXPECT_FLOAT_EQ(p.clamp_scale(c.input), c.expected) << c.input;
  }
}

TEST(AtomState, ScaleFilter) {
  Config config;
  CudaRuntimeBackend off(config);
  Peer po(off);
  EXPECT_FLOAT_EQ(po.filter_scale(50.0f), 2.5f);  // clamped, filter untouched
  EXPECT_FALSE(po.kalman_seeded());

  config.enable_scale_predictor = true;
  CudaRuntimeBackend on(config);
  Peer p(on);
  EXPECT_FLOAT_EQ(p.filter_scale(1.2f), 1.2f);  // the first call seeds
  EXPECT_TRUE(p.kalman_seeded());
  float s = 0.0f;
  for (int i = 0; i < 400; ++i) s = p.filter_scale(1.6f);
  EXPECT_NEAR(s, 1.6f, 1e-3f);
  EXPECT_EQ(p.kalman_cov()[1], p.kalman_cov()[2]);  // symmetric
}

TEST(AtomState, StateUpdatesAndBoxes) {
  CudaRuntimeBackend backend(Config{});
  Peer p(backend);
  p.base_target_sz() = {40.0f, 20.0f};
  p.min_scale() = 0.25f;
  p.update_state({100.0f, 50.0f}, 0.0f, {640, 480});
  EXPECT_FLOAT_EQ(p.target_scale(), 0.4f);  // the ratio window's floor (initial scale 1)
  p.update_state({100.0f, 50.0f}, 0.01f, {640, 480});
  EXPECT_GE(p.target_sz().height, 2.0f);
  // A centre far outside is pulled back to 0.3 target sizes beyond the border.
  p.update_state({-1000.0f, 5000.0f}, std::nullopt, {640, 480});
  EXPECT_FLOAT_EQ(p.target_pos().x, -0.3f * p.target_sz().width);
  EXPECT_FLOAT_EQ(p.target_pos().y, 480.0f + 0.3f * p.target_sz().height);
  // A target larger than the image: the whole image; an empty image size: 1 x 1 at the origin.
  p.target_pos() = {320.0f, 240.0f};
  p.target_sz() = {5000.0f, 5000.0f};
  EXPECT_EQ(p.bbox({640, 480}), cv::Rect(0, 0, 640, 480));
  EXPECT_EQ(p.bbox({0, 0}), cv::Rect(0, 0, 1, 1));
  EXPECT_EQ(atom::clamp_rect({5, 5, 0, -3}, {640, 480}), cv::Rect(5, 5, 1, 1));
  EXPECT_EQ(atom::clamp_rect({630, 470, 40, 40}, {640, 480}), cv::Rect(600, 440, 40, 40));
}

// ---- sample memory and training jobs ---------------------------------------------------------

namespace {
CudaRuntimeBackend::FeatureMap sample(int channels, uint32_t seed) {
  CudaRuntimeBackend::FeatureMap m;
  m.num = 1;
  m.channels = channels;
  m.height = 8;
  m.width = 8;
  cv::RNG rng(seed);
  m.data.resize(static_cast<size_t>(channels) * 64);
  for (float& v : m.data) v = static_cast<float>(rng.uniform(-1.0, 1.0));
  return m;
}
CudaRuntimeBackend::LabelMap label() {
  CudaRuntimeBackend::LabelMap l;
  l.channels = 1;
  l.height = 8;
  l.width = 8;
  l.data.assign(64, 0.0f);
  l.data[4 * 8 + 4] = 1.0f;
  return l;
}
}  // namespace

TEST(AtomMemory, SampleWeightsFollowTheLearningRate) {
  Config config;
  config.sample_memory_size = 3;
  CudaRuntimeBackend backend(config);
  Peer p(backend);
  ASSERT_TRUE(p.batch_init_memory({sample(2, 1)}, {label()}));
  ASSERT_TRUE(p.store(sample(2, 2), label(), 0.01f));
  EXPECT_NEAR(p.sample_weights()[0], 0.990197f, 1e-5f);
  EXPECT_NEAR(p.sample_weights()[1], 0.009803f, 1e-5f);
  ASSERT_TRUE(p.store(sample(2, 3), label(), 0.01f));
  EXPECT_NEAR(p.sample_weights()[0], 0.98049f, 1e-4f);
  EXPECT_NEAR(p.sample_weights()[1], 0.00971f, 1e-4f);
  EXPECT_NEAR(p.sample_weights()[2], 0.00980f, 1e-4f);
  // Full: the lighter of slots 1 and 2 (slot 0 is protected) is replaced.
  const std::vector<float> before = p.sample_weights();
  ASSERT_TRUE(p.store(sample(2, 4), label(), 0.01f));
  EXPECT_GT(p.sample_weights()[1], before[1]);
  EXPECT_EQ(p.num_stored(), 4);
  // Learning rate 1 wipes the weights.
  ASSERT_TRUE(p.store(sample(2, 5), label(), 1.0f));
  EXPECT_EQ(p.sample_weights(), (std::vector<float>{1.0f, 0.0f, 0.0f}));
  // Another channel count restarts the memory with that sample alone.
  ASSERT_TRUE(p.store(sample(3, 6), label(), 0.01f));
  EXPECT_EQ(p.num_stored(), 1);
  EXPECT_EQ(p.num_init(), 1);
}

TEST(AtomMemory, FirstFrameSamplesKeepAQuarter) {
  Config config;
  config.sample_memory_size = 4;
  CudaRuntimeBackend backend(config);
  Peer p(backend);
  ASSERT_TRUE(p.batch_init_memory({sample(2, 1)}, {label()}));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(p.store(sample(2, 10 + i), label(), 0.9f));
  EXPECT_NEAR(p.sample_weights()[0], 0.25f, 1e-6f);
  for (size_t i = 1; i < 4; ++i) EXPECT_GT(p.sample_weights()[i], 0.0f);
}

// A trained filter is taken in only at a frame start, and a request that finds a job running is
// kept (merged with an earlier one) and started there, so the filters a track sees do not depend
// on when the jobs end.
TEST(AtomMemory, TrainingJobsAreTakenInAtFrameStartsAndBusyRequestsKept) {
  Config config;
  config.sample_memory_size = 8;
  config.training_result_wait_ms = 0.0f;  // frame starts never wait here: the test orders them
  CudaRuntimeBackend backend(config);
  Peer p(backend);
  testing::internal::CaptureStderr();
  p.train_async(3, 4, "periodic", 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("frame=1 reason=periodic skip=no_memory iter=3 cap=4"), std::string::npos)
      << out;

  ASSERT_TRUE(p.batch_init_memory({sample(4, 1), sample(4, 2)}, {label(), label()}));
  ASSERT_TRUE(p.init_filter(4, 8, 8));
  const uint64_t version = p.filter_version();
  {
    // The trainer is held, so the first job stays running while the next requests come.
    std::unique_lock<std::mutex> hold(p.filter_trainer_mutex());
    testing::internal::CaptureStderr();
    p.train_async(3, 4, "periodic", 5);
    p.train_async(9, 2, "hard_negative", 6);
    p.train_async(3, 4, nullptr, 7);
    // A sample stored after the request is not part of the running job's training.
    ASSERT_TRUE(p.store(sample(4, 3), label(), 0.01f));
    p.settle_training(6);  // still running: no wait, nothing taken in
    EXPECT_EQ(p.filter_version(), version);
    hold.unlock();
    p.training_job().wait();
    out = testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(out.find("job=1 frame=5 reason=periodic schedule iter=3 stored=2 selected=2 cap=4"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("job=1 frame=5 reason=periodic done status=ok iter=3 stored=2 selected=2"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("frame=6 reason=hard_negative queued=busy active_job=1 iter=9 cap=2"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("frame=7 reason=unknown queued=busy active_job=1 iter=9 cap=4"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("frame=6 wait=timeout active_job=1"), std::string::npos) << out;
  // Done, but the filter stays until the next frame start, which also starts the kept request
  // (the newest frame, the heavier counts, still a hard negative).
  EXPECT_EQ(p.filter_version(), version);
  testing::internal::CaptureStderr();
  p.settle_training(7);
  EXPECT_EQ(p.filter_version(), version + 1);
  p.training_job().wait();
  EXPECT_EQ(p.filter_version(), version + 1);
  p.settle_training(8);
  EXPECT_EQ(p.filter_version(), version + 2);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      out.find("job=2 frame=7 reason=hard_negative schedule iter=9 stored=3 selected=3 cap=4"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("job=3"), std::string::npos) << out;
  EXPECT_FALSE(p.training_busy().load());
}

// The frame after a request waits for the job (within the bound) and tracks with its filter.
TEST(AtomMemory, TheFrameAfterARequestWaitsForItsFilter) {
  Config config;
  config.sample_memory_size = 8;
  config.training_result_wait_ms = 60000.0f;
  CudaRuntimeBackend backend(config);
  Peer p(backend);
  ASSERT_TRUE(p.batch_init_memory({sample(4, 1), sample(4, 2)}, {label(), label()}));
  ASSERT_TRUE(p.init_filter(4, 8, 8));
  const uint64_t version = p.filter_version();
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard<std::mutex> hold(p.filter_trainer_mutex());
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  held.get_future().wait();
  testing::internal::CaptureStderr();
  p.train_async(3, 4, "periodic", 5);
  p.settle_training(6);
  const std::string out = testing::internal::GetCapturedStderr();
  holder.join();
  EXPECT_EQ(p.filter_version(), version + 1) << out;
  EXPECT_EQ(out.find("wait=timeout"), std::string::npos) << out;
}

TEST(AtomMemory, DestructorWaitsForARunningJob) {
  Config config;
  auto backend = std::make_unique<CudaRuntimeBackend>(config);
  Peer p(*backend);
  ASSERT_TRUE(p.batch_init_memory({sample(4, 1)}, {label()}));
  ASSERT_TRUE(p.init_filter(4, 8, 8));
  // Another thread holds the trainer for a while, so the job is still running at destruction.
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard<std::mutex> hold(p.filter_trainer_mutex());
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  held.get_future().wait();
  testing::internal::CaptureStderr();
  p.train_async(2, 4, "periodic", 1);
  backend.reset();
  holder.join();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[CudaRuntimeBackend][train] shutdown wait active_job=1"), std::string::npos)
      << out;
  EXPECT_NE(out.find("done status=ok"), std::string::npos) << out;
}

// ---- reference trace -------------------------------------------------------------------------

TEST(AtomTrace, OnlyBareNamesInsideTheTraceFolder) {
  TempDir runtime;
  ::chmod(runtime.path.c_str(), 0700);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path.string());
  const fs::path folder = runtime.path / "tarvelin-trace";
  ASSERT_EQ(atom::ReferenceTraceWriter::trace_directory(), folder.string());
  const fs::path victim = runtime.path / "victim.txt";
  std::ofstream(victim) << "keep me";
  for (const std::string& bad :
       {std::string("../victim.txt"), victim.string(), std::string(".hidden"), std::string("a/b"),
        std::string("sp ace")}) {
    Config config;
    config.reference_trace_path = bad;
    CudaRuntimeBackend backend(config);
    Peer p(backend);
    testing::internal::CaptureStderr();
    p.trace("init_ok", "x");
    p.trace("init_ok", "x");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("reference trace refused"), std::string::npos) << bad;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  // A link in the folder is not followed.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  fs::create_symlink(victim, folder / "link.tsv");
  {
    Config config;
    config.reference_trace_path = "link.tsv";
    CudaRuntimeBackend backend(config);
    testing::internal::CaptureStderr();
    Peer(backend).trace("init_ok", "x");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
  }
  std::ifstream again(victim);
  std::getline(again, text);
  EXPECT_EQ(text, "keep me");
  {
    Config config;
    config.reference_trace_path = "run-1.tsv";
    CudaRuntimeBackend backend(config);
    Peer(backend).trace("init_ok", "ok\twith\ttabs");
  }
  std::ifstream trace(folder / "run-1.tsv");
  std::string header, record;
  std::getline(trace, header);
  std::getline(trace, record);
  EXPECT_EQ(header,
            "event\tframe\tbackend\tstatus\tx\ty\tw\th\tscore\traw_score\tmax2_score\trel_scale\t"
            "target_scale");
  EXPECT_EQ(record, "init_ok\t0\tcuda\tok with tabs\t1\t2\t3\t4\t0.5\t0.25\t0\t1\t1.5");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "run-1.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- localisation helpers --------------------------------------------------------------------

TEST(AtomHelpers, DeadbandPeakAndSoftArgmax) {
  EXPECT_FLOAT_EQ(atom::apply_soft_deadband(-3.0f, 1.0f), -2.0f);
  EXPECT_FLOAT_EQ(atom::apply_soft_deadband(0.5f, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(atom::apply_soft_deadband(3.0f, 0.0f), 3.0f);
  EXPECT_FLOAT_EQ(atom::apply_soft_deadband(2.0f, 0.75f), 1.25f);
  EXPECT_FLOAT_EQ(atom::apply_soft_deadband(2.0f, kNaN), 2.0f);

  // y = -(x - 0.1)^2 through three log scales: the vertex.
  auto y = [](float x) { return -(x - 0.1f) * (x - 0.1f); };
  const auto v = atom::quadratic_peak_log_scale(-0.2f, y(-0.2f), 0.0f, y(0.0f), 0.2f, y(0.2f));
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, 0.1f, 1e-5f);
  EXPECT_FALSE(atom::quadratic_peak_log_scale(-0.2f, 1, 0, 0, 0.2f, 1));  // a minimum
  EXPECT_FALSE(atom::quadratic_peak_log_scale(-0.2f, 0, 0, 1, 0.2f, 3));  // vertex outside
  EXPECT_FALSE(atom::quadratic_peak_log_scale(0, 0, 0, 1, 0.2f, 3));      // degenerate
  EXPECT_FALSE(atom::quadratic_peak_log_scale(kNaN, 0, 0, 1, 0.2f, 0));

  cv::Mat map = cv::Mat::zeros(9, 9, CV_32F);
  map.at<float>(4, 6) = 5.0f;
  const auto dominant = atom::soft_argmax_2d(map, {5, 4}, 2, 10.0f);
  EXPECT_NEAR(dominant.x, 6.0f, 1e-3f);
  EXPECT_NEAR(dominant.y, 4.0f, 1e-3f);
  const auto itself = atom::soft_argmax_2d(map, {2, 3}, 0, 10.0f);
  EXPECT_FLOAT_EQ(itself.x, 2.0f);
  EXPECT_FLOAT_EQ(itself.y, 3.0f);
}

TEST(AtomHelpers, RollAndUpsampling) {
  cv::Mat m(5, 5, CV_32F);
  for (int i = 0; i < 25; ++i) m.at<float>(i / 5, i % 5) = static_cast<float>(i);
  EXPECT_EQ(cv::norm(atom::roll_mat(m, -1, 0), atom::roll_mat(m, 4, 0), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(atom::roll_mat(m, 5, 10), m, cv::NORM_INF), 0.0);
  EXPECT_EQ(atom::roll_mat(m, 1, 2).at<float>(1, 2), 0.0f);

  // Search size 5, filter 3: the response itself (not 25 times it: both transforms are
  // unnormalised, the runtime divides by the map's cells), shifted circularly by 3.
  Config config;
  config.search_size = 5;
  config.filter_size = 3;
  CudaRuntimeBackend backend(config);
  Peer p(backend);
  ASSERT_TRUE(p.init_filter(1, 5, 5));
  cv::Mat r = cv::Mat::zeros(5, 5, CV_32F);
  r.at<float>(1, 2) = 0.6f;
  r.at<float>(3, 3) = 0.2f;
  const cv::Mat up = p.upsample(r);
  ASSERT_EQ(up.size(), cv::Size(5, 5));
  EXPECT_LT(cv::norm(up, atom::roll_mat(r, 3, 3), cv::NORM_INF), 1e-5);
  // A single peak of 0.6 reads 0.6 on a finer grid as well.
  config.search_size = 45;
  CudaRuntimeBackend fine(config);
  Peer pf(fine);
  ASSERT_TRUE(pf.init_filter(1, 5, 5));
  double maxv = 0;
  cv::minMaxLoc(pf.upsample(r), nullptr, &maxv);
  EXPECT_NEAR(maxv, 0.6, 0.05);
  config.search_size = 4;
  CudaRuntimeBackend small(config);
  EXPECT_TRUE(Peer(small).upsample(r).empty());
}

// A square cut from the image with its border replicated gives the pixels of the whole image
// extended, wherever it lies: across an edge, at a corner, or wholly outside (the start-up's
// shifted samples of a large target near a corner land there).
TEST(AtomHelpers, ReplicatedSquareAnywhere) {
  cv::Mat image(30, 40, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
  constexpr int kPad = 200;
  cv::Mat extended;
  cv::copyMakeBorder(image, extended, kPad, kPad, kPad, kPad, cv::BORDER_REPLICATE);
  const struct {
    int left, top, side;
  } cases[] = {{5, 5, 10},     {-7, 3, 20}, {30, 25, 16},  {-12, -9, 60},
               {-80, 10, 30},  {60, 5, 12}, {10, -50, 25}, {10, 45, 25},
               {-70, -70, 40}, {55, 50, 7}, {0, 0, 1}};
  for (const auto& c : cases) {
    const cv::Mat square = atom::replicated_square(image, c.left, c.top, c.side);
    ASSERT_EQ(square.size(), cv::Size(c.side, c.side)) << c.left << "," << c.top;
    const cv::Mat expected = extended(cv::Rect(c.left + kPad, c.top + kPad, c.side, c.side));
    EXPECT_EQ(cv::norm(square, expected, cv::NORM_INF), 0.0) << c.left << "," << c.top;
  }
  EXPECT_TRUE(atom::replicated_square(cv::Mat(), 0, 0, 5).empty());
  EXPECT_TRUE(atom::replicated_square(image, 0, 0, 0).empty());
}

// The size check finds the target's size against its designated look: in another frame, on
// other clutter, off-centre by a few pixels, grown or shrunk, and given at the box's current
// size (its correlation there lower than at the best); a box on clutter alone does not look
// like the target. The frame may be grey (the picture's luma) or colour, of any resolution.
TEST(AtomSize, TheDesignatedLookGivesTheTargetsSize) {
  const cv::Mat master = atom_test::texture(cv::Size(240, 160), 31, 3.0, 60.0);
  const auto frame = [&](uint64_t seed, cv::Point2f centre, cv::Size2f size) {
    cv::Mat f = atom_test::texture(cv::Size(960, 540), seed, 5.0, 45.0);
    cv::Mat t;
    cv::resize(master, t,
               cv::Size(static_cast<int>(std::lround(size.width)),
                        static_cast<int>(std::lround(size.height))),
               0, 0, cv::INTER_AREA);
    cv::rectangle(t, cv::Rect(0, 0, t.cols, t.rows), cv::Scalar::all(25), 2);
    t.copyTo(
        f(cv::Rect(static_cast<int>(std::lround(centre.x - (t.cols - 1) / 2.0f)),
                   static_cast<int>(std::lround(centre.y - (t.rows - 1) / 2.0f)), t.cols, t.rows)));
    return f;
  };
  CudaRuntimeBackend backend(Config{});
  Peer p(backend);
  const struct {
    float side;   // the designated target's width (aspect 3:2)
    float scale;  // its size now over the box's
  } cases[] = {{90, 1.0f},   {90, 1.12f},  {90, 0.9f}, {300, 1.0f},
               {300, 1.15f}, {300, 0.87f}, {36, 1.0f}, {36, 1.1f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.side << " px x " << c.scale);
    const cv::Size2f box(c.side, c.side * 2.0f / 3.0f);
    p.keep_size_template(frame(1, {400, 260}, box), {400, 260}, box);
    const cv::Point2f now(520, 300);
    const cv::Mat later = frame(2, now, box * c.scale);
    cv::Mat luma;
    cv::cvtColor(later, luma, cv::COLOR_BGR2GRAY);
    const cv::Point2f off = now + cv::Point2f(0.03f * c.side, -0.02f * c.side);
    const auto m = p.measure_size(luma, off, box);
    ASSERT_TRUE(m.valid);
    EXPECT_NEAR(m.factor, c.scale, 0.025f * c.scale);
    EXPECT_GT(m.peak, 0.75f);
    if (c.scale != 1.0f) {
      EXPECT_LT(m.at_current, m.peak - 0.05f);
    }
    // The same frame twice as large, in colour: the same answer.
    cv::Mat twice;
    cv::resize(later, twice, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
    EXPECT_NEAR(p.measure_size(twice, off * 2.0f, box * 2.0f).factor, m.factor, 0.015f);
    // Clutter only.
    const auto none = p.measure_size(luma, {200, 150}, box);
    ASSERT_TRUE(none.valid);
    EXPECT_LT(none.peak, 0.5f);
  }
  // No look kept (a box under 8 px), or no frame: nothing measured.
  p.keep_size_template(frame(1, {400, 260}, {6, 6}), {400, 260}, {6, 6});
  EXPECT_FALSE(p.measure_size(frame(2, {400, 260}, {6, 6}), {400, 260}, {6, 6}).valid);
  p.keep_size_template(frame(1, {400, 260}, {60, 40}), {400, 260}, {60, 40});
  EXPECT_FALSE(p.measure_size(cv::Mat(), {400, 260}, {60, 40}).valid);
  EXPECT_FALSE(p.measure_size(frame(2, {400, 260}, {60, 40}), {kNaN, 260}, {60, 40}).valid);
}
