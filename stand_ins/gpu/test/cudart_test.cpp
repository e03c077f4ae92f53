// The CUDA runtime on the CPU: memory, copies, streams, events, device 0, errors, test modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cuda_runtime.h"
#include "gpu_layer/TestModes.hpp"

#ifndef GPU_LAYER_CUDA_RUNTIME
#error "the vendor CUDA runtime header was picked instead of the layer's"
#endif

namespace gt = gpu_layer::testing;

namespace {

// Exercises the CUDA runtime calls as the layer provides them on host memory, comparing returned
// statuses, the last error and the bytes moved. Most tests run in immediate mode, where work is
// finished when the issuing call returns. Those about ordering switch to deferred mode and mostly
// hold a stream back with a kernel that spins on an atomic gate, so the order is forced and not
// left to timing. Such a gate must be opened before anything waits for the held stream. Mode,
// armed faults and the thread's last error outlive a test, so the fixture resets them after each
// one.
class Cudart : public ::testing::Test {
 protected:
  void TearDown() override {
    gt::clearFaults();
    gt::setExecutionMode(gt::ExecutionMode::kImmediate);
    // Reading the last error clears it. Without this, an error provoked by one test would still be
    // pending in the next one on this thread.
    cudaGetLastError();
  }
};

std::string text(cudaError_t e) {
  return cudaGetErrorString(e);
}

}  // namespace

TEST_F(Cudart, AllocationsAreAlignedRegisteredAndFreedOnlyByTheirOwnCall) {
  // The counters cover the whole process, so the test compares differences from these starting
  // values and not absolute numbers.
  const uint64_t device0 = gt::liveDeviceAllocations();
  const uint64_t pinned0 = gt::livePinnedAllocations();
  void* d = nullptr;
  void* h = nullptr;
  void* portable = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1000), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&h, 1000), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&portable, 64, cudaHostAllocPortable), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 256, 0u);
  EXPECT_EQ(gt::liveDeviceAllocations(), device0 + 1);
  // Both cudaMallocHost and cudaHostAlloc count as pinned, hence two more.
  EXPECT_EQ(gt::livePinnedAllocations(), pinned0 + 2);

  int stack = 0;
  // cudaGetLastError also clears what it returns, so each refusal is matched with its own error
  // and not with one left by the call before.
  auto refused = [](cudaError_t got, const char* what) {
    EXPECT_EQ(got, cudaErrorInvalidValue) << what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << what;
  };
  refused(cudaFree(&stack), "unknown pointer");
  // Only the base address identifies an allocation; an address 8 bytes into the block is refused
  // although the block is live.
  refused(cudaFree(static_cast<char*>(d) + 8), "interior pointer");
  refused(cudaFree(h), "pinned memory through cudaFree");
  refused(cudaFreeHost(d), "device memory through cudaFreeHost");
  // This refused call must leave portable unchanged, because the cudaFreeHost(portable) further
  // down still needs the earlier address.
  refused(cudaHostAlloc(&portable, 64, 0x40), "unknown host flag");
  EXPECT_EQ(text(cudaErrorInvalidValue), "invalid argument");

  EXPECT_EQ(cudaFree(d), cudaSuccess);
  // Nothing is allocated between the two frees, so the address cannot have been handed out again
  // and the second free has to fail.
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "second free";
  EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(portable), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(gt::liveDeviceAllocations(), device0);
  EXPECT_EQ(gt::livePinnedAllocations(), pinned0);

  // The pointer starts non-null so that the null written for a zero-byte request can be told from
  // a pointer left untouched.
  void* none = &stack;
  EXPECT_EQ(cudaMalloc(&none, 0), cudaSuccess);
  EXPECT_EQ(none, nullptr);
  // 2^62 bytes is still a valid size_t on a 64-bit platform but more than a machine can supply, so
  // the allocation itself has to fail.
  EXPECT_EQ(cudaMalloc(&none, size_t{1} << 62), cudaErrorMemoryAllocation);
  EXPECT_EQ(text(cudaGetLastError()), "out of memory");
}

