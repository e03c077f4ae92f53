/*
 * Hosts algorithm plugins and feeds them the pictures whose ids arrive on a topic. The catalogue
 * says which classes exist, the executor selectors say which slot runs a class, and the runtime
 * instances record what is running. A change of version, startup list or selectors rebuilds the
 * slots and puts the surviving plugin objects back into them. When the catalogue changes, the
 * order is catalogue, startup names, then executors, as each step reads the result of the one
 * before. slotsMutex_ guards the slots and runtimeMutex_ the instance records; the code takes
 * these two one at a time.
 */
#include "algomanager_node.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "AlgoFrameStateWriter.hpp"
#include "node_utility/StoredPluginConfig.hpp"
#include "SwString.h"
#include "rclcpp/contexts/default_context.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/TestCardMark.hpp"
#include "vision/VisionPicture.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

// Reply texts of the configuration services. onRegisterAlgoConfig picks one of the first two by
// whether a running instance took the configuration.
constexpr char kRegisterApplied[] = "Config enregistrée et appliquée.";
constexpr char kRegisterNotApplied[] = "Config enregistrée (aucune instance en cours).";
constexpr char kGetConfigMissing[] = "Aucune config enregistrée pour cette classe.";
constexpr char kSchemaMissing[] = "Plugin introuvable ou schema vide.";

// Best effort means a lost id is not sent again, and volatile means a new subscription gets no ids
// from before it existed. Up to 32 ids can wait if the callback falls behind.
rclcpp::QoS pictureIdQos() {
  rclcpp::QoS qos(rclcpp::KeepLast(32));
  qos.best_effort();
  qos.durability_volatile();
  return qos;
}

bool isBlank(const std::string& text) {
  return SwString(text).trimmed().empty();
}

// Round half away from zero, saturating at the 32-bit limits; NaN gives 0.
int64_t roundScaled(float fraction, int32_t size) {
  const double product = static_cast<double>(fraction) * static_cast<double>(size);
  if (std::isnan(product)) return 0;
  const double rounded = std::round(product);
  // The limits are tested while the number is still a double, because converting an out-of-range
  // double to an integer is undefined. A fraction of 0.5 on a size of 1921 gives 960.5 and rounds
  // to 961.
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int64_t>(rounded);
}

// The upper bound is applied last and would win if low exceeded high. The callers pass 0 as low
// and a high that is meant to be 0 or more.
int32_t clampTo(int64_t value, int64_t low, int64_t high) {
  return static_cast<int32_t>(std::min(std::max(value, low), high));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static helpers

std::vector<std::string> AlgoManagerNode::normalizeSelectorList(
    const std::vector<std::string>& list) {
  // Trims the entries and drops blanks and repeats, keeping the first occurrence: {" * ", "", "*"}
  // becomes {"*"}. Order is preserved because it decides which slot gets a class when several
  // selectors match.
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    const std::string trimmed = SwString(entry).trimmed();
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(trimmed);
  }
  return out;
}

std::vector<std::string> AlgoManagerNode::normalizePluginClassList(
    const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    // Duplicates are compared after normalization, so two spellings that give the same token leave
    // one entry.
    const std::string token = AlgoPluginCatalog::normalizeClassToken(entry);
    if (token.empty() || std::find(out.begin(), out.end(), token) != out.end()) continue;
    out.push_back(token);
  }
  return out;
}

