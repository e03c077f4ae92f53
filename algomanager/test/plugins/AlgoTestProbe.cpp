#include "AlgoTestProbe.hpp"

#include <atomic>
#include <mutex>

namespace algo_test {
namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& store() {
  static std::vector<std::string> s;
  return s;
}
std::atomic<int> live{0};
}  // namespace

void record(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex());
  store().push_back(event);
}

std::vector<std::string> events() {
  std::lock_guard<std::mutex> lock(mutex());
  return store();
}

std::vector<std::string> eventsWith(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex());
  std::vector<std::string> out;
  for (const auto& e : store()) {
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

void clearEvents() {
  std::lock_guard<std::mutex> lock(mutex());
  store().clear();
}

int liveInstances() {
  return live.load();
}
void instanceCreated() {
  ++live;
}
void instanceDestroyed() {
  --live;
}

}  // namespace algo_test