TEST_F(Cudart, CopiesInEveryDirectionAcceptImagingLayerPointers) {
  std::vector<uint8_t> host(256), back(256, 0);
  // 7 is odd, so i * 7 modulo 256 takes 256 different values and a shifted byte shows up. For
  // example, index 37 gives 259, stored as 3.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 7);
  // Buffers of the imaging layer are plain host memory the layer never allocated.
  std::vector<uint8_t> imaging(256, 0);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, host.data(), 256, cudaMemcpyHostToDevice), cudaSuccess);
  // Both asynchronous copies go to the same stream, whose order guarantees that imaging is filled
  // before it is read.
  EXPECT_EQ(cudaMemcpyAsync(imaging.data(), d, 256, cudaMemcpyDeviceToDevice, s), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(back.data(), imaging.data(), 256, cudaMemcpyDefault, s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(back, host);

  EXPECT_EQ(cudaMemsetAsync(d, 0xAB, 100, s), cudaSuccess);
  // Byte 99 is the last one set and byte 100 the first one kept. host[100] is 700 modulo 256 =
  // 188, which differs from 0xAB = 171, so a memset one byte too long would be noticed. The copy
  // goes through the default stream, which does not wait for the non-blocking s; immediate mode
  // has already finished the memset.
  EXPECT_EQ(cudaMemcpy(back.data(), d, 256, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[99], 0xAB);
  EXPECT_EQ(back[100], host[100]);

  EXPECT_EQ(cudaMemcpy(d, host.data(), 0, cudaMemcpyHostToDevice), cudaSuccess) << "empty copy";
  EXPECT_EQ(cudaMemcpy(d, nullptr, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // The cast makes a kind outside the enumeration; it has an error code of its own, distinct from
  // that for a null source.
  EXPECT_EQ(cudaMemcpy(d, host.data(), 4, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(text(cudaErrorInvalidMemcpyDirection), "invalid copy direction for memcpy");
  // A non-null handle that no create call returned. A mere null check would accept it, so the
  // layer has to know its live streams.
  cudaStream_t bogus = reinterpret_cast<cudaStream_t>(&host);
  EXPECT_EQ(cudaMemcpyAsync(d, host.data(), 4, cudaMemcpyHostToDevice, bogus),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(text(cudaErrorInvalidResourceHandle), "invalid resource handle");
  cudaStreamDestroy(s);
  cudaFree(d);
}

TEST_F(Cudart, PitchedCopiesMoveRowsAndLeaveThePaddingAlone) {
  void* d = nullptr;
  // The pitch is the row width rounded up to a multiple of 256: 300 becomes 2 * 256 = 512, which
  // leaves 212 bytes of padding in each row.
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&d, &pitch, 300, 4), cudaSuccess);
  EXPECT_EQ(pitch, 512u) << "rows start on 256-byte boundaries";
  // The fill covers the padding as well, so that bytes written past a row's 300 columns can be
  // seen afterwards.
  ASSERT_EQ(cudaMemset(d, 0xEE, pitch * 4), cudaSuccess);
  std::vector<uint8_t> src(320 * 4);  // a view of 300 columns in an image of 320
  // The period 251 does not divide 320, so the rows begin with different values: 0, 69, 138 and
  // 207. A row taken from the wrong place would not match.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i % 251);
  ASSERT_EQ(cudaMemcpy2D(d, pitch, src.data(), 320, 300, 4, cudaMemcpyHostToDevice), cudaSuccess);
  // Device memory here is ordinary host memory, so the test can read it without copying it back.
  const auto* dev = static_cast<const uint8_t*>(d);
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(std::memcmp(dev + r * pitch, src.data() + r * 320, 300), 0) << "row " << r;
    // Column 300 is the first padding byte. The source holds 49, 118, 187 and 5 at that column,
    // never 0xEE = 238, so a copy that ran over would change it.
    EXPECT_EQ(dev[r * pitch + 300], 0xEE) << "padding of row " << r;
  }
  std::vector<uint8_t> packed(300 * 4);
  // Stream 0 is the default stream. The result is read without a synchronize because a copy into
  // pageable memory has finished when it returns.
  ASSERT_EQ(cudaMemcpy2DAsync(packed.data(), 300, d, pitch, 300, 4, cudaMemcpyDeviceToHost, 0),
            cudaSuccess);
  // The last byte of the last row: index 1199 in the packed buffer comes from index 1259 in the
  // source, as the row steps are 300 and 320.
  EXPECT_EQ(packed[300 * 3 + 299], src[320 * 3 + 299]);

  // A pitch must be at least the row width. The destination pitch of 200 fails here and the source
  // pitch of 299 below, just one short of 300.
  EXPECT_EQ(cudaMemcpy2D(d, 200, src.data(), 320, 300, 4, cudaMemcpyHostToDevice),
            cudaErrorInvalidPitchValue);
  EXPECT_EQ(text(cudaGetLastError()), "invalid pitch argument");
  EXPECT_EQ(cudaMemcpy2D(d, pitch, src.data(), 299, 300, 4, cudaMemcpyHostToDevice),
            cudaErrorInvalidPitchValue);
  cudaFree(d);
}

TEST_F(Cudart, StreamsHaveFlagsAndPrioritiesClampedToTheDeviceRange) {
  int least = 0, greatest = 0;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  // Lower numbers mean higher priority, so the least urgent value, 1, is numerically the larger
  // end of the range.
  EXPECT_EQ(least, 1);
  EXPECT_EQ(greatest, -1);
  // Requests outside the range are clamped and not refused: 100 becomes 1 and -100 becomes -1,
  // while values inside are kept.
  const struct {
    int requested, expected;
  } cases[] = {{0, 0}, {least, least}, {greatest, greatest}, {100, least}, {-100, greatest}};
  for (const auto& c : cases) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, c.requested), cudaSuccess);
    // 99 lies outside the range, so a query that succeeds without writing a value would still fail
    // the comparison.
    int p = 99;
    EXPECT_EQ(cudaStreamGetPriority(s, &p), cudaSuccess);
    EXPECT_EQ(p, c.expected) << c.requested;
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle) << "destroyed twice";
  }
  cudaStream_t s = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&s, 0x8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
  // Null stands for the default stream, which can be waited for but not destroyed, so the two
  // calls answer differently.
  EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess) << "the default stream";
}

