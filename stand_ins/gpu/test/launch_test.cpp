// Kernel launches: the device's launch checks, every index exactly once, the fixed-order sum,
// the one-block form and the single-threaded lowest-priority streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cuda_runtime.h"
#include "gpu_layer/TestModes.hpp"

namespace gt = gpu_layer::testing;

namespace {

// Checks kernel launches in both execution modes: which shapes are refused, that each index runs
// once, that sums come out the same for one thread or many, and how a throwing kernel is reported.
// Each test launches lambdas on the fixture's stream or on a lowest-priority one, synchronizes,
// and only then reads what the lambdas wrote. That wait matters in deferred mode, where the launch
// may return before the kernel has run and the lambdas still refer to the test's locals. Teardown
// resets the mode, the armed faults and the last error.
class Launch : public ::testing::TestWithParam<gt::ExecutionMode> {
 protected:
  void SetUp() override {
    gt::setExecutionMode(GetParam());
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    gt::setExecutionMode(gt::ExecutionMode::kImmediate);
    gt::clearFaults();
    cudaGetLastError();
  }
  cudaStream_t stream_ = nullptr;
};

// Rounds up to whole blocks of 256 threads: 256 elements need 511 / 256 = 1 block and 257 need 2.
// Zero elements give 255 / 256 = 0 blocks, a grid that a launch refuses.
unsigned blocksFor(int64_t n) {
  return static_cast<unsigned>((n + 255) / 256);
}

}  // namespace

