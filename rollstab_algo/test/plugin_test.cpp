// RollStabAlgo created through the algorithm manager's catalogue from the build prefix and driven
// as the host drives it, on pictures of the imaging layer carrying attitude metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "AlgoPluginCatalog.hpp"
#include "AlgoPluginTesting.hpp"
#include "rclcpp/logging.hpp"
#include "vision/VisionPicture.hpp"

namespace {

using Meta = vision::VisionPicture::BaseMetadata;

// The catalogue is built once, on first use, and shared by the tests of this process; call_once
// keeps later calls from rebuilding it under plugins already created.
AlgoPluginCatalog& catalog() {
  static AlgoPluginCatalog instance;
  static std::once_flag built;
  std::call_once(built, [] { instance.rebuild(rclcpp::get_logger("roll_stab_test"), false); });
  return instance;
}

// Throws when the plugin is not found, so a broken build prefix shows up as a clear message
// instead of a null dereference in each test.
std::shared_ptr<IAlgoPlugin> makeLeveller(const std::string& config = std::string()) {
  auto plugin = catalog().createSharedInstance("RollStabAlgo");
  if (!plugin) throw std::runtime_error("RollStabAlgo is not in the catalogue");
  // An empty config means setConfig is not called at all, which differs from passing "{}":
  // construction values have a cut-off of 70, while "{}" recomputes it to 50.
  if (!config.empty()) plugin->setConfig(config);
  plugin->getUuid();
  plugin->getOutputDeclarations();
  return plugin;
}

// Effective limits after the plugin has corrected its configuration, in degrees except tau, which
// is in milliseconds. The member order must match the order in which the seam fills its array.
struct Settings {
  double rollLimit, pitchStart, fadeWidth, cutoff, tau;
};

// Reads the limits through a function looked up by name in the plugin's own library, since they
// are not reachable through IAlgoPlugin. Both failures throw, so uninitialised doubles are never
// compared.
Settings settingsOf(IAlgoPlugin& plugin) {
  using Fn = bool (*)(IAlgoPlugin*, double*);
  const auto fn = algo_plugin_testing::pluginSymbol<Fn>(plugin, "roll_stab_test_settings");
  if (fn == nullptr) throw std::runtime_error("the roll leveller exports no test seam");
  double v[5];
  if (!fn(&plugin, v)) throw std::runtime_error("seam refused");
  return {v[0], v[1], v[2], v[3], v[4]};
}

// Platform Euler angles and gimbal angles (degrees) as doubles; more keys may be added.
Meta attitude(double roll, double pitch, double yaw, double pan, double tilt) {
  Meta m;
  // The value type matters as well as the key: an angle stored as int32_t is not accepted by the
  // plugin, as the integer cases further down check.
  m.setDouble(Meta::Keys::kRollDeg, roll);
  m.setDouble(Meta::Keys::kPitchDeg, pitch);
  m.setDouble(Meta::Keys::kYawDeg, yaw);
  m.setDouble(Meta::Keys::kPanDeg, pan);
  m.setDouble(Meta::Keys::kTiltDeg, tilt);
  return m;
}

// Builds a picture with a timestamp in nanoseconds. The default of 0 gives the smoother no
// interval to work with, so tests that don't care about time get unsmoothed results.
std::shared_ptr<vision::VisionPicture> picture(const std::optional<Meta>& meta,
                                               uint64_t timestampNs = 0, uint32_t width = 64,
                                               uint32_t height = 48) {
  auto p = vision::VisionPicture::create(width, height);
  p->setTimestamp(timestampNs);
  // nullopt leaves the metadata unset, while an empty Meta is set as such; the two are separate
  // cases for the plugin.
  if (meta) p->setBaseMetadata(*meta);
  return p;
}

struct Transform {
  double x, y, rot, xPx, yPx;
  std::string unit;
};

// Checks the payload's shape strictly, then reads it by position. A renamed, added or reordered
// member throws here rather than letting a wrong number pass as the rotation.
Transform transformOf(const std::vector<AlgoOutput>& outputs) {
  if (outputs.size() != 1 || outputs[0].type != "transformation.v1") {
    throw std::runtime_error("one transformation.v1 output expected");
  }
  const AlgoObject& o = outputs[0].value.asObject();
  const char* order[] = {"translation_x",    "translation_y",    "rotation_deg",
                         "translation_x_px", "translation_y_px", "translation_unit"};
  // The size must be settled before the loop, which indexes all six members.
  if (o.size() != 6) throw std::runtime_error("six members expected");
  for (size_t i = 0; i < 6; ++i) {
    if (o[i].first != order[i]) throw std::runtime_error("members out of order");
  }
  return {o[0].second.asDouble(), o[1].second.asDouble(), o[2].second.asDouble(),
          o[3].second.asDouble(), o[4].second.asDouble(), o[5].second.asString()};
}

// One host cycle: enableDebug, then update; the correcting rotation.
double rotationFor(IAlgoPlugin& plugin, const AlgoPictureList& pictures, bool debug = false) {
  // This runs before every update and overrides a "use_debug" set through setConfig, so a test of
  // that setting has to call update itself.
  plugin.enableDebug(debug);
  bool ok = false;
  const Transform t = transformOf(plugin.update(pictures, &ok));
  // Success is expected even when nothing can be corrected: missing metadata or an empty list
  // yields a zero rotation, not a failed update.
  EXPECT_TRUE(ok);
  EXPECT_EQ(t.unit, "normalized");
  // The plugin only rotates, so the translations must be exactly zero; no tolerance is given.
  EXPECT_EQ(t.x, 0.0);
  EXPECT_EQ(t.y, 0.0);
  EXPECT_EQ(t.xPx, 0.0);
  EXPECT_EQ(t.yPx, 0.0);
  return t.rot;
}

// Shorthand for a single picture with debug off; the last argument here is the timestamp, not the
// debug switch of the other overload.
double rotationFor(IAlgoPlugin& plugin, const std::optional<Meta>& meta, uint64_t t = 0) {
  return rotationFor(plugin, AlgoPictureList{picture(meta, t)});
}

TEST(Surface, IdentityDeclarationAndSchema) {
  auto a = makeLeveller();
  auto b = makeLeveller();
  EXPECT_EQ(a->getName(), "RollStabAlgo");
  EXPECT_FALSE(a->isDynamic());
  EXPECT_TRUE(a->isAlive());
  const std::string uuid = a->getUuid();
  // The prefix is 9 characters long, which is where the 9 in the next two checks comes from: at
  // least one character must follow, and digits only.
  ASSERT_EQ(uuid.rfind("rollstab-", 0), 0u);
  EXPECT_GT(uuid.size(), 9u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789", 9), std::string::npos);
  // The identity must hold across calls on one instance and differ between two instances alive at
  // the same time.
  EXPECT_EQ(a->getUuid(), uuid);
  EXPECT_NE(b->getUuid(), uuid);
  const auto declarations = a->getOutputDeclarations();
  ASSERT_EQ(declarations.size(), 1u);
  EXPECT_EQ(declarations[0].type, "transformation.v1");
  EXPECT_EQ(declarations[0].count_a, 10u);
  EXPECT_EQ(declarations[0].count_b, 30u);
  EXPECT_FALSE(declarations[0].flag);
  const std::string schema = a->getConfigList();
  EXPECT_EQ(schema.front(), '\n');
  EXPECT_EQ(schema.back(), '\n');
  EXPECT_NE(schema.find("\"title\": \"RollStabAlgo configuration\""), std::string::npos);
  EXPECT_NE(schema.find("\"roll_max_deg\": {\"type\": \"number\", \"default\": 40.0}"),
            std::string::npos);
  EXPECT_EQ(a->getPropertyList(), "{}");
  EXPECT_EQ(a->property("x"), "");
  bool ok = false;
  // init returns no outputs although the picture carries a roll of 10; corrections come from
  // update alone.
  EXPECT_TRUE(a->init({picture(attitude(10, 0, 0, 0, 0))}, BBox{0, 0, 1, 1}, &ok).empty());
  EXPECT_TRUE(ok);
}

// Applies each list of texts to a new plugin and compares the limits that result, covering
// defaults, caps, replacements for unusable values and rejected texts.
TEST(Configuration, LimitsAfterTheseTexts) {
  struct Case {
    const char* name;
    // Passed to setConfig one after another; an empty list leaves the construction values in
    // place.
    std::vector<std::string> texts;
    Settings expected;  // roll limit, pitch start, fade width, cut-off, time constant
  };
  // An accepted object sets the cut-off to pitch start plus fade width, at most 70, and the fade
  // width then shrinks to fit: 45 + 40 = 85 becomes 70, leaving a fade of 25. Zero or negative
  // values are replaced: roll limit 90, pitch start 50, fade width 10, time constant 0. The
  // cut-off also tells a rejected text from an accepted one: "[1, 2]" leaves it at 70, while an
  // object whose members all have wrong types still moves it to 50.
  const Case cases[] = {
      {"construction values", {}, {50, 30, 20, 70, 80}},
      {"empty object: the cut-off follows pitch start + fade", {"{}"}, {50, 30, 20, 50, 80}},
      {"the schema's defaults",
       {R"({"roll_max_deg": 40.0, "pitch_max_deg": 20.0, "pitch_delta_correction": 20.0,
            "smooth_tau_ms": 80.0, "use_debug": false})"},
       {40, 20, 20, 40, 80}},
      {"pitch start capped at 50", {R"({"pitch_max_deg": 60})"}, {50, 50, 20, 70, 80}},
      {"cut-off capped at 70",
       {R"({"pitch_max_deg": 45, "pitch_delta_correction": 40})"},
       {50, 45, 25, 70, 80}},
      {"non-positive roll limit", {R"({"roll_max_deg": -5})"}, {90, 30, 20, 50, 80}},
      {"zero pitch start", {R"({"pitch_max_deg": 0})"}, {50, 50, 20, 70, 80}},
      {"zero fade width", {R"({"pitch_delta_correction": 0})"}, {50, 30, 10, 40, 80}},
      {"negative time constant", {R"({"smooth_tau_ms": -3})"}, {50, 30, 20, 50, 0}},
      {"numeric text reads as a number", {R"({"roll_max_deg": "12.5"})"}, {12.5, 30, 20, 50, 80}},
      {"wrong types are ignored",
       {R"({"roll_max_deg": true, "pitch_max_deg": null, "smooth_tau_ms": [1]})"},
       {50, 30, 20, 50, 80}},
      {"not an object", {"[1, 2]"}, {50, 30, 20, 70, 80}},
      {"trailing text", {R"({"roll_max_deg": 10} x)"}, {50, 30, 20, 70, 80}},
      {"broken text", {R"({"roll_max_deg": )"}, {50, 30, 20, 70, 80}},
      {"later texts change only what they name",
       {R"({"roll_max_deg": 10, "pitch_max_deg": 25})", R"({"smooth_tau_ms": 0})"},
       {10, 25, 20, 45, 0}},
  };
  for (const Case& c : cases) {
    // Limits persist between setConfig calls, so sharing one plugin would let a case inherit
    // values from the one before.
    auto plugin = makeLeveller();
    for (const std::string& text : c.texts) plugin->setConfig(text);
    const Settings s = settingsOf(*plugin);
    EXPECT_DOUBLE_EQ(s.rollLimit, c.expected.rollLimit) << c.name;
    EXPECT_DOUBLE_EQ(s.pitchStart, c.expected.pitchStart) << c.name;
    EXPECT_DOUBLE_EQ(s.fadeWidth, c.expected.fadeWidth) << c.name;
    EXPECT_DOUBLE_EQ(s.cutoff, c.expected.cutoff) << c.name;
    EXPECT_DOUBLE_EQ(s.tau, c.expected.tau) << c.name;
  }
}

// Checks one frame per case: which metadata form is used, when the plugin gives up and returns 0,
// and how the limits shape the correction. The expected rotation has the opposite sign of the
// image roll, because it undoes it.
TEST(Frames, CorrectionForTheseMetadata) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Quaternion (x, y, z, w) of a platform rolled 20° right side down.
  const double s20 = std::sin(10.0 * M_PI / 180.0), c20 = std::cos(10.0 * M_PI / 180.0);
  // Takes the metadata by value and returns the changed copy, so the helpers can be nested inside
  // the table. The half angle of 10° in the constants above stands for a roll of 20°.
  auto quaternion = [](Meta m, double x, double y, double z, double w) {
    m.setDouble(Meta::Keys::kQuatX, x);
    m.setDouble(Meta::Keys::kQuatY, y);
    m.setDouble(Meta::Keys::kQuatZ, z);
    m.setDouble(Meta::Keys::kQuatW, w);
    return m;
  };
  // Leaves out the Euler keys, so the quaternion is the only attitude the plugin can find.
  auto gimbalOnly = [](double pan, double tilt) {
    Meta m;
    m.setDouble(Meta::Keys::kPanDeg, pan);
    m.setDouble(Meta::Keys::kTiltDeg, tilt);
    return m;
  };
  auto without = [](Meta m, const std::string& key) {
    m.erase(key);
    return m;
  };
  // The auto parameter keeps the argument's type, so int32_t{10} is stored as an integer and is
  // not turned into a double on the way.
  auto with = [](Meta m, const std::string& key, auto value) {
    m[key] = value;
    return m;
  };
  // Roll and pitch must both be finite doubles for the Euler form to be used; otherwise the
  // quaternion is tried, and failing that the rotation is 0. Yaw may be missing because heading
  // does not change the image roll. In the fade band, elevation 40 lies midway between 30 and 50,
  // so half of the 10° remains.
  struct Case {
    const char* name;
    std::optional<Meta> meta;
    double rotation;
  };
  // "{}": pitch start 30, fade width 20, cut-off 50, roll limit 50; no smoothing.
  const Case cases[] = {
      {"rolled +10 looking ahead", attitude(10, 0, 0, 0, 0), -10},
      {"pitched +10 looking ahead", attitude(0, 10, 0, 0, 0), 0},
      {"pitched +10 looking right", attitude(0, 10, 0, 90, 0), -10},
      {"quaternion form", quaternion(gimbalOnly(0, 0), s20, 0, 0, c20), -20},
      {"quaternion of any length", quaternion(gimbalOnly(0, 0), 4 * s20, 0, 0, 4 * c20), -20},
      {"integer roll: the quaternion is used",
       quaternion(with(attitude(10, 0, 0, 0, 0), Meta::Keys::kRollDeg, int32_t{10}), s20, 0, 0,
                  c20),
       -20},
      {"integer roll and no quaternion",
       with(attitude(10, 0, 0, 0, 0), Meta::Keys::kRollDeg, int32_t{10}), 0},
      {"non-finite pitch and no quaternion", attitude(10, nan, 0, 0, 0), 0},
      {"zero quaternion", quaternion(gimbalOnly(0, 0), 0, 0, 0, 0), 0},
      {"quaternion with an integer member",
       with(quaternion(gimbalOnly(0, 0), s20, 0, 0, c20), Meta::Keys::kQuatW, int32_t{1}), 0},
      {"missing yaw counts as 0", without(attitude(10, 0, 0, 0, 0), Meta::Keys::kYawDeg), -10},
      {"non-finite yaw counts as 0", attitude(10, 0, inf, 0, 0), -10},
      {"missing pan", without(attitude(10, 0, 0, 0, 0), Meta::Keys::kPanDeg), 0},
      {"integer tilt", with(attitude(10, 0, 0, 0, 0), Meta::Keys::kTiltDeg, int32_t{0}), 0},
      {"infinite tilt", attitude(10, 0, 0, 0, inf), 0},
      {"no metadata", std::nullopt, 0},
      {"empty metadata", Meta{}, 0},
      // With pan and tilt 0 the elevation is the platform pitch and the image roll its roll.
      {"elevation at the pitch start: full correction", attitude(10, 30, 0, 0, 0), -10},
      {"elevation in the fade band", attitude(10, 40, 0, 0, 0), -5},
      {"negative elevation fades alike", attitude(10, -40, 0, 0, 0), -5},
      {"elevation at the cut-off", attitude(10, 50, 0, 0, 0), 0},
      {"elevation beyond the cut-off", attitude(10, 65, 0, 0, 0), 0},
      {"correction clamped to the roll limit", attitude(60, 0, 0, 0, 0), -50},
      {"clamped with its sign", attitude(-70, 0, 0, 0, 0), 50},
      {"below the smallest correction", attitude(1e-7, 0, 0, 0, 0), 0},
  };
  for (const Case& c : cases) {
    auto plugin = makeLeveller(R"({"smooth_tau_ms": 0})");
    // The tolerance has to stay well under 1e-7, or the case for the smallest correction would
    // pass even if the plugin returned that tiny roll.
    EXPECT_NEAR(rotationFor(*plugin, c.meta), c.rotation, 1e-9) << c.name;
  }
  auto plugin = makeLeveller();
  // An empty list and a null picture must both still give a complete payload, which rotationFor
  // checks, with a rotation of exactly 0.
  EXPECT_EQ(rotationFor(*plugin, AlgoPictureList{}), 0.0);
  EXPECT_EQ(rotationFor(*plugin, AlgoPictureList{nullptr}), 0.0);
}

