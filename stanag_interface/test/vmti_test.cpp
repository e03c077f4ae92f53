// VMTI frames from fractional boxes and their ST 0903 local set, read back through the KLV
// layer's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "stanag_interface/state.hpp"
#include "stanag_interface/vmti.hpp"
#include "test_support.hpp"

using namespace stanag_interface;
using domain::FrameSummary;
using domain::FrameSummaryDetection;
using domain::VmtiFrame;
using tagweave::KlvValue;

namespace {

// Turns detections with fractional boxes into VMTI frames and checks pixel numbers, confidences,
// texts, target ids and algorithm groups, then the local set those frames encode to. Data runs
// from FrameSummaryDetection through vmti::buildVmtiFrame to a VmtiFrame, and in the VmtiLocalSet
// tests on through vmti::buildVmtiLocalSet and testsupport::decodeVmti to a KlvValue tree searched
// by item name. box() and frameOf() build most of the input; a few cases fill the structs by hand
// to reach states these helpers cannot give. The order of detections matters, because untracked
// target ids and the order of algorithms follow from it.
FrameSummaryDetection box(float x, float y, float w, float h) {
  FrameSummaryDetection d;
  d.x = x;
  d.y = y;
  d.w = w;
  d.h = h;
  return d;
}

// Keeps the detections in the order given and sets frame id 9, which a later test expects back.
// The fractions become pixels only in buildVmtiFrame, so the same box gives other numbers for
// another width or height.
VmtiFrame frameOf(std::initializer_list<FrameSummaryDetection> detections, std::uint32_t width,
                  std::uint32_t height) {
  FrameSummary summary;
  summary.frame_id = 9;
  summary.detections.assign(detections.begin(), detections.end());
  return vmti::buildVmtiFrame(summary, width, height);
}

}  // namespace

TEST(VmtiFrame, PixelBoxesFromFractions) {
  // Pixels are numbered from 1, row by row: with x and y counted from 0, the number is y * width +
  // x + 1. In the first case the top left is 40 * 100 + 25 + 1 = 4026, the bottom right 60 * 100 +
  // 75 + 1 = 6076, and the centre (50, 50) gives 5051.
  const struct {
    const char* what;
    FrameSummaryDetection d;
    std::uint64_t topLeft, bottomRight, centroid;
    // Rows and columns also count from 1 and must agree with the centroid number: for the whole
    // frame, row 41 and column 51 give 40 * 100 + 51 = 4051. The bottom right there is 8000 = 100
    // * 80, the last pixel, so an edge at fraction 1.0 is held inside the frame.
    std::uint32_t row, column;
  } cases[] = {
      // 100 x 80: left 25, right 75, top 40, bottom 60.
      {"published example", box(0.25F, 0.5F, 0.5F, 0.25F), 4026, 6076, 5051, 51, 51},
      {"x past the frame", box(1.2F, 0.0F, 0.1F, 0.0F), 100, 100, 100, 1, 100},
      {"width of 3 stops at the last column", box(0.5F, 0.0F, 3.0F, 0.0F), 51, 100, 76, 1, 76},
      {"NaN counts as 0", box(std::nanf(""), std::nanf(""), 0.0F, 0.0F), 1, 1, 1, 1, 1},
      {"negative counts as 0", box(-0.5F, -1.0F, 0.02F, 0.0F), 1, 2, 2, 1, 2},
      {"whole frame", box(0.0F, 0.0F, 1.0F, 1.0F), 1, 8000, 4051, 41, 51},
  };
  for (const auto& c : cases) {
    const VmtiFrame f = frameOf({c.d}, 100, 80);
    // A fatal check, because targets[0] below must exist.
    ASSERT_EQ(f.targets.size(), 1u) << c.what;
    const domain::VmtiTarget& t = f.targets[0];
    EXPECT_EQ(t.bbox_top_left_pixel, c.topLeft) << c.what;
    EXPECT_EQ(t.bbox_bottom_right_pixel, c.bottomRight) << c.what;
    EXPECT_EQ(t.centroid_pixel, c.centroid) << c.what;
    EXPECT_EQ(t.centroid_row, c.row) << c.what;
    EXPECT_EQ(t.centroid_column, c.column) << c.what;
  }
}

