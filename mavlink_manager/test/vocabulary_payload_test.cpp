// The payload application's vocabulary through the coordinator: its commands, its dialect
// messages (whole, shortened and with refused texts) and the setters the parameter service
// uses.
#include <gtest/gtest.h>

#include <cstring>

#include "vocabulary_harness.hpp"

namespace mavlink_manager_test::vocabulary_payload {
namespace {

constexpr float N = kNanF;
// Each text starts with a space so that it can follow the mask value directly. Mask bit n sets
// cameran: mask 1 sets camera0, and mask 3 sets camera0 and camera1.
const std::string kNoBits =
    " .camera0=F .camera1=F .camera2=F .camera3=F .camera4=F .camera5=F "
    ".camera6=F .camera7=F";
const std::string kDayBits =
    " .camera0=T .camera1=F .camera2=F .camera3=F .camera4=F .camera5=F "
    ".camera6=F .camera7=F";
const std::string kBothBits =
    " .camera0=T .camera1=T .camera2=F .camera3=F .camera4=F "
    ".camera5=F .camera6=F .camera7=F";

// Each row gets a fresh harness and runs twice on it, so a repeated command must give the same ACK
// and the same array as the first.
TEST(PayloadCommands, EdgeTable) {
  struct Case {
    const char* what;
    uint16_t command;
    uint8_t target;
    Params params;
    // MAVLink result codes: 0 is accepted and 2 is denied. A missing ACK, or more than one, leaves
    // -1 in Ack and so fails the row.
    int result;
    std::string array;  // empty: nothing published
  };
  // Fractions are cut toward zero, so tracker -1.7 becomes -1, and 70000 - 65536 leaves 4464.
  // Switches must be close to 0 or 1: 0.9995 counts as 1, but 0.5, 2 and NaN are denied. In the
  // encoder rows the integers saturate instead of wrapping, so 1e30 gives 2147483647, and NaN
  // gives 0. The camera there comes out as 0 or 1: 1.9 and 257 give 1, and -1 gives 0.
  const Case cases[] = {
      {"follow-me", 60000, 154, {1, 1, -1.7F}, 0, "128/1 camId=1 trackingState=1 trackerId=#-1"},
      {"follow-me, tracker 70000 keeps its low 16 bits",
       60000,
       0,
       {0, 0, 70000},
       0,
       "128/1 camId=0 trackingState=0 trackerId=#4464"},
      {"follow-me to the gimbal manager", 60000, 171, {0, 0, 0}, 2, ""},
      {"primary camera", 60001, 0, {1}, 0, "128/2 camId=1"},
      {"roll stabilisation 0.9995",
       60003,
       0,
       {1, 0.9995F},
       0,
       "128/6 targetCamMask=1" + kDayBits + " rollStabEnabled=#1"},
      {"roll stabilisation 0.5", 60003, 0, {1, 0.5F}, 2, ""},
      {"roll stabilisation 2", 60003, 0, {1, 2}, 2, ""},
      {"roll stabilisation NaN", 60003, 0, {1, N}, 2, ""},
      {"recording on both",
       60020,
       154,
       {3, 1},
       0,
       "128/32 targetCamMask=3" + kBothBits + " recording=#1"},
      {"recording -1", 60020, 154, {3, -1}, 2, ""},
      {"snapshot", 60021, 0, {1}, 0, "128/33 targetCamMask=1" + kDayBits},
      {"snapshot with mask 0", 60021, 0, {0}, 0, "128/33 targetCamMask=0" + kNoBits},
      {"system time", 60030, 0, {1.7e9F}, 0, "128/48 systemEpoch=1.7e+09"},
      {"encoder, camera 1.9",
       60052,
       0,
       {1.9F, 4000000, 2, 1},
       0,
       "128/82 camId=#1 bitrate=i4000000 presetLevel=i2 encoderProfile=i1"},
      {"encoder, camera -1",
       60052,
       0,
       {-1, 1, 2, 3},
       0,
       "128/82 camId=#0 bitrate=i1 presetLevel=i2 encoderProfile=i3"},
      {"encoder, camera 257",
       60052,
       0,
       {257, 1e30F, -1e30F, N},
       0,
       "128/82 camId=#1 bitrate=i2147483647 presetLevel=i-2147483648 encoderProfile=i0"},
      {"intervals",
       60053,
       154,
       {0, 30.7F, 60, 100, 40, 100},
       0,
       "128/83 camId=#0 iframeInterval=i30 idrInterval=i60 tsPatInterval=i100 tsPcrInterval=i40 "
       "tsPmtInterval=i100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    for (bool asInt : {false, true}) {
      // runCommand clears only the frames, so the arrays of the first pass would otherwise still
      // be here in the second.
      h.devices.clear();
      // Ids below 60050 are sent first as COMMAND_LONG and then as COMMAND_INT. The higher ones go
      // as COMMAND_LONG in both passes.
      const Ack ack = runCommand(h, c.command, c.target, c.params, asInt && c.command < 60050);
      EXPECT_EQ(ack.result, c.result);
      // The ACK comes from 154 whatever the target was, including 0 and the refused 171.
      EXPECT_EQ(ack.component, 154);
      EXPECT_EQ(describeAll(h.devices),
                c.array.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.array});
    }
  }
}

// N is deduced from the array, so the copy limit is the real width of the field. A pointer
// argument would not compile, which prevents a wrong size.
template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  mavlink_copy_text(field, text.c_str(), N);
}

