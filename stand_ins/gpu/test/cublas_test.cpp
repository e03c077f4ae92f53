// Strided batched SGEMM against a naive product, and cuBLAS's argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cublas_v2.h"
#include "cuda_runtime.h"
#include "gpu_layer/TestModes.hpp"

namespace gt = gpu_layer::testing;

namespace {

// Checks cublasSgemmStridedBatched in immediate and in deferred mode, once for its numbers and
// once for its statuses. A table of Gemm shapes drives the numeric test: each row gets random
// column-major operands, is issued on the fixture's stream, is waited for, and is then compared
// element by element with a plain loop in double precision that reads through at(). The status
// test sends small calls through one lambda and looks at the returned codes, including those of
// stale handles and armed faults. The fixture sets the mode before it creates the handle and
// stream, and afterwards restores the mode and clears the faults so that neither reaches the next
// test.
struct Gemm {
  const char* what;
  cublasOperation_t ta, tb;
  int m, n, k, lda, ldb, ldc;
  bool sharedB;  // stride 0 for B: one matrix for every batch item
  int batch;
  float alpha, beta;
};

// Column-major element (r, c) of op(X) with leading dimension ld.
float at(const float* x, bool t, int ld, int r, int c) {
  // Transposing swaps the indices while ld still steps over stored columns. With ld 144, element
  // (2, 5) is x[2 + 5 * 144] = x[722] as stored and x[5 + 2 * 144] = x[293] transposed.
  return t ? x[c + r * ld] : x[r + c * ld];
}

class Sgemm : public ::testing::TestWithParam<gt::ExecutionMode> {
 protected:
  void SetUp() override {
    gt::setExecutionMode(GetParam());
    ASSERT_EQ(cublasCreate(&handle_), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cublasSetStream(handle_, stream_), CUBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    cublasDestroy(handle_);
    cudaStreamDestroy(stream_);
    gt::clearFaults();
    gt::setExecutionMode(gt::ExecutionMode::kImmediate);
  }
  // TearDown runs even when an assertion in SetUp has failed, so both members need a defined value
  // from the start.
  cublasHandle_t handle_ = nullptr;
  cudaStream_t stream_ = nullptr;
};

}  // namespace

TEST_P(Sgemm, StridedBatchesEqualTheNaiveProduct) {
  const Gemm cases[] = {
      // The two products of the joint optimiser: features projected (NN, one shared projection)
      // and per-sample projection gradients (TN).
      {"project NN", CUBLAS_OP_N, CUBLAS_OP_N, 144, 32, 64, 144, 64, 144, true, 9, 1.0f, 0.0f},
      {"gradient TN", CUBLAS_OP_T, CUBLAS_OP_N, 64, 32, 144, 144, 144, 64, false, 9, -1.0f, 0.0f},
      {"padded leading dimensions", CUBLAS_OP_N, CUBLAS_OP_N, 7, 5, 3, 9, 4, 8, false, 3, 0.5f,
       2.0f},
      {"transposed B", CUBLAS_OP_N, CUBLAS_OP_T, 6, 40, 5, 6, 41, 6, false, 2, 1.0f, 1.0f},
      {"one wide item split over threads", CUBLAS_OP_N, CUBLAS_OP_N, 50, 300, 20, 50, 20, 50, false,
       1, 1.0f, 0.0f},
      {"k = 0 scales C", CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 0, 4, 1, 4, false, 2, 1.0f, 3.0f},
  };
  // The fixed seed gives the same operands on every run with the same standard library, so a
  // failing case can be repeated.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const Gemm& g : cases) {
    const bool aT = g.ta != CUBLAS_OP_N, bT = g.tb != CUBLAS_OP_N;
    // op(A) is m by k, so the stored A has k columns, or m when it is transposed. B follows the
    // same rule: in the "transposed B" case ldb 41 times k 5 gives 205 floats.
    const long long sizeA = static_cast<long long>(g.lda) * (aT ? g.m : g.k);
    const long long sizeB = static_cast<long long>(g.ldb) * (bT ? g.k : g.n);
    const long long sizeC = static_cast<long long>(g.ldc) * g.n;
    // With k = 0 the size of A is 4 * 0 = 0. The spare element keeps the vector non-empty, so
    // A.data() still points at real storage.
    std::vector<float> A(sizeA * g.batch + 1), B(sizeB * (g.sharedB ? 1 : g.batch) + 1);
    std::vector<float> C(sizeC * g.batch);
    for (float& v : A) v = u(rng);
    for (float& v : B) v = u(rng);
    // With beta 0 the old C must be overwritten, not scaled. 0 * NaN is NaN, so an implementation
    // that reads C would spoil the result visibly.
    for (float& v : C) v = g.beta == 0.0f ? std::numeric_limits<float>::quiet_NaN() : u(rng);
    // The call overwrites C, yet the check needs the old values for the beta term and for the
    // padding rows.
    const std::vector<float> C0 = C;
    ASSERT_EQ(cublasSgemmStridedBatched(handle_, g.ta, g.tb, g.m, g.n, g.k, &g.alpha, A.data(),
                                        g.lda, sizeA, B.data(), g.ldb, g.sharedB ? 0 : sizeB,
                                        &g.beta, C.data(), g.ldc, sizeC, g.batch),
              CUBLAS_STATUS_SUCCESS)
        << g.what;
    // In deferred mode the product may not have run yet. The wait must come before C is read and
    // before the vectors leave scope.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    for (int item = 0; item < g.batch; ++item) {
      const float* a = A.data() + item * sizeA;
      const float* b = B.data() + (g.sharedB ? 0 : item * sizeB);
      // Rows run to ldc rather than m so that padding is checked too: with m 7 and ldc 8, row 7 of
      // each column must keep its old value.
      for (int c = 0; c < g.n; ++c)
        for (int r = 0; r < g.ldc; ++r) {
          const size_t idx =
              static_cast<size_t>(item * sizeC + static_cast<long long>(c) * g.ldc + r);
          // NaN does not compare equal to itself, so a NaN left in place is recognised with isnan
          // instead of ==.
          if (r >= g.m) {
            // Rows beyond m belong to the caller; beta 0 never reads them either.
            ASSERT_TRUE(std::isnan(C[idx]) ? std::isnan(C0[idx]) : C[idx] == C0[idx]) << g.what;
            continue;
          }
          double sum = 0.0;
          for (int p = 0; p < g.k; ++p)
            sum += double(at(a, aT, g.lda, r, p)) * at(b, bT, g.ldb, p, c);
          // Beta 0 is a separate case here as well, since multiplying the NaN in C0 would make the
          // expected value NaN. With k = 0 the sum stays 0 and the result is 3 * C0.
          const double expected = g.alpha * sum + (g.beta == 0.0f ? 0.0 : g.beta * double(C0[idx]));
          // The bound is absolute near zero and relative for large values: 1e-4 for an expected 0,
          // 1e-3 for an expected 9.
          ASSERT_NEAR(C[idx], expected, 1e-4 * (1.0 + std::abs(expected)))
              << g.what << " item " << item << " (" << r << "," << c << ")";
        }
    }
  }
}

