// The ketro_soak program itself, started as a child process: against the generated test engines
// of build/models (loaded through the tracker plugin's engine wrapper) and against folders that
// hold no usable engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// posix_spawn takes the environment explicitly; passing this one gives the child the same
// variables as the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status; -1 when killed or timed out
  std::vector<std::string> lines;
  std::string err;
};

// A file that cannot be opened reads as an empty string, without an error of its own.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SoakProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
    // `pattern` holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "ketro_soak_prog_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Runs the program with `args`, its output streams in files, for at most 60 s.
  Outcome run(const std::vector<std::string>& args) {
    // `argv` points into these strings, so the vector must be complete before the pointers are
    // taken and must live until the spawn.
    std::vector<std::string> all{KETRO_SOAK_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // With files instead of pipes, the child cannot block on a full pipe while this process only
    // polls for its end. O_TRUNC lets one test call `run` several times without seeing earlier
    // output.
    const std::string outPath = (tmp_ / "stdout").string();
    const std::string errPath = (tmp_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, KETRO_SOAK_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << KETRO_SOAK_PROGRAM;
      return outcome;
    }
    int wstatus = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop checks every 10 ms
    // and leaves with 0 only when the time is up.
    while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught, so the blocking waitpid that follows returns soon and reaps the
    // child. The outcome keeps status -1 and no output.
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "ketro_soak did not end within 60 s";
      return outcome;
    }
    // A child ended by a signal has no exit status; -1 then matches neither the 0 nor the 1 the
    // tests expect.
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    std::istringstream lines(readAll(outPath));
    for (std::string line; std::getline(lines, line);) outcome.lines.push_back(line);
    outcome.err = readAll(errPath);
    return outcome;
  }

  fs::path tmp_;
};

const fs::path kModels = KETRO_SOAK_MODELS_DIR;

TEST_F(SoakProgram, RunsTheGeneratedEngineInTwoThreads) {
  const fs::path dir = kModels / "test/ketro_plugin/colour_fp32";
  const Outcome r = run({dir.string(), "2", "5", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One plan line, two worker lines, two result lines and the summary. This is an ASSERT because
  // the checks below index up to `r.lines[5]`.
  ASSERT_EQ(r.lines.size(), 1u + 2u + 2u + 1u) << r.err;
  EXPECT_EQ(r.lines[0], "[ketro_soak] engine_dir=\"" + dir.string() + "\" engine_file=\"" +
                            (dir / "ketro_colour_fp32.engine").string() +
                            "\" precision_hint=fp32 threads=2 iterations=5 warmup=1");
  for (int w = 0; w < 2; ++w) {
    const std::string name = "ketro_colour_fp32.engine/t" + std::to_string(w);
    EXPECT_EQ(r.lines[1 + w], "[ketro_soak] worker=" + name + " template=127 search=288");
    // Times differ from run to run, so only the shape of the numbers is checked. The dot in the
    // engine name is escaped to match just a dot.
    const std::regex result(
        "\\[ketro_soak\\] result worker=" + std::regex_replace(name, std::regex("\\."), "\\.") +
        " avg_ms=\\d+\\.\\d{3} max_ms=\\d+\\.\\d{3} last_ms=\\d+\\.\\d{3} "
        "checksum=-?\\d+\\.\\d{3}");
    EXPECT_TRUE(std::regex_match(r.lines[3 + w], result)) << r.lines[3 + w];
  }
  EXPECT_TRUE(std::regex_match(r.lines[5], std::regex("\\[ketro_soak\\] ok total_ms=\\d+\\.\\d{3} "
                                                      "avg_worker_ms=\\d+\\.\\d{3} "
                                                      "slowest_worker_ms=\\d+\\.\\d{3}")))
      << r.lines[5];
}

// Failures end with status 1, one line on standard error and nothing on standard output.
TEST_F(SoakProgram, FailuresEndWithStatusOne) {
  fs::create_directories(tmp_ / "empty");
  const fs::path faulty = kModels / "test/ketro_plugin/faulty/cls_two_channels.engine";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The second case passes an engine file in place of a folder, and its error comes from loading.
  // The third reuses the empty folder yet expects the count message, since arguments are parsed
  // before the engine is looked up; 4294967297 is 2^32 + 1, which cut to 32 bits would pass as 1.
  const Case cases[] = {
      {{(tmp_ / "empty").string()}, "Ketro engine not found from " + (tmp_ / "empty").string()},
      {{faulty.string(), "1"}, "Unexpected Ketro TensorRT tensor shape in " + faulty.string()},
      {{(tmp_ / "empty").string(), "4294967297"}, "Invalid thread count: 4294967297"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    // The whole stream is compared, so one extra line from the program or a library it loads fails
    // the case.
    EXPECT_EQ(r.err, "[ketro_soak] error: " + c.message + "\n");
    // The plan is printed only after every engine has loaded, which is why these early failures
    // leave standard output empty.
    EXPECT_TRUE(r.lines.empty()) << c.message;
  }
}

}  // namespace