namespace {

// Changes the letters A to Z and no other byte, so the result does not depend on the process
// locale.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole-text glob match ignoring ASCII case: '*' any run (also empty), '?' one character,
// everything else literal. Backtracks only to the last '*': no recursion, and time bounded by
// the product of the two lengths. Class names hold no line breaks, so the wildcards match any
// character.
bool globMatches(const std::string& glob, const std::string& text) {
  size_t p = 0, t = 0;
  size_t star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < glob.size() && glob[p] == '*') {
      // Remembers the star and the text position, and first tries to let the star stand for
      // nothing.
      star = p++;
      resume = t;
    } else if (p < glob.size() && (glob[p] == '?' || lowerAscii(glob[p]) == lowerAscii(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it. For
      // "*ab" on "aab", the first try matches "a" and fails on the second "a"; the star then takes
      // one "a" and "ab" matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < glob.size() && glob[p] == '*') ++p;
  // The text is used up here, so the match holds only if nothing but stars was left in the
  // pattern.
  return p == glob.size();
}

// The prefix is compared at position 0 and is case-sensitive: "RE:x" is treated as a glob.
bool isRegexSelector(const std::string& selector) {
  return selector.rfind("re:", 0) == 0;
}

// The expression of a "re:" selector, compiled; the reason when it cannot be used. The standard
// library's regular expressions recurse per element of the pattern, so the length of an
// expression (a parameter anyone on the bus may set) is bounded before it is compiled.
std::string compileRegexSelector(const std::string& selector, std::regex& out) {
  // Drops the three characters of "re:", so the length limit applies to the expression alone.
  const std::string expression = selector.substr(3);
  if (expression.size() > AlgoManagerNode::kMaxSelectorExpressionLength) {
    return "executor selector '" + selector.substr(0, 40) + "...' has an expression of " +
           std::to_string(expression.size()) + " characters, more than " +
           std::to_string(AlgoManagerNode::kMaxSelectorExpressionLength);
  }
  try {
    // The icase flag gives expressions the same indifference to case that globs have.
    out = std::regex(expression, std::regex::icase | std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return "executor selector '" + selector + "' is not a valid regular expression: " + e.what();
  }
  // An empty string means success, here and in validateSelectors.
  return std::string();
}

}  // namespace

// The expression must cover the whole class token: "re:stab" does not match "VideoStab", but
// "re:.*stab" does. An expression that cannot be used matches nothing. slotForClass uses the
// matcher compiled with the slot instead of compiling on each call.
bool AlgoManagerNode::selectorMatches(const std::string& selector, const std::string& classToken) {
  if (!isRegexSelector(selector)) return globMatches(selector, classToken);
  std::regex expression;
  return compileRegexSelector(selector, expression).empty() &&
         std::regex_match(classToken, expression);
}

// Returns the reason for the first unusable selector, or an empty string if there is none. Globs
// are skipped because any text is a valid glob.
std::string AlgoManagerNode::validateSelectors(const std::vector<std::string>& selectors) {
  for (const std::string& selector : normalizeSelectorList(selectors)) {
    if (!isRegexSelector(selector)) continue;
    std::regex expression;
    const std::string error = compileRegexSelector(selector, expression);
    if (!error.empty()) return error;
  }
  return std::string();
}

std::string AlgoManagerNode::registryNamespaceForTopic(const std::string& topic,
                                                       const std::string& nodeNamespace) {
  return render_node_pkg::SlavePictureTracker::resolveSourceNamespace_(topic, nodeNamespace);
}

// ---------------------------------------------------------------------------------------------
// Construction, parameters, lifecycle

AlgoManagerNode::AlgoManagerNode(const rclcpp::NodeOptions& options)
    : node_utility::ConfigurableNode("algo_manager", options) {
  // Executors hold worker threads that call back into this node: stop them when the process
  // shuts down, before the container tears the node down.
  // The hook runs on the thread that shuts the context down, possibly while the container is
  // destroying this node: the guard lets the destructor wait for a running hook and disarm it.
  shutdownGuard_ = std::make_shared<ShutdownGuard>();
  shutdownGuard_->node = this;
  // The hook holds the shared guard and not the node, so a hook that runs after the destructor
  // still finds a valid mutex and a null node pointer.
  shutdownHook_ = rclcpp::contexts::get_global_default_context()->add_on_shutdown_callback(
      [guard = shutdownGuard_]() {
        // The lock is held through the stop, which is what makes the destructor wait until a
        // running hook has finished with the node.
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->node) guard->node->stopAllExecutors();
      });

  attachCallback<bool>("private_debug_mode", [this](const bool&) { onDebugChanged_(); });
  attachCallback<bool>("private_debug_verbeux_mode", [this](const bool&) { onDebugChanged_(); });

  // A new version changes which classes are compatible, so the catalogue is rebuilt by force
  // before the startup names and the executors are derived from it.
  registerConfig<int>(interfaceVersion_, "interface_version", 0, [this](const int& value) {
    interfaceVersion_ = std::max(0, value);
    catalog_.setInterfaceVersion(interfaceVersion_);
    rebuildCatalog_(true);
    refreshStartupPluginNamesFromCatalog_();
    rebuildExecutorsAndReconcileRuntime_();
  });
  registerConfig<std::vector<std::string>>(
      startupAlgoClassNames_, "startup_algo_class_names", std::vector<std::string>{},
      [this](const std::vector<std::string>& value) {
        // The names are normalized before refreshStartupPluginNamesFromCatalog_ resolves them. The
        // rebuild that follows drops startup instances no longer listed and starts the missing
        // ones.
        startupAlgoClassNames_ = normalizePluginClassList(value);
        catalog_.setInterfaceVersion(interfaceVersion_);
        rebuildCatalog_(false);
        refreshStartupPluginNamesFromCatalog_();
        rebuildExecutorsAndReconcileRuntime_();
      });
  // Each selector gets its own executor slot. With the default order, a class containing "stab"
  // goes to the first slot and the others to "*"; the reverse order would send them all to "*".
  registerConfig<std::vector<std::string>>(executorSelectors_, "executor_selectors",
                                           std::vector<std::string>{"*stab*", "*"},
                                           [this](const std::vector<std::string>& value) {
                                             // Checked again here for values that reached the
                                             // member without the set-request check.
                                             const std::string error = validateSelectors(value);
                                             if (!error.empty()) throw std::invalid_argument(error);
                                             executorSelectors_ = normalizeSelectorList(value);
                                             rebuildExecutorsAndReconcileRuntime_();
                                           });
  // Entries are compared with the executor selectors as text and are not matched as patterns, so
  // an entry has an effect only if the same selector is also in that list.
  registerConfig<std::vector<std::string>>(
      queueAllExecutorSelectors_, "queue_all_executor_selectors",
      std::vector<std::string>{"*stab*"}, [this](const std::vector<std::string>& value) {
        queueAllExecutorSelectors_ = normalizeSelectorList(value);
        rebuildExecutorsAndReconcileRuntime_();
      });
  registerConfig<std::string>(imageTopicIn_, "image_topic_in",
                              std::string("/core_capture/camera/image"),
                              [this](const std::string&) { connectIdSub(); });
  registerConfig<std::string>(imageTopicSlaveIn_, "image_topic_slave_in", std::string(),
                              [this](const std::string& value) {
                                // The tracker must switch namespace before the new subscription
                                // delivers ids, or they would be looked up in the old one.
                                tracker_.configure(value, get_namespace());
                                connectSlaveIdSub();
                              });
  // There is no change callback: a stored configuration is read when a plugin is created, and
  // onRegisterAlgoConfig applies new ones to running instances itself.
  registerConfig<std::unordered_map<std::string, std::string>>(
      configRegistry_, "config_registry_json", std::unordered_map<std::string, std::string>{});
  // Where installed-algorithm manifests are read; takes effect at the next catalogue rebuild.
  registerConfig<std::string>(installedAlgoManifestDir_, "installed_algo_manifest_dir",
                              std::string(AlgoPluginLoadGate::kDefaultManifestDir),
                              [this](const std::string& value) { catalog_.setManifestDir(value); });

  // An invalid "re:" selector is refused with its reason before anything is torn down, so the
  // running algorithms stay as they are. Added after the base's callback, so it runs first.
  selectorValidation_ =
      add_on_set_parameters_callback([this](const std::vector<rclcpp::Parameter>& params) {
        rcl_interfaces::msg::SetParametersResult result;
        result.successful = true;
        for (const rclcpp::Parameter& p : params) {
          if (p.get_name() != "executor_selectors") continue;
          // Reading a parameter as a string array throws if it has another type, so such values
          // are passed over here.
          if (p.get_type() != rclcpp::ParameterType::PARAMETER_STRING_ARRAY) continue;
          const std::string error = validateSelectors(p.as_string_array());
          if (!error.empty()) {
            RCLCPP_ERROR(get_logger(), "[AlgoManager] %s; executors left unchanged", error.c_str());
            // A single bad selector list makes the whole set request fail, including the other
            // parameters in it.
            result.successful = false;
            result.reason = error;
          }
        }
        return result;
      });

  providerName_ = get_name();
  if (providerName_.empty()) providerName_ = "AlgoManager";

  tracker_.configure(imageTopicSlaveIn_, get_namespace());
  connectIdSub();
  connectSlaveIdSub();

  // Brings the members into the same form the callbacks give them before anything is built from
  // them.
  interfaceVersion_ = std::max(0, interfaceVersion_);
  executorSelectors_ = normalizeSelectorList(executorSelectors_);
  queueAllExecutorSelectors_ = normalizeSelectorList(queueAllExecutorSelectors_);
  startupAlgoClassNames_ = normalizePluginClassList(startupAlgoClassNames_);

  // The directory and version have to reach the catalogue before the rebuild that uses them.
  // Startup names are then resolved against the new catalogue, and the slots and startup instances
  // come last.
  catalog_.setManifestDir(installedAlgoManifestDir_);
  catalog_.setInterfaceVersion(interfaceVersion_);
  rebuildCatalog_(true);
  refreshStartupPluginNamesFromCatalog_();
  rebuildExecutorsAndReconcileRuntime_();

  using std::placeholders::_1;
  using std::placeholders::_2;
  // The "~/" prefix places each service under this node's own name, so several managers can run
  // side by side.
  runningAlgoService_ = create_service<RunningAlgo>(
      "~/running_algo", std::bind(&AlgoManagerNode::onRunningAlgo, this, _1, _2));
  addAlgoService_ =
      create_service<AddAlgo>("~/add_algo", std::bind(&AlgoManagerNode::onAddAlgo, this, _1, _2));
  removeAlgoService_ = create_service<RemoveAlgo>(
      "~/remove_algo", std::bind(&AlgoManagerNode::onRemoveAlgo, this, _1, _2));
  listPluginsService_ = create_service<ListAvailablePlugins>(
      "~/list_available_plugins", std::bind(&AlgoManagerNode::onListPlugins, this, _1, _2));
  registerConfigService_ = create_service<RegisterAlgoConfig>(
      "~/register_config", std::bind(&AlgoManagerNode::onRegisterAlgoConfig, this, _1, _2));
  getConfigService_ = create_service<GetAlgoConfig>(
      "~/get_config", std::bind(&AlgoManagerNode::onGetAlgoConfig, this, _1, _2));
  getConfigSchemaService_ = create_service<GetAlgoConfigSchema>(
      "~/get_config_schema", std::bind(&AlgoManagerNode::onGetAlgoConfigSchema, this, _1, _2));

  // Both lifecycle transitions run from the constructor, once the slots, subscriptions and
  // services exist.
  configure();
  activate();
}

// Clearing the pointer under the guard waits for a running hook and makes a later one do nothing.
// After that the hook can be removed and the executors stopped without the two stops overlapping.
AlgoManagerNode::~AlgoManagerNode() {
  {
    std::lock_guard<std::mutex> lock(shutdownGuard_->mutex);
    shutdownGuard_->node = nullptr;
  }
  if (auto context = rclcpp::contexts::get_global_default_context()) {
    context->remove_on_shutdown_callback(shutdownHook_);
  }
  stopAllExecutors();
}

// Deactivation, cleanup and shutdown each stop the executors. Repeating the stop is harmless, as
// slots_ is empty after the first. The records in runtimeInstances_ are left in place.
bool AlgoManagerNode::onDeactivateImpl() {
  stopAllExecutors();
  return true;
}

bool AlgoManagerNode::onCleanupImpl() {
  stopAllExecutors();
  return true;
}

bool AlgoManagerNode::onShutdownImpl() {
  stopAllExecutors();
  return true;
}

// Either flag turns debugging on. This reaches existing slots; buildExecutorSlots applies the same
// test to new ones.
void AlgoManagerNode::onDebugChanged_() {
  const bool enabled = private_debug_mode || private_debug_verbeux_mode;
  std::lock_guard<std::mutex> lock(slotsMutex_);
  for (const auto& slot : slots_) slot->executor.setDebugEnabled(enabled);
}

void AlgoManagerNode::rebuildCatalog_(bool force) {
  try {
    catalog_.rebuild(get_logger(), force);
  } catch (const std::exception& e) {
    // The catalogue keeps its previous contents.
    RCLCPP_ERROR(get_logger(), "[AlgoManager] plugin discovery failed: %s", e.what());
  }
}

std::string AlgoManagerNode::pictureRegistryNamespace() const {
  return registryNamespaceForTopic(imageTopicIn_, get_namespace());
}

void AlgoManagerNode::connectIdSub() {
  std::lock_guard<std::mutex> lock(idSubscriptionMutex_);
  // The old subscription is dropped before the topic is checked, so clearing the parameter really
  // stops the input.
  idSubscription_.reset();
  if (isBlank(imageTopicIn_)) {
    RCLCPP_WARN(get_logger(),
                "[AlgoManager] 'image_topic_in' is empty: input subscription disabled");
    return;
  }
  idSubscription_ = create_subscription<std_msgs::msg::UInt64>(
      imageTopicIn_, pictureIdQos(),
      [this](std::unique_ptr<std_msgs::msg::UInt64> msg) { onPictureId(std::move(msg)); });
}

// The slave stream is subscribed to only while a running plugin has an output declaration with
// flag set and a topic is configured. It must therefore be called again whenever the set of
// instances or the topic changes.
void AlgoManagerNode::connectSlaveIdSub() {
  bool needed = false;
  for (const RuntimeAlgoInstance& instance : runtimeInstancesSnapshot_()) {
    if (!instance.plugin) continue;
    try {
      std::unique_lock<std::mutex> call;
      // This is the mutex handed to the executor with the plugin through addAlgo. Holding it for
      // the call keeps other holders out of the plugin; a plugin that throws here is treated as
      // not needing the stream.
      if (instance.callMutex) call = std::unique_lock<std::mutex>(*instance.callMutex);
      for (const AlgoOutputDeclaration& declaration : instance.plugin->getOutputDeclarations()) {
        if (declaration.flag) needed = true;
      }
    } catch (...) {}
    if (needed) break;
  }
  if (needed && !isBlank(imageTopicSlaveIn_)) {
    // Enabled before the subscription exists, because onSlavePictureId discards ids while the flag
    // is off.
    slaveInputEnabled_ = true;
    std::lock_guard<std::mutex> lock(slaveIdSubscriptionMutex_);
    slaveIdSubscription_.reset();
    slaveIdSubscription_ = create_subscription<std_msgs::msg::UInt64>(
        imageTopicSlaveIn_, pictureIdQos(),
        [this](std::unique_ptr<std_msgs::msg::UInt64> msg) { onSlavePictureId(std::move(msg)); });
  } else {
    // The flag goes off first so that a callback arriving now stores nothing, and the history is
    // emptied last so that no old picture is paired when the stream returns.
    slaveInputEnabled_ = false;
    {
      std::lock_guard<std::mutex> lock(slaveIdSubscriptionMutex_);
      slaveIdSubscription_.reset();
    }
    tracker_.clear();
  }
}

bool AlgoManagerNode::hasMainSubscription() const {
  std::lock_guard<std::mutex> lock(idSubscriptionMutex_);
  return idSubscription_ != nullptr;
}

bool AlgoManagerNode::hasSlaveSubscription() const {
  std::lock_guard<std::mutex> lock(slaveIdSubscriptionMutex_);
  return slaveIdSubscription_ != nullptr;
}

void AlgoManagerNode::onSlavePictureId(std::unique_ptr<std_msgs::msg::UInt64> msg) {
  if (msg && slaveInputEnabled_) tracker_.saveFrame(msg->data);
}

void AlgoManagerNode::onPictureId(std::unique_ptr<std_msgs::msg::UInt64> msg) {
  if (!msg) return;
  const uint64_t id = msg->data;
  // The message carries just an id. The picture is looked up in the registry of the namespace
  // derived from the topic, and an id not found there ends the work for this frame.
  std::shared_ptr<vision::VisionPicture> picture =
      vision::VisionPictureRegistry::instance(pictureRegistryNamespace()).get(id);
  if (!picture) {
    RCLCPP_WARN(get_logger(), "Unknown VisionPicture id=%lu", static_cast<unsigned long>(id));
    return;
  }
  // A test card shows no scene: what a detector, tracker or stabiliser made of it would go out
  // as targets and corrections of a view nobody sees.
  const bool testCard = vision::isTestCard(*picture);
  // The exchange returns the previous state, so a message is logged when the state changes and not
  // for each picture.
  if (onTestCard_.exchange(testCard) != testCard) {
    if (testCard && sawVideo_) {
      RCLCPP_WARN(get_logger(),
                  "[AlgoManager] the camera's video is lost (it sends its test card): the "
                  "algorithms skip its pictures until its video is back");
    } else if (testCard) {
      // The start, before the camera (or the simulator) delivers: the capture has said why.
      RCLCPP_INFO(get_logger(),
                  "[AlgoManager] no video from the camera yet (it sends its test card): the "
                  "algorithms skip its pictures until its video comes");
    } else {
      RCLCPP_INFO(get_logger(), "[AlgoManager] the camera's video %s: the algorithms run again",
                  sawVideo_ ? "is back" : "has started");
    }
  }
  // Set after the messages above, which need the old value to tell video that has started from
  // video that is back.
  if (!testCard) sawVideo_ = true;
  if (testCard) {
    // The render waits for the stabiliser's correction of each picture: told at once that none
    // comes, it draws the card at the camera's rate.
    std::lock_guard<std::mutex> lock(slotsMutex_);
    for (const auto& slot : slots_) {
      if (slot->executor.algoCount() > 0) slot->executor.skipFrame(id, "test_card");
    }
    return;
  }
  AlgoFrameContext context;
  context.frameId = id;
  context.picture = picture;
  if (slaveInputEnabled_) {
    const auto candidate = tracker_.candidateForMain(std::chrono::steady_clock::now());
    if (candidate.found && candidate.pictureId != 0 && candidate.picture) {
      context.hasSlave = true;
      context.slavePicture = candidate.picture;
    }
  }
  // Remembered for onAddAlgo, which scales its fractional region by them. Test cards have already
  // returned above, so the size is that of a real picture.
  lastFrameWidth_ = static_cast<int32_t>(picture->width());
  lastFrameHeight_ = static_cast<int32_t>(picture->height());
  std::lock_guard<std::mutex> lock(slotsMutex_);
  for (const auto& slot : slots_) {
    // Slots without algorithms are passed over. The lock keeps a rebuild from replacing the slots
    // during the loop.
    if (slot->executor.algoCount() > 0) slot->executor.submitFrame(context);
  }
}

void AlgoManagerNode::stopAllExecutors() {
  // Cleared first, so that a removal report arriving during the stop is ignored by
  // onExecutorRemoval_ and the instance records survive for a rebuild.
  executorsActive_ = false;
  std::vector<std::unique_ptr<ExecutorSlot>> old;
  {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    for (const auto& slot : slots_)
      slot->executor.setRemovalCallback(AlgoExecutor::RemovalCallback());
    // The slots are moved out under the lock and destroyed after it is released, so waiting for
    // running cycles does not hold up other users of slotsMutex_.
    old.swap(slots_);
  }
  old.clear();  // waits for the cycles in flight
}

// ---------------------------------------------------------------------------------------------
// Slots and reconciliation

void AlgoManagerNode::buildExecutorSlots() {
  // Stops the old executors before new ones are made, so the same plugin is not driven by two of
  // them. The new slots are prepared aside and put in place in one step under the lock.
  stopAllExecutors();
  const bool debug = private_debug_mode || private_debug_verbeux_mode;
  std::vector<std::unique_ptr<ExecutorSlot>> built;
  for (const std::string& selector : executorSelectors_) {
    auto slot = std::make_unique<ExecutorSlot>();
    slot->selector = selector;
    slot->isRegex = isRegexSelector(selector);
    // A literal selector has no wildcard and is not an expression; slotForClass prefers it over
    // patterns.
    slot->isLiteral = !slot->isRegex && selector.find_first_of("*?") == std::string::npos;
    if (slot->isRegex) {
      const std::string error = compileRegexSelector(selector, slot->matcher);
      if (!error.empty()) {
        // Only a value read from the configuration files can get here (set requests are checked).
        RCLCPP_ERROR(get_logger(), "[AlgoManager] %s; selector ignored", error.c_str());
        // The skipped selector leaves no gap, so a slot index is a position in slots_ and not
        // necessarily in executorSelectors_.
        continue;
      }
    }
    slot->executor.setExecutorName(selector);
    slot->executor.setRegistryContext(get_namespace(), providerName_);
    slot->executor.setDebugEnabled(debug);
    const bool queues =
        std::find(queueAllExecutorSelectors_.begin(), queueAllExecutorSelectors_.end(), selector) !=
        queueAllExecutorSelectors_.end();
    // A selector listed for queuing, such as "*stab*" by default, gets the queuing policy and the
    // others skip frames while busy.
    slot->executor.setBusyFramePolicy(queues ? AlgoExecutor::QueueWhenBusy
                                             : AlgoExecutor::SkipWhenBusy);
    // The callback refers to this node. stopAllExecutors clears it before the slots are destroyed.
    slot->executor.setRemovalCallback(
        [this](std::vector<std::string> uuids) { onExecutorRemoval_(uuids); });
    built.push_back(std::move(slot));
  }
  {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    slots_ = std::move(built);
  }
  // From here on, removal reports count again.
  executorsActive_ = true;
}

// Literal selectors are tried first and need an exact match, including case; after that the first
// matching slot in list order wins. With {"*", "foo"}, class "foo" gets slot 1 and "bar" gets slot
// 0. The index can go stale once the lock is released, so callers compare it with the slot count
// again before use.
std::optional<size_t> AlgoManagerNode::slotForClass(const std::string& classToken) const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]->isLiteral && slots_[i]->selector == classToken) return i;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    const ExecutorSlot& slot = *slots_[i];
    if (slot.isRegex ? std::regex_match(classToken, slot.matcher)
                     : globMatches(slot.selector, classToken)) {
      return i;
    }
  }
  return std::nullopt;
}