TEST(VmtiFrame, CountsConfidenceShareAndTexts) {
  FrameSummaryDetection a = box(0.1F, 0.1F, 0.5F, 0.5F);
  // Above 1, so the confidence is held at 1.0; the negative score of the second detection is held
  // at 0.
  a.score = 1.7F;
  a.class_id = 3;
  a.tracker_id = -1;
  // Three times the frame in both directions: the area share stops at 1.0 instead of reaching 9.
  FrameSummaryDetection b = box(0.1F, 0.1F, 3.0F, 3.0F);
  b.score = -0.2F;
  b.class_id = 4;
  b.class_name = "car";
  b.class_info = "red";
  b.tracker_id = 12;
  FrameSummaryDetection c = box(0.1F, 0.1F, 0.1F, 0.1F);
  // Infinity is not treated as a very large score: a score that is not finite gives confidence 0,
  // not 1.
  c.score = std::numeric_limits<float>::infinity();
  const VmtiFrame f = frameOf({a, b, c}, 1920, 1080);
  EXPECT_EQ(f.frame_id, 9u);
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.total_targets_detected, 3u);
  EXPECT_EQ(f.num_targets_reported, 3u);
  EXPECT_EQ(f.targets[0].confidence, 1.0);
  EXPECT_EQ(f.targets[1].confidence, 0.0);
  EXPECT_EQ(f.targets[2].confidence, 0.0);
  // 0.5 * 0.5 of the frame is 0.25, so despite the field's name this is a fraction from 0 to 1 and
  // not a percentage.
  EXPECT_NEAR(f.targets[0].percent_target_pixels, 0.25, 1e-6);
  EXPECT_EQ(f.targets[1].percent_target_pixels, 1.0);
  // Without a class name the class number stands in for both texts, as "class:3" for the object
  // and "3" for the feature.
  EXPECT_EQ(f.targets[0].object_text, "class:3");
  EXPECT_EQ(f.targets[0].feature_text, "3");
  // A negative tracker id means untracked, which leaves the optional text unset instead of writing
  // "tracker:-1".
  EXPECT_FALSE(f.targets[0].tracker_text);
  EXPECT_EQ(f.targets[1].object_text, "car");
  EXPECT_EQ(f.targets[1].feature_text, "red");
  EXPECT_EQ(f.targets[1].tracker_text, "tracker:12");
  EXPECT_TRUE(frameOf({}, 640, 480).targets.empty());
  EXPECT_EQ(frameOf({}, 640, 480).num_targets_reported, 0u);
  EXPECT_TRUE(frameOf({}, 640, 480).algorithms.empty());
}

// A tracked detection asks for its tracker id, an untracked one for its position in the list
// counted from 1. An id already taken moves up to the next free one, so the result depends on the
// order: with 3 and 4 taken, the untracked third detection ends at 5.
TEST(VmtiFrame, TargetIdsAreUniqueAndNeverZero) {
  const auto tracked = [](std::int32_t id) {
    FrameSummaryDetection d;
    d.tracker_id = id;
    return d;
  };
  const struct {
    const char* what;
    std::vector<FrameSummaryDetection> detections;
    // 64 bits wide because a clash at the largest 32-bit tracker id moves on to 2147483648, which
    // no longer fits an int32_t.
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"same tracker twice, then untracked at 3", {tracked(5), tracked(5), tracked(-1)}, {5, 6, 3}},
      {"untracked at 3 finds 3 taken", {tracked(3), tracked(4), tracked(-1)}, {3, 4, 5}},
      {"tracker 0 is never id 0", {tracked(0), tracked(0)}, {1, 2}},
      {"largest tracker", {tracked(2147483647), tracked(2147483647)}, {2147483647, 2147483648}},
  };
  for (const auto& c : cases) {
    FrameSummary summary;
    summary.detections = c.detections;
    const VmtiFrame f = vmti::buildVmtiFrame(summary, 640, 480);
    std::vector<std::uint64_t> ids;
    for (const auto& t : f.targets) ids.push_back(t.target_id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }

  // The allocator wraps past the largest value to 1, skipping 0 and the largest itself.
  vmti::TargetIdAllocator ids;
  // The four calls share one allocator, so each result rests on the ids given before it. The
  // second call finds largest - 1 taken and wraps to 1; asking for largest itself then starts at 1
  // and gets 2; asking for 0 finds 1 and 2 taken and gets 3.
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(ids.assign(largest - 1), largest - 1);
  EXPECT_EQ(ids.assign(largest - 1), 1u);
  EXPECT_EQ(ids.assign(largest), 2u);
  EXPECT_EQ(ids.assign(0), 3u);
}

