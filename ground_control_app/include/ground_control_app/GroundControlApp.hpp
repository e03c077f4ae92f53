#pragma once
// The ground control node: operator commands arrive as device messages of device 128, are grouped
// by (device, item) and handed to the handler of their item; the handlers drive the other nodes
// through services and answer with device values of device 128.
//
// This header holds what other code uses (the public part), the handlers, the wiring and what
// every concern shares; each concern's own members (its functions and its state, with the mutex
// that guards it) are in parts/<Concern>.inc, named after the source file that defines them,
// which this header includes inside the class.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "SwAny.h"
#include "SwJsonArray.h"
#include "SwString.h"
#include "device_linker/msg/device_message.hpp"
#include "device_linker/msg/device_message_array.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "platform/network.hpp"
#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "rclcpp/parameter_client.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_msgs/msg/u_int64.hpp"

namespace ground_control {
class HostCommandQueue;
}

class GroundControlApp : public node_utility::ConfigurableNode {
 public:
  using DeviceMessage = device_linker::msg::DeviceMessage;
  using DeviceMessageArray = device_linker::msg::DeviceMessageArray;
  using Group = std::vector<DeviceMessage>;
  // Streaming settings of one camera: canonical name -> SwString or int.
  using StreamingValues = std::map<std::string, SwAny>;

  // What a test may replace. The defaults are the deployment's.
  struct Seams {
    // Runs nmcli for the network command and status; empty: the host layer's own runner.
    platform::CommandRunner commandRunner;
    // How long a sent request may wait for its answer before it is given up.
    std::chrono::milliseconds serviceAnswerDeadline{5000};
    // When the streaming servers' settings start being followed, after construction.
    std::chrono::milliseconds streamingWatchDelay{5000};
    // Wait before each attempt at the available algorithm lists (the first runs this long after
    // construction).
    std::chrono::milliseconds algoListFetchPeriod{2000};
    // How long callService waits for the service when the client is this young: a request may
    // wait for its server's discovery this long after the client was made (300 ms afterwards).
    std::chrono::milliseconds newClientServiceWait{3000};
    // Whether the service clients are made at construction and on a camera list change.
    bool warmUpClients = true;
    // At most one warning about an ignored or malformed command per item this often.
    std::chrono::milliseconds commandWarningInterval{1000};
    // How long the recorder of a recording camera may send no disk status (it sends one a
    // second) before the camera is shown as not recording: a dead video process says nothing.
    std::chrono::milliseconds recorderSilenceLimit{5000};
    // How often the managers are asked what they run at start (until each answered) and whether
    // the recorded trackers still run.
    std::chrono::milliseconds runningAlgoSyncPeriod{1000};
  };

  struct DiskMetrics {
    bool valid = false;
    std::uint64_t maxBytes = 0;
    std::uint64_t remainingBytes = 0;
    double percentUsed = 0.0;
    bool quotaExceeded = false;
    bool hasRecording = false;
    bool recording = false;
    // The recorder's own words: the volume as measured, its floor, whether it can record there
    // and why not ("reason").
    std::uint64_t fsTotalBytes = 0;
    std::uint64_t fsFreeBytes = 0;
    std::uint64_t fsUsedBytes = 0;
    std::uint64_t minFreeBytes = 0;
    bool hasCanRecord = false;
    bool canRecord = false;
    std::string reason;
    // How long the recorder has been recording, when it says (it owns the recording's start).
    std::optional<std::uint64_t> recordingElapsedMs;
  };

  static constexpr int kDevice = 128;
  static constexpr int kItemModes = 0x80;
  static constexpr int kItemRecording = 0x81;
  static constexpr int kItemNetwork = 0x82;
  static constexpr int kItemRollStab = 0x83;
  static constexpr int kItemDisk = 0x84;
  static constexpr int kItemAlgoLists = 0x85;
  // The answer to a command that was refused: "refusedItem" (the command's item) and
  // "refusedReason", so that the client who asked learns why nothing changed.
  static constexpr int kItemCommandRefusal = 0x86;
  static constexpr int kItemStreamingBase = 0x90;

