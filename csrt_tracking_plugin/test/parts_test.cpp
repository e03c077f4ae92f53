// The parts of CSRT tracking that hold no plugin state: the configuration reader and schema, the
// processing window policy, the stability score, the health monitor (on a test clock), output
// smoothing, the prediction, the refinement of a designated box, and CSRT fed at its working
// scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "SwJsonDocument.h"
#include "algomanager/AlgoPluginConfigReaders.hpp"
#include "csrt_tracking_plugin/CsrtConfig.hpp"
#include "csrt_tracking_plugin/CsrtInitRefine.hpp"
#include "csrt_tracking_plugin/CsrtTrackQuality.hpp"
#include "csrt_tracking_plugin/CsrtWorkScale.hpp"
#include "CountingMatAllocator.hpp"

namespace {

using namespace csrt_tracking;

// What one parse leaves behind: the resulting settings and the record of what changed.
struct Read {
  CsrtConfig config;
  ConfigChanges changes;
};

// Applies the text on top of `config`, so a test can start from settings already in use; keys the
// text leaves out keep their values from there. A parse failure is reported but does not stop the
// caller, since EXPECT is used in a function that returns a value.
Read read(const std::string& json, CsrtConfig config = {}) {
  SwJsonObject root;
  std::string reason;
  EXPECT_TRUE(algo_cfg::parseObject(json, root, reason)) << json << ": " << reason;
  Read r{config, {}};
  readConfigSections(root, r.config, r.changes);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(CsrtConfigReader, ValuesOfEachKindAreReadClampedOrIgnored) {
  // Each row starts from default settings, so a value equal to the default shows that the input
  // was ignored.
  const struct {
    const char* json;
    std::function<void(const Read&)> check;
  } cases[] = {
      {R"({"roi": {"min_size": 10}})", [](const Read& r) { EXPECT_EQ(r.config.roi.minSize, 32); }},
      {R"({"roi": {"min_size": "300"}})",
       [](const Read& r) { EXPECT_EQ(r.config.roi.minSize, 300); }},
      {R"({"roi": {"min_size": "abc", "max_size": -4}})",
       [](const Read& r) {
         // Unreadable text leaves the default of 128, while -4 is a readable number and is clamped
         // to the lower limit 0.
         EXPECT_EQ(r.config.roi.minSize, 128);
         EXPECT_EQ(r.config.roi.maxSize, 0);
       }},
      {R"({"csrt": {"number_of_scales": 7.9}})",
       [](const Read& r) {
         // The fraction is cut off, not rounded: 7.9 becomes 7.
         EXPECT_EQ(r.config.csrt.numberOfScales, 7);
         EXPECT_TRUE(r.changes.csrtChanged);
       }},
      {R"({"csrt": {"use_hog": "No"}})",
       [](const Read& r) {
         EXPECT_FALSE(r.config.csrt.useHog);
         EXPECT_TRUE(r.changes.csrtChanged);
       }},
      {R"({"csrt": {"use_hog": "maybe", "template_size": 200, "padding": 3}})",
       [](const Read& r) {
         // "maybe" is no boolean and leaves the default, and 200 and 3 are already the defaults,
         // so nothing differs and no change is reported.
         EXPECT_TRUE(r.config.csrt.useHog);
         EXPECT_FALSE(r.changes.csrtChanged) << "unchanged values are no change";
       }},
      {R"({"stability": {"max_motion": "nan", "min_scale_ratio": "inf", "max_scale_ratio": "-inf"}})",
       [](const Read& r) {
         // Text that stands for a non-finite number is ignored, not clamped: "inf" does not turn
         // into the upper limit.
         EXPECT_EQ(r.config.stability.maxMotion, 100.0);
         EXPECT_EQ(r.config.stability.minScaleRatio, 0.3);
         EXPECT_EQ(r.config.stability.maxScaleRatio, 2.5);
       }},
      {R"({"stability": {"max_motion": 0, "max_scale_ratio": 1e9}})",
       [](const Read& r) {
         // Finite values out of range are clamped instead: 0 rises to 1 and 1e9 drops to 1e6.
         EXPECT_EQ(r.config.stability.maxMotion, 1.0);
         EXPECT_EQ(r.config.stability.maxScaleRatio, 1e6);
       }},
      {R"({"redetect": {"scale_list": "0.8, x, 1.2"}})",
       [](const Read& r) {
         // The unreadable entry is skipped and its neighbours are kept in order.
         EXPECT_EQ(r.config.redetect.scaleList, (std::vector<double>{0.8, 1.2}));
       }},
      {R"({"redetect": {"scale_list": []}})",
       [](const Read& r) {
         // An empty list does not clear the scales; the three defaults stay.
         EXPECT_EQ(r.config.redetect.scaleList, (std::vector<double>{0.9, 1.0, 1.1}));
       }},
      {R"({"redetect": {"scale_list": [0, 1, 1000]}})",
       [](const Read& r) {
         // Each entry is clamped on its own to 0.1 to 10, so 0 and 1000 end up at the two limits.
         EXPECT_EQ(r.config.redetect.scaleList, (std::vector<double>{0.1, 1.0, 10.0}));
       }},
      {R"({"redetect": {"frames_lost_before_reset": 0, "max_redetect_attempts": 1e12}})",
       [](const Read& r) {
         // 1e12 does not fit a 32-bit integer, so the clamp to 1000000 has to come before any
         // narrowing.
         EXPECT_EQ(r.config.redetect.framesLostBeforeReset, 1);
         EXPECT_EQ(r.config.redetect.maxRedetectAttempts, 1000000);
       }},
      {R"({"roi": 5, "csrt": [1], "predict": {"bbox_smooth_enable": "on", "damping": 2}})",
       [](const Read& r) {
         // The malformed sections before it do not stop "predict" from being read.
         EXPECT_TRUE(r.config.predict.bboxSmoothEnable);
         EXPECT_EQ(r.config.predict.damping, 1.0);
         EXPECT_EQ(r.config.roi.minSize, 128) << "a section that is not an object is skipped";
       }},
      {R"({"preposition": {"enabled": 1, "alignment_tol_norm": 0, "alignment_hold_frames": 99}})",
       [](const Read& r) {
         // The number 1 counts as true, and both alignment values land on their limits, the lower
         // one for 0 and the upper one for 99.
         EXPECT_TRUE(r.config.preposition.enabled);
         EXPECT_EQ(r.config.preposition.alignmentTolNorm, 0.001);
         EXPECT_EQ(r.config.preposition.alignmentHoldFrames, 10);
       }},
      {R"({"misc": {"debug": "yes"}})",
       [](const Read& r) { EXPECT_EQ(r.changes.debug, std::optional<bool>(true)); }},
      {R"({"misc": {"debug": "perhaps"}, "unknown": {"x": 1}})",
       [](const Read& r) { EXPECT_FALSE(r.changes.debug.has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    c.check(read(c.json));
  }
}

TEST(CsrtConfigReader, AMillionScalesAreCappedAtSixteen) {
  std::string list;
  // Gives a text of five million characters that ends in a comma; the reader must keep the list
  // bounded however long the input is.
  for (int i = 0; i < 1000000; ++i) list += "1.0,";
  const Read r = read("{\"redetect\": {\"scale_list\": \"" + list + "\"}}");
  EXPECT_EQ(r.config.redetect.scaleList.size(), kMaxScaleCount);
}

TEST(CsrtConfigReader, WorkSizeFromTheRootOverridesTheInputSection) {
  // 1024 from the root beats 800 from the section although the section comes first in the text;
  // the height, named in neither place, keeps its default of 360.
  const Read both = read(R"({"input": {"work_width": 800}, "work_width": 1024})");
  EXPECT_EQ(both.config.input.workWidth, 1024);
  EXPECT_EQ(both.config.input.workHeight, 360);
  EXPECT_TRUE(both.changes.workSizeChanged);

  // The change flag compares with the size in use, not with the defaults. Against 1920 x 1080, a
  // width of 640 is a change, a text without a work size is none, and repeating 1920 and 1080 is
  // none either.
  CsrtConfig afterInit;
  afterInit.input.workWidth = 1920;  // an initialisation stores the frame size
  afterInit.input.workHeight = 1080;
  EXPECT_TRUE(read(R"({"input": {"work_width": 640}})", afterInit).changes.workSizeChanged);
  EXPECT_FALSE(read(R"({"roi": {"enable": true}})", afterInit).changes.workSizeChanged);
  EXPECT_FALSE(read(R"({"work_height": 1080, "input": {"work_width": 1920}})", afterInit)
                   .changes.workSizeChanged);
  EXPECT_EQ(read(R"({"work_height": 20})").config.input.workHeight, 32);
}

// Names are lowered before they are compared and stored, so "HANN" equals the default and changes
// nothing. A refused value leaves the setting alone and is reported as text, which is why the
// number 2.5 comes back as "2.500000". Null is neither taken nor reported.
TEST(CsrtConfigReader, OnlyWindowFunctionsOpenCvKnowsAreTaken) {
  const struct {
    const char* json;
    const char* stored;
    bool changed;
    const char* refused;
  } cases[] = {
      {R"({"csrt": {"window_function": "HANN"}})", "hann", false, ""},
      {R"({"csrt": {"window_function": "Kaiser"}})", "kaiser", true, ""},
      {R"({"csrt": {"window_function": "cheb"}})", "cheb", true, ""},
      {R"({"csrt": {"window_function": "triangle"}})", "hann", false, "triangle"},
      {R"({"csrt": {"window_function": 2.5}})", "hann", false, "2.500000"},
      {R"({"csrt": {"window_function": null}})", "hann", false, ""},
  };
  for (const auto& c : cases) {
    const Read r = read(c.json);
    EXPECT_EQ(r.config.csrt.windowFunction, c.stored) << c.json;
    EXPECT_EQ(r.changes.csrtChanged, c.changed) << c.json;
    EXPECT_EQ(r.changes.refusedWindowFunction, c.refused) << c.json;
  }
}

TEST(CsrtConfigSchema, TextParsesWithTheTabledMembers) {
  const std::string& text = configSchemaText();
  SwJsonDocument doc;
  SwString error;
  ASSERT_TRUE(doc.loadFromJson(text, error)) << error;
  const SwJsonObject root = doc.root().toObject();
  EXPECT_EQ(root["$schema"].stringValue(), "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(root["title"].stringValue(), "CSRTTrackingAlgo configuration");
  EXPECT_FALSE(root["additionalProperties"].boolValue());
  const SwJsonObject props = root["properties"].toObject();
  EXPECT_EQ(props.size(), 10u);
  // Text order of the root properties.
  size_t last = 0;
  // Positions are compared in the raw text, because the parsed object need not tell in which order
  // its members were written. Each key has to start after the one before it.
  for (const char* key :
       {"\"roi\"", "\"input\"", "\"work_width\"", "\"work_height\"", "\"csrt\"", "\"stability\"",
        "\"redetect\"", "\"predict\"", "\"preposition\"", "\"misc\""}) {
    const size_t at = text.find(std::string("    ") + key + ": {");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // Reaches one property of a section through the nested "properties" object of the schema.
  auto property = [&](const char* section, const char* key) {
    return props[section].toObject()["properties"].toObject()[key].toObject();
  };
  // The schema documents some defaults and ranges that differ from the reader's; they are served
  // as written.
  EXPECT_EQ(property("roi", "min_size")["default"].intValue(), 64);
  EXPECT_EQ(property("roi", "max_size")["maximum"].intValue(), 8192);
  EXPECT_TRUE(property("input", "refine_init")["default"].boolValue());
  // The schema says 120 here while the reader starts from 200; changing either one to match the
  // other breaks a test.
  EXPECT_EQ(property("csrt", "template_size")["default"].intValue(), 120);
  EXPECT_EQ(property("csrt", "window_function")["default"].stringValue(), "hann");
  EXPECT_FALSE(property("stability", "max_motion").contains("maximum"));
  EXPECT_EQ(property("redetect", "scale_list")["items"].toObject()["type"].stringValue(), "number");
  EXPECT_EQ(props["work_width"].toObject()["minimum"].intValue(), 32);
  for (const char* section :
       {"roi", "input", "csrt", "stability", "redetect", "predict", "preposition", "misc"}) {
    EXPECT_EQ(props[section].toObject()["type"].stringValue(), "object") << section;
    EXPECT_FALSE(props[section].toObject()["additionalProperties"].boolValue()) << section;
  }
  // Searches the whole text, so a property name or a value containing either word would fail here
  // too.
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_EQ(text.find("enum"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Processing window

TEST(CsrtWindow, SizeWithHysteresisRoundingAndLimits) {
  // Rounds down to the multiple but never to zero: 101 becomes 100, while 1 becomes 2. A multiple
  // of 1 or 0 leaves the value alone.
  EXPECT_EQ(alignToMultiple(101, 2), 100);
  EXPECT_EQ(alignToMultiple(1, 2), 2);
  EXPECT_EQ(alignToMultiple(7, 1), 7);
  EXPECT_EQ(alignToMultiple(7, 0), 7);

  // The band around 400 x 300 runs from 340 to 460 in width and from 255 to 345 in height, and
  // each side is judged alone. So 461 x 344 takes the new width, aligned to 460, and keeps the
  // height 300, while 461 x 346 changes both.
  CsrtConfig c;
  const cv::Size frame(1920, 1080);
  const cv::Rect previous(0, 0, 400, 300);
  // Within +-15 % of the previous window the previous size stays exactly.
  EXPECT_EQ(computeProcSizeWithHyst(c, 459, 256, frame, previous), cv::Size(400, 300));
  EXPECT_EQ(computeProcSizeWithHyst(c, 461, 344, frame, previous), cv::Size(460, 300));
  EXPECT_EQ(computeProcSizeWithHyst(c, 461, 346, frame, previous), cv::Size(460, 346));
  EXPECT_EQ(computeProcSizeWithHyst(c, 339, 300, frame, previous), cv::Size(338, 300));
  // No previous window: the desired size, limited and aligned.
  EXPECT_EQ(computeProcSizeWithHyst(c, 101, 101, frame, cv::Rect()), cv::Size(128, 128));
  // The frame wins over the minimum size: 101 would be raised to 128, but a 100 x 90 frame allows
  // no more than itself.
  EXPECT_EQ(computeProcSizeWithHyst(c, 101, 101, cv::Size(100, 90), cv::Rect()), cv::Size(100, 90));
  EXPECT_EQ(computeProcSizeWithHyst(c, 5000, 5000, frame, cv::Rect()), cv::Size(1920, 1080))
      << "max_size 0: no limit but the frame";
  // Alignment also applies to the limit, so a maximum of 301 yields 300.
  c.roi.maxSize = 301;
  EXPECT_EQ(computeProcSizeWithHyst(c, 5000, 5000, frame, cv::Rect()), cv::Size(300, 300));
}

TEST(CsrtWindow, WindowGrowsWithSpeedAndFallingConfidence) {
  CsrtConfig c;
  const cv::Size frame(1920, 1080);
  const cv::Rect box(900, 500, 60, 40);
  const cv::Rect still = computeProcWindow(c, box, frame, {});
  // 60 + 2 * (60 * 2) = 300; 40 + 2 * 80 = 200
  EXPECT_EQ(still, cv::Rect(780, 420, 300, 200));
  const cv::Rect fast = computeProcWindow(c, box, frame, {{30.0f, 40.0f}, 1.0, cv::Rect()});
  EXPECT_EQ(fast.size(), cv::Size(500, 400)) << "speed 50 px/frame adds 2 * 2 * 50";
  // Only the direction of the effect is checked here, not its amount, so the gain can be tuned
  // without touching this test.
  const cv::Rect unsure = computeProcWindow(c, box, frame, {{}, 0.0, cv::Rect()});
  EXPECT_GT(unsure.width, still.width);
  // The box sticks out of the frame, yet the window keeps its full size and is shifted: 1920 - 300
  // = 1620 and 1080 - 200 = 880.
  EXPECT_EQ(computeProcWindow(c, cv::Rect(1900, 1060, 60, 40), frame, {}),
            cv::Rect(1620, 880, 300, 200))
      << "kept inside the frame";
  // With the window switched off the whole frame is processed, whatever the box.
  c.roi.enable = false;
  EXPECT_EQ(computeProcWindow(c, box, frame, {}), cv::Rect(0, 0, 1920, 1080));
}

TEST(CsrtWindow, GuardKeepsBackgroundAroundTheBox) {
  const cv::Size frame(640, 360);
  const cv::Rect box(300, 150, 20, 20);
  // CSRT's padding 3 asks for 30 pixels each side of a 20-pixel box: 20 + 2 * 30.
  EXPECT_EQ(guardWindowForCSRT(3.0, cv::Rect(295, 145, 30, 30), box, frame),
            cv::Rect(270, 120, 80, 80));
  // A box near the window's left edge that also needs room on the right gets both margins.
  const cv::Rect wide(102, 110, 60, 40);
  // The margin is 1.5 times the 60-pixel width, 90 on each side. The window starts only 2 pixels
  // left of the box, so growing on one side alone would leave the other short; the result has to
  // span 12 to 252.
  const cv::Rect both = guardWindowForCSRT(3.0, cv::Rect(100, 100, 100, 100), wide, frame);
  EXPECT_EQ(both.x, 102 - 90);
  EXPECT_EQ(both.br().x, 102 + 60 + 90);
  // Never below 32 x 32 unless the frame is smaller; nothing for an empty window or frame.
  const cv::Rect tiny =
      guardWindowForCSRT(0.0, cv::Rect(5, 5, 4, 4), cv::Rect(), cv::Size(640, 360));
  EXPECT_EQ(tiny.size(), cv::Size(4, 4)) << "no box: the clipped window";
  EXPECT_EQ(guardWindowForCSRT(0.0, cv::Rect(5, 5, 4, 4), cv::Rect(6, 6, 2, 2), frame).size(),
            cv::Size(32, 32));
  // A frame of 20 x 16 cannot hold the 32 x 32 minimum, so the whole frame is returned.
  EXPECT_EQ(guardWindowForCSRT(3.0, cv::Rect(0, 0, 10, 10), cv::Rect(2, 2, 4, 4), cv::Size(20, 16)),
            cv::Rect(0, 0, 20, 16));
  EXPECT_EQ(guardWindowForCSRT(3.0, cv::Rect(0, 0, 0, 10), box, frame), cv::Rect());
  // The window starts at x = 700, outside the 640-pixel frame; the valid box does not bring it
  // back.
  EXPECT_EQ(guardWindowForCSRT(3.0, cv::Rect(700, 0, 10, 10), box, frame), cv::Rect());
}

TEST(CsrtWindow, CropSizePolicyNeedsMinimumDeltas) {
  CsrtConfig c;  // min deltas 12, round to 2, min size 128
  const cv::Size frame(1920, 1080);
  const cv::Rect previous(100, 100, 300, 200);
  // The width differs from the previous one by 11, below 12, and stays at 300; the height differs
  // by 30 and is taken.
  EXPECT_EQ(applyCropSizePolicyAndClamp(c, cv::Rect(90, 95, 311, 230), previous, frame),
            cv::Rect(90, 95, 300, 230));
  // With this option both sides must reach the minimum delta before either moves: 11 holds back
  // the height as well, whereas 313 differs by 13 and lets both through, rounded to 312 x 230.
  c.roi.minDeltaBoth = true;
  EXPECT_EQ(applyCropSizePolicyAndClamp(c, cv::Rect(90, 95, 311, 230), previous, frame),
            cv::Rect(90, 95, 300, 200));
  EXPECT_EQ(applyCropSizePolicyAndClamp(c, cv::Rect(90, 95, 313, 230), previous, frame),
            cv::Rect(90, 95, 312, 230));
  c = CsrtConfig();
  // Without a previous window there is no delta to respect: 301 x 64 becomes 300 x 128, and the
  // corner moves to 1920 - 300 = 1620 and 1080 - 128 = 952.
  EXPECT_EQ(applyCropSizePolicyAndClamp(c, cv::Rect(1800, 1000, 301, 64), cv::Rect(), frame),
            cv::Rect(1620, 952, 300, 128))
      << "rounded, raised to the minimum size and moved back into the frame";
}

// The score is the mean of three terms: size change, centre motion against max_motion (100) and
// the share of the box inside the frame. For the 56 x 56 box the centre moves by (8, 8), about
// 11.3 pixels, giving (1 + 0.887 + 1) / 3 = 0.962. The 100 x 100 box has 6.25 times the previous
// area, beyond the limit of 2.5, and loses the size term. The box at x = -20 moved 120 pixels and
// is half outside, which leaves 0.5. An empty box scores 0 outright.
TEST(CsrtQuality, StabilityScoreTerms) {
  const CsrtConfig::Stability s;
  const cv::Size frame(640, 360);
  const cv::Rect prev(100, 100, 40, 40);
  const struct {
    cv::Rect box;
    double score;
  } cases[] = {
      {prev, 1.0},
      {cv::Rect(100, 100, 56, 56), (1.0 + (1.0 - std::hypot(8, 8) / 100.0) + 1.0) / 3.0},
      {cv::Rect(200, 100, 40, 40), (1.0 + 0.0 + 1.0) / 3.0},
      {cv::Rect(100, 100, 100, 100), (0.0 + (1.0 - std::hypot(30, 30) / 100.0) + 1.0) / 3.0},
      {cv::Rect(-20, 100, 40, 40), (1.0 + 0.0 + 0.5) / 3.0},
      {cv::Rect(100, 100, 0, 40), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(computeStabilityScore(s, prev, c.box, frame), c.score, 1e-6) << c.box;
  }
  // A NaN score is published as full confidence; other values are clamped to 0 to 1.
  EXPECT_EQ(detectionScore(std::numeric_limits<double>::quiet_NaN()), 1.0f);
  EXPECT_EQ(detectionScore(1.7), 1.0f);
  EXPECT_EQ(detectionScore(-0.2), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Health monitor on a test clock

struct TestClock {
  // Time in nanoseconds, starting at 1000 s; it moves only through advance().
  int64_t ns = 1'000'000'000'000;
  algo_plugin::SteadyClock clock;
  TestClock() {
    // The clock keeps a pointer to this object, so a copy of a TestClock would go on reading the
    // time of the original. The tests keep it in place and hand out the address of its clock.
    clock.setSource([](void* self) { return static_cast<TestClock*>(self)->ns; }, this);
  }
  void advance(double seconds) { ns += static_cast<int64_t>(seconds * 1e9); }
};

// The hold time lies between 0.76 s, which must pass, and 0.86 s, which must fault. Time at the
// edge has to be unbroken: one update inside the frame discards what had built up.
TEST(CsrtHealth, CentreHeldAtTheEdgeFaultsAfterTheHoldTime) {
  TestClock t;
  CsrtTrackerHealth health;
  health.clock = &t.clock;
  const cv::Size frame(1000, 1000);
  const cv::Rect atEdge(0, 480, 60, 40);   // centre x 0.03
  const cv::Rect inside(60, 480, 60, 40);  // centre x 0.09: inside, and a slow step
  for (int i = 0; i < 20; ++i) {           // 0.76 s at the edge
    ASSERT_FALSE(health.update(atEdge, frame)) << i;
    t.advance(0.04);
  }
  EXPECT_FALSE(health.update(inside, frame)) << "back inside restarts the timer";
  // The clock moves before each update here, so the new hold starts at the first of these updates
  // and is 19 steps of 0.04 s, or 0.76 s, old after the last.
  for (int i = 0; i < 20; ++i) {
    t.advance(0.04);
    ASSERT_FALSE(health.update(atEdge, frame)) << i;
  }
  t.advance(0.1);  // 0.86 s since it reached the edge again
  EXPECT_TRUE(health.update(atEdge, frame));
  EXPECT_EQ(health.reason, "bbox collée au bord");
  // A fault stays until reset(), even when the box is good again, so the owner cannot miss it by
  // looking one frame late.
  EXPECT_TRUE(health.update(inside, frame)) << "latched";
  health.reset();
  EXPECT_FALSE(health.update(inside, frame));
}

// A box the owner confirms as still showing the target is a target along the border: no fault,
// and the hold starts again, so the confirmation is asked once per hold.
TEST(CsrtHealth, EdgeHoldIsNoFaultWhileTheTargetIsConfirmed) {
  TestClock t;
  CsrtTrackerHealth health;
  health.clock = &t.clock;
  const cv::Size frame(1000, 1000);
  const cv::Rect atEdge(0, 480, 60, 40);
  bool stillThere = true;
  int asked = 0;
  const auto confirm = [&] {
    ++asked;
    return stillThere;
  };
  // The updates run from 0 to 2.36 s. The holds end at about 0.8 and 1.6 s, each asking once and
  // starting again, and the third is still running when the loop stops.
  for (int i = 0; i < 60; ++i) {  // 2.4 s along the edge
    ASSERT_FALSE(health.update(atEdge, frame, confirm)) << i;
    t.advance(0.04);
  }
  EXPECT_EQ(asked, 2) << "once per 0.8 s hold";
  stillThere = false;
  // These updates cover up to another 0.8 s, enough for the running hold to end. Stopping at the
  // fault keeps later updates from adding to the count of questions.
  for (int i = 0; i < 21 && !health.faulted; ++i) {
    health.update(atEdge, frame, confirm);
    t.advance(0.04);
  }
  EXPECT_TRUE(health.faulted) << "the next hold without the target faults";
  EXPECT_EQ(health.reason, "bbox collée au bord");
  EXPECT_EQ(asked, 3);
}

// Covers two separate limits. A jump of 0.4 frame widths over a full second is only 0.4 widths per
// second, so the first part can trigger the jump count alone; the second part uses short steps at
// high speed to trigger the speed check alone.
TEST(CsrtHealth, RepeatedJumpsAndUnrealisticSpeedFault) {
  TestClock t;
  CsrtTrackerHealth health;
  health.clock = &t.clock;
  const cv::Size frame(1000, 1000);
  const cv::Rect a(200, 480, 40, 40), b(600, 480, 40, 40);  // 0.4 apart
  ASSERT_FALSE(health.update(a, frame));
  t.advance(1.0);  // slow enough for the speed check
  ASSERT_FALSE(health.update(b, frame));
  t.advance(1.0);
  ASSERT_FALSE(health.update(a, frame));
  t.advance(1.0);
  // Two jumps have been counted so far; standing still clears them, so it takes three more in a
  // row to fault.
  ASSERT_FALSE(health.update(a, frame)) << "a normal step restarts the count";
  t.advance(1.0);
  ASSERT_FALSE(health.update(b, frame));
  t.advance(1.0);
  ASSERT_FALSE(health.update(a, frame));
  t.advance(1.0);
  EXPECT_TRUE(health.update(b, frame));
  EXPECT_EQ(health.reason, "sauts successifs trop importants");

  // Drops the latched fault and the history, so the second part starts with a first box again.
  health.reset();
  const cv::Rect c(500, 480, 40, 40), d(560, 480, 40, 40);  // 0.06 apart
  ASSERT_FALSE(health.update(c, frame));
  // 0.06 widths in 0.02 s is 3 widths per second. The first such step is tolerated and the second
  // in a row faults.
  t.advance(0.02);  // 3 frame widths per second
  ASSERT_FALSE(health.update(d, frame));
  t.advance(0.02);
  EXPECT_TRUE(health.update(c, frame));
  EXPECT_EQ(health.reason, "vitesse tracking irréaliste");
}

// ---------------------------------------------------------------------------------------------
// Smoothing and prediction

TEST(CsrtOutput, SmoothingFollowsAlpha) {
  // Alpha is the weight of the new box: 0 holds the first one, 1 takes the second, and 0.5 gives
  // the mean of each field, such as x = (100 + 110) / 2 = 105. A NaN alpha behaves like 1, so it
  // cannot spoil the box.
  const cv::Rect first(100, 100, 40, 40), second(110, 90, 50, 40);
  const struct {
    bool enabled;
    double alpha;
    cv::Rect out;
  } cases[] = {{true, 0.0, first},
               {true, 1.0, second},
               {true, std::numeric_limits<double>::quiet_NaN(), second},
               {true, 0.5, cv::Rect(105, 95, 45, 40)},
               {false, 0.5, second}};
  for (const auto& c : cases) {
    // A fresh smoother per row, since it remembers its last output.
    OutputSmoother s;
    EXPECT_EQ(s.apply(first, c.enabled, c.alpha), first);
    EXPECT_EQ(s.apply(second, c.enabled, c.alpha), c.out) << c.alpha;
  }
  OutputSmoother s;
  s.apply(first, true, 0.0);
  // Alpha 0 would return the first box for ever; getting `second` on the next call proves that the
  // empty box erased the memory.
  EXPECT_EQ(s.apply(cv::Rect(), true, 0.0), cv::Rect());
  EXPECT_EQ(s.apply(second, true, 0.0), second) << "an empty box starts the smoothing afresh";
}

// Each call moves the box by the rounded velocity and then damps the velocity. From 3.0 the
// horizontal speeds are 3.0, 2.7, 2.43 and 2.19, hence the steps 3, 3, 2, 2. After 18 dampings the
// speed is about 0.45, below half a pixel, so 30 calls are enough to see it stop.
TEST(CsrtOutput, PredictionDecaysAndStopsBelowHalfAPixel) {
  cv::Rect box(100, 100, 40, 40);
  cv::Point2f velocity(3.0f, -1.0f);
  const cv::Size frame(640, 360);
  std::vector<int> steps;
  for (int i = 0; i < 30; ++i) {
    const int x = box.x;
    advancePrediction(box, velocity, 0.9, frame);
    steps.push_back(box.x - x);
  }
  EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 4), (std::vector<int>{3, 3, 2, 2}));
  EXPECT_EQ(steps.back(), 0) << "stopped";
  const int stopX = box.x;
  advancePrediction(box, velocity, 0.9, frame);
  EXPECT_EQ(box.x, stopX);

  // Moving by 30 puts the left edge at 650, past the 640-pixel frame. Box and velocity are passed
  // by reference, so the caller's box is cleared as well as the returned one.
  cv::Rect leaving(620, 100, 40, 40);
  cv::Point2f fast(30.0f, 0.0f);
  EXPECT_EQ(advancePrediction(leaving, fast, 1.0, frame), cv::Rect());
  EXPECT_EQ(leaving, cv::Rect()) << "a box that left the frame is zeroed";
  EXPECT_EQ(mapSmallToFull(cv::Rect(10, 10, 20, 20), 640, 360, 1280, 720),
            cv::Rect(20, 20, 40, 40));
  // At equal sizes nothing is scaled, but the result is still clipped: 630 + 20 passes 640, so the
  // width drops to 10.
  EXPECT_EQ(mapSmallToFull(cv::Rect(630, 10, 20, 20), 640, 360, 640, 360),
            cv::Rect(630, 10, 10, 20));
}

// ---------------------------------------------------------------------------------------------
// Refinement of the designated box

TEST(CsrtInitRefine, SearchWindowAndFit) {
  // Twice the 10-pixel box would be 20, which is raised to 64 and centred on the seed: 320 - 32 =
  // 288 and 240 - 32 = 208. The next case asks for 200 around (50, 50), from -50 to 150, and is
  // cut at the frame border.
  EXPECT_EQ(makeSearchWinAroundSeed(cv::Rect(315, 235, 10, 10), {320, 240}, 2.0, {640, 480}),
            cv::Rect(288, 208, 64, 64));
  EXPECT_EQ(makeSearchWinAroundSeed(cv::Rect(0, 0, 100, 100), {50, 50}, 2.0, {640, 480}),
            cv::Rect(0, 0, 150, 150));
  EXPECT_EQ(makeSearchWinAroundSeed(cv::Rect(0, 0, 100, 100), {50, 50}, 2.0, {0, 480}), cv::Rect());
  // A box that fits is moved, never cut: x goes from 600 to 640 - 100 = 540. Only a side longer
  // than the frame is shortened, and a zero side is raised to 1.
  EXPECT_EQ(fitRectInsidePreserveSize(cv::Rect(600, 10, 100, 50), 640, 480),
            cv::Rect(540, 10, 100, 50));
  EXPECT_EQ(fitRectInsidePreserveSize(cv::Rect(-20, -5, 1000, 30), 640, 480),
            cv::Rect(0, 0, 640, 30));
  EXPECT_EQ(fitRectInsidePreserveSize(cv::Rect(-5, -5, 50, 50), 40, 30), cv::Rect(0, 0, 40, 30));
  EXPECT_EQ(fitRectInsidePreserveSize(cv::Rect(100, 10, 0, 20), 110, 100),
            cv::Rect(100, 10, 1, 20));
}

// Refinement moves the box onto the segment under the seed point but keeps the designated size.
// The match is exact here because the designated box and the object are both 80 x 80. Where no
// usable segment can be found, the designation comes back unchanged.
TEST(CsrtInitRefine, BoxMovesOntoTheObjectUnderItsCentre) {
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(40, 120, 40));
  const cv::Rect object(300, 200, 80, 80);
  image(object).setTo(cv::Scalar(30, 30, 220));
  const cv::Rect designated(318, 210, 80, 80);  // off by (18, 10), centre on the object
  const cv::Rect refined = refineInit_GraphSegNearSeed(image, designated, {358, 250});
  EXPECT_EQ(refined, object);

  // A uniform image is one segment: the region is the whole 200 x 200 window, padded to
  // 216 x 216, and the box keeps its size centred on it.
  const cv::Mat flat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  EXPECT_EQ(refineInit_GraphSegNearSeed(flat, cv::Rect(270, 190, 100, 100), {320, 240}),
            cv::Rect(270, 190, 100, 100));
  // An empty image or a box without width returns the designation as given, even though that box
  // is itself empty.
  EXPECT_EQ(refineInit_GraphSegNearSeed(cv::Mat(), designated, {358, 250}), designated);
  EXPECT_EQ(refineInit_GraphSegNearSeed(flat, cv::Rect(5, 5, 0, 10), {5, 5}),
            cv::Rect(5, 5, 0, 10));
  // A region far larger than the box (ratio above 6) keeps the designation.
  EXPECT_EQ(
      refineInit_GraphSegNearSeed(flat, cv::Rect(310, 230, 20, 20), {320, 240}, RefineParams{10.0}),
      cv::Rect(310, 230, 20, 20));
}

// ---------------------------------------------------------------------------------------------
// CSRT at its working scale

TEST(CsrtWorkScale, InputScaleKeepsTheTemplateWithinTemplateSize) {
  struct Case {
    cv::Rect box;
    double padding;
    int templateSize;
    double scale;
  };
  // The template side is the square root of the padded area, each box side being enlarged by
  // padding times the mean box size: 100 x 100 with padding 3 gives 400, and 200 / 400 = 0.5.
  // Scales of about 0.75 and above are replaced by 1, so 400 / 532 = 0.752 is dropped while 400 /
  // 536 = 0.7463 is used.
  const Case cases[] = {
      {{0, 0, 40, 40}, 3.0, 200, 1.0},       // template 160 x 160: as it is
      {{0, 0, 50, 50}, 3.0, 200, 1.0},       // 200 x 200 exactly
      {{0, 0, 100, 100}, 3.0, 200, 0.5},     // 400 x 400
      {{0, 0, 120, 120}, 3.0, 400, 1.0},     // 480 x 480: scale 0.83, not worth a resampling
      {{0, 0, 133, 133}, 3.0, 400, 1.0},     // 532 x 532: 0.752
      {{0, 0, 134, 134}, 3.0, 400, 0.7463},  // 536 x 536
      {{0, 0, 300, 300}, 3.0, 200, 0.1667},
      {{0, 0, 400, 100}, 0.0, 200, 1.0},  // no padding: 200 x 200 by area
      {{0, 0, 100, 100}, 3.0, 1024, 1.0},
      {{0, 0, 0, 100}, 3.0, 200, 1.0},  // no box: nothing to scale for
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(csrtInputScale(c.box, c.padding, c.templateSize), c.scale, 1e-3)
        << c.box << " padding " << c.padding << " template " << c.templateSize;
  }
}

// A textured square on a textured background, moved by `shift`.
cv::Mat sceneWithTarget(cv::Size size, const cv::Rect& target, cv::Point shift) {
  cv::Mat image(size, CV_8UC3);
  // Both generators have fixed seeds, so every call draws the same background and pattern, and the
  // shift is the only difference between two frames.
  cv::RNG rng(7);
  rng.fill(image, cv::RNG::UNIFORM, cv::Scalar(60, 90, 60), cv::Scalar(110, 140, 110));
  cv::Mat pattern(target.size(), CV_8UC3);
  cv::RNG(11).fill(pattern, cv::RNG::UNIFORM, cv::Scalar(0, 0, 120), cv::Scalar(90, 90, 255));
  cv::GaussianBlur(pattern, pattern, cv::Size(9, 9), 3.0);
  // The shifted target must lie wholly inside the image, since OpenCV rejects a region that
  // crosses the border.
  pattern.copyTo(image(target + shift));
  return image;
}

// A 300 px target: at full resolution one update held 60 MB of temporaries at its peak.
TEST(CsrtWorkScale, LargeTargetIsTrackedWithinABoundedWorkingSet) {
  // Declared first: the tracker's matrices go back to it when the tracker is destroyed.
  csrt_test::CountingMatAllocator counter;
  const cv::Size frame(1280, 720);
  const cv::Rect target(480, 210, 300, 300);
  cv::tracking::TrackerCSRT::Params params;
  params.template_size = 200;
  params.padding = 3.0f;
  // The padded template side is 300 + 3 * 300 = 1200, so a limit of 400 makes the tracker work at
  // a third of full resolution.
  ScaledCsrt tracker(params, 3.0, 400);  // the plugin's: twice template_size

  size_t worst = 0;
  cv::Rect box;
  bool ok = true;
  {
    // Covers init as well as the updates, so the tracker's own matrices are counted in the base
    // and not as part of an update's peak. The previous default returns at the end of this block,
    // but matrices made inside it still go back to the counter.
    const csrt_test::DefaultMatAllocatorScope counting(&counter);
    tracker.init(sceneWithTarget(frame, target, {0, 0}), target);
    for (int i = 1; i <= 6 && ok; ++i) {
      const cv::Point shift(6 * i, 3 * i);
      const cv::Mat image = sceneWithTarget(frame, target, shift);
      // Taken after the frame is drawn, so the 2.7 MB input image belongs to the base; the peak is
      // then restarted so that drawing the scene does not count against the update.
      const size_t base = counter.live();
      counter.restartPeak();
      ok = tracker.update(image, box);
      worst = std::max(worst, counter.peakAbove(base));
      const cv::Rect truth = target + shift;
      // Intersection over union, cast first to avoid integer division. A box that never moved
      // would drop to about 0.79 by the fourth frame, so the test fails a tracker that merely
      // stays put.
      EXPECT_GE(static_cast<double>((box & truth).area()) / (box | truth).area(), 0.8)
          << "frame " << i << " " << box;
    }
  }
  EXPECT_TRUE(ok);
  EXPECT_NEAR(tracker.scale(), 400.0 / 1200.0, 1e-3);
  // The bound is 12 MiB, or 12582912 bytes, above what was alive before the update.
  EXPECT_LT(worst, size_t{12} << 20) << "peak of one update: " << worst << " bytes";
}

}  // namespace