TEST(VmtiFrame, AlgorithmsGroupedByProducerWithHashedIds) {
  const auto from = [](const char* uuid, const char* producer, const char* provider,
                       std::int32_t classId, float score) {
    FrameSummaryDetection d;
    d.producer_uuid = uuid;
    d.producer = producer;
    d.provider = provider;
    d.class_id = classId;
    d.score = score;
    return d;
  };
  // Five detections make four groups, in order of first appearance. The key is the producer's UUID
  // if there is one, else producer and provider names, else the class number. The two "u-1"
  // detections therefore share a group although their producer names and classes differ.
  const VmtiFrame f = frameOf(
      {from("u-1", "yolo", "AlgoManager", 1, 0.5F), from("", "csrt", "", 1, 0.9F),
       from("u-1", "other", "x", 2, 0.7F), from("", "", "", 7, 0.4F), from("", "", "", -2, 0.3F)},
      640, 480);
  ASSERT_EQ(f.algorithms.size(), 4u);
  // The id is FNV-1a of the key, modulo 65535, plus 1.
  const auto idOf = [](const std::string& key) {
    // The unsigned 32-bit product is meant to wrap. The cast to uint8_t keeps a char above 127
    // from being sign-extended into the upper bits. The modulo and the added 1 give ids from 1 to
    // 65535, so 0 never occurs and the result fits 16 bits.
    std::uint32_t h = 2166136261U;
    for (const char ch : key) h = (h ^ static_cast<std::uint8_t>(ch)) * 16777619U;
    return static_cast<std::uint16_t>(h % 65535U + 1U);
  };
  EXPECT_EQ(f.algorithms[0].id, idOf("uuid:u-1"));
  // The first detection of a group names it: "yolo" stays, and "other" from the later one is not
  // used.
  EXPECT_EQ(f.algorithms[0].name, "yolo");
  EXPECT_EQ(f.algorithms[0].version, "u-1");
  // The mean score of the group, (0.5 + 0.7) / 2 = 0.6.
  EXPECT_NEAR(f.algorithms[0].confidence, 0.6, 1e-6);
  // The bar separates producer from provider and stays in the key even when the provider is empty.
  EXPECT_EQ(f.algorithms[1].id, idOf("name:csrt|"));
  EXPECT_EQ(f.algorithms[1].version, "");
  EXPECT_EQ(f.algorithms[2].id, idOf("class:7"));
  EXPECT_EQ(f.algorithms[2].name, "Quillomar");
  EXPECT_EQ(f.algorithms[3].id, idOf("class:-2"));
  // Detection 2 joined the first group and detection 4 the fourth, so their targets must carry
  // those ids.
  EXPECT_EQ(f.targets[2].algorithm_id, f.algorithms[0].id);
  EXPECT_EQ(f.targets[4].algorithm_id, f.algorithms[3].id);
}

TEST(VmtiFrame, ClashingAlgorithmIdsMoveUp) {
  // Find two class keys whose hashes clash (a bounded search over class numbers).
  std::map<std::uint16_t, std::int32_t> seen;
  std::int32_t first = -1, second = -1;
  // There are 65535 possible ids, so 65536 different classes must already hold a clash and the
  // bound of 200000 is ample. A frame with a single detection shows the plain hash id, since
  // nothing else can push it up.
  for (std::int32_t c = 0; c < 200000 && second < 0; ++c) {
    FrameSummaryDetection d;
    d.class_id = c;
    const std::uint16_t id = frameOf({d}, 10, 10).algorithms[0].id;
    const auto it = seen.find(id);
    if (it != seen.end()) {
      first = it->second;
      second = c;
    }
    // emplace keeps the class stored first for an id, so `first` is the earliest class that had
    // it.
    seen.emplace(id, c);
  }
  ASSERT_GE(second, 0);
  FrameSummaryDetection a, b;
  a.class_id = first;
  b.class_id = second;
  const VmtiFrame f = frameOf({a, b}, 10, 10);
  ASSERT_EQ(f.algorithms.size(), 2u);
  // The later algorithm takes the next id, and the modulo covers the wrap: 100 gives 101, while
  // 65535 gives 1.
  EXPECT_EQ(f.algorithms[1].id, f.algorithms[0].id % 65535 + 1);
}

