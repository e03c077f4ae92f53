/*
 * Holds the dialect's commands, received messages and sent messages as fixed tables, and compares
 * them with what is registered at run time and with the generated MAVLink codec.
 * catalogueMismatches goes both ways: it looks up the table rows in the dispatchers and the codec,
 * then sweeps those for dialect ids that have no row. Differences are collected as text lines
 * rather than thrown, so one run reports them together, and an empty result means that the
 * compared properties agree.
 */
#include "mavlink_manager/dialect_catalogue.hpp"

#include <algorithm>
#include <set>

#include "mavlink_manager/mavlink_coordinator.hpp"

namespace mavlink_manager::dialect {

// Handlers are looked up by id, so the order of the rows is free, but a command registered at
// 60000 or above needs a row here or catalogueMismatches reports it. The name must equal the
// handler's name() exactly.
const std::vector<CommandRow>& commands() {
  static const std::vector<CommandRow> rows = {
      {60000, "QuillomarEnableFollowMe", 154},
      {60001, "QuillomarSetPrimaryCamera", 154},
      {60003, "QuillomarEnableRollStabRender", 154},
      {60020, "QuillomarEnableRecording", 154},
      {60021, "QuillomarTrigSnapshot", 154},
      {60030, "QuillomarSetSystemTime", 154},
      {60052, "QuillomarStreamingEncoder", 154},
      {60053, "QuillomarStreamingIntervals", 154},
      {60100, "GimbalTrigStow", 154},
      {60101, "GimbalFlip", 154},
      {60102, "GimbalSetPayloadPower", 154},
      {60103, "GimbalTempSafety", 154},
      {60104, "GimbalSetEpochMillis", 154},
      {60105, "GimbalSetPose", 154},
      {60106, "GimbalSetPoseVelocity", 154},
      {60107, "GimbalSetGeoTrackingPose", 154},
      {60200, "NavigationSetEuler", 154},
      {60201, "NavigationSetGpsQuality", 154},
      {60202, "NavigationSetGpsTime", 154},
      {60203, "NavigationSetGroundAlt", 154},
      {60204, "NavigationSetHeading", 154},
      {60205, "NavigationSetRawGps", 154},
      {60206, "NavigationSetNedVelocity", 154},
      {60207, "NavigationSetBiasFilter", 154},
      {60208, "NavigationSetMode", 154},
      {60300, "GenericCameraSetFocusVelocity", 0},
      {60301, "GenericCameraTrigFocusNear", 0},
      {60302, "GenericCameraTrigFocusFar", 0},
      {60303, "GenericCameraTrigAutoFocus", 0},
      {60304, "GenericCameraEnableLinkedZoom", 0},
      {60305, "GenericCameraSetZoomPosition", 0},
      {60306, "GenericCameraSetZoomVelocity", 0},
      {60307, "GenericCameraEnableNumericZoom", 0},
      {60400, "DayCameraSetFocusMode", 100},
      {60401, "DayCameraEnableIcr", 100},
      {60402, "DayCameraEnableWdr", 100},
      {60500, "NightCameraPerformNuc", 101},
      {60501, "NightCameraSetPolarity", 101},
      {60502, "NightCameraSetImageConfig", 101},
      {60600, "LrfSetMeasurementMode", 154},
      {60601, "LrfSetRangeLimits", 154},
      {60700, "LaserPointerSetControl", 154},
      {60800, "PhotolanceSetPulseCode", 154},
      {60801, "PhotolanceTrigFire", 154},
      {60802, "PhotolanceSetKeepAlive", 154},
  };
  return rows;
}

// These rows are compared with the message handlers as well as the codec. Changing a message
// definition changes its length or CRC extra, so the row has to follow the regenerated codec.
const std::vector<MessageRow>& receivedMessages() {
  static const std::vector<MessageRow> rows = {
      {64000, "QuillomarSetTrackerTargetMsg", 49, 75, 154},
      {64001, "QuillomarEnableDetectionAlgoMsg", 34, 19, 154},
      {64002, "QuillomarEnableStabilizationAlgoMsg", 34, 33, 154},
      {64003, "QuillomarSetNetworkConfigurationMsg", 128, 63, 154},
      {64004, "QuillomarSetStreamingParamsMsg", 237, 100, 154},
      {64005, "QuillomarSetStreamingEncoderMsg", 13, 188, 154},
      {64006, "QuillomarSetStreamingIntervalsMsg", 21, 122, 154},
      {64007, "QuillomarSetStreamingEndpointMsg", 201, 10, 154},
      {64008, "QuillomarSetSystemTimeMsg", 10, 227, 154},
      {64100, "GimbalSetEpochMillisMsg", 10, 164, 154},
      {64101, "GimbalSetGeoTrackingPoseMsg", 14, 196, 154},
      {64150, "NavigationSetRawGpsPositionMsg", 14, 181, 154},
  };
  return rows;
}

// The names here are compared with the status publishers' names, and the component with that of
// their single publication.
const std::vector<MessageRow>& sentMessages() {
  static const std::vector<MessageRow> rows = {
      {65000, "mav_kalvo_quillomar_camera_mode", 5, 231, 154},
      {65001, "mav_kalvo_quillomar_recording_mode", 33, 181, 154},
      {65002, "mav_kalvo_quillomar_network_status", 224, 175, 154},
      {65003, "mav_kalvo_quillomar_roll_stab", 1, 230, 154},
      {65004, "mav_kalvo_quillomar_disk", 21, 120, 154},
      {65020, "mav_kalvo_quillomar_streaming_params_cam0", 236, 7, 154},
      {65021, "mav_kalvo_quillomar_streaming_params_cam1", 236, 43, 154},
      {65100, "mav_kalvo_gimbal_status", 17, 134, 154},
      {65101, "mav_kalvo_gimbal_info", 13, 202, 154},
      {65102, "mav_kalvo_gimbal_epoch", 8, 147, 154},
      {65103, "mav_kalvo_gimbal_main_software", 32, 141, 154},
      {65104, "mav_kalvo_gimbal_part_number", 32, 5, 154},
      {65105, "mav_kalvo_gimbal_serial_number", 32, 39, 154},
      {65106, "mav_kalvo_gimbal_time", 9, 139, 154},
      {65107, "mav_kalvo_pose_status", 8, 88, 154},
      {65108, "mav_kalvo_gyro_status", 24, 53, 154},
      {65109, "mav_kalvo_geo_pose_status", 12, 31, 154},
      {65110, "mav_kalvo_gimbal_errors_status", 4, 92, 154},
      {65200, "mav_kalvo_nav_status", 15, 121, 154},
      {65201, "mav_kalvo_llh_gimbal", 12, 30, 154},
      {65202, "mav_kalvo_llh_target_h0", 12, 152, 154},
      {65203, "mav_kalvo_llh_target_lrf", 17, 60, 154},
      {65204, "mav_kalvo_nav_quaternion", 16, 154, 154},
      {65205, "mav_kalvo_nav_rpy", 12, 110, 154},
      {65206, "mav_kalvo_bias_status", 16, 91, 154},
      {65400, "mav_kalvo_day_zoom_info", 13, 67, 100},
      {65401, "mav_kalvo_day_status", 5, 95, 100},
      {65402, "mav_kalvo_day_fov_info", 13, 44, 100},
      {65500, "mav_kalvo_night_zoom_info", 13, 35, 101},
      {65501, "mav_kalvo_night_status", 5, 195, 101},
      {65502, "mav_kalvo_night_image_config", 8, 9, 101},
      {65503, "mav_kalvo_night_fov_info", 13, 8, 101},
      {65600, "mav_kalvo_lrf_ranges", 4, 154, 154},
      {65601, "mav_kalvo_lrf_measured_distance", 4, 134, 154},
      {65700, "mav_kalvo_laser_pointer_status", 6, 233, 154},
      {65800, "mav_kalvo_photolance_pulse_code_return", 4, 198, 154},
      {65801, "mav_kalvo_photolance_info", 6, 191, 154},
      {65802, "mav_kalvo_photolance_status", 8, 9, 154},
  };
  return rows;
}

namespace {
// Lower bounds for the reverse sweeps only. Ids below them are ignored there, so standard MAVLink
// commands and messages can be registered without a row, while the rows themselves are checked
// whatever their id.
constexpr uint32_t kFirstDialectCommand = 60000;
constexpr uint32_t kFirstDialectMessage = 64000;

// Appends to out and adds nothing when the entry agrees. Used for both message directions, since
// the codec does not distinguish received from sent.
void checkCodecEntry(const MessageRow& row, std::vector<std::string>& out) {
  const std::string id = std::to_string(row.id);
  const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(row.id);
  if (!entry) {
    out.push_back("codec: no entry for " + id);
    // The remaining checks read through entry, so an unknown id ends here with a single line.
    return;
  }
  // MAVLink mixes the CRC extra, which is derived from the message definition, into the frame
  // checksum. Two sides with different values reject each other's frames even when the payload
  // lengths agree.
  if (entry->crc_extra != row.crcExtra) {
    out.push_back("codec: " + id + " CRC extra " + std::to_string(entry->crc_extra) + ", not " +
                  std::to_string(row.crcExtra));
  }
  // The minimum length leaves out MAVLink 2 extension fields and the maximum includes them.
  // Requiring both to equal the row also rules extensions out: for a row of length 14, a codec
  // range of 10..14 is reported.
  if (entry->min_msg_len != row.length || entry->max_msg_len != row.length) {
    out.push_back("codec: " + id + " length " + std::to_string(entry->min_msg_len) + ".." +
                  std::to_string(entry->max_msg_len) + ", not " + std::to_string(row.length));
  }
}
}  // namespace

std::vector<std::string> catalogueMismatches(MavlinkCoordinator& coordinator) {
  std::vector<std::string> out;

  // Commands: every row served under its name and component; no other dialect command.
  std::set<uint32_t> listed;
  for (const CommandRow& row : commands()) {
    // Recorded before the lookup, so a command without a handler still counts as listed in the
    // sweep below.
    listed.insert(row.id);
    const std::string id = std::to_string(row.id);
    const CommandHandler* handler = coordinator.commandDispatcher().find(row.id);
    if (!handler) {
      out.push_back("command " + id + ": no handler");
      // Name and component are read through the handler, so a missing one is reported once and the
      // row is left.
      continue;
    }
    if (handler->name() != row.name) {
      out.push_back("command " + id + ": name " + handler->name());
    }
    if (handler->componentId != row.component) {
      out.push_back("command " + id + ": component " + std::to_string(handler->componentId));
    }
  }
  // The counter is 32 bits wide on purpose: a uint16_t would wrap from 65535 to 0 and the loop
  // would never end. The sweep probes 60000 to 65535, the top of the range that a command id can
  // hold.
  for (uint32_t id = kFirstDialectCommand; id <= UINT16_MAX; ++id) {
    if (!listed.count(id) && coordinator.commandDispatcher().find(static_cast<uint16_t>(id))) {
      out.push_back("command " + std::to_string(id) + ": registered, not in the catalogue");
    }
  }

  // Received messages.
  listed.clear();
  // The set was emptied because command ids and message ids are separate number spaces. From here
  // on it collects message ids, first the received and then the sent ones.
  for (const MessageRow& row : receivedMessages()) {
    listed.insert(row.id);
    checkCodecEntry(row, out);
    const std::string id = std::to_string(row.id);
    const MessageHandler* handler = coordinator.messageDispatcher().find(row.id);
    if (!handler) {
      out.push_back("message " + id + ": no handler");
      continue;
    }
    if (handler->name() != row.name) {
      out.push_back("message " + id + ": name " + handler->name());
    }
    if (handler->componentId != row.component) {
      out.push_back("message " + id + ": component " + std::to_string(handler->componentId));
    }
    // MessageDispatcher::requestableHandlers returns the handlers with a rate above 0. Dialect
    // messages must stay out of that list, hence the rate of 0.
    if (handler->expectedRateHz != 0) {
      out.push_back("message " + id + ": requested from the autopilot");
    }
  }

  // Sent status messages: one publication each, on request only.
  for (const MessageRow& row : sentMessages()) {
    // Sent ids join the received ones in the set before any reverse sweep runs. Without them, the
    // codec sweep at the end would report each sent message as unknown.
    listed.insert(row.id);
    checkCodecEntry(row, out);
  }
  const auto registrations = coordinator.statusPublishers().registrations();
  for (const MessageRow& row : sentMessages()) {
    const std::string id = std::to_string(row.id);
    const auto it = std::find_if(registrations.begin(), registrations.end(),
                                 [&](const auto& r) { return r.messageId == row.id; });
    // No publisher for this id, so there is nothing to dereference and the name and publication
    // checks are skipped.
    if (it == registrations.end()) {
      out.push_back("status " + id + ": no publisher");
      continue;
    }
    if (it->name != row.name) {
      out.push_back("status " + id + ": name " + it->name);
    }
    // The size is tested first, so publications[0] is touched only when there is exactly one
    // element. A default period of 0 keeps publishPeriodic from sending the message until an
    // interval is set.
    if (it->publications.size() != 1 || it->publications[0].componentId != row.component ||
        it->publications[0].defaultPeriodMs != 0) {
      out.push_back("status " + id + ": publications differ (one for component " +
                    std::to_string(row.component) + ", period 0)");
    }
  }
  for (const auto& r : registrations) {
    // A publisher for a standard message, with an id below 64000, passes without a row.
    if (r.messageId >= kFirstDialectMessage && !listed.count(r.messageId)) {
      out.push_back("status " + std::to_string(r.messageId) + ": registered, not in the catalogue");
    }
  }

  // The codec knows no dialect message beyond the catalogue.
  const mavlink_msg_entry_t* entries = mavlink_message_entries();
  // Walks the whole codec table, which also holds the standard messages, and so finds dialect
  // messages that were generated but have neither a handler nor a publisher to reveal them.
  for (size_t i = 0; i < mavlink_message_entry_count(); ++i) {
    if (entries[i].msgid >= kFirstDialectMessage && !listed.count(entries[i].msgid)) {
      out.push_back("codec: " + std::to_string(entries[i].msgid) + " not in the catalogue");
    }
  }
  return out;
}

}  // namespace mavlink_manager::dialect
