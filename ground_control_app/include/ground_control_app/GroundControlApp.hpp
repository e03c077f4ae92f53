#pragma once
// The ground control node: operator commands arrive as device messages of device 128, are grouped
// by (device, item) and handed to the handler of their item; the handlers drive the other nodes
// through services and answer with device values of device 128.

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

  // Available algorithm lists (reply 0x85): asked of every camera's algorithm manager until one
  // answers (at most ten attempts), published once, and sent again to new subscribers.
  void fetchAvailableAlgoListOnce();
  void publishAvailableAlgoList(const std::vector<std::string>& staticNames,
                                const std::vector<std::string>& dynamicNames);
  void resendAvailableAlgoListToNewSubscribers_();

  // Algorithm switches: one chain of algorithm manager calls per camera of the mask.
  struct AlgoSwitchKind;
  static const AlgoSwitchKind kRollStabSwitch;
  static const AlgoSwitchKind kStabSwitch;
  static const AlgoSwitchKind kDetectionSwitch;
  // The namespace of camera `cam`, or false with the warning "CamId %d out of range ...".
  bool cameraNamespace_(int cam, std::string& ns);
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

  // Recording state (camera id = index), guarded by recordMutex.
  void onRecordTick();
  void syncRecordVectorsSize_unsafe(std::size_t n);

  // Disk status watch, guarded by diskMutex.
  void refreshDiskStatusSubscriptions();
  void onDiskStatusMsg(int cam, std::shared_ptr<std_msgs::msg::String> msg);
  void publishDiskStatusDv(int cam);
  void publishAllDiskStatusDv();
  void syncRecordingStateFromDiskStatus(int cam, const DiskMetrics& m);
  // Notes that camera `cam`'s recorder is alive; resumes a recording its silence switched off.
  void noteRecorderHeard_(int cam, const DiskMetrics& m);
  void syncDiskVectorsSize_unsafe(std::size_t n);

  // The debug settings, taken on the executor for trace lines written on another thread.
  struct TraceFlags {
    bool on = false;
    bool verbose = false;
  };
  TraceFlags traceFlags_() const { return {debugEnabled_(), private_debug_verbeux_mode}; }

  // Network status and configuration. The host commands run on the host command queue's thread,
  // which publishes their results; the executor only posts them.
  void publishNetworkStatus(const SwString& ip, const SwString& mask, const SwString& gateway,
                            const SwString& dns, const SwString& info, const TraceFlags& trace);
  // Posts a read of the connection's state, published when it comes.
  void fetchAndPublishIpInfo();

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
  std::mutex publisherMutex;
  std::mutex trackingStateMutex;
  std::mutex recordMutex;
  std::mutex diskMutex;
  std::mutex clientCacheMutex;
  std::mutex algoListMutex;

  // Rate of the ignored-command warnings, per item (commandWarnMutex_).
  struct CommandWarnGate {
    std::chrono::steady_clock::time_point last;
    std::size_t heldBack = 0;
  };
  std::mutex commandWarnMutex_;
  std::unordered_map<std::uint32_t, CommandWarnGate> commandWarnGates_;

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

  // Tracking indication (trackingStateMutex).
  bool followMeEnabled_ = false;
  // The camera the gimbal tracking node was last told to follow (-1: none yet), reported with
  // the follow-me state so that each camera's state reads as its own.
  int followMeCamId_ = -1;
  bool hasTracker_ = false;

  // Recording (recordMutex).
  std::vector<bool> recordingActive;
  std::vector<std::chrono::steady_clock::time_point> recordingStart;
  std::vector<std::uint32_t> recordingSeconds;
  // The last disk status of each camera's recorder, and whether its recording was switched off
  // because the recorder fell silent (a status saying it records switches it on again).
  std::vector<std::chrono::steady_clock::time_point> recorderHeardAt;
  std::vector<bool> recorderSilenced;
  // A stop asked of each camera's recorder and not yet settled: the recorder says it stopped
  // before it answers, and that is no fault to report.
  std::vector<bool> recordStopAsked;
  // A snapshot asked of the camera's recorder and not answered yet: the next waits for it, so
  // that requests faster than the recorder writes never queue up behind it.
  std::vector<bool> snapshotPending_;

  // Disk status (diskMutex).
  std::vector<DiskMetrics> diskCurrent_;
  std::vector<DiskMetrics> diskPublished_;

  // Host network access (the host command queue's thread only, once constructed).
  platform::NetworkInfoProvider networkInfo_;
  platform::NetworkManagerConfigurator networkConfigurator_;

  // Service clients (clientCacheMutex) and the deadlines of sent requests (callsMutex_).
  std::unordered_map<std::type_index,
                     std::unordered_map<SwString, std::shared_ptr<rclcpp::ClientBase>>>
      clientCache;
  // When each cached client was made (clientCacheMutex): a new client must first be matched with
  // the server by discovery, which can take well over the usual wait on a loaded machine.
  std::unordered_map<const rclcpp::ClientBase*, std::chrono::steady_clock::time_point> clientBorn_;
  std::mutex callsMutex_;
  std::unordered_map<std::uint64_t, rclcpp::TimerBase::SharedPtr> openCalls_;
  std::uint64_t nextCallId_ = 1;
  const std::chrono::milliseconds serviceAnswerDeadline_;
  const std::chrono::milliseconds streamingWatchDelay_;
  const std::chrono::milliseconds newClientServiceWait_;
  const bool warmUpClients_;
  const std::chrono::milliseconds commandWarningInterval_;
  const std::chrono::milliseconds recorderSilenceLimit_;

  // Publishers (publisherMutex), used through the plain publisher interface so that they carry
  // values whatever the lifecycle state.
  rclcpp::Publisher<DeviceMessageArray>::SharedPtr dvPublisher_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr trackingActivePublisher_;
  rclcpp::Publisher<std_msgs::msg::UInt64>::SharedPtr timeUpdatePublisher_;

  // Subscriptions (input: subscriptionMutex; disk: diskMutex).
  rclcpp::Subscription<DeviceMessageArray>::SharedPtr inputSubscription_;
  std::vector<rclcpp::Subscription<std_msgs::msg::String>::SharedPtr> diskSubscriptions_;

  // Streaming mirror (streamingMutex; camera id = index in video_ns).
  std::mutex streamingMutex;
  std::unordered_map<int, StreamingValues> streamingParams;
  std::unordered_map<int, StreamingValues> streamingPublished;  // the clean set last published
  std::unordered_map<int, std::chrono::steady_clock::time_point> streamingRepublishAt;
  // Cameras with a fetch under way, each with the fetch's token: a fetch started for an earlier
  // camera list finds its token gone and drops its answer.
  std::unordered_map<int, std::uint64_t> streamingFetchInFlight;
  std::uint64_t nextStreamingFetch_ = 1;
  // Cameras whose server has answered for every setting it declares.
  std::unordered_set<int> streamingInitDone;
  // Settings a camera's server does not declare: logged once and not asked for again.
  std::unordered_map<int, std::set<std::string>> streamingLacking;
  // The camera list the mirror holds values for.
  std::vector<std::string> streamingNamespaces_;
  std::size_t dvSubscriberCount = 0;
  std::vector<std::uint64_t> streamingConfigSubs;  // executor thread only

  // Available algorithm lists (algoListMutex). The stored dynamic names are those merged, before
  // the forced tracking algorithm masks any.
  bool algoListPublished = false;
  std::size_t algoListFetchAttempts = 0;
  std::vector<std::string> availableStaticAlgoNames;
  std::vector<std::string> availableDynamicAlgoNames;
  std::vector<std::string> shownDynamicAlgoNames;  // as published
  rclcpp::TimerBase::SharedPtr algoListFetchTimer;
  rclcpp::TimerBase::SharedPtr algoListWatchTimer;
  std::size_t algoListSubscriberCount = 0;
  const std::chrono::milliseconds algoListFetchPeriod_;
  const std::chrono::milliseconds runningAlgoSyncPeriod_;

  // Tracking transactions (trackingMutex, taken before localTrackersMutex when both are held).
  // trackerAlgoNames: every class a transaction began with; running instances of these classes
  // count as trackers in a purge.
  std::mutex trackingMutex;
  TrackingTransactionState trackingState = TrackingTransactionState::None;
  std::uint64_t trackingGeneration = 0;
  std::unordered_set<std::string> trackerAlgoNames;

  // Algorithm instances this node knows to run, camera id -> uuid (never empty), and the
  // trackers it created; all under localTrackersMutex, held for one lookup, update or scan only.
  std::mutex localTrackersMutex;
  std::unordered_map<int, SwString> localStabInstances;
  std::unordered_map<int, SwString> localDetectionInstances;
  std::unordered_map<int, SwString> localRollStabInstances;
  std::unordered_map<int, std::string> localTrackers;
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

  // Parameter clients of other nodes, created on first use (paramClientsMutex).
  std::mutex paramClientsMutex;
  std::unordered_map<std::string, rclcpp::AsyncParametersClient::SharedPtr> paramClients;

  // Timers, released first.
  rclcpp::TimerBase::SharedPtr recordTicker;
  rclcpp::TimerBase::SharedPtr ipInfoTimer_;
  rclcpp::TimerBase::SharedPtr startupTimer_;
  rclcpp::TimerBase::SharedPtr runningSyncTimer_;
  std::set<int> runningSynced_;      // cameras whose list was read (localTrackersMutex)
  std::set<int> runningAsked_;       // cameras with a question under way (localTrackersMutex)
  std::set<int> trackerWatchAsked_;  // cameras whose tracker is being asked about (same)
  std::mutex streamingInitMutex;     // guards the initial fetch timer
  rclcpp::TimerBase::SharedPtr streamingInitTimer;
  rclcpp::TimerBase::SharedPtr streamingStatusTimer;
  rclcpp::Subscription<rcl_interfaces::msg::ParameterEvent>::SharedPtr streamingEventsSub;

 private:
  using DiskSubscriptions = std::vector<rclcpp::Subscription<std_msgs::msg::String>::SharedPtr>;

  void onVideoNsChanged_(const std::vector<std::string>& list);
  DiskSubscriptions makeDiskSubscriptions_(const std::vector<std::string>& namespaces);
  void installDiskSubscriptions_(DiskSubscriptions subscriptions);
  SwString networkConnectionName_() const;
  // Reads the connection's state and publishes it (host command queue's thread).
  void publishConnectionStatus_(const std::string& connection, const TraceFlags& trace);
  void sendRecordingValues_(std::size_t cam, bool active, std::uint32_t seconds);
  void sendRecordingMask_unsafe();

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
  // Runs nmcli off the executor. Its jobs use the host layer and the publishers, so it is the last
  // member (gone first if construction fails) and the destructor stops it before anything else.
  std::unique_ptr<ground_control::HostCommandQueue> hostCommands_;
};