std::vector<std::string> AlgoManagerNode::slotSelectors() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  std::vector<std::string> out;
  for (const auto& slot : slots_) out.push_back(slot->selector);
  return out;
}

std::vector<AlgoExecutor::BusyFramePolicy> AlgoManagerNode::slotPolicies() const {
  std::vector<AlgoExecutor::BusyFramePolicy> out;
  std::lock_guard<std::mutex> lock(slotsMutex_);
  for (const auto& slot : slots_) {
    // The same text comparison as in buildExecutorSlots, made against the current list and not
    // read from the executors.
    const bool queues =
        std::find(queueAllExecutorSelectors_.begin(), queueAllExecutorSelectors_.end(),
                  slot->selector) != queueAllExecutorSelectors_.end();
    out.push_back(queues ? AlgoExecutor::QueueWhenBusy : AlgoExecutor::SkipWhenBusy);
  }
  return out;
}

size_t AlgoManagerNode::slotAlgoCount(size_t slot) const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  // An index beyond the end counts as an empty slot.
  return slot < slots_.size() ? slots_[slot]->executor.algoCount() : 0;
}

std::vector<std::string> AlgoManagerNode::resolvedStartupNames() const {
  return resolvedStartupNames_;
}

// Removes the records of algorithms an executor has dropped. It must not take slotsMutex_, which
// onRemoveAlgo holds while it asks an executor to stop an algorithm.
void AlgoManagerNode::onExecutorRemoval_(const std::vector<std::string>& uuids) {
  if (!executorsActive_) return;
  bool erased = false;
  for (const std::string& uuid : uuids) {
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    // The erase stands on the left of the test so that it runs for each uuid. The other way round,
    // the first success would skip the remaining ones.
    erased = runtimeInstances_.erase(uuid) > 0 || erased;
  }
  if (!erased) return;
  // Runs after runtimeMutex_ is released, because both calls lock it again to take their
  // snapshots.
  refreshProviderContract_();
  connectSlaveIdSub();
}

