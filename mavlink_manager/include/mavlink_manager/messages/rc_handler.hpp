// RC_CHANNELS (65) from the autopilot drives the payload: each configured channel is read as an
// axis, a two- or three-position switch or a push button; axes feed the joystick controller,
// actions become the command or dialect message a ground station would send, run through the
// coordinator's own dispatchers without acknowledgement.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "mavlink/mavlink.h"
#include "mavlink_manager/controller.hpp"
#include "mavlink_manager/dispatch.hpp"
#include "mavlink_manager/rc_override_actions_config.hpp"

namespace mavlink_manager {

class RcChannelsJoystickHandler : public MessageHandler {
 public:
  struct Outputs {
    std::function<uint8_t()> activeCameraId;
    std::function<void(const mavlink_command_long_t&, uint8_t sourceSystem,
                       uint8_t sourceComponent)>
        executeCommand;
    std::function<void(const mavlink_message_t&)> dispatchMessage;
  };
  struct ChannelContext {
    int32_t channel = 0;
    const RcOverrideActionsConfig::Channel* config = nullptr;
    uint8_t state = 0;  // 2: usable value
    uint16_t pwmUs = 0;
    int32_t minUs = 1000;
    int32_t midUs = 1500;
    int32_t maxUs = 2000;
    bool valid = false;
    const mavlink_message_t* message = nullptr;
    uint32_t nowMs = 0;
  };
  struct Result {
    bool axesChanged = false;
    bool handled = false;
  };

  RcChannelsJoystickHandler(Controller& controller, uint8_t ownSystemId,
                            std::function<uint32_t()> nowMs, RcOverrideActionsConfig::Data config,
                            Outputs outputs);

  uint16_t messageId() const override { return 65; }
  void handle(const mavlink_message_t& msg) override;
  std::string name() const override { return "RcChannelsJoystick"; }

  Result dispatchAction(const ChannelContext& ctx, Controller::NormalizedAxes& axes);
  bool fireOnEdge(const ChannelContext& ctx);
  std::optional<int8_t> readSwitch3Level(const ChannelContext& ctx) const;
  float applyAxisSettings(float value, const RcOverrideActionsConfig::Channel& channel,
                          const RcOverrideActionsConfig::AxisSettings& axis) const;
  Result handleDetection(const ChannelContext& ctx);
  Result handleStabilization(const ChannelContext& ctx);

  static float centredReading(const ChannelContext& ctx);
  static float unipolarReading(const ChannelContext& ctx);

 private:
  using Action = RcOverrideActionsConfig::Action;
  using Input = RcOverrideActionsConfig::Input;

  // The state a toggle input asks for now, if any: the shared state is flipped by a trigger.
  std::optional<bool> toggleState(const ChannelContext& ctx, bool shared);
  Result toggleCommand(const ChannelContext& ctx, bool& shared, uint16_t command,
                       uint8_t targetComponent,
                       const std::function<void(mavlink_command_long_t&, bool)>& fill);
  Result algoMessage(const ChannelContext& ctx, bool& shared, uint32_t messageId);
  void execute(const ChannelContext& ctx, uint16_t command, uint8_t targetComponent,
               std::initializer_list<float> params);
  uint8_t activeCamera() const;
  uint8_t cameraComponent() const;
  float cameraMask() const;

  Controller& controller_;
  uint8_t ownSystemId_;
  std::function<uint32_t()> nowMs_;
  RcOverrideActionsConfig::Data config_;
  Outputs outputs_;
  std::array<bool, RcOverrideActionsConfig::kMaxChannel + 1> switchStates_{};
  std::array<int8_t, RcOverrideActionsConfig::kMaxChannel + 1> levelStates_{};
  bool wideDynamicOn_ = false;
  bool icrOn_ = false;
  bool stabilizationOn_ = false;
  bool followMeOn_ = false;
  bool trackCenterOn_ = false;
  bool detectionOn_ = false;
  bool rollStabOn_ = false;
  bool mainCamOn_ = false;
  float lastZoomPercent_ = 0;
  bool hasLastZoom_ = false;
  uint32_t lastZoomMs_ = 0;
  float lastPolarity_ = 0;
  bool hasLastPolarity_ = false;
  uint32_t lastPolarityMs_ = 0;
};

}  // namespace mavlink_manager
