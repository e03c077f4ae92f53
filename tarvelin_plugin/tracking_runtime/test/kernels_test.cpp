// The joint optimiser's device operations: the correlation and its two adjoints, the fixed 4 x 4
// forms against the general ones, the scalar-driven vector steps, the batched products and the
// error texts of the launchers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tracking_runtime/cuda_joint_optimizer_ops.hpp"
#include "tracking_runtime/cuda_runtime_backend_features.hpp"

namespace atom = brisal_tracker::tracking_runtime::tracker::atom;
namespace ops = atom::detail;
using tarvelin_test::DeviceArray;
using tarvelin_test::dot;
using tarvelin_test::random_values;
namespace gt = tarvelin_test::gt;

namespace {

class Kernels : public tarvelin_test::BothModes {};
TARVELIN_BOTH_MODES(Kernels);

// Device scalar block of three doubles.
class DeviceScalars {
 public:
  explicit DeviceScalars(std::vector<double> values) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), 3 * sizeof(double)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data_, values.data(), 3 * sizeof(double), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  ~DeviceScalars() { cudaFree(data_); }
  double* get() const { return data_; }
  std::vector<double> read(cudaStream_t stream) const {
    cudaStreamSynchronize(stream);
    std::vector<double> v(3);
    cudaMemcpy(v.data(), data_, 3 * sizeof(double), cudaMemcpyDeviceToHost);
    return v;
  }

 private:
  double* data_ = nullptr;
};

// A 4 x 4 filter inside a 5 x 5 one (last row and column zero): with pad 2 both read rows
// y - 2 .. y + 1, so the general kernels on it must match the fixed kernels on the 4 x 4 one.
std::vector<float> embed_4x4_in_5x5(const std::vector<float>& f4, int channels) {
  std::vector<float> f5(static_cast<size_t>(channels) * 25, 0.0f);
  for (int c = 0; c < channels; ++c)
    for (int ky = 0; ky < 4; ++ky)
      for (int kx = 0; kx < 4; ++kx) f5[(c * 5 + ky) * 5 + kx] = f4[(c * 4 + ky) * 4 + kx];
  return f5;
}

}  // namespace

TEST_P(Kernels, CorrelationAndItsAdjointsAreTransposes) {
  const struct {
    int fh, fw, height, width;
  } shapes[] = {{4, 4, 7, 6}, {4, 4, 6, 13}, {4, 4, 5, 3}, {4, 4, 3, 130},
                {3, 3, 6, 7}, {5, 5, 6, 5},  {2, 3, 4, 5}, {1, 1, 3, 4}};
  const int samples = 2;
  const int channels = 3;
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.fh << "x" << s.fw << " on " << s.height << "x" << s.width);
    const size_t pixels = size_t(s.height) * s.width;
    const std::vector<float> x = random_values(samples * channels * pixels, 1);
    const std::vector<float> f = random_values(size_t(channels) * s.fh * s.fw, 2);
    const std::vector<float> g = random_values(samples * pixels, 3);
    const DeviceArray dx(x), df(f), dg(g), response(samples * pixels),
        filter_grad(std::vector<float>(f.size(), 1.0f)), input_grad(x.size());
    std::string error;
    ASSERT_TRUE(ops::launch_classify_samples(dx.get(), df.get(), response.get(), samples, channels,
                                             s.height, s.width, s.fh, s.fw, stream_, &error))
        << error;
    ASSERT_TRUE(ops::launch_accumulate_filter_gradient(dx.get(), dg.get(), -2.0f, filter_grad.get(),
                                                       samples, channels, s.height, s.width, s.fh,
                                                       s.fw, stream_, &error))
        << error;
    ASSERT_TRUE(ops::launch_backprop_to_projected_feature(dg.get(), df.get(), input_grad.get(),
                                                          samples, channels, s.height, s.width,
                                                          s.fh, s.fw, stream_, &error))
        << error;
    const std::vector<float> conv = response.read(stream_);
    std::vector<float> corr = filter_grad.read(stream_);
    for (float& v : corr) v = (v - 1.0f) / -2.0f;  // the buffer held ones, alpha was -2
    const std::vector<float> backprop = input_grad.read(stream_);

    const double reference = dot(conv, g);
    EXPECT_NEAR(dot(f, corr), reference, 1e-4 * (1.0 + std::fabs(reference)));
    EXPECT_NEAR(dot(x, backprop), reference, 1e-4 * (1.0 + std::fabs(reference)));
    for (int n = 0; n < samples; ++n) {
      const cv::Mat host =
          atom::classify_single_sample(std::vector<float>(x.begin() + n * channels * pixels,
                                                          x.begin() + (n + 1) * channels * pixels),
                                       channels, s.height, s.width, f, s.fh, s.fw);
      tarvelin_test::expect_all_near(
          std::vector<float>(conv.begin() + n * pixels, conv.begin() + (n + 1) * pixels),
          std::vector<float>(host.ptr<float>(), host.ptr<float>() + pixels), 1e-5f,
          "correlation against the host form");
    }
  }
}

