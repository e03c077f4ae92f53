// The joint optimiser against the mathematics of its objective (gradient, normal operator, line
// minimiser, descent), its buffers, events, preloads and texts, in both execution modes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "reference_math.hpp"
#include "test_support.hpp"
#include "tracking_runtime/cuda_joint_optimizer.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"
#include "tracking_runtime/cuda_runtime_backend_features.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
using atom::CudaJointOptimizer;
using tarvelin_test::CallCounter;
using tarvelin_test::DeviceArray;
using tarvelin_test::JointProblem;
using tarvelin_test::random_values;
using tarvelin_test::widen;
namespace gt = tarvelin_test::gt;

namespace {

// A small problem whose responses take both branches of the activation.
JointProblem make_problem(int fh, int fw, unsigned seed) {
  JointProblem p{2, 5, 3, 6, 7, fh, fw, {}, {}, 0.05f, 0.02f, 0.5f};
  p.features = random_values(size_t(p.samples) * p.raw * p.pixels(), seed);
  p.labels = random_values(size_t(p.samples) * p.pixels(), seed + 1, 0.0f, 1.0f);
  return p;
}

struct Start {
  std::vector<float> filter;
  std::vector<float> projection;
};

Start start_for(const JointProblem& p, unsigned seed) {
  return {random_values(p.filter_size(), seed, -0.5f, 0.5f),
          random_values(p.projection_size(), seed + 1, -0.5f, 0.5f)};
}

std::vector<double> plus(const std::vector<double>& a, const std::vector<double>& b, double s) {
  std::vector<double> out(a);
  for (size_t i = 0; i < a.size(); ++i) out[i] += s * b[i];
  return out;
}

class JointOptimizer : public tarvelin_test::BothModes {
 protected:
  void size_for(CudaJointOptimizer& optimizer, const JointProblem& p) {
    std::string error;
    ASSERT_TRUE(optimizer.ensure_capacity(p.samples, p.raw, p.projected, p.height, p.width, p.fh,
                                          p.fw, &error))
        << error;
  }

  // Runs a whole optimisation with its timing lines kept out of the test output.
  bool optimize(CudaJointOptimizer& optimizer, const JointProblem& p, const Start& s, int gn,
                int cg, std::vector<float>* filter, std::vector<float>* projection,
                std::string* error, std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    const bool ok =
        optimizer.optimize(p.features, p.labels, p.samples, s.filter, s.projection, p.lambda_f,
                           p.lambda_p, p.weight, gn, cg, filter, projection, error);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return ok;
  }
};

TARVELIN_BOTH_MODES(JointOptimizer);

}  // namespace

TEST_P(JointOptimizer, RightHandSideIsHalfTheNegativeGradient) {
  for (const int k : {3, 4}) {
    SCOPED_TRACE(testing::Message() << k << "x" << k << " filter");
    const JointProblem p = make_problem(k, k, 100 + k);
    const Start s = start_for(p, 200 + k);
    CudaJointOptimizer optimizer;
    size_for(optimizer, p);
    std::vector<float> rhs;
    std::string error;
    ASSERT_TRUE(optimizer.compute_rhs(p.features, p.labels, p.samples, s.filter, s.projection,
                                      p.lambda_f, p.lambda_p, p.weight, &rhs, &error))
        << error;
    ASSERT_EQ(rhs.size(), size_t(p.filter_size() + p.projection_size()));

    // Directional derivatives of E by central differences: dE/dt = -2 b . d.
    const std::vector<double> f = widen(s.filter);
    const std::vector<double> pm = widen(s.projection);
    for (const unsigned seed : {1u, 2u, 3u}) {
      const std::vector<float> d = random_values(rhs.size(), 300 + seed);
      std::vector<double> df(d.begin(), d.begin() + p.filter_size());
      std::vector<double> dp(d.begin() + p.filter_size(), d.end());
      if (seed == 2) std::fill(dp.begin(), dp.end(), 0.0);  // the filter part alone
      if (seed == 3) std::fill(df.begin(), df.end(), 0.0);  // the projection part alone
      const double h = 1e-4;
      const double derivative = (p.objective(plus(f, df, h), plus(pm, dp, h)) -
                                 p.objective(plus(f, df, -h), plus(pm, dp, -h))) /
                                (2 * h);
      double b_dot_d = 0.0;
      for (size_t i = 0; i < df.size(); ++i) b_dot_d += rhs[i] * df[i];
      for (size_t i = 0; i < dp.size(); ++i) b_dot_d += rhs[df.size() + i] * dp[i];
      EXPECT_NEAR(-2.0 * b_dot_d, derivative, 1e-3 * (1.0 + std::fabs(derivative)))
          << "direction " << seed;
    }
  }
}

