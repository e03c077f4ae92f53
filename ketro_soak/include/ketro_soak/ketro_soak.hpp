// The engine soak tool: loads the Siamese tracker's engine once per worker thread, runs
// template-and-search inferences on synthetic inputs in all threads at once and prints each
// worker's latency and a checksum of its outputs.
//
// The run is a template over the engine type so that it is tested with a CPU engine; the program
// instantiates it with ketro_plugin::EngineWrapper. An engine type needs a constructor from the
// engine file path, the integers `template_size` and `search_size`, `infer(template, search)`
// over float vectors, and the host output vectors `cls` and `reg` filled by `infer`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ketro_plugin/EngineFiles.hpp"

namespace ketro_soak {

// Engine folder taken, below the working directory, when no argument is given.
inline constexpr const char* kDefaultEngineDir = "models/IA_engine/tracker/ketro_search288_fp16";

// ketro_soak [engine_dir] [threads] [iterations] [warmup]
struct Settings {
  std::filesystem::path engine_dir;
  int threads = 4;
  int iterations = 200;
  int warmup = 20;
};

// Base-10 integer with leading blanks and a sign allowed and trailing text ignored ("3x" is 3).
// Throws std::runtime_error "Invalid <label>: <text>" unless it is positive and fits an int.
int parse_int_arg(const std::string& text, const std::string& label);

// Settings from the command line (argv[0] is the program). The default folder is joined to the
// current working directory.
Settings parseArguments(int argc, const char* const* argv);

// 3·n·n values: min(((13 + 17·i) mod 255) / 255 × (x + 0.6), 1), in single precision.
std::vector<float> make_input(std::size_t n, float x);

// The output lines, each with its line end.
void printPlan(std::ostream& out, const Settings& settings,
               const ketro_plugin::detail::ResolvedEngineFile& resolved);
void printWorker(std::ostream& out, const std::string& name, long templateSize, long searchSize);
void printResult(std::ostream& out, const std::string& name, double avgMs, double maxMs,
                 double lastMs, float checksum);
void printSummary(std::ostream& out, double totalMs, double avgWorkerMs, double slowestWorkerMs);
void printError(std::ostream& err, const char* message);

// Keeps the first exception any worker stored; later ones are dropped.
class FirstError {
 public:
  void store(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  // Read by the main thread once every worker is joined.
  void rethrowIfSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

template <class Engine>
struct Worker {
  std::string name;
  std::filesystem::path engine_path;
  std::unique_ptr<Engine> engine;
  std::vector<float> template_input;
  std::vector<float> search_input;
  double avg_ms = 0.0;
  double max_ms = 0.0;
  double last_ms = 0.0;
  float checksum = 0.0f;
};

// One worker's thread: warm-up, then the timed loop. Every exception ends the loop and goes to
// the first-error slot; the thread itself always ends normally.
template <class Engine>
void runWorker(Worker<Engine>& w, int warmup, int iterations, FirstError& firstError) {
  try {
    Engine& engine = *w.engine;
    for (int k = 0; k < warmup; ++k) engine.infer(w.template_input, w.search_input);
    double sum = 0.0;
    double max = 0.0;
    for (int j = 0; j < iterations; ++j) {
      const auto t0 = std::chrono::steady_clock::now();
      engine.infer(w.template_input, w.search_input);
      const auto t1 = std::chrono::steady_clock::now();
      const double d = std::chrono::duration<double, std::milli>(t1 - t0).count();
      w.last_ms = d;
      if (engine.cls.empty() || engine.reg.empty()) {
        throw std::runtime_error("Empty output tensor in " + w.name);
      }
      w.checksum += engine.cls.front() + engine.reg.front();
      sum += d;
      max = std::max(max, d);
    }
    w.avg_ms = sum / iterations;
    w.max_ms = max;
  } catch (...) {
    firstError.store(std::current_exception());
  }
}

// The whole program: exit status 0 on success, 1 after a standard exception (its message on
// `err`). `Thread` starts a callable on construction and has join(); std::thread but in tests.
template <class Engine, class Thread = std::thread>
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    const Settings settings = parseArguments(argc, argv);
    const ketro_plugin::detail::ResolvedEngineFile resolved =
        ketro_plugin::detail::resolveEngineFile(settings.engine_dir);

    // Engines load one after another on this thread, all before any worker starts.
    std::vector<Worker<Engine>> workers(static_cast<std::size_t>(settings.threads));
    for (std::size_t i = 0; i < workers.size(); ++i) {
      Worker<Engine>& w = workers[i];
      w.engine_path = resolved.selected;
      w.name = w.engine_path.filename().string() + "/t" + std::to_string(i);
      w.engine = std::make_unique<Engine>(w.engine_path.string());
      w.template_input = make_input(static_cast<std::size_t>(w.engine->template_size),
                                    static_cast<float>(0.15 + 0.03 * static_cast<double>(i)));
      w.search_input = make_input(static_cast<std::size_t>(w.engine->search_size),
                                  static_cast<float>(0.35 + 0.02 * static_cast<double>(i)));
    }

    printPlan(out, settings, resolved);
    for (const Worker<Engine>& w : workers) {
      printWorker(out, w.name, w.engine->template_size, w.engine->search_size);
    }
    out.flush();

    FirstError firstError;
    const auto start = std::chrono::steady_clock::now();
    std::vector<Thread> threads;
    threads.reserve(workers.size());
    // A thread that cannot start (a thread limit) ends the run, but only once the threads
    // already running are joined: a joinable thread must never be destroyed.
    std::exception_ptr startError;
    try {
      for (Worker<Engine>& w : workers) {
        threads.emplace_back([&w, &settings, &firstError] {
          runWorker(w, settings.warmup, settings.iterations, firstError);
        });
      }
    } catch (...) {
      startError = std::current_exception();
    }
    for (Thread& t : threads) t.join();
    if (startError) std::rethrow_exception(startError);
    firstError.rethrowIfSet();
    const double totalMs = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()) /
                           1e6;

    double sumAvg = 0.0;
    double slowest = 0.0;
    for (const Worker<Engine>& w : workers) {
      printResult(out, w.name, w.avg_ms, w.max_ms, w.last_ms, w.checksum);
      sumAvg += w.avg_ms;
      slowest = std::max(slowest, w.avg_ms);
    }
    printSummary(out, totalMs, sumAvg / static_cast<double>(workers.size()), slowest);
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    printError(err, e.what());
    return 1;
  }
}

}  // namespace ketro_soak