TEST_P(Kernels, FixedFourByFourFormsMatchTheGeneralOnes) {
  const int samples = 3, channels = 5, height = 9, width = 8;
  const size_t pixels = size_t(height) * width;
  const std::vector<float> xa = random_values(samples * channels * pixels, 4);
  const std::vector<float> xb = random_values(samples * channels * pixels, 5);
  const std::vector<float> fa = random_values(channels * 16, 6);
  const std::vector<float> fb = random_values(channels * 16, 7);
  const std::vector<float> g = random_values(samples * pixels, 8);
  const DeviceArray dxa(xa), dxb(xb), dfa(fa), dfb(fb), dg(g);
  const DeviceArray dfa5(embed_4x4_in_5x5(fa, channels)), dfb5(embed_4x4_in_5x5(fb, channels));

  const auto run = [&](const DeviceArray& filter_a, const DeviceArray& filter_b, int k) {
    const DeviceArray single(samples * pixels), pair_a(samples * pixels), pair_b(samples * pixels),
        backprop(samples * channels * pixels);
    EXPECT_TRUE(ops::launch_classify_samples(dxa.get(), filter_a.get(), single.get(), samples,
                                             channels, height, width, k, k, stream_, nullptr));
    EXPECT_TRUE(ops::launch_classify_sample_pair(dxa.get(), filter_a.get(), pair_a.get(), dxb.get(),
                                                 filter_b.get(), pair_b.get(), samples, channels,
                                                 height, width, k, k, stream_, nullptr));
    EXPECT_TRUE(ops::launch_backprop_to_projected_feature(dg.get(), filter_a.get(), backprop.get(),
                                                          samples, channels, height, width, k, k,
                                                          stream_, nullptr));
    return std::vector<std::vector<float>>{single.read(stream_), pair_a.read(stream_),
                                           pair_b.read(stream_), backprop.read(stream_)};
  };
  const auto fixed = run(dfa, dfb, 4);
  const auto general = run(dfa5, dfb5, 5);
  const char* names[] = {"classify", "pair a", "pair b", "backprop"};
  for (int i = 0; i < 4; ++i) tarvelin_test::expect_all_near(fixed[i], general[i], 1e-5f, names[i]);
  EXPECT_EQ(fixed[0], fixed[1]) << "the pair's first response is the single correlation";
}

TEST_P(Kernels, ResidualWeightingTakesTheExponentialBranchBelowZero) {
  const std::vector<float> v{-0.1f, 0.0f, 0.3f, -1.0f};
  const std::vector<float> labels{0.5f, 0.25f, 0.0f, 0.0f};
  const DeviceArray response(v), dlabels(labels), grad(4), weighted(4), aux(4), jtj(4);
  ASSERT_TRUE(ops::launch_compute_weighted_residual_grad(
      response.get(), dlabels.get(), 0.5f, grad.get(), weighted.get(), 1, 2, 2, stream_, nullptr));
  ASSERT_TRUE(ops::launch_compute_weighted_jtj_response(
      response.get(), response.get(), grad.get(), 0.5f, jtj.get(), 1, 2, 2, stream_, nullptr));
  const std::vector<float> d = grad.read(stream_);
  const std::vector<float> w = weighted.read(stream_);
  const std::vector<float> q = jtj.read(stream_);
  for (size_t i = 0; i < v.size(); ++i) {
    const double expected_d = v[i] >= 0.0f ? 1.0 : std::exp(20.0 * v[i]);
    const double activated = v[i] >= 0.0f ? v[i] : 0.05 * (std::exp(20.0 * v[i]) - 1.0);
    EXPECT_NEAR(d[i], expected_d, 1e-6) << v[i];
    EXPECT_NEAR(w[i], 0.5 * expected_d * (activated - labels[i]), 1e-6) << v[i];
    EXPECT_NEAR(q[i], 0.5 * expected_d * expected_d * 2.0 * v[i], 1e-6) << v[i];
  }
}

