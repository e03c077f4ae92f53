/*
 * Connects MAVLink traffic with the gimbal devices. Incoming frames are checked for sender, target
 * and filter, then dispatched, and each command addressed to this system is answered with an ACK
 * that reflects whether its device requests went out. Device values flow the other way into a
 * cache, from which status messages are built. The owner calls publishPeriodic to run the
 * watchdog, captures, joystick and outgoing status, and can ask nextWakeMs when the next call is
 * due. Command handling shares one context and a few flags between calls, so commands must not be
 * dispatched concurrently.
 */
#include "mavlink_manager/mavlink_coordinator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "mavlink_manager/device_routes.hpp"
#include "mavlink_manager/numeric.hpp"
#include "mavlink_manager/picture_files.hpp"
#include "node_utility/ParameterValueSwAny.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace mavlink_manager {

namespace {
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;

constexpr uint32_t kCommandInt = 75;
constexpr uint32_t kCommandLong = 76;
constexpr auto kWatchdogTelemetryMaxAge = std::chrono::milliseconds(3000);
// One nanosecond short of three seconds because the gate compares with "less or equal": a report
// exactly three seconds after the last one passes.
constexpr auto kErrorGate = std::chrono::nanoseconds(2999999999);

// Navigation inputs that only the configured autopilot may feed: SYSTEM_TIME, GPS_RAW_INT,
// ATTITUDE, LOCAL_POSITION_NED, GLOBAL_POSITION_INT, RC_CHANNELS.
bool autopilotOnly(uint32_t msgid) {
  switch (msgid) {
    case 2:
    case 24:
    case 30:
    case 32:
    case 33:
    case 65:
      return true;
    default:
      return false;
  }
}

// The position in the table is the bit number, and the name becomes part of a cache key: bit 3 is
// stored as "generalStatus.linkOk". Reordering the table would attach the names to the wrong bits.
const char* const kGeneralStatusBits[16] = {"panMotorIssue",
                                            "tiltMotorIssue",
                                            "linkDegraded",
                                            "linkOk",
                                            "indexPan",
                                            "indexTilt",
                                            "flipActive",
                                            "enslavedZoom",
                                            "enslavedZoomMaster",
                                            "tempWarning",
                                            "tempFault",
                                            "safetyDayActivated",
                                            "safetyNightActivated",
                                            "tempCritical",
                                            "dayCamPowered",
                                            "nightCamPowered"};

// Degrees (or metres) times `scale`, rounded; INT32_MAX when not finite or outside the range
// CAMERA_IMAGE_CAPTURED can carry.
int32_t scaledPosition(double value, double scale) {
  // For example, 47.5 degrees times 1e7 gives 475000000, while an altitude of 3000000 m times 1000
  // does not fit and comes back as unknown.
  const double v = value * scale;
  if (!std::isfinite(v)) {
    return std::numeric_limits<int32_t>::max();
  }
  const double r = std::round(v);
  // The upper limit is one below INT32_MAX, since that value already means unknown. Testing before
  // the cast matters because converting a double outside the integer range is undefined.
  if (r < -2147483647.0 || r > 2147483646.0) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(r);
}

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Watchdog

void MavlinkCoordinator::NavigationModeWatchdog::start(uint32_t nowMs) {
  // The first tick may check at once. With resendNow off, a device that already reports the wanted
  // mode is confirmed without a request.
  state = Idle;
  nextCheckMs = nowMs;
  resendNow = false;
}

void MavlinkCoordinator::NavigationModeWatchdog::onGimbalStateSample(int8_t gimbalState,
                                                                     uint32_t nowMs) {
  // A negative state cancels even a confirmed mode. The first non-negative sample afterwards arms
  // a fresh request; samples in the other states change nothing.
  if (gimbalState < 0) {
    state = GimbalNotReady;
    nextCheckMs = nowMs;
    resendNow = false;
  } else if (state == GimbalNotReady) {
    state = Idle;
    nextCheckMs = nowMs;
    resendNow = true;
  }
}

// Moves from Idle through Requested to Confirmed, checking at most once a second, until navigation
// mode 3 is reported back. Confirmed lasts until a negative gimbal state arrives.
void MavlinkCoordinator::NavigationModeWatchdog::tick(uint32_t nowMs, const GimbalDevice& device) {
  // Elapsed-time comparison: the 32-bit clock wraps after 49.7 days.
  if (state == Confirmed || static_cast<int32_t>(nowMs - nextCheckMs) < 0) {
    return;
  }
  // Set before the early returns, so a check that ends without a result is repeated a second
  // later, not on every tick.
  nextCheckMs = nowMs + 1000;
  // Without a usable gimbal state nothing is requested, and the watchdog's state stays as it is.
  if (device.status(kWatchdogTelemetryMaxAge).gimbalState == 255) {
    return;
  }
  // After the gimbal has come back, the confirmation is skipped once, because the cached mode can
  // still be the one from before the interruption.
  if (!(state == Idle && resendNow)) {
    if (device.navStatus(kWatchdogTelemetryMaxAge).modeRequested == 3) {
      resendNow = false;
      state = Confirmed;
      return;
    }
    // A request that went out is not repeated; from here on the watchdog only waits for the
    // reported mode.
    if (state == Requested) {
      return;
    }
  }
  // A request dropped on its way (device output disabled) is no request: try again next time.
  if (!device.setNavigationMode(3, 0)) {
    return;
  }
  resendNow = false;
  state = Requested;
}

// ---------------------------------------------------------------------------------------------
// Assembly

MavlinkCoordinator::MavlinkCoordinator(const MavlinkConfig& config, const Callbacks& callbacks,
                                       std::shared_ptr<VideoEndpointRegistry> videoEndpoints,
                                       std::shared_ptr<CameraStatusRegistry> cameraStatus,
                                       std::shared_ptr<DebugLogs> debugLogs,
                                       Environment environment)
    : config_(config),
      callbacks_(callbacks),
      environment_(std::move(environment)),
      cache_(environment_.clock, [this](const std::string& line) { reportError_(line); }),
      hostIp_(config.hostIp),
      videoEndpoints_(std::move(videoEndpoints)),
      cameraStatus_(std::move(cameraStatus)),
      debugLogs_(std::move(debugLogs)) {
  // Registered ahead of the components below, so that the conversions are in place before any
  // device value is handled.
  device_msg::registerValueConversions();
  // send_ uses the sequencer without a test, so one must exist from here on. A sequencer passed in
  // by the owner is kept.
  if (!environment_.sequencer) {
    environment_.sequencer = std::make_shared<FrameSequencer>();
  }
  // Gives timeBootMs a valid origin before start is called, which sets it anew.
  bootTime_ = steadyNow_();
  acceptedSources_.insert(config_.acceptedSourceSystems.begin(),
                          config_.acceptedSourceSystems.end());
  // Without this set, only frames addressed to component 0 would pass the target check.
  buildAcceptedComponents_();
  commandDispatcher_.setDebugLogs(debugLogs_);
  messageDispatcher_.setDebugLogs(debugLogs_);

  // The components get a sink that can always be called, while the coordinator itself tests
  // callbacks_.log at each use.
  const LogSink log = callbacks_.log ? callbacks_.log : LogSink([](const std::string&) {});
  // These functions, like the others built here, keep a pointer to this object, so it must stay at
  // its address as long as a component can call them.
  const MavlinkSender send = [this](const mavlink_message_t& m) { send_(m); };
  const DevicePublisher publish = [this](const DeviceMessageArray& a) { return publishDevice_(a); };

  gimbalManager_ = std::make_unique<GimbalManager>(publish, send, log);
  gimbalManager_->setRcHandoverTimeoutMs(config_.rcHandoverTimeoutMs);
  // Called with the manager's own last time and no event, so the joystick flags are worked out
  // once without moving the clock.
  gimbalManager_->refreshRcFlags(gimbalManager_->lastRcUpdateMs());
  gimbalDevice_ = std::make_unique<GimbalDevice>(publish, send, log, cache_);
  dayCamera_ = std::make_unique<DayCameraComponent>(publish, &cache_);
  nightCamera_ = std::make_unique<NightCameraComponent>(publish, &cache_);
  // The mask has one bit per camera, 1 for day and 2 for night, and is captured by value since the
  // trigger runs later. The camera's mutex is held as in publishPeriodic, where captures are
  // serviced.
  const auto installTrigger = [this](CameraComponent& camera, float mask) {
    std::lock_guard<std::mutex> lock(camera.mutex);
    camera.captureTrigger = [this, mask]() {
      if (gimbalDevice_) {
        device_msg::publish(gimbalDevice_->publisher(), 0x80, 0x21,
                            {{"targetCamMask", SwAny::from(mask)}});
      }
    };
  };
  installTrigger(*dayCamera_, 1.0F);
  installTrigger(*nightCamera_, 2.0F);
  // The device keeps the copy that both sides use: handleDetection to store detections and
  // cameraTrackingImageStatus to read them.
  std::copy(std::begin(config_.trackingStatusSource), std::end(config_.trackingStatusSource),
            gimbalDevice_->trackingStatusSource);

  initJoystick_();
  registerStatusPublishers_();
  // Created after the cameras, the device and the cache, to which it receives references. Its
  // defaults are registered before the handlers.
  parameters_ = std::make_unique<ParameterManager>(config_.systemId, *dayCamera_, *nightCamera_,
                                                   *gimbalDevice_, cache_, publish, send, log);
  parameters_->registerDefaults();
  registerHandlers_();
}

MavlinkCoordinator::~MavlinkCoordinator() = default;

// An injected clock replaces the system one for boot time and captures; the log throttle does not
// use it.
MavlinkCoordinator::SteadyTime MavlinkCoordinator::steadyNow_() const {
  return environment_.clock ? environment_.clock() : std::chrono::steady_clock::now();
}

// The gimbal and both cameras are addressed as components of their own, so commands to any of them
// are taken as well as those to the configured id.
void MavlinkCoordinator::buildAcceptedComponents_() {
  acceptedComponents_.clear();
  acceptedComponents_.insert({config_.componentId, ComponentIds::GIMBAL_DEVICE,
                              ComponentIds::GIMBAL_MANAGER, ComponentIds::DAYCAM,
                              ComponentIds::IRCAM});
}

// The watchdog gets 0 because the boot clock has just been reset to it; an earlier reading would
// delay its first check.
void MavlinkCoordinator::start() {
  bootTime_ = steadyNow_();
  watchdog_.start(0);
}

uint32_t MavlinkCoordinator::timeBootMs() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow_() - bootTime_);
  // The cast keeps the low 32 bits, so the value wraps after 49.7 days. Code that compares these
  // times has to subtract them, not order them directly.
  return static_cast<uint32_t>(ms.count());
}