// Carries running plugins over to new slots. The same plugin objects are added again, so they keep
// their uuid and state. An instance is dropped if its class left the catalogue, if it is a startup
// instance no longer configured, or if no slot accepts it.
void AlgoManagerNode::rebuildExecutorsAndReconcileRuntime_() {
  const std::vector<RuntimeAlgoInstance> snapshot = runtimeInstancesSnapshot_();
  buildExecutorSlots();
  {
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    runtimeInstances_.clear();
  }
  for (RuntimeAlgoInstance instance : snapshot) {
    const auto entry = catalog_.entryForClass(instance.classToken);
    if (!entry) {
      RCLCPP_WARN(get_logger(),
                  "[AlgoManager] dropping runtime instance '%s' of class '%s' because it is no "
                  "longer compatible "
                  "with the plugin catalog",
                  instance.uuid.c_str(), instance.classToken.c_str());
      continue;
    }
    if (instance.isStartup) {
      const std::string token = AlgoPluginCatalog::normalizeClassToken(entry->classToken);
      // This relies on resolvedStartupNames_ being current, which is why the startup names are
      // refreshed before this method when the catalogue or the list changes.
      if (token.empty() || std::find(resolvedStartupNames_.begin(), resolvedStartupNames_.end(),
                                     token) == resolvedStartupNames_.end()) {
        RCLCPP_WARN(get_logger(),
                    "[AlgoManager] dropping startup instance '%s' of class '%s' because it is no "
                    "longer configured",
                    instance.uuid.c_str(), entry->classToken.c_str());
        continue;
      }
    }
    const auto slot = slotForClass(entry->classToken);
    if (!slot) {
      RCLCPP_WARN(get_logger(),
                  "[AlgoManager] dropping runtime instance '%s' of class '%s' because no executor "
                  "accepts it",
                  instance.uuid.c_str(), instance.classToken.c_str());
      continue;
    }
    // The loop works on a copy, whose class, slot and dynamic flag are updated here before it is
    // stored. onRemoveAlgo and onRegisterAlgoConfig depend on the new slot index.
    instance.classToken = entry->classToken;
    instance.slotIndex = *slot;
    instance.isDynamic = entry->isDynamic;
    if (!instance.callMutex) instance.callMutex = std::make_shared<std::mutex>();
    {
      std::lock_guard<std::mutex> lock(slotsMutex_);
      if (*slot < slots_.size())
        slots_[*slot]->executor.addAlgo(instance.plugin, instance.roi, instance.callMutex);
    }
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    runtimeInstances_[instance.uuid] = instance;
  }
  // Comes after the survivors are recorded, since it starts just the startup classes that have no
  // instance yet. The contract and the slave subscription then reflect the final set.
  loadConfiguredStartupPlugins_();
  refreshProviderContract_();
  connectSlaveIdSub();
}