TEST(PayloadMessages, TrackerAndAlgorithms) {
  Harness h;
  mavlink_quillomar_set_tracker_target_msg_t target{};
  target.trackingPosX = 0.25F;
  target.trackingPosY = 0.5F;
  target.roiWidth = 0.1F;
  target.roiHeight = 0.2F;
  // Mask 2 is bit 1 alone, so only camera1 reads T in the expected array.
  target.targetCamMask = 2;
  setText(target.algorithmName, "CSRTTrackingAlgo");
  EXPECT_EQ(
      runMessage(h, messageFrame(64000, target)),
      std::vector<std::string>{
          "128/0 targetCamMask=2 .camera0=F .camera1=T .camera2=F .camera3=F .camera4=F .camera5=F "
          ".camera6=F .camera7=F trackingPosX=0.25 trackingPosY=0.5 roiWidth=0.1 roiHeight=0.2 "
          "algorithmName='CSRTTrackingAlgo'"});
  EXPECT_EQ(messageOutcome(h), "handled");
  // Shortened to 16 bytes: the mask and the name read as zero.
  EXPECT_EQ(runMessage(h, messageFrame(64000, target, 16)),
            std::vector<std::string>{"128/0 targetCamMask=0" + kNoBits +
                                     " trackingPosX=0.25 trackingPosY=0.5 roiWidth=0.1 "
                                     "roiHeight=0.2 algorithmName=''"});
  // A 32-character name without terminator is taken whole.
  setText(target.algorithmName, std::string(32, 'A'));
  // This has to be an ASSERT: the next line indexes the first array, which would not exist if the
  // message had been dropped. The name is the last value of that array.
  ASSERT_EQ(runMessage(h, messageFrame(64000, target)).size(), 1u);
  EXPECT_EQ(h.devices[0].messages.back().value.string_value, std::string(32, 'A'));

  mavlink_quillomar_enable_detection_algo_msg_t detection{};
  detection.targetCamMask = 1;
  detection.detectionEnabled = 7;  // passed on unchecked
  setText(detection.algorithmName, "RAZorureDaro");
  EXPECT_EQ(runMessage(h, messageFrame(64001, detection)),
            std::vector<std::string>{"128/4 targetCamMask=1" + kDayBits +
                                     " detectionEnabled=#7 algorithmName='RAZorureDaro'"});
  mavlink_quillomar_enable_stabilization_algo_msg_t stab{};
  stab.targetCamMask = 3;
  stab.stabilization = 1;
  setText(stab.algorithmName, "SimpleStabAlgo");
  // Two bytes hold just the mask and the stabilization flag, so both keep their values while the
  // name that was set reads as empty.
  EXPECT_EQ(runMessage(h, messageFrame(64002, stab, 2)),
            std::vector<std::string>{"128/5 targetCamMask=3" + kBothBits +
                                     " stabilization=#1 algorithmName=''"});

  mavlink_quillomar_set_system_time_msg_t time{};
  time.systemEpoch = 1700000000;
  EXPECT_EQ(runMessage(h, messageFrame(64008, time)),
            std::vector<std::string>{"128/48 systemEpoch=#1700000000"});
  // 2^63 is one more than the largest signed 64-bit integer, so the value is refused rather than
  // published as a negative time.
  time.systemEpoch = 1ULL << 63;
  EXPECT_TRUE(runMessage(h, messageFrame(64008, time)).empty());
  // A small valid time is put back first, so that the drop below can only come from the target
  // component.
  time.systemEpoch = 5;
  time.target_component = 171;
  EXPECT_TRUE(runMessage(h, messageFrame(64008, time)).empty());
  EXPECT_EQ(messageOutcome(h), "dropped");
}

