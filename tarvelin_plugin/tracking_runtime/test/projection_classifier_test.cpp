// The GPU projection classifier against the host projection and correlation, its buffer
// growth, and every text of its failure table, in both execution modes of the GPU layer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tracking_runtime/cuda_projection_classifier.hpp"
#include "tracking_runtime/cuda_runtime_backend_features.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using atom::CudaProjectionClassifier;
using tarvelin_test::CallCounter;
using tarvelin_test::DeviceArray;
using tarvelin_test::random_values;
namespace gt = tarvelin_test::gt;

namespace {

struct Shape {
  int batch, in_channels, out_channels, height, width, fh, fw;
  bool use_projection;
  const char* what;
};

// Host responses and projected features of the classifier's formulas.
struct Expected {
  std::vector<float> responses;
  std::vector<float> projected;
};

Expected expected_for(const Shape& s, const std::vector<float>& features,
                      const std::vector<float>& projection, const std::vector<float>& filter) {
  Expected e;
  e.projected = s.use_projection
                    ? atom::project_feature_values(features, s.batch, s.in_channels, s.height,
                                                   s.width, projection, s.out_channels)
                    : features;
  const size_t sample = static_cast<size_t>(s.out_channels) * s.height * s.width;
  for (int n = 0; n < s.batch; ++n) {
    const std::vector<float> one(e.projected.begin() + n * sample,
                                 e.projected.begin() + (n + 1) * sample);
    const cv::Mat r =
        atom::classify_single_sample(one, s.out_channels, s.height, s.width, filter, s.fh, s.fw);
    e.responses.insert(e.responses.end(), r.ptr<float>(), r.ptr<float>() + r.total());
  }
  return e;
}

class ProjectionClassifier : public tarvelin_test::BothModes {
 protected:
  // Sizes the classifier for `s`, uploads seeded weights and launches on seeded features.
  void launch(CudaProjectionClassifier& classifier, const Shape& s, const DeviceArray& features) {
    std::string error;
    ASSERT_TRUE(classifier.ensure_capacity(s.batch, s.in_channels, s.out_channels, s.height,
                                           s.width, s.fh, s.fw, &error))
        << error;
    ASSERT_TRUE(classifier.upload_weights(projection_, s.use_projection, s.in_channels,
                                          s.out_channels, filter_, s.fh, s.fw, &error))
        << error;
    ASSERT_TRUE(classifier.project_and_classify(features.get(), s.batch, stream_, &error)) << error;
  }

  void make_weights(const Shape& s) {
    projection_ = s.use_projection ? random_values(size_t(s.out_channels) * s.in_channels, 11)
                                   : std::vector<float>{};
    filter_ = random_values(size_t(s.out_channels) * s.fh * s.fw, 12);
  }

  std::vector<float> projection_;
  std::vector<float> filter_;
};

TARVELIN_BOTH_MODES(ProjectionClassifier);

const Shape kShapes[] = {
    {3, 20, 8, 12, 12, 4, 4, true, "4 x 4 filter, projection"},
    {2, 16, 16, 7, 9, 3, 5, true, "3 x 5 filter, projection, 63 pixels"},
    {2, 6, 3, 6, 6, 2, 2, true, "2 x 2 filter, projection"},
    {3, 8, 8, 12, 12, 4, 4, false, "4 x 4 filter, no projection"},
    {1, 5, 5, 5, 3, 4, 4, false, "4 x 4 filter on a map 3 wide"},
    {2, 64, 32, 18, 18, 4, 4, true, "runtime sizes"},
};

}  // namespace

TEST_P(ProjectionClassifier, MatchesTheHostProjectionAndCorrelation) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.what);
    make_weights(s);
    const std::vector<float> features =
        random_values(size_t(s.batch) * s.in_channels * s.height * s.width, 13);
    const DeviceArray device_features(features);
    CudaProjectionClassifier classifier;
    launch(classifier, s, device_features);
    const Expected expected = expected_for(s, features, projection_, filter_);

    std::vector<float> responses(3, 7.0f);  // resized to exactly the maps
    std::string error;
    ASSERT_TRUE(classifier.download_responses(s.batch, &responses, stream_, &error)) << error;
    tarvelin_test::expect_all_near(responses, expected.responses, 2e-5f, "responses");

    const size_t sample = static_cast<size_t>(s.out_channels) * s.height * s.width;
    for (int n = 0; n < s.batch; ++n) {
      std::vector<float> projected;
      ASSERT_TRUE(classifier.download_projected_sample(n, &projected, stream_, &error)) << error;
      tarvelin_test::expect_all_near(
          projected,
          std::vector<float>(expected.projected.begin() + n * sample,
                             expected.projected.begin() + (n + 1) * sample),
          2e-5f, "projected sample");
    }
    EXPECT_EQ(classifier.last_batch(), s.batch);
    EXPECT_EQ(classifier.output_channels(), s.out_channels);
  }
}

