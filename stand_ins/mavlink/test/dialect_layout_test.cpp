// Field layouts of the payload dialect: offsets on the wire and decoding of shortened payloads.
#include <gtest/gtest.h>

#include <cstddef>

#include "frame_builder.h"
#include "mavlink/mavlink.h"

using namespace mavlink_test;

// Pins the struct offsets of dialect messages, then checks that decoding fills in zeros for
// payload bytes that were not sent. One test sends a hand-built short frame through the parser;
// the other packs a message and decodes it directly, without going over the wire.
TEST(DialectLayout, FieldsSitAtTheirWireOffsets) {
  EXPECT_EQ(offsetof(mavlink_quillomar_set_tracker_target_msg_t, targetCamMask), 16u);
  EXPECT_EQ(offsetof(mavlink_quillomar_set_tracker_target_msg_t, algorithmName), 17u);
  EXPECT_EQ(offsetof(mavlink_quillomar_set_streaming_params_msg_t, rtsp_transport), 221u);
  EXPECT_EQ(offsetof(mavlink_quillomar_set_streaming_endpoint_msg_t, address), 121u);
  EXPECT_EQ(offsetof(mavlink_gimbal_set_geo_tracking_pose_msg_t, target_component), 13u);
  EXPECT_EQ(offsetof(mavlink_kalvo_quillomar_streaming_params_cam1_t, rtspTransport), 220u);
  EXPECT_EQ(offsetof(mavlink_kalvo_gimbal_status_t, panTemperature), 16u);
  EXPECT_EQ(offsetof(mavlink_kalvo_nav_status_t, satCount), 14u);
  EXPECT_EQ(offsetof(mavlink_kalvo_night_image_config_t, camId), 7u);
  EXPECT_EQ(offsetof(mavlink_kalvo_photolance_status_t, timeout), 7u);
}

TEST(DialectLayout, ShortenedTrackerTargetReadsZeroMaskAndEmptyName) {
  // The sender's MAVLink 2 trimming may cut the payload after the floats.
  FrameSpec s;
  s.msgid = 64000;
  s.crcExtra = 75;
  // Sixteen bytes stop right before targetCamMask at offset 16, so the mask and the name are
  // absent from the frame. The repeated 0x3F makes each float about 0.747, which the nonzero check
  // below relies on.
  s.payload = Bytes(16, 0x3F);
  mavlink_channel_t chan{};
  mavlink_message_t m{};
  int frames = 0;
  for (uint8_t b : frameV2(s)) {
    frames += mavlink_parse_char(&chan, b, &m, nullptr) == MAVLINK_FRAMING_OK;
  }
  ASSERT_EQ(frames, 1);
  mavlink_quillomar_set_tracker_target_msg_t t;
  mavlink_msg_quillomar_set_tracker_target_msg_decode(&m, &t);
  EXPECT_EQ(t.targetCamMask, 0);
  EXPECT_EQ(mavlink_text_length(t.algorithmName, sizeof t.algorithmName), 0u);
  EXPECT_NE(t.trackingPosX, 0.0f);
}

TEST(DialectLayout, ThreeByteStatusIdPacksAndDecodes) {
  mavlink_message_t m{};
  mavlink_msg_kalvo_photolance_status_pack(1, 154, 3, &m, 0x01020304, 5, 6, 7, 0);
  // 65802 is 0x01010A; keeping only two id bytes would give 0x010A, or 266.
  EXPECT_EQ(m.msgid, 65802u);
  EXPECT_EQ(m.len, 7);  // the trailing zero byte is trimmed
  mavlink_kalvo_photolance_status_t s;
  mavlink_msg_kalvo_photolance_status_decode(&m, &s);
  EXPECT_EQ(s.statusFlags, 0x01020304u);
  EXPECT_EQ(s.errorCode, 7);
  // timeout sits at offset 7, just past the seven bytes kept, so its zero comes from the zero
  // fill.
  EXPECT_EQ(s.timeout, 0);
}
