#include "node_utility/ConfigurableNode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "ConfigStore.hpp"
#include "ExternalConfigTracker.hpp"
#include "SettingJson.hpp"
#include "node_utility/ParameterValueSwAny.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/parameter.hpp"

namespace node_utility {

using detail::Int64List;
using detail::StringList;
using detail::StringMap;

namespace {

// A value the parameter cannot give to the setting (other type, out of range, map text that is
// not a JSON object).
struct BadValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::int64_t intParam(const rclcpp::Parameter& p, std::int64_t lo, std::int64_t hi) {
  if (p.get_type() != rclcpp::ParameterType::PARAMETER_INTEGER) throw BadValue("expected integer");
  const std::int64_t v = p.as_int();
  if (v < lo || v > hi) {
    throw BadValue(std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                   std::to_string(hi));
  }
  return v;
}

void fromParam(const rclcpp::Parameter& p, bool& out) {
  if (p.get_type() != rclcpp::ParameterType::PARAMETER_BOOL) throw BadValue("expected bool");
  out = p.as_bool();
}
void fromParam(const rclcpp::Parameter& p, int& out) {
  out = static_cast<int>(
      intParam(p, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
void fromParam(const rclcpp::Parameter& p, unsigned char& out) {
  out = static_cast<unsigned char>(intParam(p, 0, 255));
}
void fromParam(const rclcpp::Parameter& p, double& out) {
  if (p.get_type() != rclcpp::ParameterType::PARAMETER_DOUBLE) throw BadValue("expected double");
  out = p.as_double();
}
void fromParam(const rclcpp::Parameter& p, float& out) {
  double d = 0;
  fromParam(p, d);
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw BadValue("outside the float range");
  }
  out = static_cast<float>(d);
}
void fromParam(const rclcpp::Parameter& p, std::string& out) {
  if (p.get_type() != rclcpp::ParameterType::PARAMETER_STRING) throw BadValue("expected string");
  out = p.as_string();
}
void fromParam(const rclcpp::Parameter& p, StringList& out) {
  if (p.get_type() != rclcpp::ParameterType::PARAMETER_STRING_ARRAY)
    throw BadValue("expected string array");
  out = p.get_value<std::vector<std::string>>();
}
void fromParam(const rclcpp::Parameter& p, Int64List& out) {
  if (p.get_type() != rclcpp::ParameterType::PARAMETER_INTEGER_ARRAY)
    throw BadValue("expected integer array");
  out = p.get_value<std::vector<std::int64_t>>();
}
// Only the type is checked here; the text is read as a JSON object by the caller.
void fromParam(const rclcpp::Parameter& p, StringMap&) {
  if (p.get_type() != rclcpp::ParameterType::PARAMETER_STRING) throw BadValue("expected string");
}

bool mapFromText(const std::string& text, StringMap& out) {
  SwJsonObject obj;
  if (!detail::json_string_to_obj(text, obj)) return false;
  return detail::from_json_value_fallback(SwJsonValue(obj), out);
}

// Reads the setting from a parameter; throws BadValue when it cannot.
template <typename T>
T readParam(const rclcpp::Parameter& p) {
  T out{};
  fromParam(p, out);
  if constexpr (std::is_same_v<T, StringMap>) {
    if (!mapFromText(p.as_string(), out)) throw BadValue("invalid JSON object");
  }
  return out;
}

template <typename T>
rclcpp::ParameterValue toParamValue(const T& v) {
  if constexpr (std::is_same_v<T, unsigned char>) {
    return rclcpp::ParameterValue(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return rclcpp::ParameterValue(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return rclcpp::ParameterValue(
        detail::obj_to_json_string(detail::to_json_value_fallback(v).toObject()));
  } else {
    return rclcpp::ParameterValue(v);
  }
}

// Not-a-number never equals itself, so it always counts as a change.
template <typename T>
bool changed(const T& a, const T& b) {
  return !(a == b);
}

}  // namespace

namespace {
// Set while updateConfig sets its node's own parameter, on that thread only (the parameter store
// calls the set callback on the caller's thread): the set callback then runs `store` instead of
// the setters, and a set request for the same name from another thread still goes through them.
struct OwnParameterUpdate {
  const void* node = nullptr;
  std::string name;
  const std::function<void()>* store = nullptr;
};
thread_local OwnParameterUpdate tlOwnUpdate;

// Puts back the thread's previous own update however set_parameter returns.
class OwnUpdateScope {
 public:
  explicit OwnUpdateScope(const OwnParameterUpdate& update) : outer_(tlOwnUpdate) {
    tlOwnUpdate = update;
  }
  ~OwnUpdateScope() { tlOwnUpdate = outer_; }
  OwnUpdateScope(const OwnUpdateScope&) = delete;
  OwnUpdateScope& operator=(const OwnUpdateScope&) = delete;

 private:
  const OwnParameterUpdate outer_;
};
}  // namespace

struct ConfigurableNode::Impl {
  struct Member {
    void* address = nullptr;
    std::type_index type = typeid(void);
  };
  // A prepared change: `commit` sets the variable and returns how to put it back (nothing when
  // the value did not change); `record` writes the variable's value into the merged view and the
  // user document, once the request is proven; `callbacks` are the change callbacks,
  // registration's first.
  struct Prepared {
    std::function<std::function<void()>()> commit;
    std::function<void()> record;
    std::vector<std::function<void()>> callbacks;
  };
  struct Setter {
    std::function<Prepared(const rclcpp::Parameter&)> prepare;
  };

  SwJsonObject merged;
  SwJsonDocument userDoc;
  std::map<std::string, Member> members;
  std::map<std::string, Setter> setters;
  std::set<std::string> dirtyKeys;
  // Settings whose start value came from a parameter override, not from the layers.
  std::set<std::string> overridden;
  OnSetParametersCallbackHandle::SharedPtr onSetHandle;
  std::vector<OnSetParametersCallbackHandle::SharedPtr> topicGuards;
  // Every store into a bound variable, and merged, userDoc, dirtyKeys and the user file. Each
  // such store is also made under the parameter store's lock (set requests run under it, and
  // updateConfig stores inside a set request of its own), so the change callbacks and the proof,
  // which run under that lock, read settings no other thread stores meanwhile. Other threads read
  // settings under this one (settingsLock). Taken after the parameter store's lock, never before
  // it, and never held while change callbacks run: they may wait for threads that read settings.
  mutable std::recursive_mutex stateMutex;
  detail::ConfigLogger log;
  std::unique_ptr<detail::ExternalConfigTracker> external;

  // Stores the JSON form under `name` in the merged view and the user document.
  void record(const std::string& name, const SwJsonValue& json) {
    merged.insert(name, json);
    detail::doc_set_key(userDoc, name, json);
    dirtyKeys.insert(name);
  }

  void save(const std::string& userFile) {
    detail::saveUserConfig_impl(userDoc, dirtyKeys, userFile, log);
    dirtyKeys.clear();
  }
};

std::string ConfigurableNode::topicNameError(const std::string& name) const {
  try {
    rclcpp::expand_topic_or_service_name(name, get_name(), get_namespace());
  } catch (const std::exception& e) {
    // The library's reason without the name and caret lines it appends.
    std::string reason(e.what());
    reason = reason.substr(0, reason.find('\n'));
    while (!reason.empty() && (reason.back() == ':' || reason.back() == ' ')) reason.pop_back();
    return "invalid topic name '" + name + "': " + reason;
  }
  return {};
}

void ConfigurableNode::guardTopicSettings(const std::vector<std::string>& parameters,
                                          const std::string& tag) {
  auto problem = [this](const std::string& parameter, const std::string& value) -> std::string {
    if (value.find_first_not_of(" \t\r\n") == std::string::npos) return {};  // switched off
    const std::string error = topicNameError(value);
    return error.empty() ? error : "parameter '" + parameter + "': " + error;
  };
  for (const std::string& name : parameters) {
    rclcpp::Parameter current;
    if (!get_parameter(name, current) ||
        current.get_type() != rclcpp::ParameterType::PARAMETER_STRING) {
      continue;
    }
    const std::string found = problem(name, current.as_string());
    if (!found.empty()) {
      RCLCPP_FATAL(get_logger(), "%s%s", tag.c_str(), found.c_str());
      throw std::invalid_argument(found);
    }
  }
  // Added after the base's own callback, so it runs first: a refusal leaves everything as it was.
  impl_->topicGuards.push_back(add_on_set_parameters_callback(
      [this, parameters, tag, problem](const std::vector<rclcpp::Parameter>& params) {
        rcl_interfaces::msg::SetParametersResult result;
        result.successful = true;
        for (const rclcpp::Parameter& p : params) {
          if (p.get_type() != rclcpp::ParameterType::PARAMETER_STRING) continue;  // base refuses
          if (std::find(parameters.begin(), parameters.end(), p.get_name()) == parameters.end()) {
            continue;
          }
          const std::string found = problem(p.get_name(), p.as_string());
          if (!found.empty()) {
            RCLCPP_ERROR(get_logger(), "%srefused: %s (the connection stays as it was)",
                         tag.c_str(), found.c_str());
            result.successful = false;
            result.reason = found;
            break;
          }
        }
        return result;
      }));
}

ConfigurableNode::ConfigurableNode(const std::string& nodeName, rclcpp::NodeOptions options)
    : rclcpp_lifecycle::LifecycleNode(nodeName, options, true) {
  private_debug_mode = false;
  private_debug_verbeux_mode = false;
  impl_ = std::make_unique<Impl>();
  static const bool kSwAnyParamValueRegistered = (registerParameterValueSwAny(), true);
  (void)kSwAnyParamValueRegistered;

  const rclcpp::Logger logger = get_logger();
  impl_->log = [logger](detail::LogLevel level, const std::string& text) {
    switch (level) {
      case detail::LogLevel::Info:
        RCLCPP_INFO(logger, "%s", text.c_str());
        break;
      case detail::LogLevel::Warn:
        RCLCPP_WARN(logger, "%s", text.c_str());
        break;
      case detail::LogLevel::Error:
        RCLCPP_ERROR(logger, "%s", text.c_str());
        break;
    }
  };
  impl_->external = std::make_unique<detail::ExternalConfigTracker>(*this);
  paths_ = makeConfigPaths(get_name(), get_namespace());
  detail::read_layers(paths_, impl_->merged, impl_->userDoc, impl_->log);

  // A request is applied whole or not at all: every value is checked before any is applied, and
  // nothing is stored before the callbacks applied the values and the node proved it serves with
  // them.
  impl_->onSetHandle =
      add_on_set_parameters_callback([this](const std::vector<rclcpp::Parameter>& params) {
        rcl_interfaces::msg::SetParametersResult result;
        result.successful = true;
        std::vector<Impl::Prepared> prepared;
        std::unique_lock<std::recursive_mutex> state(impl_->stateMutex);
        for (const rclcpp::Parameter& p : params) {
          if (tlOwnUpdate.node == impl_.get() && p.get_name() == tlOwnUpdate.name) {
            (*tlOwnUpdate.store)();
            continue;
          }
          const auto it = impl_->setters.find(p.get_name());
          if (it == impl_->setters.end()) continue;
          try {
            if (!it->second.prepare) throw BadValue("no setter");
            prepared.push_back(it->second.prepare(p));
          } catch (const std::exception& e) {
            RCLCPP_WARN(get_logger(), "[ConfigurableNode] param '%s' refused: %s",
                        p.get_name().c_str(), e.what());
            if (result.successful) {
              result.reason = "parameter '" + p.get_name() + "': " + e.what();
            }
            result.successful = false;
          }
        }
        if (!result.successful) return result;
        std::vector<std::function<void()>> undo;
        std::vector<bool> valueChanged;
        for (Impl::Prepared& change : prepared) {
          auto u = change.commit();
          valueChanged.push_back(static_cast<bool>(u));
          if (u) undo.push_back(std::move(u));
        }
        state.unlock();
        // Callbacks that acted on a new value; on rollback they run again with the old one.
        std::vector<const std::function<void()>*> acted;
        std::optional<std::string> refusal;
        const auto guarded = [&refusal](const std::function<void()>& step) {
          try {
            step();
          } catch (const std::exception& e) {
            refusal = e.what();
          } catch (...) {
            refusal = "unknown exception";
          }
        };
        guarded([&] {
          for (std::size_t i = 0; i < prepared.size(); ++i) {
            for (const auto& callback : prepared[i].callbacks) {
              callback();
              if (valueChanged[i]) acted.push_back(&callback);
            }
          }
        });
        if (!refusal && !prepared.empty()) guarded([this] { proveSettings(false); });
        if (!refusal) {
          state.lock();
          for (std::size_t i = 0; i < prepared.size(); ++i) {
            if (valueChanged[i]) prepared[i].record();
          }
          if (!impl_->dirtyKeys.empty()) impl_->save(paths_.userFile);
          return result;
        }
        // A reaction refused the new values, or the node does not serve with them: put the
        // variables back; the user file never saw them.
        RCLCPP_WARN(get_logger(), "[ConfigurableNode] set request rolled back: %s",
                    refusal->c_str());
        state.lock();
        for (auto u = undo.rbegin(); u != undo.rend(); ++u) (*u)();
        state.unlock();
        // Callbacks that already acted on the new values (a topic switched, a device
        // reconfigured) act again on the restored ones, so nothing outside the stored state
        // keeps the refused request. The one that refused changed nothing and is not re-run.
        for (const auto* callback : acted) {
          try {
            (*callback)();
          } catch (const std::exception& e) {
            RCLCPP_ERROR(get_logger(),
                         "[ConfigurableNode] change callback failed while rolling back: %s",
                         e.what());
          } catch (...) {
            RCLCPP_ERROR(get_logger(),
                         "[ConfigurableNode] change callback failed while rolling back");
          }
        }
        try {
          proveSettings(true);
        } catch (const std::exception& e) {
          RCLCPP_ERROR(get_logger(),
                       "[ConfigurableNode] the restored settings do not serve either: %s",
                       e.what());
        }
        result.successful = false;
        result.reason = *refusal;
        return result;
      });

  registerConfig<bool>(private_debug_mode, "private_debug_mode", false);
  registerConfig<bool>(private_debug_verbeux_mode, "private_debug_verbeux_mode", false);
}

ConfigurableNode::~ConfigurableNode() = default;

std::uint64_t ConfigurableNode::subscribeExternalConfig(
    const std::string& pattern, const std::string& key,
    std::function<void(const SwJsonArray&)> callback) {
  return impl_->external->subscribe(pattern, key, std::move(callback));
}

bool ConfigurableNode::unsubscribeExternalConfig(std::uint64_t id) {
  return impl_->external->unsubscribe(id);
}

void ConfigurableNode::setExternalConfigRescanPeriod(double seconds) {
  impl_->external->setRescanPeriod(seconds);
}

// on_activate/on_deactivate deliberately do not call the LifecycleNode versions: transitions
// never switch these nodes' publishers (they publish through the plain publisher interface), and
// a node that gates a publisher activates it itself (the MAVLink transport).
#define PAYLOAD_LIFECYCLE_CALLBACK(callback, hook)                                              \
  ConfigurableNode::CallbackReturn ConfigurableNode::callback(const rclcpp_lifecycle::State&) { \
    RCLCPP_INFO(get_logger(), "[Lifecycle] " #callback "()");                                   \
    return hook() ? CallbackReturn::SUCCESS : CallbackReturn::FAILURE;                          \
  }
PAYLOAD_LIFECYCLE_CALLBACK(on_configure, onConfigureImpl)
PAYLOAD_LIFECYCLE_CALLBACK(on_activate, onActivateImpl)
PAYLOAD_LIFECYCLE_CALLBACK(on_deactivate, onDeactivateImpl)
PAYLOAD_LIFECYCLE_CALLBACK(on_cleanup, onCleanupImpl)
PAYLOAD_LIFECYCLE_CALLBACK(on_shutdown, onShutdownImpl)
#undef PAYLOAD_LIFECYCLE_CALLBACK

template <typename T>
void ConfigurableNode::registerConfig(
    T& variable, const std::string& name, const typename SettingType<T>::type& defaultValue,
    std::function<void(const typename SettingType<T>::type&)> onChange) {
  Impl& impl = *impl_;
  T working = defaultValue;
  SwJsonValue found;
  if (detail::find_merged_value(impl.merged, name, found)) {
    T converted{};
    if (detail::settingFromJson(found, converted)) {
      working = converted;
    } else {
      RCLCPP_WARN(get_logger(), "[ConfigurableNode] param '%s' parse error (fallback to default)",
                  name.c_str());
    }
  }
  try {
    rclcpp::Parameter param;
    if (has_parameter(name)) {
      param = get_parameter(name);
    } else {
      param = rclcpp::Parameter(
          name, declare_parameter(name, toParamValue(working),
                                  rcl_interfaces::msg::ParameterDescriptor(), false));
    }
    if (!(param.get_parameter_value() == toParamValue(working))) impl.overridden.insert(name);
    fromParam(param, variable);  // type check (and range) first
    if constexpr (std::is_same_v<T, StringMap>) {
      StringMap map;
      if (mapFromText(param.as_string(), map)) {
        variable = std::move(map);
      } else {
        RCLCPP_WARN(
            get_logger(),
            "[ConfigurableNode] param '%s' string is not valid JSON object; fallback to default",
            name.c_str());
        variable = working;
      }
    }
    impl.members[name] = Impl::Member{&variable, typeid(T)};
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "[ConfigurableNode] param '%s' type mismatch => %s", name.c_str(),
                 e.what());
    variable = defaultValue;
  }

  if (impl.setters.count(name)) {
    if (onChange) attachCallback<T>(name, std::move(onChange));
    return;
  }
  T* var = &variable;
  impl.setters[name].prepare = [this, var, name, onChange](const rclcpp::Parameter& p) {
    const T value = readParam<T>(p);
    Impl::Prepared prepared;
    prepared.commit = [var, value]() -> std::function<void()> {
      if (!changed(value, *var)) return {};
      const T old = *var;
      *var = value;
      return [var, old]() { *var = old; };
    };
    prepared.record = [this, var, name]() { impl_->record(name, detail::settingToJson(*var)); };
    if (onChange) prepared.callbacks.push_back([var, onChange]() { onChange(*var); });
    return prepared;
  };
}

template <typename T>
void ConfigurableNode::attachCallback(const std::string& name,
                                      std::function<void(const T&)> callback) {
  Impl& impl = *impl_;
  const auto member = impl.members.find(name);
  if (member == impl.members.end()) {
    RCLCPP_INFO(get_logger(), "[ConfigurableNode] attachCallback ignored: unknown parameter '%s'",
                name.c_str());
    return;
  }
  if (member->second.type != std::type_index(typeid(T))) {
    RCLCPP_ERROR(get_logger(), "[ConfigurableNode] attachCallback ignored: '%s' has another type",
                 name.c_str());
    return;
  }
  T* var = static_cast<T*>(member->second.address);
  auto previous = impl.setters[name].prepare;
  impl.setters[name].prepare = [previous, callback, var](const rclcpp::Parameter& p) {
    if (!previous) throw BadValue("no setter");
    Impl::Prepared prepared = previous(p);
    if (callback) prepared.callbacks.push_back([callback, var]() { callback(*var); });
    return prepared;
  };
}

template <typename T>
void ConfigurableNode::updateConfig(const std::string& name, const T& value, bool force,
                                    bool persist) {
  Impl& impl = *impl_;
  const auto member = impl.members.find(name);
  if (member == impl.members.end()) {
    RCLCPP_INFO(get_logger(), "updateConfig no %s in the storage configuration", name.c_str());
    return;
  }
  if (member->second.type != std::type_index(typeid(T))) {
    RCLCPP_ERROR(get_logger(), "[ConfigurableNode] updateConfig ignored: '%s' has another type",
                 name.c_str());
    return;
  }
  T& variable = *static_cast<T*>(member->second.address);
  {
    std::lock_guard<std::recursive_mutex> state(impl.stateMutex);
    if (!changed(value, variable) && !force) return;
  }
  // The value is stored by the node's own set callback, within this set request of its
  // parameter, without setters or change callbacks: so it is stored under the parameter store's
  // lock, after any set request in progress, and variable and parameter change together. A check
  // of the node's that refuses the value leaves both as they were.
  const std::function<void()> store = [&] {
    std::lock_guard<std::recursive_mutex> state(impl.stateMutex);
    variable = value;
    if (persist) {
      impl.record(name, detail::settingToJson(variable));
      impl.save(paths_.userFile);
    }
  };
  const OwnUpdateScope own(OwnParameterUpdate{&impl, name, &store});
  const auto result = set_parameter(rclcpp::Parameter(name, toParamValue(value)));
  if (!result.successful) {
    RCLCPP_WARN(get_logger(), "[ConfigurableNode] '%s' not updated: %s", name.c_str(),
                result.reason.c_str());
  }
}

namespace {

std::string servedFileOf(const std::string& userFile) {
  const std::string suffix = ".json";
  const bool json = userFile.size() >= suffix.size() &&
                    userFile.compare(userFile.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (json ? userFile.substr(0, userFile.size() - suffix.size()) : userFile) + ".served.json";
}

// The JSON form of a bound variable of one of the nine setting types.
SwJsonValue memberJson(const void* address, std::type_index type) {
  SwJsonValue out;
  const auto as = [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (type != std::type_index(typeid(T))) return false;
    out = detail::settingToJson(*static_cast<const T*>(address));
    return true;
  };
  as(static_cast<bool*>(nullptr)) || as(static_cast<int*>(nullptr)) ||
      as(static_cast<float*>(nullptr)) || as(static_cast<double*>(nullptr)) ||
      as(static_cast<unsigned char*>(nullptr)) || as(static_cast<std::string*>(nullptr)) ||
      as(static_cast<StringList*>(nullptr)) || as(static_cast<Int64List*>(nullptr)) ||
      as(static_cast<StringMap*>(nullptr));
  return out;
}

// The layer's value of `name`; false when the file is missing, unreadable or has none.
bool layerValue(const std::string& path, const std::string& name, SwJsonValue& out) {
  SwJsonDocument doc;
  const detail::ConfigLogger quiet = [](detail::LogLevel, const std::string&) {};
  if (detail::load_layer_file(path, doc, quiet) != detail::LoadResult::Loaded) return false;
  return detail::find_merged_value(doc.object(), name, out);
}

}  // namespace

bool ConfigurableNode::recordServed(const std::vector<std::string>& names) {
  const std::string path = servedFileOf(paths_.userFile);
  SwJsonDocument doc;
  {
    std::lock_guard<std::recursive_mutex> state(impl_->stateMutex);
    for (const std::string& name : names) {
      const auto member = impl_->members.find(name);
      if (member == impl_->members.end()) continue;
      detail::doc_set_key(doc, name, memberJson(member->second.address, member->second.type));
    }
  }
  SwJsonDocument previous;
  const detail::ConfigLogger quiet = [](detail::LogLevel, const std::string&) {};
  if (detail::load_layer_file(path, previous, quiet) == detail::LoadResult::Loaded &&
      detail::user_file_text(previous) == detail::user_file_text(doc)) {
    return true;  // already recorded: no write at every restart
  }
  return detail::write_doc_to_file(doc, path, impl_->log);
}

template <typename T>
bool ConfigurableNode::fallbackValue(const std::string& name, T& out, std::string* from,
                                     const std::function<bool(const T&)>& usable) const {
  const std::string served = servedFileOf(paths_.userFile);
  // The record of what served, then the layers below the user file, the last one first.
  std::vector<std::pair<std::string, std::string>> candidates = {
      {served, "the last that served, " + served}};
  for (std::size_t i = paths_.files.size() - 1; i-- > 0;) {
    candidates.emplace_back(paths_.files[i], paths_.files[i]);
  }
  for (const auto& [path, description] : candidates) {
    SwJsonValue value;
    T candidate{};
    if (!layerValue(path, name, value) || !detail::settingFromJson(value, candidate)) continue;
    if (usable && !usable(candidate)) continue;
    out = candidate;
    if (from) *from = description;
    return true;
  }
  return false;
}

std::unique_lock<std::recursive_mutex> ConfigurableNode::settingsLock() const {
  return std::unique_lock<std::recursive_mutex>(impl_->stateMutex);
}

std::string ConfigurableNode::settingSource(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> state(impl_->stateMutex);
  if (impl_->overridden.count(name)) return {};
  SwJsonValue value;
  if (detail::find_merged_value(impl_->userDoc.object(), name, value)) return paths_.userFile;
  for (std::size_t i = paths_.files.size() - 1; i-- > 0;) {
    if (layerValue(paths_.files[i], name, value)) return paths_.files[i];
  }
  return {};
}

#define PAYLOAD_SETTING_TYPE(T)                                                              \
  template void ConfigurableNode::registerConfig<T>(T&, const std::string&, const T&,        \
                                                    std::function<void(const T&)>);          \
  template void ConfigurableNode::attachCallback<T>(const std::string&,                      \
                                                    std::function<void(const T&)>);          \
  template void ConfigurableNode::updateConfig<T>(const std::string&, const T&, bool, bool); \
  template bool ConfigurableNode::fallbackValue<T>(const std::string&, T&, std::string*,     \
                                                   const std::function<bool(const T&)>&) const;
PAYLOAD_SETTING_TYPE(bool)
PAYLOAD_SETTING_TYPE(int)
PAYLOAD_SETTING_TYPE(float)
PAYLOAD_SETTING_TYPE(double)
PAYLOAD_SETTING_TYPE(unsigned char)
PAYLOAD_SETTING_TYPE(std::string)
PAYLOAD_SETTING_TYPE(StringList)
PAYLOAD_SETTING_TYPE(Int64List)
PAYLOAD_SETTING_TYPE(StringMap)
#undef PAYLOAD_SETTING_TYPE

}  // namespace node_utility