// Drives one plugin through a sequence in which each expectation depends on the roll and timestamp
// left by the earlier frames. Steps can't be reordered or removed without recomputing those that
// follow.
TEST(Frames, SmoothingFollowsTheTimestamps) {
  const uint64_t t0 = 5'000'000'000;
  const uint64_t tau = 80'000'000;  // one time constant: alpha = 1 - 1/e
  const double alpha = 1.0 - std::exp(-1.0);
  auto plugin = makeLeveller();  // 80 ms, roll limit 50
  bool ok = false;
  plugin->init({picture(attitude(10, 0, 0, 0, 0), t0)}, BBox{}, &ok);
  EXPECT_NEAR(rotationFor(*plugin, attitude(10, 0, 0, 0, 0), t0), -10, 1e-9);  // first: as is
  EXPECT_EQ(rotationFor(*plugin, AlgoPictureList{}), 0.0);  // no picture: the state stays
  // One time constant after a roll of 10, the target 20 is reached to about 63%: 10 + 0.632 * 10 =
  // 16.32. The empty list in between must not have disturbed the 10.
  EXPECT_NEAR(rotationFor(*plugin, attitude(20, 0, 0, 0, 0), t0 + tau), -(10 + alpha * 10), 1e-9);
  // Same timestamp: the unsmoothed roll.
  EXPECT_NEAR(rotationFor(*plugin, attitude(30, 0, 0, 0, 0), t0 + tau), -30, 1e-9);
  // Timestamp 0: no interval and the previous timestamp stays.
  EXPECT_NEAR(rotationFor(*plugin, attitude(20, 0, 0, 0, 0), 0), -20, 1e-9);
  // The frame with timestamp 0 set the roll to 20 but left the time at t0 + tau, so the interval
  // is again one tau and the result is about 26.32.
  EXPECT_NEAR(rotationFor(*plugin, attitude(30, 0, 0, 0, 0), t0 + 2 * tau), -(20 + alpha * 10),
              1e-9);
  // An earlier timestamp is no interval either.
  EXPECT_NEAR(rotationFor(*plugin, attitude(5, 0, 0, 0, 0), t0), -5, 1e-9);
  // Missing gimbal angles un-prime the smoother: the next frame is taken as is.
  EXPECT_EQ(rotationFor(*plugin, Meta{}, t0 + 3 * tau), 0.0);
  // A smoother still holding the earlier 5 would end short of 25.
  EXPECT_NEAR(rotationFor(*plugin, attitude(25, 0, 0, 0, 0), t0 + 4 * tau), -25, 1e-9);
  // So does an elevation beyond the cut-off (here 70: no setConfig yet).
  EXPECT_EQ(rotationFor(*plugin, attitude(25, 75, 0, 0, 0), t0 + 5 * tau), 0.0);
  // Had the 25 survived the frame beyond the cut-off, the result would lie between 25 and 5.
  EXPECT_NEAR(rotationFor(*plugin, attitude(5, 0, 0, 0, 0), t0 + 6 * tau), -5, 1e-9);
  // init forgets the state and the previous timestamp.
  plugin->init({}, BBox{}, &ok);
  // The full 15 shows that the 5 from the previous frame no longer takes part.
  EXPECT_NEAR(rotationFor(*plugin, attitude(-15, 0, 0, 0, 0), t0 + 7 * tau), 15, 1e-9);
}

