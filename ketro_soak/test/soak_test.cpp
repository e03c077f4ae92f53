// The soak run with a CPU engine whose outputs are computed from its inputs and which can be told
// to fail at construction, to give empty outputs at a given call, or to sleep: the output lines,
// the checksum, the first error, the thread-start failure and the argument table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ketro_soak/ketro_soak.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMaxEngines = 8;

// What the fake engines do; set by a test before the run, read-only while it runs.
struct Script {
  int32_t template_size = 5;
  int32_t search_size = 7;
  int fail_construction_of = -1;               // engine index
  std::array<int, kMaxEngines> empty_at_call;  // call index (warm-up included), -1 never
  std::array<std::chrono::milliseconds, kMaxEngines> sleep_per_call{};
  std::array<int, kMaxEngines> sleep_only_at_call;  // -1: every call sleeps
  int wait_for_empty_of = -1;  // engine whose empty output the other failing calls wait for
};

Script g_script;
std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};
std::atomic<bool> g_emptyGiven[kMaxEngines];

// What each engine saw, kept after it is destroyed.
struct Record {
  int calls = 0;
  std::string path;
  std::size_t template_values = 0;
  std::size_t search_values = 0;
  std::vector<float> template_head;
  std::vector<float> search_head;
};
std::mutex g_recordMutex;
std::array<Record, kMaxEngines> g_records;

float fakeCls(const std::vector<float>& t, const std::vector<float>& s) {
  return t[0] + s.back();
}
float fakeReg(const std::vector<float>& t, const std::vector<float>& s) {
  return s[0] * 2.0f - t[1];
}

class FakeEngine {
 public:
  explicit FakeEngine(const std::string& path) : index_(g_constructed.fetch_add(1)) {
    if (index_ == g_script.fail_construction_of) {
      throw std::runtime_error("fake engine load failed: " + path);
    }
    template_size = g_script.template_size;
    search_size = g_script.search_size;
    record_.path = path;
  }
  ~FakeEngine() {
    g_destroyed.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_records.at(static_cast<std::size_t>(index_)) = record_;
  }

  void infer(const std::vector<float>& t, const std::vector<float>& s) {
    const std::size_t i = static_cast<std::size_t>(index_);
    const int call = record_.calls++;
    if (record_.template_head.empty()) {
      record_.template_values = t.size();
      record_.search_values = s.size();
      record_.template_head.assign(t.begin(), t.begin() + 2);
      record_.search_head.assign(s.begin(), s.begin() + 2);
    }
    if (g_script.sleep_per_call[i] > 0ms &&
        (g_script.sleep_only_at_call[i] < 0 || g_script.sleep_only_at_call[i] == call)) {
      std::this_thread::sleep_for(g_script.sleep_per_call[i]);
    }
    cls = {fakeCls(t, s)};
    reg = {fakeReg(t, s), 0.5f};
    if (call == g_script.empty_at_call[i]) {
      if (g_script.wait_for_empty_of >= 0 && index_ != g_script.wait_for_empty_of) {
        // Bounded: the other engine's failure is stored within microseconds of its signal.
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        while (!g_emptyGiven[g_script.wait_for_empty_of].load() &&
               std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(50ms);
      }
      reg.clear();
      g_emptyGiven[i].store(true);
    }
  }

  int32_t template_size = 0;
  int32_t search_size = 0;
  std::vector<float> cls;
  std::vector<float> reg;

 private:
  int index_;
  Record record_;
};

// std::thread, except that the n-th start fails as it does at a thread limit.
std::atomic<int> g_threadStarts{0};
int g_failThreadStart = -1;
class LimitedThread {
 public:
  template <class F>
  explicit LimitedThread(F&& f) {
    if (g_threadStarts.fetch_add(1) == g_failThreadStart) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread limit");
    }
    thread_ = std::thread(std::forward<F>(f));
  }
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

struct RunResult {
  int status;
  std::vector<std::string> lines;
  std::string err;
};

template <class Thread = std::thread>
RunResult runSoak(std::vector<std::string> args) {
  args.insert(args.begin(), "ketro_soak");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  RunResult r;
  r.status =
      ketro_soak::run<FakeEngine, Thread>(static_cast<int>(argv.size()), argv.data(), out, err);
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  r.err = err.str();
  return r;
}

std::string fixed3(double v) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(3) << v;
  return s.str();
}