TEST_P(Sgemm, ArgumentChecksAnswerCublasStatuses) {
  std::vector<float> x(64, 1.0f), y(64, 0.0f);
  const float one = 1.0f, zero = 0.0f;
  // Strides are 0 and A and B are the same buffer, which is enough because only the status is
  // examined. The 64 floats cover the accepted shapes, the largest being 2 by 2.
  auto call = [&](cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                  int lda, int ldb, int ldc, int batch, const float* alpha) {
    return cublasSgemmStridedBatched(h, ta, tb, m, n, k, alpha, x.data(), lda, 0, x.data(), ldb, 0,
                                     &zero, y.data(), ldc, 0, batch);
  };
  const auto N = CUBLAS_OP_N, T = CUBLAS_OP_T;
  // The calls run while the array is initialised, so got already holds the answer. Transposing
  // moves the bound on a leading dimension: lda 3 fails against m = 4 for N, while for T lda 2
  // fails against k = 3.
  const struct {
    cublasStatus_t got;
    const char* what;
  } invalid[] = {
      {call(handle_, N, N, -1, 2, 2, 2, 2, 2, 1, &one), "m < 0"},
      {call(handle_, N, N, 2, 2, 2, 2, 2, 2, -1, &one), "batch < 0"},
      {call(handle_, static_cast<cublasOperation_t>(5), N, 2, 2, 2, 2, 2, 2, 1, &one), "bad op"},
      {call(handle_, N, N, 4, 2, 3, 3, 3, 4, 1, &one), "lda < m"},
      {call(handle_, T, N, 4, 2, 3, 2, 3, 4, 1, &one), "lda < k for op(A) = A^T"},
      {call(handle_, N, N, 4, 2, 3, 4, 2, 4, 1, &one), "ldb < k"},
      {call(handle_, N, T, 4, 5, 3, 4, 4, 4, 1, &one), "ldb < n for op(B) = B^T"},
      {call(handle_, N, N, 4, 2, 3, 4, 3, 3, 1, &one), "ldc < m"},
      {call(handle_, N, N, 2, 2, 2, 2, 2, 2, 1, nullptr), "null alpha"},
  };
  for (const auto& c : invalid) EXPECT_EQ(c.got, CUBLAS_STATUS_INVALID_VALUE) << c.what;
  // Even with m = 0 the leading dimensions are 1, the smallest value BLAS permits.
  EXPECT_EQ(call(handle_, N, N, 0, 2, 2, 1, 2, 1, 1, &one), CUBLAS_STATUS_SUCCESS) << "m = 0";
  EXPECT_EQ(call(handle_, N, N, 2, 2, 2, 2, 2, 2, 0, &one), CUBLAS_STATUS_SUCCESS) << "no batch";
  // The other arguments are valid, so this status can come only from the null handle.
  EXPECT_EQ(call(nullptr, N, N, 2, 2, 2, 2, 2, 2, 1, &one), CUBLAS_STATUS_NOT_INITIALIZED);

  cublasHandle_t gone;
  ASSERT_EQ(cublasCreate(&gone), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasDestroy(gone), CUBLAS_STATUS_SUCCESS);
  // The variable gone keeps its old value after the destroy, so these calls present a stale
  // handle, not a null one.
  EXPECT_EQ(cublasDestroy(gone), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cublasSetStream(gone, stream_), CUBLAS_STATUS_NOT_INITIALIZED);
  cudaStream_t s = nullptr;
  EXPECT_EQ(cublasGetStream(handle_, &s), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(s, stream_);

  // The number counts from the moment of arming: 1 means the next call, whatever ran before. The
  // arguments below are valid, so the error is the armed one.
  gt::failCall("cublasSgemmStridedBatched", 1, CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(call(handle_, N, N, 2, 2, 2, 2, 2, 2, 1, &one), CUBLAS_STATUS_EXECUTION_FAILED);
  gt::failCall("cublasCreate", 1, CUBLAS_STATUS_ALLOC_FAILED);
  cublasHandle_t h = nullptr;
  EXPECT_EQ(cublasCreate(&h), CUBLAS_STATUS_ALLOC_FAILED);
  // A failed create must leave the caller's handle as it was.
  EXPECT_EQ(h, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Sgemm,
                         ::testing::Values(gt::ExecutionMode::kImmediate,
                                           gt::ExecutionMode::kDeferred),
                         [](const ::testing::TestParamInfo<gt::ExecutionMode>& info) {
                           return info.param == gt::ExecutionMode::kImmediate ? "Immediate"
                                                                              : "Deferred";
                         });