TEST_P(Launch, RefusedShapesReadAsCudaLaunchErrors) {
  std::atomic<int> ran{0};
  auto body = [&ran](int64_t) { ++ran; };
  // The limit on threads applies to the product of the block's dimensions, so 32 * 32 * 2 = 2048
  // is refused although each dimension is small. The shared memory case is one byte over 48 * 1024
  // = 49152.
  const struct {
    dim3 grid, block;
    size_t shared;
    const char* what;
  } refused[] = {
      {dim3(blocksFor(0)), dim3(256), 0, "zero elements give a grid of 0 blocks"},
      {dim3(1), dim3(1025), 0, "1025 threads per block"},
      {dim3(1), dim3(32, 32, 2), 0, "2048 threads in a 3-D block"},
      {dim3(1), dim3(256), 48 * 1024 + 1, "more dynamic shared memory than the device has"},
      {dim3(1, 0), dim3(256), 0, "a grid dimension of 0"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(gpu_layer::launch(r.grid, r.block, r.shared, stream_, 10, body),
              cudaErrorInvalidConfiguration)
        << r.what;
    const cudaError_t last = cudaGetLastError();
    EXPECT_EQ(last, cudaErrorInvalidConfiguration) << r.what;
    EXPECT_STREQ(cudaGetErrorString(last), "invalid configuration argument");
  }
  // Exactly at both limits, 1024 threads and 49152 bytes, the launch is accepted.
  EXPECT_EQ(gpu_layer::launch(1, 1024, 48 * 1024, stream_, 10, body), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // The counter is shared with the refused launches, so a total of 10 also proves that none of
  // them ran the body.
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  cudaStream_t gone;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  cudaStreamDestroy(gone);
  // A destroyed stream is reported as a bad handle and not as a bad shape.
  EXPECT_EQ(gpu_layer::launch(1, 32, 0, gone, 1, body), cudaErrorInvalidResourceHandle);
  // Launches go by the name cudaLaunchKernel for armed faults. The shape and stream used below are
  // valid, so the error is the armed one.
  gt::failCall("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(gpu_layer::launch(1, 32, 0, stream_, 1, body), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
}

TEST_P(Launch, EveryIndexBelowTheCountRunsExactlyOnce) {
  // The counts lie below, at and beyond a block boundary. 100003 needs 391 blocks, or 100096
  // threads, so 93 of them have no element.
  for (const int64_t n : {int64_t{1}, int64_t{255}, int64_t{256}, int64_t{100003}}) {
    // The 300 extra slots exceed the at most 255 surplus threads of the last block, so a call past
    // the count lands in a counter and is seen.
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n) + 300);
    ASSERT_EQ(gpu_layer::launch(blocksFor(n), 256, 0, stream_, n,
                                [&hits](int64_t i) { hits[static_cast<size_t>(i)]++; }),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    for (size_t i = 0; i < hits.size(); ++i)
      ASSERT_EQ(hits[i].load(), static_cast<int64_t>(i) < n ? 1 : 0) << "n=" << n << " i=" << i;
  }
  // A count beyond the launched threads is clamped to them, as the kernel's bound check would.
  std::atomic<int64_t> ran{0};
  // 2 blocks of 64 threads make 128, fewer than the 1000 elements asked for.
  ASSERT_EQ(gpu_layer::launch(2, 64, 0, stream_, 1000, [&ran](int64_t) { ++ran; }), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(ran.load(), 128);
}

TEST_P(Launch, SumsAddToTheDeviceScalarInAnOrderIndependentOfThreads) {
  int least = 0;
  // The least urgent priority gives a stream that launches on a single thread, which the sums from
  // many threads are compared with.
  cudaDeviceGetStreamPriorityRange(&least, nullptr);
  cudaStream_t background;
  ASSERT_EQ(cudaStreamCreateWithPriority(&background, cudaStreamNonBlocking, least), cudaSuccess);
  const int64_t n = 1000003;
  std::vector<float> a(n), b(n);
  // The values come from integer arithmetic and need no random generator. Those in a have both
  // signs (index 1 gives 0.919 - 0.3 = 0.619), so the rounding of the sum depends on the order of
  // addition.
  for (int64_t i = 0; i < n; ++i) {
    a[i] = static_cast<float>((i * 7919) % 1000) * 1e-3f - 0.3f;
    b[i] = static_cast<float>((i * 104729) % 997) * 1e-2f;
  }
  double* sums = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&sums), 3 * sizeof(double)), cudaSuccess);
  // launchSum adds to its slot, so the slots have to start at zero; zero bytes are 0.0 as a
  // double.
  ASSERT_EQ(cudaMemset(sums, 0, 3 * sizeof(double)), cudaSuccess);
  const float* pa = a.data();
  const float* pb = b.data();
  auto term = [pa, pb](int64_t i) { return double(pa[i]) * double(pb[i]); };
  // Many threads, one thread, and twice into the same slot.
  ASSERT_EQ(gpu_layer::launchSum(blocksFor(n), 256, stream_, n, sums, term), cudaSuccess);
  ASSERT_EQ(gpu_layer::launchSum(blocksFor(n), 256, background, n, sums + 1, term), cudaSuccess);
  ASSERT_EQ(gpu_layer::launchSum(blocksFor(n), 256, stream_, n, sums + 2, term), cudaSuccess);
  ASSERT_EQ(gpu_layer::launchSum(blocksFor(n), 256, stream_, n, sums + 2, term), cudaSuccess);
  // The sums were issued on two streams, so the test waits for the whole device.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  double exact = 0.0;
  for (int64_t i = 0; i < n; ++i) exact += term(i);
  // The plain loop may add in another order than the launch, so only closeness is required here.
  // The comparison of bits below is between two launches.
  EXPECT_NEAR(sums[0], exact, 1e-9 * std::abs(exact));
  EXPECT_EQ(std::memcmp(&sums[0], &sums[1], sizeof(double)), 0) << "bit-identical";
  // Doubling is exact in binary floating point, so the two additions into one slot can be compared
  // with ==.
  EXPECT_EQ(sums[2], sums[0] + sums[0]) << "the sum adds to the slot, never clears it";
  EXPECT_EQ(gpu_layer::launchSum(blocksFor(0), 256, stream_, 0, sums, term),
            cudaErrorInvalidConfiguration);
  cudaStreamDestroy(background);
  cudaFree(sums);
}

