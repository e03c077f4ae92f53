// The filter trainer against the normal equations of its Gauss-Newton step, its guarded
// recurrences, both feature paths and streams, its buffers and its texts, in both modes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "reference_math.hpp"
#include "test_support.hpp"
#include "tracking_runtime/cuda_filter_trainer.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using atom::CudaFilterTrainer;
using tarvelin_test::CallCounter;
using tarvelin_test::DeviceArray;
using tarvelin_test::random_values;
namespace gt = tarvelin_test::gt;

namespace {

struct Problem {
  int n, c, h, w, fh, fw;
  std::vector<float> features, labels, weights, filter;
  float lambda;

  int filter_size() const { return c * fh * fw; }
};

Problem make_problem(int n, int c, int h, int w, int fh, int fw, unsigned seed) {
  Problem p{n, c, h, w, fh, fw, {}, {}, {}, {}, 0.1f};
  p.features = random_values(size_t(n) * c * h * w, seed);
  p.labels = random_values(size_t(n) * h * w, seed + 1, 0.0f, 1.0f);
  p.weights = random_values(n, seed + 2, 0.2f, 1.0f);
  p.filter = random_values(p.filter_size(), seed + 3, -0.3f, 0.3f);
  return p;
}

// f0 + delta with (J^T W J + lambda I) delta = -(J^T W (a(s0) - y) + lambda f0), J the
// derivative of the activated responses, assembled column by column and solved exactly.
std::vector<float> solve_step(const Problem& p) {
  const int m = p.filter_size();
  const int pixels = p.h * p.w;
  cv::Mat a = cv::Mat::eye(m, m, CV_64F) * p.lambda;
  cv::Mat b(m, 1, CV_64F);
  for (int k = 0; k < m; ++k) b.at<double>(k) = -p.lambda * p.filter[k];
  const std::vector<double> f0(p.filter.begin(), p.filter.end());
  for (int s = 0; s < p.n; ++s) {
    const std::vector<double> x(p.features.begin() + s * p.c * pixels,
                                p.features.begin() + (s + 1) * p.c * pixels);
    const std::vector<double> s0 =
        tarvelin_test::correlate(x.data(), f0.data(), p.c, p.h, p.w, p.fh, p.fw);
    std::vector<std::vector<double>> j(m);
    for (int k = 0; k < m; ++k) {
      std::vector<double> unit(m, 0.0);
      unit[k] = 1.0;
      j[k] = tarvelin_test::correlate(x.data(), unit.data(), p.c, p.h, p.w, p.fh, p.fw);
      for (int i = 0; i < pixels; ++i) j[k][i] *= tarvelin_test::act_derivative(s0[i]);
    }
    for (int k = 0; k < m; ++k) {
      double g = 0.0;
      for (int i = 0; i < pixels; ++i)
        g += j[k][i] * (tarvelin_test::act(s0[i]) - p.labels[s * pixels + i]);
      b.at<double>(k) -= p.weights[s] * g;
      for (int l = 0; l < m; ++l) {
        double jj = 0.0;
        for (int i = 0; i < pixels; ++i) jj += j[k][i] * j[l][i];
        a.at<double>(k, l) += p.weights[s] * jj;
      }
    }
  }
  cv::Mat delta;
  EXPECT_TRUE(cv::solve(a, b, delta, cv::DECOMP_CHOLESKY));
  std::vector<float> result(p.filter);
  for (int k = 0; k < m; ++k) result[k] += static_cast<float>(delta.at<double>(k));
  return result;
}

class FilterTrainer : public tarvelin_test::BothModes {
 protected:
  bool train(CudaFilterTrainer& trainer, const Problem& p, int iterations, std::vector<float>* out,
             std::string* error = nullptr) {
    return trainer.optimize_filter(p.features, p.labels, p.weights, p.n, p.c, p.h, p.w, p.filter,
                                   p.fh, p.fw, p.lambda, iterations, out, error);
  }
};

TARVELIN_BOTH_MODES(FilterTrainer);

}  // namespace

