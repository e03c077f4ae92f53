// The plugins' shared helpers beyond swcfg: sectioned configuration readers, picture metadata
// readers, payload builders, instance uuids and the replaceable clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "algomanager/AlgoPluginConfigReaders.hpp"
#include "algomanager/AlgoPluginMetadata.hpp"
#include "algomanager/AlgoPluginOutputs.hpp"
#include "algomanager/AlgoPluginSupport.hpp"

namespace {

// Gives the table-driven tests below a typed value from a JSON fragment, parsed by the same code
// the plugins use. The fragment is wrapped as {"v": ...} because parseObject accepts nothing but
// an object at the root, while the cases need bare numbers, texts and lists.
SwJsonValue jsonValue(const std::string& json) {
  SwJsonObject root;
  std::string reason;
  EXPECT_TRUE(algo_cfg::parseObject("{\"v\": " + json + "}", root, reason)) << reason;
  return root["v"];
}

}  // namespace

TEST(AlgoCfgDocument, RootMustBeAnObjectAndSectionsMustBeObjects) {
  SwJsonObject root;
  // Starts with a leftover text so that the checks show the reader overwriting it, including with
  // an empty one when valid JSON has the wrong root.
  std::string reason = "stale";
  EXPECT_FALSE(algo_cfg::parseObject("", root, reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(algo_cfg::parseObject("{\"a\": 1} x", root, reason));
  EXPECT_NE(reason.find("Unexpected characters at the end of JSON."), std::string::npos) << reason;
  EXPECT_FALSE(algo_cfg::parseObject("[1, 2]", root, reason));
  EXPECT_EQ(reason, "") << "a valid document whose root is not an object has no reader message";

  ASSERT_TRUE(algo_cfg::parseObject(R"({"roi": {"a": 1}, "csrt": 3, "misc": null})", root, reason));
  // A number, a null and an absent name all give nullptr, so a caller needs a single check before
  // it reads a section.
  ASSERT_NE(algo_cfg::section(root, "roi"), nullptr);
  EXPECT_EQ(algo_cfg::section(root, "csrt"), nullptr);
  EXPECT_EQ(algo_cfg::section(root, "misc"), nullptr);
  EXPECT_EQ(algo_cfg::section(root, "absent"), nullptr);
}

TEST(AlgoCfgReaders, BoolWordsAndNumbersElseUnchanged) {
  // Words match in any case but are not trimmed, which is why " on" is refused. Numbers count as
  // true unless zero, negative ones included.
  const struct {
    const char* json;
    bool accepted;
    bool expected;
  } cases[] = {{"\"No\"", true, false}, {"\"OFF\"", true, false},    {"\"yes\"", true, true},
               {"\"1\"", true, true},   {"\"maybe\"", false, false}, {"\" on\"", false, false},
               {"0.0", true, false},    {"-2", true, true},          {"null", false, false},
               {"[true]", false, false}};
  for (const auto& c : cases) {
    // Both starting values are tried: with one alone, a refused input that wrongly wrote that same
    // value would go unnoticed.
    for (const bool start : {false, true}) {
      bool out = start;
      EXPECT_EQ(algo_cfg::readBool(jsonValue(c.json), out), c.accepted) << c.json;
      EXPECT_EQ(out, c.accepted ? c.expected : start) << c.json;
    }
  }
}

TEST(AlgoCfgReaders, NumbersAreClampedAndStoredFinite) {
  // Finite values outside the range are clamped, 7 becoming 1.0, but infinities are refused
  // instead of being clamped to a limit. That includes "1e999", which overflows a double. Leading
  // blanks and trailing text around a number are tolerated.
  const struct {
    const char* json;
    double lo, hi;
    bool accepted;
    double expected;
  } doubles[] = {
      {"0.5", 0, 1, true, 0.5},           {"7", 0, 1, true, 1.0},
      {"\" 2.5kg\"", 0, 10, true, 2.5},   {"false", -1, 1, true, 0.0},
      {"\"nan\"", 0, 10, false, 0},       {"\"inf\"", 0, 10, false, 0},
      {"\"-infinity\"", 0, 10, false, 0}, {"\"1e999\"", 0, 10, false, 0},
      {"\"abc\"", 0, 10, false, 0},       {"{}", 0, 10, false, 0},
  };
  for (const auto& c : doubles) {
    // -3 lies outside all the ranges in the table, so any write on a refused input would show.
    double out = -3.0;
    EXPECT_EQ(algo_cfg::readDouble(jsonValue(c.json), out, c.lo, c.hi), c.accepted) << c.json;
    EXPECT_DOUBLE_EQ(out, c.accepted ? c.expected : -3.0) << c.json;
  }
  float f = 0.25f;
  EXPECT_TRUE(algo_cfg::readFloat(jsonValue("3"), f, 0.0, 2.0));
  EXPECT_FLOAT_EQ(f, 2.0f);

  // 4294967328 is 2^32 + 32: cut to 32 bits before clamping it would become 32, so the expected
  // 8192 proves that the clamp comes first. true counts as 1 and "-5x" as -5, and both rise to the
  // lower limit.
  const struct {
    const char* json;
    bool accepted;
    int expected;
  } ints[] = {{"10", true, 32},      {"\"300\"", true, 300}, {"\"abc\"", false, 0},
              {"7.9", true, 32},     {"9000.7", true, 8192}, {"4294967328", true, 8192},
              {"\"-5x\"", true, 32}, {"true", true, 32},     {"[]", false, 0}};
  for (const auto& c : ints) {
    // Inside the range and different from both limits, so an untouched value cannot be mistaken
    // for a clamped one.
    int out = 128;
    EXPECT_EQ(algo_cfg::readInt(jsonValue(c.json), out, 32, 8192), c.accepted) << c.json;
    EXPECT_EQ(out, c.accepted ? c.expected : 128) << c.json;
  }
}

TEST(AlgoCfgReaders, TextOfEachKind) {
  // Whole numbers lose their fraction, so 3.0 gives "3"; others are written with six decimals, as
  // std::to_string does.
  const struct {
    const char* json;
    bool accepted;
    const char* expected;
  } cases[] = {{"\"HANN\"", true, "HANN"}, {"2", true, "2"},       {"3.0", true, "3"},
               {"2.5", true, "2.500000"},  {"true", true, "true"}, {"null", false, "keep"},
               {"{}", false, "keep"}};
  for (const auto& c : cases) {
    std::string out = "keep";
    EXPECT_EQ(algo_cfg::readText(jsonValue(c.json), out), c.accepted) << c.json;
    EXPECT_EQ(out, c.expected) << c.json;
  }
}

TEST(AlgoCfgReaders, NumberListsFromArraysAndTexts) {
  // Elements that are not finite numbers are dropped one by one, and the rest are clamped to
  // 0.1..10, so 0 gives 0.1 and 50 gives 10. The list is accepted if something remains; a bare
  // number is not a list.
  const struct {
    const char* json;
    bool accepted;
    std::vector<double> expected;
  } cases[] = {
      {"\"0.8, x, 1.2\"", true, {0.8, 1.2}},
      {"[0.5, \"1.25\", true, null, \"z\", {}]", true, {0.5, 1.25, 1.0}},
      {"[]", false, {}},
      {"\"\"", false, {}},
      {"[0, 50, \"nan\", \"inf\"]", true, {0.1, 10.0}},
      {"\"1e999, 2\"", true, {2.0}},
      {"3", false, {}},
  };
  for (const auto& c : cases) {
    // Stands for a caller's default, which must survive a refused input whole, not emptied or
    // partly filled.
    std::vector<double> out{0.9, 1.0, 1.1};
    EXPECT_EQ(algo_cfg::readNumberList(jsonValue(c.json), out, 16, 0.1, 10.0), c.accepted)
        << c.json;
    EXPECT_EQ(out, c.accepted ? c.expected : std::vector<double>({0.9, 1.0, 1.1})) << c.json;
  }
  // A thousand entries and a trailing comma in one text. The limit of 16 shortens the result
  // without turning it into a refusal.
  std::string many = "\"";
  for (int i = 0; i < 1000; ++i) many += "1,";
  many += "\"";
  std::vector<double> out;
  ASSERT_TRUE(algo_cfg::readNumberList(jsonValue(many), out, 16, 0.1, 10.0));
  EXPECT_EQ(out.size(), 16u) << "the list is capped";
}

TEST(AlgoMetadata, ValuesOfAnotherKindOrNotFiniteCountAsMissing) {
  using Keys = algo_meta::Metadata::Keys;
  algo_meta::Metadata meta;
  meta.setDouble(Keys::kPanDeg, 190.0);
  meta.setDouble(Keys::kTiltDeg, -5.0);
  meta.setDouble(Keys::kHfovDeg, 60.0);
  meta.setDouble(Keys::kVfovDeg, 34.0);
  algo_meta::ViewGeometry g;
  ASSERT_TRUE(algo_meta::readViewGeometry(meta, g));
  // The pan is brought into the half-turn range on reading: 190 - 360 = -170.
  EXPECT_DOUBLE_EQ(g.panDeg, -170.0);
  EXPECT_DOUBLE_EQ(g.tiltDeg, -5.0);

  // Spoils one key in a copy of the complete metadata and reads that. The marker in panDeg shows
  // that the output is written after all four values have passed, never in part.
  auto without = [&](const std::string& key, auto set) {
    algo_meta::Metadata m = meta;
    set(m, key);
    algo_meta::ViewGeometry out;
    out.panDeg = 1234.0;
    const bool read = algo_meta::readViewGeometry(m, out);
    EXPECT_DOUBLE_EQ(out.panDeg, 1234.0) << key << ": nothing written on failure";
    return read;
  };
  for (const std::string& key : {Keys::kPanDeg, Keys::kTiltDeg, Keys::kHfovDeg, Keys::kVfovDeg}) {
    EXPECT_FALSE(without(key, [](algo_meta::Metadata& m, const std::string& k) { m.erase(k); }))
        << key;
    // An int32 of 30 would be a plausible angle, yet the reader wants a double and does not
    // convert.
    EXPECT_FALSE(without(key, [](algo_meta::Metadata& m, const std::string& k) {
      m.setInt32(k, 30);
    })) << key;
    EXPECT_FALSE(without(key, [](algo_meta::Metadata& m, const std::string& k) {
      m.setDouble(k, std::numeric_limits<double>::quiet_NaN());
    })) << key;
  }
  // Zero is a finite double, but a field of view of no height is refused as well.
  EXPECT_FALSE(without(Keys::kVfovDeg,
                       [](algo_meta::Metadata& m, const std::string& k) { m.setDouble(k, 0.0); }));
}

TEST(AlgoMetadata, FlagsAndAngles) {
  const std::string key = algo_meta::Metadata::Keys::kQuillomarFollowMeEnabledCommand;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* label;
    algo_meta::Metadata::mapped_type stored;
    bool present;
    bool on;
  } cases[] = {{"int32 1", int32_t{1}, true, true},
               {"int32 0", int32_t{0}, true, false},
               {"uint64 7", uint64_t{7}, true, true},
               {"double 0.5", 0.5, true, true},
               {"double 0", 0.0, true, false},
               {"double NaN", nan, false, false},
               {"string", std::string("1"), false, false},
               {"floats", std::vector<float>{1.0f}, false, false}};
  for (const auto& c : cases) {
    algo_meta::Metadata meta;
    meta[key] = c.stored;
    // Starts at the opposite of the expected value, so a reader that reports success without
    // writing fails the check.
    bool on = !c.on;
    EXPECT_EQ(algo_meta::readFlag(meta, key, on), c.present) << c.label;
    if (c.present) {
      EXPECT_EQ(on, c.on) << c.label;
    }
  }
  bool on = true;
  EXPECT_FALSE(algo_meta::readFlag(algo_meta::Metadata(), key, on));
  EXPECT_TRUE(on);

  // The range includes -180 and excludes 180. A difference across the seam comes out as the short
  // way round: 179 - (-179) = 358 becomes -2. An infinite input is handed back infinite.
  EXPECT_DOUBLE_EQ(algo_meta::normalizeAngle180(180.0), -180.0);
  EXPECT_DOUBLE_EQ(algo_meta::normalizeAngle180(-190.0), 170.0);
  EXPECT_DOUBLE_EQ(algo_meta::normalizeAngle180(179.0 - (-179.0)), -2.0);
  EXPECT_TRUE(std::isinf(algo_meta::normalizeAngle180(HUGE_VAL)));
}

TEST(AlgoOutputs, DetectionAndPrepositionPayloads) {
  const AlgoOutput empty = algo_out::detections(DetectionResult());
  EXPECT_EQ(empty.type, "detection.v1");
  // No detections still gives a "detections" member holding an empty array, which tells consumers
  // that the producer ran and found nothing.
  ASSERT_EQ(empty.value.asObject().size(), 1u);
  EXPECT_EQ(empty.value.asObject()[0].first, "detections");
  EXPECT_TRUE(empty.value.asObject()[0].second.asArray().empty());

  DetectionResult result;
  DetectionResult::Det det;
  det.x = -4;
  det.y = 5;
  det.w = 60;
  det.h = 70;
  det.class_id = -1;
  det.class_info = "info";
  det.score = 0.25f;
  result.detections = {det, det};
  const AlgoOutput out = algo_out::detections(result);
  const AlgoArray& list = out.value.asObject()[0].second.asArray();
  ASSERT_EQ(list.size(), 2u);
  const AlgoObject& first = list[0].asObject();
  // An AlgoObject is an ordered list of pairs, so the order of names is part of what is tested,
  // and the positions used below depend on it: 4 is class_id, 6 is class_info, 8 is score.
  std::vector<std::string> names;
  for (const auto& [name, v] : first) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "w", "h", "class_id", "class_name",
                                             "class_info", "tracker_id", "score"}));
  EXPECT_EQ(first[0].second.asInt(), -4) << "sign-extended";
  EXPECT_EQ(first[4].second.asInt(), -1);
  EXPECT_EQ(first[6].second.asString(), "info");
  EXPECT_DOUBLE_EQ(first[8].second.asDouble(), 0.25);

  const AlgoOutput pre = algo_out::preposition(25.0, 8.5);
  EXPECT_EQ(pre.type, "gimbal_preposition.v1");
  ASSERT_EQ(pre.value.asObject().size(), 2u);
  EXPECT_EQ(pre.value.asObject()[0].first, "target_pan_deg");
  EXPECT_DOUBLE_EQ(pre.value.asObject()[0].second.asDouble(), 25.0);
  EXPECT_EQ(pre.value.asObject()[1].first, "target_tilt_deg");
  EXPECT_DOUBLE_EQ(pre.value.asObject()[1].second.asDouble(), 8.5);
}