// Fields of a "key=value" line.
std::string field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

void resetFakes() {
  g_script = Script{};
  g_script.empty_at_call.fill(-1);
  g_script.sleep_only_at_call.fill(-1);
  g_constructed = 0;
  g_destroyed = 0;
  for (std::atomic<bool>& e : g_emptyGiven) e = false;
  g_records.fill(Record{});
  g_threadStarts = 0;
  g_failThreadStart = -1;
}

class SoakRun : public ::testing::Test {
 protected:
  void SetUp() override {
    resetFakes();
    std::string pattern = (fs::temp_directory_path() / "ketro_soak_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    engines_ = tmp_ / "engines";
    fs::create_directories(engines_);
    std::ofstream(engines_ / "ketro_search288_fp16.engine") << "x";
    std::ofstream(engines_ / "other_int8.engine") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  fs::path tmp_;
  fs::path engines_;
};

TEST_F(SoakRun, PrintsPlanWorkersResultsAndSummary) {
  // Worker 0 is slow on every call, worker 1 on a single one: the summary's slowest worker is
  // the slowest by average, not the one with the largest single time.
  g_script.sleep_per_call[0] = 10ms;
  g_script.sleep_per_call[1] = 25ms;
  g_script.sleep_only_at_call[1] = 3;
  const RunResult r = runSoak({engines_.string(), "2", "5", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.lines.size(), 1u + 2u + 2u + 1u);

  const std::string file = (engines_ / "ketro_search288_fp16.engine").string();
  EXPECT_EQ(r.lines[0], "[ketro_soak] engine_dir=\"" + engines_.string() + "\" engine_file=\"" +
                            file + "\" precision_hint=fp16 threads=2 iterations=5 warmup=1");
  EXPECT_EQ(r.lines[1], "[ketro_soak] worker=ketro_search288_fp16.engine/t0 template=5 search=7");
  EXPECT_EQ(r.lines[2], "[ketro_soak] worker=ketro_search288_fp16.engine/t1 template=5 search=7");

  const std::regex result(
      "\\[ketro_soak\\] result worker=ketro_search288_fp16\\.engine/t([01]) avg_ms=\\d+\\.\\d{3} "
      "max_ms=\\d+\\.\\d{3} last_ms=\\d+\\.\\d{3} checksum=-?\\d+\\.\\d{3}");
  double avg[2] = {};
  double max[2] = {};
  for (std::size_t w = 0; w < 2; ++w) {
    const std::string& line = r.lines[3 + w];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, result)) << line;
    EXPECT_EQ(m[1].str(), std::to_string(w));
    // The checksum adds cls[0] + reg[0] once per timed call, in single precision.
    const std::vector<float> t = ketro_soak::make_input(5, static_cast<float>(0.15 + 0.03 * w));
    const std::vector<float> s = ketro_soak::make_input(7, static_cast<float>(0.35 + 0.02 * w));
    float checksum = 0.0f;
    for (int j = 0; j < 5; ++j) checksum += fakeCls(t, s) + fakeReg(t, s);
    EXPECT_EQ(field(line, "checksum"), fixed3(checksum)) << line;
    avg[w] = std::stod(field(line, "avg_ms"));
    max[w] = std::stod(field(line, "max_ms"));
    EXPECT_GE(max[w], avg[w]);
    EXPECT_LE(std::stod(field(line, "last_ms")), max[w]);
  }
  EXPECT_GE(avg[0], 10.0);
  EXPECT_GE(max[1], 25.0);

  const std::string& summary = r.lines[5];
  ASSERT_EQ(summary.rfind("[ketro_soak] ok total_ms=", 0), 0u) << summary;
  EXPECT_EQ(field(summary, "slowest_worker_ms"), field(r.lines[3], "avg_ms"));
  EXPECT_NEAR(std::stod(field(summary, "avg_worker_ms")), (avg[0] + avg[1]) / 2, 0.0011);
  // The total covers the slowest thread's warm-up and timed calls.
  const double total = std::stod(field(summary, "total_ms"));
  EXPECT_GE(total, 6 * 10.0);

  for (std::size_t w = 0; w < 2; ++w) {
    EXPECT_EQ(g_records[w].calls, 6) << w;
    EXPECT_EQ(g_records[w].path, file);
    EXPECT_EQ(g_records[w].template_values, 3u * 5 * 5);
    EXPECT_EQ(g_records[w].search_values, 3u * 7 * 7);
  }
  // Synthetic inputs: worker 0 scales by 0.15 + 0.6, worker 1 by 0.18 + 0.6 (search 0.95, 0.97).
  EXPECT_FLOAT_EQ(g_records[0].template_head[0], 13.0f / 255 * 0.75f);
  EXPECT_FLOAT_EQ(g_records[0].template_head[1], 30.0f / 255 * 0.75f);
  EXPECT_FLOAT_EQ(g_records[1].template_head[0], 13.0f / 255 * 0.78f);
  EXPECT_FLOAT_EQ(g_records[0].search_head[1], 30.0f / 255 * 0.95f);
  EXPECT_FLOAT_EQ(g_records[1].search_head[0], 13.0f / 255 * 0.97f);
  EXPECT_EQ(g_destroyed.load(), 2);
}

TEST(SoakInput, ValuesWrapAndSaturate) {
  const std::vector<float> v = ketro_soak::make_input(2, 0.15f);
  ASSERT_EQ(v.size(), 12u);
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_FLOAT_EQ(v[i], static_cast<float>((13 + 17 * i) % 255) / 255.0f * 0.75f) << i;
  }
  // (13 + 17·14) mod 255 = 251 wraps to 13 at i = 15; a large offset saturates at 1.
  const std::vector<float> big = ketro_soak::make_input(3, 2.0f);
  EXPECT_FLOAT_EQ(big[0], 13.0f / 255 * 2.6f);
  EXPECT_FLOAT_EQ(big[14], 1.0f);
  EXPECT_FLOAT_EQ(big[15], 13.0f / 255 * 2.6f);
  EXPECT_TRUE(ketro_soak::make_input(0, 0.2f).empty());
}