TEST_P(FilterTrainer, AsManyIterationsAsUnknownsSolveTheNormalEquations) {
  const struct {
    int n, c, h, w, fh, fw;
  } shapes[] = {{3, 2, 5, 6, 2, 2}, {2, 1, 6, 6, 4, 4}, {2, 2, 5, 7, 3, 2}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.c << " channels, " << s.fh << "x" << s.fw);
    const Problem p = make_problem(s.n, s.c, s.h, s.w, s.fh, s.fw, 10 + s.fh * 3 + s.fw);
    CudaFilterTrainer trainer;
    std::vector<float> filter;
    std::string error;
    ASSERT_TRUE(train(trainer, p, p.filter_size(), &filter, &error)) << error;
    tarvelin_test::expect_all_near(filter, solve_step(p), 2e-4f, "filter");
  }
}

TEST_P(FilterTrainer, ZeroWeightsLeaveOnlyTheRegulariserAndGiveTheZeroFilter) {
  Problem p = make_problem(3, 4, 6, 6, 4, 4, 40);
  std::fill(p.weights.begin(), p.weights.end(), 0.0f);
  CudaFilterTrainer trainer;
  std::vector<float> filter;
  ASSERT_TRUE(train(trainer, p, 1, &filter));
  ASSERT_EQ(filter.size(), size_t(p.filter_size()));
  EXPECT_LT(tarvelin_test::max_abs(filter), 1e-6f);
}

TEST_P(FilterTrainer, AZeroResidualGivesNoStepInsteadOfNotANumber) {
  // f0 = 0 and labels a(0) = 0: the residual, rho and p.q are all zero from the start.
  Problem p = make_problem(2, 3, 5, 5, 4, 4, 50);
  std::fill(p.filter.begin(), p.filter.end(), 0.0f);
  std::fill(p.labels.begin(), p.labels.end(), 0.0f);
  CudaFilterTrainer trainer;
  std::vector<float> filter;
  std::string error;
  ASSERT_TRUE(train(trainer, p, 3, &filter, &error)) << error;
  EXPECT_EQ(filter, p.filter);
}

TEST_P(FilterTrainer, ANonFiniteFilterIsNotHandedOut) {
  Problem p = make_problem(2, 3, 5, 5, 4, 4, 55);
  p.labels[3] = std::nanf("");
  CudaFilterTrainer trainer;
  std::vector<float> filter{1.0f, 2.0f};
  std::string error;
  EXPECT_FALSE(train(trainer, p, 2, &filter, &error));
  EXPECT_EQ(error, "CUDA filter trainer produced a non-finite filter");
  EXPECT_EQ(filter, (std::vector<float>{1.0f, 2.0f})) << "the caller's filter is untouched";
  p.labels[3] = 0.5f;
  EXPECT_TRUE(train(trainer, p, 2, &filter, &error)) << "the trainer stays usable";
}

TEST_P(FilterTrainer, NoIterationsRunsOneAndLongerWeightVectorsAreCut) {
  const Problem p = make_problem(3, 4, 6, 6, 4, 4, 60);
  CudaFilterTrainer trainer;
  std::vector<float> none, one, longer_weights;
  ASSERT_TRUE(train(trainer, p, 0, &none));
  ASSERT_TRUE(train(trainer, p, 1, &one));
  EXPECT_EQ(none, one);
  Problem extra = p;
  extra.weights.push_back(100.0f);
  ASSERT_TRUE(train(trainer, extra, 1, &longer_weights));
  EXPECT_EQ(longer_weights, one);
}

