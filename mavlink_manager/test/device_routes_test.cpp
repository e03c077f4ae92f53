// Every device request the manager publishes for a command against the deployed task engine
// rules (deploy/config/task_engine_config.json): a request is either joined (a rule carries it
// to the turret or to the ground control node) or never sent, its command then answered
// UNSUPPORTED. A command ACCEPTED with a request no rule reads is a command lost.
#include <gtest/gtest.h>

#include <map>

#include "mavlink_manager/device_routes.hpp"
#include "vocabulary_harness.hpp"

namespace mavlink_manager_test {
namespace {

struct Rule {
  std::vector<std::string> keys;
  bool all = false;
  std::set<std::string> outputs;
};

// The deployed rules on "/mavlink/commandes", by "device/message".
std::map<std::string, Rule> deployedRules() {
  std::map<std::string, Rule> rules;
  const SwJsonArray streams = deployedRuleStreams();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const SwJsonObject stream = streams.at(i).toObject();
    const SwJsonObject src = stream.value("src").toObject();
    if (src.value("input_topic").toString() != "/mavlink/commandes") {
      continue;
    }
    Rule& rule = rules[std::to_string(src.value("deviceId").toInt()) + "/" +
                       std::to_string(src.value("packetId").toInt())];
    const SwJsonArray keys = src.value("stringKey").toArray();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      rule.keys.push_back(keys.at(k).toString().c_str());
    }
    rule.all = src.value("match_mode").toString() == "all";
    const SwJsonArray actions = stream.value("actions").toArray();
    for (std::size_t a = 0; a < actions.size(); ++a) {
      rule.outputs.insert(actions.at(a).toObject().value("output_topics").toString().c_str());
    }
  }
  return rules;
}

std::string routeOf(const DeviceMessage& m) {
  return std::to_string(m.device_id) + "/" + std::to_string(m.message_id);
}

// Does the rule fire for this request, and where does it take it?
std::string ruleProblem(const std::map<std::string, Rule>& rules, const DeviceMessageArray& a) {
  if (a.messages.empty()) {
    return "";
  }
  const std::string route = routeOf(a.messages.front());
  const auto rule = rules.find(route);
  if (rule == rules.end()) {
    return route + ": no rule";
  }
  std::set<std::string> sent;
  for (const DeviceMessage& m : a.messages) {
    sent.insert(m.key);
  }
  size_t matched = 0;
  for (const std::string& key : rule->second.keys) {
    matched += sent.count(key);
  }
  if (rule->second.all ? matched != rule->second.keys.size() : matched == 0) {
    return route + ": the rule does not fire for " + describe(a);
  }
  return "";
}

TEST(DeviceRoutes, EveryJoinedRequestHasARuleToADeviceAndEveryRuleAJoinedRequest) {
  const std::map<std::string, Rule> rules = deployedRules();
  std::set<std::string> joined;
  for (const DeviceRoute& r : joinedDeviceRoutes()) {
    const std::string route = std::to_string(r.device) + "/" + std::to_string(r.message);
    joined.insert(route);
    const auto rule = rules.find(route);
    ASSERT_NE(rule, rules.end()) << route << " (" << r.carriedTo << ") has no rule";
    const std::set<std::string>& out = rule->second.outputs;
    EXPECT_TRUE(out.count("/gimbal/device_linker/set_values") + out.count("/ground_app/input") > 0)
        << route << " goes to no device";
  }
  for (const auto& [route, rule] : rules) {
    EXPECT_EQ(joined.count(route), 1u) << "a rule for " << route << ", which is never sent";
  }
}

// Every registered command, with a few parameter sets (nothing, zeros, ones, a plausible
// setpoint), to every component, with control of the gimbal and its pose reported: whatever it
// publishes while it is answered ACCEPTED or IN_PROGRESS is carried on by a rule that fires for
// it. Before, a region of interest and a retract were accepted with requests (144/7, 144/0)
// that no rule read.
TEST(DeviceRoutes, EveryCommandsRequestIsCarriedOnWhenItIsAccepted) {
  const std::map<std::string, Rule> rules = deployedRules();
  Harness h;
  cachePose(h, 0, 0);
  const std::vector<Params> sets = {{kNanF, kNanF, kNanF, kNanF, kNanF, kNanF, kNanF},
                                    {0, 0, 0, 0, 0, 0, 0},
                                    {1, 1, 1, 1, 1, 1, 1},
                                    {-10, 20, 5, 5, 473977418.0F, 85455939.0F, 500}};
  size_t accepted = 0;
  std::set<std::string> seen;
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    if (h.coordinator->commandDispatcher().find(static_cast<uint16_t>(id)) == nullptr) {
      continue;
    }
    for (uint8_t target : {0, 100, 101, 154, 171}) {
      for (const Params& p : sets) {
        for (bool asInt : {false, true}) {
          runCommand(h, 1001, 171, {-2, -2, -1, -1, 0, 0, kNanF});
          h.devices.clear();
          const Ack a = runCommand(h, static_cast<uint16_t>(id), target, p, asInt);
          if (a.result != MAV_RESULT_ACCEPTED && a.result != MAV_RESULT_IN_PROGRESS) {
            continue;
          }
          ++accepted;
          for (const DeviceMessageArray& array : h.devices) {
            EXPECT_EQ(ruleProblem(rules, array), "") << "command " << id << " to " << int(target);
            seen.insert(routeOf(array.messages.front()));
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 100u);
  // The gimbal's and the cameras' joined requests all came up.
  for (const char* route : {"144/5", "144/6", "144/7", "160/5", "160/6"}) {
    EXPECT_EQ(seen.count(route), 1u) << route << " never sent";
  }
}

// The coordinator's own guard: a command whose handler publishes a request that no rule carries
// sends nothing and is answered UNSUPPORTED, whatever the handler said.
class StrayRequestHandler : public CommandHandler {
 public:
  explicit StrayRequestHandler(GimbalDevice* device) : device_(device) {}
  uint16_t commandId() const override { return 31999; }
  std::string name() const override { return "StrayRequest"; }
  CommandResult execute(const mavlink_command_long_t&, CommandContext&) override {
    // The turret's stow: no rule carries it.
    device_msg::publish(device_->publisher(), DeviceIds::GIMBAL, 0, {{"stow", SwAny::from(1.0F)}});
    return {MAV_RESULT_ACCEPTED, "", 0};
  }

 private:
  GimbalDevice* device_;
};

TEST(DeviceRoutes, ARequestNoRuleCarriesIsNotSentAndItsCommandIsUnsupported) {
  Harness h;
  h.coordinator->commandDispatcher().registerHandler(
      std::make_unique<StrayRequestHandler>(h.coordinator->gimbalDevice()));
  EXPECT_EQ(runCommand(h, 31999, 154, {}).result, MAV_RESULT_UNSUPPORTED);
  EXPECT_TRUE(h.devices.empty()) << describeAll(h.devices).front();
  // A received message is no command: its request still goes out.
  h.devices.clear();
  mavlink_attitude_t att{};
  att.roll = 0.1F;
  runMessage(h, messageFrame(MAVLINK_MSG_ID_ATTITUDE, att, sizeof att, 1, 1));
  EXPECT_FALSE(h.devices.empty());
}

}  // namespace
}  // namespace mavlink_manager_test
