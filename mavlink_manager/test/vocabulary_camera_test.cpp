// The camera vocabulary through the coordinator: the camera protocol's mode, zoom, image and
// video commands, the dialect's camera commands and the tracking commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "mavlink_manager/commands/camera_commands.hpp"
#include "mavlink_manager/commands/camera_dialect_commands.hpp"
#include "vocabulary_harness.hpp"

namespace mavlink_manager_test::vocabulary_camera {
namespace {

// Shorthand for table rows in which a parameter is NaN, which MAVLink commands commonly use for
// "not given". The rows pin down where that is accepted, as for the camera id of the endless
// picture series, and where it is refused, as for a mode, a zoom velocity or a CAMID.
constexpr float N = kNanF;
// The text of one snapshot request for the day camera. The mask and its eight flags say the same
// thing twice: mask 1 is bit 0, so camera0 is T; the night camera's requests carry mask 2, with
// camera1 as T.
const char* const kSnapDay =
    "128/33 targetCamMask=1 .camera0=T .camera1=F .camera2=F .camera3=F "
    ".camera4=F .camera5=F .camera6=F .camera7=F";

struct CameraHarness : Harness {
  CameraHarness() {
    // A tracker state for each camera, so CAMERA_TRACKING_IMAGE_STATUS has a frame to send
    // whenever a command asks for it.
    for (uint16_t source : {1000, 1001}) {
      // Device and message id are both the source number, and the camera id is its distance from
      // 1000: 1000 reports camera 0 (day), 1001 reports camera 1 (night).
      deviceValue(source, source, "AGT_STATE", textValue("IDLE"));
      deviceValue(source, source, "AGT_CAMERA_ID", intValue(source - 1000));
    }
    // Seeding the tracker states may itself produce frames; dropping them here keeps them out of
    // what a test later finds.
    frames.clear();
  }
  // "id@component" of every status frame sent since the last command.
  std::vector<std::string> statuses() const {
    // Order and duplicates are kept, so a table row fails if a status is sent twice or the cameras
    // answer in the other order. Frames with other ids are left out and need no mention in a row.
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (f.msgid == 260 || f.msgid == 262 || f.msgid == 275) {
        out.push_back(std::to_string(f.msgid) + "@" + std::to_string(f.compid));
      }
    }
    return out;
  }
  // The frame `id` that a REQUEST_MESSAGE to `component` brought, null when none came.
  const mavlink_message_t* requested(uint8_t component, uint16_t id) {
    // The returned pointer points into `frames`, so it is valid only until that list next changes.
    // Decode it before the next command or request. Clearing first also rules out finding an older
    // frame with the same id.
    frames.clear();
    // The id travels as a float parameter, which holds integers up to 2^24 exactly, so even 65503
    // arrives unchanged. A refusal is recorded as a failure but does not end the test here;
    // callers therefore check for null before decoding.
    EXPECT_EQ(runCommand(*this, 512, component, {static_cast<float>(id)}).result,
              MAV_RESULT_ACCEPTED);
    const auto found = std::find_if(frames.begin(), frames.end(),
                                    [id](const mavlink_message_t& f) { return f.msgid == id; });
    return found == frames.end() ? nullptr : &*found;
  }
  CameraComponent& day() { return *coordinator->dayCamera(); }
  CameraComponent& night() { return *coordinator->nightCamera(); }
};

// One command and everything it may cause. `result` holds the numeric MAV_RESULT: 0 accepted, 1
// temporarily rejected, 2 denied, 3 unsupported. `arrays` and `statuses` are compared whole and in
// order, so an empty list asserts that nothing of that kind was sent.
struct CameraCase {
  const char* what;
  uint16_t command;
  uint8_t target;
  Params params;
  int result;
  int ackComponent;
  std::vector<std::string> arrays;
  std::vector<std::string> statuses;
};

// The rows share one harness, so state carries over from row to row and their order is part of the
// test: a repeated image sequence number, for instance, means something only after the row that
// used it first. Checks do not stop the loop, so one run shows the mismatches of later rows too.
void runTable(CameraHarness& h, const std::vector<CameraCase>& cases) {
  for (const CameraCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Device arrays pile up in the harness, so they are emptied before the command to leave just
    // this row's output for the comparison.
    h.devices.clear();
    const Ack ack = runCommand(h, c.command, c.target, c.params);
    EXPECT_EQ(ack.result, c.result);
    EXPECT_EQ(ack.component, c.ackComponent);
    EXPECT_EQ(describeAll(h.devices), c.arrays);
    EXPECT_EQ(h.statuses(), c.statuses);
  }
}

TEST(CameraProtocol, CameraMode) {
  CameraHarness h;
  // A broadcast (target 0) gets a single acknowledgement, from 154, while both cameras change and
  // report their own CAMERA_SETTINGS.
  runTable(h,
           {
               {"both cameras to image mode", 530, 0, {0, 0}, 0, 154, {}, {"260@100", "260@101"}},
           });
  EXPECT_EQ(h.day().cameraMode, 0);
  EXPECT_EQ(h.night().cameraMode, 0);
  // The first parameter may name a camera, with 0 for none in particular, and must not contradict
  // the addressed component. The mode is rounded before its range is checked: 2.4 becomes 2 and
  // -0.4 becomes 0, while 3 is refused. The gimbal cannot take the command at all.
  runTable(h, {
                  {"day addressed, night named", 530, 100, {101, 1}, 2, 100, {}, {}},
                  {"day addressed and named", 530, 100, {100, 2.4F}, 0, 100, {}, {"260@100"}},
                  {"broadcast naming camera 5", 530, 0, {5, 1}, 2, 154, {}, {}},
                  {"negative camera id", 530, 101, {-1, 1}, 2, 101, {}, {}},
                  {"mode NaN", 530, 101, {0, N}, 2, 101, {}, {}},
                  {"mode 3", 530, 101, {0, 3}, 2, 101, {}, {}},
                  {"mode -0.4 is 0", 530, 101, {0, -0.4F}, 0, 101, {}, {"260@101"}},
                  {"to the gimbal", 530, 154, {0, 1}, 2, 154, {}, {}},
              });
  // Mode 2 comes from the 2.4 row, the one accepted change to the day camera in this table. The
  // refused rows must have left both modes alone.
  EXPECT_EQ(h.day().cameraMode, 2);
  EXPECT_EQ(h.night().cameraMode, 0);
}

TEST(CameraProtocol, Zoom) {
  CameraHarness h;
  // Continuous zoom is a fraction of full speed sent as a percentage: 0.5 becomes 50, and -3 is
  // limited to -1 and becomes -100.
  const char* const dayAt50 = "160/6 camId=0 zoomVelocity=50 timeout=0.4";
  const char* const nightAt50 = "160/6 camId=1 zoomVelocity=50 timeout=0.4";
  // No lens has reported yet, which separates two kinds of refusal. Requests that are wrong in
  // themselves get 2 (denied); valid ones that lack lens data get 1, so the sender may try again.
  // A step of 0.4 rounds to 0 and is denied, whereas 0.6 rounds to 1 and fails just for want of a
  // field of view. Type 1.9 is cut to 1, not rounded to 2, so it still means continuous zoom.
  runTable(h, {
                  {"continuous 0.5, both",
                   531,
                   0,
                   {1, 0.5F},
                   0,
                   154,
                   {dayAt50, nightAt50},
                   {"260@100", "260@101"}},
                  {"continuous -3",
                   531,
                   100,
                   {1, -3},
                   0,
                   100,
                   {"160/6 camId=0 zoomVelocity=-100 timeout=0.4"},
                   {"260@100"}},
                  {"continuous type 1.9", 531, 101, {1.9F, 0.5F}, 0, 101, {nightAt50}, {"260@101"}},
                  {"continuous NaN", 531, 0, {1, N}, 2, 154, {}, {}},
                  {"range before the lens reported its range", 531, 101, {2, 50}, 1, 101, {}, {}},
                  {"focal length", 531, 154, {3, 10}, 2, 154, {}, {}},
                  {"continuous to the gimbal", 531, 154, {1, 0.5F}, 2, 154, {}, {}},
                  {"step 0.4 is no step", 531, 100, {0, 0.4F}, 2, 100, {}, {}},
                  {"step without a field of view", 531, 100, {0, 0.6F}, 1, 100, {}, {}},
              });
  // The ranges the turret reports (the simulated lenses: day 68.75 to 6.875 deg, infrared
  // 103.13 to 10.31 deg), and the day lens half way.
  h.deviceValue(161, 128, "wideFieldOfView", doubleValue(68.75));
  // Device 161 is the day lens and 162 the infrared one. The night camera gets its range but no
  // current `fieldOfView`, which the last row of the next table depends on: it can go to a
  // position but cannot step from one.
  h.deviceValue(161, 128, "teleFieldOfView", doubleValue(6.875));
  h.deviceValue(162, 128, "wideFieldOfView", doubleValue(103.13));
  h.deviceValue(162, 128, "teleFieldOfView", doubleValue(10.31));
  h.deviceValue(161, 128, "fieldOfView", doubleValue(37.8125));
  // Percent runs from wide to tele in degrees: 50 % at night is 103.13 - 0.5 * (103.13 - 10.31) =
  // 56.72. A step is a tenth of the range, 61.875 / 10 = 6.1875 for the day lens, so in gives
  // 37.8125 - 6.1875 = 31.625 and out gives 44. Both start from 37.8125, because the position is
  // the one the lens reported and not the one last requested. The broadcast step is all or
  // nothing: with one camera unable, neither moves.
  runTable(
      h,
      {
          {"range 50 % on the night camera",
           531,
           101,
           {2, 50},
           0,
           101,
           {"160/5 camId=1 zoomPosition=56.72"},
           {"260@101"}},
          {"range 100 %, both",
           531,
           0,
           {2, 100},
           0,
           154,
           {"160/5 camId=0 zoomPosition=6.875", "160/5 camId=1 zoomPosition=10.31"},
           {"260@100", "260@101"}},
          {"range 150 %", 531, 100, {2, 150}, 2, 100, {}, {}},
          {"range -5 %", 531, 100, {2, -5}, 2, 100, {}, {}},
          {"range infinite", 531, 100, {2, kInfF}, 2, 100, {}, {}},
          {"step in",
           531,
           100,
           {0, 0.6F},
           0,
           100,
           {"160/5 camId=0 zoomPosition=31.625"},
           {"260@100"}},
          {"step out", 531, 100, {0, -1}, 0, 100, {"160/5 camId=0 zoomPosition=44"}, {"260@100"}},
          {"step of 7", 531, 100, {0, -7}, 2, 100, {}, {}},
          {"step of 1e30", 531, 100, {0, 1e30F}, 2, 100, {}, {}},
          {"step infinite", 531, 100, {0, -kInfF}, 2, 100, {}, {}},
          {"both: the night camera cannot step, neither does the day one",
           531,
           0,
           {0, 1},
           1,
           154,
           {},
           {}},
      });
  // CAMERA_SETTINGS says where the lens is in that range.
  const mavlink_message_t* settings = h.requested(100, 260);
  ASSERT_NE(settings, nullptr);
  mavlink_camera_settings_t p{};
  mavlink_msg_camera_settings_decode(settings, &p);
  // (68.75 - 37.8125) / 61.875 = 0.5, hence 50 %. The tolerance allows for float rounding.
  EXPECT_NEAR(p.zoomLevel, 50.0F, 1e-3);
  // The dialect's optical limits of a camera that reports none of its own are that range too.
  const mavlink_message_t* limits = h.requested(101, 65503);
  ASSERT_NE(limits, nullptr);
  mavlink_kalvo_night_fov_info_t fov{};
  mavlink_msg_kalvo_night_fov_info_decode(limits, &fov);
  // The widest angle is the maximum and the tele end the minimum, so the limits are angles and not
  // magnifications.
  EXPECT_FLOAT_EQ(fov.maxOpt, 103.13F);
  EXPECT_FLOAT_EQ(fov.minOpt, 10.31F);
  // A lens at rest is reported only when it moves: long after, the zoom answers still say where
  // it is.
  h.advance(60s);
  const mavlink_message_t* zoom = h.requested(100, 65400);
  ASSERT_NE(zoom, nullptr);
  mavlink_kalvo_day_zoom_info_t z{};
  mavlink_msg_kalvo_day_zoom_info_decode(zoom, &z);
  EXPECT_FLOAT_EQ(z.fieldOfView, 37.8125F);
  // Fetched anew because the zoom request above emptied the frame list, which left the earlier
  // `settings` pointer stale.
  settings = h.requested(100, 260);
  ASSERT_NE(settings, nullptr);
  mavlink_msg_camera_settings_decode(settings, &p);
  EXPECT_NEAR(p.zoomLevel, 50.0F, 1e-3);
}

// The cameras have no focus that a request could move: CAMERA_INFORMATION claims zoom but no
// focus, and SET_CAMERA_FOCUS and the dialect's focus commands are refused as unsupported,
// whatever their type and camera, and reach no device.
TEST(CameraProtocol, FocusIsUnsupported) {
  CameraHarness h;
  for (uint8_t camera : {100, 101}) {
    SCOPED_TRACE(static_cast<int>(camera));
    const mavlink_message_t* info = h.requested(camera, 259);
    ASSERT_NE(info, nullptr);
    mavlink_camera_information_t p{};
    mavlink_msg_camera_information_decode(info, &p);
    constexpr uint32_t kHasBasicZoom = 64, kHasBasicFocus = 128;  // CAMERA_CAP_FLAGS
    EXPECT_NE(p.flags & kHasBasicZoom, 0u);
    EXPECT_EQ(p.flags & kHasBasicFocus, 0u);
  }
  runTable(
      h,
      {
          {"continuous, both", 532, 0, {1, 1}, MAV_RESULT_UNSUPPORTED, 154, {}, {}},
          {"range 50 % on the day camera", 532, 100, {2, 50}, MAV_RESULT_UNSUPPORTED, 100, {}, {}},
          {"auto on the night camera", 532, 101, {4}, MAV_RESULT_UNSUPPORTED, 101, {}, {}},
      });
  // The dialect's focus commands the same: checked like any CAMID command, then unsupported.
  constexpr int kUnsupported = MAV_RESULT_UNSUPPORTED;
  // Parameters are checked before support: a CAMID that is out of range or contradicts the
  // addressed camera gives 2 (denied), a well-formed request gives unsupported. The generic
  // commands 60300 to 60303 are acknowledged by the component addressed, but 60400 belongs to the
  // day camera and is answered by 100 even when sent to 101 or broadcast.
  runTable(h, {
                  {"focus velocity 50 on the day camera",
                   60300,
                   154,
                   {0, 50, 3},
                   kUnsupported,
                   154,
                   {},
                   {}},
                  {"focus near on the night camera", 60301, 101, {1}, kUnsupported, 101, {}, {}},
                  {"focus far through the gimbal", 60302, 154, {0}, kUnsupported, 154, {}, {}},
                  {"autofocus", 60303, 100, {0}, kUnsupported, 100, {}, {}},
                  {"day focus mode, broadcast", 60400, 0, {2}, kUnsupported, 100, {}, {}},
                  {"focus near, night addressed, day named", 60301, 101, {0}, 2, 101, {}, {}},
                  {"focus far, CAMID 2", 60302, 154, {2}, 2, 154, {}, {}},
                  {"day focus mode to the night camera", 60400, 101, {1}, 2, 100, {}, {}},
              });
}

TEST(CameraProtocol, ImageCapture) {
  CameraHarness h;
  // A repeated sequence number is accepted and answered with a status but takes no second picture,
  // so a ground station may resend a command whose acknowledgement was lost. Count 0 means an
  // endless series and needs an interval; several pictures without an interval are refused. The
  // interval may be at most 86400 s. A series takes its first picture at once, which is why the
  // last row already expects an array.
  runTable(
      h,
      {
          {"single picture, sequence 7", 2000, 100, {0, 0, 1, 7}, 0, 100, {kSnapDay}, {"262@100"}},
          {"same sequence again", 2000, 100, {0, 0, 1, 7}, 0, 100, {}, {"262@100"}},
          {"sequence 8", 2000, 100, {0, 0, 1, 8}, 0, 100, {kSnapDay}, {"262@100"}},
          {"count 5 without interval", 2000, 100, {0, 0, 5}, 2, 100, {}, {}},
          {"no count, no interval", 2000, 100, {0, 0, N}, 2, 100, {}, {}},
          {"negative interval", 2000, 100, {0, -1, 1}, 2, 100, {}, {}},
          {"interval beyond a day", 2000, 100, {0, 86401, 0}, 2, 100, {}, {}},
          {"negative count", 2000, 100, {0, 2, -1}, 2, 100, {}, {}},
          {"negative sequence", 2000, 100, {0, 0, 1, -1}, 2, 100, {}, {}},
          {"negative sequence without count", 2000, 100, {0, 2, N, -3}, 2, 100, {}, {}},
          {"conflicting camera", 2000, 100, {101, 0, 1}, 2, 100, {}, {}},
          {"endless series every 2 s", 2000, 100, {N, 2, 0}, 0, 100, {kSnapDay}, {"262@100"}},
      });
  EXPECT_TRUE(h.day().captureActive && h.day().captureUnlimited);
  // Stopping is accepted even where no series runs, so a broadcast stop succeeds with one idle
  // camera. It sends no device array; it ends the series state that the day camera component
  // holds.
  runTable(h, {
                  {"stop, both, nothing running on night",
                   2001,
                   0,
                   {0},
                   0,
                   154,
                   {},
                   {"262@100", "262@101"}},
              });
  EXPECT_FALSE(h.day().captureActive);
  // 5e9 pictures saturate at 2^32 - 1 instead of wrapping to 705032704.
  runTable(h, {
                  {"5e9 pictures every day",
                   2000,
                   101,
                   {0, 86400, 5e9F},
                   0,
                   101,
                   {"128/33 targetCamMask=2 .camera0=F .camera1=T .camera2=F .camera3=F .camera4=F "
                    ".camera5=F "
                    ".camera6=F .camera7=F"},
                   {"262@101"}},
              });
  // The count saturates at 4294967295, and the first picture has already been taken when the
  // command returns, which leaves one less.
  EXPECT_EQ(h.night().capturesRemaining, 4294967294u);
  // A picture whose request is dropped on its way is not acknowledged as taken.
  h.deviceOutputEnabled = false;
  // Sequence 9 has not been used before, so the command cannot pass as a repeat of an earlier
  // picture and really has to send its request.
  EXPECT_EQ(runCommand(h, 2000, 100, {0, 0, 1, 9}).result, MAV_RESULT_TEMPORARILY_REJECTED);
}

TEST(CameraProtocol, VideoCapture) {
  CameraHarness h;
  runTable(h, {
                  {"start on the night camera at 5 Hz",
                   2500,
                   101,
                   {1, 5, 0},
                   0,
                   101,
                   {"128/32 targetCamMask=2 .camera0=F .camera1=T .camera2=F .camera3=F .camera4=F "
                    ".camera5=F .camera6=F .camera7=F recording=#1"},
                   {"262@101"}},
              });
  // The second parameter is the status rate in Hz: 5 Hz gives 1000 / 5 = 200 ms, for the addressed
  // camera alone.
  EXPECT_EQ(h.coordinator->statusPublishers().periodMs(262, 101), 200u);
  EXPECT_EQ(h.coordinator->statusPublishers().periodMs(262, 100), 1000u);  // its default
  // A broadcast that names a camera is narrowed to it: the request carries the day mask alone and
  // the acknowledgement comes from 100 instead of 154. Stop uses the same device message as start,
  // with recording 0 in place of 1.
  runTable(h, {
                  {"stop, camera 100 named",
                   2501,
                   0,
                   {0, 100},
                   0,
                   100,
                   {"128/32 targetCamMask=1 .camera0=T .camera1=F .camera2=F .camera3=F .camera4=F "
                    ".camera5=F .camera6=F .camera7=F recording=#0"},
                   {"262@100"}},
                  {"negative stream id", 2500, 0, {-1, 5, 0}, 2, 154, {}, {}},
                  {"to the gimbal", 2500, 154, {0, 5, 0}, 2, 154, {}, {}},
              });
}

// The recorder's disk status as the payload forwards it (device 128, status 132).
void cacheRecorderVolume(CameraHarness& h, bool canRecord, int64_t freeMiB, int64_t floorMiB) {
  // The folder quota (8192 MiB) differs from the volume size (4096 MiB) on purpose, so a mix-up of
  // the two shows. Used space is derived from free space to keep the figures consistent.
  // `canRecord` is passed separately and is not computed from the floor, so callers must choose a
  // value that fits their numbers.
  constexpr int64_t kMiB = 1048576;
  h.deviceValue(0x80, 132, "diskMaxBytes", intValue(8192 * kMiB));
  h.deviceValue(0x80, 132, "diskTotalBytes", intValue(4096 * kMiB));
  h.deviceValue(0x80, 132, "diskFreeBytes", intValue(freeMiB * kMiB));
  h.deviceValue(0x80, 132, "diskUsedBytes", intValue((4096 - freeMiB) * kMiB));
  h.deviceValue(0x80, 132, "diskMinFreeBytes", intValue(floorMiB * kMiB));
  h.deviceValue(0x80, 132, "diskCanRecord", intValue(canRecord ? 1 : 0));
  h.frames.clear();
}

std::vector<std::string> statusTexts(const Harness& h) {
  std::vector<std::string> out;
  for (const auto& f : h.frames) {
    if (f.msgid != 253) continue;
    mavlink_statustext_t t{};
    mavlink_msg_statustext_decode(&f, &t);
    // The text field of STATUSTEXT has no terminating zero when it is completely filled, so the
    // length is bounded by the field's size.
    out.emplace_back(t.text, strnlen(t.text, sizeof t.text));
  }
  return out;
}

// A start the recorder cannot do, a stop of a camera that does not record and a series faster
// than snapshots are written are refused, with the reason, and send nothing to the payload.
TEST(CameraProtocol, CaptureRefusalsSayWhyAndSendNothing) {
  CameraHarness h;
  // 512 MiB free under a floor of 1024 MiB with recording impossible; the expected texts quote
  // these two numbers.
  cacheRecorderVolume(h, false, 512, 1024);
  h.deviceValue(0x80, 129, "recordingCamMask.camera0", intValue(0));
  h.deviceValue(0x80, 129, "recordingCamMask.camera1", intValue(0));
  const struct {
    const char* what;
    uint16_t command;
    uint8_t target;
    Params params;
    const char* text;
  } cases[] = {
      {"start below the floor",
       2500,
       100,
       {0, 0, 0},
       "Command 2500: Free 512 MiB < 1024 MiB floor"},
      {"stop while not recording", 2501, 100, {0, 0}, "Command 2501: Not recording"},
      {"series every microsecond",
       2000,
       100,
       {0, 1e-6F, 0},
       "Command 2000: Image interval below 0.2 s"},
      {"dialect start below the floor",
       60020,
       154,
       {1, 1},
       "Command 60020: Free 512 MiB < 1024 MiB floor"},
      {"dialect stop while not recording", 60020, 154, {3, 0}, "Command 60020: Not recording"},
      {"one picture below the floor",
       2000,
       100,
       {0, 0, 1, 3},
       "Command 2000: Free 512 MiB < 1024 MiB floor"},
      {"dialect snapshot below the floor",
       60021,
       154,
       {1},
       "Command 60021: Free 512 MiB < 1024 MiB floor"},
  };
  // Exactly one text per refusal is required. The microsecond series is refused for its interval
  // although the volume is below the floor as well, so that reason takes precedence over the
  // disk's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.devices.clear();
    EXPECT_EQ(runCommand(h, c.command, c.target, c.params).result, MAV_RESULT_DENIED);
    EXPECT_EQ(statusTexts(h), std::vector<std::string>{c.text});
    // The streamed message is evaluated only when the check fails, and then the list has at least
    // one element, so `front()` is never called on an empty one.
    EXPECT_TRUE(h.devices.empty()) << describeAll(h.devices).front();
  }
  EXPECT_FALSE(h.day().captureActive);

