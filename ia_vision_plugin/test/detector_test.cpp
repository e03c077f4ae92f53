// The detector on the generated engines: each output layout decodes to the painted regions in
// frame pixels, element types convert, bad engines are refused with the reason, and the
// segmentation engine gives one "SEG1|" mask per class.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "IaTestSupport.hpp"
#include "NvInferRuntime.h"
#include "gpu_layer/TestModes.hpp"
#include "ia_vision_plugin/IAVisionDetector.hpp"
#include "ia_vision_plugin/IaDetectorPostprocess.hpp"

namespace {

using ia_test::testModel;

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.max_box_area = 0.5f;
    config_.conf_thresh = 0.4f;
    detector_.setConfigRef(&config_);
  }

  bool load(const std::string& engine) {
    config_.model_template = testModel(engine);
    return detector_.rebuildEngine("test");
  }

  std::vector<DetectionResult::Det> run(const cv::Mat& bgr, bool* ok = nullptr) {
    DetectionResult result;
    bool written = false;
    const bool passed = detector_.detect(ia_test::picture(bgr), nullptr, nullptr, result, &written);
    if (ok != nullptr) *ok = passed;
    EXPECT_EQ(passed, written);
    return result.detections;
  }

  IAVisionConfig config_;
  IAVisionDetector detector_;
};

cv::Mat sceneWith(cv::Size size, const std::vector<cv::Rect>& squares) {
  std::vector<ia_test::Square> list;
  cv::Mat frame = ia_test::darkBackground(size, 3);
  uint64_t seed = 10;
  for (const cv::Rect& r : squares) {
    cv::Mat texture = ia_test::brightTexture(std::max(r.width, r.height), seed++);
    texture(cv::Rect(0, 0, r.width, r.height)).copyTo(frame(r));
  }
  return frame;
}

void expectBoxNear(const DetectionResult::Det& d, const cv::Rect& painted, double tolerance) {
  EXPECT_NEAR(d.x + d.w / 2.0, painted.x + painted.width / 2.0, tolerance);
  EXPECT_NEAR(d.y + d.h / 2.0, painted.y + painted.height / 2.0, tolerance);
  EXPECT_NEAR(d.w, painted.width, 2 * tolerance);
  EXPECT_NEAR(d.h, painted.height, 2 * tolerance);
}

// Engines of the usual layouts and element types all find the same squares.
struct LayoutCase {
  const char* engine;
};