TEST_P(JointOptimizer, NormalOperatorIsTheSymmetricPositiveGaussNewtonMatrix) {
  const JointProblem p = make_problem(4, 4, 400);
  const Start s = start_for(p, 410);
  CudaJointOptimizer optimizer;
  size_for(optimizer, p);
  std::vector<float> rhs;
  ASSERT_TRUE(optimizer.compute_rhs(p.features, p.labels, p.samples, s.filter, s.projection,
                                    p.lambda_f, p.lambda_p, p.weight, &rhs));
  const auto apply = [&](const std::vector<float>& d) {
    std::vector<float> out;
    std::string error;
    EXPECT_TRUE(
        optimizer.apply_normal_operator(std::vector<float>(d.begin(), d.begin() + p.filter_size()),
                                        std::vector<float>(d.begin() + p.filter_size(), d.end()),
                                        p.lambda_f, p.lambda_p, &out, &error))
        << error;
    return out;
  };
  const std::vector<float> u = random_values(rhs.size(), 420);
  const std::vector<float> v = random_values(rhs.size(), 421);
  const std::vector<float> au = apply(u);
  const std::vector<float> av = apply(v);
  const double uav = tarvelin_test::dot(u, av);
  EXPECT_NEAR(uav, tarvelin_test::dot(au, v), 1e-4 * (1.0 + std::fabs(uav))) << "symmetric";
  // v^T A v is the Gauss-Newton quadratic form of the definition, which is positive.
  const double vav = tarvelin_test::dot(v, av);
  const double expected = p.normal_form(widen(s.filter), widen(s.projection),
                                        std::vector<double>(v.begin(), v.begin() + p.filter_size()),
                                        std::vector<double>(v.begin() + p.filter_size(), v.end()));
  EXPECT_GT(vav, 0.0);
  EXPECT_NEAR(vav, expected, 1e-4 * expected);
}

TEST_P(JointOptimizer, OneConjugateGradientStepIsTheExactLineMinimiser) {
  const JointProblem p = make_problem(3, 3, 500);
  const Start s = start_for(p, 510);
  CudaJointOptimizer optimizer;
  size_for(optimizer, p);
  std::vector<float> b;
  ASSERT_TRUE(optimizer.compute_rhs(p.features, p.labels, p.samples, s.filter, s.projection,
                                    p.lambda_f, p.lambda_p, p.weight, &b));
  std::vector<float> ab;
  ASSERT_TRUE(optimizer.apply_normal_operator(
      std::vector<float>(b.begin(), b.begin() + p.filter_size()),
      std::vector<float>(b.begin() + p.filter_size(), b.end()), p.lambda_f, p.lambda_p, &ab));
  const double alpha = tarvelin_test::dot(b, b) / tarvelin_test::dot(b, ab);

  std::vector<float> filter, projection;
  std::string error;
  ASSERT_TRUE(optimize(optimizer, p, s, 1, 1, &filter, &projection, &error)) << error;
  std::vector<float> expected_filter(s.filter), expected_projection(s.projection);
  for (int i = 0; i < p.filter_size(); ++i) expected_filter[i] += float(alpha * b[i]);
  for (int i = 0; i < p.projection_size(); ++i)
    expected_projection[i] += float(alpha * b[p.filter_size() + i]);
  tarvelin_test::expect_all_near(filter, expected_filter, 1e-5f, "filter");
  tarvelin_test::expect_all_near(projection, expected_projection, 1e-5f, "projection");
}