TEST_F(SoakRun, PathsAreQuotedAndEscaped) {
  const fs::path odd = tmp_ / "my \"fp32\" engines";
  fs::create_directories(odd);
  std::ofstream(odd / "a.plan") << "x";
  const RunResult r = runSoak({odd.string(), "1", "1", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines.at(0), "[ketro_soak] engine_dir=\"" + tmp_.string() +
                               "/my \\\"fp32\\\" engines\" engine_file=\"" + tmp_.string() +
                               "/my \\\"fp32\\\" engines/a.plan\" precision_hint=unknown "
                               "threads=1 iterations=1 warmup=1");
  EXPECT_EQ(r.lines.at(1), "[ketro_soak] worker=a.plan/t0 template=5 search=7");
}

TEST(SoakArguments, CountsAreStrictPositiveInts) {
  struct Case {
    const char* text;
    int value;  // 0: refused
  };
  const Case cases[] = {
      {"3", 3},          {"3x", 3},         {"  +7", 7},       {"2147483647", INT_MAX},
      {"0", 0},          {"-2", 0},         {"", 0},           {"x3", 0},
      {"4294967297", 0}, {"9999999999", 0}, {"2147483648", 0}, {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    if (c.value > 0) {
      EXPECT_EQ(ketro_soak::parse_int_arg(c.text, "thread count"), c.value) << c.text;
      continue;
    }
    try {
      ketro_soak::parse_int_arg(c.text, "iteration count");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid iteration count: ") + c.text);
    }
  }
}

TEST(SoakArguments, DefaultsAndPositions) {
  const char* none[] = {"ketro_soak"};
  const ketro_soak::Settings d = ketro_soak::parseArguments(1, none);
  EXPECT_EQ(d.engine_dir, fs::current_path() / "models/IA_engine/tracker/ketro_search288_fp16");
  EXPECT_EQ(d.threads, 4);
  EXPECT_EQ(d.iterations, 200);
  EXPECT_EQ(d.warmup, 20);

  const char* some[] = {"ketro_soak", "rel/dir", "3"};
  const ketro_soak::Settings s = ketro_soak::parseArguments(3, some);
  EXPECT_EQ(s.engine_dir, fs::path("rel/dir"));  // relative, unchanged
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.iterations, 200);
  EXPECT_EQ(s.warmup, 20);
}

// Failures before any thread starts: one line on standard error, nothing on standard output,
// status 1, every engine loaded so far released.
TEST_F(SoakRun, EarlyFailuresReportOneLine) {
  g_script.fail_construction_of = 1;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string dir = engines_.string();
  const fs::path missing = tmp_ / "model.ENGINE";
  const Case cases[] = {
      {{dir, "0"}, "Invalid thread count: 0"},
      {{dir, "2", "-2"}, "Invalid iteration count: -2"},
      {{dir, "2", "3", "9999999999"}, "Invalid warmup count: 9999999999"},
      {{missing.string(), "1"},
       "Ketro engine not found from " + missing.string() + " candidates=" + missing.string()},
      {{(tmp_ / "nothing").string()}, "Ketro engine not found from " + (tmp_ / "nothing").string()},
      {{dir, "3", "1", "1"},
       "fake engine load failed: " + (engines_ / "ketro_search288_fp16.engine").string()},
  };
  for (const Case& c : cases) {
    g_constructed = 0;
    g_destroyed = 0;
    const RunResult r = runSoak(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "[ketro_soak] error: " + c.message + "\n");
    EXPECT_TRUE(r.lines.empty()) << c.message;
    // Every engine built before the failing one is released.
    EXPECT_EQ(g_destroyed.load(), std::max(g_constructed.load() - 1, 0)) << c.message;
  }
}

TEST_F(SoakRun, NoArgumentsSearchesBelowTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp_.c_str()), 0);
  const RunResult missing = runSoak({});
  const fs::path dir = tmp_ / "models/IA_engine/tracker/ketro_search288_fp16";
  fs::create_directories(dir);
  std::ofstream(dir / "ketro_search288_fp16.engine") << "x";
  g_script.template_size = 1;
  g_script.search_size = 1;
  const RunResult found = runSoak({});
  ASSERT_EQ(::chdir(old), 0);

  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "[ketro_soak] error: Ketro engine not found from " +
                fs::path(tmp_ / "models/IA_engine/tracker/ketro_search288_fp16").string() + "\n");
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.lines.size(), 1u + 4u + 4u + 1u);
  EXPECT_NE(found.lines.at(0).find(" threads=4 iterations=200 warmup=20"), std::string::npos);
  EXPECT_EQ(g_records[3].calls, 220);
}

