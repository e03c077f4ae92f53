// The test card without a node: format texts and the card format of a capture, the crop text,
// the controller's status intake, body, severity, hold-and-release decision and timestamps,
// and the builder's layout and caches.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <string>
#include <thread>

#include "core_capture/core_capture_utils.hpp"
#include "core_capture/mire_controller.hpp"
#include "core_capture/mire_format_state.hpp"
#include "node_utility/ParameterValueSwAny.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "test_support.hpp"
#include "vision/VisionPicture.hpp"

using core_capture::MireFormat;
using core_capture::MireFormatState;
using core_capture::mire_debug::MireBuilder;
using core_capture::mire_debug::MireController;
using core_capture::mire_debug::MireIssue;
using core_capture::mire_debug::MireRenderSpec;
using core_capture::mire_debug::ThermalSeverity;
using device_linker::msg::DeviceMessage;
using device_linker::msg::DeviceMessageArray;
using rcl_interfaces::msg::ParameterType;

namespace {

// Builds the path from PAYLOAD_BINARY_DIR, or from /tmp when the variable is unset. A variable
// that is set but empty still counts as set and gives "/name".
std::string outputPath(const std::string& name) {
  const char* dir = std::getenv("PAYLOAD_BINARY_DIR");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

// In the "p" form the height fixes the width: 16:9, brought to an even number. 480 x 16 / 9 =
// 853.3 gives 854, and 102 gives 181.3 and so 182. The rejected rows sit just outside the limits:
// sides are even and within 16 to 8192, the rate is within 1 to 240, and a size without a rate
// fails.
TEST(MireFormatText, ParsesTheFourFormsAndValidates) {
  struct Case {
    const char* text;
    bool ok;
    MireFormat f;
  } cases[] = {
      {"1080p30", true, {1920, 1080, 30}},
      {"1080P30", true, {1920, 1080, 30}},
      {"1080 p 30", true, {1920, 1080, 30}},
      {" 720P 25 ", true, {1280, 720, 25}},
      {"480p30", true, {854, 480, 30}},
      {"576p25", true, {1024, 576, 25}},
      {"2160p30", true, {3840, 2160, 30}},
      {"1000p30", true, {1778, 1000, 30}},
      {"102p30", true, {182, 102, 30}},
      {"999p30", false, {}},
      {"1920x1080@30", true, {1920, 1080, 30}},
      {"1920x1080p30", true, {1920, 1080, 30}},
      {"1920x1080/30", true, {1920, 1080, 30}},
      {"1920x1080", false, {}},
      {"1921x1080@30", false, {}},
      {"1920x1080@0", false, {}},
      {"1920x1080@241", false, {}},
      {"14x1080@30", false, {}},
      {"8194x1080@30", false, {}},
      {"8192x8192@240", true, {8192, 8192, 240}},
      {"16x16@1", true, {16, 16, 1}},
      {"", false, {}},
      {"1080p30x", false, {}},
  };
  for (const auto& c : cases) {
    // The sentinel has odd sides below 16, so no accepted text can produce it, and even a partial
    // write on failure shows up in the comparison.
    MireFormat out{7, 7, 7};
    EXPECT_EQ(MireFormatState::parseConfigValue(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.f) << c.text;
    } else {
      EXPECT_EQ(out, (MireFormat{7, 7, 7})) << c.text;  // untouched on failure
    }
  }
  // The slash form written here is one the parser accepts, as the 1920x1080/30 row shows, so a
  // stored value can be read back.
  EXPECT_EQ(MireFormatState::toConfigValue({1280, 720, 25}), "1280x720/25");
}

// A crop size of 0 means the rest of the picture after the offset, and a size beyond the picture
// is cut to it. Odd values are expected to go down to even ones: offset 101 acts as 100, so 1920 -
// 100 = 1820, and width 641 becomes 640.
TEST(MireFormatText, CardFormatOfCaptureAndCrop) {
  MireFormatState state;
  struct Case {
    int cx, cy, cw, ch;
    MireFormat expected;
  } cases[] = {
      {0, 0, 0, 0, {1920, 1080, 30}},
      {101, 51, 0, 0, {1820, 1030, 30}},
      {0, 0, 641, 481, {640, 480, 30}},
      {0, 0, 5000, 5000, {1920, 1080, 30}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state.formatForCapture(1920, 1080, 30, c.cx, c.cy, c.cw, c.ch, 30), c.expected);
  }
  // Unknown capture values fall back to the held format, then to the default rate.
  EXPECT_EQ(state.formatForCapture(0, 0, 0, 0, 0, 0, 0, 25), (MireFormat{1920, 1080, 30}));
  // The result tells whether the held format changed: a repeat returns false, and so does the odd
  // width 1281, which leaves the earlier format in place.
  EXPECT_TRUE(state.remember({1280, 720, 25}));
  EXPECT_FALSE(state.remember({1280, 720, 25}));
  EXPECT_FALSE(state.remember({1281, 720, 25}));
  EXPECT_EQ(state.current(), (MireFormat{1280, 720, 25}));
}

// Brackets and the separators x, comma and semicolon are all accepted, as are a negative offset
// and a zero size. Text after the fourth number is ignored, but fewer than four numbers fail.
TEST(CropText, AcceptsRelaxedSpellings) {
  struct Case {
    const char* text;
    bool ok;
    int x, y, w, h;
  } cases[] = {
      {"10x20x640x480", true, 10, 20, 640, 480},
      {"[10, 20, 640, 480]", true, 10, 20, 640, 480},
      {"10;20;640;480", true, 10, 20, 640, 480},
      {"[-4,0,0,0]", true, -4, 0, 0, 0},
      {"[1,2,3]", false, 0, 0, 0, 0},
      {"  ", false, 0, 0, 0, 0},
      {"[1,2,3,4] trailing", true, 1, 2, 3, 4},
      {"a,b,c,d", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t x = 0, y = 0, w = 0, h = 0;
    EXPECT_EQ(core_capture::parseCropQuadruplet(c.text, x, y, w, h), c.ok) << c.text;
    // The outputs are compared only on success; this test sets no rule for what they hold after a
    // failed parse.
    if (c.ok) {
      EXPECT_EQ(x, c.x);
      EXPECT_EQ(y, c.y);
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    }
  }
}

// The type tag says which value field is in use, so each of these helpers must set the tag and its
// matching field together.
DeviceMessage boolValue(const std::string& key, bool v) {
  DeviceMessage m;
  m.key = key;
  m.value.type = ParameterType::PARAMETER_BOOL;
  m.value.bool_value = v;
  return m;
}
// The 64-bit parameter sign-extends a mask cast to int32_t: 0xFE000002 arrives as -33554430, with
// every bit from 25 upward set as well as bit 1.
DeviceMessage intValue(const std::string& key, int64_t v) {
  DeviceMessage m;
  m.key = key;
  m.value.type = ParameterType::PARAMETER_INTEGER;
  m.value.integer_value = v;
  return m;
}
DeviceMessage doubleValue(const std::string& key, double v) {
  DeviceMessage m;
  m.key = key;
  m.value.type = ParameterType::PARAMETER_DOUBLE;
  m.value.double_value = v;
  return m;
}

// gtest builds a new fixture for each test, so controller_ starts without status every time, while
// the registration runs once before the first test of the suite.
class MireControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_utility::registerParameterValueSwAny(); }
  // Feeds the messages and renders with a time read after the intake, so the status is never newer
  // than the card. The same controller_ serves every call, so a second call in one test builds on
  // the status of the first.
  MireRenderSpec spec(const std::vector<DeviceMessage>& messages) {
    DeviceMessageArray array;
    array.messages = messages;
    controller_.ingestStatusMessageArray(array);
    MireIssue issue;
    issue.title = "CAPTURE STALLED";
    return controller_.buildRenderSpec(issue, std::chrono::steady_clock::now());
  }
  MireController controller_;
};

// 3072 is 1024 + 2048, bits 10 and 11, which name the two temperature errors and make the card
// critical. Order matters: a key after a mask adds to the list, while a mask after a key replaces
// it, so customFault disappears.
TEST_F(MireControllerTest, Status4ListAndThermalSeverity) {
  struct Case {
    const char* name;
    std::vector<DeviceMessage> messages;
    const char* status4Line;
    ThermalSeverity severity;
  } cases[] = {
      {"empty mask", {intValue("ERRSTATUS", 0)}, "STATUS4: none", ThermalSeverity::Normal},
      {"temperature errors",
       {intValue("ERRSTATUS", 3072)},
       "STATUS4: tiltTempError, panTempError",
       ThermalSeverity::Critical},
      {"warning key",
       {boolValue("ERRSTATUS.panTempWarning", true)},
       "STATUS4: panTempWarning",
       ThermalSeverity::Warning},
      {"mask then key",
       {intValue("ERRSTATUS", 1), boolValue("ERRSTATUS.customFault", true)},
       "STATUS4: tiltBoardError, customFault",
       ThermalSeverity::Normal},
      {"key then mask",
       {boolValue("ERRSTATUS.customFault", true), intValue("ERRSTATUS", 1)},
       "STATUS4: tiltBoardError\n",
       ThermalSeverity::Normal},
      {"high bits ignored",
       {intValue("ERRSTATUS", static_cast<int32_t>(0xFE000002u))},
       "STATUS4: panBoardError",
       ThermalSeverity::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own controller, because status kept from an earlier row would mix into
    // the list and the severity.
    MireController fresh;
    DeviceMessageArray array;
    array.messages = c.messages;
    fresh.ingestStatusMessageArray(array);
    MireIssue issue;
    const auto s = fresh.buildRenderSpec(issue, std::chrono::steady_clock::now());
    // The added newline lets an expected text ending in a newline match even when STATUS4 is the
    // last line of the body. That row thereby proves that nothing follows tiltBoardError.
    EXPECT_NE((s.body + "\n").find(c.status4Line), std::string::npos) << s.body;
    EXPECT_EQ(s.severity, c.severity);
    EXPECT_EQ(s.banner, c.severity == ThermalSeverity::Normal ? "" : "TEMPERATURE ISSUE");
  }
}

TEST_F(MireControllerTest, BodyLinesFromIssueAndFreshGroups) {
  controller_.setDevicePath(SwString("/dev/video0"));
  controller_.setConfigSize(1920, 1080, 30);
  MireIssue issue;
  issue.title = "";
  issue.analysis = "No frames for 1600 ms.";
  issue.action = "Restarting capture.";
  issue.detail = "Detail: capture stall";
  auto s = controller_.buildRenderSpec(issue, std::chrono::steady_clock::now());
  EXPECT_EQ(s.title, "Video input issue");
  // The whole body is compared, so it also shows that no gimbal or STATUS4 line appears before any
  // status has come in. The detail already carries its prefix and must not get a second one.
  EXPECT_EQ(s.body,
            "Analysis: No frames for 1600 ms.\nAction: Restarting capture.\nDetail: capture stall\n"
            "Device: /dev/video0\nSize: 1920x1080@30");

  // A connected gimbal with no error status yet reads "waiting data", unlike a received mask of 0,
  // which reads "none".
  s = spec({boolValue("gimbalConnected", true)});
  EXPECT_NE(s.body.find("Gimbal link: ONLINE\nSTATUS4: waiting data"), std::string::npos) << s.body;

  // Only the day camera is reported here, so the IR camera falls back to off and down, and the
  // absent tilt temperature to n/a. The general tempWarning flag raises the severity without any
  // STATUS4 entry.
  s = spec({boolValue("generalStatus.dayCamPowered", true),
            boolValue("deviceComStatus.dayCamAvailable", true),
            doubleValue("panTemperature", 41.26), doubleValue("tempTimer", 12.0),
            boolValue("generalStatus.tempWarning", true)});
  EXPECT_NE(s.body.find("Day cam: POWER ON / COM OK\nIR cam: POWER OFF / COM DOWN"),
            std::string::npos);
  EXPECT_NE(s.body.find("Pan/Tilt temp: 41.3C / n/a\nTemp timer: 12s\nThermal flags: tempWarning"),
            std::string::npos)
      << s.body;
  EXPECT_EQ(s.severity, ThermalSeverity::Warning);

  // A disconnected gimbal hides the camera lines.
  s = spec({boolValue("gimbalConnected", false)});
  EXPECT_NE(s.body.find("Gimbal link: OFFLINE"), std::string::npos);
  EXPECT_EQ(s.body.find("Day cam:"), std::string::npos);
}

// The second argument is the largest number of decimals, and trailing zeros are dropped. A
// negative one gives six decimals, untrimmed.
TEST(CardNumbers, IntegersAndTrimmedFixedPoint) {
  EXPECT_EQ(SwString::number(-7).toStdString(), "-7");
  EXPECT_EQ(SwString::number(1080).toStdString(), "1080");
  EXPECT_EQ(SwString::number(21.50, 2).toStdString(), "21.5");
  EXPECT_EQ(SwString::number(21.0, 2).toStdString(), "21");
  EXPECT_EQ(SwString::number(41.26, 1).toStdString(), "41.3");
  EXPECT_EQ(SwString::number(1.5, -1).toStdString(), "1.500000");
}

TEST_F(MireControllerTest, LongStatus4ListWrapsAt72Characters) {
  // (1 << 25) - 1 sets bits 0 to 24, the whole range below the ignored high bits.
  const auto s = spec({intValue("ERRSTATUS", (1 << 25) - 1)});
  size_t start = s.body.find("STATUS4: ");
  ASSERT_NE(start, std::string::npos);
  // The text runs to the end of the body, so the indent check below also requires that no other
  // section follows the STATUS4 list.
  const std::string list = s.body.substr(start);
  size_t lines = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(pos, end - pos);
    EXPECT_LE(line.size(), 72u) << line;
    if (lines > 0) {
      // rfind with position 0 can match only at the start, which makes this a prefix test for the
      // continuation indent.
      EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    }
    ++lines;
    pos = end + 1;
  }
  EXPECT_GT(lines, 3u);
}

TEST_F(MireControllerTest, CardHeldUntilTenRealFramesAndThreeHundredMilliseconds) {
  MireIssue stalled;
  stalled.title = "CAPTURE STALLED";
  controller_.setConfigSize(320, 240, 30);
  controller_.publishIssue(stalled);  // no recent real frame: the card takes over
  ASSERT_TRUE(controller_.isFallbackActive());
  MireIssue out;
  // Starts as true so that the checks in the loop prove the call writes false.
  bool released = true;
  const auto t0 = std::chrono::steady_clock::now();
  // Twelve frames pass the count of ten, but all carry the same t0, so the 300 ms have not elapsed
  // and the count alone must not release the card.
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(controller_.shouldHoldRealFrame(t0, &out, &released));
    EXPECT_FALSE(released);
  }
  EXPECT_EQ(out.title, "CAPTURE STALLED");
  EXPECT_FALSE(out.fresh);
  // Once 300 ms have passed since the fresh issue, the next real frame goes through.
  EXPECT_FALSE(
      controller_.shouldHoldRealFrame(t0 + std::chrono::milliseconds(310), &out, &released));
  EXPECT_TRUE(released);
  EXPECT_FALSE(controller_.isFallbackActive());