TEST(PayloadMessages, StreamingAndNetwork) {
  Harness h;
  mavlink_quillomar_set_network_configuration_msg_t net{};
  setText(net.ipCidr, "192.168.1.20/24");
  setText(net.gateway, "192.168.1.1");
  // The content is not checked as an address: 64 nines pass through unchanged, which also shows
  // that a long text is not cut.
  setText(net.dnsServers, std::string(64, '9'));
  EXPECT_EQ(runMessage(h, messageFrame(64003, net)),
            std::vector<std::string>{
                "128/80 ipCidr='192.168.1.20/24' gateway='192.168.1.1' dnsServers='" +
                std::string(64, '9') + "'"});

  mavlink_quillomar_set_streaming_params_msg_t params{};
  params.port = 5004;
  // The largest unsigned 32-bit value. Passing through a signed 32-bit type would turn it into -1
  // instead of 4294967295.
  params.bitrate = 0xFFFFFFFFu;
  params.presetLevel = 1;
  params.encoderProfile = 2;
  params.controlRatePolicy = 3;
  params.iframeInterval = 30;
  params.idrInterval = 60;
  params.tsPatInterval = 100;
  params.tsPcrInterval = 40;
  params.tsPmtInterval = 100;
  params.mtu = 1400;
  params.camId = 1;
  setText(params.protocol, "rtsp");
  setText(params.mode, "server");
  setText(params.codec, "h264");
  setText(params.videoPath, "/video");
  setText(params.address, "0.0.0.0");
  setText(params.rtsp_transport, "udp");
  const std::vector<std::string> full{
      "128/81 camId=#1 protocol='rtsp' mode='server' codec='h264' port=5004 videoPath='/video' "
      "address='0.0.0.0' bitrate=4294967295 presetLevel=1 encoderProfile=2 controlRatePolicy=3 "
      "iframeInterval=30 idrInterval=60 tsPatInterval=100 tsPcrInterval=40 tsPmtInterval=100 "
      "rtsp_transport='udp' mtu=1400"};
  // Whole and with its trailing zeros cut, the same values; and no standard-error line for the
  // unsigned values (their conversions are registered).
  testing::internal::CaptureStderr();
  EXPECT_EQ(runMessage(h, messageFrame(64004, params)), full);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(runMessage(h, messageFrame(64004, params, 224)), full);
  // The unsigned values travel as doubles with their integer form, as the fallback made them.
  const auto& bitrate = h.devices[0].messages[7].value;
  EXPECT_EQ(bitrate.integer_value, 4294967295);

  mavlink_quillomar_set_streaming_encoder_msg_t encoder{};
  // All bits set reads as -1 in this message, because its bitrate is signed, while the streaming
  // parameters above carry an unsigned one.
  std::memset(&encoder.bitrate, 0xFF, sizeof encoder.bitrate);
  encoder.camId = 1;
  EXPECT_EQ(
      runMessage(h, messageFrame(64005, encoder)),
      std::vector<std::string>{"128/82 camId=#1 bitrate=i-1 presetLevel=i0 encoderProfile=i0"});
  mavlink_quillomar_set_streaming_intervals_msg_t intervals{};
  intervals.iframeInterval = 30;
  intervals.tsPmtInterval = -5;
  // Twenty bytes hold the five 4-byte intervals, so tsPmtInterval survives with its sign, and the
  // camera behind them reads as 0.
  EXPECT_EQ(
      runMessage(h, messageFrame(64006, intervals, 20)),
      std::vector<std::string>{
          "128/83 camId=#0 iframeInterval=i30 idrInterval=i0 tsPatInterval=i0 tsPcrInterval=i0 "
          "tsPmtInterval=i-5"});

  mavlink_quillomar_set_streaming_endpoint_msg_t endpoint{};
  // The wire order differs from the published order: port and mtu take 4 bytes each and camId one,
  // which leaves the tenth byte for the first character of the protocol.
  endpoint.port = 5600;
  endpoint.mtu = 1200;
  endpoint.camId = 1;
  setText(endpoint.protocol, "udpmpegts");
  // Ten bytes: "protocol" keeps one character, every other text is empty.
  EXPECT_EQ(runMessage(h, messageFrame(64007, endpoint, 10)),
            std::vector<std::string>{
                "128/84 camId=#1 protocol='u' mode='' codec='' port=i5600 videoPath='' address='' "
                "rtsp_transport='' mtu=i1200"});
}

