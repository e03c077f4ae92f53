// TensorRT over generated ONNX models: engine description, shapes, type conversions, and outputs
// equal to a direct OpenCV dnn forward of the same model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NvInfer.h"
#include "NvInferPlugin.h"
#include "cuda_runtime.h"
#include "gpu_layer/TestModes.hpp"
#include "nvinfer/ElementTypes.hpp"

namespace gt = gpu_layer::testing;
using nvinfer1::DataType;
using nvinfer1::Dims64;
using nvinfer1::TensorIOMode;

namespace {

// Keeps what the runtime logs so that a test can assert on it afterwards. Both methods take the
// mutex, because one engine may log from several threads, as in ContextsOfOneEngineRunSideBySide.
class RecordingLogger : public nvinfer1::ILogger {
 public:
  void log(Severity severity, const char* msg) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is copied into a std::string, so the caller's buffer may go as soon as log returns;
    // msg must not be null.
    lines_.emplace_back(severity, msg);
    if (std::getenv("GPU_LAYER_TEST_VERBOSE"))
      std::fprintf(stderr, "[trt %d] %s\n", int(severity), msg);
  }
  // Matches on the exact severity plus a substring, so wording around the fragment is free to
  // change. The search covers everything since construction: an older line satisfies it as well as
  // the newest one.
  bool saw(Severity severity, const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [s, m] : lines_)
      if (s == severity && m.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  // Nothing clears this list, so it also holds the lines logged while the Engine constructor ran.
  std::vector<std::pair<Severity, std::string>> lines_;
};

// With the variable unset, "three_outputs.engine" becomes
// "models/test/gpu_layer/three_outputs.engine", relative to the working directory of the test run.
std::string modelPath(const std::string& name) {
  const char* dir = std::getenv("GPU_LAYER_MODELS_DIR");
  return std::string(dir != nullptr ? dir : "models") + "/test/gpu_layer/" + name;
}

// A file that cannot be opened gives an empty vector, not an exception. The runtime then gets zero
// bytes and returns no engine, which the ASSERT on the engine in the calling test reports.
std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator takes the raw bytes without skipping whitespace, and the empty braces
  // stand for the end-of-stream iterator.
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Entries past nbDims stay zero. The list is not checked against the fixed array inside Dims64, so
// it must hold no more than its eight entries.
Dims64 dims(std::initializer_list<int64_t> values) {
  Dims64 d{};
  d.nbDims = static_cast<int32_t>(values.size());
  int i = 0;
  for (const int64_t v : values) d.d[i++] = v;
  return d;
}

// For {3, 3, 24, 32} this gives 6912. A rank of 0 or -1 skips the loop and gives 1, and an
// unresolved -1 dimension makes the product negative, so callers check the shape first.
int64_t volume(const Dims64& d) {
  int64_t v = 1;
  for (int i = 0; i < d.nbDims; ++i) v *= d.d[i];
  return v;
}

// Member order matters: destruction runs backwards, so the engine goes first, then the runtime,
// and last the logger that the runtime was given by reference.
struct Engine {
  RecordingLogger logger;
  std::unique_ptr<nvinfer1::IRuntime> runtime;
  std::unique_ptr<nvinfer1::ICudaEngine> engine;
  explicit Engine(const std::string& name) {
    runtime.reset(nvinfer1::createInferRuntime(logger));
    const std::vector<char> bytes = readFile(modelPath(name));
    // The file's bytes live only until the constructor ends, so the tests run the engine after its
    // source buffer is gone. On any failure engine stays null, and callers must check it.
    if (runtime) engine.reset(runtime->deserializeCudaEngine(bytes.data(), bytes.size()));
  }
};

// One tensor's host image: its bytes in the engine's element type.
struct Buffer {
  std::string name;
  DataType type;
  Dims64 shape;
  // Not released by the struct. Copies share the pointer, so it must be freed once per tensor,
  // which check does at its end.
  void* device = nullptr;
  size_t bytes = 0;
};

// Runs the engine once on random inputs (given per input in float) and compares every output
// with a direct OpenCV forward of the model file, converted as the engine's output type says.
class EnqueueMatchesDirectForward : public ::testing::TestWithParam<gt::ExecutionMode> {
 protected:
  // Sets the mode before the body creates any engine, context or stream.
  void SetUp() override { gt::setExecutionMode(GetParam()); }
  // The mode and the injected faults are global to the process; without this reset they would leak
  // into later tests that do not choose a mode themselves.
  void TearDown() override {
    gt::setExecutionMode(gt::ExecutionMode::kImmediate);
    gt::clearFaults();
  }

