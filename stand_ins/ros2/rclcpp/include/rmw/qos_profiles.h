// The standard QoS profiles, with the values ROS 2 documents for each.
#ifndef RMW__QOS_PROFILES_H_
#define RMW__QOS_PROFILES_H_

#include "rmw/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The initialisers are positional, so their order must follow the fields of rmw_qos_profile_s.
// Profiles differ just in history, depth, reliability and durability; the remaining fields are the
// same for each.
#define RMW_QOS_PROFILE_ENTRY(hist, depth, rel, dur)                                               \
  {                                                                                                \
    hist, depth, rel, dur, RMW_QOS_DEADLINE_DEFAULT, RMW_QOS_LIFESPAN_DEFAULT,                     \
        RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT, RMW_QOS_LIVELINESS_LEASE_DURATION_DEFAULT, false \
  }

// Favours fresh data: at most the 5 latest samples are kept, and best effort means lost ones are
// not resent.
static const rmw_qos_profile_t rmw_qos_profile_sensor_data = RMW_QOS_PROFILE_ENTRY(
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 5, RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
    RMW_QOS_POLICY_DURABILITY_VOLATILE);

// Keeps up to 1000 samples, against 10 in the default profile, so a longer burst can queue before
// old entries are dropped.
static const rmw_qos_profile_t rmw_qos_profile_parameters =
    RMW_QOS_PROFILE_ENTRY(RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1000,
                          RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_VOLATILE);

static const rmw_qos_profile_t rmw_qos_profile_default =
    RMW_QOS_PROFILE_ENTRY(RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10, RMW_QOS_POLICY_RELIABILITY_RELIABLE,
                          RMW_QOS_POLICY_DURABILITY_VOLATILE);

// Has the same values as rmw_qos_profile_default but is a separate object, so changing one does
// not change the other.
static const rmw_qos_profile_t rmw_qos_profile_services_default =
    RMW_QOS_PROFILE_ENTRY(RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10, RMW_QOS_POLICY_RELIABILITY_RELIABLE,
                          RMW_QOS_POLICY_DURABILITY_VOLATILE);

static const rmw_qos_profile_t rmw_qos_profile_parameter_events =
    RMW_QOS_PROFILE_ENTRY(RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1000,
                          RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_VOLATILE);

// Names no concrete policy; transport.hpp expects such defaults to be resolved before an
// EndpointInfo carries the profile.
static const rmw_qos_profile_t rmw_qos_profile_system_default = RMW_QOS_PROFILE_ENTRY(
    RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT, 0, RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
    RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT);

#undef RMW_QOS_PROFILE_ENTRY

#ifdef __cplusplus
}
#endif

#endif  // RMW__QOS_PROFILES_H_