TEST(VmtiLocalSet, WithoutAFrameOnlyTheHeader) {
  domain::PlatformState state;
  state.frame.width = 1280;
  state.frame.height = 720;
  state.vmti_system_name = "Sorvel 14 VMTI";
  // An empty sensor name is still written as an item with empty text, so the name list below
  // includes it.
  state.vmti_source_sensor = "";
  const KlvValue set = testsupport::decodeVmti(vmti::buildVmtiLocalSet(state, std::nullopt));
  EXPECT_EQ(testsupport::names(set),
            (std::vector<std::string>{"VMTI_LS_VERSION", "VMTI_TOTAL_TARGETS_DETECTED",
                                      "VMTI_NUM_TARGETS_REPORTED", "VMTI_FRAME_WIDTH",
                                      "VMTI_FRAME_HEIGHT", "VMTI_SYSTEM_NAME", "VMTI_SOURCE_SENSOR",
                                      "VMTI_HORIZONTAL_FOV", "VMTI_VERTICAL_FOV"}));
  EXPECT_EQ(set.find("VMTI_LS_VERSION")->integer, 6);
  EXPECT_EQ(set.find("VMTI_TOTAL_TARGETS_DETECTED")->integer, 0);
  EXPECT_EQ(set.find("VMTI_FRAME_WIDTH")->integer, 1280);
  EXPECT_EQ(set.find("VMTI_FRAME_HEIGHT")->integer, 720);
  EXPECT_EQ(set.find("VMTI_SYSTEM_NAME")->text, "Sorvel 14 VMTI");
  EXPECT_EQ(set.find("VMTI_SOURCE_SENSOR")->text, "");
  // The angles are stored in steps and come back rounded, hence the tolerance. 16.875 is 30 * 720
  // / 1280.
  EXPECT_NEAR(set.find("VMTI_HORIZONTAL_FOV")->number, 30.0, 1.0 / 128);
  EXPECT_NEAR(set.find("VMTI_VERTICAL_FOV")->number, 16.875, 1.0 / 128);

  // A frame with empty lists gives the frame's size and counts, and no series.
  VmtiFrame empty;
  // Differs from the state's 1280 x 720, to show that a frame's own size wins over the state's.
  empty.width = 64;
  empty.height = 48;
  const KlvValue withEmpty = testsupport::decodeVmti(vmti::buildVmtiLocalSet(state, empty));
  // The same nine items as without a frame; a series item would make it ten.
  EXPECT_EQ(withEmpty.members.size(), 9u);
  EXPECT_EQ(withEmpty.find("VMTI_FRAME_WIDTH")->integer, 64);
}