  // Input tensors missing from inputShapes must be fully static in the model. The ASSERT macros
  // return only from this method, so after a failure the calling test goes on with its next model;
  // the trace tells which model failed.
  void check(const std::string& model,
             const std::vector<std::pair<std::string, Dims64>>& inputShapes) {
    SCOPED_TRACE(model);
    Engine e(model);
    ASSERT_TRUE(e.engine);
    std::unique_ptr<nvinfer1::IExecutionContext> ctx(e.engine->createExecutionContext());
    ASSERT_TRUE(ctx);
    // Must come before the loop below: output shapes, and with them the buffer sizes, follow from
    // the input shapes.
    for (const auto& [name, shape] : inputShapes)
      ASSERT_TRUE(ctx->setInputShape(name.c_str(), shape)) << name;
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    // Reads the very file the engine was built from, so both sides run the same weights and graph.
    cv::dnn::Net direct = cv::dnn::readNetFromONNX(modelPath(model));
    // The fixed seed makes every run draw the same inputs, so a mismatch can be reproduced.
    std::mt19937 rng(3);
    std::vector<Buffer> buffers;
    std::vector<cv::String> outputNames;
    for (int i = 0; i < e.engine->getNbIOTensors(); ++i) {
      Buffer b;
      b.name = e.engine->getIOTensorName(i);
      b.type = e.engine->getTensorDataType(b.name.c_str());
      b.shape = ctx->getTensorShape(b.name.c_str());
      ASSERT_GT(b.shape.nbDims, 0) << b.name;
      // A dimension still at -1 would turn into a huge size_t in the next line, so unresolved
      // shapes stop the test here.
      for (int k = 0; k < b.shape.nbDims; ++k) ASSERT_GE(b.shape.d[k], 0) << b.name << " resolved";
      const size_t n = static_cast<size_t>(volume(b.shape));
      // A float tensor of shape {3, 3, 24, 32} has 6912 elements and takes 27648 bytes.
      b.bytes = n * gpu_layer::nvinfer::elementSize(b.type);
      // The test fills and reads this memory with plain host access, so it relies on cudaMalloc
      // returning addresses the host can use.
      ASSERT_EQ(cudaMalloc(&b.device, b.bytes), cudaSuccess);
      ASSERT_TRUE(ctx->setTensorAddress(b.name.c_str(), b.device));
      if (e.engine->getTensorIOMode(b.name.c_str()) == TensorIOMode::kINPUT) {
        // Random values in the element type; the direct forward gets the same values as float.
        std::vector<int> sizes(b.shape.d, b.shape.d + b.shape.nbDims);
        // Built with the full list of dimensions, so OpenCV sees the same rank and layout as the
        // engine.
        cv::Mat asFloat(sizes, CV_32F);
        std::vector<float> values(n);
        if (b.type == DataType::kINT8) {
          std::uniform_int_distribution<int> u(-128, 127);
          std::vector<int8_t> raw(n);
          // The assignment runs right to left: the int8 value is stored first and then widened.
          // Every int8 value is exact in float, so both sides compute from equal numbers.
          for (size_t k = 0; k < n; ++k) values[k] = raw[k] = static_cast<int8_t>(u(rng));
          std::memcpy(b.device, raw.data(), n);
        } else {
          // Inputs are generated for int8 and float only; a model with another input type has to
          // get its own branch.
          ASSERT_EQ(b.type, DataType::kFLOAT);
          std::uniform_real_distribution<float> u(-1.0f, 1.0f);
          for (float& v : values) v = u(rng);
          std::memcpy(b.device, values.data(), b.bytes);
        }
        // Copies n floats whatever the element type. For an int8 input this is four times b.bytes,
        // since the reference side always works in float.
        std::memcpy(asFloat.ptr<float>(), values.data(), n * sizeof(float));
        direct.setInput(asFloat, b.name);
      } else {
        // The names are collected in the engine's tensor order, which the comparison below depends
        // on.
        outputNames.push_back(b.name);
      }
      buffers.push_back(b);
    }
    ASSERT_TRUE(ctx->enqueueV3(stream));
    // Enqueueing only puts the work on the stream; the output buffers may not be read until this
    // returns.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<cv::Mat> expected;
    // Fills one matrix per requested name, in the order of outputNames.
    direct.forward(expected, outputNames);
    size_t k = 0;
    for (const Buffer& b : buffers) {
      // k moves on outputs only. With the tensors input, half_out, int64_out, the input is
      // skipped, half_out takes expected[0] and int64_out expected[1].
      if (e.engine->getTensorIOMode(b.name.c_str()) != TensorIOMode::kOUTPUT) continue;
      const cv::Mat& ref = expected[k++];
      // Checked before the raw pointer is taken, so the loop cannot run past either buffer.
      ASSERT_EQ(ref.total(), static_cast<size_t>(volume(b.shape))) << b.name;
      const float* r = ref.ptr<float>();
      for (size_t i = 0; i < ref.total(); ++i) {
        switch (b.type) {
          case DataType::kFLOAT:
            ASSERT_NEAR(static_cast<const float*>(b.device)[i], r[i], 1e-5f) << b.name << " " << i;
            break;
          // Compared as bit patterns, so rounding has to agree exactly and the two zeros count as
          // different.
          case DataType::kHALF:
            ASSERT_EQ(static_cast<const uint16_t*>(b.device)[i],
                      gpu_layer::nvinfer::floatToHalf(r[i]))
                << b.name << " " << i;
            break;
          // Conversion drops the fraction toward zero: a reference of -2.7 must arrive as -2, not
          // -3.
          case DataType::kINT64:
            ASSERT_EQ(static_cast<const int64_t*>(b.device)[i],
                      static_cast<int64_t>(std::trunc(r[i])))
                << b.name << " " << i;
            break;
          default:
            FAIL() << "unexpected output type";
        }
      }
    }
    for (Buffer& b : buffers) cudaFree(b.device);
    cudaStreamDestroy(stream);
  }
};

}  // namespace

