// The algorithm manager node: hosts the algorithm plugins of one camera namespace, runs them on
// every received picture and writes their outputs as registry payloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AlgoExecutor.hpp"
#include "AlgoPluginCatalog.hpp"
#include "algomanager/srv/add_algo.hpp"
#include "algomanager/srv/get_algo_config.hpp"
#include "algomanager/srv/get_algo_config_schema.hpp"
#include "algomanager/srv/list_available_plugins.hpp"
#include "algomanager/srv/register_algo_config.hpp"
#include "algomanager/srv/remove_algo.hpp"
#include "algomanager/srv/running_algo.hpp"
#include "node_utility/ConfigurableNode.hpp"
#include "render/SlavePictureTracker.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/u_int64.hpp"

// The node's record of one running algorithm instance.
struct RuntimeAlgoInstance {
  std::string uuid;
  std::string classToken;
  std::string name;
  uint64_t slotIndex = 0;
  BBox roi;
  bool isDynamic = false;
  bool isStartup = false;
  std::shared_ptr<IAlgoPlugin> plugin;
  // Serialises every call into the plugin object, shared with the executor that runs it.
  std::shared_ptr<std::mutex> callMutex;
};

struct ExecutorSlot {
  std::string selector;
  std::regex matcher;  // "re:" selectors only; globs are matched without a regular expression
  bool isRegex = false;
  bool isLiteral = false;
  AlgoExecutor executor;
};

class AlgoManagerNode : public node_utility::ConfigurableNode {
 public:
  explicit AlgoManagerNode(const rclcpp::NodeOptions& options);
  ~AlgoManagerNode() override;

  bool onDeactivateImpl() override;
  bool onCleanupImpl() override;
  bool onShutdownImpl() override;

  // Trimmed, empty and repeated entries dropped, first occurrence kept.
  static std::vector<std::string> normalizeSelectorList(const std::vector<std::string>& list);
  static std::vector<std::string> normalizePluginClassList(const std::vector<std::string>& list);
  // Longest expression a "re:" selector may carry.
  static constexpr size_t kMaxSelectorExpressionLength = 256;
  // Whether a selector accepts a class token, ignoring case: a glob ('*' any run, '?' one
  // character, anything else literal) or, after "re:", an ECMAScript expression that must match
  // the whole token.
  static bool selectorMatches(const std::string& selector, const std::string& classToken);
  // Empty when every selector can be used; else the message for the first one that cannot.
  static std::string validateSelectors(const std::vector<std::string>& selectors);
  static std::string registryNamespaceForTopic(const std::string& topic,
                                               const std::string& nodeNamespace);

  // Read-only views for diagnostics and tests.
  std::vector<RuntimeAlgoInstance> runtimeInstancesSnapshot_() const;
  std::vector<std::string> slotSelectors() const;
  std::vector<AlgoExecutor::BusyFramePolicy> slotPolicies() const;
  std::optional<size_t> slotForClass(const std::string& classToken) const;
  std::vector<std::string> resolvedStartupNames() const;
  bool slaveInputEnabled() const { return slaveInputEnabled_.load(); }
  bool hasMainSubscription() const;
  bool hasSlaveSubscription() const;
  const std::string& providerName() const { return providerName_; }
  std::string pictureRegistryNamespace() const;
  const AlgoPluginCatalog& catalog() const { return catalog_; }
  size_t slotAlgoCount(size_t slot) const;

 private:
  using AddAlgo = algomanager::srv::AddAlgo;
  using RemoveAlgo = algomanager::srv::RemoveAlgo;
  using RunningAlgo = algomanager::srv::RunningAlgo;
  using ListAvailablePlugins = algomanager::srv::ListAvailablePlugins;
  using RegisterAlgoConfig = algomanager::srv::RegisterAlgoConfig;
  using GetAlgoConfig = algomanager::srv::GetAlgoConfig;
  using GetAlgoConfigSchema = algomanager::srv::GetAlgoConfigSchema;

  // Parameters and lifecycle.
  void onDebugChanged_();
  void rebuildCatalog_(bool force);
  void connectIdSub();
  void connectSlaveIdSub();
  void onPictureId(std::unique_ptr<std_msgs::msg::UInt64> msg);
  void onSlavePictureId(std::unique_ptr<std_msgs::msg::UInt64> msg);
  void stopAllExecutors();

  // Slots and reconciliation.
  void buildExecutorSlots();
  void onExecutorRemoval_(const std::vector<std::string>& uuids);
  void rebuildExecutorsAndReconcileRuntime_();