class DetectorLayouts : public DetectorTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DetectorLayouts, FindsEachPaintedSquareInFramePixels) {
  ASSERT_TRUE(load(GetParam().engine)) << detector_.lastError();
  EXPECT_EQ(detector_.mode(), 0);
  const std::vector<cv::Rect> squares = {{300, 200, 120, 90}, {900, 500, 80, 80}};
  bool ok = false;
  const auto dets = run(sceneWith({1280, 720}, squares), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(dets.size(), squares.size());
  for (const cv::Rect& painted : squares) {
    const auto near = std::find_if(dets.begin(), dets.end(), [&](const DetectionResult::Det& d) {
      return std::abs(d.x - painted.x) < 20 && std::abs(d.y - painted.y) < 20;
    });
    ASSERT_NE(near, dets.end()) << painted;
    // Network pixels are 2 x 1.125 frame pixels here; the boxes are good to a pixel or two.
    expectBoxNear(*near, painted, 5.0);
    EXPECT_EQ(near->class_id, 0);
    EXPECT_EQ(near->class_name, "cls_0");
    EXPECT_EQ(near->tracker_id, -1);
    EXPECT_GT(near->score, 0.9f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, DetectorLayouts,
    ::testing::Values(LayoutCase{"bright_c84.engine"},            // [1,84,N]
                      LayoutCase{"bright_n84_dynamic.engine"},    // [batch,N,84], dynamic
                      LayoutCase{"bright_two_class.engine"},      // [1,6,N], fractional 6th
                      LayoutCase{"bright_int8_input.engine"},     // int8 input tensor
                      LayoutCase{"bright_half_output.engine"},    // half output
                      LayoutCase{"bright_int64_output.engine"}),  // integral logits
    [](const auto& info) {
      std::string name = info.param.engine;
      return name.substr(0, name.find('.'));
    });

// End-to-end rows ([1,K,6]) as corners in network pixels or as normalised centres with logit
// scores: the same two boxes above the threshold, the third below it.
TEST_F(DetectorTest, EndToEndRowsDecodeCornersAndCentres) {
  for (const char* engine : {"e2e_corners.engine", "e2e_centres.engine"}) {
    SCOPED_TRACE(engine);
    ASSERT_TRUE(load(engine)) << detector_.lastError();
    const auto dets = run(ia_test::darkBackground({1280, 640}, 1));
    ASSERT_EQ(dets.size(), 2u);
    // Network 640 x 640 onto 1280 x 640: x doubles.
    EXPECT_EQ(dets[0].class_id, 0);
    EXPECT_NEAR(dets[0].x, 128, 1);
    EXPECT_NEAR(dets[0].y, 64, 1);
    EXPECT_NEAR(dets[0].w, 256, 2);
    EXPECT_NEAR(dets[0].h, 96, 2);
    EXPECT_EQ(dets[1].class_id, 2);
    EXPECT_EQ(dets[1].class_name, "cls_2");
    EXPECT_NEAR(dets[1].x, 640, 1);
    EXPECT_NEAR(dets[1].w, 160, 2);
    EXPECT_NEAR(dets[1].h, 160, 2);
    EXPECT_NEAR(dets[0].score, 0.9, 0.01);
    EXPECT_NEAR(dets[1].score, 0.8, 0.01);
  }
}

// The box limits: the 256 x 96 box covers 3 % of the 1280 x 640 frame; the 160 x 160 box 3.1 %.
TEST_F(DetectorTest, AreaAndAspectLimitsDropBoxes) {
  ASSERT_TRUE(load("e2e_corners.engine"));
  const cv::Mat frame = ia_test::darkBackground({1280, 640}, 1);
  config_.max_box_area = 0.031f;
  EXPECT_EQ(run(frame).size(), 1u);  // 160 x 160 = 3.125 % dropped
  config_.max_box_area = 25000.0f;   // square pixels: 256 x 96 = 24576 kept, 25600 dropped
  ASSERT_EQ(run(frame).size(), 1u);
  EXPECT_EQ(run(frame)[0].class_id, 0);
  config_.max_box_area = 0.5f;
  config_.max_aspect = 2.5f;  // 256 / 96 = 2.67 dropped
  ASSERT_EQ(run(frame).size(), 1u);
  EXPECT_EQ(run(frame)[0].class_id, 2);
  config_.max_aspect = 1.0f;  // no limit at 1 or below
  EXPECT_EQ(run(frame).size(), 2u);
}

TEST_F(DetectorTest, ClassFilterAndNamesComeFromTheCaller) {
  ASSERT_TRUE(load("e2e_corners.engine"));
  DetectionResult result;
  const auto keepTwo = [](int id) { return id == 2; };
  const auto name = [](int id) { return "name" + std::to_string(id); };
  ASSERT_TRUE(detector_.detect(ia_test::picture(ia_test::darkBackground({640, 640}, 1)), name,
                               keepTwo, result));
  ASSERT_EQ(result.detections.size(), 1u);
  EXPECT_EQ(result.detections[0].class_name, "name2");
  DetectionResult cached;
  EXPECT_TRUE(detector_.getCachedResult(cached));
  EXPECT_EQ(cached.detections.size(), 1u);
}

// A pass that finds nothing still writes an (empty) result and a valid cache.
TEST_F(DetectorTest, EmptyPassIsWrittenAndCached) {
  ASSERT_TRUE(load("bright_c84.engine"));
  bool ok = false;
  EXPECT_TRUE(run(ia_test::darkBackground({640, 480}, 2), &ok).empty());
  EXPECT_TRUE(ok);
  DetectionResult cached;
  cached.detections.resize(3);
  EXPECT_TRUE(detector_.getCachedResult(cached));
  EXPECT_TRUE(cached.detections.empty());
}

// Engines the detector cannot run are refused at load, with the reason, and leave it
// uninitialised with an empty cache.
TEST_F(DetectorTest, RefusesEnginesItCannotRun) {
  struct Case {
    std::string engine;
    int side;
    const char* reason;
  };
  const Case cases[] = {
      {"missing.engine", 640, "rebuildEngine(): cannot open engine: "},
      {"uint8_input.engine", 640, "rebuildEngine(): unsupported input dtype=5"},
      {"bright_side320.engine", 640,
       "rebuildEngine(): input shape mismatch [1,3,320,320] expected [1,3,640,640]"},
      {"with_names.metadata.json", 640, "rebuildEngine(): deserializeCudaEngine failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    ASSERT_TRUE(load("e2e_corners.engine"));
    run(ia_test::darkBackground({640, 640}, 1));
    config_.side = c.side;
    EXPECT_FALSE(load(c.engine));
    EXPECT_EQ(detector_.lastError().rfind(c.reason, 0), 0u) << detector_.lastError();
    EXPECT_FALSE(detector_.isInitialized());
    DetectionResult cached;
    EXPECT_FALSE(detector_.getCachedResult(cached));
    bool ok = true;
    run(ia_test::darkBackground({640, 640}, 1), &ok);
    EXPECT_FALSE(ok);
  }
  // The static 320 engine runs once the configured side matches.
  config_.side = 320;
  EXPECT_TRUE(load("bright_side320.engine")) << detector_.lastError();
}

// A rank-2 output is no layout the decoder knows: the region is skipped, nothing is reported.
TEST_F(DetectorTest, UnknownOutputLayoutDecodesNothing) {
  ASSERT_TRUE(load("rank2_output.engine"));
  bool ok = true;
  EXPECT_TRUE(run(ia_test::darkBackground({640, 640}, 1), &ok).empty());
  EXPECT_TRUE(ok);
}

TEST_F(DetectorTest, EmptyOrMissingPictureIsRefusedWithoutTouchingTheCache) {
  ASSERT_TRUE(load("e2e_corners.engine"));
  run(ia_test::darkBackground({640, 640}, 1));
  DetectionResult result;
  bool written = true;
  EXPECT_FALSE(detector_.detect(nullptr, nullptr, nullptr, result, &written));
  EXPECT_FALSE(written);
  EXPECT_FALSE(
      detector_.detect(vision::VisionPicture::create(0, 0), nullptr, nullptr, result, &written));
  DetectionResult cached;
  ASSERT_TRUE(detector_.getCachedResult(cached));
  EXPECT_EQ(cached.detections.size(), 2u);
}

// One detection per class whose mask matches the painted pixels: bright grey squares are class
// 0, red squares class 1 (red is not bright enough for class 0).
TEST_F(DetectorTest, SegmentationGivesOneMaskPerClass) {
  ASSERT_TRUE(load("seg_bright_red.engine")) << detector_.lastError();
  ASSERT_EQ(detector_.mode(), 1);
  const cv::Size size(1920, 1080);
  cv::Mat frame = ia_test::darkBackground(size, 5);
  cv::Mat bright = cv::Mat::zeros(size, CV_8UC1);
  cv::Mat red = cv::Mat::zeros(size, CV_8UC1);
  for (const cv::Rect r : {cv::Rect(200, 200, 240, 180), cv::Rect(1300, 600, 200, 200)}) {
    frame(r).setTo(cv::Scalar(235, 235, 235));
    bright(r).setTo(255);
  }
  const cv::Rect redRect(800, 300, 260, 240);
  frame(redRect).setTo(cv::Scalar(20, 20, 230));
  red(redRect).setTo(255);
  config_.mask_payload_downscale = 4;
  const auto dets = run(frame);
  ASSERT_EQ(dets.size(), 2u);
  for (const DetectionResult::Det& d : dets) {
    SCOPED_TRACE(d.class_id);
    const cv::Mat& painted = d.class_id == 0 ? bright : red;
    ASSERT_TRUE(d.class_id == 0 || d.class_id == 1);
    EXPECT_EQ(d.tracker_id, -1);
    // "SEG1|480|270|<base64>"
    ASSERT_EQ(d.class_info.rfind("SEG1|480|270|", 0), 0u) << d.class_info.substr(0, 20);
    const cv::Mat mask = ia_test::decodeMask(d.class_info);
    ASSERT_EQ(mask.size(), cv::Size(480, 270));
    cv::Mat expected;
    cv::resize(painted, expected, mask.size(), 0, 0, cv::INTER_NEAREST);
    const double inter = cv::countNonZero(mask & expected);
    const double uni = cv::countNonZero(mask | expected);
    EXPECT_GE(inter / uni, 0.9);
    const cv::Rect box = cv::boundingRect(painted);
    EXPECT_NEAR(d.x, box.x, 8);
    EXPECT_NEAR(d.y, box.y, 8);
    EXPECT_NEAR(d.x + d.w, box.x + box.width, 8);
    EXPECT_NEAR(d.y + d.h, box.y + box.height, 8);
  }
}

// An int64 output takes eight bytes an element: the whole tensor comes back (under
// AddressSanitizer a four-byte buffer would be overrun by enqueueV3).
TEST_F(DetectorTest, Int64OutputIsReadWhole) {
  ASSERT_TRUE(load("bright_int64_output.engine"));
  const uint64_t before = gpu_layer::testing::callCount("IExecutionContext::enqueueV3");
  const auto dets = run(sceneWith({640, 640}, {{100, 400, 60, 60}}));
  EXPECT_EQ(gpu_layer::testing::callCount("IExecutionContext::enqueueV3"), before + 1);
  ASSERT_EQ(dets.size(), 1u);
  // Box values come back truncated to whole network pixels.
  expectBoxNear(dets[0], {100, 400, 60, 60}, 3.5);
}

// The raw output0 of an engine with one float input and one float output, on `input`.
std::vector<float> rawOutput(const std::string& path, const std::vector<float>& input) {
  struct Quiet : nvinfer1::ILogger {
    void log(Severity, const char*) noexcept override {}
  } logger;
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> blob((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
  std::unique_ptr<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  std::unique_ptr<nvinfer1::ICudaEngine> engine(
      runtime->deserializeCudaEngine(blob.data(), blob.size()));
  if (!engine) return {};
  std::unique_ptr<nvinfer1::IExecutionContext> context(engine->createExecutionContext());
  std::vector<void*> buffers;
  std::vector<float> output;
  void* out = nullptr;
  for (int i = 0; i < engine->getNbIOTensors(); ++i) {
    const char* name = engine->getIOTensorName(i);
    const size_t count = static_cast<size_t>(ia_vision::vol(context->getTensorShape(name)));
    void* buffer = nullptr;
    cudaMalloc(&buffer, count * sizeof(float));
    buffers.push_back(buffer);
    context->setTensorAddress(name, buffer);
    if (engine->getTensorIOMode(name) == nvinfer1::TensorIOMode::kINPUT) {
      EXPECT_EQ(count, input.size());
      cudaMemcpy(buffer, input.data(), std::min(count, input.size()) * sizeof(float),
                 cudaMemcpyHostToDevice);
    } else {
      output.resize(count);
      out = buffer;
    }
  }
  cudaStream_t stream = nullptr;
  cudaStreamCreate(&stream);
  if (context->enqueueV3(stream) && cudaStreamSynchronize(stream) == cudaSuccess &&
      out != nullptr) {
    cudaMemcpy(output.data(), out, output.size() * sizeof(float), cudaMemcpyDeviceToHost);
  } else {
    output.clear();
  }
  cudaStreamDestroy(stream);
  for (void* b : buffers) cudaFree(b);
  return output;
}

// The generated detectors take each mask as one clipped convolution and their windows as a
// horizontal and a vertical pass; the reference engine is the former graph (two ramps per mask,
// square windows). Both give the same candidates, on noise and on regions whose luma crosses
// the ramp (0.55 to 0.60) as well as wholly above it, up to float rounding: the sums are taken
// in another order, and the variance's cancellation amplifies that in the widths of candidates
// whose window holds little of a region (about 1e-3 pixel), so each channel is compared within
// 1e-4 of its largest value.
TEST(GeneratedDetectors, MatchTheFormerGraph) {
  constexpr int kSide = 640;
  constexpr size_t kPlane = size_t{kSide} * kSide;
  cv::RNG rng(7);
  std::vector<std::vector<float>> inputs(3, std::vector<float>(3 * kPlane));
  for (float& v : inputs[0]) v = rng.uniform(0.0f, 1.0f);
  for (size_t k = 1; k < 3; ++k) {
    for (float& v : inputs[k]) v = rng.uniform(0.0f, 0.3f);
    for (int c = 0; c < 3; ++c) {
      for (int y = 60 * static_cast<int>(k); y < 60 * static_cast<int>(k) + 150; ++y) {
        for (int x = 100; x < 400; ++x) {
          // a luma ramp across the mask's own (k = 1) or bright plus texture (k = 2)
          const float value = k == 1 ? 0.53f + 0.1f * static_cast<float>(x - 100) / 300.0f
                                     : 0.65f + 0.05f * static_cast<float>((x + y + c) % 5);
          inputs[k][c * kPlane + static_cast<size_t>(y) * kSide + static_cast<size_t>(x)] = value;
        }
      }
    }
  }
  const std::string reference = testModel("bright_c84_former.engine");
  for (const std::string& engine :
       {testModel("bright_c84.engine"),
        ia_test::modelsDir() + "/IA_engine/detect/yolom.b1_640.int8.engine"}) {
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::vector<float> want = rawOutput(reference, inputs[k]);
      const std::vector<float> got = rawOutput(engine, inputs[k]);
      ASSERT_EQ(got.size(), size_t{84} * 1600) << engine;
      ASSERT_EQ(want.size(), got.size());
      for (size_t channel = 0; channel < 84; ++channel) {
        float worst = 0.0f, largest = 0.0f;
        for (size_t i = channel * 1600; i < (channel + 1) * 1600; ++i) {
          worst = std::max(worst, std::abs(got[i] - want[i]));
          largest = std::max(largest, std::abs(want[i]));
        }
        EXPECT_LE(worst, 1e-4f * largest) << engine << " input " << k << " channel " << channel;
      }
      if (k > 0) {  // the regions are found: some candidate scores high
        EXPECT_GT(*std::max_element(got.begin() + 4 * 1600, got.begin() + 5 * 1600), 0.5f) << k;
      }
    }
  }
}

}  // namespace