void MavlinkCoordinator::setHostIp(const std::string& ip) {
  hostIp_ = ip;
}

// Gives null for a component that is no camera, so callers have to test the result.
CameraComponent* MavlinkCoordinator::cameraFor_(uint8_t componentId) {
  if (componentId == ComponentIds::DAYCAM) {
    return dayCamera_.get();
  }
  if (componentId == ComponentIds::IRCAM) {
    return nightCamera_.get();
  }
  return nullptr;
}

void MavlinkCoordinator::setCameraImageStorageBasePath(uint8_t component,
                                                       const std::string& basePath) {
  // A component without a camera is ignored silently.
  if (CameraComponent* camera = cameraFor_(component)) {
    camera->setPictureBasePath(basePath, steadyNow_());
  }
}

// ---------------------------------------------------------------------------------------------
// Output paths

void MavlinkCoordinator::send_(const mavlink_message_t& frame) {
  // With no publisher the frame is dropped before it is stamped.
  if (!callbacks_.publishMavlink) {
    return;
  }
  // The sequencer writes into the frame, so it gets a copy and the caller's frame stays as packed.
  // Every outgoing frame passes through here, which is what gives them one common numbering.
  mavlink_message_t stamped = frame;
  environment_.sequencer->stamp(stamped);
  callbacks_.publishMavlink(stamped);
}

