// A machine-readable journal of the render node: one JSON object per line, every value a JSON
// string, each line stamped with UTC wall time and milliseconds since the trace was opened. The
// node attaches one only when RENDER_RUNTIME_TRACE_DIR is set. Safe from any thread.
#pragma once

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace render_node_pkg {

class RenderRuntimeTrace {
 public:
  struct Field {
    std::string key;
    std::string value;
  };

  // Opens "render_runtime_trace_<first>_<second>_<UTC time>.jsonl" for appending in
  // $RENDER_RUNTIME_TRACE_DIR, else in the "log" folder beside the install prefix, else in
  // ./log. A trace whose file does not open stays silent.
  RenderRuntimeTrace(std::string firstNamePart, std::string secondNamePart);
  ~RenderRuntimeTrace();
  RenderRuntimeTrace(const RenderRuntimeTrace&) = delete;
  RenderRuntimeTrace& operator=(const RenderRuntimeTrace&) = delete;

  void logEvent(const std::string& event, std::initializer_list<Field> fields);
  void logEvent(const std::string& event, const std::vector<Field>& fields);
  const std::string& filePath() const { return filePath_; }

  static std::string sanitizeToken_(const std::string& token);
  static std::string nowIso8601_();

 private:
  template <typename Fields>
  void write_(const std::string& event, const Fields& fields);

  std::mutex mutex_;
  std::ofstream stream_;
  std::string filePath_;
  std::chrono::steady_clock::time_point openedAt_;
};

}  // namespace render_node_pkg