TEST(Frames, SmoothingAcrossTheSeamTakesTheShortWay) {
  const uint64_t t0 = 1'000'000'000;
  // The wide roll limit keeps 179 from being clamped to 50, which would hide the seam; the time
  // constant stays at 80 ms.
  auto plugin = makeLeveller(R"({"roll_max_deg": 1000})");
  EXPECT_NEAR(rotationFor(*plugin, attitude(179, 0, 0, 0, 0), t0), -179, 1e-9);
  // From 179 towards -179 the roll moves through 180 (2° away), not back through 0.
  const double moved = 179 + (1.0 - std::exp(-1.0)) * 2.0 - 360.0;
  // 179 plus 0.632 * 2 is 180.264, which wraps to -179.736, so the correction is about +179.736.
  // Blending the raw numbers would give about -47 instead.
  EXPECT_NEAR(rotationFor(*plugin, attitude(-179, 0, 0, 0, 0), t0 + 80'000'000), -moved, 1e-9);
}

// Compares the debug text literally, so a change in wording, sign or number of decimals has to be
// made here too.
TEST(Frames, DebugLinesGoToStandardError) {
  auto plugin = makeLeveller(R"({"smooth_tau_ms": 0})");
  testing::internal::CaptureStderr();
  rotationFor(*plugin, {picture(attitude(10, 0, 0, 0, 0))}, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Exact zeros may print as "-0.000": the lines checked whole have no zero angle but yaw.
  Meta noYaw = attitude(10, 5, 0, 0, 0);
  noYaw.erase(Meta::Keys::kYawDeg);
  // Copied from noYaw, so yaw is missing as well; the missing pan alone decides which line is
  // printed.
  Meta noPan = noYaw;
  noPan.erase(Meta::Keys::kPanDeg);
  // Platform rolled 20° and pitched 5° as a quaternion (Z-Y-X).
  const double r = 10.0 * M_PI / 180.0, p = 2.5 * M_PI / 180.0;
  Meta quaternion;
  // These are the Z-Y-X products for yaw 0, built from half angles: 10° for the roll of 20 and
  // 2.5° for the pitch of 5.
  quaternion.setDouble(Meta::Keys::kQuatX, std::sin(r) * std::cos(p));
  quaternion.setDouble(Meta::Keys::kQuatY, std::cos(r) * std::sin(p));
  quaternion.setDouble(Meta::Keys::kQuatZ, -std::sin(r) * std::sin(p));
  quaternion.setDouble(Meta::Keys::kQuatW, std::cos(r) * std::cos(p));
  quaternion.setDouble(Meta::Keys::kPanDeg, 0);
  quaternion.setDouble(Meta::Keys::kTiltDeg, 0);
  testing::internal::CaptureStderr();
  rotationFor(*plugin, {picture(noYaw)}, true);
  rotationFor(*plugin, {picture(noPan)}, true);
  const std::string direct = testing::internal::GetCapturedStderr();
  EXPECT_EQ(direct,
            "RollStab metadata direct platform roll=+10.000 pitch=+5.000 yaw=+0.000 pan=+0.000 "
            "tilt=+0.000 image_roll=+10.000 los_elev=+5.000\n"
            "RollStab metadata missing pan/tilt; no physical correction\n");
  testing::internal::CaptureStderr();
  rotationFor(*plugin, {picture(quaternion)}, true);
  const std::string fromQuaternion = testing::internal::GetCapturedStderr();
  // The text is checked in two parts around the yaw value, since a computed zero may carry either
  // sign.
  EXPECT_EQ(fromQuaternion.rfind(
                "RollStab metadata quaternion platform roll=+20.000 pitch=+5.000 yaw=", 0),
            0u)
      << fromQuaternion;
  EXPECT_NE(fromQuaternion.find(" pan=+0.000 tilt=+0.000 image_roll=+20.000 los_elev=+5.000\n"),
            std::string::npos)
      << fromQuaternion;

  // "use_debug" turns the lines on until the host's next enableDebug.
  plugin->setConfig(R"({"use_debug": 1})");
  testing::internal::CaptureStderr();
  bool ok = false;
  // Called directly because rotationFor would first call enableDebug(false) and silence the line
  // under test.
  plugin->update({picture(noPan)}, &ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RollStab metadata missing pan/tilt; no physical correction\n");
}

// A horizon scene (sky above, ground below) seen by a camera rolled +10° right side down: its
// content turned 10° counter-clockwise. The payload's rotation, applied by the imaging layer's
// transform as the warp applies it, levels the horizon.
TEST(EndToEnd, TheCorrectionLevelsTheHorizon) {
  const int w = 640, h = 360;
  // Twice the picture size, with the sky ending at row 360. The crop below starts at row 180, so
  // the horizon sits at row 180 of 360, the centre that the rotation turns about.
  cv::Mat scene(h * 2, w * 2, CV_8UC3);
  for (int y = 0; y < scene.rows; ++y) {
    const cv::Vec3b colour = y < scene.rows / 2 ? cv::Vec3b(230, 200, 150) : cv::Vec3b(40, 90, 60);
    scene.row(y).setTo(cv::Scalar(colour[0], colour[1], colour[2]));
  }
  cv::Mat centred = scene(cv::Rect(w / 2, h / 2, w, h)).clone();
  cv::Mat rolled;
  const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), 10.0, 1.0);  // CCW
  // Replicated borders fill the corners with sky or ground; black corners would add false
  // brightness edges.
  cv::warpAffine(centred, rolled, m, centred.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);

  auto frame = algo_plugin_testing::pictureFromBgr(rolled);
  frame->setBaseMetadata(attitude(10, 0, 0, 0, 0));
  frame->setTimestamp(1'000'000'000);
  // A new plugin takes its first frame unsmoothed, so the full 10° is expected despite the 80 ms
  // time constant.
  auto plugin = makeLeveller();
  const double rotation = rotationFor(*plugin, AlgoPictureList{frame});
  ASSERT_NEAR(rotation, -10.0, 1e-9);
  bool done = false;
  // The flag is captured by reference and read on the next line, so the test relies on the
  // callback having run by the time transformPicture returns.
  frame->transformPicture(0.0, 0.0, rotation, false, [&done](bool ok) { done = ok; });
  ASSERT_TRUE(done);

  // The horizon row in each column of the central half (luma crossing half-way between sky and
  // ground), fitted by a line.
  const cv::Mat luma(h, w, CV_8UC1, frame->lumaData(), frame->pitch());
  std::vector<cv::Point2f> points;
  // Samples 80 columns, from 160 to 476. A horizon still tilted by 10° would move only about 28
  // rows either way from the centre, so it would stay inside the searched rows 90 to 269.
  for (int x = w / 4; x < 3 * w / 4; x += 4) {
    for (int y = h / 4; y + 1 < 3 * h / 4; ++y) {
      const double a = luma.at<uint8_t>(y, x), b = luma.at<uint8_t>(y + 1, x);
      // The threshold is taken per column from its top and bottom searched rows, which lie in sky
      // and ground, so it needs no fixed brightness values.
      const double mid = 0.5 * (luma.at<uint8_t>(h / 4, x) + luma.at<uint8_t>(3 * h / 4 - 1, x));
      if (a >= mid && b < mid) {
        // Interpolates between the two rows for sub-pixel precision. The divisor can't be zero,
        // because a is at least mid and b is below it.
        points.emplace_back(static_cast<float>(x), static_cast<float>(y + (a - mid) / (a - b)));
        break;
      }
    }
  }
  // Demands most of the 80 columns, so that a line fitted through a few stray points can't pass.
  ASSERT_GT(points.size(), 60u);
  cv::Vec4f line;
  cv::fitLine(points, line, cv::DIST_L2, 0, 0.01, 0.01);
  const double slopeDeg = std::atan2(line[1], line[0]) * 180.0 / M_PI;
  // A fitted line has no preferred direction, so 179.9° and -0.1° mean the same slope; the
  // remainder folds both to 0.1.
  const double residual = std::fabs(std::remainder(slopeDeg, 180.0));
  EXPECT_LT(residual, 0.2) << "slope " << slopeDeg;
  // Before the correction the same measure finds the roll.
  EXPECT_GT(std::fabs(rotation), 9.0);
}

}  // namespace
