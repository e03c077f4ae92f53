// The render node: takes every picture id of its input topic, lets the preprocess plugins work on
// the picture, runs the render plugins of the frame's plan on a copy-on-write output picture
// while waiting, within each producer's budget, for the payloads they need, and publishes the id
// of the composed picture (the received id when no plugin drew).
//
// Threads: the executor's (subscriptions, services, parameter callbacks), the imaging layer's
// dispatcher (payload and contract events) and the one render worker. They meet in the scheduler
// queue, the atomic current plan and the executors' own locks; what the worker reads of the
// settings are copies kept under the endpoint mutexes or in atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ImagePreprocessExecutor.hpp"
#include "RenderContractService.hpp"
#include "RenderExecutor.hpp"
#include "RenderFlowTelemetry.hpp"
#include "RenderPictureExchange.hpp"
#include "RenderRuntimeTrace.hpp"
#include "RenderSchedulerQueue.hpp"
#include "RenderSession.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"
#include "render/SlavePictureTracker.hpp"
#include "render_node_pkg/srv/get_render_config.hpp"
#include "render_node_pkg/srv/get_render_config_schema.hpp"
#include "render_node_pkg/srv/list_available_render_plugins.hpp"
#include "render_node_pkg/srv/register_render_config.hpp"
#include "render_node_pkg/srv/running_render.hpp"
#include "std_msgs/msg/u_int64.hpp"

class RenderNode : public node_utility::ConfigurableNode {
 public:
  using FramePlanPtr = std::shared_ptr<const render_node_pkg::RenderFramePlan>;
  // Called at "runtime_sync" (start of a synchronisation) and "session" (each step of a render
  // session) on the worker: what it throws, the node must survive. For tests.
  using FaultProbe = std::function<void(const char* site)>;

  // Larger configuration texts are refused by "~/register_config".
  static constexpr size_t kMaxConfigJsonBytes = 256 * 1024;

  explicit RenderNode(const rclcpp::NodeOptions& options);
  ~RenderNode() override;

  // A topic name counts when it holds a character other than blank, tab, CR and LF.
  static bool hasTopicName(const std::string& topic);

  bool shouldWakeForFramePayloadEvent_(
      const vision::RegistryContractConsumer::FramePayloadChangedEvent& event) const;
  uint64_t queueDepthSnapshot_() const { return queue_.pipelineDepth(); }
  render_node_pkg::RenderQueueSnapshot queueStatsSnapshot_() const { return queue_.stats(); }

  // Views for diagnostics and tests.
  FramePlanPtr currentPlan() const { return std::atomic_load(&framePlan_); }
  int32_t renderPoolCount() const { return pictureExchange_->renderPoolCount(); }
  int32_t queueMaxPending() const { return queue_.maxPending(); }
  bool hasInputSubscription() const;
  bool hasSlaveSubscription() const;
  bool hasOutputPublisher() const;
  bool hasPreprocessPublisher() const;
  size_t keptOutputCount() const { return pictureExchange_->keptPublishedCount(); }
  std::string slaveSourceNamespace() const { return slaveTracker_.configuredSourceNamespace(); }
  std::string traceFilePath() const { return trace_ ? trace_->filePath() : std::string(); }
  bool debugEnabled() const { return debugFlag_.load(); }
  void setFaultProbe(FaultProbe probe);

 private:
  using RunningRender = render_node_pkg::srv::RunningRender;
  using ListAvailableRenderPlugins = render_node_pkg::srv::ListAvailableRenderPlugins;
  using RegisterRenderConfig = render_node_pkg::srv::RegisterRenderConfig;
  using GetRenderConfig = render_node_pkg::srv::GetRenderConfig;
  using GetRenderConfigSchema = render_node_pkg::srv::GetRenderConfigSchema;
  using IdPublisher = rclcpp_lifecycle::LifecyclePublisher<std_msgs::msg::UInt64>;
  using IdSubscription = rclcpp::Subscription<std_msgs::msg::UInt64>;
  using Session = render_node_pkg::ActiveRenderFrame;