TEST_P(Kernels, ConjugateGradientStepsReadTheirScalarsOnTheDevice) {
  const std::vector<float> x0{1, 2, 3}, r0{4, 5, 6}, p0{1, 1, 2}, q0{2, 0, -1}, z{1, -1, 0.5f};
  const struct {
    std::vector<double> scalars;  // rho, rho2 or pq, rho_prev
    float alpha, beta;
    const char* what;
  } cases[] = {
      {{6.0, 2.0, 4.0}, 3.0f, 1.0f, "plain alpha and beta"},
      {{6.0, 0.0, 4.0}, 0.0f, 1.5f, "p.q of 0 gives no step"},
      {{6.0, -1e-13, 4.0}, 0.0f, 1.5f, "p.q below 1e-12 gives no step"},
      {{2e-15, 1e-15, 0.0}, 0.0f, 1e-3f, "rho_prev 0 divides by 1e-12"},
      {{1.0, 3.0, 2.0}, 1.0f / 3.0f, 0.0f, "a negative beta becomes 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceScalars scalars(c.scalars);
    const DeviceArray x(x0), r(r0), p(p0), q(q0), dz(z), pb(p0);
    ASSERT_TRUE(ops::launch_update_x_r_from_scalars(x.get(), r.get(), p.get(), q.get(),
                                                    scalars.get(), 3, stream_, nullptr));
    ASSERT_TRUE(ops::launch_combine_with_beta_from_scalars(dz.get(), scalars.get(), pb.get(), 3,
                                                           stream_, nullptr));
    const std::vector<float> xs = x.read(stream_), rs = r.read(stream_), ps = pb.read(stream_);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(xs[i], x0[i] + c.alpha * p0[i]);
      EXPECT_FLOAT_EQ(rs[i], r0[i] - c.alpha * q0[i]);
      EXPECT_NEAR(ps[i], z[i] + c.beta * p0[i], 1e-6 * (1 + std::fabs(c.beta)));
    }
  }
}

TEST_P(Kernels, DotProductsAddIntoTheirSlotAndStoreCopiesASlot) {
  const std::vector<float> a = random_values(5000, 9), b = random_values(5000, 10);
  const DeviceArray da(a), db(b);
  const DeviceScalars scalars({0.0, 0.0, 0.0});
  ASSERT_TRUE(
      ops::launch_dot_product(da.get(), db.get(), 5000, scalars.get() + 1, stream_, nullptr));
  ASSERT_TRUE(
      ops::launch_dot_product(da.get(), da.get(), 5000, scalars.get() + 1, stream_, nullptr));
  ASSERT_TRUE(ops::launch_store_scalar(scalars.get(), 2, 1, stream_, nullptr));
  const std::vector<double> s = scalars.read(stream_);
  EXPECT_NEAR(s[1], dot(a, b) + dot(a, a), 1e-9);
  EXPECT_EQ(s[2], s[1]);
  EXPECT_EQ(s[0], 0.0);
}

TEST_P(Kernels, VectorStepsAndScaledSampleCopies) {
  const DeviceArray x(std::vector<float>{1, 2, 3}), delta(std::vector<float>{0.5f, -2, 0});
  ASSERT_TRUE(ops::launch_add_in_place(x.get(), delta.get(), 3, stream_, nullptr));
  ASSERT_TRUE(ops::launch_set_scaled_vector(x.get(), -2.0f, delta.get(), 3, stream_, nullptr));
  EXPECT_EQ(x.read(stream_), (std::vector<float>{1.5f, 0, 3}));
  EXPECT_EQ(delta.read(stream_), (std::vector<float>{-3, 0, -6}));

  // One sample of 2 channels x 3 pixels, two copies with their own channel scales.
  const DeviceArray src(std::vector<float>{1, 2, 3, 4, 5, 6}),
      scales(std::vector<float>{2, 0, -1, 1}), dst(12);
  ASSERT_TRUE(ops::launch_materialize_scaled_sample_copies(src.get(), scales.get(), dst.get(), 2, 2,
                                                           1, 3, stream_, nullptr));
  EXPECT_EQ(dst.read(stream_), (std::vector<float>{2, 4, 6, 0, 0, 0, -1, -2, -3, 4, 5, 6}));
}

