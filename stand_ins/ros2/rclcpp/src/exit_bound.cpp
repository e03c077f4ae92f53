#include "rclcpp/detail/exit_bound.hpp"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rclcpp/detail/stop_phase.hpp"

namespace rclcpp
{
namespace detail
{

namespace
{

struct Watch
{
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// Past the bound the rest of the process may be half torn down or hold any lock: only
// clock_gettime, snprintf into a buffer of its own, write and _exit are used.
[[noreturn]] void end_now(const std::string & what, long long bound_ms, int status)
{
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char line[512];
  const int length = std::snprintf(
    line, sizeof(line),
    "[ERROR] [%lld.%09ld] [rclcpp]: %s did not end within %lld ms of the exit; "
    "ending the process without it (exit status %d)\n",
    static_cast<long long>(now.tv_sec), now.tv_nsec, what.c_str(), bound_ms, status);
  if (length > 0) {
    const size_t size = static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length) :
      sizeof(line) - 1;
    const ssize_t written = ::write(STDERR_FILENO, line, size);
    (void)written;
  }
  ::_exit(status);
}

}  // namespace

void run_bounded_at_exit(
  int status, std::chrono::milliseconds bound, const char * what,
  const std::function<void()> & work)
{
  set_stop_phase(what);
  // Shared with the watchdog, which may wake after this function has returned.
  auto watch = std::make_shared<Watch>();
  std::thread(
    [watch, bound, status, name = std::string(what)]() {
      std::unique_lock<std::mutex> lock(watch->mutex);
      if (!watch->cv.wait_for(lock, bound, [&] {return watch->done;})) {
        end_now(name, static_cast<long long>(bound.count()), status);
      }
    }).detach();
  work();
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->done = true;
  }
  watch->cv.notify_all();
}

}  // namespace detail
}  // namespace rclcpp