  // With room, and with the camera recording, the same commands go through.
  cacheRecorderVolume(h, true, 3000, 1024);
  EXPECT_EQ(runCommand(h, 2500, 100, {0, 0, 0}).result, MAV_RESULT_ACCEPTED);
  EXPECT_TRUE(statusTexts(h).empty());
  EXPECT_EQ(runCommand(h, 2000, 100, {0, 0, 1, 3}).result, MAV_RESULT_ACCEPTED);
  // A stop needs the camera to be reported as recording; the accepted start above does not change
  // this value in the test, so it is reported by hand.
  h.deviceValue(0x80, 129, "recordingCamMask.camera0", intValue(1));
  EXPECT_EQ(runCommand(h, 2501, 100, {0, 0}).result, MAV_RESULT_ACCEPTED);
}

// STORAGE_INFORMATION carries the volume's figures, and is ready only while the recorder can
// record there.
TEST(CameraProtocol, StorageInformationIsTheRecordersVolume) {
  CameraHarness h;
  const struct {
    bool canRecord;
    int64_t freeMiB;
    uint8_t status;
  } cases[] = {{true, 3000, 2}, {false, 512, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freeMiB);
    // With 3000 MiB free the used figure is 4096 - 3000 = 1096, with 512 free it is 3584. Status 2
    // is MAVLink's "ready".
    cacheRecorderVolume(h, c.canRecord, c.freeMiB, 1024);
    const mavlink_message_t* frame = h.requested(100, 261);
    ASSERT_NE(frame, nullptr);
    mavlink_storage_information_t p{};
    mavlink_msg_storage_information_decode(frame, &p);
    EXPECT_FLOAT_EQ(p.total_capacity, 4096.0F) << "the volume, not the folder quota of 8192";
    EXPECT_FLOAT_EQ(p.available_capacity, static_cast<float>(c.freeMiB));
    EXPECT_FLOAT_EQ(p.used_capacity, static_cast<float>(4096 - c.freeMiB));
    EXPECT_EQ(p.status, c.status);
  }
}