TEST_F(Cudart, EventsFollowCudasRulesForQueriesAndElapsedTime) {
  cudaEvent_t a, b, untimed;
  ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&b, cudaEventBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  // Never recorded: complete, but there is no time to measure.
  EXPECT_EQ(cudaEventQuery(a), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(a), cudaSuccess);
  float ms = -1.0f;
  // Neither event has been recorded yet, so there are no two times to subtract.
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(a, s), cudaSuccess);
  // In immediate mode a record takes effect during its call, so the sleep falls between the two
  // times.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(cudaEventRecord(b, s), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, s), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
  // The lower bound leaves 1 ms for clock rounding and the upper one allows for a slow machine.
  // Together they also catch a wrong unit: 20 ms would read as 0.02 in seconds and as 20000 in
  // microseconds.
  EXPECT_GE(ms, 19.0f);
  EXPECT_LT(ms, 2000.0f);
  // The event has been recorded by now, so only its disabled timing can cause the refusal. It is
  // tried both as the end and as the start.
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(&ms, untimed, b), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(nullptr, a, b), cudaErrorInvalidValue);

  cudaEvent_t refused = nullptr;
  EXPECT_EQ(cudaEventCreateWithFlags(&refused, 0x40), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventCreateWithFlags(&refused, cudaEventInterprocess), cudaErrorInvalidValue)
      << "interprocess events must disable timing";
  // The last argument holds flags, and this test expects a value of 1 to be refused.
  EXPECT_EQ(cudaStreamWaitEvent(s, a, 1), cudaErrorInvalidValue);
  for (cudaEvent_t e : {a, b, untimed}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  // The variable a keeps its old value, so this and the record below show that a stale event is
  // recognised.
  EXPECT_EQ(cudaEventDestroy(a), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(a, s), cudaErrorInvalidResourceHandle);
  cudaStreamDestroy(s);
}

TEST_F(Cudart, TheLastErrorIsPerThreadAndClearedByReadingIt) {
  // Only device 0 exists, so this is an easy way to leave an error pending on the current thread.
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(text(cudaErrorInvalidDevice), "invalid device ordinal");
  // The new thread must see no error while this one still has one pending. Joining it first keeps
  // the checks below in order.
  std::thread other([] { EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess); });
  other.join();
  // Peeking leaves the error in place, so the first get still returns it; that get clears it, and
  // the second finds success.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_STREQ(cudaGetErrorName(cudaErrorNotReady), "cudaErrorNotReady");
  EXPECT_EQ(text(cudaSuccess), "no error");
  EXPECT_EQ(text(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST_F(Cudart, DeviceZeroIsTheHostCpu) {
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major, 0);
  EXPECT_EQ(prop.minor, 0);
  EXPECT_GT(std::strlen(prop.name), 0u);
  // 2^28 bytes is 256 MiB, a lower bound only, because the real figure depends on the host.
  EXPECT_GT(prop.totalGlobalMem, size_t{1} << 28);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  // These limits are the ones that launches are checked against: launch_test.cpp has 1025 threads
  // and 49153 bytes refused.
  EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024u);
  EXPECT_GE(prop.multiProcessorCount, 1);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  size_t freeBytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeBytes, total);
}

