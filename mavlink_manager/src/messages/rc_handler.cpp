/*
 * Maps RC channel pulses to gimbal motion, camera commands and algorithm messages. handle()
 * decodes RC_CHANNELS, builds a context for each configured channel and passes it to
 * dispatchAction. Axis actions fill one shared set of axes that reaches the controller once after
 * the loop, while the other actions go out at once through the output callbacks. Switch positions
 * per channel, on/off flags per action and the last zoom and polarity sent persist between
 * messages, so that commands follow changes and are not repeated with every message.
 */
#include "mavlink_manager/messages/rc_handler.hpp"

#include <algorithm>
#include <cmath>

#include "mavlink_manager/types.hpp"
#include "rclcpp/logging.hpp"

namespace mavlink_manager {

namespace {
// Minimum spacing of zoom position and polarity commands. A slider can change with every RC
// message, and without it each change would become a command.
constexpr uint32_t kPaceMs = 119;
// In percent of the zoom range. It filters the jitter of a slider at rest.
constexpr float kMinZoomChange = 0.25F;
constexpr float kMinPolarityChange = 0.05F;

// 531 and 2005 are standard MAVLink camera commands, for zoom and for tracking a rectangle.
constexpr uint16_t kSetCameraZoom = 531;
constexpr uint16_t kTrackRectangle = 2005;
constexpr uint16_t kEnableFollowMe = 60000;
constexpr uint16_t kSetPrimaryCamera = 60001;
constexpr uint16_t kEnableRollStab = 60003;
constexpr uint16_t kStow = 60100;
constexpr uint16_t kSetPose = 60105;
constexpr uint16_t kFocusNear = 60301;
constexpr uint16_t kFocusFar = 60302;
constexpr uint16_t kIcr = 60401;
constexpr uint16_t kWdr = 60402;
constexpr uint16_t kNuc = 60500;
constexpr uint16_t kPolarity = 60501;
// These two are message ids, not commands. They match the detection and stabilization handlers
// among the payload messages.
constexpr uint32_t kDetectionMsg = 64001;
constexpr uint32_t kStabilizationMsg = 64002;

// Returns true when the value must be held back. After 40.0 sent at 1000 ms, anything up to 1119
// ms waits; from 1120 ms on 40.2 is still too close and 40.3 goes out. The unsigned difference
// stays right when the millisecond counter wraps. Callers store the value only when it is sent, so
// a slow drift adds up until it passes the minimum change.
bool paced(bool hasLast, uint32_t lastMs, float lastValue, uint32_t nowMs, float value,
           float minChange) {
  if (!hasLast) {
    return false;
  }
  if (nowMs - lastMs <= kPaceMs) {
    return true;
  }
  return std::fabs(value - lastValue) < minChange;
}

bool isToggleInput(RcOverrideActionsConfig::Input input) {
  using Input = RcOverrideActionsConfig::Input;
  return input == Input::Switch2 || input == Input::Switch3 || input == Input::Trigger;
}
}  // namespace

// Any of the callbacks may be empty. The code tests each before use, and an action whose output is
// missing reports itself as not handled.
RcChannelsJoystickHandler::RcChannelsJoystickHandler(Controller& controller, uint8_t ownSystemId,
                                                     std::function<uint32_t()> nowMs,
                                                     RcOverrideActionsConfig::Data config,
                                                     Outputs outputs)
    : MessageHandler(0, 0.0F),
      controller_(controller),
      ownSystemId_(ownSystemId),
      nowMs_(std::move(nowMs)),
      config_(std::move(config)),
      outputs_(std::move(outputs)) {
  RCLCPP_INFO(rclcpp::get_logger("RcChannelsJoystickHandler"),
              "Initialized handler for RC_CHANNELS");
}

// ---------------------------------------------------------------------------------------------
// Readings

float RcChannelsJoystickHandler::centredReading(const ChannelContext& ctx) {
  // With points 1000, 1500 and 2000 the span is 500, so 1750 reads 0.5 and 1250 reads -0.5. A span
  // of 1 or less reads as centred, which also avoids dividing by zero.
  const int32_t span = ctx.maxUs - ctx.midUs;
  if (span <= 1) {
    return 0.0F;
  }
  const int32_t p = std::clamp<int32_t>(ctx.pwmUs, ctx.minUs, ctx.maxUs);
  return std::clamp(static_cast<float>(p - ctx.midUs) / static_cast<float>(span), -1.0F, 1.0F);
}

// Reads a slider as 0 to 1 over its full travel, then scales about the middle: 0.75 with scale 2
// gives 1.0. Larger inputs leave the range, for example 1.0 gives 1.5, so callers must clamp the
// result.
float RcChannelsJoystickHandler::unipolarReading(const ChannelContext& ctx) {
  const int32_t span = ctx.maxUs - ctx.minUs;
  float u = 0.0F;
  if (span > 1) {
    const int32_t p = std::clamp<int32_t>(ctx.pwmUs, ctx.minUs, ctx.maxUs);
    u = std::clamp(static_cast<float>(p - ctx.minUs) / static_cast<float>(span), 0.0F, 1.0F);
  }
  // Inverting comes before scaling, while u still lies between 0 and 1, so the two ends swap
  // exactly.
  if (ctx.config && ctx.config->invert) {
    u = 1.0F - u;
  }
  const double scale = ctx.config ? ctx.config->scale : 1.0;
  return static_cast<float>((u - 0.5) * scale + 0.5);
}

// Returns -1, 0 or 1 for the lower, middle and upper position, and nothing for another input type
// or an invalid pulse, so that a lost signal is not taken for the middle.
std::optional<int8_t> RcChannelsJoystickHandler::readSwitch3Level(const ChannelContext& ctx) const {
  if (!ctx.config || ctx.config->input != Input::Switch3 || !ctx.valid) {
    return std::nullopt;
  }
  // Only valid calibrations reach here (the configuration drops any other), so the thresholds
  // are the halves between the three points.
  const int32_t low = (ctx.minUs + ctx.midUs) / 2;
  // Points 1000, 1500 and 2000 give thresholds 1250 and 1750. Both values themselves still count
  // as the middle.
  const int32_t high = (ctx.midUs + ctx.maxUs) / 2;
  if (ctx.pwmUs < low) {
    return -1;
  }
  if (ctx.pwmUs > high) {
    return 1;
  }
  return 0;
}

// Reports a press once and remembers the position for the next message. Each call updates that
// memory, so it must run only once per channel and message. An invalid pulse returns before the
// update: a switch that moved during a signal loss is noticed at the next valid pulse.
bool RcChannelsJoystickHandler::fireOnEdge(const ChannelContext& ctx) {
  if (!ctx.config || !ctx.valid || ctx.channel < 1 ||
      ctx.channel > RcOverrideActionsConfig::kMaxChannel) {
    return false;
  }
  const auto ch = static_cast<size_t>(ctx.channel);
  switch (ctx.config->input) {
    case Input::Switch2:
    case Input::Trigger: {
      const bool on = ctx.pwmUs >= ctx.midUs;
      const bool was = switchStates_[ch];
      switchStates_[ch] = on;
      return on && !was;
    }
    case Input::Switch3: {
      const auto level = readSwitch3Level(ctx);
      if (!level) {
        return false;
      }
      const int8_t was = levelStates_[ch];
      levelStates_[ch] = *level;
      // Fires on leaving the middle to either side. A jump straight from -1 to 1 does not fire;
      // the switch must be read in the middle first.
      return was == 0 && *level != 0;
    }
    default:
      return false;
  }
}

// Shapes a reading in a fixed order: channel scale and direction, axis scale and direction,
// deadzone, expo, limit. Two inversions cancel each other out. The order matters because deadzone
// and expo act on the scaled value.
float RcChannelsJoystickHandler::applyAxisSettings(
    float value, const RcOverrideActionsConfig::Channel& channel,
    const RcOverrideActionsConfig::AxisSettings& axis) const {
  double v = static_cast<double>(value) * channel.scale;
  if (channel.invert) {
    v = -v;
  }
  v *= axis.scale;
  if (axis.invert) {
    v = -v;
  }
  const double d = axis.deadzone;
  if (d > 0.0) {
    if (std::fabs(v) <= d || d >= 1.0) {
      v = 0.0;
    } else {
      // Stretches the rest of the travel so that the output starts at 0 at the edge of the
      // deadzone and does not jump: with d 0.1, an input of 0.55 gives 0.45 / 0.9 = 0.5. A
      // deadzone of 1 or more blocks the axis and never reaches this division.
      v = std::copysign((std::fabs(v) - d) / (1.0 - d), v);
    }
  }
  const double e = std::min(axis.expo, 1.0);
  // Blends in a cubic curve for finer control near the centre: with e 0.5, an input of 0.5 gives
  // 0.25 + 0.0625 = 0.3125. Full deflection stays at 1, and negative expo has no effect.
  if (e > 0.0) {
    v = v * (1.0 - e) + v * v * v * e;
  }
  // std::clamp would let a NaN through, so a non-finite result becomes a centred stick.
  if (!std::isfinite(v)) {
    return 0.0F;
  }
  return static_cast<float>(std::clamp(v, -1.0, 1.0));
}

// ---------------------------------------------------------------------------------------------
// Outputs

uint8_t RcChannelsJoystickHandler::activeCamera() const {
  return outputs_.activeCameraId ? outputs_.activeCameraId() : 0;
}

// Camera 1 selects the infrared component; other ids, or a missing callback, select the day
// camera.
uint8_t RcChannelsJoystickHandler::cameraComponent() const {
  return outputs_.activeCameraId && outputs_.activeCameraId() == 1 ? ComponentIds::IRCAM
                                                                   : ComponentIds::DAYCAM;
}

// One bit per camera: id 0 gives 1 and id 3 gives 8. Ids from 8 on give 0, because algoMessage
// narrows the mask to 8 bits.
float RcChannelsJoystickHandler::cameraMask() const {
  if (!outputs_.activeCameraId) {
    return 1.0F;
  }
  const uint8_t id = outputs_.activeCameraId();
  return id < 8 ? static_cast<float>(1u << id) : 0.0F;
}

// Sends one COMMAND_LONG addressed to the own system. Callers must have checked
// outputs_.executeCommand and may pass at most seven parameters, one per slot; those not given
// stay 0.
void RcChannelsJoystickHandler::execute(const ChannelContext& ctx, uint16_t command,
                                        uint8_t targetComponent,
                                        std::initializer_list<float> params) {
  mavlink_command_long_t cmd{};
  float* slots[] = {&cmd.param1, &cmd.param2, &cmd.param3, &cmd.param4,
                    &cmd.param5, &cmd.param6, &cmd.param7};
  size_t i = 0;
  for (float p : params) {
    *slots[i++] = p;
  }
  cmd.command = command;
  cmd.target_system = ownSystemId_;
  cmd.target_component = targetComponent;
  cmd.confirmation = 0;
  // The ids of the RC message's sender are passed along with the command, or 0 if the context
  // carries no message.
  outputs_.executeCommand(cmd, ctx.message ? ctx.message->sysid : 0,
                          ctx.message ? ctx.message->compid : 0);
}

// Yields the state to switch to, or nothing when no command is due. Two- and three-position
// switches name the state by position, while a trigger flips the shared one. The context must have
// a config and a valid channel, as neither is tested here.
std::optional<bool> RcChannelsJoystickHandler::toggleState(const ChannelContext& ctx, bool shared) {
  const auto ch = static_cast<size_t>(ctx.channel);
  switch (ctx.config->input) {
    case Input::Switch2: {
      const bool on = ctx.pwmUs >= ctx.midUs;
      if (on == switchStates_[ch]) {
        return std::nullopt;
      }
      switchStates_[ch] = on;
      return on;
    }
    case Input::Switch3: {
      const auto level = readSwitch3Level(ctx);
      if (!level) {
        return std::nullopt;
      }
      const int8_t was = levelStates_[ch];
      levelStates_[ch] = *level;
      // The level is stored before this test, so passing through the middle is remembered although
      // it switches nothing. Moving to 1, back to 0 and to 1 again therefore reports on twice.
      if (*level == was || *level == 0) {
        return std::nullopt;
      }
      return *level > 0;
    }
    case Input::Trigger:
      if (fireOnEdge(ctx)) {
        return !shared;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Sends an on/off command when the input asks for a state. shared belongs to the action and not to
// the channel, so a trigger on one channel flips the state last set by a switch on another.
RcChannelsJoystickHandler::Result RcChannelsJoystickHandler::toggleCommand(
    const ChannelContext& ctx, bool& shared, uint16_t command, uint8_t targetComponent,
    const std::function<void(mavlink_command_long_t&, bool)>& fill) {
  if (!outputs_.executeCommand || !isToggleInput(ctx.config->input) || !ctx.valid) {
    return {};
  }
  if (const auto state = toggleState(ctx, shared)) {
    shared = *state;
    mavlink_command_long_t cmd{};
    fill(cmd, *state);
    // Id and target are set after fill has run, so the callback need only supply the parameters.
    cmd.command = command;
    cmd.target_system = ownSystemId_;
    cmd.target_component = targetComponent;
    outputs_.executeCommand(cmd, ctx.message ? ctx.message->sysid : 0,
                            ctx.message ? ctx.message->compid : 0);
  }
  // Reports the channel as handled even when nothing was sent: an unmoved switch is a normal
  // reading, not a failure.
  return {false, true};
}

// Works like toggleCommand, but packs a full message and gives it to dispatchMessage, because
// detection and stabilization are switched by messages and not by commands.
RcChannelsJoystickHandler::Result RcChannelsJoystickHandler::algoMessage(const ChannelContext& ctx,
                                                                         bool& shared,
                                                                         uint32_t messageId) {
  if (!outputs_.dispatchMessage || !isToggleInput(ctx.config->input) || !ctx.valid) {
    return {};
  }
  if (const auto state = toggleState(ctx, shared)) {
    shared = *state;
    const auto mask = static_cast<uint8_t>(cameraMask());
    const uint8_t enable = *state ? 1 : 0;
    mavlink_message_t msg{};
    if (messageId == kDetectionMsg) {
      mavlink_msg_quillomar_enable_detection_algo_msg_pack(
          ownSystemId_, ComponentIds::GIMBAL_DEVICE, 0, &msg, mask, enable, "YoloDetectionAlgo");
    } else {
      mavlink_msg_quillomar_enable_stabilization_algo_msg_pack(
          ownSystemId_, ComponentIds::GIMBAL_DEVICE, 0, &msg, mask, enable, "SimpleStabAlgo");
    }
    outputs_.dispatchMessage(msg);
  }
  return {false, true};
}

RcChannelsJoystickHandler::Result RcChannelsJoystickHandler::handleDetection(
    const ChannelContext& ctx) {
  return algoMessage(ctx, detectionOn_, kDetectionMsg);
}

RcChannelsJoystickHandler::Result RcChannelsJoystickHandler::handleStabilization(
    const ChannelContext& ctx) {
  return algoMessage(ctx, stabilizationOn_, kStabilizationMsg);
}

// ---------------------------------------------------------------------------------------------
// Actions

RcChannelsJoystickHandler::Result RcChannelsJoystickHandler::dispatchAction(
    const ChannelContext& ctx, Controller::NormalizedAxes& axes) {
  if (!ctx.config) {
    return {};
  }
  const RcOverrideActionsConfig::Channel& c = *ctx.config;
  const Input input = c.input;
  // An invalid value reports nothing: an edge action simply sees no edge.
  const auto edgeAction = [&](std::initializer_list<Input> accepted, auto send) -> Result {
    // Channels with an unsuitable input leave before fireOnEdge, so their switch memory is not
    // changed by an action that cannot use them.
    if (!outputs_.executeCommand ||
        std::find(accepted.begin(), accepted.end(), input) == accepted.end() || !ctx.valid) {
      return {};
    }
    if (fireOnEdge(ctx)) {
      send();
    }
    return {false, true};
  };
  const auto unit = [](bool on) { return on ? 1.0F : 0.0F; };

  switch (c.action) {
    case Action::Pan:
    case Action::Tilt:
    case Action::ZoomVelocity: {
      // Only sets the axis; the controller is called once after the loop, so that pan, tilt and
      // zoom from one RC message act together. An invalid pulse leaves the axis at its initial
      // value.
      if (input != Input::AxisCentered || !ctx.valid) {
        return {};
      }
      const float reading = centredReading(ctx);
      if (c.action == Action::Pan) {
        axes.pan = applyAxisSettings(reading, c, config_.pan);
      } else if (c.action == Action::Tilt) {
        axes.tilt = applyAxisSettings(reading, c, config_.tilt);
      } else {
        axes.zoom = applyAxisSettings(reading, c, config_.zoomVelocity);
      }
      // Reported as changed even for a centred stick, since the controller needs the zero to stop
      // a motion.
      return {true, true};
    }
    case Action::ZoomPosition: {
      if (input != Input::AxisUnipolar || !outputs_.executeCommand || !ctx.valid) {
        return {};
      }
      const float z = unipolarReading(ctx);
      const float percent = z < 0.0F ? 0.0F : (z > 1.0F ? 100.0F : z * 100.0F);
      if (!paced(hasLastZoom_, lastZoomMs_, lastZoomPercent_, ctx.nowMs, percent, kMinZoomChange)) {
        // The 2 selects MAVLink's zoom type for a position in percent; the step actions below send
        // 0, a relative step.
        execute(ctx, kSetCameraZoom, cameraComponent(), {2.0F, percent});
        lastZoomPercent_ = percent;
        hasLastZoom_ = true;
        lastZoomMs_ = ctx.nowMs;
      }
      return {false, true};
    }
    case Action::Polarity: {
      if (input != Input::AxisUnipolar || !outputs_.executeCommand || !ctx.valid) {
        return {};
      }
      const float z = std::clamp(unipolarReading(ctx), 0.0F, 1.0F);
      // Places the slider between the configured ends: a range from 0 to 10 at z 0.25 gives 2.5.
      // The outer clamp bounds the result even if the configuration does not.
      const double value =
          std::clamp(c.polarityMin + z * (c.polarityMax - c.polarityMin), -2.0, 255.0);
      const auto polarity = static_cast<float>(value);
      if (!paced(hasLastPolarity_, lastPolarityMs_, lastPolarity_, ctx.nowMs, polarity,
                 kMinPolarityChange)) {
        execute(ctx, kPolarity, ComponentIds::IRCAM, {polarity});
        lastPolarity_ = polarity;
        hasLastPolarity_ = true;
        lastPolarityMs_ = ctx.nowMs;
      }
      return {false, true};
    }
    case Action::ZoomStep: {
      if ((input != Input::Switch3 && input != Input::Trigger) || !outputs_.executeCommand ||
          !ctx.valid) {
        return {};
      }
      int8_t level = 0;
      if (input == Input::Switch3) {
        const auto l = readSwitch3Level(ctx);
        if (!l) {
          return {};
        }
        level = *l;
      } else {
        level = ctx.pwmUs >= ctx.midUs ? 1 : 0;
      }
      const auto ch = static_cast<size_t>(ctx.channel);
      const int8_t was = levelStates_[ch];
      levelStates_[ch] = level;
      // Steps once on each change to a position off the middle. Unlike the edge actions, a jump
      // from -1 to 1 also steps, and holding the switch does not repeat the command.
      if (level != was && level != 0) {
        execute(ctx, kSetCameraZoom, cameraComponent(), {0.0F, static_cast<float>(level)});
      }
      return {false, true};
    }
    case Action::ZoomStepNear:
    case Action::ZoomStepFar: {
      const float step = c.action == Action::ZoomStepNear ? 1.0F : -1.0F;
      return edgeAction({Input::Switch2, Input::Switch3, Input::Trigger}, [&]() {
        execute(ctx, kSetCameraZoom, cameraComponent(), {0.0F, step});
      });
    }
    case Action::FocusNear:
    case Action::FocusFar: {
      const uint16_t command = c.action == Action::FocusNear ? kFocusNear : kFocusFar;
      return edgeAction({Input::Switch2, Input::Switch3, Input::Trigger}, [&]() {
        execute(ctx, command, cameraComponent(), {static_cast<float>(activeCamera())});
      });
    }
    case Action::WideDynamic:
      return toggleCommand(ctx, wideDynamicOn_, kWdr, ComponentIds::DAYCAM,
                           [&](mavlink_command_long_t& cmd, bool on) { cmd.param1 = unit(on); });
    case Action::Icr:
      return toggleCommand(ctx, icrOn_, kIcr, ComponentIds::DAYCAM,
                           [&](mavlink_command_long_t& cmd, bool on) { cmd.param1 = unit(on); });
    case Action::Detection:
      return handleDetection(ctx);
    case Action::Stabilization:
      return handleStabilization(ctx);
    case Action::RollStab:
      return toggleCommand(ctx, rollStabOn_, kEnableRollStab, ComponentIds::GIMBAL_DEVICE,
                           [&](mavlink_command_long_t& cmd, bool on) {
                             // Roll stabilization takes a bit mask of cameras, whereas follow-me
                             // below takes the plain camera id.
                             cmd.param1 = cameraMask();
                             cmd.param2 = unit(on);
                           });
    case Action::FollowMe:
      return toggleCommand(ctx, followMeOn_, kEnableFollowMe, ComponentIds::GIMBAL_DEVICE,
                           [&](mavlink_command_long_t& cmd, bool on) {
                             cmd.param1 = static_cast<float>(activeCamera());
                             cmd.param2 = unit(on);
                             cmd.param3 = -1.0F;
                           });
    case Action::MainCam:
      return toggleCommand(ctx, mainCamOn_, kSetPrimaryCamera, ComponentIds::GIMBAL_DEVICE,
                           [&](mavlink_command_long_t& cmd, bool on) { cmd.param1 = unit(on); });
    case Action::TrackCenter:
      return toggleCommand(ctx, trackCenterOn_, kTrackRectangle, ComponentIds::DAYCAM,
                           [&](mavlink_command_long_t& cmd, bool on) {
                             // The corners of a square around the image centre, as fractions of
                             // the picture: 0.45 to 0.55 covers a tenth of each side. Switching
                             // off sends an all-zero rectangle.
                             cmd.param1 = on ? 0.45F : 0.0F;
                             cmd.param2 = on ? 0.45F : 0.0F;
                             cmd.param3 = on ? 0.55F : 0.0F;
                             cmd.param4 = on ? 0.55F : 0.0F;
                           });
    case Action::Stow:
      // Three-position switches are not accepted for stow and home, as they would fire on either
      // side of the middle.
      return edgeAction({Input::Switch2, Input::Trigger}, [&]() {
        execute(ctx, kStow, ComponentIds::GIMBAL_DEVICE, {static_cast<float>(c.stowValue)});
      });
    case Action::Nuc:
      return edgeAction({Input::Switch2, Input::Switch3, Input::Trigger},
                        [&]() { execute(ctx, kNuc, ComponentIds::IRCAM, {1.0F}); });
    case Action::Home:
      return edgeAction({Input::Switch2, Input::Trigger}, [&]() {
        execute(ctx, kSetPose, ComponentIds::GIMBAL_DEVICE, {0.0F, 0.0F, 60.0F, 0.0F});
      });
    default:
      return {};
  }
}

// Other message ids return before the statistics scope opens and so are not counted. A disabled
// configuration is counted, but not as a success.
void RcChannelsJoystickHandler::handle(const mavlink_message_t& msg) {
  if (msg.msgid != 65) {
    return;
  }
  debug::ScopedDebugStats scope(debugLogs, name(), debug::ScopedDebugStats::Kind::Message);
  mavlink_rc_channels_t rc{};
  mavlink_msg_rc_channels_decode(&msg, &rc);
  // Read once, so that all channels of a message share the same time for pacing and for the
  // controller.
  const uint32_t now = nowMs_ ? nowMs_() : 0;
  if (!config_.enabled) {
    return;
  }
  const uint16_t raw[RcOverrideActionsConfig::kMaxChannel] = {
      rc.chan1_raw,  rc.chan2_raw,  rc.chan3_raw,  rc.chan4_raw,  rc.chan5_raw,  rc.chan6_raw,
      rc.chan7_raw,  rc.chan8_raw,  rc.chan9_raw,  rc.chan10_raw, rc.chan11_raw, rc.chan12_raw,
      rc.chan13_raw, rc.chan14_raw, rc.chan15_raw, rc.chan16_raw, rc.chan17_raw, rc.chan18_raw};
  Controller::NormalizedAxes axes;
  bool axesChanged = false;
  bool handled = false;
  // Channel order, so that actions of several channels go out in a stable order.
  for (int32_t channel = 1; channel <= RcOverrideActionsConfig::kMaxChannel; ++channel) {
    const auto it = config_.channels.find(channel);
    if (it == config_.channels.end()) {
      continue;
    }
    const RcOverrideActionsConfig::Channel& c = it->second;
    if (!c.enabled || c.action == Action::None || c.input == Input::None) {
      continue;
    }
    ChannelContext ctx;
    ctx.channel = channel;
    ctx.config = &c;
    ctx.pwmUs = raw[channel - 1];
    // Channels beyond chancount carry no data, and pulses of 0 and 65535 are not real readings;
    // 65535 is MAVLink's mark for an unused channel.
    ctx.valid =
        rc.chancount != 0 && rc.chancount >= channel && ctx.pwmUs >= 1 && ctx.pwmUs <= 65534;
    ctx.state = ctx.valid ? 2 : 0;
    // Only three rising, non-zero points replace the context's default calibration. Taking them
    // together keeps the order that the thresholds and clamps rely on.
    if (c.minUs != 0 && c.midUs != 0 && c.maxUs != 0 && c.minUs < c.midUs && c.midUs < c.maxUs) {
      ctx.minUs = c.minUs;
      ctx.midUs = c.midUs;
      ctx.maxUs = c.maxUs;
    }
    ctx.message = &msg;
    ctx.nowMs = now;
    const Result r = dispatchAction(ctx, axes);
    axesChanged = axesChanged || r.axesChanged;
    handled = handled || r.handled;
  }
  // Without a usable axis channel the controller is not called, so switch-only setups do not send
  // it zero axes.
  if (axesChanged) {
    controller_.onAxes(axes, now);
  }
  scope.success = handled;
}

}  // namespace mavlink_manager