bool MavlinkCoordinator::publishDevice_(const DeviceMessageArray& array) {
  // A command's request that no rule of the deployment carries would vanish into the topic while
  // the command is answered: it is not sent, and the command is unsupported here. (Received
  // messages answer nothing; theirs go out, ready for a rule.)
  for (const DeviceMessage& m : array.messages) {
    // One message without a route holds back the whole array, including the messages before it, so
    // a command is never carried out by half. The flag tells dispatchAndAck_ to answer
    // "unsupported".
    if (dispatchingCommand_ && !deviceRouteJoined(m.device_id, m.message_id)) {
      deviceArrayUnjoined_ = true;
      if (callbacks_.log) {
        callbacks_.log("device request " + std::to_string(m.device_id) + "/" +
                       std::to_string(m.message_id) + " is carried to no device: not sent");
      }
      return false;
    }
  }
  // A missing callback counts as not delivered, the same as one that returns false. The dropped
  // flag then turns an accepted command into a temporary rejection.
  const bool delivered = callbacks_.publishDevice && callbacks_.publishDevice(array);
  if (!delivered) {
    deviceArrayDropped_ = true;
  }
  return delivered;
}

namespace {
// At most one report every three seconds: a peer repeating a bad frame must not flood the log.
bool throttled(MavlinkCoordinator::SteadyTime& last, bool& reported) {
  const auto now = std::chrono::steady_clock::now();
  // The separate reported flag lets the very first report through, whatever the initial value of
  // last is.
  if (reported && now - last <= kErrorGate) {
    return true;
  }
  reported = true;
  // Only a report that passes moves the time. Suppressed ones do not, so a constant stream of
  // errors still yields a line every three seconds.
  last = now;
  return false;
}
}  // namespace

// Errors and warnings have separate gates, so a flood of warnings cannot hide an error. Without an
// error callback the text goes to the log.
void MavlinkCoordinator::reportError_(const std::string& text) {
  if (throttled(lastErrorAt_, errorReported_)) {
    return;
  }
  if (callbacks_.error) {
    callbacks_.error(text);
  } else if (callbacks_.log) {
    callbacks_.log(text);
  }
}

void MavlinkCoordinator::reportWarning_(const std::string& text) {
  if (throttled(lastWarningAt_, warningReported_)) {
    return;
  }
  if (callbacks_.warning) {
    callbacks_.warning(text);
  } else if (callbacks_.log) {
    callbacks_.log(text);
  }
}

// ---------------------------------------------------------------------------------------------
// Intake

bool MavlinkCoordinator::acceptedSystem_(const mavlink_message_t& msg) const {
  // An empty set accepts every system; the check works only once at least one source is
  // configured.
  return acceptedSources_.empty() || acceptedSources_.count(msg.sysid) != 0;
}

// Denies a command from a system that is not accepted, but only when it was addressed here;
// otherwise it would answer for another vehicle. The frame has to be decoded first, since the
// target fields are in its payload.
void MavlinkCoordinator::refuseSender_(const mavlink_message_t& msg) {
  uint16_t command = 0;
  uint8_t targetSystem = 0;
  uint8_t targetComponent = 0;
  if (msg.msgid == kCommandLong) {
    mavlink_command_long_t cmd{};
    mavlink_msg_command_long_decode(&msg, &cmd);
    command = cmd.command;
    targetSystem = cmd.target_system;
    targetComponent = cmd.target_component;
  } else if (msg.msgid == kCommandInt) {
    mavlink_command_int_t cmd{};
    mavlink_msg_command_int_decode(&msg, &cmd);
    command = cmd.command;
    targetSystem = cmd.target_system;
    targetComponent = cmd.target_component;
  } else {
    return;  // messages are not answered
  }
  if (!isTargetSystem_(targetSystem) || !isTargetComponent_(targetComponent)) {
    return;
  }
  // Answered, so that the sender learns why nothing happens instead of retrying into silence.
  sendCommandAck_(command, MAV_RESULT_DENIED, msg.sysid, msg.compid, targetComponent);
  // Goes through the warning gate, so a station that keeps retrying gets an ACK each time but
  // fills no log.
  reportWarning_("command " + std::to_string(command) + " from MAVLink system " +
                 std::to_string(msg.sysid) + " denied: not in accepted_source_systems");
}

// A configured id of 0 matches any sender. With system 1 and component 0, ATTITUDE from 1:5 passes
// and from 2:1 is dropped. Frames outside the navigation list pass from every accepted system, and
// a refusal here is silent.
bool MavlinkCoordinator::acceptedSender_(const mavlink_message_t& msg) const {
  if (autopilotOnly(msg.msgid)) {
    if (config_.autopilotSystemId != 0 && msg.sysid != config_.autopilotSystemId) {
      return false;
    }
    if (config_.autopilotComponentId != 0 && msg.compid != config_.autopilotComponentId) {
      return false;
    }
  }
  return true;
}

// Target 0 addresses every system, so it is taken as well as the own id.
bool MavlinkCoordinator::isTargetSystem_(uint8_t targetSystem) const {
  return targetSystem == 0 || targetSystem == config_.systemId;
}

bool MavlinkCoordinator::isTargetComponent_(uint8_t targetComponent) const {
  return targetComponent == 0 || acceptedComponents_.count(targetComponent) != 0;
}

// The one list holds command ids and message ids alike, so a number in it blocks a command and a
// message that share it.
bool MavlinkCoordinator::isFiltered_(uint32_t id) const {
  return std::find(config_.filteredCommands.begin(), config_.filteredCommands.end(), id) !=
         config_.filteredCommands.end();
}

