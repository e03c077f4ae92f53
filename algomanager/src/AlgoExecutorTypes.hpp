// Records shared by the executor, its statistics, the cycle runner and the frame-state writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algomanager/IAlgoPlugin.hpp"

namespace vision {
class VisionPicture;
}

// One received frame as the node hands it to its executors.
struct AlgoFrameContext {
  uint64_t frameId = 0;
  std::shared_ptr<vision::VisionPicture> picture;
  bool hasSlave = false;
  std::shared_ptr<vision::VisionPicture> slavePicture;
};

namespace algo_executor {

struct PluginTimingBreakdown {
  double totalMs = 0.0;
  double applyDebugMs = 0.0;
  double lockWaitMs = 0.0;
  double makePicturesMs = 0.0;
  double pluginCallMs = 0.0;
  double publishMs = 0.0;
  double aliveMs = 0.0;
  double unaccountedMs = 0.0;
  size_t outputs = 0;
  uint64_t frameId = 0;
  bool initPath = false;
};

struct RuntimeStatsWindow {
  std::deque<double> executionMs;
  std::deque<bool> frameDecisions;  // true: executed, false: skipped while busy
  size_t windowSize = 10;
};

struct QueuedFrame {
  AlgoFrameContext context;
};

// One plugin instance inside an executor. `pluginMutex` serialises every call into the plugin;
// the node shares the same mutex for the calls it makes itself, so that no two operations of one
// instance ever overlap.
struct PluginState {
  std::shared_ptr<std::mutex> pluginMutex = std::make_shared<std::mutex>();
  std::string uuid;
  std::string name;
  std::string producerId;
  std::vector<std::string> outputTypes;
  std::shared_ptr<IAlgoPlugin> plugin;
  BBox roi;
  bool needsInit = true;
  RuntimeStatsWindow stats;
  double lastExecutionMs = 0.0;
  PluginTimingBreakdown lastTiming;
  std::deque<QueuedFrame> pendingFrames;
  bool busy = false;
  bool running = false;
  bool removed = false;
};

struct LaunchRequest {
  std::shared_ptr<PluginState> state;
  QueuedFrame frame;
};

struct ExecutionSettingsSnapshot {
  bool debugEnabled = false;
  std::string executorName;
  std::string registryNamespace;
  std::string registryProvider;
};

// Every byte outside [A-Za-z0-9_.-] becomes '_'; the empty text gives "unknown".
std::string sanitizePathToken(std::string text);
// "<prefix>/frame/<producer>/<kind with '.' as '/'>", empty when any part is empty.
std::string makeFrameOutputKey(const std::string& prefix, const std::string& producer,
                               const std::string& payloadKind);

double elapsedMs(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to);

}  // namespace algo_executor