// ---- service call templates ----------------------------------------------------------------

template <typename ServiceT>
std::shared_ptr<rclcpp::Client<ServiceT>> GroundControlApp::getClient(const SwString& name) {
  std::lock_guard<std::mutex> lock(clientCacheMutex);
  auto& byName = clientCache[std::type_index(typeid(ServiceT))];
  const auto found = byName.find(name);
  if (found != byName.end()) {
    // Only this function stores under ServiceT's key, so the cast is sound.
    return std::static_pointer_cast<rclcpp::Client<ServiceT>>(found->second);
  }
  if (debugEnabled_()) debugLine_(__FILE__, __LINE__, "[getClient] création client sur " + name);
  auto client = create_client<ServiceT>(name, rmw_qos_profile_services_default);
  byName.emplace(name, client);
  clientBorn_.emplace(client.get(), std::chrono::steady_clock::now());
  return client;
}

template <typename ServiceT>
std::chrono::milliseconds GroundControlApp::serviceWait_(
    const std::shared_ptr<rclcpp::Client<ServiceT>>& client) {
  constexpr std::chrono::milliseconds kServiceWait(300);
  std::chrono::steady_clock::time_point born;
  {
    std::lock_guard<std::mutex> lock(clientCacheMutex);
    const auto found = clientBorn_.find(client.get());
    if (found == clientBorn_.end()) return kServiceWait;
    born = found->second;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      born + newClientServiceWait_ - std::chrono::steady_clock::now());
  return std::max(kServiceWait, left);
}