// Each call loads a new engine and context, so no shape or address carries over from one model to
// the next.
TEST_P(EnqueueMatchesDirectForward, EveryGeneratedModel) {
  // The same dynamic model at batch 3 and then batch 1, so output sizes have to follow the batch
  // that was set.
  check("conv_dynamic_batch.engine", {{"input", dims({3, 3, 24, 32})}});
  check("conv_dynamic_batch.engine", {{"input", dims({1, 3, 24, 32})}});
  // The empty list is deliberate: every dimension must then resolve without a call to
  // setInputShape.
  check("conv_static_batch.engine", {});
  check("three_outputs.engine", {});
  check("half_and_int64_outputs.engine", {});
  check("int8_input.engine", {});
  check("two_inputs.engine", {});
}

INSTANTIATE_TEST_SUITE_P(BothModes, EnqueueMatchesDirectForward,
                         ::testing::Values(gt::ExecutionMode::kImmediate,
                                           gt::ExecutionMode::kDeferred),
                         [](const ::testing::TestParamInfo<gt::ExecutionMode>& info) {
                           // GoogleTest needs unique names within a suite. Any mode other than
                           // kImmediate becomes "Deferred", so a third mode needs its own branch.
                           return info.param == gt::ExecutionMode::kImmediate ? "Immediate"
                                                                              : "Deferred";
                         });

