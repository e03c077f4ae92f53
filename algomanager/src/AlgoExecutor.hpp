// Runs plugin instances on the frames the node submits, on a pool of worker threads. An instance
// never runs two cycles at once; a frame that finds it busy is skipped or queued (bounded) by the
// busy-frame policy. Failed or dead instances are removed and their uuids reported.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AlgoExecutorTypes.hpp"

class AlgoExecutor {
 public:
  enum BusyFramePolicy : int { SkipWhenBusy = 0, QueueWhenBusy = 1 };
  using RemovalCallback = std::function<void(std::vector<std::string>)>;

  // Frames a queueing instance may hold while it is busy; the oldest is skipped beyond that.
  static constexpr size_t kDefaultMaxPendingFrames = 8;

  AlgoExecutor();
  ~AlgoExecutor();
  AlgoExecutor(AlgoExecutor&& other) noexcept;
  AlgoExecutor& operator=(AlgoExecutor&& other) noexcept;
  AlgoExecutor(const AlgoExecutor&) = delete;
  AlgoExecutor& operator=(const AlgoExecutor&) = delete;

  void setExecutorName(const std::string& name);
  std::string getExecutorName() const;
  void setRegistryContext(const std::string& registryNamespace, const std::string& providerName);
  void setRemovalCallback(RemovalCallback callback);
  void setDebugEnabled(bool enabled);
  bool isDebugEnabled() const;
  void setMaxDurationMs(double ms);
  void setPerformanceDelta(int delta);
  void setHistorySize(size_t size);
  void setBusyFramePolicy(BusyFramePolicy policy);
  // 0 counts as 1.
  void setMaxPendingFrames(size_t count);

  size_t algoCount() const;
  size_t workerCount() const;
  // callMutex: the mutex that serialises every call into this plugin object (shared with the
  // owner's own calls); a new one when empty.
  void addAlgo(std::shared_ptr<IAlgoPlugin> plugin, BBox roi,
               std::shared_ptr<std::mutex> callMutex = nullptr);
  void submitFrame(const AlgoFrameContext& context);
  // Frame `frameId` reaches no instance: each reports it skipped with `reason`, so that a
  // consumer waiting for its outputs learns at once that nothing will come.
  void skipFrame(uint64_t frameId, const std::string& reason);
  bool applyConfigByUuid(const std::string& uuid, const std::string& json);
  bool stopAlgoByUuid(const std::string& uuid);
  bool stopAlgo(const std::string& name);
  void reset();

  // Read-only copies for diagnostics and tests.
  struct InstanceInfo {
    std::string uuid;
    std::string name;
    std::string producerId;
    std::vector<std::string> outputTypes;
    size_t pendingFrames = 0;
    bool busy = false;
    algo_executor::RuntimeStatsWindow stats;
  };
  std::vector<InstanceInfo> instances() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