TEST_P(JointOptimizer, TheObjectiveFallsOverAnOptimisation) {
  for (const int k : {3, 4}) {
    SCOPED_TRACE(testing::Message() << k << "x" << k << " filter");
    // Labels that a filter and projection can explain: the activated responses of a teacher.
    JointProblem p = make_problem(k, k, 600 + k);
    const Start teacher = start_for(p, 620 + k);
    for (int n = 0; n < p.samples; ++n) {
      const std::vector<double> v =
          p.responses(n, widen(teacher.filter), widen(teacher.projection));
      for (int i = 0; i < p.pixels(); ++i)
        p.labels[n * p.pixels() + i] = float(tarvelin_test::act(v[i]));
    }
    p.lambda_f = p.lambda_p = 1e-3f;
    const Start s = start_for(p, 610 + k);
    double previous = p.objective(widen(s.filter), widen(s.projection));
    const double before = previous;
    CudaJointOptimizer optimizer;
    size_for(optimizer, p);
    for (const int gn : {1, 2, 4, 8}) {
      std::vector<float> filter, projection;
      std::string error;
      ASSERT_TRUE(optimize(optimizer, p, s, gn, 3, &filter, &projection, &error)) << error;
      const double after = p.objective(widen(filter), widen(projection));
      EXPECT_LT(after, previous) << gn << " Gauss-Newton steps";
      previous = after;
    }
    EXPECT_LT(previous, 0.1 * before);
  }
}

TEST_P(JointOptimizer, CountsAreClampedAndEveryPhaseIsTimedWithOneEventPair) {
  const JointProblem p = make_problem(4, 4, 700);
  const Start s = start_for(p, 710);
  CudaJointOptimizer optimizer;
  size_for(optimizer, p);
  const struct {
    int gn, cg, effective_gn, effective_cg;
  } cases[] = {{0, -1, 1, 1}, {2, 3, 2, 3}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    CallCounter created("cudaEventCreate");
    CallCounter destroyed("cudaEventDestroy");
    CallCounter allocations("cudaMalloc");
    std::vector<float> filter(1), projection(10000);
    std::string error, printed;
    ASSERT_TRUE(optimize(optimizer, p, s, c.gn, c.cg, &filter, &projection, &error, &printed))
        << error;
    const uint64_t pairs = 2 + c.effective_gn * (8 + 11 * c.effective_cg);
    EXPECT_EQ(created.calls(), 2 * pairs) << c.gn << "/" << c.cg;
    EXPECT_EQ(destroyed.calls(), 2 * pairs) << "the collector releases every event";
    EXPECT_EQ(allocations.calls(), 0u) << "a repeated optimisation allocates nothing";
    EXPECT_EQ(filter.size(), size_t(p.filter_size()));
    EXPECT_EQ(projection.size(), size_t(p.projection_size()));
    const std::string summary =
        "[CudaJointOptimizer] timing summary: samples=2 gn=" + std::to_string(c.effective_gn) +
        " cg=" + std::to_string(c.effective_cg) + " total=";
    EXPECT_EQ(printed.rfind(summary, 0), 0u) << printed;
    EXPECT_NE(printed.find("\n[CudaJointOptimizer] timing phases: rhs_project="),
              std::string::npos);
    EXPECT_NE(printed.find(" cg_update="), std::string::npos);
  }
}

TEST_P(JointOptimizer, BuffersGrowOnlyWithTheSampleCount) {
  const uint64_t live_before = gt::liveDeviceAllocations();
  {
    CudaJointOptimizer optimizer;
    {
      CallCounter allocations("cudaMalloc");
      ASSERT_TRUE(optimizer.ensure_capacity(4, 6, 3, 5, 5, 4, 4));
      EXPECT_EQ(allocations.calls(), 23u);
    }
    {
      CallCounter allocations("cudaMalloc");
      ASSERT_TRUE(optimizer.ensure_capacity(4, 6, 3, 5, 5, 4, 4));
      ASSERT_TRUE(optimizer.ensure_capacity(2, 6, 3, 5, 5, 4, 4));
      EXPECT_EQ(allocations.calls(), 0u) << "same or fewer samples reuse everything";
    }
    {
      // More samples: raw features, labels, the projected pair, the four response maps, the
      // per-sample gradients and the channel scales.
      CallCounter allocations("cudaMalloc");
      ASSERT_TRUE(optimizer.ensure_capacity(6, 6, 3, 5, 5, 4, 4));
      EXPECT_EQ(allocations.calls(), 10u);
    }
    EXPECT_EQ(gt::liveDeviceAllocations() - live_before, 23u);
  }
  EXPECT_EQ(gt::liveDeviceAllocations(), live_before);
}