  // Runtime instances and services.
  std::shared_ptr<IAlgoPlugin> instantiateConfiguredPlugin_(const AlgoPluginCatalogEntry& entry);
  std::optional<RuntimeAlgoInstance> makeRuntimeInstance_(std::shared_ptr<IAlgoPlugin> plugin,
                                                          const std::string& classToken,
                                                          uint64_t slotIndex, BBox roi,
                                                          bool isDynamic, bool isStartup) const;
  void refreshStartupPluginNamesFromCatalog_();
  void loadConfiguredStartupPlugins_();
  void refreshProviderContract_();
  void onAddAlgo(const std::shared_ptr<AddAlgo::Request> request,
                 std::shared_ptr<AddAlgo::Response> response);
  void onRemoveAlgo(const std::shared_ptr<RemoveAlgo::Request> request,
                    std::shared_ptr<RemoveAlgo::Response> response);
  void onRunningAlgo(const std::shared_ptr<RunningAlgo::Request> request,
                     std::shared_ptr<RunningAlgo::Response> response);
  void onListPlugins(const std::shared_ptr<ListAvailablePlugins::Request> request,
                     std::shared_ptr<ListAvailablePlugins::Response> response);
  void onRegisterAlgoConfig(const std::shared_ptr<RegisterAlgoConfig::Request> request,
                            std::shared_ptr<RegisterAlgoConfig::Response> response);
  void onGetAlgoConfig(const std::shared_ptr<GetAlgoConfig::Request> request,
                       std::shared_ptr<GetAlgoConfig::Response> response);
  void onGetAlgoConfigSchema(const std::shared_ptr<GetAlgoConfigSchema::Request> request,
                             std::shared_ptr<GetAlgoConfigSchema::Response> response);
  std::optional<std::string> getSchemaForClass(const std::string& className);

  // Parameters (members bound by the base class).
  int interfaceVersion_ = 0;
  std::vector<std::string> executorSelectors_;
  std::vector<std::string> queueAllExecutorSelectors_;
  std::vector<std::string> startupAlgoClassNames_;
  std::string imageTopicIn_;
  std::string imageTopicSlaveIn_;
  std::unordered_map<std::string, std::string> configRegistry_;
  std::string installedAlgoManifestDir_;

  AlgoPluginCatalog catalog_;
  std::vector<std::string> resolvedStartupNames_;

  mutable std::mutex runtimeMutex_;
  std::unordered_map<std::string, RuntimeAlgoInstance> runtimeInstances_;

  mutable std::mutex slotsMutex_;  // guards the slot list against readers on other threads
  std::vector<std::unique_ptr<ExecutorSlot>> slots_;

  mutable std::mutex configRegistryMutex_;

  mutable std::mutex idSubscriptionMutex_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr idSubscription_;
  mutable std::mutex slaveIdSubscriptionMutex_;
  rclcpp::Subscription<std_msgs::msg::UInt64>::SharedPtr slaveIdSubscription_;
  render_node_pkg::SlavePictureTracker tracker_;
  std::atomic<bool> slaveInputEnabled_{false};
  std::atomic<bool> executorsActive_{false};
  std::atomic<int32_t> lastFrameWidth_{0};
  std::atomic<int32_t> lastFrameHeight_{0};
  // Whether the last picture was a test card (the algorithms are told once when that changes).
  std::atomic<bool> onTestCard_{false};
  std::atomic<bool> sawVideo_{false};  // a card after live video is a loss, before it the start
  std::string providerName_ = "AlgoManager";

  rclcpp::Service<RunningAlgo>::SharedPtr runningAlgoService_;
  rclcpp::Service<AddAlgo>::SharedPtr addAlgoService_;
  rclcpp::Service<RemoveAlgo>::SharedPtr removeAlgoService_;
  rclcpp::Service<ListAvailablePlugins>::SharedPtr listPluginsService_;
  rclcpp::Service<RegisterAlgoConfig>::SharedPtr registerConfigService_;
  rclcpp::Service<GetAlgoConfig>::SharedPtr getConfigService_;
  rclcpp::Service<GetAlgoConfigSchema>::SharedPtr getConfigSchemaService_;

  rclcpp::node_interfaces::OnSetParametersCallbackHandle::SharedPtr selectorValidation_;
  struct ShutdownGuard {
    std::mutex mutex;
    AlgoManagerNode* node = nullptr;
  };
  std::shared_ptr<ShutdownGuard> shutdownGuard_;
  rclcpp::OnShutdownCallbackHandle shutdownHook_;
};