// Entry point for every received frame. The source system is checked first, and a refused command
// is answered; the autopilot rule follows without an answer. Exceptions end here, so one bad frame
// cannot stop the caller's loop.
void MavlinkCoordinator::handleMavlinkMessage(const mavlink_message_t& msg) {
  const uint32_t now = timeBootMs();
  try {
    if (!acceptedSystem_(msg)) {
      refuseSender_(msg);
      return;
    }
    if (!acceptedSender_(msg)) {
      return;
    }
    if (msg.msgid == kCommandInt) {
      handleCommandInt_(msg, now);
    } else if (msg.msgid == kCommandLong) {
      handleCommandLong_(msg, now);
    } else {
      handleMessageDispatch_(msg, now);
    }
  } catch (const std::exception& e) {
    reportError_("frame " + std::to_string(msg.msgid) + " from " + std::to_string(msg.sysid) + ":" +
                 std::to_string(msg.compid) + " failed: " + e.what());
  } catch (...) {
    reportError_("frame " + std::to_string(msg.msgid) + " failed");
  }
}

void MavlinkCoordinator::handleCommandLong_(const mavlink_message_t& msg, uint32_t nowMs) {
  mavlink_command_long_t cmd{};
  mavlink_msg_command_long_decode(&msg, &cmd);
  // The target is tested before the filter, so a command meant for another component gets no reply
  // from here.
  if (!isTargetSystem_(cmd.target_system) || !isTargetComponent_(cmd.target_component)) {
    return;
  }
  if (isFiltered_(cmd.command)) {
    sendCommandAck_(cmd.command, MAV_RESULT_UNSUPPORTED, msg.sysid, msg.compid,
                    cmd.target_component);
    return;
  }
  dispatchAndAck_(cmd, msg, nowMs);
}

// Rewrites the command into the COMMAND_LONG form, so that one dispatcher and one set of handlers
// serve both kinds of frame.
void MavlinkCoordinator::handleCommandInt_(const mavlink_message_t& msg, uint32_t nowMs) {
  mavlink_command_int_t in{};
  mavlink_msg_command_int_decode(&msg, &in);
  mavlink_command_long_t cmd{};
  cmd.param1 = in.param1;
  cmd.param2 = in.param2;
  cmd.param3 = in.param3;
  cmd.param4 = in.param4;
  // A float has 24 significant bits, so scaled coordinates lose their last digits: 475000001
  // becomes 475000000. dispatchAndAck_ puts the exact integers into the context for handlers that
  // need them.
  cmd.param5 = static_cast<float>(in.x);
  cmd.param6 = static_cast<float>(in.y);
  cmd.param7 = in.z;
  cmd.command = in.command;
  cmd.target_system = in.target_system;
  cmd.target_component = in.target_component;
  cmd.confirmation = 0;
  // Addressed first, as for COMMAND_LONG: a command for another system is never answered, not
  // even when its id is filtered.
  if (!isTargetSystem_(cmd.target_system) || !isTargetComponent_(cmd.target_component)) {
    return;
  }
  if (isFiltered_(cmd.command)) {
    sendCommandAck_(cmd.command, MAV_RESULT_UNSUPPORTED, msg.sysid, msg.compid,
                    cmd.target_component);
    return;
  }
  if (callbacks_.log) {
    callbacks_.log("Received COMMAND_INT " + std::to_string(cmd.command) +
                   " (target_sys=" + std::to_string(cmd.target_system) +
                   ", target_comp=" + std::to_string(cmd.target_component) + ")");
  }
  dispatchAndAck_(cmd, msg, nowMs);
}

// The context object is reused, so the COMMAND_INT fields are cleared each time. Otherwise a
// COMMAND_LONG would see the frame and coordinates of an earlier command.
void MavlinkCoordinator::updateCommandContext_(CommandContext& ctx, uint32_t nowMs,
                                               uint8_t targetSystem, uint8_t targetComponent,
                                               uint8_t sourceSystem, uint8_t sourceComponent) {
  ctx.timeBootMs = nowMs;
  ctx.targetSystem = targetSystem;
  ctx.targetComponent = targetComponent;
  ctx.sourceSystem = sourceSystem;
  ctx.sourceComponent = sourceComponent;
  ctx.fromCommandInt = false;
  ctx.frame = 0;
  ctx.x = 0;
  ctx.y = 0;
}