// Convolution weights that are inputs (the template side of a Siamese tracker's correlation) are
// read at every enqueue: two rounds with different kernels, each against a correlation computed
// here.
TEST(TensorRtContext, ConvolutionWeightsFromInputsAreReadAtEveryEnqueue) {
  Engine e("correlation.engine");
  ASSERT_TRUE(e.engine);
  std::unique_ptr<nvinfer1::IExecutionContext> ctx(e.engine->createExecutionContext());
  ASSERT_TRUE(ctx);
  const int n = 16;
  // Layouts are output, input, height, width for the dense kernel (150 values) and channel,
  // height, width for the rest.
  std::vector<float> kernel(2 * 3 * 5 * 5), depthwise(3 * 3 * 3), search(3 * n * n);
  std::vector<float> dense(2 * n * n), dilated(3 * n * n);
  // Addresses are bound once, ahead of both rounds. The vectors are refilled in place and must not
  // be resized, or the context would hold stale pointers.
  ASSERT_TRUE(ctx->setTensorAddress("kernel", kernel.data()));
  ASSERT_TRUE(ctx->setTensorAddress("depthwise_kernel", depthwise.data()));
  ASSERT_TRUE(ctx->setTensorAddress("search", search.data()));
  ASSERT_TRUE(ctx->setTensorAddress("dense", dense.data()));
  ASSERT_TRUE(ctx->setTensorAddress("depthwise", dilated.data()));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // The search image stays the same in both rounds, so only the kernels can change the result.
  for (float& v : search) v = u(rng);
  // Zero padding: reads outside the image give 0. Inside, c=1, y=2, x=3 maps to (1 * 16 + 2) * 16
  // + 3 = 291.
  auto at = [&](int c, int y, int x) {
    return (y < 0 || y >= n || x < 0 || x >= n) ? 0.0f : search[(c * n + y) * n + x];
  };
  // Weights kept from round 0 would pass that round and fail in round 1.
  for (int round = 0; round < 2; ++round) {
    for (float& v : kernel) v = u(rng);
    for (float& v : depthwise) v = u(rng);
    ASSERT_TRUE(ctx->enqueueV3(nullptr));
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        for (int o = 0; o < 2; ++o) {
          // The kernel is not flipped, and subtracting 2 centres the 5x5 window, so the output
          // stays 16x16. The last weight, o=1, c=2, i=4, j=4, is at ((1 * 3 + 2) * 5 + 4) * 5 + 4
          // = 149.
          double sum = 0.0;
          for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 5; ++i)
              for (int j = 0; j < 5; ++j)
                sum += kernel[((o * 3 + c) * 5 + i) * 5 + j] * at(c, y + i - 2, x + j - 2);
          // The reference adds 75 products in double, so the tolerance leaves room for float
          // rounding in the engine.
          ASSERT_NEAR(dense[(o * n + y) * n + x], sum, 1e-4)
              << round << " " << o << " " << y << " " << x;
        }
        for (int c = 0; c < 3; ++c) {
          // Each channel has its own 3x3 kernel with dilation 2: i = 0, 1, 2 reads rows y-2, y and
          // y+2, so the window spans five pixels.
          double sum = 0.0;
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
              sum += depthwise[(c * 3 + i) * 3 + j] * at(c, y + 2 * (i - 1), x + 2 * (j - 1));
          ASSERT_NEAR(dilated[(c * n + y) * n + x], sum, 1e-4)
              << round << " " << c << " " << y << " " << x;
        }
      }
    }
  }
}