// Each dialect camera command either sends a request that the deployed rules carry to the
// turret, or is answered unsupported and sends nothing: none is accepted and lost.
TEST(CameraDialect, CommandTable) {
  const std::set<std::string> routes = deployedCommandRoutes();
  // A set counts 0 or 1 per key, so a sum of 2 means both zoom requests are routed. Without them
  // the accepted rows below would prove nothing, so the test ends here.
  ASSERT_EQ(routes.count("160/5") + routes.count("160/6"), 2u);
  // The requests the unsupported commands would need; were one routed, its command would go out.
  for (const char* request : {"160/4", "160/7", "161/1", "161/2", "162/0", "162/1", "162/2"}) {
    EXPECT_EQ(routes.count(request), 0u) << request;
  }
  CameraHarness h;
  constexpr int kUnsupported = MAV_RESULT_UNSUPPORTED;
  // A CAMID may miss a whole number by a small float error: 0.9995 and -0.0004 pass as 1 and 0,
  // 0.998 does not. Velocity is limited to 100, so 250 is sent as 100. Commands tied to one camera
  // are acknowledged by it wherever they were addressed: 60402 sent to the gimbal is denied in the
  // name of 100.
  const std::vector<CameraCase> cases = {
      {"CAMID 0.9995", 60305, 154, {0.9995F, 30}, 0, 154, {"160/5 camId=1 zoomPosition=30"}, {}},
      {"CAMID -0.0004", 60305, 154, {-0.0004F, 30}, 0, 154, {"160/5 camId=0 zoomPosition=30"}, {}},
      {"CAMID 0.998", 60305, 154, {0.998F, 30}, 2, 154, {}, {}},
      {"CAMID 2", 60306, 154, {2, 50}, 2, 154, {}, {}},
      {"CAMID NaN", 60306, 154, {N, 50}, 2, 154, {}, {}},
      {"night addressed, day named", 60305, 101, {0, 30}, 2, 101, {}, {}},
      {"broadcast", 60305, 0, {1, 30}, 2, 154, {}, {}},
      {"raw zoom position", 60305, 154, {1, 30}, 0, 154, {"160/5 camId=1 zoomPosition=30"}, {}},
      {"zoom velocity",
       60306,
       154,
       {0, 250, 0.4F},
       0,
       154,
       {"160/6 camId=0 zoomVelocity=100 timeout=0.4"},
       {}},
      {"linked zoom, no CAMID", 60304, 0, {1}, kUnsupported, 154, {}, {}},
      {"numeric zoom", 60307, 100, {0, 1}, kUnsupported, 100, {}, {}},
      {"numeric zoom, CAMID 2", 60307, 154, {2, 1}, 2, 154, {}, {}},
      {"day ICR", 60401, 100, {1}, kUnsupported, 100, {}, {}},
      {"day WDR", 60402, 100, {1}, kUnsupported, 100, {}, {}},
      {"day WDR to the gimbal", 60402, 154, {1}, 2, 100, {}, {}},
      {"day command to the night camera", 60401, 101, {1}, 2, 100, {}, {}},
      {"NUC", 60500, 101, {1}, kUnsupported, 101, {}, {}},
      {"polarity, broadcast", 60501, 0, {1}, kUnsupported, 101, {}, {}},
      {"image settings, brightness only", 60502, 101, {N, 10, N, N, N}, kUnsupported, 101, {}, {}},
  };
  runTable(h, cases);
  for (const CameraCase& c : cases) {
    // The text up to the first space is the route key, such as "160/5". This ties the expected
    // arrays to the deployed rules: removing a route there makes the row fail here.
    for (const std::string& sent : c.arrays) {
      EXPECT_EQ(routes.count(sent.substr(0, sent.find(' '))), 1u) << c.what << ": " << sent;
    }
  }
}