TEST_P(FilterTrainer, DeviceFeaturesWaitForTheirProducerAndMatchHostFeatures) {
  const Problem p = make_problem(4, 8, 12, 12, 4, 4, 70);
  CudaFilterTrainer trainer;
  std::vector<float> from_host;
  ASSERT_TRUE(train(trainer, p, 5, &from_host));

  cudaStream_t producer = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
  const DeviceArray source(p.features), produced(p.features.size());
  // In deferred mode the producer writes the features only once the gate opens, while the
  // trainer is already running; only its event wait orders it after them.
  tarvelin_test::StreamGate gate;
  gate.hold(producer);
  ASSERT_TRUE(atom::detail::launch_set_scaled_vector(source.get(), 1.0f, produced.get(),
                                                     int(p.features.size()), producer, nullptr));
  std::vector<float> from_device;
  std::string error;
  {
    CallCounter events("cudaEventCreate");
    gate.open_soon();
    ASSERT_TRUE(trainer.optimize_filter_device_features(
        {produced.get(), producer}, p.labels, p.weights, p.n, p.c, p.h, p.w, p.filter, p.fh, p.fw,
        p.lambda, 5, &from_device, &error))
        << error;
    EXPECT_EQ(events.calls(), 1u);
  }
  EXPECT_EQ(from_device, from_host);
  {
    CallCounter events("cudaEventCreate");
    ASSERT_TRUE(trainer.optimize_filter_device_features({produced.get(), nullptr}, p.labels,
                                                        p.weights, p.n, p.c, p.h, p.w, p.filter,
                                                        p.fh, p.fw, p.lambda, 5, &from_device));
    EXPECT_EQ(events.calls(), 0u) << "no producer, nothing to wait for";
  }
  cudaStreamDestroy(producer);
}

TEST_P(FilterTrainer, BuffersGrowOnlyAndTheStreamFollowsThePath) {
  const uint64_t live_before = gt::liveDeviceAllocations();
  const uint64_t pinned_before = gt::livePinnedAllocations();
  {
    CudaFilterTrainer trainer;
    CallCounter streams("cudaStreamCreate");
    ASSERT_TRUE(trainer.ensure_capacity(4, 8, 6, 6, 4, 4, true));
    EXPECT_EQ(gt::liveDeviceAllocations() - live_before, 13u);
    EXPECT_EQ(gt::livePinnedAllocations() - pinned_before, 2u);
    {
      CallCounter device("cudaMalloc");
      CallCounter pinned("cudaMallocHost");
      ASSERT_TRUE(trainer.ensure_capacity(2, 8, 6, 6, 4, 4, true));
      EXPECT_EQ(device.calls() + pinned.calls(), 0u) << "smaller requests reuse the buffers";
      ASSERT_TRUE(trainer.ensure_capacity(6, 8, 6, 6, 4, 4, true));
      EXPECT_EQ(device.calls(), 6u) << "features, labels, weights and the three maps";
      EXPECT_EQ(pinned.calls(), 0u);
    }
    EXPECT_EQ(streams.calls(), 1u);
    ASSERT_TRUE(trainer.ensure_capacity(2, 8, 6, 6, 4, 4, false));
    ASSERT_TRUE(trainer.ensure_capacity(2, 8, 6, 6, 4, 4, false));
    ASSERT_TRUE(trainer.ensure_capacity(2, 8, 6, 6, 4, 4, true));
    EXPECT_EQ(streams.calls(), 3u) << "each change of priority replaces the stream";
  }
  EXPECT_EQ(gt::liveDeviceAllocations(), live_before);
  EXPECT_EQ(gt::livePinnedAllocations(), pinned_before);
}

