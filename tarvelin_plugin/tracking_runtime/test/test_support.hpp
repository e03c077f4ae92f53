// Shared pieces of the runtime's GPU tests: seeded data, device arrays, a fixture that runs a
// test in both execution modes of the GPU layer, and tolerant comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cuda_runtime.h"
#include "gpu_layer/TestModes.hpp"

#ifndef GPU_LAYER_CUDA_RUNTIME
#error "the runtime tests run on the project's GPU layer only"
#endif

namespace tarvelin_test {

namespace gt = gpu_layer::testing;

inline std::vector<float> random_values(size_t n, unsigned seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

inline double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += double(a[i]) * double(b[i]);
  return s;
}

inline float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Every element within tolerance x (1 + the largest magnitude of `expected`).
inline void expect_all_near(const std::vector<float>& actual, const std::vector<float>& expected,
                            float tolerance, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  const float bound = tolerance * (1.0f + max_abs(expected));
  size_t reported = 0;
  for (size_t i = 0; i < actual.size() && reported < 5; ++i)
    if (!(std::fabs(actual[i] - expected[i]) <= bound)) {
      ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected "
                    << expected[i] << " (bound " << bound << ")";
      ++reported;
    }
}

// Device memory holding a copy of host values (or zeros), freed with the object.
class DeviceArray {
 public:
  explicit DeviceArray(size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), bytes()), cudaSuccess);
    EXPECT_EQ(cudaMemset(data_, 0, bytes()), cudaSuccess);
  }
  explicit DeviceArray(const std::vector<float>& host) : DeviceArray(host.size()) {
    EXPECT_EQ(cudaMemcpy(data_, host.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceArray() { cudaFree(data_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  float* get() const { return data_; }
  // Waits for `stream`, then copies the values back.
  std::vector<float> read(cudaStream_t stream) const {
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<float> host(count_);
    EXPECT_EQ(cudaMemcpy(host.data(), data_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }

 private:
  size_t bytes() const { return count_ * sizeof(float); }
  size_t count_;
  float* data_ = nullptr;
};

// Runs each test once in immediate and once in deferred mode, on a non-blocking stream of its
// own; faults and the last error are cleared afterwards.
class BothModes : public ::testing::TestWithParam<gt::ExecutionMode> {
 protected:
  void SetUp() override {
    gt::setExecutionMode(GetParam());
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamSynchronize(stream_);
    cudaStreamDestroy(stream_);
    gt::clearFaults();
    gt::setExecutionMode(gt::ExecutionMode::kImmediate);
    cudaGetLastError();
  }
  cudaStream_t stream_ = nullptr;
};

inline std::string mode_name(const ::testing::TestParamInfo<gt::ExecutionMode>& info) {
  return info.param == gt::ExecutionMode::kImmediate ? "Immediate" : "Deferred";
}

#define TARVELIN_BOTH_MODES(suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(BothModes, suite,                                                 \
                           ::testing::Values(::tarvelin_test::gt::ExecutionMode::kImmediate, \
                                             ::tarvelin_test::gt::ExecutionMode::kDeferred), \
                           ::tarvelin_test::mode_name)

// Holds back the streams made to wait on it until it opens, in deferred mode: a kernel on the
// gate's own stream spins until then (at most 10 s). A consumer that forgets to wait for such a
// held producer then reads the producer's output before it exists. In immediate mode, where
// work runs as it is issued, the gate holds nothing.
class StreamGate {
 public:
  StreamGate() {
    if (gt::executionMode() != gt::ExecutionMode::kDeferred) return;
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_EQ(cudaEventCreateWithFlags(&closed_, cudaEventDisableTiming), cudaSuccess);
    std::atomic<bool>* open = &open_;
    EXPECT_EQ(gpu_layer::launch(dim3(1), dim3(1), 0, stream_, 1,
                                [open](int64_t) {
                                  const auto limit =
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                  while (!open->load() && std::chrono::steady_clock::now() < limit)
                                    std::this_thread::yield();
                                }),
              cudaSuccess);
    EXPECT_EQ(cudaEventRecord(closed_, stream_), cudaSuccess);
  }
  ~StreamGate() {
    open_ = true;
    if (opener_.joinable()) opener_.join();
    if (stream_ == nullptr) return;
    cudaStreamSynchronize(stream_);
    cudaEventDestroy(closed_);
    cudaStreamDestroy(stream_);
  }
  StreamGate(const StreamGate&) = delete;
  StreamGate& operator=(const StreamGate&) = delete;

  void hold(cudaStream_t stream) {
    if (closed_ != nullptr) {
      EXPECT_EQ(cudaStreamWaitEvent(stream, closed_, 0), cudaSuccess);
    }
  }
  // Opens from another thread a little later, while the caller is blocked in a synchronous call.
  void open_soon(int delay_ms = 20) {
    opener_ = std::thread([this, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      open_ = true;
    });
  }

 private:
  cudaStream_t stream_ = nullptr;
  cudaEvent_t closed_ = nullptr;
  std::atomic<bool> open_{false};
  std::thread opener_;
};

// Calls of a GPU layer entry point made while the object lives.
class CallCounter {
 public:
  explicit CallCounter(std::string entry)
      : entry_(std::move(entry)), start_(gt::callCount(entry_)) {}
  uint64_t calls() const { return gt::callCount(entry_) - start_; }

 private:
  std::string entry_;
  uint64_t start_;
};

}  // namespace tarvelin_test