// ---------------------------------------------------------------------------------------------
// Runtime instances

std::vector<RuntimeAlgoInstance> AlgoManagerNode::runtimeInstancesSnapshot_() const {
  // The copies share the plugin and its call mutex with the originals. Callers can thus make slow
  // plugin calls without holding runtimeMutex_.
  std::lock_guard<std::mutex> lock(runtimeMutex_);
  std::vector<RuntimeAlgoInstance> out;
  out.reserve(runtimeInstances_.size());
  for (const auto& item : runtimeInstances_) out.push_back(item.second);
  return out;
}

// Creates a plugin and gives it its stored configuration, if there is one. The result is null if
// creation fails or throws, so callers need to test just the pointer.
std::shared_ptr<IAlgoPlugin> AlgoManagerNode::instantiateConfiguredPlugin_(
    const AlgoPluginCatalogEntry& entry) {
  try {
    std::shared_ptr<IAlgoPlugin> plugin = catalog_.createSharedInstance(entry.classToken);
    if (!plugin) {
      RCLCPP_ERROR(get_logger(), "Instantiation failed for %s", entry.classToken.c_str());
      return nullptr;
    }
    std::string stored;
    bool found = false;
    {
      // The registry mutex is taken before the settings lock here and in the configuration
      // services. Taking them in the opposite order elsewhere could deadlock.
      std::lock_guard<std::mutex> lock(configRegistryMutex_);
      const auto settings = settingsLock();  // set requests store it on another thread
      const auto it = configRegistry_.find(entry.classToken);
      if (it != configRegistry_.end()) {
        stored = it->second;
        found = true;
      }
    }
    // The separate flag tells a stored empty text from no entry at all. The plugin is called after
    // both locks are released.
    if (found) {
      const std::string json = node_utility::decodeStoredPluginConfig(stored);
      try {
        plugin->setConfig(json);
      } catch (...) {
        // A stored configuration the plugin refuses leaves it on its defaults.
      }
    }
    return plugin;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Instantiation failed for %s: %s", entry.classToken.c_str(),
                 e.what());
  } catch (...) {
    RCLCPP_ERROR(get_logger(), "Instantiation failed for %s", entry.classToken.c_str());
  }
  return nullptr;
}