  // Shell (endpoints, parameters).
  void connectIdSub();
  void connectSlaveIdSub();
  void connectIdPub();
  void connectPreprocessIdPub();
  void refreshSlaveRegistryConsumer_();
  bool slaveInputEnabled_() const;
  bool currentRenderPlanRequiresSlave_() const;
  void applyDebugFlag_();
  void refuseInvalidTopic_(const std::string& parameter, const std::string& topic) const;
  // False, with the warning or error naming the parameter, when the topic cannot be used.
  bool endpointTopicUsable_(const std::string& topic, const char* parameter,
                            const char* endpoint) const;
  std::shared_ptr<vision::RegistryContractConsumer> slaveConsumer_() const;
  void probe_(const char* site);

  // Intake.
  void onMainPictureId(std::unique_ptr<std_msgs::msg::UInt64> msg);
  void onSlavePictureId(std::unique_ptr<std_msgs::msg::UInt64> msg);
  render_node_pkg::QueuedRenderFrame buildQueuedRenderFrame_(
      uint64_t id, std::shared_ptr<vision::VisionPicture> picture);
  void enqueueFrame_(render_node_pkg::QueuedRenderFrame frame);

  // Plan and runtime policy.
  FramePlanPtr buildRenderFramePlan_() const;
  FramePlanPtr loadRenderFramePlan_();
  void synchronizeRuntimePolicy_();
  void requestRuntimeSync_(bool reloadCatalog);

  // Sessions (worker thread).
  void workerLoop_();
  bool admitNextFrame_();
  std::unique_ptr<Session> beginSession_(render_node_pkg::QueuedRenderFrame frame);
  void startSession_(Session& session);
  bool advanceActiveSession_();
  bool refreshSessionResolve_(Session& session);
  void updateSessionContextFromResolve_(Session& session);
  int64_t effectiveWaitBudget_(const Session& session) const;
  bool waitForSchedulerEventOrDeadline_(uint64_t seenEvents);
  bool finishActiveSessionIfTerminal_();
  void recoverFromSessionFault_(const std::string& what);
  bool executeNextPlugin_(Session& session, bool forced);
  void runPreprocessForSession_(Session& session);
  void publishPreprocessedId_(uint64_t id);
  void publishCompletedSession_(Session& session);
  void publishOutputId_(uint64_t frameId, uint64_t outputId);
  std::shared_ptr<vision::VisionPicturePool> ensureRenderOutputPool_(
      const std::shared_ptr<vision::VisionPicture>& picture);
  std::shared_ptr<vision::VisionPicture> materializeSourcePicture_(const std::string& ns,
                                                                   uint64_t id);
  uint64_t publishPictureInLocalRegistry_(uint64_t frameId,
                                          const std::shared_ptr<vision::VisionPicture>& picture);
  // Registers the copy `make` gives; the registry id, or `frameId` when there is no copy or
  // making it throws ("failed to materialize <what> for frame ...").
  uint64_t registerCopy_(uint64_t frameId, const char* what,
                         const std::function<std::shared_ptr<vision::VisionPicture>()>& make,
                         std::shared_ptr<vision::VisionPicture>& copy);
  static void releaseMappingCache_(RenderContext& context);

  // Services.
  void onRunningRender(const std::shared_ptr<RunningRender::Request> request,
                       std::shared_ptr<RunningRender::Response> response);
  void onListRenderPlugins(const std::shared_ptr<ListAvailableRenderPlugins::Request> request,
                           std::shared_ptr<ListAvailableRenderPlugins::Response> response);
  void onRegisterRenderConfig(const std::shared_ptr<RegisterRenderConfig::Request> request,
                              std::shared_ptr<RegisterRenderConfig::Response> response);
  void onGetRenderConfig(const std::shared_ptr<GetRenderConfig::Request> request,
                         std::shared_ptr<GetRenderConfig::Response> response);
  void onGetRenderConfigSchema(const std::shared_ptr<GetRenderConfigSchema::Request> request,
                               std::shared_ptr<GetRenderConfigSchema::Response> response);
  bool preprocessHostsClass_(const std::string& cls) const;