TEST(TensorRtEngine, DescribesItsTensorsAsTheModelDeclaresThem) {
  Engine e("half_and_int64_outputs.engine");
  ASSERT_TRUE(e.engine);
  ASSERT_EQ(e.engine->getNbIOTensors(), 3);
  EXPECT_STREQ(e.engine->getIOTensorName(0), "input");
  EXPECT_STREQ(e.engine->getIOTensorName(1), "half_out");
  EXPECT_STREQ(e.engine->getIOTensorName(2), "int64_out");
  // Valid indices are 0 to 2; the first one past the end gives null instead of a name.
  EXPECT_EQ(e.engine->getIOTensorName(3), nullptr);
  EXPECT_EQ(e.engine->getTensorIOMode("input"), TensorIOMode::kINPUT);
  EXPECT_EQ(e.engine->getTensorIOMode("half_out"), TensorIOMode::kOUTPUT);
  // An unknown name has an answer of its own, so it cannot be taken for an input or an output.
  EXPECT_EQ(e.engine->getTensorIOMode("nope"), TensorIOMode::kNONE);
  EXPECT_EQ(e.engine->getTensorDataType("half_out"), DataType::kHALF);
  EXPECT_EQ(e.engine->getTensorDataType("int64_out"), DataType::kINT64);
  EXPECT_EQ(e.engine->getTensorLocation("input"), nvinfer1::TensorLocation::kDEVICE);
  EXPECT_STREQ(e.engine->getTensorFormatDesc("half_out"), "Row major linear FP16 format (kLINEAR)");
  EXPECT_GT(e.engine->getNbLayers(), 0);
  EXPECT_EQ(e.engine->getNbOptimizationProfiles(), 1);
  EXPECT_GT(e.engine->getDeviceMemorySizeV2(), 0);
  EXPECT_EQ(e.engine->getProfilingVerbosity(), nvinfer1::ProfilingVerbosity::kLAYER_NAMES_ONLY);
  // A rank of -1 marks the failed lookup; a real scalar would have rank 0.
  EXPECT_EQ(e.engine->getTensorShape("nope").nbDims, -1);
  // saw searches the whole log, so this does not tell which of the lookups of "nope" above wrote
  // the line.
  EXPECT_TRUE(e.logger.saw(nvinfer1::ILogger::Severity::kERROR, "no I/O tensor named \"nope\""));
  EXPECT_TRUE(e.logger.saw(nvinfer1::ILogger::Severity::kINFO, "Loaded engine"));

  Engine dynamic("conv_dynamic_batch.engine");
  ASSERT_TRUE(dynamic.engine);
  // The engine keeps reporting the declared shape, with -1 for the open batch; resolved shapes
  // come from a context.
  const Dims64 declared = dynamic.engine->getTensorShape("input");
  ASSERT_EQ(declared.nbDims, 4);
  EXPECT_EQ(declared.d[0], -1) << "dynamic batch";
  EXPECT_EQ(declared.d[3], 32);
  EXPECT_EQ(dynamic.engine->getTensorShape("features").d[0], -1);
}

TEST(TensorRtContext, ShapesResolveFromInputsAndStaticDimensionsRefuseOtherValues) {
  Engine dynamic("conv_dynamic_batch.engine");
  ASSERT_TRUE(dynamic.engine);
  std::unique_ptr<nvinfer1::IExecutionContext> ctx(dynamic.engine->createExecutionContext());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->getTensorShape("features").d[0], -1) << "unresolved until the input is set";
  // The batch of 5 has to travel through the graph to the output, while its 8 channels come from
  // the model.
  ASSERT_TRUE(ctx->setInputShape("input", dims({5, 3, 24, 32})));
  const Dims64 out = ctx->getTensorShape("features");
  EXPECT_EQ(out.d[0], 5);
  EXPECT_EQ(out.d[1], 8);
  EXPECT_FALSE(ctx->setInputShape("input", dims({5, 3, 24, 31}))) << "static width";
  EXPECT_FALSE(ctx->setInputShape("input", dims({5, 3, 24}))) << "rank";
  // -1 is how the model declares the batch, yet it is not a value a caller may set.
  EXPECT_FALSE(ctx->setInputShape("input", dims({-1, 3, 24, 32}))) << "negative";
  EXPECT_FALSE(ctx->setInputShape("features", dims({5, 8, 24, 32}))) << "an output";
  // The attempt with batch -1 is the one that would show in this dimension had it been stored.
  EXPECT_EQ(ctx->getTensorShape("input").d[0], 5) << "refusals keep the shape set before";

  Engine fixed("conv_static_batch.engine");
  ASSERT_TRUE(fixed.engine);
  std::unique_ptr<nvinfer1::IExecutionContext> staticCtx(fixed.engine->createExecutionContext());
  // Setting a static input is not refused as such: a batch of 3 fails, while repeating the
  // declared shape with batch 2 succeeds below.
  EXPECT_FALSE(staticCtx->setInputShape("input", dims({3, 3, 24, 32}))) << "static batch of 2";
  EXPECT_TRUE(fixed.logger.saw(nvinfer1::ILogger::Severity::kERROR, "static in the engine"));
  EXPECT_TRUE(staticCtx->setInputShape("input", dims({2, 3, 24, 32})));
}