TEST_P(ProjectionClassifier, UnitFilterOnIdentityProjectionReturnsTheMap) {
  const Shape s{1, 1, 1, 5, 6, 1, 1, true, "1 x 1"};
  projection_ = {1.0f};
  filter_ = {1.0f};
  const std::vector<float> map = random_values(30, 21);
  const DeviceArray features(map);
  CudaProjectionClassifier classifier;
  launch(classifier, s, features);
  std::vector<float> responses;
  ASSERT_TRUE(classifier.download_responses(1, &responses, stream_));
  EXPECT_EQ(responses, map);
}

TEST_P(ProjectionClassifier, BuffersGrowOnlyAndKeepTheWeights) {
  Shape s{3, 10, 6, 8, 8, 4, 4, true, "batch 3"};
  make_weights(s);
  const std::vector<float> features = random_values(5 * 10 * 64, 31);
  const DeviceArray device_features(features);
  CudaProjectionClassifier classifier;
  const uint64_t live_before = gt::liveDeviceAllocations();
  launch(classifier, s, device_features);
  EXPECT_EQ(gt::liveDeviceAllocations() - live_before, 4u);

  {  // Batch 5: only the projected buffer and the response pair are replaced.
    CallCounter device("cudaMalloc");
    CallCounter pinned("cudaMallocHost");
    ASSERT_TRUE(classifier.ensure_capacity(5, 10, 6, 8, 8, 4, 4));
    EXPECT_EQ(device.calls(), 2u);
    EXPECT_EQ(pinned.calls(), 1u);
  }
  // Projection and filter survived the resize: no upload before this launch.
  ASSERT_TRUE(classifier.project_and_classify(device_features.get(), 5, stream_));
  s.batch = 5;
  std::vector<float> responses;
  ASSERT_TRUE(classifier.download_responses(5, &responses, stream_));
  tarvelin_test::expect_all_near(
      responses, expected_for(s, features, projection_, filter_).responses, 2e-5f, "after growing");
  {  // Back to batch 3 and the same batch again: nothing is allocated.
    CallCounter device("cudaMalloc");
    CallCounter pinned("cudaMallocHost");
    ASSERT_TRUE(classifier.ensure_capacity(3, 10, 6, 8, 8, 4, 4));
    ASSERT_TRUE(classifier.ensure_capacity(5, 10, 6, 8, 8, 4, 4));
    EXPECT_EQ(device.calls() + pinned.calls(), 0u);
  }
  EXPECT_EQ(gt::liveDeviceAllocations() - live_before, 4u);
}

