#pragma once
// The ground control node: operator commands arrive as device messages of device 128, are grouped
// by (device, item) and handed to the handler of their item; the handlers drive the other nodes
// through services and answer with device values of device 128.
//
// This header holds what other code uses (the public part), the handlers, the wiring, what every
// concern shares, and each concern's functions, defined in the source file it names. Each
// concern's state, with the mutex that guards it, is a struct of its own in
// parts/<Concern>State.hpp, which the class holds as a base.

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
#include "ground_control_app/parts/DeviceValuesState.hpp"
#include "ground_control_app/parts/ServiceCallsState.hpp"
#include "ground_control_app/parts/RecordingState.hpp"
#include "ground_control_app/parts/DiskStatusState.hpp"
#include "ground_control_app/parts/StreamingMirrorState.hpp"
#include "ground_control_app/parts/AlgoListsState.hpp"
#include "ground_control_app/parts/TrackingState.hpp"
#include "ground_control_app/parts/AlgoSwitchesState.hpp"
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

class GroundControlApp : public node_utility::ConfigurableNode,
                         protected ground_control::DeviceValuesState,
                         protected ground_control::ServiceCallsState,
                         protected ground_control::RecordingState,
                         protected ground_control::DiskStatusState,
                         protected ground_control::StreamingMirrorState,
                         protected ground_control::AlgoListsState,
                         protected ground_control::TrackingState,
                         protected ground_control::AlgoSwitchesState {
 public:
  using DeviceMessage = device_linker::msg::DeviceMessage;
  using DeviceMessageArray = device_linker::msg::DeviceMessageArray;
  using Group = std::vector<DeviceMessage>;
  // Streaming settings of one camera: canonical name -> SwString or int.
  using StreamingValues = ground_control::StreamingValues;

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

  using DiskMetrics = ground_control::DiskMetrics;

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
  // managers (parts/TrackingState.hpp).
  using TrackingTransactionState = ground_control::TrackingTransactionState;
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

  // Each concern's functions and what it holds beside its state (parts/<Concern>State.hpp;
  // the device values have no more): the durations the seams set, and its timers and
  // subscriptions last (they go first, before the state their callbacks use).
 protected:
  // ---- the service clients and the deadlines of sent requests: src/ServiceCalls.cpp; the
  // templates in parts/ServiceCallTemplates.hpp
  const std::chrono::milliseconds serviceAnswerDeadline_;
  const std::chrono::milliseconds newClientServiceWait_;
  const bool warmUpClients_;

 private:
  // Deadline bookkeeping of callService: a call is open from before its send until its answer or
  // its deadline, whichever comes first; closing it reports whether it was still open.
  std::uint64_t openCall_();
  void armCallDeadline_(std::uint64_t id, std::function<void()> onExpiry);
  bool closeCall_(std::uint64_t id);

  template <typename ResponseT>
  static std::shared_future<std::shared_ptr<ResponseT>> failedAnswer_(const std::string& reason);

  // How long callService waits for the service of `client` (longer while it is new).
  template <typename ServiceT>
  std::chrono::milliseconds serviceWait_(const std::shared_ptr<rclcpp::Client<ServiceT>>& client);
  // Makes the clients of every camera's and active gimbal tracking's services ahead of the first
  // command, so that discovery matches them with their servers meanwhile.
  void warmUpServiceClients_(const std::vector<std::string>& namespaces);

 protected:
  // Sends a filled request through `client` with the answer deadline of callService (no presence
  // check); false, logged, when the send throws.
  template <typename ServiceT, typename AnswerT>
  bool sendWithDeadline_(const SwString& name,
                         const std::shared_ptr<rclcpp::Client<ServiceT>>& client,
                         std::shared_ptr<typename ServiceT::Request> request, AnswerT&& onAnswer);

 protected:
  // ---- recording, snapshots and the 1 s ticker (items 0x20, 0x21; replies 0x81):
  // src/Recording.cpp
  // Recording state (camera id = index), guarded by recordMutex.
  void onRecordTick();
  void syncRecordVectorsSize_unsafe(std::size_t n);

  const std::chrono::milliseconds recorderSilenceLimit_;

  rclcpp::TimerBase::SharedPtr recordTicker;

 private:
  void sendRecordingValues_(std::size_t cam, bool active, std::uint32_t seconds);
  void sendRecordingMask_unsafe();

 protected:
  // ---- the disk status watch (reply 0x84): src/DiskStatus.cpp
  // Disk status watch, guarded by diskMutex.
  void refreshDiskStatusSubscriptions();
  void onDiskStatusMsg(int cam, std::shared_ptr<std_msgs::msg::String> msg);
  void publishDiskStatusDv(int cam);
  void publishAllDiskStatusDv();
  void syncRecordingStateFromDiskStatus(int cam, const DiskMetrics& m);
  // Notes that camera `cam`'s recorder is alive; resumes a recording its silence switched off.
  void noteRecorderHeard_(int cam, const DiskMetrics& m);
  void syncDiskVectorsSize_unsafe(std::size_t n);

  // Subscriptions (diskMutex).
  std::vector<rclcpp::Subscription<std_msgs::msg::String>::SharedPtr> diskSubscriptions_;

 private:
  using DiskSubscriptions = std::vector<rclcpp::Subscription<std_msgs::msg::String>::SharedPtr>;

  DiskSubscriptions makeDiskSubscriptions_(const std::vector<std::string>& namespaces);
  void installDiskSubscriptions_(DiskSubscriptions subscriptions);

 protected:
  // ---- the network command and status (item 0x40; reply 0x82): src/Network.cpp
  // Network status and configuration. The host commands run on the host command queue's thread,
  // which publishes their results; the executor only posts them.
  void publishNetworkStatus(const SwString& ip, const SwString& mask, const SwString& gateway,
                            const SwString& dns, const SwString& info, const TraceFlags& trace);
  // Posts a read of the connection's state, published when it comes.
  void fetchAndPublishIpInfo();

  // Host network access (the host command queue's thread only, once constructed).
  platform::NetworkInfoProvider networkInfo_;
  platform::NetworkManagerConfigurator networkConfigurator_;

  rclcpp::TimerBase::SharedPtr ipInfoTimer_;

 private:
  SwString networkConnectionName_() const;
  // Reads the connection's state and publishes it (host command queue's thread).
  void publishConnectionStatus_(const std::string& connection, const TraceFlags& trace);

 protected:
  // ---- the streaming parameter mirror (replies 0x90, 0x91): src/StreamingMirror.cpp
  // Streaming parameter mirror: per camera, the settings its streaming server ("<ns>/RtspServer")
  // holds, reported as device values of item 0x90 + camera id.
  void startStreamingParamWatch();
  void onStreamingParamEvent(const rcl_interfaces::msg::ParameterEvent& event);
  void onStreamingParamSnapshot(const std::string& key, const SwJsonArray& entries);
  void scheduleStreamingInitFetch();
  void onStreamingInitTick();
  void requestMissingStreamingParams(int camId);
  void publishStreamingStatus(int camId);
  void publishAllStreamingStatus();
  std::optional<int> camIdFromFqn(const std::string& fqn) const;
  // The cached parameter client of a remote node; throws what the client library throws for a
  // name it refuses.
  rclcpp::AsyncParametersClient::SharedPtr getParamClient(const std::string& node);

  std::vector<std::uint64_t> streamingConfigSubs;  // executor thread only
  const std::chrono::milliseconds streamingWatchDelay_;

  std::mutex streamingInitMutex;  // guards the initial fetch timer
  rclcpp::TimerBase::SharedPtr streamingInitTimer;
  rclcpp::TimerBase::SharedPtr streamingStatusTimer;
  rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>::SharedPtr streamingEventsSub;

 private:
  // Sends one request through the parameter client of `node` (`send` takes the answer callback
  // and sends). `onDone` runs once on the executor: with the answer, or with an error future
  // when none came within the answer deadline; the client is then released, which withdraws
  // the lost request.
  template <typename ResultT, typename SendT>
  void callParamService_(const std::string& node,
                         const rclcpp::AsyncParametersClient::SharedPtr& client, SendT&& send,
                         std::function<void(const std::shared_future<ResultT>&)> onDone);
  void releaseParamClient_(const std::string& node,
                           const rclcpp::AsyncParametersClient::SharedPtr& client);
  // getParamClient, or null (logged) when the client library refuses the name.
  rclcpp::AsyncParametersClient::SharedPtr paramClientOrNull_(const std::string& node);

  // Streaming mirror: a fetch lists which of the missing settings the server declares, then
  // reads those.
  void startStreamingFetch_(int camId, bool initial, std::chrono::milliseconds serviceWait);
  void onStreamingListed_(int camId, std::uint64_t token, const std::string& node,
                          const std::vector<std::string>& missing,
                          const std::vector<std::string>& asked,
                          const rcl_interfaces::msg::ListParametersResult& listed);
  void endStreamingFetch_(int camId, std::uint64_t token, bool answered);
  // Stores qualifying values (replacing valid ones only when `replace`); true when one changed.
  bool mergeStreamingParams_unsafe(int camId, const std::vector<rclcpp::Parameter>& params,
                                   bool replace, const char* trace, const std::string& source);
  // Reads settings back from the server after a command and mirrors what it holds.
  void refreshStreamingParams_(int camId, const std::string& node,
                               const std::vector<std::string>& canonicals);
  std::size_t dvSubscriberCount_();

 private:
  // ---- the streaming commands (items 0x41-0x44): src/StreamingCommands.cpp
  // What was wrong in a streaming command, for its warning.
  struct StreamingGroupFaults {
    std::string camId;                 // a camId that is not a number
    std::vector<std::string> dropped;  // values that are not integers
  };
  // Streaming commands: the camera id of a group (each other entry goes to `accept`), and the
  // namespace of that camera when the command can be sent (else a warning says why).
  int readStreamingGroup_(const char* command, const Group& group,
                          const std::function<void(const DeviceMessage&)>& accept,
                          StreamingGroupFaults& faults);
  bool streamingTarget_(std::uint32_t item, int camId, std::size_t count, std::string& ns,
                        const StreamingGroupFaults& faults);
  // Items 0x42 and 0x43: keys that each set one integer field of the request.
  template <typename ServiceT, typename FieldsT>
  void handleIntFieldCommand_(std::uint32_t item, const char* command, const char* suffix,
                              const FieldsT& fields, const Group& group);
  template <typename ServiceT, typename FillT>
  void sendStreamingService_(std::uint32_t item, const char* command, int camId,
                             const std::string& ns, const char* suffix,
                             const StreamingValues& collected, FillT&& fill);
  // The camera's streaming protocol as last mirrored; empty when not known.
  std::string mirroredProtocol_(int camId);

 protected:
  // ---- the available algorithm lists (reply 0x85): src/services/handlers_algolist.cpp
  // Available algorithm lists (reply 0x85): asked of every camera's algorithm manager until one
  // answers (at most ten attempts), published once, and sent again to new subscribers.
  void fetchAvailableAlgoListOnce();
  void publishAvailableAlgoList(const std::vector<std::string>& staticNames,
                                const std::vector<std::string>& dynamicNames);
  void resendAvailableAlgoListToNewSubscribers_();

  const std::chrono::milliseconds algoListFetchPeriod_;

  rclcpp::TimerBase::SharedPtr algoListFetchTimer;
  rclcpp::TimerBase::SharedPtr algoListWatchTimer;

 protected:
  // ---- the tracking request, its transactions, and follow-me (items 0x00 to 0x02):
  // src/services/tracking_transaction.cpp, src/services/handlers_tracking.cpp
  // Tracking transactions (item 0x00). Begin, check and end a transaction under trackingMutex;
  // a transaction is current while the generation and the kind it began with are the newest.
  bool beginTrackingReplaceTransaction(const std::string& algorithmName, std::uint64_t& generation);
  std::uint64_t beginTrackingClearTransaction(const std::string& algorithmName,
                                              TrackerEntries& previous,
                                              std::unordered_set<std::string>& trackerNames);
  bool isTrackingTransactionCurrent(std::uint64_t generation, TrackingTransactionState kind);
  void finishTrackingTransaction(std::uint64_t generation, TrackingTransactionState kind);
  bool clearLocalTrackersForTransaction(std::uint64_t generation, TrackingTransactionState kind);
  bool commitTrackingAddResult(std::uint64_t generation, int cam, const std::string& uuid);
  // "numTrackers" and "activatedModes.hasTracker" from the trackers recorded, and the
  // tracking-active indication.
  void publishTrackerStatus();
  // Removes, on every camera, the trackers recorded and every running instance that looks like a
  // tracker; `onComplete` runs once, when every request has been answered, has reached its
  // answer deadline or could not be sent.
  void purgeTrackingInstances(std::uint64_t generation, TrackingTransactionState kind,
                              const std::vector<std::string>& namespaces,
                              const TrackerEntries& previous,
                              const std::unordered_set<std::string>& trackerNames,
                              std::function<void()> onComplete);
  // Removes a tracker that a replace created after it was overtaken; belongs to no transaction.
  void removeStaleTrackerInstance(int cam, const std::string& uuid,
                                  const std::string& removeService, const char* reason);
  void startTrackingClear(const std::string& algorithmName);
  // The dynamic class of the managers' list that a request's algorithm name names, or empty:
  // only such a class becomes a tracker class.
  std::string trackerClassOf_(const std::string& algorithmName);
  // Whether an algorithm switch recorded this instance (a purge leaves it alone).
  bool startedBySwitch_(const std::string& uuid);
  void startTrackingReplace(const TrackingTargetRequest& request);

  // Follow-me: camera, then tracker, then the switch; each step starts from the previous answer.
  void followMeCameraStep_(bool enable, int camId, int trackerId);
  void followMeTrackerStep_(bool enable, int trackerId);
  void followMeSwitchStep_(bool enable);
  // Active gimbal tracking's own word on follow-me: a copy that differs (the tracking node was
  // started again, or this node was) takes it and the operator is told.
  void followFollowMeState_();
  void onFollowMeState_(bool on);
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr followMeStateSub_;

 protected:
  // ---- the algorithm switches (items 0x04-0x06; replies 0x80, 0x83):
  // src/services/handlers_roll_stab.cpp
  // Algorithm switches: one chain of algorithm manager calls per camera of the mask.
  struct AlgoSwitchKind;
  static const AlgoSwitchKind kRollStabSwitch;
  static const AlgoSwitchKind kStabSwitch;
  static const AlgoSwitchKind kDetectionSwitch;
  // Runs `step` (camera id, namespace) for each camera of the mask that `video_ns` names; warns
  // about the others.
  void forEachMaskedCamera_(std::uint32_t mask,
                            const std::function<void(int, const std::string&)>& step);
  // Starts the camera's chain, or, while one runs for that switch and camera, keeps the command
  // as the camera's next (replacing one kept before).
  void requestAlgoSwitch_(const AlgoSwitchKind& kind, int cam, const std::string& ns,
                          const std::string& algo, bool enable);
  // Where every chain ends: starts the camera's next command, if one waits.
  void endAlgoSwitch_(const AlgoSwitchKind& kind, int cam);
  void switchAlgoOnCamera_(const AlgoSwitchKind& kind, int cam, const std::string& ns,
                           const std::string& algo, bool enable);
  void addAlgoInstance_(const AlgoSwitchKind& kind, int cam, const std::string& ns,
                        const std::string& algo);
  void removeAlgoInstance_(const AlgoSwitchKind& kind, int cam, const std::string& ns,
                           const std::string& uuid);
  SwString recordedInstance_(const AlgoSwitchKind& kind, int cam);
  // Records `uuid` for the camera; an empty uuid erases the entry.
  void recordInstance_(const AlgoSwitchKind& kind, int cam, const std::string& uuid);
  void sendAlgoSwitchCamera_(const AlgoSwitchKind& kind, int cam, bool on);
  void sendAlgoSwitchSummary_(const AlgoSwitchKind& kind);
  // At start the managers may already run algorithms of their own configuration: each
  // camera's list is asked (again each period until the camera's manager answers) and what runs
  // is recorded and reported, so that the switches' state is what runs.
  void startRunningAlgoSync_();
  void syncRunningAlgos_();
  // Each period: a recorded tracker its manager no longer lists is dropped and the tracker
  // status sent again.
  void watchTrackers_();
  // Whether a manager's "running_algo" service is up, without waiting for it.
  bool serviceReady_(const SwString& name);

  // The switch chains: one at a time per (switch, camera), with the command that waits for it.
  struct PendingSwitch {
    std::string algo;
    bool enable = false;
  };
  struct SwitchChain {
    bool running = false;
    std::optional<PendingSwitch> next;
  };
  std::map<std::pair<const AlgoSwitchKind*, int>, SwitchChain> switchChains_;
  const std::chrono::milliseconds runningAlgoSyncPeriod_;

  rclcpp::TimerBase::SharedPtr runningSyncTimer_;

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