TEST(TensorRtContext, EnqueueRefusesUnresolvedShapesMissingAddressesAndBadStreams) {
  Engine e("conv_dynamic_batch.engine");
  ASSERT_TRUE(e.engine);
  std::unique_ptr<nvinfer1::IExecutionContext> ctx(e.engine->createExecutionContext());
  std::vector<float> in(2 * 3 * 24 * 32), out(2 * 8 * 24 * 32);
  // Both addresses are set first, so the open batch is the only reason left for the first enqueue
  // to be refused.
  ASSERT_TRUE(ctx->setTensorAddress("input", in.data()));
  ASSERT_TRUE(ctx->setTensorAddress("features", out.data()));
  EXPECT_FALSE(ctx->enqueueV3(nullptr)) << "dynamic batch not set";
  EXPECT_TRUE(e.logger.saw(nvinfer1::ILogger::Severity::kERROR, "is not resolved"));
  ASSERT_TRUE(ctx->setInputShape("input", dims({2, 3, 24, 32})));
  EXPECT_FALSE(ctx->setTensorAddress("input", nullptr));
  EXPECT_FALSE(ctx->setTensorAddress("nope", in.data()));
  // The refused null above must leave the earlier address in place.
  EXPECT_EQ(ctx->getTensorAddress("input"), in.data());
  cudaStream_t gone;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  // The variable keeps its handle value after the destroy, which lets the next line enqueue on a
  // stream that no longer exists.
  cudaStreamDestroy(gone);
  EXPECT_FALSE(ctx->enqueueV3(gone));
  const uint64_t before = gt::callCount("IExecutionContext::enqueueV3");
  EXPECT_TRUE(ctx->enqueueV3(nullptr)) << "the default stream";
  // Makes the next enqueue fail although shape, addresses and stream are all valid.
  gt::failCall("IExecutionContext::enqueueV3", 1, 1);
  EXPECT_FALSE(ctx->enqueueV3(nullptr));
  // One successful and one injected failing call: the counter includes calls that fail by
  // injection.
  EXPECT_EQ(gt::callCount("IExecutionContext::enqueueV3"), before + 2);

  Engine none("three_outputs.engine");
  std::unique_ptr<nvinfer1::IExecutionContext> partial(none.engine->createExecutionContext());
  std::vector<float> image(3 * 16 * 16), stem(4 * 16 * 16);
  // Only the input and one of the three outputs get an address; the error must name a tensor that
  // lacks one.
  partial->setTensorAddress("image", image.data());
  partial->setTensorAddress("stem", stem.data());
  EXPECT_FALSE(partial->enqueueV3(nullptr)) << "two outputs without an address";
  EXPECT_TRUE(none.logger.saw(nvinfer1::ILogger::Severity::kERROR, "no address for \"stride2\""));
}

TEST(TensorRtRuntime, BytesThatAreNoModelGiveNoEngineAndAnErrorLine) {
  RecordingLogger logger;
  std::unique_ptr<nvinfer1::IRuntime> runtime(nvinfer1::createInferRuntime(logger));
  ASSERT_TRUE(runtime);
  std::mt19937 rng(9);
  std::vector<char> garbage(4096);
  // Keeps the low byte of each draw; the fixed seed gives the same garbage on every run.
  for (char& c : garbage) c = static_cast<char>(rng());
  EXPECT_EQ(runtime->deserializeCudaEngine(garbage.data(), garbage.size()), nullptr);
  // Size zero with a valid pointer, then a null pointer with a size: each argument has to be
  // checked on its own before any byte is read.
  EXPECT_EQ(runtime->deserializeCudaEngine(garbage.data(), 0), nullptr);
  EXPECT_EQ(runtime->deserializeCudaEngine(nullptr, 10), nullptr);
  const std::string text = "not an engine but some text";
  EXPECT_EQ(runtime->deserializeCudaEngine(text.data(), text.size()), nullptr);
  EXPECT_TRUE(logger.saw(nvinfer1::ILogger::Severity::kERROR, "deserializeCudaEngine: "));

  // The version is major * 10000 + minor * 100 + patch, so 90000 is major 9 and is refused, while
  // 100300 below is major 10 and is accepted.
  EXPECT_EQ(createInferRuntime_INTERNAL(&logger, 90000), nullptr) << "TensorRT 9";
  EXPECT_TRUE(logger.saw(nvinfer1::ILogger::Severity::kERROR, "is not TensorRT 10"));
  std::unique_ptr<nvinfer1::IRuntime> explicitVersion(
      static_cast<nvinfer1::IRuntime*>(createInferRuntime_INTERNAL(&logger, 100300)));
  EXPECT_TRUE(explicitVersion);
  explicitVersion->setDLACore(0);
  EXPECT_EQ(explicitVersion->getNbDLACores(), 0);
  EXPECT_TRUE(initLibNvInferPlugins(&logger, ""));
  gt::failCall("initLibNvInferPlugins", 1, 1);
  EXPECT_FALSE(initLibNvInferPlugins(&logger, ""));
}