TEST_P(Launch, OneBlockRunsEveryCellThenTheFinishingCallOnZeroedSharedMemory) {
  const int cells = 18 * 18;
  std::vector<float> scores(cells);
  // 37 and 324 have no common factor, so the scores are the numbers 0 to 323 in mixed order and
  // the maximum is unique: 35 * 37 = 1295, which is 323 modulo 324, so cell 35 holds it.
  for (int i = 0; i < cells; ++i) scores[i] = static_cast<float>((i * 37) % cells);
  int* best = nullptr;
  ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&best), 2 * sizeof(int)), cudaSuccess);
  const float* s = scores.data();
  // 324 floats take 1296 bytes. The int behind them is written by no cell, so the finishing call
  // can show what the memory held at the start.
  const size_t shared = cells * sizeof(float) + sizeof(int);
  ASSERT_EQ(gpu_layer::launchBlock(
                dim3(cells), shared, stream_,
                [s](int64_t i, unsigned char* sh) { reinterpret_cast<float*>(sh)[i] = s[i]; },
                [best, cells](unsigned char* sh) {
                  const float* v = reinterpret_cast<const float*>(sh);
                  int arg = 0;
                  // The scan relies on every cell having stored its score, which holds because the
                  // finishing call runs after the last of them.
                  for (int i = 1; i < cells; ++i)
                    if (v[i] > v[arg]) arg = i;
                  best[0] = arg;
                  std::memcpy(&best[1], sh + cells * sizeof(float), sizeof(int));
                }),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(scores[static_cast<size_t>(best[0])], static_cast<float>(cells - 1));
  EXPECT_EQ(best[1], 0) << "shared memory starts zeroed";
  auto none = [](int64_t, unsigned char*) {};
  auto nothing = [](unsigned char*) {};
  EXPECT_EQ(gpu_layer::launchBlock(dim3(1025), 0, stream_, none, nothing),
            cudaErrorInvalidConfiguration);
  // 49 * 1024 = 50176 bytes is over the 49152 that the device reports, so the one-block form keeps
  // the same limit.
  EXPECT_EQ(gpu_layer::launchBlock(dim3(32), 49 * 1024, stream_, none, nothing),
            cudaErrorInvalidConfiguration);
  cudaFreeHost(best);
}

TEST_P(Launch, LowestPriorityStreamsLaunchOnOneThreadOnly) {
  int least = 0;
  cudaDeviceGetStreamPriorityRange(&least, nullptr);
  cudaStream_t background;
  ASSERT_EQ(cudaStreamCreateWithPriority(&background, cudaStreamNonBlocking, least), cudaSuccess);
  auto threadsUsed = [](cudaStream_t s) {
    std::mutex m;
    std::set<std::thread::id> ids;
    const int64_t n = 1 << 16;
    // The loop on a volatile makes each index slow enough for other threads to join in, and the
    // compiler may not remove it. The mutex is needed because several threads may insert into the
    // set at once.
    gpu_layer::launch(blocksFor(n), 256, 0, s, n, [&](int64_t i) {
      volatile double x = 0;
      for (int k = 0; k < 200; ++k) x = x + double(i * k);
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    });
    // The kernel refers to the mutex and the set, both local to this lambda, so it must have
    // finished before they are returned or destroyed.
    cudaStreamSynchronize(s);
    return ids;
  };
  const auto background_ids = threadsUsed(background);
  EXPECT_EQ(background_ids.size(), 1u);
  // In deferred mode the kernel runs on the stream's worker, so only the number of threads can be
  // checked there.
  if (GetParam() == gt::ExecutionMode::kImmediate) {
    EXPECT_EQ(*background_ids.begin(), std::this_thread::get_id()) << "the calling thread";
  }
  cudaDeviceProp prop;
  cudaGetDeviceProperties(&prop, 0);
  // On a host with a single processor a second thread cannot be demanded.
  if (prop.multiProcessorCount > 1) {
    EXPECT_GT(threadsUsed(stream_).size(), 1u) << "normal streams share the pool";
  }
  cudaStreamDestroy(background);
}

TEST_P(Launch, AFailingKernelIsALaunchFailureReportedOnce) {
  const bool deferred = GetParam() == gt::ExecutionMode::kDeferred;
  // Only index 7 of 32 throws. The exception must not reach the caller but turn into an error
  // code.
  const cudaError_t launched = gpu_layer::launch(1, 32, 0, stream_, 32, [](int64_t i) {
    if (i == 7) throw std::runtime_error("fault in the kernel");
  });
  if (!deferred) {
    EXPECT_EQ(launched, cudaErrorLaunchFailure);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "unspecified launch failure");
    return;
  }
  EXPECT_EQ(launched, cudaSuccess) << "the kernel has not run yet";
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess) << "an implicit wait leaves the failure to the stream";
  // The first explicit wait delivers the failure and clears it, so the stream is usable again and
  // the second wait succeeds.
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess) << "reported once";
}

INSTANTIATE_TEST_SUITE_P(BothModes, Launch,
                         ::testing::Values(gt::ExecutionMode::kImmediate,
                                           gt::ExecutionMode::kDeferred),
                         [](const ::testing::TestParamInfo<gt::ExecutionMode>& info) {
                           return info.param == gt::ExecutionMode::kImmediate ? "Immediate"
                                                                              : "Deferred";
                         });