TEST_P(ProjectionClassifier, RefusesBadRequestsWithTheirTexts) {
  const std::vector<float> filter(6 * 16, 0.5f);
  const std::vector<float> projection(6 * 10, 0.5f);
  const DeviceArray features(4 * 10 * 64);
  CudaProjectionClassifier fresh;
  CudaProjectionClassifier sized;
  ASSERT_TRUE(sized.ensure_capacity(3, 10, 6, 8, 8, 4, 4));
  CudaProjectionClassifier launched;
  ASSERT_TRUE(launched.ensure_capacity(3, 10, 6, 8, 8, 4, 4));
  ASSERT_TRUE(launched.upload_weights(projection, true, 10, 6, filter, 4, 4));
  ASSERT_TRUE(launched.project_and_classify(features.get(), 2, stream_));
  std::vector<float> out;

  const struct {
    const char* what;
    std::function<bool(std::string*)> call;
    const char* text;
  } cases[] = {
      {"a size of 0",
       [&](std::string* e) { return sized.ensure_capacity(3, 10, 6, 8, 0, 4, 4, e); },
       "invalid CUDA projection/classifier dimensions"},
      {"a negative batch",
       [&](std::string* e) { return sized.ensure_capacity(-1, 10, 6, 8, 8, 4, 4, e); },
       "invalid CUDA projection/classifier dimensions"},
      {"weights before sizing",
       [&](std::string* e) {
         return fresh.upload_weights(projection, true, 10, 6, filter, 4, 4, e);
       },
       "CUDA projection/classifier dimensions do not match uploaded weights"},
      {"other filter size",
       [&](std::string* e) {
         return sized.upload_weights(projection, true, 10, 6, filter, 3, 4, e);
       },
       "CUDA projection/classifier dimensions do not match uploaded weights"},
      {"short filter",
       [&](std::string* e) {
         return sized.upload_weights(projection, true, 10, 6, std::vector<float>(95), 4, 4, e);
       },
       "invalid filter size for CUDA projection/classifier"},
      {"long projection",
       [&](std::string* e) {
         return sized.upload_weights(std::vector<float>(61), true, 10, 6, filter, 4, 4, e);
       },
       "invalid projection size for CUDA projection/classifier"},
      {"null features",
       [&](std::string* e) { return sized.project_and_classify(nullptr, 1, stream_, e); },
       "invalid CUDA projection/classifier launch arguments"},
      {"count 0",
       [&](std::string* e) { return sized.project_and_classify(features.get(), 0, stream_, e); },
       "invalid CUDA projection/classifier launch arguments"},
      {"count above the batch",
       [&](std::string* e) { return sized.project_and_classify(features.get(), 4, stream_, e); },
       "invalid CUDA projection/classifier launch arguments"},
      {"responses count 0",
       [&](std::string* e) { return launched.download_responses(0, &out, stream_, e); },
       "invalid CUDA response download request"},
      {"responses beyond the launch",
       [&](std::string* e) { return launched.download_responses(3, &out, stream_, e); },
       "invalid CUDA response download request"},
      {"responses before a launch",
       [&](std::string* e) { return sized.download_responses(1, &out, stream_, e); },
       "invalid CUDA response download request"},
      {"responses into null",
       [&](std::string* e) { return launched.download_responses(1, nullptr, stream_, e); },
       "invalid CUDA response download request"},
      {"sample at the batch",
       [&](std::string* e) { return launched.download_projected_sample(2, &out, stream_, e); },
       "invalid CUDA projected sample download request"},
      {"negative sample",
       [&](std::string* e) { return launched.download_projected_sample(-1, &out, stream_, e); },
       "invalid CUDA projected sample download request"},
      {"sample into null",
       [&](std::string* e) { return launched.download_projected_sample(0, nullptr, stream_, e); },
       "invalid CUDA projected sample download request"},
  };
  for (const auto& c : cases) {
    std::string error = "stale";
    EXPECT_FALSE(c.call(&error)) << c.what;
    EXPECT_EQ(error, c.text) << c.what;
    EXPECT_FALSE(c.call(nullptr)) << c.what << " without an error text";
  }
  EXPECT_EQ(sized.height(), 8) << "a refused sizing keeps the sizes";
  EXPECT_EQ(fresh.output_channels() + fresh.height() + fresh.width() + fresh.last_batch(), 0);
  // The accepted edges: an empty projection when none is used, a count equal to the batch.
  EXPECT_TRUE(sized.upload_weights({}, false, 10, 6, filter, 4, 4));
  EXPECT_TRUE(sized.project_and_classify(features.get(), 3, stream_));
}

TEST_P(ProjectionClassifier, WithoutProjectionTheFeaturesAreCopiedUnchanged) {
  const Shape s{2, 6, 6, 5, 5, 3, 3, false, "copy"};
  make_weights(s);
  const std::vector<float> features = random_values(2 * 6 * 25, 41);
  const DeviceArray device_features(features);
  CudaProjectionClassifier classifier;
  launch(classifier, s, device_features);
  std::vector<float> second;
  ASSERT_TRUE(classifier.download_projected_sample(1, &second, stream_));
  EXPECT_EQ(second, std::vector<float>(features.begin() + 150, features.end()));
}