TEST_P(Kernels, BatchedProductsProjectAndAccumulateGradients) {
  const int samples = 3, raw = 7, projected = 4, height = 5, width = 6;
  const int pixels = height * width;
  const std::vector<float> x = random_values(samples * raw * pixels, 11);
  const std::vector<float> projection = random_values(projected * raw, 12);
  const std::vector<float> grad = random_values(samples * projected * pixels, 13);
  const std::vector<float> accum0 = random_values(projected * raw, 14);
  const DeviceArray dx(x), dp(projection), dgrad(grad), out(samples * projected * pixels),
      batch(samples * projected * raw), accum(accum0);
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasSetStream(handle, stream_), CUBLAS_STATUS_SUCCESS);
  std::string error;
  ASSERT_TRUE(ops::gemm_project_features(handle, dx.get(), dp.get(), out.get(), samples, raw,
                                         projected, height, width, &error))
      << error;
  ASSERT_TRUE(ops::gemm_accumulate_projection_gradient(handle, stream_, dx.get(), dgrad.get(),
                                                       -0.5f, batch.get(), accum.get(), samples,
                                                       raw, projected, height, width, &error))
      << error;
  tarvelin_test::expect_all_near(
      out.read(stream_),
      atom::project_feature_values(x, samples, raw, height, width, projection, projected), 1e-5f,
      "projection");
  std::vector<float> expected = accum0;
  for (int s = 0; s < samples; ++s)
    for (int p = 0; p < projected; ++p)
      for (int c = 0; c < raw; ++c) {
        double sum = 0.0;
        for (int k = 0; k < pixels; ++k)
          sum += double(x[(s * raw + c) * pixels + k]) * grad[(s * projected + p) * pixels + k];
        expected[p * raw + c] += static_cast<float>(-0.5 * sum);
      }
  tarvelin_test::expect_all_near(accum.read(stream_), expected, 1e-5f, "projection gradient");
  cublasDestroy(handle);
}

