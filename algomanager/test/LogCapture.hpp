// The log lines of a test, read through static calls: many fixtures check `LogCapture::contains`
// from helpers and lambdas that do not hold the recorder. The lines of the last capture stay
// readable after it ended, until the next one starts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "payload_test/log_recorder.hpp"

namespace algo_test {

class LogCapture : public payload_test::LogRecorder {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(endedMutex());
    ended().clear();
  }
  ~LogCapture() override {
    std::vector<std::string> lines = texts();
    std::lock_guard<std::mutex> lock(endedMutex());
    ended() = std::move(lines);
  }
  // The text of every line, without its logger.
  static std::vector<std::string> taken() {
    if (const auto* recorder = current()) return recorder->texts();
    std::lock_guard<std::mutex> lock(endedMutex());
    return ended();
  }
  static std::vector<std::string> takenOnThisThread() {
    if (const auto* recorder = current()) return recorder->textsOnThisThread();
    return {};
  }
  static bool contains(const std::string& text) {
    for (const std::string& line : taken()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& endedMutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& ended() {
    static std::vector<std::string> lines;
    return lines;
  }
};

}  // namespace algo_test