// Handlers are built directly with null components, a state the harness does not offer. `cmd` is
// reused throughout, so a field keeps its value until a later step overwrites it.
TEST(CameraDialect, MissingComponents) {
  CommandContext ctx;
  mavlink_command_long_t cmd{};
  cmd.command = 60301;
  cmd.target_component = 154;
  cmd.param1 = 1;
  DayCameraComponent day({}, nullptr);
  // CAMID 1 selects the night camera, which is null here. The request is valid, so the answer is
  // FAILED and not DENIED, and it still comes from the addressed component 154.
  GenericCameraFocusNearHandler nearOnlyDay(&day, nullptr);
  CommandResult r = nearOnlyDay.execute(cmd, ctx);
  EXPECT_EQ(r.result, MAV_RESULT_FAILED);
  EXPECT_EQ(r.text, "Selected camera unavailable");
  EXPECT_EQ(r.ackComponentId, 154);

  // Linked zoom with either camera is unsupported and sends nothing; with none, unavailable.
  DeviceMessageArray sent;
  // The sender records what it is given and reports success, so an empty `sent` shows that the
  // handler never tried to send.
  NightCameraComponent night(
      [&sent](const DeviceMessageArray& a) {
        sent = a;
        return true;
      },
      nullptr);
  GenericCameraLinkedZoomHandler linked(nullptr, &night);
  cmd.command = 60304;
  EXPECT_EQ(linked.execute(cmd, ctx).result, MAV_RESULT_UNSUPPORTED);
  EXPECT_TRUE(sent.messages.empty());
  EXPECT_EQ(GenericCameraLinkedZoomHandler(nullptr, nullptr).execute(cmd, ctx).text,
            "Camera manager unavailable");

  // The camera mode needs both components, whichever is addressed.
  cmd.command = 530;
  cmd.target_component = 100;
  cmd.param1 = 0;
  cmd.param2 = 1;
  // The day camera is present and is the one addressed, yet the handler refuses because the night
  // one is missing.
  SetCameraModeHandler mode(&day, nullptr, {});
  r = mode.execute(cmd, ctx);
  EXPECT_EQ(r.text, "Camera components unavailable");
  EXPECT_EQ(r.ackComponentId, 100);

  // On failure the function returns no value and fills `flag` with a ready refusal that includes
  // the name passed in. The tolerance is that of a CAMID: 0.9995 counts as 1, and 0.5 is neither 0
  // nor 1.
  CommandResult flag;
  EXPECT_EQ(decodeBinaryFlag(0.9995F, "recording", flag), std::optional<uint8_t>(1));
  EXPECT_FALSE(decodeBinaryFlag(0.5F, "recording", flag));
  EXPECT_EQ(flag.result, MAV_RESULT_DENIED);
  EXPECT_EQ(flag.text, "Invalid recording");
  EXPECT_EQ(flag.ackComponentId, 154);
}