  // With no stored issue the card still takes over, under a substitute title, and the release flag
  // may be null. Disabling the controller ends the fallback at once.
  MireController empty;
  empty.publishIssue(MireIssue{"", "", "", "", false, false});  // a repaint of nothing stored
  ASSERT_TRUE(empty.isFallbackActive());
  EXPECT_TRUE(empty.shouldHoldRealFrame(std::chrono::steady_clock::now(), &out, nullptr));
  EXPECT_EQ(out.title, "Video recovering");

  empty.setEnabled(false);
  EXPECT_FALSE(empty.isFallbackActive());
}

TEST_F(MireControllerTest, PacingAndStrictlyIncreasingTimestamps) {
  // No rate is configured yet, so the pacing uses 1000 / 30 = 33 ms, although timestamps advance
  // by only 1 ms in that state.
  EXPECT_EQ(controller_.currentFrameIntervalMs(), 33);
  EXPECT_EQ(controller_.normalizeTimestampNs(5000000), 5000000u);
  EXPECT_EQ(controller_.normalizeTimestampNs(5000000), 6000000u);  // fps 0: 1 ms step
  EXPECT_EQ(controller_.normalizeTimestampNs(1000), 7000000u);     // out of order
  controller_.setConfigSize(1920, 1080, 25);
  EXPECT_EQ(controller_.currentFrameIntervalMs(), 40);
  // The input is 1 ns later than the last output, yet the result is 7000000 + 40 ms: too small a
  // gap is widened to a full frame interval.
  EXPECT_EQ(controller_.normalizeTimestampNs(7000001), 47000000u);
}

