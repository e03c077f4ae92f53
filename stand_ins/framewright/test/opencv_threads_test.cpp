// PAYLOAD_OPENCV_THREADS is read when the library loads, so each case runs this program again
// with the variable set, in a child that reports OpenCV's thread count.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core/utility.hpp>
#include <string>

#include "vision/VisionPicture.hpp"

namespace {

constexpr const char* kChildFlag = "FRAMEWRIGHT_OPENCV_THREADS_CHILD";

struct ChildRun {
  int threads = -1;
  std::string output;
};

// Runs the child case with PAYLOAD_OPENCV_THREADS set to `value` (unset for nullptr).
ChildRun runChild(const char* value) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::setenv(kChildFlag, "1", 1);
    if (value != nullptr)
      ::setenv("PAYLOAD_OPENCV_THREADS", value, 1);
    else
      ::unsetenv("PAYLOAD_OPENCV_THREADS");
    ::execl("/proc/self/exe", "opencv_threads_test", "--gtest_filter=OpenCvThreadsChild.Report",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.output;
  const size_t at = run.output.find("opencv threads=");
  if (at != std::string::npos) run.threads = std::atoi(run.output.c_str() + at + 15);
  return run;
}

}  // namespace

TEST(OpenCvThreadsChild, Report) {
  if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "run by OpenCvThreads.FromEnvironment";
  // As a node does: the layer is in use (and loaded) before OpenCV's workers are.
  ASSERT_NE(vision::VisionPicture::create(64, 32), nullptr);
  std::printf("opencv threads=%d\n", cv::getNumThreads());
}

TEST(OpenCvThreads, FromEnvironment) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer builds keep OpenCV on the calling thread";
#endif
  const int standard = runChild(nullptr).threads;
  ASSERT_GT(standard, 0);
  struct Case {
    const char* value;
    int threads;  // 0: OpenCV's default
    bool refused;
  };
  const Case cases[] = {
      {"2", 2, false}, {"1", 1, false},  {"", 0, false},
      {"0", 0, true},  {"-3", 0, true},  {"abc", 0, true},
      {"3x", 0, true}, {"257", 0, true}, {"99999999999999999999", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("PAYLOAD_OPENCV_THREADS=\"") + c.value + "\"");
    const ChildRun run = runChild(c.value);
    EXPECT_EQ(run.threads, c.threads != 0 ? c.threads : standard);
    EXPECT_EQ(run.output.find("PAYLOAD_OPENCV_THREADS=\"" + std::string(c.value) + "\" ignored") !=
                  std::string::npos,
              c.refused)
        << run.output;
  }
}
