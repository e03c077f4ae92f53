// Quality of service settings, as rclcpp::QoS, with the stock compatibility check.
#ifndef RCLCPP__QOS_HPP_
#define RCLCPP__QOS_HPP_

#include <cstddef>
#include <string>

#include "rclcpp/duration.hpp"
#include "rmw/qos_profiles.h"
#include "rmw/types.h"

namespace rclcpp {

// This and the next three enums reuse the rmw numbers, so a value means the same policy on both
// sides of a cast.
enum class HistoryPolicy {
  KeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  KeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  SystemDefault = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_HISTORY_UNKNOWN,
};

enum class ReliabilityPolicy {
  BestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  Reliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  SystemDefault = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_RELIABILITY_UNKNOWN,
};

enum class DurabilityPolicy {
  Volatile = RMW_QOS_POLICY_DURABILITY_VOLATILE,
  TransientLocal = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  SystemDefault = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_DURABILITY_UNKNOWN,
};

enum class LivelinessPolicy {
  Automatic = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC,
  ManualByTopic = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC,
  SystemDefault = RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_LIVELINESS_UNKNOWN,
};

/// How the history part of a QoS is initialised.
struct QoSInitialization {
  // Only history and depth are carried here, so reliability, durability and the rest have to come
  // from the profile given to QoS.
  rmw_qos_history_policy_t history_policy;
  size_t depth;
  QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg);
  static QoSInitialization from_rmw(const rmw_qos_profile_t& rmw_qos);
};

// Takes no depth, since with keep-all the depth does not limit the history.
struct KeepAll : public QoSInitialization {
  KeepAll();
};

// Explicit, so a bare number does not turn into a KeepLast by accident; QoS has its own implicit
// constructor for that.
struct KeepLast : public QoSInitialization {
  explicit KeepLast(size_t depth);
};

// A value type around one rmw profile. The setters return a reference so that calls can be
// chained, as in QoS(10).reliable().transient_local().
class QoS {
 public:
  explicit QoS(const QoSInitialization& qos_initialization,
               const rmw_qos_profile_t& initial_profile = rmw_qos_profile_default);
  /// A keep-last QoS of the given depth with the other policies at their defaults.
  QoS(size_t history_depth);  // NOLINT: implicit as in the stock API

  // Gives direct write access to the stored profile, so changes made through it bypass the setters
  // and show up in later getter calls.
  rmw_qos_profile_t& get_rmw_qos_profile() { return profile_; }
  const rmw_qos_profile_t& get_rmw_qos_profile() const { return profile_; }

  // Most policies have two setters, one for the enum class here and one for the rmw enum, so
  // callers of either API need no cast.
  QoS& history(HistoryPolicy history);
  QoS& history(rmw_qos_history_policy_t history);
  QoS& keep_last(size_t depth);
  QoS& keep_all();
  QoS& reliability(ReliabilityPolicy reliability);
  QoS& reliability(rmw_qos_reliability_policy_t reliability);
  QoS& reliable();
  QoS& best_effort();
  QoS& durability(DurabilityPolicy durability);
  QoS& durability(rmw_qos_durability_policy_t durability);
  QoS& durability_volatile();
  QoS& transient_local();
  QoS& deadline(const rclcpp::Duration& deadline);
  QoS& lifespan(const rclcpp::Duration& lifespan);
  QoS& liveliness(LivelinessPolicy liveliness);
  QoS& liveliness_lease_duration(const rclcpp::Duration& duration);
  QoS& avoid_ros_namespace_conventions(bool avoid);

  HistoryPolicy history() const;
  // Returns the stored number whatever the history policy is, so check history() before treating
  // it as a limit.
  size_t depth() const { return profile_.depth; }
  ReliabilityPolicy reliability() const;
  DurabilityPolicy durability() const;
  LivelinessPolicy liveliness() const;

  bool operator==(const QoS& other) const;
  bool operator!=(const QoS& other) const { return !(*this == other); }

 private:
  // The only state, and the derived classes below add none. Copying one of them into a plain QoS
  // therefore loses nothing.
  rmw_qos_profile_t profile_;
};

// Three levels rather than a bool, so that a doubtful pairing can be told apart from one that
// cannot match.
enum class QoSCompatibility {
  Ok,
  Warning,
  Error,
};

// The text in reason accompanies the verdict; decide on compatibility, not on the text.
struct QoSCheckCompatibleResult {
  QoSCompatibility compatibility;
  std::string reason;
};

/// Whether a publisher with `publisher_qos` and a subscription with `subscription_qos` match.
/// Offered reliability must be at least the requested one, and so must durability.
QoSCheckCompatibleResult qos_check_compatible(const QoS& publisher_qos,
                                              const QoS& subscription_qos);

// With the default of KeepLast(1) only the newest sample is kept, so a slow reader skips older
// ones instead of working through them.
class ClockQoS : public QoS {
 public:
  explicit ClockQoS(const QoSInitialization& qos_initialization = KeepLast(1));
};

// The argument can replace only the history part. Passing KeepLast(20) changes the depth, but
// cannot express a different reliability.
class SensorDataQoS : public QoS {
 public:
  explicit SensorDataQoS(const QoSInitialization& qos_initialization =
                             QoSInitialization::from_rmw(rmw_qos_profile_sensor_data));
};

// The default takes history and depth from the rmw parameters profile, the same profile that
// ParameterService uses by default.
class ParametersQoS : public QoS {
 public:
  explicit ParametersQoS(const QoSInitialization& qos_initialization =
                             QoSInitialization::from_rmw(rmw_qos_profile_parameters));
};

class ServicesQoS : public QoS {
 public:
  explicit ServicesQoS(const QoSInitialization& qos_initialization =
                           QoSInitialization::from_rmw(rmw_qos_profile_services_default));
};

// Like the classes above, a caller's argument overrides history and depth alone.
class ParameterEventsQoS : public QoS {
 public:
  explicit ParameterEventsQoS(const QoSInitialization& qos_initialization =
                                  QoSInitialization::from_rmw(rmw_qos_profile_parameter_events));
};

// Keeps up to 1000 samples by default, so a burst is less likely to push out entries before they
// are read.
class RosoutQoS : public QoS {
 public:
  explicit RosoutQoS(const QoSInitialization& qos_initialization = KeepLast(1000));
};

// May hold "system default" entries instead of concrete policies; detail::resolve_system_defaults
// turns such a profile into concrete ones.
class SystemDefaultsQoS : public QoS {
 public:
  explicit SystemDefaultsQoS(const QoSInitialization& qos_initialization =
                                 QoSInitialization::from_rmw(rmw_qos_profile_system_default));
};

namespace detail {
/// The concrete policies the in-process middleware uses for "system default" entries.
rmw_qos_profile_t resolve_system_defaults(const rmw_qos_profile_t& profile);
}  // namespace detail

}  // namespace rclcpp

#endif  // RCLCPP__QOS_HPP_
