#include "rclcpp/qos.hpp"

namespace rclcpp {

QoSInitialization::QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg)
    : history_policy(history_policy_arg), depth(depth_arg) {}

QoSInitialization QoSInitialization::from_rmw(const rmw_qos_profile_t& rmw_qos) {
  if (rmw_qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL) {
    return KeepAll();
  }
  return QoSInitialization(rmw_qos.history, rmw_qos.depth);
}

KeepAll::KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}

KeepLast::KeepLast(size_t depth) : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth) {}

QoS::QoS(const QoSInitialization& qos_initialization, const rmw_qos_profile_t& initial_profile)
    : profile_(initial_profile) {
  profile_.history = qos_initialization.history_policy;
  profile_.depth = qos_initialization.depth;
}

QoS::QoS(size_t history_depth) : QoS(KeepLast(history_depth)) {}

QoS& QoS::history(HistoryPolicy history) {
  profile_.history = static_cast<rmw_qos_history_policy_t>(history);
  return *this;
}
QoS& QoS::history(rmw_qos_history_policy_t history) {
  profile_.history = history;
  return *this;
}
QoS& QoS::keep_last(size_t depth) {
  profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  profile_.depth = depth;
  return *this;
}
QoS& QoS::keep_all() {
  profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  profile_.depth = 0;
  return *this;
}
QoS& QoS::reliability(ReliabilityPolicy reliability) {
  profile_.reliability = static_cast<rmw_qos_reliability_policy_t>(reliability);
  return *this;
}
QoS& QoS::reliability(rmw_qos_reliability_policy_t reliability) {
  profile_.reliability = reliability;
  return *this;
}
QoS& QoS::reliable() {
  return reliability(RMW_QOS_POLICY_RELIABILITY_RELIABLE);
}
QoS& QoS::best_effort() {
  return reliability(RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT);
}
QoS& QoS::durability(DurabilityPolicy durability) {
  profile_.durability = static_cast<rmw_qos_durability_policy_t>(durability);
  return *this;
}
QoS& QoS::durability(rmw_qos_durability_policy_t durability) {
  profile_.durability = durability;
  return *this;
}
QoS& QoS::durability_volatile() {
  return durability(RMW_QOS_POLICY_DURABILITY_VOLATILE);
}
QoS& QoS::transient_local() {
  return durability(RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL);
}
QoS& QoS::deadline(const rclcpp::Duration& deadline) {
  profile_.deadline = deadline.to_rmw_time();
  return *this;
}
QoS& QoS::lifespan(const rclcpp::Duration& lifespan) {
  profile_.lifespan = lifespan.to_rmw_time();
  return *this;
}
QoS& QoS::liveliness(LivelinessPolicy liveliness) {
  profile_.liveliness = static_cast<rmw_qos_liveliness_policy_t>(liveliness);
  return *this;
}
QoS& QoS::liveliness_lease_duration(const rclcpp::Duration& duration) {
  profile_.liveliness_lease_duration = duration.to_rmw_time();
  return *this;
}
QoS& QoS::avoid_ros_namespace_conventions(bool avoid) {
  profile_.avoid_ros_namespace_conventions = avoid;
  return *this;
}

HistoryPolicy QoS::history() const {
  return static_cast<HistoryPolicy>(profile_.history);
}
ReliabilityPolicy QoS::reliability() const {
  return static_cast<ReliabilityPolicy>(profile_.reliability);
}
DurabilityPolicy QoS::durability() const {
  return static_cast<DurabilityPolicy>(profile_.durability);
}
LivelinessPolicy QoS::liveliness() const {
  return static_cast<LivelinessPolicy>(profile_.liveliness);
}

bool QoS::operator==(const QoS& other) const {
  const auto& a = profile_;
  const auto& b = other.profile_;
  return a.history == b.history && a.depth == b.depth && a.reliability == b.reliability &&
         a.durability == b.durability && a.deadline.sec == b.deadline.sec &&
         a.deadline.nsec == b.deadline.nsec && a.lifespan.sec == b.lifespan.sec &&
         a.lifespan.nsec == b.lifespan.nsec && a.liveliness == b.liveliness &&
         a.liveliness_lease_duration.sec == b.liveliness_lease_duration.sec &&
         a.liveliness_lease_duration.nsec == b.liveliness_lease_duration.nsec &&
         a.avoid_ros_namespace_conventions == b.avoid_ros_namespace_conventions;
}

QoSCheckCompatibleResult qos_check_compatible(const QoS& publisher_qos,
                                              const QoS& subscription_qos) {
  const auto& pub = publisher_qos.get_rmw_qos_profile();
  const auto& sub = subscription_qos.get_rmw_qos_profile();
  QoSCheckCompatibleResult result{QoSCompatibility::Ok, ""};
  auto add = [&](QoSCompatibility level, const std::string& text) {
    if (level == QoSCompatibility::Error || result.compatibility == QoSCompatibility::Ok) {
      result.compatibility = level;
    }
    result.reason += (result.reason.empty() ? "" : "; ") + text;
  };
  if (pub.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT &&
      sub.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE) {
    add(QoSCompatibility::Error, "ERROR: Best effort publisher and reliable subscription");
  }
  if (pub.durability == RMW_QOS_POLICY_DURABILITY_VOLATILE &&
      sub.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
    add(QoSCompatibility::Error, "ERROR: Volatile publisher and transient local subscription");
  }
  auto is_default = [](int v) { return v == 0; };
  if (is_default(pub.reliability) || is_default(sub.reliability)) {
    add(QoSCompatibility::Warning,
        "WARNING: reliability policy left to the middleware's system default");
  }
  if (is_default(pub.durability) || is_default(sub.durability)) {
    add(QoSCompatibility::Warning,
        "WARNING: durability policy left to the middleware's system default");
  }
  if (result.compatibility == QoSCompatibility::Error) {
    // Errors decide; system-default warnings would only blur the reason.
    std::string errors;
    size_t pos = 0;
    const std::string& r = result.reason;
    while (pos < r.size()) {
      size_t end = r.find("; ", pos);
      std::string part = r.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (part.rfind("ERROR", 0) == 0) {
        errors += (errors.empty() ? "" : "; ") + part;
      }
      if (end == std::string::npos) {
        break;
      }
      pos = end + 2;
    }
    result.reason = errors;
  }
  return result;
}

ClockQoS::ClockQoS(const QoSInitialization& qos_initialization) : QoS(qos_initialization) {
  best_effort();
}
SensorDataQoS::SensorDataQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_sensor_data) {}
ParametersQoS::ParametersQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_parameters) {}
ServicesQoS::ServicesQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_services_default) {}
ParameterEventsQoS::ParameterEventsQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_parameter_events) {}
RosoutQoS::RosoutQoS(const QoSInitialization& qos_initialization) : QoS(qos_initialization) {
  // Lines older than 10 s are not replayed to late subscribers (where lifespan is carried).
  transient_local();
  lifespan(Duration(10, 0));
}
SystemDefaultsQoS::SystemDefaultsQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_system_default) {}

namespace detail {
rmw_qos_profile_t resolve_system_defaults(const rmw_qos_profile_t& profile) {
  rmw_qos_profile_t p = profile;
  if (p.history == RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT) {
    p.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    if (p.depth == 0) {
      p.depth = 10;
    }
  }
  if (p.history == RMW_QOS_POLICY_HISTORY_KEEP_LAST && p.depth == 0) {
    p.depth = 1;
  }
  if (p.reliability == RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT) {
    p.reliability = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
  }
  if (p.durability == RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT) {
    p.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE;
  }
  return p;
}
}  // namespace detail

}  // namespace rclcpp
