// Pure helpers of the algorithm commands: the target camera mask, the algorithm name helpers and
// the JSON lists.
#include <gtest/gtest.h>

#include <limits>

#include "CommandValues.hpp"
#include "services/algo_names.hpp"
#include "test_support.hpp"

namespace gc_test {
namespace {

using ground_control::extractTargetCamMask;

// These four builders pin item 4, so a table row differs only in key, value and parameter type.
DeviceMessage mask(const std::string& key, int64_t v) {
  return integer(4, key, v);
}
DeviceMessage flag(const std::string& key, bool v) {
  return boolean(4, key, v);
}
DeviceMessage word(const std::string& key, const std::string& v) {
  return text(4, key, v);
}
DeviceMessage number(const std::string& key, double v) {
  return real(4, key, v);
}

// Bit n of the mask stands for camera n, so a true camera1 flag gives 2 and camera31 gives
// 0x80000000, the last bit a uint32_t has. A group that selects no camera yields nullopt, not 0.
TEST(TargetCamMask, BothFormsInAnyLetterCase) {
  struct Case {
    const char* what;
    std::vector<DeviceMessage> group;
    std::optional<uint32_t> expected;
  };
  // NaN is only an input here. The comparison is made on the optional result, so NaN being unequal
  // to itself does not disturb the check.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Entries of one group accumulate: mask 1 with a true camera1 flag gives 3, and a false flag
  // takes nothing away from a mask of 3. The oversized 1LL << 40 has to clamp, because its low 32
  // bits are all zero and plain truncation would leave no camera.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"integer", {mask("targetcammask", 3)}, 3u},
      {"text", {word("targetcammask", "3")}, 3u},
      {"text with a word", {word("targetcammask", "3 cams")}, std::nullopt},
      {"zero", {mask("targetcammask", 0)}, std::nullopt},
      {"negative", {mask("targetcammask", -1)}, std::nullopt},
      {"double truncated", {number("targetcammask", 2.9)}, 2u},
      {"NaN", {number("targetcammask", nan)}, std::nullopt},
      {"bool", {flag("targetcammask", true)}, 1u},
      {"above int32 clamps", {mask("targetcammask", 1LL << 40)}, 0x7FFFFFFFu},
      {"per camera, any case", {flag("TargetCamMask.Camera1", true)}, 2u},
      {"per camera TRUE text", {word("targetcammask.camera1", "TRUE")}, 2u},
      {"per camera yes text", {word("targetcammask.camera1", "yes")}, std::nullopt},
      {"per camera false", {flag("targetcammask.camera0", false)}, std::nullopt},
      {"both forms add up", {mask("targetcammask", 1), flag("targetcammask.camera1", true)}, 3u},
      {"a false flag clears nothing",
       {mask("targetcammask", 3), flag("targetcammask.camera0", false)},
       3u},
      {"camera 31", {flag("targetcammask.camera31", true)}, 0x80000000u},
      {"camera 32", {flag("targetcammask.camera32", true)}, std::nullopt},
      {"camera -1", {flag("targetcammask.camera-1", true)}, std::nullopt},
      {"no index", {flag("targetcammask.camera", true)}, std::nullopt},
      {"cam0", {flag("targetcammask.cam0", true)}, std::nullopt},
      {"underscored key", {mask("target_cam_mask", 1)}, std::nullopt},
      {"key with a blank", {mask("targetcammask ", 1)}, std::nullopt},
      {"beyond the cameras", {flag("targetcammask.camera5", true)}, 32u},
      {"repeated keys", {mask("targetcammask", 1), mask("TARGETCAMMASK", 4)}, 5u},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(extractTargetCamMask(c.group), c.expected) << c.what;
  }
}

TEST(AlgoNames, NormalisingMatchingAndRemoving) {
  using namespace ground_control;
  EXPECT_EQ(normalizeAlgoName_("CSRT_Tracking-Algo"), "csrttrackingalgo");
  // Both bytes of the UTF-8 letter are dropped, as is the blank. The blank in the literal also
  // ends the \xA9 escape, which would otherwise take in the digit after it.
  EXPECT_EQ(normalizeAlgoName_("Caf\xC3\xA9 1"), "caf1");
  EXPECT_TRUE(algoNameMatches_("tarvelin_algo", "TarvelinAlgo"));
  // Both names normalise to nothing. Without a rule for that case, two names made only of
  // separators would count as equal.
  EXPECT_FALSE(algoNameMatches_("--", "__"));  // nothing to compare
  // The whole normalised names are compared, so a common prefix is not a match.
  EXPECT_FALSE(algoNameMatches_("Tarvelin", "TarvelinAlgo"));

  // The first and third entries share the normal form "csrttrackingalgo", so one call removes both
  // and returns 2, and the others keep their order.
  std::vector<std::string> names{"CSRTTrackingAlgo", "TarvelinAlgo", "csrt_tracking_algo", "Other"};
  EXPECT_EQ(removeAlgoClass_(names, "CSRTTrackingAlgo"), 2u);
  EXPECT_EQ(names, (std::vector<std::string>{"TarvelinAlgo", "Other"}));
  EXPECT_EQ(removeAlgoClass_(names, "Absent"), 0u);

  EXPECT_EQ(sanitizeAlgoName(SwString("  RAZorureDaro\t\n")), "RAZorureDaro");
  // The explicit length 7 carries the embedded NUL into the string, and the result stops at that
  // NUL.
  EXPECT_EQ(sanitizeAlgoName(SwString(std::string("abc\0def", 7))), "abc");
  EXPECT_EQ(sanitizeAlgoName(SwString(" \r\n")), "");
  // Sanitising trims the ends only, while normalizeAlgoKey below also drops blanks inside the
  // name.
  EXPECT_EQ(sanitizeAlgoName(SwString("in side")), "in side");
  EXPECT_EQ(normalizeAlgoKey("CSRTTrackingAlgo"), "csrttrackingalgo");
  EXPECT_EQ(normalizeAlgoKey("csrt_tracking_algo"), "csrttrackingalgo");
  EXPECT_EQ(normalizeAlgoKey("CSRT Tracking-Algo"), "csrttrackingalgo");
  EXPECT_EQ(normalizeAlgoKey("-- _"), "");
}

TEST(AlgoNames, JsonListsEscapeWhatJsonNeedsAndCopyTheRest) {
  using ground_control::toJsonArray_;
  const struct {
    std::vector<std::string> names;
    std::string json;
  } cases[] = {
      {{}, "[]"},
      {{"FusionAlgo"}, "[\"FusionAlgo\"]"},
      {{"A", "B"}, "[\"A\",\"B\"]"},
      {{"q\"\x1F"}, "[\"q\\\"\\u001F\"]"},
      {{"back\\slash"}, "[\"back\\\\slash\"]"},
      {{"l\nr\rt\t"}, "[\"l\\nr\\rt\\t\"]"},
      {{std::string("\x01\x08", 2)}, "[\"\\u0001\\b\"]"},
      {{"\x7F caf\xC3\xA9"}, "[\"\x7F caf\xC3\xA9\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJsonArray_(c.names), c.json);
}

}  // namespace
}  // namespace gc_test