TEST_F(Cudart, AnArmedFaultFailsExactlyTheNthCallWithTheChosenError) {
  // The count runs on over the whole process, so the test takes its value first and later expects
  // a difference of 3.
  const uint64_t before = gt::callCount("cudaMalloc");
  // The count starts at arming, so 2 spares the first allocation and fails the second. The fault
  // is then used up and the third succeeds.
  gt::failCall("cudaMalloc", 2, cudaErrorMemoryAllocation);
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
  const cudaError_t e = cudaMalloc(&b, 16);
  EXPECT_EQ(e, cudaErrorMemoryAllocation);
  // What a caller writes with the step's name, as the plugins do.
  EXPECT_EQ(std::string("cudaMalloc projection: ") + cudaGetErrorString(e),
            "cudaMalloc projection: out of memory");
  EXPECT_EQ(cudaMalloc(&c, 16), cudaSuccess);
  // The call that was made to fail is counted like the other two.
  EXPECT_EQ(gt::callCount("cudaMalloc"), before + 3);
  gt::failCall("cudaStreamSynchronize", 1, cudaErrorLaunchFailure);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  // The failed call allocated nothing for b, so only a and c are released.
  cudaFree(a);
  cudaFree(c);
}

// Deferred mode: one worker per stream, so issue order across streams no longer helps.
TEST_F(Cudart, DeferredStreamsShowAMissingWaitAndHonourAnEventWait) {
  gt::setExecutionMode(gt::ExecutionMode::kDeferred);
  cudaStream_t producer, consumer;
  ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess);
  float* buffer = nullptr;
  float* seen = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&buffer), sizeof(float)), cudaSuccess);
  // The target has to be pinned. A copy into pageable memory returns only when it is done, and in
  // the round with the wait it would block before the test reaches the line that opens the gate.
  ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&seen), sizeof(float)), cudaSuccess);
  cudaEvent_t written;
  ASSERT_EQ(cudaEventCreateWithFlags(&written, cudaEventDisableTiming), cudaSuccess);

  // The same traffic runs first without and then with the wait. The streams, buffers and event are
  // used again, so the second round records the same event anew.
  for (const bool wait : {false, true}) {
    *buffer = 0.0f;
    *seen = -1.0f;
    // The kernel holds a reference to this round's gate, so the producer has to be synchronized
    // before the round ends and the gate is destroyed.
    std::atomic<bool> gate{false};
    // The producer's work is held until the test opens the gate.
    ASSERT_EQ(gpu_layer::launch(1, 1, 0, producer, 1,
                                [&gate, buffer](int64_t) {
                                  while (!gate.load()) std::this_thread::yield();
                                  *buffer = 1.0f;
                                }),
              cudaSuccess);
    // The record is queued behind the held kernel, so the event cannot complete until the gate
    // opens.
    ASSERT_EQ(cudaEventRecord(written, producer), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(written), cudaErrorNotReady);
    if (wait) {
      // This makes the consumer's later work depend on the event. The calling thread itself does
      // not block.
      ASSERT_EQ(cudaStreamWaitEvent(consumer, written, 0), cudaSuccess);
    }
    ASSERT_EQ(cudaMemcpyAsync(seen, buffer, sizeof(float), cudaMemcpyDeviceToHost, consumer),
              cudaSuccess);
    if (wait) {
      // The pause gives the consumer's worker time to run ahead if the wait were ignored. If it is
      // honoured, the query answers "not ready" however long the pause is.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(cudaStreamQuery(consumer), cudaErrorNotReady) << "held by the wait";
      // The gate must open before the synchronize: the consumer waits for the event, the event for
      // the kernel, and the kernel for the gate.
      gate = true;
      ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
      EXPECT_EQ(*seen, 1.0f) << "the wait orders the read after the write";
    } else {
      // Here the gate is still closed. The synchronize can return only because the consumer
      // depends on nothing in the producer.
      ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
      EXPECT_EQ(*seen, 0.0f) << "without a wait the read overtakes the held write";
      gate = true;
    }
    // After this the kernel no longer uses the gate, and the next round may reset the buffer.
    ASSERT_EQ(cudaStreamSynchronize(producer), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(written), cudaSuccess);
  }
  cudaEventDestroy(written);
  cudaStreamDestroy(producer);
  cudaStreamDestroy(consumer);
  cudaFree(buffer);
  cudaFreeHost(seen);
}

