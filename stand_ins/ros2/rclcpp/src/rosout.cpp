#include "rosout.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rclcpp {
namespace detail {

struct RosoutSink {
  std::string name;
  std::shared_ptr<rclcpp::Publisher<rcl_interfaces::msg::Log>> publisher;
};

namespace {

// Lines waiting for the publishing thread: a burst beyond this (heavy logging, faster than the
// middleware takes the lines, for a good part of a second) is counted and reported rather than
// made to wait.
constexpr size_t kMaxPendingLines = 4096;
// Waking a sleeping thread costs the logging thread more than its console line (the woken
// thread tends to take its processor), so writers wake the publishing thread only once a batch
// has gathered; otherwise it looks for lines every 5 ms while lines come, backing off to 100 ms
// when none do. Once a 100 ms look found none it sleeps until the next line, which wakes it: an
// idle process does not wake ten times a second for nothing.
constexpr size_t kWakeAtLines = 256;
constexpr std::chrono::milliseconds kFirstPoll{5};
constexpr std::chrono::milliseconds kLongestPoll{100};

struct Record {
  std::shared_ptr<RosoutSink> sink;
  int64_t stamp_ns = 0;
  uint8_t level = 0;
  uint32_t line = 0;
  std::string msg;
  std::string file;
  std::string function;
};

class RosoutWriter {
 public:
  static RosoutWriter& instance() {
    // Never destroyed: a log line written while the process exits must find it.
    static RosoutWriter* writer = new RosoutWriter();
    return *writer;
  }

  void add(const std::shared_ptr<RosoutSink>& sink) {
    std::lock_guard<std::mutex> control(control_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A new key views this sink's name; the list's first sink always owns the key's text.
      sinks_[std::string_view(sink->name)].push_back(sink);
      sink_count_.fetch_add(1, std::memory_order_release);
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ros-rosout");
        run();
      });
    }
  }