TEST_P(FilterTrainer, RefusesBadRequestsWithTheirTexts) {
  const Problem p = make_problem(2, 3, 5, 5, 4, 4, 80);
  const DeviceArray features(p.features);
  CudaFilterTrainer trainer;
  std::vector<float> out;
  const auto host = [&](const Problem& q, std::vector<float>* o) {
    return [&trainer, q, o](std::string* e) {
      return trainer.optimize_filter(q.features, q.labels, q.weights, q.n, q.c, q.h, q.w, q.filter,
                                     q.fh, q.fw, q.lambda, 1, o, e);
    };
  };
  const auto device = [&](const float* data, const Problem& q) {
    return [&trainer, &out, data, q](std::string* e) {
      return trainer.optimize_filter_device_features({data, nullptr}, q.labels, q.weights, q.n, q.c,
                                                     q.h, q.w, q.filter, q.fh, q.fw, q.lambda, 1,
                                                     &out, e);
    };
  };
  const auto changed = [&](std::function<void(Problem&)> change) {
    Problem q = p;
    change(q);
    return q;
  };
  const struct {
    const char* what;
    std::function<bool(std::string*)> call;
    const char* text;
  } cases[] = {
      {"null output", host(p, nullptr), "invalid CUDA filter trainer request"},
      {"no samples", host(changed([](Problem& q) { q.n = 0; }), &out),
       "invalid CUDA filter trainer request"},
      {"features of another count", host(changed([](Problem& q) { q.features.pop_back(); }), &out),
       "CUDA filter trainer feature size does not match requested dimensions"},
      {"short labels", host(changed([](Problem& q) { q.labels.pop_back(); }), &out),
       "CUDA filter trainer input sizes do not match requested dimensions"},
      {"short weights", host(changed([](Problem& q) { q.weights.pop_back(); }), &out),
       "CUDA filter trainer input sizes do not match requested dimensions"},
      {"long initial filter", host(changed([](Problem& q) { q.filter.push_back(0.0f); }), &out),
       "CUDA filter trainer input sizes do not match requested dimensions"},
      {"null device features", device(nullptr, p),
       "invalid CUDA filter trainer device feature request"},
      {"device filter width 0", device(features.get(), changed([](Problem& q) { q.fw = 0; })),
       "invalid CUDA filter trainer device feature request"},
      {"capacity without rows",
       [&](std::string* e) { return trainer.ensure_capacity(1, 1, 0, 1, 1, 1, true, e); },
       "invalid CUDA filter trainer dimensions"},
      {"4 x 4 filter of 800 channels beyond shared memory",
       host(changed([](Problem& q) {
              q.c = 800;
              q.features.assign(size_t(q.n) * 800 * 25, 0.1f);
              q.filter.assign(800 * 16, 0.0f);
            }),
            &out),
       "classify_samples_fixed_filter_kernel<4,4> rhs: invalid configuration argument"},
  };
  for (const auto& c : cases) {
    std::string error = "stale";
    EXPECT_FALSE(c.call(&error)) << c.what;
    EXPECT_EQ(error, c.text) << c.what;
    cudaGetLastError();
  }
  EXPECT_TRUE(out.empty()) << "no refused call wrote the output";
}

TEST_P(FilterTrainer, CudaFailuresNameTheStepAndKeepTheOutput) {
  const Problem p = make_problem(2, 3, 5, 5, 4, 4, 90);
  const Problem general = make_problem(2, 3, 5, 5, 3, 3, 91);
  const struct {
    const Problem* problem;
    const char* entry;
    int nth;
    const char* text;
  } cases[] = {
      {&p, "cudaStreamCreate", 1, "cudaStreamCreate filter trainer: out of memory"},
      {&p, "cudaMalloc", 9, "cudaMalloc r: out of memory"},
      {&p, "cudaMallocHost", 1, "cudaMallocHost filter: out of memory"},
      {&p, "cudaMallocHost", 2, "cudaMallocHost scalar: out of memory"},
      {&p, "cudaMemcpyAsync", 1, "cudaMemcpyAsync features: out of memory"},
      {&p, "cudaMemsetAsync", 1, "cudaMemsetAsync x: out of memory"},
      {&p, "cudaLaunchKernel", 1, "classify_samples_fixed_filter_kernel<4,4> rhs: out of memory"},
      {&general, "cudaLaunchKernel", 1, "classify_samples_kernel rhs: out of memory"},
      {&p, "cudaLaunchKernel", 7, "classify_samples_fixed_filter_kernel<4,4> q: out of memory"},
      {&p, "cudaLaunchKernel", 5, "dot_product_kernel rho: out of memory"},
      {&p, "cudaStreamSynchronize", 1, "cudaStreamSynchronize optimized filter: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uint64_t live_before = gt::liveDeviceAllocations();
    {
      CudaFilterTrainer trainer;
      gt::failCall(c.entry, c.nth, cudaErrorMemoryAllocation);
      std::vector<float> filter{7.0f};
      std::string error;
      EXPECT_FALSE(train(trainer, *c.problem, 2, &filter, &error));
      EXPECT_EQ(error, c.text);
      EXPECT_EQ(filter, std::vector<float>{7.0f});
      gt::clearFaults();
      cudaGetLastError();
      EXPECT_TRUE(train(trainer, *c.problem, 2, &filter, &error)) << error;
    }
    EXPECT_EQ(gt::liveDeviceAllocations(), live_before);
  }
}
