// The render node's shell (parameters, endpoints, construction and teardown), frame intake,
// frame plans and runtime synchronisation, and the five configuration services. The worker side
// (sessions, plugin steps, preprocessing, publication) is in RenderNodeSession.cpp.
#include "RenderNode.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "node_utility/ThreadName.hpp"
#include "rclcpp_components/register_node_macro.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using render_node_pkg::RenderRuntimeTrace;

constexpr char kRegisterApplied[] = "Config enregistrée et appliquée.";
constexpr char kRegisterNotApplied[] = "Config enregistrée (aucune instance active).";
constexpr char kRegisterRefused[] = "config_json doit être un objet/array JSON complet";
constexpr char kConfigMissing[] = "Aucune config enregistrée.";
constexpr char kSchemaMissing[] = "Plugin introuvable ou schema vide.";
constexpr char kFrameIngestType[] = "frame_ingest.v1";

rclcpp::QoS pictureIdSubscriptionQos() {
  rclcpp::QoS qos(rclcpp::KeepLast(32));
  qos.best_effort();
  qos.durability_volatile();
  return qos;
}

rclcpp::QoS pictureIdPublisherQos() {
  rclcpp::QoS qos(rclcpp::KeepLast(10));
  qos.best_effort();
  qos.durability_volatile();
  return qos;
}

// Class tokens in order, each once, empty ones dropped.
std::vector<std::string> normalizePluginClassList(std::vector<std::string> classes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (std::string& entry : classes) {
    std::string token = render_node_pkg::RenderExecutor::normalizeClassToken(std::move(entry));
    if (token.empty() || !taken.insert(token).second) continue;
    out.push_back(std::move(token));
  }
  return out;
}