// Times are passed in, so nothing sleeps. The call at 1 s is dropped and must not restart the
// window: 2100 ms is more than 2 s after the first line but only 1100 ms after the dropped call.
TEST_F(MireControllerTest, SameTitleLoggedOncePerTwoSeconds) {
  capture_test::LogRecorder log;
  controller_.setDebugFlags(true, false);
  MireIssue issue;
  issue.title = "DEVICE BUSY";
  const auto now = std::chrono::steady_clock::now();
  controller_.logIssue(issue, "", now);
  controller_.logIssue(issue, "", now + std::chrono::seconds(1));
  controller_.logIssue(issue, "", now + std::chrono::milliseconds(2100));
  EXPECT_EQ(log.count("[core_capture] mire issue: DEVICE BUSY"), 2u);
}

// The expected values fit height / 40 for text, height / 30 for the margin and height / 12 for the
// grid, fractions dropped. The grid stays within 24 to 96: 1200 / 12 = 100 is held at 96.
TEST(MireBuilderTest, LayoutValuesAndBasePattern) {
  EXPECT_EQ(MireBuilder::textSizeFor(1080), 27);
  EXPECT_EQ(MireBuilder::styleThirdFor(1080), 6);
  EXPECT_EQ(MireBuilder::marginFor(1080), 36);
  EXPECT_EQ(MireBuilder::gridSpacingFor(1080), 90);
  EXPECT_EQ(MireBuilder::gridSpacingFor(287), 24);
  EXPECT_EQ(MireBuilder::gridSpacingFor(288), 24);
  EXPECT_EQ(MireBuilder::gridSpacingFor(1200), 96);
  EXPECT_EQ(MireBuilder::marginFor(509), 16);
  EXPECT_EQ(MireBuilder::marginFor(515), 17);
  EXPECT_EQ(MireBuilder::textSizeFor(515), 12);

  MireBuilder builder;
  MireRenderSpec spec;
  spec.title = "CAPTURE STALLED";
  EXPECT_EQ(builder.make(1, 1000, spec), nullptr);
  // Odd sides are lowered to even ones, so the rows below are 1920 pixels wide.
  auto card = builder.make(1921, 1081, spec);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->width(), 1920u);
  EXPECT_EQ(card->height(), 1080u);
  const auto& base = builder.baseBytes();
  // Each pixel takes two bytes with the luma first, hence the factor 2.
  auto luma = [&](uint32_t x, uint32_t y) { return base[(static_cast<size_t>(y) * 1920 + x) * 2]; };
  EXPECT_EQ(luma(500, 540), 200);  // row 540 = 6 x 90 is a grid row: bright centre line
  EXPECT_EQ(luma(960, 100), 32);   // column 960 is no grid column: no vertical centre line
  // Column 90 is an ordinary grid column, brighter than the background value 32. Column 0 is a
  // multiple of 90 too, but there the border wins.
  EXPECT_EQ(luma(90, 100), 64);
  EXPECT_EQ(luma(0, 100), 120);  // border
}