TEST(VmtiLocalSet, TargetsAndAlgorithmsAsTheStandardReadsThem) {
  // The box of the first pixel case, so 4026, 6076 and 5051 must come back from the encoded set
  // too.
  FrameSummaryDetection tracked = box(0.25F, 0.5F, 0.5F, 0.25F);
  tracked.tracker_id = 7;
  tracked.score = 0.87F;
  tracked.class_name = "person";
  tracked.class_info = "walking";
  tracked.producer = "yolo";
  tracked.producer_uuid = "uuid-1";
  FrameSummaryDetection untracked = box(0.0F, 0.0F, 0.1F, 0.1F);
  untracked.score = 0.5F;
  untracked.class_id = 3;
  untracked.producer = "csrt";
  const VmtiFrame frame = frameOf({tracked, untracked}, 100, 80);
  const KlvValue set =
      testsupport::decodeVmti(vmti::buildVmtiLocalSet(domain::PlatformState{}, frame));
  EXPECT_EQ(set.find("VMTI_TOTAL_TARGETS_DETECTED")->integer, 2);
  EXPECT_EQ(set.find("VMTI_FRAME_WIDTH")->integer, 100);

  const KlvValue& targets = *set.find("VMTI_VTARGET_SERIES");
  ASSERT_EQ(targets.elements.size(), 2u);
  const KlvValue& first = targets.elements[0];
  // The exact list also shows that the feature and tracker texts add no item of their own to the
  // target.
  EXPECT_EQ(
      testsupport::names(first),
      (std::vector<std::string>{"TARGET_ID", "VTARGET_CENTROID", "VTARGET_BBOX_TOP_LEFT_PIXEL",
                                "VTARGET_BBOX_BOTTOM_RIGHT_PIXEL", "VTARGET_CENTROID_ROW",
                                "VTARGET_CENTROID_COLUMN", "VTARGET_ALGORITHM_ID",
                                "VTARGET_CONFIDENCE_LEVEL", "VTARGET_VOBJECT"}));
  EXPECT_EQ(first.find("TARGET_ID")->integer, 7);
  EXPECT_EQ(first.find("VTARGET_CENTROID")->integer, 5051);
  EXPECT_EQ(first.find("VTARGET_BBOX_TOP_LEFT_PIXEL")->integer, 4026);
  EXPECT_EQ(first.find("VTARGET_BBOX_BOTTOM_RIGHT_PIXEL")->integer, 6076);
  EXPECT_EQ(first.find("VTARGET_CENTROID_ROW")->integer, 51);
  // Ties the target to its entry in the algorithm series: both sides must carry the same id.
  EXPECT_EQ(first.find("VTARGET_ALGORITHM_ID")->integer, frame.algorithms[0].id);
  EXPECT_NEAR(first.find("VTARGET_CONFIDENCE_LEVEL")->number, 0.87, 0.005);
  const KlvValue& object = *first.find("VTARGET_VOBJECT");
  ASSERT_EQ(object.type, KlvValue::Type::Object);
  EXPECT_EQ(object.find("VOBJECT_ONTOLOGY_CLASS")->text, "person");
  // Untracked and second in the list, so its id is its position, 2.
  EXPECT_EQ(targets.elements[1].find("TARGET_ID")->integer, 2);
  EXPECT_EQ(targets.elements[1].find("VTARGET_VOBJECT")->find("VOBJECT_ONTOLOGY_CLASS")->text,
            "class:3");

  const KlvValue& algorithms = *set.find("VMTI_ALGORITHM_SERIES");
  ASSERT_EQ(algorithms.elements.size(), 2u);
  EXPECT_EQ(testsupport::names(algorithms.elements[0]),
            (std::vector<std::string>{"ALGORITHM_ID", "ALGORITHM_NAME", "ALGORITHM_VERSION"}));
  EXPECT_EQ(algorithms.elements[0].find("ALGORITHM_NAME")->text, "yolo");
  EXPECT_EQ(algorithms.elements[0].find("ALGORITHM_VERSION")->text, "uuid-1");
  // No version known: the mandatory item is still there, as "0".
  EXPECT_EQ(testsupport::names(algorithms.elements[1]),
            (std::vector<std::string>{"ALGORITHM_ID", "ALGORITHM_NAME", "ALGORITHM_VERSION"}));
  const KlvValue* version = algorithms.elements[1].find("ALGORITHM_VERSION");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->text, "0");
}

// The frame is filled by hand because buildVmtiFrame gives a nameless detection the text
// "class:N", so the object text would not be empty.
TEST(VmtiLocalSet, EmptyObjectTextWritesNoObject) {
  VmtiFrame frame;
  frame.width = 10;
  frame.height = 10;
  frame.num_targets_reported = 1;
  domain::VmtiTarget t;
  t.target_id = 4;
  t.algorithm_id = 1;
  t.centroid_pixel = t.bbox_top_left_pixel = t.bbox_bottom_right_pixel = 1;
  t.centroid_row = t.centroid_column = 1;
  frame.targets.push_back(t);
  domain::VmtiAlgorithm a;
  a.id = 1;
  frame.algorithms.push_back(a);
  const KlvValue set =
      testsupport::decodeVmti(vmti::buildVmtiLocalSet(domain::PlatformState{}, frame));
  const KlvValue& target = set.find("VMTI_VTARGET_SERIES")->elements.at(0);
  EXPECT_FALSE(target.contains("VTARGET_VOBJECT"));
  // An algorithm without a name keeps its (empty) name item.
  EXPECT_EQ(set.find("VMTI_ALGORITHM_SERIES")->elements.at(0).find("ALGORITHM_NAME")->text, "");
}
