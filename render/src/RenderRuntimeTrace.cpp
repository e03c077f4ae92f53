#include "RenderRuntimeTrace.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "SwJsonValue.h"
#include "ament_index_cpp/get_package_share_directory.hpp"

namespace render_node_pkg {

namespace fs = std::filesystem;

namespace {

std::string utcNow(const char* format) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, format, &utc);
  return std::string(text, length);
}

fs::path traceDirectory() {
  const char* configured = std::getenv("RENDER_RUNTIME_TRACE_DIR");
  if (configured && *configured) return fs::path(configured);
  try {
    const fs::path share = ament_index_cpp::get_package_share_directory("render_node_pkg");
    const fs::path prefix = share.parent_path().parent_path().parent_path();
    if (!prefix.empty()) return prefix / "log";
  } catch (...) {
    // Not installed: the working directory's log folder.
  }
  return fs::current_path() / "log";
}

}  // namespace

RenderRuntimeTrace::RenderRuntimeTrace(std::string firstNamePart, std::string secondNamePart)
    : openedAt_(std::chrono::steady_clock::now()) {
  try {
    const fs::path directory = traceDirectory();
    fs::create_directories(directory);
    const fs::path path =
        directory / ("render_runtime_trace_" + sanitizeToken_(firstNamePart) + "_" +
                     sanitizeToken_(secondNamePart) + "_" + utcNow("%Y%m%d_%H%M%S") + ".jsonl");
    stream_.open(path, std::ios::out | std::ios::app);
    if (!stream_.is_open()) return;
    filePath_ = path.string();
  } catch (...) {
    // Directory or file problems leave the trace silent.
    if (stream_.is_open()) stream_.close();
    filePath_.clear();
    return;
  }
  logEvent("trace_open", {{"file_path", filePath_}});
}

RenderRuntimeTrace::~RenderRuntimeTrace() {
  if (!stream_.is_open()) return;
  logEvent("trace_close", {});
  try {
    stream_.close();
  } catch (...) {}
}

std::string RenderRuntimeTrace::sanitizeToken_(const std::string& token) {
  if (token.empty()) return "default";
  std::string out = token;
  for (char& c : out) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (!kept) c = '_';
  }
  return out;
}

std::string RenderRuntimeTrace::nowIso8601_() {
  return utcNow("%Y-%m-%dT%H:%M:%SZ");
}

void RenderRuntimeTrace::logEvent(const std::string& event, std::initializer_list<Field> fields) {
  write_(event, fields);
}

void RenderRuntimeTrace::logEvent(const std::string& event, const std::vector<Field>& fields) {
  write_(event, fields);
}

template <typename Fields>
void RenderRuntimeTrace::write_(const std::string& event, const Fields& fields) {
  if (filePath_.empty()) return;
  const auto member = [](std::string& line, const std::string& key, const std::string& value) {
    line += ",\"";
    line += SwJsonValue::escapeString(key);
    line += "\":\"";
    line += SwJsonValue::escapeString(value);
    line += '"';
  };
  const int64_t steadyMs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - openedAt_)
                               .count() /
                           1'000'000;
  std::string line = "{\"wall\":\"" + SwJsonValue::escapeString(nowIso8601_()) + "\"";
  member(line, "steady_ms", std::to_string(steadyMs));
  member(line, "event", event);
  for (const Field& field : fields) member(line, field.key, field.value);
  line += "}\n";
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ << line;
  stream_.flush();
}

}  // namespace render_node_pkg
