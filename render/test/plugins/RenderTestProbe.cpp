#include "RenderTestProbe.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace render_test {
namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, std::string>& options() {
  static std::unordered_map<std::string, std::string> o;
  return o;
}
std::atomic<int> inFlight{0};
std::atomic<int> overlaps{0};
}  // namespace

void setOption(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex());
  options()[key] = value;
}

std::string option(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex());
  const auto it = options().find(key);
  return it == options().end() ? std::string() : it->second;
}

void clearOptions() {
  std::lock_guard<std::mutex> lock(mutex());
  options().clear();
}

void enterWatchedCall() {
  if (inFlight.fetch_add(1) > 0) overlaps.fetch_add(1);
}
void leaveWatchedCall() {
  inFlight.fetch_sub(1);
}
int overlappingCalls() {
  return overlaps.load();
}
void resetWatchedCalls() {
  inFlight.store(0);
  overlaps.store(0);
}

}  // namespace render_test