int clampPoolCount(int value) {
  return std::min(std::max(value, 1), 256);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and teardown

RenderNode::RenderNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("render_gpu", options) {
  nodeNamespace_ = get_namespace();
  if (nodeNamespace_.empty()) nodeNamespace_ = "/";
  pictureExchange_ = std::make_unique<render_node_pkg::RenderPictureExchange>(
      get_logger(), get_clock(), nodeNamespace_);
  telemetry_ = std::make_unique<render_node_pkg::RenderFlowTelemetry>(get_logger());
  // The journal exists only when its folder is named, so that no deployment writes one unasked.
  const char* traceDir = std::getenv("RENDER_RUNTIME_TRACE_DIR");
  if (traceDir && *traceDir)
    trace_ = std::make_unique<RenderRuntimeTrace>(nodeNamespace_, get_name());

  registerConfig<std::string>(imageTopicIn_, "image_topic_in",
                              std::string("core_capture/camera/image"),
                              [this](const std::string& value) {
                                refuseInvalidTopic_("image_topic_in", value);
                                connectIdSub();
                              });
  registerConfig<std::string>(imageTopicOut_, "image_topic_out", std::string("render/image"),
                              [this](const std::string& value) {
                                refuseInvalidTopic_("image_topic_out", value);
                                connectIdPub();
                              });
  registerConfig<bool>(preprocessEnabled_, "preprocess.enabled", false, [this](const bool& value) {
    preprocessEnabledFlag_.store(value);
    preprocessExecutor_->setPreferredClasses(value ? preprocessPluginOrders_
                                                   : std::vector<std::string>{});
  });
  registerConfig<int>(renderPoolCount_, "render_pool_count", 32, [this](const int& value) {
    renderPoolCount_ = clampPoolCount(value);
    pictureExchange_->setRenderPoolCount(renderPoolCount_);
  });
  renderPoolCount_ = clampPoolCount(renderPoolCount_);
  pictureExchange_->setRenderPoolCount(renderPoolCount_);
  registerConfig<std::string>(preprocessImageTopicOut_, "preprocess.image_topic_out",
                              std::string("RenderImage/preprocessed_image"),
                              [this](const std::string& value) {
                                refuseInvalidTopic_("preprocess.image_topic_out", value);
                                connectPreprocessIdPub();
                              });
  registerConfig<std::string>(imageTopicSlaveIn_, "image_topic_slave_in", std::string(),
                              [this](const std::string& value) {
                                refuseInvalidTopic_("image_topic_slave_in", value);
                                {
                                  std::lock_guard<std::mutex> lock(slaveSubMutex_);
                                  slaveTopic_ = value;
                                }
                                slaveTracker_.configure(value, nodeNamespace_);
                                connectSlaveIdSub();
                              });
  registerConfig<int>(slaveMaxAgeMs_, "slave_max_age_ms", 500, [this](const int& value) {
    slaveTracker_.setMaxAge(std::chrono::milliseconds(value));
  });
  slaveTracker_.setMaxAge(std::chrono::milliseconds(slaveMaxAgeMs_));
  registerConfig<int>(maxPending_, "max_pending", 10,
                      [this](const int& value) { queue_.setMaxPending(value); });
  queue_.setMaxPending(maxPending_);
  registerConfig<std::vector<std::string>>(pluginOrders_, "plugin_orders",
                                           std::vector<std::string>{},
                                           [this](const std::vector<std::string>& value) {
                                             pluginOrders_ = normalizePluginClassList(value);
                                             executor_->setPreferredClasses(pluginOrders_);
                                             requestRuntimeSync_(true);
                                           });
  registerConfig<std::vector<std::string>>(
      preprocessPluginOrders_, "preprocess.plugin_orders", std::vector<std::string>{},
      [this](const std::vector<std::string>& value) {
        preprocessPluginOrders_ = normalizePluginClassList(value);
        preprocessExecutor_->setPreferredClasses(preprocessEnabled_ ? preprocessPluginOrders_
                                                                    : std::vector<std::string>{});
      });
  registerConfig<std::unordered_map<std::string, std::string>>(
      configRegistry_, "config_registry_json", std::unordered_map<std::string, std::string>{},
      [this](const std::unordered_map<std::string, std::string>& value) {
        executor_->setConfigRegistry(value);
      });
  registerConfig<std::unordered_map<std::string, std::string>>(
      preprocessConfigRegistry_, "preprocess.config_registry_json",
      std::unordered_map<std::string, std::string>{},
      [this](const std::unordered_map<std::string, std::string>& value) {
        preprocessExecutor_->setConfigRegistry(value);
      });

  runtimeLabel_ = get_name();
  if (runtimeLabel_.empty()) runtimeLabel_ = "RenderImage";
  attachCallback<bool>("private_debug_mode", [this](const bool&) { applyDebugFlag_(); });
  attachCallback<bool>("private_debug_verbeux_mode", [this](const bool&) { applyDebugFlag_(); });
  debugFlag_.store(private_debug_mode || private_debug_verbeux_mode);
  preprocessEnabledFlag_.store(preprocessEnabled_);

  slaveTopic_ = imageTopicSlaveIn_;
  slaveTracker_.configure(imageTopicSlaveIn_, nodeNamespace_);
  connectIdSub();
  connectSlaveIdSub();
  connectIdPub();
  connectPreprocessIdPub();

  registryConsumer_ = std::make_shared<vision::RegistryContractConsumer>(nodeNamespace_);
  refreshSlaveRegistryConsumer_();

  executor_ = std::make_unique<render_node_pkg::RenderExecutor>(get_logger());
  preprocessExecutor_ = std::make_unique<render_node_pkg::ImagePreprocessExecutor>(get_logger());
  const bool debug = debugFlag_.load();
  executor_->setPreferredClasses(pluginOrders_);
  executor_->setConfigRegistry(configRegistry_);
  executor_->setDebugEnabled(debug);
  preprocessExecutor_->setConfigRegistry(preprocessConfigRegistry_);
  preprocessExecutor_->setPreferredClasses(preprocessEnabled_ ? preprocessPluginOrders_
                                                              : std::vector<std::string>{});
  preprocessExecutor_->setDebugEnabled(debug);
  preprocessExecutor_->reloadCatalog();

  frameHistory_ = std::make_shared<render_node_pkg::FrameIdHistory>();
  contractService_ =
      std::make_unique<render_node_pkg::RenderContractService>(registryConsumer_, frameHistory_);
  catalogController_ = std::make_unique<render_node_pkg::RuntimeCatalogController>(
      *executor_, *contractService_, runtimeLabel_);
  catalogController_->reloadCatalog();
  synchronizeRuntimePolicy_();

  {
    std::lock_guard<std::mutex> lock(providerTokenMutex_);
    providerContractsToken_ = contractService_->subscribeProviderContractsChanged(
        [this](uint64_t revision) {
          latestProviderRevision.store(revision);
          requestRuntimeSync_(false);
        },
        false);
  }
  {
    std::lock_guard<std::mutex> lock(payloadTokenMutex_);
    framePayloadToken_ = registryConsumer_->subscribeFramePayloadChanged(
        [this](const vision::RegistryContractConsumer::FramePayloadChangedEvent& event) {
          if (shouldWakeForFramePayloadEvent_(event)) queue_.notifyOne();
        },
        true);
  }

  using std::placeholders::_1;
  using std::placeholders::_2;
  runningPluginsSrv_ = create_service<RunningRender>(
      "~/running_plugins", std::bind(&RenderNode::onRunningRender, this, _1, _2));
  listPluginsSrv_ = create_service<ListAvailableRenderPlugins>(
      "~/list_available_plugins", std::bind(&RenderNode::onListRenderPlugins, this, _1, _2));
  registerConfigSrv_ = create_service<RegisterRenderConfig>(
      "~/register_config", std::bind(&RenderNode::onRegisterRenderConfig, this, _1, _2));
  getConfigSrv_ = create_service<GetRenderConfig>(
      "~/get_config", std::bind(&RenderNode::onGetRenderConfig, this, _1, _2));
  getConfigSchemaSrv_ = create_service<GetRenderConfigSchema>(
      "~/get_config_schema", std::bind(&RenderNode::onGetRenderConfigSchema, this, _1, _2));

  worker_ = std::thread([this] {
    node_utility::nameCurrentThread(node_utility::threadName("render", nodeNamespace_));
    workerLoop_();
  });
  if (trace_) {
    trace_->logEvent("render_node_started", {{"node_name", get_name()},
                                             {"node_namespace", nodeNamespace_},
                                             {"image_topic_in", imageTopicIn_},
                                             {"image_topic_out", imageTopicOut_},
                                             {"image_topic_slave_in", imageTopicSlaveIn_},
                                             {"max_pending", std::to_string(maxPending_)},
                                             {"trace_file_path", trace_->filePath()}});
  }

  configure();
  activate();
}

RenderNode::~RenderNode() {
  if (trace_) trace_->logEvent("render_node_stopping", {});
  // Frames stop arriving before anything they reach is taken down.
  {
    std::lock_guard<std::mutex> lock(inputSubMutex_);
    inputSub_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(slaveSubMutex_);
    slaveSub_.reset();
  }
  slaveTracker_.clear();
  // Tokens are released outside their mutexes: releasing waits for a running callback.
  vision::RegistryContractConsumer::SubscriptionToken providerToken;
  {
    std::lock_guard<std::mutex> lock(providerTokenMutex_);
    providerToken = std::move(providerContractsToken_);
  }
  providerToken.reset();
  vision::RegistryContractConsumer::SubscriptionToken payloadToken;
  {
    std::lock_guard<std::mutex> lock(payloadTokenMutex_);
    payloadToken = std::move(framePayloadToken_);
  }
  payloadToken.reset();

  stopRequested_.store(true);
  queue_.notifyAll();
  if (worker_.joinable()) worker_.join();

  queue_.clearPending();
  activeFrame_.reset();
  queue_.clearActiveFrame();
  getConfigSchemaSrv_.reset();
  getConfigSrv_.reset();
  registerConfigSrv_.reset();
  listPluginsSrv_.reset();
  runningPluginsSrv_.reset();
  std::atomic_store(&framePlan_, FramePlanPtr());

  catalogController_.reset();
  trace_.reset();
  telemetry_.reset();
  pictureExchange_.reset();
  preprocessExecutor_.reset();
  executor_.reset();
  contractService_.reset();
  {
    std::lock_guard<std::mutex> lock(slaveConsumerMutex_);
    slaveRegistryConsumer_.reset();
  }
  registryConsumer_.reset();
  {
    std::lock_guard<std::mutex> lock(preprocessPubMutex_);
    preprocessPub_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(outputPubMutex_);
    outputPub_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Endpoints and settings

bool RenderNode::hasTopicName(const std::string& topic) {
  return topic.find_first_not_of(" \t\r\n") != std::string::npos;
}

void RenderNode::refuseInvalidTopic_(const std::string& parameter, const std::string& topic) const {
  if (!hasTopicName(topic)) return;
  const std::string error = topicNameError(topic);
  // Refused before the working endpoint is released, so it stays as it was.
  if (!error.empty()) throw std::invalid_argument("'" + parameter + "': " + error);
}

bool RenderNode::endpointTopicUsable_(const std::string& topic, const char* parameter,
                                      const char* endpoint) const {
  if (!hasTopicName(topic)) {
    RCLCPP_WARN(get_logger(), "[RenderNode] '%s' is empty: %s disabled", parameter, endpoint);
    return false;
  }
  const std::string error = topicNameError(topic);
  if (!error.empty()) {
    RCLCPP_ERROR(get_logger(), "[RenderNode] '%s': %s: %s disabled", parameter, error.c_str(),
                 endpoint);
    return false;
  }
  return true;
}

void RenderNode::connectIdSub() {
  std::lock_guard<std::mutex> lock(inputSubMutex_);
  inputSub_.reset();
  inputTopic_ = imageTopicIn_;
  if (!endpointTopicUsable_(imageTopicIn_, "image_topic_in", "input subscription")) return;
  inputSub_ = create_subscription<std_msgs::msg::UInt64>(
      imageTopicIn_, pictureIdSubscriptionQos(),
      [this](std::unique_ptr<std_msgs::msg::UInt64> msg) { onMainPictureId(std::move(msg)); });
}

void RenderNode::connectIdPub() {
  std::lock_guard<std::mutex> lock(outputPubMutex_);
  outputPub_.reset();
  outputTopic_ = imageTopicOut_;
  if (!endpointTopicUsable_(imageTopicOut_, "image_topic_out", "output publisher")) return;
  outputPub_ = create_publisher<std_msgs::msg::UInt64>(imageTopicOut_, pictureIdPublisherQos());
  RCLCPP_INFO(get_logger(), "[RenderNode] output publisher ready topic=%s", imageTopicOut_.c_str());
}

void RenderNode::connectPreprocessIdPub() {
  std::lock_guard<std::mutex> lock(preprocessPubMutex_);
  preprocessPub_.reset();
  if (!endpointTopicUsable_(preprocessImageTopicOut_, "preprocess.image_topic_out",
                            "preprocess publisher"))
    return;
  preprocessPub_ =
      create_publisher<std_msgs::msg::UInt64>(preprocessImageTopicOut_, pictureIdPublisherQos());
  RCLCPP_INFO(get_logger(), "[RenderNode] preprocess output publisher ready topic=%s",
              preprocessImageTopicOut_.c_str());
}

bool RenderNode::currentRenderPlanRequiresSlave_() const {
  const FramePlanPtr plan = std::atomic_load(&framePlan_);
  return plan && plan->requiresSlavePicture;
}

bool RenderNode::slaveInputEnabled_() const {
  std::lock_guard<std::mutex> lock(slaveSubMutex_);
  return hasTopicName(slaveTopic_) && currentRenderPlanRequiresSlave_();
}

void RenderNode::connectSlaveIdSub() {
  bool enabled = false;
  {
    // Decided and applied under one lock: the worker (after a synchronisation) and the executor
    // (after a topic change) may both get here.
    std::lock_guard<std::mutex> lock(slaveSubMutex_);
    slaveSub_.reset();
    enabled = hasTopicName(slaveTopic_) && currentRenderPlanRequiresSlave_() &&
              topicNameError(slaveTopic_).empty();
    if (enabled) {
      slaveSub_ = create_subscription<std_msgs::msg::UInt64>(
          slaveTopic_, pictureIdSubscriptionQos(),
          [this](std::unique_ptr<std_msgs::msg::UInt64> msg) { onSlavePictureId(std::move(msg)); });
    }
  }
  if (enabled) {
    refreshSlaveRegistryConsumer_();
    return;
  }
  slaveTracker_.clear();
  std::lock_guard<std::mutex> lock(slaveConsumerMutex_);
  slaveRegistryConsumer_.reset();
}

void RenderNode::refreshSlaveRegistryConsumer_() {
  std::shared_ptr<vision::RegistryContractConsumer> consumer;
  if (slaveInputEnabled_()) {
    const std::string source = slaveTracker_.configuredSourceNamespace();
    if (!source.empty() && source != nodeNamespace_)
      consumer = std::make_shared<vision::RegistryContractConsumer>(source);
  }
  std::lock_guard<std::mutex> lock(slaveConsumerMutex_);
  slaveRegistryConsumer_ = std::move(consumer);
}

std::shared_ptr<vision::RegistryContractConsumer> RenderNode::slaveConsumer_() const {
  std::lock_guard<std::mutex> lock(slaveConsumerMutex_);
  return slaveRegistryConsumer_;
}

bool RenderNode::hasInputSubscription() const {
  std::lock_guard<std::mutex> lock(inputSubMutex_);
  return inputSub_ != nullptr;
}

bool RenderNode::hasSlaveSubscription() const {
  std::lock_guard<std::mutex> lock(slaveSubMutex_);
  return slaveSub_ != nullptr;
}

bool RenderNode::hasOutputPublisher() const {
  std::lock_guard<std::mutex> lock(outputPubMutex_);
  return outputPub_ != nullptr;
}

bool RenderNode::hasPreprocessPublisher() const {
  std::lock_guard<std::mutex> lock(preprocessPubMutex_);
  return preprocessPub_ != nullptr;
}

void RenderNode::applyDebugFlag_() {
  const bool enabled = private_debug_mode || private_debug_verbeux_mode;
  debugFlag_.store(enabled);
  executor_->setDebugEnabled(enabled);
  preprocessExecutor_->setDebugEnabled(enabled);
}

void RenderNode::setFaultProbe(FaultProbe probe) {
  std::lock_guard<std::mutex> lock(faultProbeMutex_);
  faultProbe_ = std::move(probe);
}

void RenderNode::probe_(const char* site) {
  FaultProbe probe;
  {
    std::lock_guard<std::mutex> lock(faultProbeMutex_);
    if (!faultProbe_) return;
    probe = faultProbe_;
  }
  probe(site);
}

bool RenderNode::shouldWakeForFramePayloadEvent_(
    const vision::RegistryContractConsumer::FramePayloadChangedEvent& event) const {
  if (event.frameId == 0 || event.type.empty() || event.type == kFrameIngestType) return false;
  return queue_.activeFrameId() == event.frameId || queue_.hasPendingFrame(event.frameId);
}

void RenderNode::trace_event_(const std::string& event,
                              std::vector<RenderRuntimeTrace::Field> fields) {
  if (trace_) trace_->logEvent(event, fields);
}

// ---------------------------------------------------------------------------------------------
// Intake

void RenderNode::onMainPictureId(std::unique_ptr<std_msgs::msg::UInt64> msg) {
  if (!msg) return;
  const uint64_t id = msg->data;
  // Whatever goes wrong with one id must not leave the executor (it would end the container).
  try {
    std::shared_ptr<vision::VisionPicture> picture =
        vision::VisionPictureRegistry::instance(nodeNamespace_).get(id);
    if (!picture) {
      std::string topic;
      {
        std::lock_guard<std::mutex> lock(inputSubMutex_);
        topic = inputTopic_;
      }
      RCLCPP_WARN_THROTTLE(
          get_logger(), *get_clock(), 2000,
          "source picture missing for id=%lu (source registry ns='%s', input topic='%s')",
          static_cast<unsigned long>(id), nodeNamespace_.c_str(), topic.c_str());
      if (trace_) {
        trace_event_("ingress_source_missing", {{"frame_id", std::to_string(id)},
                                                {"source_namespace", nodeNamespace_},
                                                {"input_topic", topic}});
      }
      return;
    }
    frameHistory_->record(id);
    enqueueFrame_(buildQueuedRenderFrame_(id, std::move(picture)));
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[RenderNode] frame %lu not queued: %s",
                 static_cast<unsigned long>(id), e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "[RenderNode] frame %lu not queued: unknown exception",
                 static_cast<unsigned long>(id));
  }
}

void RenderNode::onSlavePictureId(std::unique_ptr<std_msgs::msg::UInt64> msg) {
  if (msg && slaveInputEnabled_()) slaveTracker_.saveFrame(msg->data);
}

render_node_pkg::QueuedRenderFrame RenderNode::buildQueuedRenderFrame_(
    uint64_t id, std::shared_ptr<vision::VisionPicture> picture) {
  render_node_pkg::QueuedRenderFrame frame;
  frame.enqueued_at = std::chrono::steady_clock::now();
  frame.picture = std::move(picture);
  frame.frame_id = id;
  frame.plan = loadRenderFramePlan_();
  bool slaveTopicCounts = false;
  {
    std::lock_guard<std::mutex> lock(slaveSubMutex_);
    slaveTopicCounts = hasTopicName(slaveTopic_);
  }
  if (frame.plan->requiresSlavePicture && slaveTopicCounts) {
    render_node_pkg::SlavePictureTracker::Candidate candidate =
        slaveTracker_.candidateForMain(frame.enqueued_at);
    if (candidate.found && candidate.pictureId != 0 && candidate.picture) {
      frame.slave_picture = std::move(candidate.picture);
      frame.slave_picture_id = candidate.pictureId;
      frame.slave_source_namespace =
          candidate.sourceNamespace.empty() ? nodeNamespace_ : candidate.sourceNamespace;
    }
  }
  executor_->noteActivePlugins(frame.plan->orderedPlugins);
  if (frame.plan->orderedPlugins.empty() && !pluginOrders_.empty() && debugFlag_.load()) {
    RCLCPP_WARN(get_logger(),
                "[RenderNode] frame %lu admitted with no active render plugins (configured=%zu)",
                static_cast<unsigned long>(id), pluginOrders_.size());
  }
  if (trace_) {
    const render_node_pkg::RenderFramePlan& plan = *frame.plan;
    trace_event_(
        "frame_built",
        {{"frame_id", std::to_string(id)},
         {"policy_version", std::to_string(plan.policyVersion)},
         {"contract_plan_version", std::to_string(plan.contractPlanVersion)},
         {"ordered_plugins", render_node_pkg::joinStrings(plan.orderedPlugins, "|")},
         {"active_consumer_count", std::to_string(plan.activeConsumers.size())},
         {"requires_slave_picture", render_node_pkg::boolString(plan.requiresSlavePicture)},
         {"has_slave_picture", render_node_pkg::boolString(frame.slave_picture != nullptr)},
         {"slave_picture_id", std::to_string(frame.slave_picture_id)}});
  }
  return frame;
}

void RenderNode::enqueueFrame_(render_node_pkg::QueuedRenderFrame frame) {
  const render_node_pkg::RenderSchedulerQueue::EnqueueResult result =
      queue_.enqueue(std::move(frame));
  if (debugFlag_.load() && (result.dropped_frame_id != 0 || result.pipeline_depth >= 2)) {
    RCLCPP_INFO(
        get_logger(),
        "[RENDER_FLOW][QUEUE] enqueued_frame_id=%lu queued_frames=%zu active=%d pipeline_depth=%zu "
        "max_pending=%d dropped_frame_id=%lu",
        static_cast<unsigned long>(result.frame_id), static_cast<size_t>(result.queued_frames),
        result.active ? 1 : 0, static_cast<size_t>(result.pipeline_depth), result.max_pending,
        static_cast<unsigned long>(result.dropped_frame_id));
  }
  if (trace_) {
    trace_event_("frame_queue_enqueued",
                 {{"frame_id", std::to_string(result.frame_id)},
                  {"queued_frames", std::to_string(result.queued_frames)},
                  {"active", render_node_pkg::boolString(result.active)},
                  {"pipeline_depth", std::to_string(result.pipeline_depth)},
                  {"max_pending", std::to_string(result.max_pending)},
                  {"dropped_frame_id", std::to_string(result.dropped_frame_id)}});
  }
}

// ---------------------------------------------------------------------------------------------
// Plans and runtime policy

RenderNode::FramePlanPtr RenderNode::buildRenderFramePlan_() const {
  auto plan = std::make_shared<render_node_pkg::RenderFramePlan>();
  plan->policyVersion = latestProviderRevision.load();
  if (!catalogController_ || !contractService_ || !executor_) return plan;
  // Keys, instances and descriptors from one snapshot, so that a plugin unloaded or reloaded
  // meanwhile cannot shift an instance onto another plugin's key.
  std::unordered_set<std::string> taken;
  for (render_node_pkg::ActiveRenderPlugin& active : executor_->snapshotActivePlugins()) {
    std::string key = render_node_pkg::pluginKeyForConsumer(active.consumer);
    plan->activeConsumers.push_back(std::move(active.consumer));
    if (key.empty() || !taken.insert(key).second) continue;
    plan->orderedPlugins.push_back(std::move(key));
    plan->plugins.push_back(std::move(active.instance));
    if (active.requiresSlavePicture) plan->requiresSlavePicture = true;
  }
  plan->resolvePlan = contractService_->compileResolvePlan(plan->activeConsumers);
  plan->contractPlanVersion = plan->resolvePlan.version;
  return plan;
}

RenderNode::FramePlanPtr RenderNode::loadRenderFramePlan_() {
  FramePlanPtr current = std::atomic_load(&framePlan_);
  if (current && current->policyVersion >= latestProviderRevision.load()) return current;
  try {
    FramePlanPtr plan = buildRenderFramePlan_();
    // A synchronisation that stored its plan meanwhile wins: it may have loaded plugins this
    // plan was built without.
    FramePlanPtr expected = current;
    if (!std::atomic_compare_exchange_strong(&framePlan_, &expected, plan)) return expected;
    return plan;
  } catch (const std::exception& e) {
    RCLCPP_ERROR_THROTTLE(get_logger(), *get_clock(), 2000,
                          "[RenderNode] frame plan not rebuilt: %s", e.what());
  } catch (...) {
    RCLCPP_ERROR_THROTTLE(get_logger(), *get_clock(), 2000,
                          "[RenderNode] frame plan not rebuilt: unknown exception");
  }
  return current ? current : std::make_shared<const render_node_pkg::RenderFramePlan>();
}

void RenderNode::synchronizeRuntimePolicy_() {
  std::lock_guard<std::mutex> sync(runtimeSyncMutex_);
  bool reload = false;
  {
    std::lock_guard<std::mutex> lock(runtimeRequestMutex_);
    reload = reloadCatalogRequested_;
    reloadCatalogRequested_ = false;
  }
  std::string failure;
  try {
    probe_("runtime_sync");
    if (reload) catalogController_->reloadCatalog();
    catalogController_->syncRuntimePolicy(true);
    catalogController_->publishConsumerContract();
    std::atomic_store(&framePlan_, buildRenderFramePlan_());
    connectSlaveIdSub();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    // The previous plan stays; the next request tries again, with the catalog reload if one was
    // asked for.
    if (reload) {
      std::lock_guard<std::mutex> lock(runtimeRequestMutex_);
      reloadCatalogRequested_ = true;
    }
    RCLCPP_ERROR(get_logger(),
                 "[RenderNode] runtime synchronisation failed: %s; keeping the previous frame plan",
                 failure.c_str());
    return;
  }
  if (trace_) {
    trace_event_("runtime_sync_completed",
                 {{"reload_catalog", render_node_pkg::boolString(reload)},
                  {"latest_provider_revision", std::to_string(latestProviderRevision.load())}});
  }
}

void RenderNode::requestRuntimeSync_(bool reloadCatalog) {
  if (reloadCatalog) {
    std::lock_guard<std::mutex> lock(runtimeRequestMutex_);
    reloadCatalogRequested_ = true;
  }
  runtimeSyncRequested_.store(true);
  if (trace_) {
    trace_event_("runtime_sync_requested",
                 {{"reload_catalog", render_node_pkg::boolString(reloadCatalog)},
                  {"latest_provider_revision", std::to_string(latestProviderRevision.load())}});
  }
  queue_.notifyOne();
}

// ---------------------------------------------------------------------------------------------
// Services

bool RenderNode::preprocessHostsClass_(const std::string& cls) const {
  return preprocessExecutor_ && preprocessExecutor_->containsClass(cls);
}

void RenderNode::onRunningRender(const std::shared_ptr<RunningRender::Request>,
                                 std::shared_ptr<RunningRender::Response> response) {
  std::vector<render_node_pkg::PluginRuntimeInfo> running = executor_->listRunning();
  for (render_node_pkg::PluginRuntimeInfo& info : preprocessExecutor_->listRunning())
    running.push_back(std::move(info));
  for (const render_node_pkg::PluginRuntimeInfo& info : running) {
    response->uuids.push_back(info.uuid);
    response->names.push_back(info.name);
    response->classes.push_back(info.className);
    response->libraries.push_back(info.library);
    response->loaded.push_back(info.loaded);
  }
}

void RenderNode::onListRenderPlugins(
    const std::shared_ptr<ListAvailableRenderPlugins::Request>,
    std::shared_ptr<ListAvailableRenderPlugins::Response> response) {
  executor_->listAvailablePlugins(response->libraries, response->classes);
  std::vector<std::string> libraries;
  std::vector<std::string> classes;
  preprocessExecutor_->listAvailablePlugins(libraries, classes);
  response->libraries.insert(response->libraries.end(), libraries.begin(), libraries.end());
  response->classes.insert(response->classes.end(), classes.begin(), classes.end());
}

void RenderNode::onRegisterRenderConfig(
    const std::shared_ptr<RegisterRenderConfig::Request> request,
    std::shared_ptr<RegisterRenderConfig::Response> response) {
  response->num_instances = 0;
  const auto refuse = [&response] {
    response->stored = false;
    response->applied = false;
    response->num_instances = 0;
    response->message = kRegisterRefused;
  };
  // Anything this large is no plugin configuration; refused before it is parsed or stored.
  if (request->config_json.size() > kMaxConfigJsonBytes) {
    refuse();
    return;
  }
  const bool preprocess = preprocessHostsClass_(request->algo_class);
  int applied = 0;
  const bool stored = preprocess ? preprocessExecutor_->storeConfigForClass(
                                       request->algo_class, request->config_json, applied)
                                 : executor_->storeConfigForClass(request->algo_class,
                                                                  request->config_json, applied);
  if (!stored) {
    refuse();
    return;
  }
  // Stored through the base alone, which stores every setting under its own lock.
  const std::unordered_map<std::string, std::string> registry =
      preprocess ? preprocessExecutor_->getConfigRegistry() : executor_->getConfigRegistry();
  updateConfig<std::unordered_map<std::string, std::string>>(
      preprocess ? "preprocess.config_registry_json" : "config_registry_json", registry, true);
  response->stored = true;
  response->num_instances = applied;
  response->applied = applied > 0;
  response->message = applied > 0 ? kRegisterApplied : kRegisterNotApplied;
}

void RenderNode::onGetRenderConfig(const std::shared_ptr<GetRenderConfig::Request> request,
                                   std::shared_ptr<GetRenderConfig::Response> response) {
  const std::optional<std::string> config =
      preprocessHostsClass_(request->algo_class)
          ? preprocessExecutor_->getStoredConfigJson(request->algo_class)
          : executor_->getStoredConfigJson(request->algo_class);
  response->found = config.has_value();
  response->config_json = config ? *config : std::string("{}");
  response->message = config ? "OK" : kConfigMissing;
}

void RenderNode::onGetRenderConfigSchema(
    const std::shared_ptr<GetRenderConfigSchema::Request> request,
    std::shared_ptr<GetRenderConfigSchema::Response> response) {
  const std::optional<std::string> schema =
      preprocessHostsClass_(request->algo_class)
          ? preprocessExecutor_->getSchemaForClass(request->algo_class)
          : executor_->getSchemaForClass(request->algo_class);
  const bool found = schema && !schema->empty();
  response->found = found;
  response->json_schema = found ? *schema : std::string("{}");
  response->message = found ? "OK" : kSchemaMissing;
}

RCLCPP_COMPONENTS_REGISTER_NODE(RenderNode)