  void remove(const std::shared_ptr<RosoutSink>& sink) {
    std::lock_guard<std::mutex> control(control_mutex_);
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sinks_.find(sink->name);
      if (it != sinks_.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), sink), list.end());
        if (list.empty()) {
          sinks_.erase(it);
        } else {
          rekey(list.front()->name);
        }
      }
      sink_count_.fetch_sub(1, std::memory_order_release);
      last = sinks_.empty();
      if (last) {
        // The thread publishes what is queued (lines of the nodes just gone included) and ends.
        stop_ = true;
        wake_.notify_one();
      }
    }
    if (last && thread_.joinable()) {
      thread_.join();
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = false;
    }
  }

  void write(const rcutils_log_location_t* location, int severity, const char* name,
             rcutils_time_point_value_t timestamp, const char* format, va_list* args) {
    if (sink_count_.load(std::memory_order_acquire) == 0 || name == nullptr) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sinks_.find(std::string_view(name));
    if (it == sinks_.end()) {
      return;
    }
    if (pending_count_ == kMaxPendingLines) {
      ++dropped_;
      return;
    }
    if (pending_count_ == pending_.size()) {
      pending_.emplace_back();
    }
    // Assigning into a record of an earlier round reuses its strings' storage.
    Record& record = pending_[pending_count_++];
    record.sink = it->second.front();
    record.stamp_ns = timestamp;
    record.level = static_cast<uint8_t>(severity);
    record.line = location ? static_cast<uint32_t>(location->line_number) : 0u;
    record.file.assign(location && location->file_name ? location->file_name : "");
    record.function.assign(location && location->function_name ? location->function_name : "");
    format_message(record.msg, format, args);
    if (pending_count_ == kWakeAtLines || (idle_ && pending_count_ == 1)) {
      wake_.notify_one();
    }
  }

 private:
  RosoutWriter() = default;

  // The map's key views the name of its list's first sink, so that a lookup by `const char *`
  // needs no string; when that sink goes, the key moves to the next one's.
  void rekey(const std::string& name) {
    auto node = sinks_.extract(std::string_view(name));
    node.key() = std::string_view(node.mapped().front()->name);
    sinks_.insert(std::move(node));
  }

  static void format_message(std::string& out, const char* format, va_list* args) {
    va_list copy;
    va_copy(copy, *args);
    if (std::strcmp(format, "%s") == 0) {
      // What the RCLCPP_* macros pass: the line is already formatted.
      const char* text = va_arg(copy, const char*);
      out.assign(text ? text : "");
    } else {
      char buffer[1024];
      va_list sized;
      va_copy(sized, copy);
      const int n = std::vsnprintf(buffer, sizeof(buffer), format, sized);
      va_end(sized);
      if (n < 0) {
        out.clear();
      } else if (static_cast<size_t>(n) < sizeof(buffer)) {
        out.assign(buffer, static_cast<size_t>(n));
      } else {
        out.resize(static_cast<size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, format, copy);
      }
    }
    va_end(copy);
  }

  void run() {
    std::vector<Record> draining;
    std::chrono::milliseconds poll = kFirstPoll;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (poll > kLongestPoll) {
        idle_ = true;
        wake_.wait(lock, [this] { return stop_ || pending_count_ > 0 || dropped_ > 0; });
        idle_ = false;
      } else {
        wake_.wait_for(lock, poll, [this] { return stop_ || pending_count_ >= kWakeAtLines; });
      }
      if (pending_count_ == 0 && dropped_ == 0) {
        if (stop_) {
          return;
        }
        // Past the longest poll: the next round sleeps until a line comes.
        poll = poll == kLongestPoll ? kLongestPoll + kFirstPoll : std::min(poll * 2, kLongestPoll);
        continue;
      }
      poll = kFirstPoll;
      // The records swap buffers, so the next round of writers reuses these strings.
      std::swap(pending_, draining);
      const size_t count = std::exchange(pending_count_, 0);
      const size_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      for (size_t i = 0; i < count; ++i) {
        publish(draining[i]);
        draining[i].sink.reset();
      }
      if (dropped > 0) {
        // Straight to the console: a line about "/rosout" must not queue behind itself.
        std::fprintf(stderr,
                     "[WARN] [rclcpp]: %zu log lines were not published on /rosout (more than %zu "
                     "waiting)\n",
                     dropped, kMaxPendingLines);
      }
      lock.lock();
    }
  }

  static void publish(const Record& record) {
    auto message = std::make_unique<rcl_interfaces::msg::Log>();
    message->stamp.sec = static_cast<int32_t>(record.stamp_ns / 1000000000LL);
    message->stamp.nanosec = static_cast<uint32_t>(record.stamp_ns % 1000000000LL);
    message->level = record.level;
    message->name = record.sink->name;
    message->msg = record.msg;
    message->file = record.file;
    message->function = record.function;
    message->line = record.line;
    try {
      record.sink->publisher->publish(std::move(message));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to publish log message to rosout: %s\n", e.what());
    }
  }

  std::mutex control_mutex_;  // adding and removing sinks, starting and joining the thread
  std::thread thread_;

  std::atomic<size_t> sink_count_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string_view, std::vector<std::shared_ptr<RosoutSink>>> sinks_;
  std::vector<Record> pending_;
  size_t pending_count_ = 0;
  size_t dropped_ = 0;
  bool stop_ = false;
  bool idle_ = false;  // the thread sleeps until a line comes
};

}  // namespace

RosoutRegistration::RosoutRegistration(
    const std::string& logger_name,
    std::shared_ptr<rclcpp::Publisher<rcl_interfaces::msg::Log>> publisher)
    : sink_(std::make_shared<RosoutSink>(RosoutSink{logger_name, std::move(publisher)})) {
  RosoutWriter::instance().add(sink_);
}

RosoutRegistration::~RosoutRegistration() {
  RosoutWriter::instance().remove(sink_);
}

void rosout_output(const rcutils_log_location_t* location, int severity, const char* name,
                   rcutils_time_point_value_t timestamp, const char* format, va_list* args) {
  RosoutWriter::instance().write(location, severity, name, timestamp, format, args);
}

}  // namespace detail
}  // namespace rclcpp