// Builds the record that ties a plugin to its slot, region and call mutex. A missing or throwing
// getName falls back to the class token, but an empty uuid is refused because records are keyed by
// it and executors find algorithms through it.
std::optional<RuntimeAlgoInstance> AlgoManagerNode::makeRuntimeInstance_(
    std::shared_ptr<IAlgoPlugin> plugin, const std::string& classToken, uint64_t slotIndex,
    BBox roi, bool isDynamic, bool isStartup) const {
  if (!plugin) return std::nullopt;
  RuntimeAlgoInstance record;
  record.classToken = classToken;
  record.slotIndex = slotIndex;
  record.roi = roi;
  record.isDynamic = isDynamic;
  record.isStartup = isStartup;
  record.callMutex = std::make_shared<std::mutex>();
  try {
    record.uuid = plugin->getUuid();
  } catch (...) {
    record.uuid.clear();
  }
  try {
    record.name = plugin->getName();
  } catch (...) {
    record.name.clear();
  }
  if (record.name.empty()) record.name = classToken;
  if (record.uuid.empty()) {
    RCLCPP_ERROR(get_logger(), "[AlgoManager] plugin instance of class '%s' returned an empty uuid",
                 classToken.c_str());
    return std::nullopt;
  }
  record.plugin = std::move(plugin);
  return record;
}

void AlgoManagerNode::refreshStartupPluginNamesFromCatalog_() {
  std::vector<std::string> resolved;
  for (const std::string& name : startupAlgoClassNames_) {
    const std::string token = catalog_.resolveClassToken(name);
    if (token.empty()) {
      RCLCPP_WARN(get_logger(),
                  "[AlgoManager] startup algo '%s' not found in the compatible plugin catalog",
                  name.c_str());
      continue;
    }
    const auto entry = catalog_.entryForClass(token);
    // Dynamic plugins are not started automatically; they can still be added through onAddAlgo.
    if (entry && entry->isDynamic) {
      RCLCPP_WARN(get_logger(),
                  "[AlgoManager] startup algo '%s' ignored because the plugin is dynamic",
                  token.c_str());
      continue;
    }
    // Two configured names can resolve to the same class, and one startup instance per class is
    // wanted.
    if (std::find(resolved.begin(), resolved.end(), token) == resolved.end())
      resolved.push_back(token);
  }
  resolvedStartupNames_ = std::move(resolved);
}

void AlgoManagerNode::loadConfiguredStartupPlugins_() {
  std::vector<std::string> running;
  for (const RuntimeAlgoInstance& instance : runtimeInstancesSnapshot_()) {
    if (instance.isStartup) running.push_back(instance.classToken);
  }
  for (const std::string& token : resolvedStartupNames_) {
    // Compared by class, so a startup instance that survived a rebuild is not started twice.
    // Instances added by request do not count.
    if (std::find(running.begin(), running.end(), token) != running.end()) continue;
    const auto entry = catalog_.entryForClass(token);
    if (!entry) continue;
    const auto slot = slotForClass(entry->classToken);
    if (!slot) {
      RCLCPP_WARN(get_logger(),
                  "[AlgoManager] startup class '%s' is compatible but no executor accepts it",
                  entry->classToken.c_str());
      continue;
    }
    std::shared_ptr<IAlgoPlugin> plugin = instantiateConfiguredPlugin_(*entry);
    if (!plugin) continue;
    auto record =
        makeRuntimeInstance_(plugin, entry->classToken, *slot, BBox{}, entry->isDynamic, true);
    if (!record) continue;
    {
      std::lock_guard<std::mutex> lock(slotsMutex_);
      if (*slot < slots_.size())
        slots_[*slot]->executor.addAlgo(record->plugin, record->roi, record->callMutex);
    }
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    runtimeInstances_[record->uuid] = *record;
  }
}