// Runs the handler, then corrects its result by what happened to the device requests it made, and
// sends exactly one ACK.
void MavlinkCoordinator::dispatchAndAck_(const mavlink_command_long_t& cmd,
                                         const mavlink_message_t& msg, uint32_t nowMs) {
  updateCommandContext_(context_, nowMs, cmd.target_system, cmd.target_component, msg.sysid,
                        msg.compid);
  // The frame is decoded a second time because cmd carries the coordinates only as floats.
  if (msg.msgid == kCommandInt) {
    mavlink_command_int_t in{};
    mavlink_msg_command_int_decode(&msg, &in);
    context_.fromCommandInt = true;
    context_.frame = in.frame;
    context_.x = in.x;
    context_.y = in.y;
  }
  // Both flags are cleared first, because publishDevice_ may have set them outside a command.
  // dispatchingCommand_ switches its route check on for the time of the handler only.
  deviceArrayDropped_ = false;
  deviceArrayUnjoined_ = false;
  dispatchingCommand_ = true;
  CommandResult r;
  // An exception becomes a failed result instead of leaving the method: the sender still gets its
  // ACK, and dispatchingCommand_ is reset below.
  try {
    r = commandDispatcher_.dispatch(cmd, context_);
  } catch (const std::exception& e) {
    r = {MAV_RESULT_FAILED, e.what(), 0};
    reportError_("command " + std::to_string(cmd.command) + " failed: " + e.what());
  } catch (...) {
    r = {MAV_RESULT_FAILED, "unknown exception", 0};
    reportError_("command " + std::to_string(cmd.command) + " failed");
  }
  dispatchingCommand_ = false;
  // A request that never reached the devices must not be reported as done; one that no device
  // can ever receive here is a command this deployment does not support.
  if (deviceArrayUnjoined_ && r.result != MAV_RESULT_DENIED) {
    // Replaces any result but a denial, because a refusal for lack of rights stays true whether or
    // not the device can be reached.
    r.result = MAV_RESULT_UNSUPPORTED;
    r.text = "Not carried to any device in this deployment";
  } else if (r.result == MAV_RESULT_ACCEPTED && deviceArrayDropped_) {
    // Only an accepted command is changed; one that already failed keeps its own result and
    // reason.
    r.result = MAV_RESULT_TEMPORARILY_REJECTED;
    r.text = "Device output unavailable";
  }
  deviceArrayDropped_ = false;
  deviceArrayUnjoined_ = false;
  // The handler may name the component that answers; otherwise it is the one addressed. A
  // broadcast leaves 0, which sendCommandAck_ replaces with the configured id.
  const uint8_t ackComponent = r.ackComponentId != 0 ? r.ackComponentId : cmd.target_component;
  sendCommandAck_(cmd.command, r.result, msg.sysid, msg.compid, ackComponent);
  // The reason of a refusal goes to the station too: an ACK result alone does not say why.
  if (r.result != MAV_RESULT_ACCEPTED && r.result != MAV_RESULT_IN_PROGRESS && !r.text.empty() &&
      callbacks_.publishMavlink) {
    mavlink_message_t text{};
    const std::string line = "Command " + std::to_string(cmd.command) + ": " + r.text;
    mavlink_msg_statustext_pack(config_.systemId,
                                ackComponent != 0 ? ackComponent : config_.componentId, 0, &text,
                                4 /* MAV_SEVERITY_WARNING */, line.c_str(), 0, 0);
    send_(text);
  }
}

// The target is the sender of the command, and sourceComponent is the component that answers. An
// ACK from component 0 would name nobody, hence the fallback.
void MavlinkCoordinator::sendCommandAck_(uint16_t command, MAV_RESULT result, uint8_t targetSystem,
                                         uint8_t targetComponent, uint8_t sourceComponent) {
  if (!callbacks_.publishMavlink) {
    return;
  }
  const uint8_t from = sourceComponent != 0 ? sourceComponent : config_.componentId;
  mavlink_message_t ack{};
  mavlink_msg_command_ack_pack(config_.systemId, from, 0, &ack, command,
                               static_cast<uint8_t>(result), 0, 0, targetSystem, targetComponent);
  send_(ack);
}

// A filtered message is dropped without a reply, unlike a filtered command.
void MavlinkCoordinator::handleMessageDispatch_(const mavlink_message_t& msg, uint32_t nowMs) {
  if (isFiltered_(msg.msgid)) {
    return;
  }
  messageDispatcher_.dispatch(msg, nowMs);
}

// Runs a command that arose inside the program: filtered ids are dropped, no ACK is sent and the
// result is discarded. dispatchingCommand_ is not set, so device requests are passed on without
// the route check.
void MavlinkCoordinator::executeInternalCommand(const mavlink_command_long_t& command,
                                                uint8_t sourceSystem, uint8_t sourceComponent) {
  const uint32_t now = nowMs();
  if (isFiltered_(command.command)) {
    return;
  }
  mavlink_command_long_t cmd = command;
  // Handlers see the own system id instead of the broadcast 0.
  if (cmd.target_system == 0) {
    cmd.target_system = config_.systemId;
  }
  updateCommandContext_(context_, now, cmd.target_system, cmd.target_component, sourceSystem,
                        sourceComponent);
  try {
    commandDispatcher_.dispatch(cmd, context_);
  } catch (const std::exception& e) {
    reportError_("internal command " + std::to_string(cmd.command) + " failed: " + e.what());
  }
}

