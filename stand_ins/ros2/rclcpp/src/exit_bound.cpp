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

namespace rclcpp {
namespace detail {

namespace {

struct Watch {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

// Only clock_gettime, snprintf into a buffer of its own, write and _exit: the rest of the process
// may be half torn down or hold any lock.
void end_process_now(const char* logger, const char* message, int status) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char line[512];
  const int length =
      std::snprintf(line, sizeof(line), "[ERROR] [%lld.%09ld] [%s]: %s\n",
                    static_cast<long long>(now.tv_sec), now.tv_nsec, logger, message);
  if (length > 0) {
    size_t size = static_cast<size_t>(length);
    if (size >= sizeof(line)) {
      size = sizeof(line) - 1;
      line[size - 1] = '\n';
    }
    const ssize_t written = ::write(STDERR_FILENO, line, size);
    (void)written;
  }
  ::_exit(status);
}

void run_bounded_at_exit(int status, std::chrono::milliseconds bound, const char* what,
                         const std::function<void()>& work) {
  set_stop_phase(what);
  // Shared with the watchdog, which may wake after this function has returned.
  auto watch = std::make_shared<Watch>();
  std::thread([watch, bound, status, name = std::string(what)]() {
    std::unique_lock<std::mutex> lock(watch->mutex);
    if (!watch->cv.wait_for(lock, bound, [&] { return watch->done; })) {
      char message[384];
      std::snprintf(message, sizeof(message),
                    "%s did not end within %lld ms of the exit; ending the process without it "
                    "(exit status %d)",
                    name.c_str(), static_cast<long long>(bound.count()), status);
      end_process_now("rclcpp", message, status);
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