// Writes the list of outputs the running plugins declare. It is put together from scratch on each
// call, between beginRefresh and commit, so it has to run after any change to the instances.
void AlgoManagerNode::refreshProviderContract_() {
  if (providerName_.empty()) return;
  const std::vector<RuntimeAlgoInstance> snapshot = runtimeInstancesSnapshot_();
  vision::RegistryContractProvider provider(get_namespace(), providerName_);
  provider.beginRefresh();
  for (const RuntimeAlgoInstance& instance : snapshot) {
    if (!instance.plugin) continue;
    std::vector<AlgoOutputDeclaration> declarations;
    std::string producer;
    try {
      std::unique_lock<std::mutex> call;
      // The call mutex covers all three plugin calls, and the copied results are used after it is
      // released.
      if (instance.callMutex) call = std::unique_lock<std::mutex>(*instance.callMutex);
      producer = instance.plugin->getUuid();
      if (producer.empty()) producer = instance.plugin->getName();
      declarations = instance.plugin->getOutputDeclarations();
    } catch (const std::exception& e) {
      RCLCPP_ERROR(get_logger(), "[AlgoManager] getOutputDeclarations() failed for '%s' (%s): %s",
                   instance.name.c_str(), instance.classToken.c_str(), e.what());
      // A plugin that throws is left out of the contract, and the others are still written.
      continue;
    } catch (...) {
      RCLCPP_ERROR(get_logger(), "[AlgoManager] getOutputDeclarations() failed for '%s' (%s)",
                   instance.name.c_str(), instance.classToken.c_str());
      continue;
    }
    // The identifier is the uuid, or the name if the uuid is empty, cleaned for use in a key. The
    // key then combines provider, producer and output type.
    const std::string producerId = algo_executor::sanitizePathToken(producer);
    for (const AlgoOutputDeclaration& declaration : declarations) {
      if (declaration.type.empty()) continue;
      const std::string key =
          algo_executor::makeFrameOutputKey(providerName_, producerId, declaration.type);
      provider.upsertFrameOutput(
          instance.name, instance.uuid, declaration.type, key, declaration.count_a,
          declaration.count_a != 0 ? key : std::string(), declaration.count_b);
    }
  }
  if (!provider.commit(true)) {
    RCLCPP_WARN(get_logger(), "[AlgoManager] failed writing provider contract in '%s'",
                RegistryInterface::defaultContractsOutputDir().c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Algorithm services

void AlgoManagerNode::onAddAlgo(const std::shared_ptr<AddAlgo::Request> request,
                                std::shared_ptr<AddAlgo::Response> response) {
  // An empty uuid is the failure answer. It stays empty on each early return below.
  response->algo_uuid.clear();
  const auto entry = catalog_.entryForClass(request->class_name);
  if (!entry) return;
  const auto slot = slotForClass(entry->classToken);
  if (!slot) {
    RCLCPP_WARN(get_logger(), "[AlgoManager] class '%s' is known but no executor accepts it",
                entry->classToken.c_str());
    return;
  }
  std::shared_ptr<IAlgoPlugin> plugin = instantiateConfiguredPlugin_(*entry);
  if (!plugin) return;

  // The request gives the region as fractions of the latest video picture.
  const int32_t W = lastFrameWidth_;
  const int32_t H = lastFrameHeight_;
  BBox roi;
  roi.x = clampTo(roundScaled(request->x, W), 0, W);
  roi.y = clampTo(roundScaled(request->y, H), 0, H);
  // The size is limited to what remains right of x. With W = 1920, x = 0.75 becomes 1440 and w =
  // 0.5 becomes 960, cut to 480. A width of 0 makes both 0.
  roi.w = clampTo(roundScaled(request->w, W), 0, std::max<int64_t>(int64_t{W} - roi.x, 0));
  roi.h = clampTo(roundScaled(request->h, H), 0, std::max<int64_t>(int64_t{H} - roi.y, 0));

  auto record =
      makeRuntimeInstance_(plugin, entry->classToken, *slot, roi, entry->isDynamic, false);
  if (!record) return;
  {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    // The slots may have been rebuilt since slotForClass gave the index, so it is checked again
    // under the lock.
    if (*slot >= slots_.size()) return;
    slots_[*slot]->executor.addAlgo(record->plugin, record->roi, record->callMutex);
  }
  {
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    runtimeInstances_[record->uuid] = *record;
  }
  response->algo_uuid = record->uuid;
  // The new plugin may declare new outputs or need the slave stream, so both are brought up to
  // date.
  refreshProviderContract_();
  connectSlaveIdSub();
}

void AlgoManagerNode::onRemoveAlgo(const std::shared_ptr<RemoveAlgo::Request> request,
                                   std::shared_ptr<RemoveAlgo::Response> response) {
  std::optional<RuntimeAlgoInstance> record;
  {
    // The record is copied out so that runtimeMutex_ is free before slotsMutex_ is taken. The
    // record is not erased here; onExecutorRemoval_ does that.
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    const auto it = runtimeInstances_.find(request->algo_uuid);
    if (it != runtimeInstances_.end()) record = it->second;
  }
  std::lock_guard<std::mutex> lock(slotsMutex_);
  if (record && record->slotIndex < slots_.size()) {
    response->success = slots_[record->slotIndex]->executor.stopAlgoByUuid(request->algo_uuid);
    return;
  }
  bool any = false;
  // Without a usable record each slot is asked. The stop call stands on the left so that an
  // earlier success does not skip the later slots.
  for (const auto& slot : slots_) any = slot->executor.stopAlgoByUuid(request->algo_uuid) || any;
  response->success = any;
}

void AlgoManagerNode::onRunningAlgo(const std::shared_ptr<RunningAlgo::Request>,
                                    std::shared_ptr<RunningAlgo::Response> response) {
  std::vector<RuntimeAlgoInstance> snapshot = runtimeInstancesSnapshot_();
  // Sorted by name and then uuid, so instances with the same name still come in a repeatable
  // order.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const RuntimeAlgoInstance& a, const RuntimeAlgoInstance& b) {
              if (a.name != b.name) return a.name < b.name;
              return a.uuid < b.uuid;
            });
  for (const RuntimeAlgoInstance& instance : snapshot) {
    // The three lists run in parallel: the same position describes the same instance.
    response->uuids.push_back(instance.uuid);
    response->names.push_back(instance.name);
    response->dynamic_flags.push_back(instance.isDynamic);
  }
}

void AlgoManagerNode::onListPlugins(const std::shared_ptr<ListAvailablePlugins::Request>,
                                    std::shared_ptr<ListAvailablePlugins::Response> response) {
  for (const AlgoPluginCatalogEntry& entry : catalog_.entries()) {
    response->libraries.push_back(entry.classPackage);
    response->classes.push_back(entry.classToken);
    response->dynamic_flags.push_back(entry.isDynamic);
  }
}

// ---------------------------------------------------------------------------------------------
// Configuration registry services

void AlgoManagerNode::onRegisterAlgoConfig(
    const std::shared_ptr<RegisterAlgoConfig::Request> request,
    std::shared_ptr<RegisterAlgoConfig::Response> response) {
  {
    std::lock_guard<std::mutex> lock(configRegistryMutex_);
    // Works on a copy of the stored map, changes one entry and hands the whole map to
    // updateConfig.
    auto registry = setting(configRegistry_);
    registry[request->algo_class] = node_utility::encodeStoredPluginConfig(request->config_json);
    updateConfig("config_registry_json", registry, true);
  }
  // Storing has succeeded at this point. A later failure to apply the text changes the applied
  // count and not this answer.
  response->stored = true;
  int count = 0;
  try {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(configRegistryMutex_);
      const auto settings = settingsLock();
      const auto it = configRegistry_.find(request->algo_class);
      // The text applied is the stored entry decoded again, so running instances get the same
      // content that a plugin created later would read.
      if (it != configRegistry_.end()) text = node_utility::decodeStoredPluginConfig(it->second);
    }
    const std::string token = AlgoPluginCatalog::normalizeClassToken(request->algo_class);
    if (!token.empty()) {
      for (const RuntimeAlgoInstance& instance : runtimeInstancesSnapshot_()) {
        if (instance.classToken != token || !instance.plugin) continue;
        std::lock_guard<std::mutex> lock(slotsMutex_);
        // The snapshot may predate a rebuild, so an index that no longer exists is passed over.
        if (instance.slotIndex >= slots_.size()) continue;
        if (slots_[instance.slotIndex]->executor.applyConfigByUuid(instance.uuid, text)) ++count;
      }
    }
  } catch (...) {
    count = 0;
  }
  response->applied = count > 0;
  response->num_instances = count;
  response->message = count > 0 ? kRegisterApplied : kRegisterNotApplied;
}

