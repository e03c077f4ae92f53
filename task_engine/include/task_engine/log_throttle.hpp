#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace task_engine {

// Lets a warning through at most once per interval (a rule whose script keeps timing out must
// not flood the log). Copies start with the state of their source.
class LogThrottle {
 public:
    explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(2))
        : intervalNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()) {}
    LogThrottle(const LogThrottle& other)
        : intervalNs_(other.intervalNs_), lastNs_(other.lastNs_.load()) {}
    LogThrottle& operator=(const LogThrottle& other) {
        intervalNs_ = other.intervalNs_;
        lastNs_.store(other.lastNs_.load());
        return *this;
    }

    bool allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        const std::int64_t t =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        std::int64_t last = lastNs_.load();
        while (last == kNever || t - last >= intervalNs_) {
            if (lastNs_.compare_exchange_weak(last, t)) {
                return true;
            }
        }
        return false;
    }

 private:
    static constexpr std::int64_t kNever = INT64_MIN;
    std::int64_t intervalNs_;
    std::atomic<std::int64_t> lastNs_{kNever};
};

// Calls that took longer than their budget: a call at its budget is no fault, and on a busy
// machine slow calls come in runs, so one line per interval at most tells how many there were
// since the last line and the worst of them. Information for tuning, nothing an operator acts
// on: the caller writes it at info level.
class SlowCallLog {
 public:
    explicit SlowCallLog(std::chrono::milliseconds interval = std::chrono::seconds(60))
        : interval_(interval) {}

    // The line to write for a call of `elapsed` against `limit`, when one is due.
    std::optional<std::string> note(
        const std::string& topic, std::size_t items, std::chrono::nanoseconds elapsed,
        std::chrono::milliseconds limit,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        if (elapsed <= limit) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const double ms = static_cast<double>(elapsed.count()) / 1e6;
        if (written_ && now - last_ < interval_) {
            ++held_;
            worstHeldMs_ = std::max(worstHeldMs_, ms);
            return std::nullopt;
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "onRxArray callback slow: topic=%s items=%zu elapsed=%.2f ms (limit=%lld ms)",
                      topic.c_str(), items, ms, static_cast<long long>(limit.count()));
        std::string out = line;
        if (held_ > 0) {
            std::snprintf(line, sizeof line,
                          "; %zu more since the last report, the slowest %.2f ms", held_,
                          worstHeldMs_);
            out += line;
        }
        written_ = true;
        last_ = now;
        held_ = 0;
        worstHeldMs_ = 0;
        return out;
    }

 private:
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    bool written_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::size_t held_ = 0;
    double worstHeldMs_ = 0;
};

}  // namespace task_engine