// Skips the sender checks and the filter, which apply to received frames only.
void MavlinkCoordinator::dispatchInternalMessage(const mavlink_message_t& msg) {
  try {
    messageDispatcher_.dispatch(msg, nowMs());
  } catch (const std::exception& e) {
    reportError_("internal message " + std::to_string(msg.msgid) + " failed: " + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Device values

void MavlinkCoordinator::storeDeviceMessage_(const DeviceMessage& message) {
  // The parameter service stores the value in the cache itself before it reads it back.
  if (parameters_) {
    parameters_->onDeviceMessage(message);
    return;
  }
  // Used as long as there is no parameter service. The key has three parts, since the same name
  // may occur in several messages and devices.
  cache_.update({static_cast<uint16_t>(message.device_id),
                 static_cast<uint16_t>(message.message_id), message.key},
                message);
}

// Every device value enters here, including those handleDetection makes up. An exception ends the
// rest of the array, while the values before it stay stored.
void MavlinkCoordinator::handleDeviceMessages(const DeviceMessageArray& array) {
  try {
    for (const DeviceMessage& m : array.messages) {
      // The status word takes its own path, where it is stored together with its single bits.
      if (m.key == "generalStatus") {
        handleGeneralStatus_(m);
        continue;
      }
      // The watchdog needs the state as a signed number, since a negative one means not ready. It
      // is told directly instead of reading the cache, so a short dropout between two ticks is not
      // missed.
      if (m.device_id == 0x90 && m.message_id == 0x80 && m.key == "gimbalState") {
        watchdog_.onGimbalStateSample(detail::convertParameterValue<int8_t>(m.value), timeBootMs());
      }
      storeDeviceMessage_(m);
    }
  } catch (const std::exception& e) {
    reportError_(std::string("device values failed: ") + e.what());
  }
}

// Stores the word itself and then each bit as a boolean under its own key. A word of 8 sets
// "generalStatus.linkOk" to true and the other fifteen to false.
void MavlinkCoordinator::handleGeneralStatus_(const DeviceMessage& message) {
  const uint32_t word = detail::convertParameterValue<uint32_t>(message.value);
  storeDeviceMessage_(message);
  // One message is reused for all bits: the ids stay, and only key and value change.
  DeviceMessage derived;
  derived.device_id = message.device_id;
  derived.message_id = message.message_id;
  for (int bit = 0; bit < 16; ++bit) {
    derived.key = std::string("generalStatus.") + kGeneralStatusBits[bit];
    derived.value = device_msg::detail::makeBoolValue(((word >> bit) & 1u) != 0);
    // Cleared bits are stored as well, or a warning that has ended would stay true in the cache.
    storeDeviceMessage_(derived);
  }
}

// Converts a detection box, given by its top left corner and size as fractions of the image, into
// the values a tracker would report. They are stored like device values, so
// cameraTrackingImageStatus finds them there.
void MavlinkCoordinator::handleDetection(uint8_t cameraIndex, const std::string&, double x,
                                         double y, double w, double h) {
  // NaN and infinity become 0, which for a width or height ends in "IDLE" below.
  const auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  x = unit(x);
  y = unit(y);
  w = unit(w);
  h = unit(h);
  // Cuts the box at the image border: x of 0.9 and w of 0.3 give a right edge of 1.0. The width
  // itself stays 0.3, so the radius is 0.15 while the centre, taken from the cut box, is 0.95.
  const double right = unit(x + w);
  const double bottom = unit(y + h);
  // A box without area means that nothing is detected. The state then reads "IDLE" and the
  // coordinates become NaN, so an old position does not remain in the cache.
  const bool tracking = w > 0 && h > 0;
  // Has to choose the same pair as cameraTrackingImageStatus, or the reader would look under other
  // ids.
  const uint16_t* source = gimbalDevice_->trackingStatusSource + (cameraIndex == 1 ? 2 : 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DeviceMessageArray array;
  const auto add = [&](const char* key, rcl_interfaces::msg::ParameterValue value) {
    DeviceMessage m;
    m.device_id = source[0];
    m.message_id = source[1];
    m.key = key;
    m.value = std::move(value);
    array.messages.push_back(std::move(m));
  };
  rcl_interfaces::msg::ParameterValue state;
  state.type = rcl_interfaces::msg::ParameterType::PARAMETER_STRING;
  state.string_value = tracking ? "TRACKING" : "IDLE";
  add("AGT_STATE", state);
  const auto number = [](double v) {
    rcl_interfaces::msg::ParameterValue p;
    p.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
    p.double_value = v;
    // The integer member is filled too, for readers that take a number from there; the saturating
    // cast keeps large values within range.
    p.integer_value = saturatingCast<int64_t>(v);
    return p;
  };
  add("AGT_CAMERA_ID", number(cameraIndex));
  add("AGT_REC_TOP_X", number(tracking ? x : nan));
  add("AGT_REC_TOP_Y", number(tracking ? y : nan));
  add("AGT_REC_BOTTOM_X", number(tracking ? right : nan));
  add("AGT_REC_BOTTOM_Y", number(tracking ? bottom : nan));
  // The same box is also stored as a point, so the reader can serve either tracking mode. The mode
  // itself is not written here.
  add("AGT_POINT_X", number(tracking ? (x + right) / 2 : nan));
  add("AGT_POINT_Y", number(tracking ? (y + bottom) / 2 : nan));
  add("AGT_POINT_RADIUS", number(tracking ? std::max(w, h) / 2 : nan));
  handleDeviceMessages(array);
}

// Gives 0 when there is no device yet.
uint8_t MavlinkCoordinator::activeCamId() const {
  return gimbalDevice_ ? gimbalDevice_->cameraMode(std::chrono::milliseconds(0)).mainCamId : 0;
}

uint8_t MavlinkCoordinator::activeCamMask() const {
  const uint8_t id = activeCamId();
  // Ids 0 and 1 give masks 1 and 2. An id of 8 or more has no bit in a byte and gives an empty
  // mask.
  return id < 8 ? static_cast<uint8_t>(1u << id) : 0;
}

// ---------------------------------------------------------------------------------------------
// Status and requests

bool MavlinkCoordinator::setMessageInterval(uint32_t messageId, float intervalUs,
                                            uint8_t component) {
  if (callbacks_.log) {
    callbacks_.log("setMessageInterval Clbk: " + std::to_string(messageId) + " " +
                   fixed6(intervalUs) + " " + std::to_string(component));
  }
  return statusPublishers_.setMessageInterval(messageId, intervalUs, component, callbacks_.log);
}

// The two unnamed floats are accepted but have no effect. False means that no publisher matched
// the message and component, which is logged as well.
bool MavlinkCoordinator::requestMessage(uint32_t messageId, uint8_t component, float, float) {
  const bool sent = statusPublishers_.requestMessage(
      messageId, component, cache_, config_.systemId, timeBootMs(), hostIp_, config_.staticHttpPort,
      [this](const mavlink_message_t& m) { send_(m); }, callbacks_.log);
  if (!sent && callbacks_.log) {
    callbacks_.log("WARNING: No matching publisher found for message_id=" +
                   std::to_string(messageId) + ", target_component=" + std::to_string(component));
  }
  return sent;
}

bool MavlinkCoordinator::requestMessage(uint32_t messageId, uint8_t component) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  return requestMessage(messageId, component, nan, nan);
}

std::optional<uint32_t> MavlinkCoordinator::nextPublicationDueMs(uint32_t nowMs) const {
  return statusPublishers_.nextDueMs(nowMs);
}

// Finds the earliest of four deadlines: the next status message, a picture announcement, a due
// capture and the joystick tick. An empty result means that none is pending.
std::optional<uint32_t> MavlinkCoordinator::nextWakeMs(uint32_t nowMs) const {
  std::optional<uint32_t> wake = nextPublicationDueMs(nowMs);
  // Waits from now, compared as elapsed times so that the clock's wrap does not matter.
  const auto earlier = [&](uint32_t t) {
    // The subtraction is unsigned, so a time beyond the wrap counts correctly: at 4294967290, a
    // deadline of 4 is 10 ms away. It must not lie before nowMs, or it would appear almost 49.7
    // days ahead.
    if (!wake || t - nowMs < *wake - nowMs) {
      wake = t;
    }
  };
  const SteadyTime steady = steadyNow_();
  for (const CameraComponent* camera : {static_cast<const CameraComponent*>(dayCamera_.get()),
                                        static_cast<const CameraComponent*>(nightCamera_.get())}) {
    if (!camera) {
      continue;
    }
    if (const auto announcement = camera->nextAnnouncementMs(nowMs)) {
      earlier(*announcement);
    }
    if (const auto due = camera->nextCaptureDue()) {
      // Captures are timed on the steady clock, so the wait is computed there and then added to
      // nowMs.
      const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(*due - steady);
      // An overdue capture gives a wait of 0. A distant one is cut to a second, after which the
      // wait is simply computed again; this also keeps the cast within range.
      earlier(nowMs + static_cast<uint32_t>(std::clamp<int64_t>(ahead.count(), 0, 1000)));
    }
  }
  if (controller_ && controller_->wantsTicks()) {
    // While the joystick controller is busy it needs a tick every 50 ms, even if no message is
    // due.
    earlier(nowMs + 50);
  }
  return wake;
}

// Asks the autopilot for messages that are missing or arrive too slowly, checking at most once
// every ten seconds so that a silent autopilot is not flooded.
void MavlinkCoordinator::requestMissingUpstreamMessages(uint32_t nowMs) {
  if (static_cast<uint32_t>(nowMs - lastUpstreamCheckMs_) <= 9999) {
    return;
  }
  lastUpstreamCheckMs_ = nowMs;
  // A request needs one definite addressee, so it is skipped while either id is left open.
  if (config_.autopilotSystemId == 0 || config_.autopilotComponentId == 0) {
    return;
  }
  for (const MessageHandler* h : messageDispatcher_.requestableHandlers()) {
    const double rate = h->expectedRateHz;
    bool request = false;
    if (!h->hasLastReceive) {
      request = true;
    } else {
      const uint32_t age = nowMs - h->lastReceiveMs;
      const uint32_t period = saturatingCast<uint32_t>(std::ceil(1000.0 / rate));
      // Silence has to last a minute and also one whole period, so slow messages are not asked for
      // too early: at 0.01 Hz the period is 100000 ms, and the request waits that long.
      if (age >= 60000 && (period <= 1 || age >= period)) {
        request = true;
      } else if (h->averageIntervalMs > 0 &&
                 1000.0 / h->averageIntervalMs <= std::max(rate - 1.0, 0.0)) {
        // Reached when the average rate is at least 1 Hz below the expected one. For 10 Hz, an
        // average of 125 ms is 8 Hz and leads here, while 105 ms is about 9.5 Hz and does not.
        // Expected rates up to 1 Hz never get here.
        request = true;
      }
    }
    if (request) {
      // The interval is in microseconds: 10 Hz gives 100000.
      sendUpstreamSetMessageInterval(h->messageId(), static_cast<float>(1000000.0 / rate));
    }
  }
}

// Message ids have 24 bits, so the float parameter holds them exactly.
void MavlinkCoordinator::sendUpstreamSetMessageInterval(uint32_t messageId, float intervalUs) {
  if (!callbacks_.publishMavlink || config_.autopilotSystemId == 0 ||
      config_.autopilotComponentId == 0) {
    return;
  }
  mavlink_message_t msg{};
  mavlink_msg_command_long_pack(config_.systemId, config_.componentId, 0, &msg,
                                config_.autopilotSystemId, config_.autopilotComponentId, 511, 0,
                                static_cast<float>(messageId), intervalUs, 0, 0, 0, 0, 0);
  send_(msg);
}

// Describes one stored picture, looked up by its index. Without a picture the message still goes
// out, with unknown values and a failed capture result, so a request for it gets an answer.
void MavlinkCoordinator::sendCameraImageCapturedMessage(uint8_t componentId, int32_t imageIndex,
                                                        uint32_t timeBootMs) {
  if (!callbacks_.publishMavlink) {
    return;
  }
  // The message describes the picture of that index as it was taken, from the file itself:
  // never the time of the request or the pose the gimbal holds now.
  std::optional<PictureRecord> picture;
  if (CameraComponent* camera = cameraFor_(componentId)) {
    picture = camera->capturedPicture(imageIndex);
  }
  mavlink_camera_image_captured_t c{};
  const auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  c.time_boot_ms = 0;
  // Everything starts as unknown, INT32_MAX for the position and NaN for the attitude, and is
  // overwritten only by what the picture provides.
  c.lat = c.lon = c.alt = std::numeric_limits<int32_t>::max();
  c.relative_alt = 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  c.q[0] = c.q[1] = c.q[2] = c.q[3] = nan;
  if (picture) {
    if (picture->timeUtcUs) {
      c.time_utc = *picture->timeUtcUs;
      // On this boot's clock when it was taken since the boot; 0 for an older picture.
      const auto ageMs = (nowUs - static_cast<int64_t>(*picture->timeUtcUs)) / 1000;
      // A picture taken 5 s ago at a boot time of 60000 gets 55000. An age of 70000 ms lies before
      // the boot, and a negative one comes from a changed system clock; both leave 0.
      if (ageMs >= 0 && ageMs <= static_cast<int64_t>(timeBootMs)) {
        c.time_boot_ms = timeBootMs - static_cast<uint32_t>(ageMs);
      }
    }
    c.lat = scaledPosition(picture->sensorLatDeg, 1e7);
    c.lon = scaledPosition(picture->sensorLonDeg, 1e7);
    c.alt = scaledPosition(picture->sensorAltM, 1000.0);
    if (std::isfinite(picture->panDeg) && std::isfinite(picture->tiltDeg)) {
      // Half angles in radians, from which the quaternion of a pan followed by a tilt without roll
      // is built. Pan 90 and tilt 0 give about (0.707, 0, 0, 0.707).
      const double p = picture->panDeg * M_PI / 180.0 / 2;
      const double t = picture->tiltDeg * M_PI / 180.0 / 2;
      c.q[0] = static_cast<float>(std::cos(p) * std::cos(t));
      c.q[1] = static_cast<float>(-std::sin(p) * std::sin(t));
      c.q[2] = static_cast<float>(std::cos(p) * std::sin(t));
      c.q[3] = static_cast<float>(std::sin(p) * std::cos(t));
    }
    const std::string url = fileUrl(picture->path);
    // A cut URL would name another file: a path too long for the field is left out.
    if (url.size() < sizeof c.file_url) {
      // The comparison is strict and the struct starts zeroed, so at least one zero byte ends the
      // text.
      std::memcpy(c.file_url, url.data(), url.size());
    }
  }
  c.image_index = imageIndex;
  c.camera_id = 0;
  // The picture is gone (deleted since it was counted): the index names no capture.
  c.capture_result = picture ? 1 : 0;
  mavlink_message_t msg{};
  mavlink_msg_camera_image_captured_encode(config_.systemId, componentId, 0, &msg, &c);
  send_(msg);
}

// Only queues the range; emitCameraImageCapturedMessages sends it later. False also covers a
// component that is no camera.
bool MavlinkCoordinator::queueCameraImagesCaptured(uint8_t componentId, int32_t first, int32_t last,
                                                   uint32_t timeBootMs) {
  CameraComponent* camera = cameraFor_(componentId);
  return camera && camera->queueImagesCaptured(first, last, timeBootMs);
}

// Sends at most one announcement per camera and call, so a long range is spread over many ticks
// instead of filling the link at once.
void MavlinkCoordinator::emitCameraImageCapturedMessages(uint32_t nowMs) {
  if (!callbacks_.publishMavlink) {
    return;
  }
  const SteadyTime steady = steadyNow_();
  for (CameraComponent* camera : {static_cast<CameraComponent*>(dayCamera_.get()),
                                  static_cast<CameraComponent*>(nightCamera_.get())}) {
    if (!camera) {
      continue;
    }
    if (const auto index = camera->nextImageToAnnounce(nowMs, steady)) {
      sendCameraImageCapturedMessage(camera->componentId, *index, nowMs);
    }
  }
}

// One tick of the whole coordinator. Captures are serviced ahead of the announcements, and the
// joystick ahead of the status messages, so these show its flags as they are now. An exception
// skips the remaining steps of this tick only.
void MavlinkCoordinator::publishPeriodic(uint32_t nowMs) {
  try {
    if (gimbalDevice_) {
      watchdog_.tick(nowMs, *gimbalDevice_);
    }
    const SteadyTime steady = steadyNow_();
    for (CameraComponent* camera : {static_cast<CameraComponent*>(dayCamera_.get()),
                                    static_cast<CameraComponent*>(nightCamera_.get())}) {
      if (camera) {
        // Held for the servicing of one camera and released before the other is handled and before
        // announcements are looked up.
        std::lock_guard<std::mutex> lock(camera->mutex);
        camera->serviceImageCapture(steady);
      }
    }
    if (controller_) {
      controller_->tick(nowMs);
      if (gimbalManager_) {
        // Called without an event, so the handover timeout can run out even when no more stick
        // input arrives.
        gimbalManager_->refreshRcFlags(nowMs);
      }
    }
    requestMissingUpstreamMessages(nowMs);
    statusPublishers_.publishPeriodic(
        nowMs, cache_, config_.systemId, hostIp_, config_.staticHttpPort,
        [this](const mavlink_message_t& m) { send_(m); },
        [this](const std::string& line) { reportError_(line); });
    emitCameraImageCapturedMessages(nowMs);
  } catch (const std::exception& e) {
    reportError_(std::string("status tick failed: ") + e.what());
  } catch (...) {
    reportError_("status tick failed");
  }
}

// ---------------------------------------------------------------------------------------------
// Joystick

void MavlinkCoordinator::initJoystick_() {
  controller_ = std::make_unique<Controller>(Controller::Config{}, makeJoystickOutputs_());
}

// Builds the functions through which the controller acts. They test the components on each call
// instead of once, since the controller only keeps the functions.
Controller::Outputs MavlinkCoordinator::makeJoystickOutputs_() {
  Controller::Outputs out;
  out.notifyAxes = [this](float pan, float tilt, uint32_t now) {
    if (gimbalManager_) {
      // Stick positions only update who holds control; movement orders come through sendVelocity.
      gimbalManager_->refreshRcFlags(now, GimbalManager::RcEvent::Axes, pan, tilt);
    }
  };
  out.sendVelocity = [this](float pan, float tilt, float timeout, float flags) {
    if (!gimbalManager_ || !gimbalDevice_) {
      return;
    }
    // The manager decides whether the velocity goes out: movement does, then a single stop, and
    // further zeros are swallowed so that a resting stick does not override other commands.
    if (gimbalManager_->refreshRcFlags(nowMs(), GimbalManager::RcEvent::Velocity, pan, tilt)) {
      gimbalDevice_->setPoseVelocity(pan, tilt, timeout, flags);
    }
  };
  out.sendZoom = [this](float zoom) {
    if (!gimbalDevice_ || !dayCamera_ || !nightCamera_) {
      return;
    }
    // Camera id 1 is the night camera and any other id falls to the day camera. The cast gives
    // both branches of the conditional the common base type.
    const CameraComponent& camera =
        activeCamId() == 1 ? static_cast<const CameraComponent&>(*nightCamera_) : *dayCamera_;
    camera.setZoomVelocity(zoom, 0.2F);
  };
  return out;
}

}  // namespace mavlink_manager