// 64 / 30 would give a margin of 2, so the expected 16 is the lower limit. One second later x must
// still be 16, as the text has no room to move.
TEST(MireBuilderTest, TextTooWideStaysAtTheMargin) {
  MireBuilder builder;
  MireRenderSpec spec;
  spec.title = "A TITLE MUCH WIDER THAN THIS SMALL CARD";
  ASSERT_NE(builder.make(96, 64, spec), nullptr);
  EXPECT_EQ(builder.textPosX(), 16.0f);
  EXPECT_EQ(builder.textPosY(), 16.0f);
  ASSERT_NE(builder.make(96, 64, spec, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
            nullptr);
  EXPECT_EQ(builder.textPosX(), 16.0f);
}

TEST(MireBuilderTest, CriticalCardHasRedContourAndBanner) {
  MireBuilder builder;
  MireRenderSpec spec;
  spec.title = "NO INPUT FROM SOURCE (camera off)";
  spec.body =
      "Analysis: FPGA input reports no signal.\nAction: Waiting for signal.\nSTATUS4: panTempError";
  spec.banner = "TEMPERATURE ISSUE";
  spec.severity = ThermalSeverity::Critical;
  auto card = builder.make(960, 540, spec);
  ASSERT_NE(card, nullptr);
  cv::Mat bgr = card->getBGR();
  // imwrite does not create directories, so the output directory must exist or this check fails.
  EXPECT_TRUE(cv::imwrite(outputPath("core_capture_test_card_critical.png"), bgr));
  // at() takes the row first: halfway down the left edge, 4 pixels in. Channels are in B, G, R
  // order, so index 2 is red.
  const cv::Vec3b edge = bgr.at<cv::Vec3b>(270, 4);
  EXPECT_GT(edge[2], edge[1]);  // red dominates the contour
  EXPECT_GT(edge[2], edge[0]);
}

}  // namespace