template <typename ServiceT, typename FillT, typename AnswerT>
bool GroundControlApp::callService(const SwString& name, FillT&& fill, AnswerT&& onAnswer) {
  std::shared_ptr<rclcpp::Client<ServiceT>> client;
  try {
    client = getClient<ServiceT>(name);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Service %s refused: %s", name.c_str(), e.what());
    return false;
  }
  if (!client->wait_for_service(serviceWait_(client))) {
    RCLCPP_ERROR(get_logger(), "Service %s unavailable", name.c_str());
    return false;
  }
  auto request = std::make_shared<typename ServiceT::Request>();
  fill(*request);
  // Through one callable type per service, so that the sending code is compiled once per service
  // type rather than once per call site.
  using Answer = std::function<void(const typename rclcpp::Client<ServiceT>::SharedFuture&)>;
  return sendWithDeadline_<ServiceT>(name, client, std::move(request),
                                     Answer(std::forward<AnswerT>(onAnswer)));
}

template <typename ServiceT, typename AnswerT>
bool GroundControlApp::sendWithDeadline_(const SwString& name,
                                         const std::shared_ptr<rclcpp::Client<ServiceT>>& client,
                                         std::shared_ptr<typename ServiceT::Request> request,
                                         AnswerT&& onAnswer) {
  using ClientT = rclcpp::Client<ServiceT>;
  using Response = typename ServiceT::Response;
  // Shared by the answer path and the deadline path; whichever closes the call first uses it.
  auto answer = std::make_shared<std::decay_t<AnswerT>>(std::forward<AnswerT>(onAnswer));
  const std::uint64_t id = openCall_();
  std::int64_t requestId = 0;
  try {
    requestId = client
                    ->async_send_request(request,
                                         [this, id, answer](typename ClientT::SharedFuture future) {
                                           if (closeCall_(id)) (*answer)(future);
                                         })
                    .request_id;
  } catch (const std::exception& e) {
    closeCall_(id);
    RCLCPP_ERROR(get_logger(), "Service %s: request not sent: %s", name.c_str(), e.what());
    return false;
  }
  std::weak_ptr<ClientT> weakClient = client;
  const long long limitMs = static_cast<long long>(serviceAnswerDeadline_.count());
  armCallDeadline_(id, [this, id, answer, weakClient, requestId, name, limitMs] {
    if (!closeCall_(id)) return;
    // Withdrawn, so that a late answer finds nothing and the client keeps nothing pending.
    if (auto c = weakClient.lock()) c->remove_pending_request(requestId);
    RCLCPP_WARN(get_logger(), "Service %s: no answer within %lld ms", name.c_str(), limitMs);
    (*answer)(failedAnswer_<Response>("no answer from " + name + " within " +
                                      std::to_string(limitMs) + " ms"));
  });
  return true;
}

template <typename ResponseT>
std::shared_ptr<ResponseT> GroundControlApp::answerOf(
    const std::shared_future<std::shared_ptr<ResponseT>>& future, std::string* reason) {
  std::string why;
  std::shared_ptr<ResponseT> response;
  if (!future.valid()) {
    why = "no answer";
  } else {
    try {
      response = future.get();
      if (!response) why = "empty answer";
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "no answer";
    }
  }
  if (reason) *reason = why;
  return response;
}

template <typename ResponseT>
std::shared_future<std::shared_ptr<ResponseT>> GroundControlApp::failedAnswer_(
    const std::string& reason) {
  std::promise<std::shared_ptr<ResponseT>> promise;
  promise.set_exception(std::make_exception_ptr(std::runtime_error(reason)));
  return promise.get_future().share();
}