void AlgoManagerNode::onGetAlgoConfig(const std::shared_ptr<GetAlgoConfig::Request> request,
                                      std::shared_ptr<GetAlgoConfig::Response> response) {
  std::lock_guard<std::mutex> lock(configRegistryMutex_);
  const auto settings = settingsLock();
  // The lookup uses the class name exactly as requested. A missing entry is answered with an empty
  // JSON object, so the field still parses.
  const auto it = configRegistry_.find(request->algo_class);
  if (it == configRegistry_.end()) {
    response->found = false;
    response->config_json = "{}";
    response->message = kGetConfigMissing;
    return;
  }
  response->found = true;
  response->config_json = node_utility::decodeStoredPluginConfig(it->second);
  response->message = "OK";
}

// Prefers the answer of a running instance and otherwise creates a temporary plugin to ask. An
// unknown class or a failed creation gives no schema.
std::optional<std::string> AlgoManagerNode::getSchemaForClass(const std::string& className) {
  const auto entry = catalog_.entryForClass(className);
  if (!entry) return std::nullopt;
  const std::string token = AlgoPluginCatalog::normalizeClassToken(entry->classToken);
  if (!token.empty()) {
    bool answered = false;
    std::string kept;
    for (const RuntimeAlgoInstance& instance : runtimeInstancesSnapshot_()) {
      if (instance.classToken != token || !instance.plugin) continue;
      try {
        std::unique_lock<std::mutex> call;
        if (instance.callMutex) call = std::unique_lock<std::mutex>(*instance.callMutex);
        // There is no early exit, so with several instances the last one that answers without
        // throwing decides.
        kept = instance.plugin->getConfigList();
        answered = true;
      } catch (...) {}
    }
    // An empty answer is not accepted from a running instance; the temporary plugin below gets its
    // chance.
    if (answered && !kept.empty()) return kept;
  }
  try {
    // This plugin comes straight from the catalogue without its stored configuration, is not added
    // to an executor, and is released on return.
    std::shared_ptr<IAlgoPlugin> probe = catalog_.createSharedInstance(entry->classToken);
    if (!probe) return std::nullopt;
    return probe->getConfigList();
  } catch (...) {
    return std::nullopt;
  }
}

void AlgoManagerNode::onGetAlgoConfigSchema(
    const std::shared_ptr<GetAlgoConfigSchema::Request> request,
    std::shared_ptr<GetAlgoConfigSchema::Response> response) {
  const auto schema = getSchemaForClass(request->algo_class);
  // An empty schema is reported in the same way as an unknown class.
  if (schema && !schema->empty()) {
    response->found = true;
    response->json_schema = *schema;
    response->message = "OK";
    return;
  }
  response->found = false;
  response->json_schema = "{}";
  response->message = kSchemaMissing;
}

#include "rclcpp_components/register_node_macro.hpp"
// Registers the node class as a component, so that a container can load it by name and construct
// it from NodeOptions.
RCLCPP_COMPONENTS_REGISTER_NODE(AlgoManagerNode)
