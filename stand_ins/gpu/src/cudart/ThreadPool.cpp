#include "ThreadPool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace gpu_layer {
namespace detail {

namespace {

// Workers keep looking for work this long after their last run before they sleep, so that the
// back-to-back launches of an iterative solver do not pay a wake-up each.
constexpr auto kSpin = std::chrono::microseconds(60);
constexpr unsigned kPausesPerClockRead = 16;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

int configuredThreads() {
  if (const char* env = std::getenv("GPU_LAYER_THREADS")) {
    const int n = std::atoi(env);
    if (n >= 1) return std::min(n, 256);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "gpu-pool");
      workerLoop();
    });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

ThreadPool& ThreadPool::instance() {
  // Never destroyed: static destructors of other libraries may still launch work at exit.
  static ThreadPool* pool = new ThreadPool(configuredThreads());
  return *pool;
}

void ThreadPool::work(Job& job) {
  for (;;) {
    const int64_t r = job.next.fetch_add(1);
    if (r >= job.runs) return;
    const int64_t begin = r * job.grain;
    const int64_t end = std::min(begin + job.grain, job.count);
    try {
      (*job.fn)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(job.mutex);
      if (!job.error) job.error = std::current_exception();
    }
    if (job.done.fetch_add(1) + 1 == job.runs) {
      std::lock_guard<std::mutex> lock(job.mutex);
      job.finished.notify_all();
    }
  }
}

std::shared_ptr<ThreadPool::Job> ThreadPool::takeJob() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return nullptr;
    for (const auto& job : jobs_) {
      if (job->next.load() < job->runs) return job;
    }
    jobs_.clear();  // every listed job has handed out all its runs
    const uint64_t seen = posted_.load();
    lock.unlock();
    // The clock is read once per burst of pauses: reading it at every pause cost as much as
    // the pauses themselves.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1; posted_.load() == seen; ++i) {
      relax();
      if (i % kPausesPerClockRead == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    lock.lock();
    if (posted_.load() != seen) continue;
    ++sleeping_;
    wake_.wait(lock, [&] { return stop_ || posted_.load() != seen; });
    --sleeping_;
  }
}

void ThreadPool::workerLoop() {
  while (std::shared_ptr<Job> job = takeJob()) work(*job);
}

void ThreadPool::run(int64_t count, int64_t grain, const RangeFn& fn) {
  if (count <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t runs = (count + grain - 1) / grain;
  if (runs == 1 || workers_.empty()) {
    // The same runs one after the other: callers may rely on their boundaries (ordered sums).
    for (int64_t begin = 0; begin < count; begin += grain)
      fn(begin, std::min(begin + grain, count));
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->count = count;
  job->grain = grain;
  job->runs = runs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(job);
    posted_.fetch_add(1);
    // The caller takes runs too: a job of a few runs wakes a few workers, not the whole pool,
    // since every worker woken for nothing spins and sleeps again.
    const int64_t wanted = std::min<int64_t>(runs - 1, sleeping_);
    for (int64_t i = 0; i < wanted; ++i) wake_.notify_one();
  }
  work(*job);
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == job->runs; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace detail
}  // namespace gpu_layer