TEST_P(Kernels, FailuresReadAsTheKernelOrProductName) {
  const DeviceArray a(16), b(16);
  const DeviceScalars scalars({0.0, 0.0, 0.0});
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasSetStream(handle, stream_), CUBLAS_STATUS_SUCCESS);
  const struct {
    std::function<bool(std::string*)> call;
    const char* text;
  } cases[] = {
      {[&](std::string* e) {
         return ops::launch_set_scaled_vector(a.get(), 1.0f, b.get(), 0, stream_, e);
       },
       "set_scaled_vector_kernel: invalid configuration argument"},
      {[&](std::string* e) {
         return ops::launch_dot_product(a.get(), b.get(), 0, scalars.get(), stream_, e);
       },
       "dot_product_kernel: invalid configuration argument"},
      {[&](std::string* e) {
         return ops::launch_classify_samples(a.get(), b.get(), a.get(), 0, 1, 4, 4, 4, 4, stream_,
                                             e);
       },
       "classify_samples_fixed_filter_kernel<4,4>: invalid configuration argument"},
      {[&](std::string* e) {
         return ops::launch_classify_sample_pair(a.get(), b.get(), a.get(), a.get(), b.get(),
                                                 a.get(), 1, 1, 4, 4, 3, 3, stream_, e) &&
                ops::launch_classify_sample_pair(a.get(), b.get(), a.get(), a.get(), b.get(),
                                                 a.get(), 1, 4000, 4, 4, 3, 3, stream_, e);
       },
       "classify_sample_pair_kernel: invalid configuration argument"},  // filters beyond 48 KiB
      {[&](std::string* e) {
         return ops::launch_backprop_to_projected_feature(a.get(), b.get(), a.get(), 1, 0, 4, 4, 2,
                                                          2, stream_, e);
       },
       "backprop_to_projected_feature_kernel: invalid configuration argument"},
      {[&](std::string* e) {
         return ops::gemm_project_features(handle, a.get(), nullptr, b.get(), 1, 1, 1, 1, 1, e);
       },
       "invalid cuBLAS projection request"},
      {[&](std::string* e) {
         return ops::gemm_project_features(handle, a.get(), a.get(), b.get(), 1, 1, 0, 1, 1, e);
       },
       "invalid cuBLAS projection request"},
      {[&](std::string* e) {
         return ops::gemm_accumulate_projection_gradient(handle, nullptr, a.get(), a.get(), 1.0f,
                                                         b.get(), b.get(), 1, 1, 1, 1, 1, e);
       },
       "invalid cuBLAS projection gradient request"},
      {[&](std::string* e) {
         gt::failCall("cublasSgemmStridedBatched", 1, CUBLAS_STATUS_EXECUTION_FAILED);
         return ops::gemm_project_features(handle, a.get(), a.get(), b.get(), 1, 2, 2, 2, 2, e);
       },
       "cublasSgemmStridedBatched project_features: CUBLAS_STATUS_EXECUTION_FAILED"},
      {[&](std::string* e) {
         gt::failCall("cublasSgemmStridedBatched", 1, CUBLAS_STATUS_ARCH_MISMATCH);
         return ops::gemm_accumulate_projection_gradient(handle, stream_, a.get(), a.get(), 1.0f,
                                                         b.get(), b.get(), 1, 2, 2, 2, 2, e);
       },
       "cublasSgemmStridedBatched projection_gradient: CUBLAS_STATUS_ARCH_MISMATCH"},
      {[&](std::string* e) {
         gt::failCall("cudaLaunchKernel", 1, cudaErrorLaunchFailure);
         return ops::gemm_accumulate_projection_gradient(handle, stream_, a.get(), a.get(), 1.0f,
                                                         b.get(), b.get(), 1, 2, 2, 2, 2, e);
       },
       "reduce_batched_projection_gradient_kernel: unspecified launch failure"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(c.call(&error)) << c.text;
    EXPECT_EQ(error, c.text);
    gt::clearFaults();
    cudaStreamSynchronize(stream_);
    cudaGetLastError();
  }
  cublasDestroy(handle);
}

TEST(CublasStatusNames, EveryStatusHasItsName) {
  const std::pair<cublasStatus_t, const char*> names[] = {
      {CUBLAS_STATUS_NOT_INITIALIZED, "CUBLAS_STATUS_NOT_INITIALIZED"},
      {CUBLAS_STATUS_ALLOC_FAILED, "CUBLAS_STATUS_ALLOC_FAILED"},
      {CUBLAS_STATUS_INVALID_VALUE, "CUBLAS_STATUS_INVALID_VALUE"},
      {CUBLAS_STATUS_ARCH_MISMATCH, "CUBLAS_STATUS_ARCH_MISMATCH"},
      {CUBLAS_STATUS_MAPPING_ERROR, "CUBLAS_STATUS_MAPPING_ERROR"},
      {CUBLAS_STATUS_EXECUTION_FAILED, "CUBLAS_STATUS_EXECUTION_FAILED"},
      {CUBLAS_STATUS_INTERNAL_ERROR, "CUBLAS_STATUS_INTERNAL_ERROR"},
      {CUBLAS_STATUS_NOT_SUPPORTED, "CUBLAS_STATUS_UNKNOWN"},
      {CUBLAS_STATUS_LICENSE_ERROR, "CUBLAS_STATUS_UNKNOWN"},
  };
  for (const auto& [status, name] : names) EXPECT_STREQ(ops::cublas_status_name(status), name);
  std::string error = "kept";
  EXPECT_TRUE(ops::set_cuda_error(cudaSuccess, "step", &error));
  EXPECT_EQ(error, "kept");
  EXPECT_FALSE(ops::set_cuda_error(cudaErrorMemoryAllocation, "cudaMalloc x", &error));
  EXPECT_EQ(error, "cudaMalloc x: out of memory");
  EXPECT_FALSE(ops::set_cuda_error(cudaErrorMemoryAllocation, "cudaMalloc x", nullptr));
}