TEST(CameraTracking, Regions) {
  // `array` is a short form of the expected device array: the mask digit, a filler and the region.
  // Null means that the command is refused and nothing reaches the devices.
  struct Case {
    const char* what;
    uint16_t command;
    uint8_t target;
    Params params;
    int result;
    const char* array;
  };
  const char* const algo = " algorithmName='CSRTTrackingAlgo'";
  const auto region = [algo](const char* mask, const char* rest) {
    return std::string("128/0 targetCamMask=") + mask + rest + algo;
  };
  const std::string dayBits =
      " .camera0=T .camera1=F .camera2=F .camera3=F .camera4=F "
      ".camera5=F .camera6=F .camera7=F";
  const std::string nightBits =
      " .camera0=F .camera1=T .camera2=F .camera3=F .camera4=F "
      ".camera5=F .camera6=F .camera7=F";
  // Corners may come in either order. A region that overhangs slides inside with its size kept:
  // 0.9 to 1.3 is 0.4 wide and starts at 0.6. One larger than the frame is cut to 1. A point
  // becomes a box of 110 by 80 pixels centred on it: 110 / 1920 = 0.05729167 by day and 110 / 640
  // = 0.171875 at night, so x starts at 0.5 - 0.02864583 = 0.4713542. In the night corner the box
  // slides to y = 1 - 0.15625 = 0.84375.
  const Case cases[] = {
      {"rectangle",
       2005,
       100,
       {0.2F, 0.3F, 0.4F, 0.7F},
       0,
       "1 .. trackingPosX=0.2 trackingPosY=0.3 roiWidth=0.2 roiHeight=0.4"},
      {"rectangle, corners swapped",
       2005,
       100,
       {0.4F, 0.7F, 0.2F, 0.3F},
       0,
       "1 .. trackingPosX=0.2 trackingPosY=0.3 roiWidth=0.2 roiHeight=0.4"},
      {"rectangle slides inside",
       2005,
       100,
       {0.9F, 0.9F, 1.3F, 1.3F},
       0,
       "1 .. trackingPosX=0.6 trackingPosY=0.6 roiWidth=0.4 roiHeight=0.4"},
      {"rectangle larger than the frame",
       2005,
       101,
       {-1, 0, 2, 1},
       0,
       "2 .. trackingPosX=0 trackingPosY=0 roiWidth=1 roiHeight=1"},
      {"rectangle with a NaN corner",
       2005,
       100,
       {N, 0.3F, 0.4F, 0.7F},
       0,
       "1 .. trackingPosX=0 trackingPosY=0.3 roiWidth=0 roiHeight=0.4"},
      {"point on the day camera",
       2004,
       100,
       {0.5F, 0.5F, 0.3F},
       0,
       "1 .. trackingPosX=0.4713542 trackingPosY=0.462963 roiWidth=0.05729167 "
       "roiHeight=0.07407407"},
      {"point in the night camera's corner",
       2004,
       101,
       {0, 1},
       0,
       "2 .. trackingPosX=0 trackingPosY=0.84375 roiWidth=0.171875 roiHeight=0.15625"},
      {"stop on the night camera",
       2010,
       101,
       {},
       0,
       "2 .. trackingPosX=0 trackingPosY=0 roiWidth=0 roiHeight=0"},
      {"broadcast", 2005, 0, {0.2F, 0.3F, 0.4F, 0.7F}, 2, nullptr},
      {"to the gimbal", 2010, 154, {}, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness per row, unlike `runTable`: a tracking mode or status period left by an
    // earlier start would otherwise mix into the checks of the next row.
    CameraHarness h;
    const Ack ack = runCommand(h, c.command, c.target, c.params);
    EXPECT_EQ(ack.result, c.result);
    EXPECT_EQ(ack.component, c.target == 0 ? 154 : c.target);
    if (!c.array) {
      EXPECT_TRUE(h.devices.empty());
      continue;
    }
    // The mask's bits come right after it.
    std::string expected = region(c.array[0] == '1' ? "1" : "2", c.array + 4);
    expected.insert(expected.find(" trackingPosX"), c.array[0] == '1' ? dayBits : nightBits);
    EXPECT_EQ(describeAll(h.devices), std::vector<std::string>{expected});
    const uint8_t camera = c.target == 100 ? 0 : 1;
    const auto mode =
        getCachedValue<std::string>(h.coordinator->cache(), 1000 + camera, 1000 + camera,
                                    "AGT_TRACK_MODE", std::chrono::milliseconds(0));
    // A missing value becomes an empty string, which matches neither mode and so fails. Tracking
    // from a point is recorded as RECTANGLE too, because it is turned into a box.
    EXPECT_EQ(mode.value_or(""), c.command == 2010 ? "NONE" : "RECTANGLE");
    // A start of tracking sets CAMERA_TRACKING_IMAGE_STATUS for that camera to 300 ms.
    EXPECT_EQ(h.coordinator->statusPublishers().periodMs(275, c.target),
              c.command == 2010 ? 0u : 300u);
  }
}

TEST(CameraTracking, KnownFrameSize) {
  CameraHarness h;
  {
    // The lock ends with this block, before the command runs. std::mutex is not recursive, so a
    // handler that reads the frame sizes on this thread would deadlock if it were still held.
    std::lock_guard<std::mutex> lock(h.cameraStatus->mutex);
    h.cameraStatus->frameSizes[0] = {100, 50};
  }
  // In a frame of 100 by 50 pixels the box around a point is larger than the picture (110 / 100
  // and 80 / 50 both exceed 1), so it is cut to the whole frame. This shows that a known frame
  // size replaces the default one.
  EXPECT_EQ(runCommand(h, 2004, 100, {0.5F, 0.5F}).result, 0);
  ASSERT_EQ(h.devices.size(), 1u);
  EXPECT_NE(describe(h.devices[0]).find("trackingPosX=0 trackingPosY=0 roiWidth=1 roiHeight=1"),
            std::string::npos);
}

}  // namespace
}  // namespace mavlink_manager_test::vocabulary_camera