// Only the first worker error is reported; the other workers run their loops to the end.
TEST_F(SoakRun, FirstWorkerErrorWins) {
  g_script.empty_at_call[1] = 1;  // its first timed call
  g_script.empty_at_call[2] = 3;  // later, and only after engine 1's failure
  g_script.wait_for_empty_of = 1;
  const RunResult r = runSoak({engines_.string(), "3", "4", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[ketro_soak] error: Empty output tensor in ketro_search288_fp16.engine/t1\n");
  EXPECT_EQ(r.lines.size(), 1u + 3u);  // plan and workers; no results
  EXPECT_EQ(g_records[0].calls, 5);
  EXPECT_EQ(g_records[1].calls, 2);
  EXPECT_EQ(g_records[2].calls, 4);
  EXPECT_EQ(g_destroyed.load(), 3);

  // Empty outputs during the warm-up are not looked at.
  resetFakes();
  g_script.empty_at_call[0] = 0;
  EXPECT_EQ(runSoak({engines_.string(), "1", "2", "1"}).status, 0);
}

// A thread that cannot start: the threads already started are joined (they finish their loops)
// and the start error is reported with status 1.
TEST_F(SoakRun, ThreadStartFailureJoinsStartedThreads) {
  g_failThreadStart = 2;
  g_script.sleep_per_call[0] = 2ms;
  const RunResult r = runSoak<LimitedThread>({engines_.string(), "4", "5", "1"});
  const std::system_error expected(std::make_error_code(std::errc::resource_unavailable_try_again),
                                   "thread limit");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("[ketro_soak] error: ") + expected.what() + "\n");
  EXPECT_EQ(r.lines.size(), 1u + 4u);
  EXPECT_EQ(g_records[0].calls, 6);
  EXPECT_EQ(g_records[1].calls, 6);
  EXPECT_EQ(g_records[2].calls, 0);
  EXPECT_EQ(g_records[3].calls, 0);
  EXPECT_EQ(g_destroyed.load(), 4);
}

}  // namespace