TEST_F(Cudart, DeferredCopiesKeepCudasRulesForPageableHostMemory) {
  gt::setExecutionMode(gt::ExecutionMode::kDeferred);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), sizeof(int)), cudaSuccess);
  // The gate holds the stream so that the copy below is certainly issued before it can run.
  std::atomic<bool> gate{false};
  ASSERT_EQ(gpu_layer::launch(1, 1, 0, s, 1,
                              [&gate](int64_t) {
                                while (!gate.load()) std::this_thread::yield();
                              }),
            cudaSuccess);
  int pageable = 5;
  // The value 5 is taken during this call although the stream is held, so the change to 6
  // afterwards must not reach the device.
  ASSERT_EQ(cudaMemcpyAsync(d, &pageable, sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  pageable = 6;  // a pageable source is read when the copy is issued
  // The next copy blocks until the stream has reached it, so opening the gate after that copy
  // would never happen.
  gate = true;
  int back = 0;
  // A copy into pageable memory returns when it is done.
  ASSERT_EQ(cudaMemcpyAsync(&back, d, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_EQ(back, 5);
  cudaStreamDestroy(s);
  cudaFree(d);
}

TEST_F(Cudart, TheDefaultStreamWaitsForBlockingStreamsOnly) {
  gt::setExecutionMode(gt::ExecutionMode::kDeferred);
  cudaStream_t blocking, nonBlocking;
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&nonBlocking, cudaStreamNonBlocking), cudaSuccess);
  std::atomic<bool> gate{false};
  std::atomic<int> blockingRan{0};
  // This kernel keeps the non-blocking stream busy until the gate opens.
  ASSERT_EQ(gpu_layer::launch(1, 1, 0, nonBlocking, 1,
                              [&gate](int64_t) {
                                while (!gate.load()) std::this_thread::yield();
                              }),
            cudaSuccess);
  // Nothing waits for this stream explicitly, so blockingRan shows whether the default stream's
  // work did.
  ASSERT_EQ(gpu_layer::launch(1, 1, 0, blocking, 1, [&blockingRan](int64_t) { blockingRan = 1; }),
            cudaSuccess);
  int value = 0, copy = 0;
  // Legacy default-stream work: after the blocking stream, regardless of the held one.
  ASSERT_EQ(cudaMemcpy(&copy, &value, sizeof(int), cudaMemcpyHostToHost), cudaSuccess);
  // Reaching this line is part of the test: had the copy also waited for the non-blocking stream,
  // it would hang, because the gate is opened only below.
  EXPECT_EQ(blockingRan.load(), 1);
  EXPECT_EQ(cudaStreamQuery(nonBlocking), cudaErrorNotReady);
  gate = true;
  // Unlike work on the default stream, this waits for non-blocking streams too, so the gate has to
  // be open by now.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(nonBlocking), cudaSuccess);
  cudaStreamDestroy(blocking);
  cudaStreamDestroy(nonBlocking);
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the deferred mode turns a missing wait into a reported data race, even
// when the timing happens to be right; with the wait the same traffic is clean (a report would
// fail this whole program).
namespace {
void crossStreamTraffic(bool wait) {
  gt::setExecutionMode(gt::ExecutionMode::kDeferred);
  cudaStream_t producer, consumer;
  cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking);
  cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking);
  float* d = nullptr;
  float* out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&d), 4096 * sizeof(float));
  cudaMalloc(reinterpret_cast<void**>(&out), 4096 * sizeof(float));
  cudaEvent_t written;
  cudaEventCreateWithFlags(&written, cudaEventDisableTiming);
  // 16 blocks of 256 threads make 4096, one for each element of d.
  gpu_layer::launch(16, 256, 0, producer, 4096, [d](int64_t i) { d[i] = float(i); });
  cudaEventRecord(written, producer);
  // The event wait is the only thing that orders the producer's writes before the consumer's
  // reads. The two synchronizes below order each stream with the calling thread but not with each
  // other.
  if (wait) cudaStreamWaitEvent(consumer, written, 0);
  cudaMemcpyAsync(out, d, 4096 * sizeof(float), cudaMemcpyDeviceToDevice, consumer);
  // Both streams must be idle before the buffers they use are freed.
  cudaStreamSynchronize(consumer);
  cudaStreamSynchronize(producer);
  cudaEventDestroy(written);
  cudaStreamDestroy(producer);
  cudaStreamDestroy(consumer);
  cudaFree(d);
  cudaFree(out);
}
}  // namespace

TEST_F(Cudart, ThreadSanitizerCatchesAReadOnAnotherStreamWithoutTheWait) {
  // The "threadsafe" style starts the test program afresh for the child, which matters because a
  // plain fork would copy a process that may already have worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ThreadSanitizer by default ends a program with code 66 once it has reported something, even
  // after exit(0). The child therefore passes only if the race was seen and its report contains
  // "data race".
  EXPECT_EXIT(
      {
        crossStreamTraffic(false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(66), "data race");
  crossStreamTraffic(true);
}
#endif