TEST(TensorRtContext, ContextsOfOneEngineRunSideBySide) {
  Engine e("conv_dynamic_batch.engine");
  ASSERT_TRUE(e.engine);
  // 4608 input and 12288 output floats, for a batch of 2.
  const size_t inCount = 2 * 3 * 24 * 32, outCount = 2 * 8 * 24 * 32;
  std::vector<float> input(inCount);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : input) v = u(rng);
  // Each call has its own context, stream and output vector. The threads share only the engine,
  // its logger and the input, which nobody writes after this point.
  auto runOnce = [&](std::vector<float>& out) {
    std::unique_ptr<nvinfer1::IExecutionContext> ctx(e.engine->createExecutionContext());
    cudaStream_t s;
    cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    ctx->setInputShape("input", dims({2, 3, 24, 32}));
    ctx->setTensorAddress("input", input.data());
    ctx->setTensorAddress("features", out.data());
    // Five runs write the same result to the same buffer, which gives the two threads more time to
    // overlap.
    for (int i = 0; i < 5; ++i) ctx->enqueueV3(s);
    // Has to finish before the stream and the context go away, and before the caller compares the
    // output.
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
  };
  std::vector<float> a(outCount), b(outCount), c(outCount);
  // The single-threaded run comes first and serves as the reference for both threads.
  runOnce(a);
  std::thread t1([&] { runOnce(b); });
  std::thread t2([&] { runOnce(c); });
  t1.join();
  t2.join();
  // Exact equality, without tolerance: running side by side may not change a single value.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

TEST(TensorRtElementTypes, HalfConversionsRoundToNearestEven) {
  using gpu_layer::nvinfer::floatToHalf;
  using gpu_layer::nvinfer::halfToFloat;
  // 65504 is the largest finite half; 65520 lies midway to 65536 and rounds to infinity. 5.96e-8
  // is the smallest subnormal, and 1e-8 is under half of it, so it becomes 0. 1.00048828125 lies
  // midway between 0x3C00 and 0x3C01 and goes to the even 0x3C00; 1.00146484375 lies midway
  // between 0x3C01 and 0x3C02 and goes up to 0x3C02.
  const struct {
    float in;
    uint16_t half;
  } cases[] = {{0.0f, 0x0000},          {-0.0f, 0x8000},      {1.0f, 0x3C00},
               {65504.0f, 0x7BFF},      {65520.0f, 0x7C00},   {1e-8f, 0x0000},
               {5.9604645e-8f, 0x0001}, {1.0009766f, 0x3C01}, {1.00048828125f, 0x3C00},
               {1.00146484375f, 0x3C02}};
  for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.in), c.half) << c.in;
  // Samples the non-negative finite halves and stops before 0x7C00, infinity. Each is exact in
  // float, so the round trip must return the same bits.
  for (uint32_t h = 0; h < 0x7C00; h += 7) EXPECT_EQ(floatToHalf(halfToFloat(uint16_t(h))), h);
  // NaN compares unequal to itself, so only its being NaN can be tested.
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
  // Out-of-range values saturate, fractions are cut toward zero and NaN becomes 0, where a plain
  // C++ cast is undefined for the first and last case.
  EXPECT_EQ(gpu_layer::nvinfer::castToInteger<int8_t>(300.7f), 127);
  EXPECT_EQ(gpu_layer::nvinfer::castToInteger<int64_t>(-2.9f), -2);
  EXPECT_EQ(gpu_layer::nvinfer::castToInteger<int32_t>(std::nanf("")), 0);
}