TEST_P(ProjectionClassifier, AllocationFailuresNameTheBufferAndKeepEarlierOnes) {
  const struct {
    const char* entry;
    int nth;
    const char* text;
    uint64_t device_left;
  } cases[] = {
      {"cudaMalloc", 1, "cudaMalloc projection: out of memory", 0},
      {"cudaMalloc", 2, "cudaMalloc filter: out of memory", 1},
      {"cudaMalloc", 3, "cudaMalloc projected: out of memory", 2},
      {"cudaMalloc", 4, "cudaMalloc response: out of memory", 3},
      {"cudaMallocHost", 1, "cudaMallocHost response: out of memory", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uint64_t device_before = gt::liveDeviceAllocations();
    const uint64_t pinned_before = gt::livePinnedAllocations();
    {
      CudaProjectionClassifier classifier;
      gt::failCall(c.entry, c.nth, cudaErrorMemoryAllocation);
      std::string error;
      EXPECT_FALSE(classifier.ensure_capacity(2, 4, 4, 6, 6, 4, 4, &error));
      EXPECT_EQ(error, c.text);
      EXPECT_EQ(gt::liveDeviceAllocations() - device_before, c.device_left);
      EXPECT_EQ(gt::livePinnedAllocations(), pinned_before);
      EXPECT_EQ(classifier.height(), 0) << "sizes are recorded only on success";
      cudaGetLastError();
      EXPECT_TRUE(classifier.ensure_capacity(2, 4, 4, 6, 6, 4, 4, &error)) << error;
    }
    EXPECT_EQ(gt::liveDeviceAllocations(), device_before) << "the destructor frees everything";
    EXPECT_EQ(gt::livePinnedAllocations(), pinned_before);
  }
}

TEST_P(ProjectionClassifier, CudaFailuresReadAsTheStepAndTheCudaText) {
  const Shape s{2, 8, 4, 6, 6, 4, 4, true, "faults"};
  make_weights(s);
  const DeviceArray features(random_values(2 * 8 * 36, 51));
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  CudaProjectionClassifier classifier;
  launch(classifier, s, features);
  std::vector<float> out;

  const struct {
    const char* entry;
    int nth;
    std::function<bool(std::string*)> call;
    const char* step;
  } cases[] = {
      {"cudaMemcpy", 1,
       [&](std::string* e) {
         return classifier.upload_weights(projection_, true, 8, 4, filter_, 4, 4, e);
       },
       "cudaMemcpy projection"},
      {"cudaMemcpy", 2,
       [&](std::string* e) {
         return classifier.upload_weights(projection_, true, 8, 4, filter_, 4, 4, e);
       },
       "cudaMemcpy filter"},
      {"cudaLaunchKernel", 1,
       [&](std::string* e) {
         return classifier.project_and_classify(features.get(), 1, stream_, e);
       },
       "project_features_kernel"},
      {"cudaLaunchKernel", 2,
       [&](std::string* e) {
         return classifier.project_and_classify(features.get(), 1, stream_, e);
       },
       "classify_kernel"},
      {"cudaEventRecord", 1,
       [&](std::string* e) {
         return classifier.download_responses(2, &out, stream_, e, start, stop);
       },
       "cudaEventRecord response start"},
      {"cudaMemcpyAsync", 1,
       [&](std::string* e) {
         return classifier.download_responses(2, &out, stream_, e, start, stop);
       },
       "cudaMemcpyAsync response"},
      {"cudaEventRecord", 2,
       [&](std::string* e) {
         return classifier.download_responses(2, &out, stream_, e, start, stop);
       },
       "cudaEventRecord response stop"},
      {"cudaStreamSynchronize", 1,
       [&](std::string* e) {
         return classifier.download_responses(2, &out, stream_, e, start, stop);
       },
       "cudaStreamSynchronize response"},
      {"cudaEventRecord", 1,
       [&](std::string* e) {
         return classifier.download_projected_sample(1, &out, stream_, e, start, stop);
       },
       "cudaEventRecord projected start"},
      {"cudaMemcpyAsync", 1,
       [&](std::string* e) {
         return classifier.download_projected_sample(1, &out, stream_, e, start, stop);
       },
       "cudaMemcpyAsync projected sample"},
      {"cudaEventRecord", 2,
       [&](std::string* e) {
         return classifier.download_projected_sample(1, &out, stream_, e, start, stop);
       },
       "cudaEventRecord projected stop"},
      {"cudaStreamSynchronize", 1,
       [&](std::string* e) {
         return classifier.download_projected_sample(1, &out, stream_, e, start, stop);
       },
       "cudaStreamSynchronize projected sample"},
  };
  for (const auto& c : cases) {
    gt::failCall(c.entry, c.nth, cudaErrorLaunchFailure);
    std::string error;
    EXPECT_FALSE(c.call(&error)) << c.step;
    EXPECT_EQ(error, std::string(c.step) + ": unspecified launch failure");
    gt::clearFaults();
    cudaStreamSynchronize(stream_);
    cudaGetLastError();
  }
  EXPECT_EQ(classifier.last_batch(), 2) << "failed launches keep the last good batch";

  // Without projection the projection step is a device copy.
  ASSERT_TRUE(classifier.upload_weights({}, false, 8, 4, filter_, 4, 4));
  gt::failCall("cudaMemcpyAsync", 1, cudaErrorLaunchFailure);
  std::string error;
  EXPECT_FALSE(classifier.project_and_classify(features.get(), 1, stream_, &error));
  EXPECT_EQ(error, "cudaMemcpyAsync projected: unspecified launch failure");
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
}

TEST_P(ProjectionClassifier, TimingEventsEncloseOnlyTheCopy) {
  const Shape s{2, 8, 4, 6, 6, 4, 4, true, "events"};
  make_weights(s);
  const DeviceArray features(random_values(2 * 8 * 36, 61));
  CudaProjectionClassifier classifier;
  launch(classifier, s, features);
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  std::vector<float> out;
  ASSERT_TRUE(classifier.download_responses(2, &out, stream_, nullptr, start, stop));
  float ms = -1.0f;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(out.size(), 72u);
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
}