  void trace_event_(const std::string& event,
                    std::vector<render_node_pkg::RenderRuntimeTrace::Field> fields);

  // Parameters (members bound by the base class, written on the executor thread).
  std::string imageTopicIn_;
  std::string imageTopicSlaveIn_;
  std::string imageTopicOut_;
  std::string preprocessImageTopicOut_;
  bool preprocessEnabled_ = false;
  int renderPoolCount_ = 32;
  int maxPending_ = 10;
  int slaveMaxAgeMs_ = 500;  // a second-camera picture older than this is not inset
  std::vector<std::string> pluginOrders_;
  std::vector<std::string> preprocessPluginOrders_;
  std::unordered_map<std::string, std::string> configRegistry_;
  std::unordered_map<std::string, std::string> preprocessConfigRegistry_;

  // What other threads read of the settings.
  std::atomic<bool> preprocessEnabledFlag_{false};
  std::atomic<bool> debugFlag_{false};

  // Endpoints, each with the topic it was made for.
  mutable std::mutex inputSubMutex_;
  mutable std::mutex slaveSubMutex_;
  mutable std::mutex outputPubMutex_;
  mutable std::mutex preprocessPubMutex_;
  std::shared_ptr<IdSubscription> inputSub_;
  std::string inputTopic_;
  std::shared_ptr<IdSubscription> slaveSub_;
  std::string slaveTopic_;
  std::shared_ptr<IdPublisher> outputPub_;
  std::string outputTopic_;
  std::shared_ptr<IdPublisher> preprocessPub_;

  std::atomic<bool> stopRequested_{false};
  std::thread worker_;
  render_node_pkg::RenderSchedulerQueue queue_;
  std::unique_ptr<Session> activeFrame_;

  std::mutex providerTokenMutex_;
  std::mutex payloadTokenMutex_;
  vision::RegistryContractConsumer::SubscriptionToken providerContractsToken_;
  vision::RegistryContractConsumer::SubscriptionToken framePayloadToken_;
  std::atomic<uint64_t> latestProviderRevision{0};
  std::shared_ptr<vision::RegistryContractConsumer> registryConsumer_;
  mutable std::mutex slaveConsumerMutex_;
  std::shared_ptr<vision::RegistryContractConsumer> slaveRegistryConsumer_;
  render_node_pkg::SlavePictureTracker slaveTracker_;
  std::shared_ptr<render_node_pkg::FrameIdHistory> frameHistory_;
  std::unique_ptr<render_node_pkg::RenderContractService> contractService_;

  std::string nodeNamespace_;
  std::string runtimeLabel_ = "RenderImage";
  std::unique_ptr<render_node_pkg::RenderExecutor> executor_;
  std::unique_ptr<render_node_pkg::ImagePreprocessExecutor> preprocessExecutor_;
  std::unique_ptr<render_node_pkg::RenderPictureExchange> pictureExchange_;
  std::unique_ptr<render_node_pkg::RenderFlowTelemetry> telemetry_;
  std::unique_ptr<render_node_pkg::RenderRuntimeTrace> trace_;
  std::unique_ptr<render_node_pkg::RuntimeCatalogController> catalogController_;
  FramePlanPtr framePlan_;

  rclcpp::Service<RunningRender>::SharedPtr runningPluginsSrv_;
  rclcpp::Service<ListAvailableRenderPlugins>::SharedPtr listPluginsSrv_;
  rclcpp::Service<RegisterRenderConfig>::SharedPtr registerConfigSrv_;
  rclcpp::Service<GetRenderConfig>::SharedPtr getConfigSrv_;
  rclcpp::Service<GetRenderConfigSchema>::SharedPtr getConfigSchemaSrv_;

  std::mutex runtimeRequestMutex_;
  bool reloadCatalogRequested_ = false;
  std::atomic<bool> runtimeSyncRequested_{false};
  std::mutex runtimeSyncMutex_;

  std::mutex faultProbeMutex_;
  FaultProbe faultProbe_;
};
