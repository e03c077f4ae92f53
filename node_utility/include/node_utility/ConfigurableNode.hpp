#pragma once
// Base class of every node: a lifecycle node whose settings are bound to ROS parameters and to the
// node's three layered configuration files, every change persisted in the user file.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SwJsonArray.h"

#include "node_utility/ConfigPaths.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"

namespace node_utility {

// Keeps a callback or a default from taking part in deducing the setting type.
template <typename T>
struct SettingType {
  using type = T;
};

class ConfigurableNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  using CallbackReturn = rclcpp_lifecycle::node_interfaces::LifecycleNodeInterface::CallbackReturn;

  ConfigurableNode(const std::string& nodeName, rclcpp::NodeOptions options);
  ~ConfigurableNode() override;

  CallbackReturn on_configure(const rclcpp_lifecycle::State& state) override;
  CallbackReturn on_cleanup(const rclcpp_lifecycle::State& state) override;
  CallbackReturn on_shutdown(const rclcpp_lifecycle::State& state) override;
  CallbackReturn on_activate(const rclcpp_lifecycle::State& state) override;
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State& state) override;

  virtual bool onConfigureImpl() { return true; }
  virtual bool onActivateImpl() { return true; }
  virtual bool onDeactivateImpl() { return true; }
  virtual bool onCleanupImpl() { return true; }
  virtual bool onShutdownImpl() { return true; }

  // T is one of: bool, int, float, double, unsigned char, std::string, std::vector<std::string>,
  // std::vector<int64_t>, std::unordered_map<std::string, std::string>.
  template <typename T>
  void registerConfig(T& variable, const std::string& name,
                      const typename SettingType<T>::type& defaultValue,
                      std::function<void(const typename SettingType<T>::type&)> onChange);
  template <typename T>
  void registerConfig(T& variable, const std::string& name,
                      const typename SettingType<T>::type& defaultValue) {
    registerConfig<T>(variable, name, defaultValue, std::function<void(const T&)>());
  }
  template <typename T>
  void attachCallback(const std::string& name, std::function<void(const T&)> callback);
  // Stores a value the node decided itself: bound variable, ROS parameter and user file. With
  // `persist` false the user file is left as it is (a value found at run time, such as the port
  // the system chose, that the next start must ask for again). It waits for a set request in
  // progress, so never call it from a change callback or the proof, nor holding settingsLock()
  // or a lock that a change callback takes.
  template <typename T>
  void updateConfig(const std::string& name, const T& value, bool force = false,
                    bool persist = true);

  // Follows parameter `key` on every node whose bare name matches the shell wildcard `pattern`.
  // The callback receives the whole list ({"name", "fqn", "value"} objects, graph order) each
  // time it changes, possibly before this returns. Returns the id (1 or more), 0 for an empty
  // callback. Call from the node's default callback group or before the node is spun.
  std::uint64_t subscribeExternalConfig(const std::string& pattern, const std::string& key,
                                        std::function<void(const SwJsonArray&)> callback);
  bool unsubscribeExternalConfig(std::uint64_t id);
  // Seconds between rescans of the graph (2 by default, never below 0.05).
  void setExternalConfigRescanPeriod(double seconds);

 protected:
  // Why `name` cannot name a topic of this node ("invalid topic name '<name>': <reason>"), or
  // empty when the client library would take it. Nodes check configured names with it before
  // they release a working endpoint or create one.
  std::string topicNameError(const std::string& name) const;
  // Guards string settings that name topics (blank = that connection off). A set request giving
  // one of `parameters` a value that is neither blank nor a topic name is refused with the
  // reason, before anything is stored or a working connection released; an error line beginning
  // with `tag` names it. Checks the current values too: a bad one is logged and thrown as
  // std::invalid_argument, so call it after registering the settings and before connecting.
  void guardTopicSettings(const std::vector<std::string>& parameters, const std::string& tag);

  // Held while the base stores into a bound variable. The change callbacks and the proof need
  // not take it (no other thread stores a setting while they run); another thread of the node
  // reads the settings it shares with set requests and updateConfig under it, and holds it only
  // to copy them (never while calling updateConfig or waiting for a thread).
  std::unique_lock<std::recursive_mutex> settingsLock() const;
  template <typename T>
  T setting(const T& variable) const {
    const auto lock = settingsLock();
    return variable;
  }

  // Runs once the change callbacks of a set request have applied its values, before anything is
  // stored. A node whose settings bind or open something proves here that it serves with them
  // (the port bound, the pipeline playing) and throws the reason when it does not: the request is
  // then refused with that reason, the variables are put back, the callbacks that acted run again
  // with the old values, and this runs again with `restoring` true so that what served before
  // serves again (a throw then is only logged). The user file is written only after it returned.
  virtual void proveSettings(bool restoring) { (void)restoring; }

  // Records the current values of `names` as the last the node served with, in the file
  // "<user file without .json>.served.json". False (logged) when it cannot be written.
  bool recordServed(const std::vector<std::string>& names);
  // What `name` falls back to when its value does not serve: the last value recorded as served,
  // else the value of the layers below the user file (local, then global), the first of them
  // that `usable` accepts (any when it is empty); false when there is none. `from`, when given,
  // names where it was found.
  template <typename T>
  bool fallbackValue(const std::string& name, T& out, std::string* from = nullptr,
                     const std::function<bool(const T&)>& usable = {}) const;
  // The configuration file the value of `name` was read from (the last layer holding it); empty
  // when it is an override or the default.
  std::string settingSource(const std::string& name) const;
  const std::string& userFilePath() const { return paths_.userFile; }

  bool private_debug_mode = false;
  bool private_debug_verbeux_mode = false;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ConfigPaths paths_;
};

}  // namespace node_utility