  // Tracking transactions: numbered, exclusive episodes of calls to the cameras' algorithm
  // managers. A replace purges every tracker and adds one; a clear only purges.
  enum class TrackingTransactionState : std::int32_t { None = 0, Replace = 1, Clear = 2 };
  // A tracking request with a region: fractions of the picture, handed to the manager as given.
  struct TrackingTargetRequest {
    std::uint32_t camMask = 0;
    float x = 0.0f;
    float y = 0.0f;
    float w = 0.0f;
    float h = 0.0f;
    std::string algorithmName;
  };
  using TrackerEntries = std::vector<std::pair<int, std::string>>;  // (camera id, uuid)

  explicit GroundControlApp(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  GroundControlApp(const rclcpp::NodeOptions& options, Seams seams);
  ~GroundControlApp() override;

  // Command intake.
  void onArray(const DeviceMessageArray& array);
  void dispatchGroup(std::uint32_t device, std::uint32_t item, const Group& group);

  // Device values: one DeviceMessage of `device` per DeviceMessageArray on `dvmsg_topic_out`.
  void publishDv(int device, int item, const SwString& key,
                 const rcl_interfaces::msg::ParameterValue& value);
  void sendDv(int device, int item, const SwString& key, bool v);
  void sendDv(int device, int item, const SwString& key, int v);
  void sendDv(int device, int item, const SwString& key, double v);
  // A text would otherwise pick the bool overload.
  void sendDv(int device, int item, const SwString& key, const char* v) = delete;
  void sendStr(int device, int item, const SwString& key, const SwString& v);
  void setFollowMeEnabledState(bool on);
  void setHasTrackerState(bool has);
  void publishTrackingActiveState();

  // One client per (service type, name), created on first use and kept for the node's life.
  // Throws what the client library throws for a name it refuses.
  template <typename ServiceT>
  std::shared_ptr<rclcpp::Client<ServiceT>> getClient(const SwString& name);

  // Waits at most 300 ms for the service, fills a request and sends it. `onAnswer` (taking the
  // response's shared future) runs once on the executor: with the answer, or with an error
  // future when no answer came within the deadline (the request is then withdrawn from its
  // client). Returns false, without calling either callable, when the service is absent or the
  // name is refused.
  template <typename ServiceT, typename FillT, typename AnswerT>
  bool callService(const SwString& name, FillT&& fill, AnswerT&& onAnswer);

  // The response held by an answer future, or null with the reason (no answer, a broken
  // request). Never throws: every answer callback reads its future through this.
  template <typename ResponseT>
  static std::shared_ptr<ResponseT> answerOf(
      const std::shared_future<std::shared_ptr<ResponseT>>& future, std::string* reason = nullptr);

  // A copy of `video_ns`; the camera id is the index of a namespace in it.
  std::vector<std::string> cameraNamespaces() const;

  // Disk status topic of a camera namespace for a `disk_status_topic` value.
  static std::string diskStatusTopicFor(const std::string& ns, const std::string& suffix);
  // Epoch in milliseconds from the first "systemEpoch" entry of a time command, if any.
  static std::optional<std::int64_t> extractEpochTime(const Group& group);

 protected:
  // Handlers, one per item of device 128 (same signature, each reports its own failures).
  virtual void handleAddTracker(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleFollowMeEnable(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleMainCamId(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleSetDetection(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleSetStab(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleRollStab(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleRecord(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleSnapshot(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleSetTime(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleConfigureIp(std::uint32_t device, std::uint32_t item, const Group& group);
  virtual void handleSetStreamingParams(std::uint32_t device, std::uint32_t item,
                                        const Group& group);
  virtual void handleSetStreamingEncoder(std::uint32_t device, std::uint32_t item,
                                         const Group& group);
  virtual void handleSetStreamingIntervals(std::uint32_t device, std::uint32_t item,
                                           const Group& group);
  virtual void handleSetStreamingEndpoint(std::uint32_t device, std::uint32_t item,
                                          const Group& group);

  // Wiring, in the order the constructor runs it.
  void reconnectSub();
  void connectDvMsgPub();
  void createTimeUpdatePublisher();
  void startRecordTicker();
  void startIpInfoTimer();
  void startDiskStatusWatch();
  void scheduleAvailableAlgoListFetch();

  // The namespace of camera `cam`, or false with the warning "CamId %d out of range ...".
  bool cameraNamespace_(int cam, std::string& ns);

  // The debug settings, taken on the executor for trace lines written on another thread.
  struct TraceFlags {
    bool on = false;
    bool verbose = false;
  };
  TraceFlags traceFlags_() const { return {debugEnabled_(), private_debug_verbeux_mode}; }

  // A command that does nothing (incomplete or malformed), or drops a malformed value, says why
  // on the node's logger whatever the debug mode, naming its item ("... ignored: <reason>", or
  // "...: <reason>" when the rest was done); at most one line a second per item, so a station
  // repeating a bad command cannot flood the log (the lines held back are counted in the next).
  void warnCommand_(std::uint32_t item, const std::string& reason, bool ignored = true);

  // Debug trace on the "debug_logger" logger while a debug setting is on.
  bool debugEnabled_() const { return private_debug_mode || private_debug_verbeux_mode; }
  void debugLine_(const char* file, int line, const std::string& text) const;
  void debugLine_(const char* file, int line, const std::string& text, bool verbose) const;

  mutable std::mutex stateMutex;
  std::mutex subscriptionMutex;

  // Rate of the ignored-command warnings, per item (commandWarnMutex_).
  struct CommandWarnGate {
    std::chrono::steady_clock::time_point last;
    std::size_t heldBack = 0;
  };
  std::mutex commandWarnMutex_;
  std::unordered_map<std::uint32_t, CommandWarnGate> commandWarnGates_;
  const std::chrono::milliseconds commandWarningInterval_;

  // Settings (written by change requests on the executor thread).
  std::string topicChangesIn_;
  std::vector<std::string> videoNsSetting_;
  double timeSyncThresholdSec_ = 1.0;
  std::string dvmsgTopicOut_;
  std::string trackingActiveTopicOut_;
  std::string timeUpdateTopicOut_;
  std::string networkConnection_;
  std::string forcedTrackingAlgoName_;
  std::string diskStatusTopic_;

  // Camera list (stateMutex).
  std::vector<std::string> video_ns;

  // Each concern's members, its timers and subscriptions last (they go first, before the state
  // their callbacks use).
#include "ground_control_app/parts/DeviceValues.inc"
#include "ground_control_app/parts/ServiceCalls.inc"
#include "ground_control_app/parts/Recording.inc"
#include "ground_control_app/parts/DiskStatus.inc"
#include "ground_control_app/parts/Network.inc"
#include "ground_control_app/parts/StreamingMirror.inc"
#include "ground_control_app/parts/StreamingCommands.inc"
#include "ground_control_app/parts/AlgoLists.inc"
#include "ground_control_app/parts/Tracking.inc"
#include "ground_control_app/parts/AlgoSwitches.inc"

 private:
  void onVideoNsChanged_(const std::vector<std::string>& list);

 protected:
  // Input (subscriptionMutex), and the start of the streaming watch.
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr inputSubscription_;
  rclcpp::TimerBase::SharedPtr startupTimer_;

  // Runs nmcli off the executor. Its jobs use the host layer and the publishers, so it is the last
  // member (gone first if construction fails) and the destructor stops it before anything else.
  std::unique_ptr<ground_control::HostCommandQueue> hostCommands_;
};

#include "ground_control_app/parts/ServiceCallTemplates.hpp"