// A text holding a byte outside printable ASCII is no name or address: the message is dropped,
// counted as a failure and reported once (throttled), whichever text field it is in.
TEST(PayloadMessages, RefusedTexts) {
  Harness h;
  mavlink_quillomar_set_network_configuration_msg_t net{};
  setText(net.ipCidr, "10.0.0.2/24");
  // The newline is byte 10, the number that the log line below must name together with the field.
  setText(net.gateway, "10.0.0.1\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(runMessage(h, messageFrame(64003, net)).empty());
  EXPECT_EQ(messageOutcome(h), "dropped");
  // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
  ASSERT_FALSE(h.logs.empty());
  EXPECT_NE(h.logs.back().find("QuillomarSetNetworkConfigurationMsg: gateway holds byte 10"),
            std::string::npos);
  // The next refusal concerns another message and another field, yet must add no line: the
  // throttle is shared between them. This relies on both refusals falling within the same 3 s.
  const size_t reported = h.logs.size();
  mavlink_quillomar_set_tracker_target_msg_t target{};
  // 0xE9 is above 127, so it lies outside ASCII even though some 8-bit character sets print it as
  // a letter.
  setText(target.algorithmName, "CSRT\xE9");
  EXPECT_TRUE(runMessage(h, messageFrame(64000, target)).empty());
  EXPECT_EQ(h.logs.size(), reported) << "a second refusal within 3 s is not reported again";
  mavlink_quillomar_set_streaming_endpoint_msg_t endpoint{};
  // The length of 10 counts the nine characters of the address plus the control byte at its end.
  setText(endpoint.address, std::string("239.0.0.1\x01", 10));
  EXPECT_TRUE(runMessage(h, messageFrame(64007, endpoint)).empty());
  // Refusals go to the harness log and must write nothing to standard error. This call also ends
  // the capture begun above.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Printable texts with spaces and punctuation pass.
  setText(net.gateway, "10.0.0.1 # main");
  // Only the gateway was replaced, so this also shows that earlier refusals do not block a later
  // message of the same kind.
  EXPECT_EQ(runMessage(h, messageFrame(64003, net)).size(), 1u);
}

// Each received dialect message, sent as MAVLink 2 sends it (trailing zeros cut), reads as its
// whole payload.
TEST(PayloadMessages, ShortenedPayloadsReadAsZeroFilled) {
  Harness h;
  // Sends the same message with its full and its trimmed length and compares the published arrays.
  // The length check proves that something was really cut, and the size check keeps two dropped
  // messages from passing as equal.
  const auto same = [&h](const mavlink_message_t& trimmed, size_t fullLength) {
    SCOPED_TRACE(trimmed.msgid);
    EXPECT_LT(trimmed.len, fullLength);
    mavlink_message_t full = trimmed;
    full.len = static_cast<uint8_t>(fullLength);
    const auto fromFull = runMessage(h, full);
    EXPECT_EQ(fromFull.size(), 1u);
    EXPECT_EQ(runMessage(h, trimmed), fromFull);
  };
  mavlink_message_t m{};
  {
    mavlink_quillomar_set_tracker_target_msg_t p{0.5F, 0.5F, 0.1F, 0.1F, 1, "CSRT"};
    mavlink_msg_quillomar_set_tracker_target_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    // Aggregate values follow the wire order of the struct, not the published order. The short
    // name leaves zeros at the end of its field, and those are what the encoder cuts.
    mavlink_quillomar_enable_detection_algo_msg_t p{1, 1, "Det"};
    mavlink_msg_quillomar_enable_detection_algo_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    mavlink_quillomar_enable_stabilization_algo_msg_t p{2, 0, "Stab"};
    mavlink_msg_quillomar_enable_stabilization_algo_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    mavlink_quillomar_set_network_configuration_msg_t p{"10.0.0.2/24", "", ""};
    mavlink_msg_quillomar_set_network_configuration_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    mavlink_quillomar_set_streaming_params_msg_t p{};
    p.port = 5004;
    p.camId = 1;
    mavlink_copy_text(p.protocol, "rtsp", sizeof p.protocol);
    mavlink_msg_quillomar_set_streaming_params_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    // The zero profile and camera at the end are cut, as are the three high zero bytes of the
    // preset level: 4 + 1 = 5 bytes remain.
    mavlink_quillomar_set_streaming_encoder_msg_t p{4000000, 1, 0, 0};
    mavlink_msg_quillomar_set_streaming_encoder_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    // The strongest cut here: 30 fits in the lowest byte of the first integer and everything after
    // it is zero, so a single byte is sent.
    mavlink_quillomar_set_streaming_intervals_msg_t p{30, 0, 0, 0, 0, 0};
    mavlink_msg_quillomar_set_streaming_intervals_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    mavlink_quillomar_set_streaming_endpoint_msg_t p{};
    p.port = 5600;
    mavlink_copy_text(p.protocol, "udp", sizeof p.protocol);
    mavlink_msg_quillomar_set_streaming_endpoint_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    mavlink_quillomar_set_system_time_msg_t p{1700000000, 0, 0};
    mavlink_msg_quillomar_set_system_time_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    // The time is an 8-byte field, but 1700000000000 needs only six bytes. The cut therefore falls
    // inside the number, and its two high bytes must read as zero.
    mavlink_gimbal_set_epoch_millis_msg_t p{1700000000000ULL, 0, 0};
    mavlink_msg_gimbal_set_epoch_millis_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    // Latitude and longitude fill eight bytes. The remaining zero fields, altitude among them, are
    // cut and must still be published as zeros.
    mavlink_gimbal_set_geo_tracking_pose_msg_t p{473977418, 85455939, 0, 0, 0};
    mavlink_msg_gimbal_set_geo_tracking_pose_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
  {
    mavlink_navigation_set_raw_gps_position_msg_t p{473977418, 0, 0, 0, 0};
    mavlink_msg_navigation_set_raw_gps_position_msg_encode(255, 190, 0, &m, &p);
    same(m, sizeof p);
  }
}

// Calls the setters directly, with no message and no ACK, so the return value is the caller's only
// direct sign of success.
TEST(PayloadSetters, ParameterServiceCalls) {
  Harness h;
  GimbalDevice& device = *h.coordinator->gimbalDevice();
  EXPECT_TRUE(device.enableFollowMe(1, 1, -1));
  EXPECT_TRUE(device.enableDetectionAlgo(2, 0, "RAZorureDaro"));
  EXPECT_TRUE(device.enableStabilizationAlgo(1, 1, "SimpleStabAlgo"));
  EXPECT_TRUE(device.enableRollStabRender(2, 1));
  // The arrays pile up in call order because nothing clears them between the calls. The extra
  // parentheses around the expected vector are needed: the preprocessor would take the commas
  // inside its braces as separators of macro arguments.
  EXPECT_EQ(
      describeAll(h.devices),
      (std::vector<std::string>{
          "128/1 camId=1 trackingState=1 trackerId=#-1",
          "128/4 targetCamMask=2 .camera0=F .camera1=T .camera2=F .camera3=F .camera4=F .camera5=F "
          ".camera6=F .camera7=F detectionEnabled=#0 algorithmName='RAZorureDaro'",
          "128/5 targetCamMask=1" + kDayBits + " stabilization=#1 algorithmName='SimpleStabAlgo'",
          "128/6 targetCamMask=2 .camera0=F .camera1=T .camera2=F .camera3=F .camera4=F .camera5=F "
          ".camera6=F .camera7=F rollStabEnabled=#1"}));
  // A dropped array is reported to the caller (and counted).
  h.deviceOutputEnabled = false;
  EXPECT_FALSE(device.enableRecording(1, 1));
  EXPECT_EQ(device.droppedArrays(), 1u);
  // The tracking mode goes into the cache only: camera 1, else camera 0.
  h.devices.clear();
  device.setTrackingMode(1, "RECTANGLE");
  // Camera 7 does not exist, so its mode is stored for camera 0 and leaves the value of camera 1
  // untouched.
  device.setTrackingMode(7, "NONE");
  EXPECT_TRUE(h.devices.empty());
  // The cache source is 1000 plus the camera, used for both id arguments. A missing entry gives an
  // empty text, so the comparison fails cleanly instead of reading an empty optional.
  const auto mode = [&h](uint16_t source) {
    return getCachedValue<std::string>(h.coordinator->cache(), source, source, "AGT_TRACK_MODE",
                                       std::chrono::milliseconds(0))
        .value_or("");
  };
  EXPECT_EQ(mode(1001), "RECTANGLE");
  EXPECT_EQ(mode(1000), "NONE");
}

}  // namespace
}  // namespace mavlink_manager_test::vocabulary_payload