TEST_P(JointOptimizer, AllocationAndSetupFailuresReadAsTheirStep) {
  const uint64_t live_before = gt::liveDeviceAllocations();
  const struct {
    const char* entry;
    int nth;
    int code;
    const char* text;
    uint64_t left;  // live allocations after the failure
  } cases[] = {
      {"cudaStreamCreate", 1, cudaErrorMemoryAllocation,
       "cudaStreamCreate joint optimizer: out of memory", 0},
      {"cublasCreate", 1, CUBLAS_STATUS_ALLOC_FAILED,
       "cublasCreate joint optimizer: CUBLAS_STATUS_ALLOC_FAILED", 0},
      {"cublasSetStream", 1, CUBLAS_STATUS_INVALID_VALUE,
       "cublasSetStream joint optimizer: CUBLAS_STATUS_INVALID_VALUE", 0},
      {"cudaMalloc", 1, cudaErrorMemoryAllocation, "cudaMalloc raw_features: out of memory", 0},
      {"cudaMalloc", 7, cudaErrorMemoryAllocation, "cudaMalloc r_prev_filter: out of memory", 2},
      {"cudaMalloc", 15, cudaErrorMemoryAllocation, "cudaMalloc projected_cached: out of memory",
       14},
      {"cudaMalloc", 23, cudaErrorMemoryAllocation, "cudaMalloc scalar: out of memory", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CudaJointOptimizer optimizer;
    gt::failCall(c.entry, c.nth, c.code);
    std::string error;
    EXPECT_FALSE(optimizer.ensure_capacity(2, 4, 3, 5, 5, 4, 4, &error));
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(gt::liveDeviceAllocations() - live_before, c.left);
    gt::clearFaults();
    cudaGetLastError();
    // Stored dimensions stay unset, so an optimisation is refused by its size check.
    std::vector<float> f, pm;
    EXPECT_FALSE(optimizer.optimize({1.0f}, {1.0f}, 1, {}, {}, 0, 0, 1, 1, 1, &f, &pm, &error));
    EXPECT_EQ(error, "CUDA joint optimizer optimize sizes do not match requested dimensions");
    CallCounter allocations("cudaMalloc");
    EXPECT_TRUE(optimizer.ensure_capacity(2, 4, 3, 5, 5, 4, 4, &error)) << error;
    EXPECT_EQ(allocations.calls(), 23u - c.left) << "groups before the failure were kept";
  }
  EXPECT_EQ(gt::liveDeviceAllocations(), live_before);
}

TEST_P(JointOptimizer, FailuresDuringAnOptimisationLeaveNoEventsAndNoReadyState) {
  const JointProblem p = make_problem(4, 4, 800);
  const Start s = start_for(p, 810);
  const struct {
    const char* entry;
    int nth;
    const char* text;
  } cases[] = {
      {"cudaEventCreate", 1, "joint_opt upload inputs: unspecified launch failure"},
      {"cudaEventRecord", 19, "joint_opt cg init_search_dir: unspecified launch failure"},
      {"cudaEventRecord", 41, "joint_opt cg beta: unspecified launch failure"},
      {"cudaMemcpyAsync", 3, "cudaMemcpyAsync filter_current optimize: unspecified launch failure"},
      {"cudaLaunchKernel", 1,
       "classify_samples_fixed_filter_kernel<4,4>: unspecified launch failure"},
      {"cublasSgemmStridedBatched", 3,
       "cublasSgemmStridedBatched project_features: CUBLAS_STATUS_EXECUTION_FAILED"},
      {"cudaStreamSynchronize", 1, "cudaStreamSynchronize optimize: unspecified launch failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CudaJointOptimizer optimizer;
    size_for(optimizer, p);
    CallCounter created("cudaEventCreate");
    CallCounter destroyed("cudaEventDestroy");
    gt::failCall(c.entry, c.nth,
                 std::string(c.entry) == "cublasSgemmStridedBatched"
                     ? int(CUBLAS_STATUS_EXECUTION_FAILED)
                     : int(cudaErrorLaunchFailure));
    std::vector<float> filter, projection;
    std::string error;
    EXPECT_FALSE(optimize(optimizer, p, s, 2, 2, &filter, &projection, &error));
    EXPECT_EQ(error, c.text);
    gt::clearFaults();
    const uint64_t failed_creations = std::string(c.entry) == "cudaEventCreate" ? 1 : 0;
    EXPECT_EQ(created.calls() - failed_creations, destroyed.calls())
        << "no event outlives the call";
    cudaDeviceSynchronize();
    cudaGetLastError();
    CudaJointOptimizer::ProjectedFeatureView view;
    EXPECT_FALSE(optimizer.get_projected_feature_device_view(&view, &error));
    EXPECT_EQ(error, "CUDA joint optimizer projected feature state is not ready");
  }
}

TEST_P(JointOptimizer, ANonFiniteResultIsNotHandedOut) {
  JointProblem p = make_problem(4, 4, 900);
  const Start s = start_for(p, 910);
  CudaJointOptimizer optimizer;
  size_for(optimizer, p);
  p.labels[7] = std::nanf("");
  std::vector<float> filter, projection;
  std::string error, printed;
  EXPECT_FALSE(optimize(optimizer, p, s, 2, 1, &filter, &projection, &error, &printed));
  EXPECT_EQ(error, "CUDA joint optimizer produced a non-finite result");
  EXPECT_EQ(printed, "") << "no timing lines for a refused result";
  CudaJointOptimizer::ProjectedFeatureView view;
  EXPECT_FALSE(optimizer.get_projected_feature_device_view(&view));
  p.labels[7] = 0.5f;
  EXPECT_TRUE(optimize(optimizer, p, s, 2, 1, &filter, &projection, &error)) << error;
}

TEST_P(JointOptimizer, PreloadedAndScaledSamplesAreWhatGetsProjected) {
  // Four samples: 0 from the host, 1 produced on another stream, 2 and 3 channel-scaled copies
  // of sample 0.
  const JointProblem p = make_problem(4, 4, 1000);
  const int samples = 4;
  const size_t sample_values = size_t(p.raw) * p.pixels();
  const std::vector<float> first = random_values(sample_values, 1001);
  const std::vector<float> second = random_values(sample_values, 1002);
  const std::vector<float> scales = random_values(2 * size_t(p.raw), 1003, 0.0f, 2.0f);

  cudaStream_t producer = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
  const DeviceArray source(second), produced(sample_values);
  // In deferred mode the producer writes the device source only once the gate opens, while the
  // optimisation is already waiting for its result.
  tarvelin_test::StreamGate gate;
  gate.hold(producer);
  ASSERT_TRUE(atom::detail::launch_set_scaled_vector(source.get(), 1.0f, produced.get(),
                                                     int(sample_values), producer, nullptr));

  CudaJointOptimizer optimizer;
  ASSERT_TRUE(optimizer.ensure_capacity(samples, p.raw, p.projected, p.height, p.width, 4, 4));
  std::string error;
  {
    CallCounter events("cudaEventCreate");
    CudaJointOptimizer::RawFeatureSpan host_span{first.data(), nullptr, 0, 1, nullptr};
    CudaJointOptimizer::RawFeatureSpan device_span{nullptr, produced.get(), 1, 1, producer};
    ASSERT_TRUE(optimizer.preload_raw_feature_spans({host_span, device_span}, &error)) << error;
    EXPECT_EQ(events.calls(), 1u) << "one ordering event for the other stream's source";
  }
  ASSERT_TRUE(optimizer.materialize_scaled_sample_copies(0, 2, 2, scales, &error)) << error;

  const std::vector<float> labels = random_values(samples * size_t(p.pixels()), 1004, 0.f, 1.f);
  const Start s = start_for(p, 1005);
  std::vector<float> filter, projection;
  gate.open_soon();
  testing::internal::CaptureStdout();
  const bool ok = optimizer.optimize_preloaded_raw_features(labels, samples, s.filter, s.projection,
                                                            p.lambda_f, p.lambda_p, 0.25f, 2, 2,
                                                            &filter, &projection, &error);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << error;

  std::vector<float> expected_raw(first);
  expected_raw.insert(expected_raw.end(), second.begin(), second.end());
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < p.raw; ++c)
      for (int i = 0; i < p.pixels(); ++i)
        expected_raw.push_back(first[c * p.pixels() + i] * scales[k * p.raw + c]);
  // Projected with the final projection, not the one of the last Gauss-Newton step.
  const std::vector<float> expected = atom::project_feature_values(
      expected_raw, samples, p.raw, p.height, p.width, projection, p.projected);
  std::vector<float> downloaded(3, 1.0f);
  ASSERT_TRUE(optimizer.download_projected_features(&downloaded, &error)) << error;
  tarvelin_test::expect_all_near(downloaded, expected, 1e-5f, "downloaded projection");

  CudaJointOptimizer::ProjectedFeatureView view;
  ASSERT_TRUE(optimizer.get_projected_feature_device_view(&view, &error)) << error;
  EXPECT_EQ(view.samples, samples);
  EXPECT_EQ(view.channels, p.projected);
  EXPECT_EQ(view.height * view.width, p.pixels());
  ASSERT_EQ(cudaStreamSynchronize(view.stream), cudaSuccess);
  std::vector<float> on_device(downloaded.size());
  ASSERT_EQ(cudaMemcpy(on_device.data(), view.data, on_device.size() * sizeof(float),
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(on_device, downloaded);

  // Device sources on no stream or on the optimiser's own stream need no event.
  CallCounter events("cudaEventCreate");
  ASSERT_TRUE(optimizer.preload_raw_feature_spans(
      {{nullptr, produced.get(), 1, 1, nullptr}, {nullptr, produced.get(), 3, 1, view.stream}}));
  EXPECT_EQ(events.calls(), 0u);
  cudaStreamDestroy(producer);
}

TEST_P(JointOptimizer, RefusesBadRequestsWithTheirTexts) {
  const JointProblem p = make_problem(4, 4, 1100);
  const Start s = start_for(p, 1110);
  CudaJointOptimizer fresh;
  CudaJointOptimizer sized;
  size_for(sized, p);
  const std::vector<float> one_sample(size_t(p.raw) * p.pixels(), 1.0f);
  const std::vector<float> scales(2 * size_t(p.raw), 1.0f);
  std::vector<float> out, out2;
  const auto longer = [](std::vector<float> v) {
    v.push_back(0.0f);
    return v;
  };
  const auto span = [&](int first, int count) {
    return std::vector<CudaJointOptimizer::RawFeatureSpan>{
        {one_sample.data(), nullptr, first, count, nullptr}};
  };
  const float lf = p.lambda_f, lp = p.lambda_p, w = p.weight;

  const struct {
    const char* what;
    std::function<bool(std::string*)> call;
    const char* text;
  } cases[] = {
      {"a dimension of 0",
       [&](std::string* e) { return sized.ensure_capacity(2, 5, 3, 6, 0, 4, 4, e); },
       "invalid CUDA joint optimizer dimensions"},
      {"preload before sizing",
       [&](std::string* e) { return fresh.preload_raw_feature_spans(span(0, 1), e); },
       "invalid CUDA joint optimizer raw feature preload request"},
      {"no spans", [&](std::string* e) { return sized.preload_raw_feature_spans({}, e); },
       "invalid CUDA joint optimizer raw feature preload request"},
      {"span past the samples",
       [&](std::string* e) { return sized.preload_raw_feature_spans(span(1, 2), e); },
       "CUDA joint optimizer raw feature preload range is invalid"},
      {"negative first sample",
       [&](std::string* e) { return sized.preload_raw_feature_spans(span(-1, 1), e); },
       "CUDA joint optimizer raw feature preload range is invalid"},
      {"empty span", [&](std::string* e) { return sized.preload_raw_feature_spans(span(0, 0), e); },
       "CUDA joint optimizer raw feature preload range is invalid"},
      {"both sources",
       [&](std::string* e) {
         return sized.preload_raw_feature_spans(
             {{one_sample.data(), one_sample.data(), 0, 1, nullptr}}, e);
       },
       "CUDA joint optimizer raw feature preload needs exactly one source"},
      {"no source",
       [&](std::string* e) {
         return sized.preload_raw_feature_spans({{nullptr, nullptr, 0, 1, nullptr}}, e);
       },
       "CUDA joint optimizer raw feature preload needs exactly one source"},
      {"copies past the samples",
       [&](std::string* e) { return sized.materialize_scaled_sample_copies(0, 1, 2, scales, e); },
       "invalid CUDA joint optimizer scaled sample materialization request"},
      {"source overlapping the copies",
       [&](std::string* e) { return sized.materialize_scaled_sample_copies(1, 0, 2, scales, e); },
       "invalid CUDA joint optimizer scaled sample materialization request"},
      {"scales of another length",
       [&](std::string* e) { return sized.materialize_scaled_sample_copies(0, 1, 1, scales, e); },
       "invalid CUDA joint optimizer scaled sample materialization request"},
      {"materialise before sizing",
       [&](std::string* e) { return fresh.materialize_scaled_sample_copies(0, 1, 1, {}, e); },
       "invalid CUDA joint optimizer scaled sample materialization request"},
      {"optimise 0 samples",
       [&](std::string* e) {
         return sized.optimize(p.features, p.labels, 0, s.filter, s.projection, lf, lp, w, 1, 1,
                               &out, &out2, e);
       },
       "invalid CUDA joint optimizer optimize request"},
      {"optimise into null",
       [&](std::string* e) {
         return sized.optimize(p.features, p.labels, 2, s.filter, s.projection, lf, lp, w, 1, 1,
                               nullptr, &out2, e);
       },
       "invalid CUDA joint optimizer optimize request"},
      {"optimise a longer filter",
       [&](std::string* e) {
         return sized.optimize(p.features, p.labels, 2, longer(s.filter), s.projection, lf, lp, w,
                               1, 1, &out, &out2, e);
       },
       "CUDA joint optimizer optimize sizes do not match requested dimensions"},
      {"optimise before sizing",
       [&](std::string* e) {
         return fresh.optimize(p.features, p.labels, 2, s.filter, s.projection, lf, lp, w, 1, 1,
                               &out, &out2, e);
       },
       "CUDA joint optimizer optimize sizes do not match requested dimensions"},
      {"optimise nothing before sizing",
       [&](std::string* e) {
         return fresh.optimize({}, {}, 1, {}, {}, lf, lp, w, 1, 1, &out, &out2, e);
       },
       "invalid CUDA joint optimizer dimensions"},
      {"preloaded 0 samples",
       [&](std::string* e) {
         return sized.optimize_preloaded_raw_features(p.labels, 0, s.filter, s.projection, lf, lp,
                                                      w, 1, 1, &out, &out2, e);
       },
       "invalid CUDA joint optimizer preloaded optimize request"},
      {"preloaded shorter labels",
       [&](std::string* e) {
         return sized.optimize_preloaded_raw_features(
             std::vector<float>(p.labels.begin() + 1, p.labels.end()), 2, s.filter, s.projection,
             lf, lp, w, 1, 1, &out, &out2, e);
       },
       "CUDA joint optimizer preloaded optimize sizes do not match requested dimensions"},
      {"view before an optimisation",
       [&](std::string* e) {
         CudaJointOptimizer::ProjectedFeatureView view;
         return sized.get_projected_feature_device_view(&view, e);
       },
       "CUDA joint optimizer projected feature state is not ready"},
      {"download before an optimisation",
       [&](std::string* e) { return sized.download_projected_features(&out, e); },
       "CUDA joint optimizer projected feature state is not ready"},
      {"rhs into null",
       [&](std::string* e) {
         return sized.compute_rhs(p.features, p.labels, 2, s.filter, s.projection, lf, lp, w,
                                  nullptr, e);
       },
       "invalid CUDA joint optimizer rhs request"},
      {"rhs with a longer projection",
       [&](std::string* e) {
         return sized.compute_rhs(p.features, p.labels, 2, s.filter, longer(s.projection), lf, lp,
                                  w, &out, e);
       },
       "CUDA joint optimizer rhs sizes do not match requested dimensions"},
      {"operator before a linearisation",
       [&](std::string* e) {
         return sized.apply_normal_operator(s.filter, s.projection, lf, lp, &out, e);
       },
       "CUDA joint optimizer state is not ready"},
  };
  for (const auto& c : cases) {
    std::string error = "stale";
    EXPECT_FALSE(c.call(&error)) << c.what;
    EXPECT_EQ(error, c.text) << c.what;
  }

  // Accepted edges: a span or copies ending on the last sample, a refused download into null
  // that leaves the text alone, and a direction of another size once the state is ready.
  EXPECT_TRUE(sized.preload_raw_feature_spans(span(1, 1)));
  EXPECT_TRUE(sized.materialize_scaled_sample_copies(0, 1, 1, std::vector<float>(p.raw, 1.0f)));
  ASSERT_TRUE(sized.compute_rhs(p.features, p.labels, 2, s.filter, s.projection, lf, lp, w, &out));
  std::string error = "kept";
  EXPECT_FALSE(sized.download_projected_features(nullptr, &error));
  EXPECT_EQ(error, "kept");
  EXPECT_FALSE(sized.apply_normal_operator(longer(s.filter), s.projection, lf, lp, &out, &error));
  EXPECT_EQ(error, "CUDA joint optimizer direction sizes do not match current dimensions");
  std::vector<float> larger(100000, 1.0f);
  ASSERT_TRUE(sized.download_projected_features(&larger));
  EXPECT_EQ(larger.size(), size_t(2 * p.projected * p.pixels()));
}