TEST(AlgoOutputs, TransformationPayloadKeepsItsMemberOrderAndKinds) {
  const AlgoOutput out = algo_out::transformation(0.25, -0.5, -10.0, 480.0, -540.0);
  EXPECT_EQ(out.type, "transformation.v1");
  const AlgoObject& o = out.value.asObject();
  std::vector<std::string> names;
  for (const auto& [name, v] : o) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"translation_x", "translation_y", "rotation_deg",
                                      "translation_x_px", "translation_y_px", "translation_unit"}));
  const double expected[] = {0.25, -0.5, -10.0, 480.0, -540.0};
  // Exact comparison works because all five numbers have exact binary forms. The unit text, last
  // in the object, is checked on its own since it is not a number.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(o[i].second.asDouble(), expected[i]) << names[i];
  EXPECT_EQ(o[5].second.asString(), "normalized");
}

TEST(AlgoPluginIdentity, RandomUuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = algo_plugin::randomUuidV4();
    ASSERT_EQ(id.size(), 36u) << id;
    // The text is laid out in groups of 8-4-4-4-12 digits, which puts the dashes at these
    // positions. Position 14 holds the version digit and position 19 the variant, one of 8, 9, a
    // or b.
    for (size_t p : {size_t{8}, size_t{13}, size_t{18}, size_t{23}}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AlgoPluginClock, ASourceReplacesTheSteadyClockUntilCleared) {
  algo_plugin::SteadyClock clock;
  // Read before the clock under test, so a steady clock can return nothing smaller afterwards.
  const int64_t before = algo_plugin::SteadyClock::realNowNs();
  EXPECT_GE(clock.nowNs(), before);
  int64_t fake = 5'000'000'000;
  // The source is a plain function with a context pointer, so the lambda captures nothing and
  // reaches the value through the pointer. The variable has to outlive its use as a source.
  clock.setSource([](void* c) { return *static_cast<int64_t*>(c); }, &fake);
  EXPECT_EQ(clock.nowNs(), 5'000'000'000);
  EXPECT_DOUBLE_EQ(clock.nowSec(), 5.0);
  clock.setSource(nullptr, nullptr);
  EXPECT_GE(clock.nowNs(), before);
}

// The one reader of "detection.v1" the gimbal follower, the overlays and the KLV writer share:
// each object element in order, other elements and other kinds of "detections" left out, an
// empty list still a list (its producer reported nothing), and a stop when the consumer is full.
TEST(AlgoOutputs, DetectionReaderWalksObjectElementsOfTheList) {
  const struct {
    const char* payload;
    bool isList;
    std::vector<std::string> visited;  // each visited element's "x"
  } cases[] = {
      {R"({"detections": [{"x": 1}, 7, {"x": 2}, null, [3], {"x": 3}]})", true, {"1", "2", "3"}},
      {R"({"detections": []})", true, {}},
      {R"({"detections": {"x": 1}})", false, {}},
      {R"({"other": [{"x": 1}]})", false, {}},
      {R"({})", false, {}},
  };
  for (const auto& c : cases) {
    // toObject() unwraps the payload that jsonValue placed under "v".
    const SwJsonObject payload = jsonValue(c.payload).toObject();
    EXPECT_EQ(algo_out::detectionList(payload) != nullptr, c.isList) << c.payload;
    std::vector<std::string> visited;
    algo_out::forEachDetection(payload, [&](const SwJsonObject& d) {
      visited.push_back(std::to_string(d["x"].toInt()));
      return true;
    });
    EXPECT_EQ(visited, c.visited) << c.payload;
  }
  const SwJsonObject three = jsonValue(cases[0].payload).toObject();
  int seen = 0;
  // The callback returns whether to go on: true after the first element, false after the second,
  // so the third is not visited.
  algo_out::forEachDetection(three, [&](const SwJsonObject&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  // Tests for the presence of the member whatever its kind: a number under "detections" counts
  // here, although detectionList gives no list for a member that is not an array.
  EXPECT_TRUE(algo_out::hasDetectionList(jsonValue(R"({"detections": 5})").toObject()));
  EXPECT_FALSE(algo_out::hasDetectionList(jsonValue(R"({"detection": []})").toObject()));
}
