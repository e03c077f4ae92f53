#pragma once
// The test-card controller: the issue currently shown, when the card replaces real frames and
// when real video takes over again, device status received on the status topic, card pacing and
// timestamps, and publishing card pictures through the picture registry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SwString.h"
#include "core_capture/mire_debug.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/publisher.hpp"
#include "std_msgs/msg/u_int64.hpp"

namespace vision {
class VisionPicture;
class VisionPicturePool;
}  // namespace vision

namespace core_capture {
namespace mire_debug {

// Names of the ERRSTATUS bits 0..24.
extern const char* const kStatus4BitLabels[25];

class MireController {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Publisher = rclcpp::Publisher<std_msgs::msg::UInt64>;

  MireController();

  void setLogger(rclcpp::Logger logger);
  void setNamespace(const SwString& ns);
  void setPublisher(std::shared_ptr<Publisher> publisher);
  void setOutputPool(const std::shared_ptr<vision::VisionPicturePool>& pool);
  void setDebugFlags(bool debugMode, bool verboseMode);
  void setEnabled(bool enabled);
  void setDesiredRunning(bool running);
  void setDevicePath(const SwString& path);
  void setConfigSize(int w, int h, int fps);
  // Card pictures kept referenced after publishing, so that consumers can still resolve their
  // ids (the same rule as for real frames).
  void setKeepAliveLimit(int limit);
  size_t keptCards();
  void noteRealFramePublished(int w, int h, int fps, SteadyTime time);
  bool isFallbackActive();

  void publishIssue(const MireIssue& issue);
  void updateIssue(const MireIssue& issue);
  bool shouldHoldRealFrame(const SteadyTime& now, MireIssue* out, bool* released);

  uint64_t makeMireTimestampNs(SteadyTime now);
  uint64_t normalizeTimestampNs(uint64_t t);
  int currentTimingFps() const;
  int currentFrameIntervalMs() const;
  int fallbackIntervalMs() const { return currentFrameIntervalMs(); }

  void ingestStatusMessageArray(const device_linker::msg::DeviceMessageArray& msg);
  bool hasFreshSystemState(SteadyTime now) const;
  bool hasFreshThermalState(SteadyTime now) const;
  bool hasFreshStatus4(SteadyTime now) const;
  ThermalSeverity computeThermalSeverity(SteadyTime now) const;
  std::string buildBody(const MireIssue& issue) const;
  MireRenderSpec buildRenderSpec(const MireIssue& issue, SteadyTime now) const;
  void logIssue(const MireIssue& issue, const std::string& body, SteadyTime now);

  // State for tests and diagnostics (these take the controller mutex; the building functions
  // above expect their caller to hold it when other threads are around).
  MireIssue currentIssue();
  MireRenderSpec currentRenderSpec();
  int configWidth() const { return configWidth_.load(); }
  int configHeight() const { return configHeight_.load(); }
  int configFps() const { return configFps_.load(); }
  uint64_t publishedCards() const { return publishedCards_.load(); }

 private:
  struct Group {
    bool seen = false;
    SteadyTime time{};
  };
  static bool fresh_(const Group& g, SteadyTime now);

  rclcpp::Logger logger_;
  SwString registryNamespace_;
  std::shared_ptr<Publisher> publisher_;
  std::weak_ptr<vision::VisionPicturePool> outputPool_;
  std::atomic<bool> debugMode_{false};
  std::atomic<bool> verboseMode_{false};
  std::string devicePath_;

  std::atomic<bool> enabled_{true};
  std::atomic<bool> desiredRunning_{true};
  std::atomic<int32_t> configWidth_{0};
  std::atomic<int32_t> configHeight_{0};
  std::atomic<int32_t> configFps_{0};
  std::atomic<int32_t> realFps_{0};
  std::atomic<uint64_t> lastTimestampNs_{0};
  std::atomic<uint64_t> publishedCards_{0};

  MireIssue currentIssue_;
  bool fallbackActive_ = false;
  bool publishedSinceRealFrame_ = false;
  uint32_t releaseCount_ = 0;
  bool realFrameSeen_ = false;
  SteadyTime lastRealFrameTime_{};
  SteadyTime lastIssueTime_{};
  SteadyTime lastPublishTime_{};
  std::string lastLoggedTitle_;
  SteadyTime lastLogTime_{};

  Group link_, system_, thermal_, status4_;
  bool gimbalConnected_ = false;
  bool dayCamPowered_ = false, nightCamPowered_ = false, dayCamComOk_ = false,
       nightCamComOk_ = false;
  double panTemperature_ = 0, tiltTemperature_ = 0, tempTimer_ = 0;
  bool panKnown_ = false, tiltKnown_ = false, timerKnown_ = false;
  bool tempWarning_ = false, tempFault_ = false, tempCritical_ = false, safetyDayActivated_ = false,
       safetyNightActivated_ = false;
  std::vector<std::string> status4Names_;
  std::deque<std::shared_ptr<vision::VisionPicture>> cardKeepAlive_;
  size_t keepAliveLimit_ = 0;

  MireBuilder builder_;
  std::mutex builderMutex_;
  mutable std::mutex mutex_;
};

}  // namespace mire_debug
}  // namespace core_capture
