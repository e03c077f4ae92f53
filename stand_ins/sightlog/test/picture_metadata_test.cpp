// The picture metadata built from a store: fixed keys, kinds, per-camera values.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_metadata/PictureMetadata.hpp"

using namespace image_metadata;
using Keys = vision::VisionPicture::BaseMetadata::Keys;

namespace {

// Only the value is set, with no samples and no times. Such an entry has no age, so a capture time
// cannot make it too old.
void put(MetadataStore& store, const std::string& name, const SwAny& value) {
  store.entries[SwString(name)].value = value;
}

// The names with @ test the choice per camera. The part after @ is compared as a whole, so camera
// 1 must get 12.25 and not the 1.0 of camera 10.
TEST(PictureMetadata, FixedKeysStoredValuesAndTheCameraOwnValueWins) {
  MetadataStore store;
  put(store, "pan_deg", SwAny(12.5));
  put(store, "hfov_deg", SwAny(90.0));     // every camera
  put(store, "hfov_deg@0", SwAny(45.5));   // camera 0 only
  put(store, "hfov_deg@1", SwAny(12.25));  // camera 1 only
  put(store, "hfov_deg@10", SwAny(1.0));   // camera 10: not a suffix match for camera 1
  // The held type has to suit the key: int for the satellite count, unsigned long long for the
  // laser code, as the getters below ask for exactly these kinds.
  put(store, "nav_sat_count", SwAny(9));
  put(store, "laser_prf_code", SwAny(1511ULL));
  put(store, "serial_number", SwAny(std::string("SN-42")));

  const auto cam1 =
      metadata::buildPictureBaseMetadata(store, std::nullopt, 1, "/camera1", 1920, 1080);
  EXPECT_EQ(cam1.getString(Keys::kSourceNs), "/camera1");
  EXPECT_EQ(cam1.getString(Keys::kCameraName), "/camera1");
  EXPECT_EQ(cam1.getInt32(Keys::kCameraIndex), 1);
  // Without a UTC time the key is left out altogether; a zero would read as a real date.
  EXPECT_EQ(cam1.count(Keys::kUtcTimestampUs), 0u);
  EXPECT_EQ(cam1.getDouble(Keys::kHfovDeg), 12.25);
  EXPECT_EQ(cam1.getDouble(Keys::kPanDeg), 12.5);
  EXPECT_EQ(cam1.getInt32(Keys::kNavSatCount), 9);
  EXPECT_EQ(cam1.getUInt64(Keys::kLaserPrfCode), 1511u);
  EXPECT_EQ(cam1.getString(Keys::kSerialNumber), "SN-42");
  // Three keys come from the call (source, camera name, camera index) and five from the store. The
  // four hfov entries give one key between them, and the suffixed names must not show up as keys
  // of their own.
  EXPECT_EQ(cam1.size(), 8u);

  const auto cam0 =
      metadata::buildPictureBaseMetadata(store, 1704067200000000ULL, 0, "/camera0", 640, 480);
  EXPECT_EQ(cam0.getDouble(Keys::kHfovDeg), 45.5);
  EXPECT_EQ(cam0.getUInt64(Keys::kUtcTimestampUs), 1704067200000000ULL);

  // A camera without a value of its own gets the value of every camera.
  const auto cam2 =
      metadata::buildPictureBaseMetadata(store, std::nullopt, 2, "/camera2", 640, 480);
  EXPECT_EQ(cam2.getDouble(Keys::kHfovDeg), 90.0);

  // An empty store still names the picture.
  const auto bare =
      metadata::buildPictureBaseMetadata(MetadataStore{}, std::nullopt, 0, "/camera0", 2, 2);
  EXPECT_EQ(bare.size(), 3u);
}

}  // namespace

namespace {

// Nanoseconds in a millisecond. The cases are written in milliseconds and the code under test
// counts in nanoseconds.
constexpr int64_t kMs = 1'000'000;

// Reports must be given in rising time order: samples are appended as they come, and value ends up
// as that of the last one, which stands for the newest. No wait is set here; a test that needs one
// adds it.
MetadataStore::Entry reported(Interpolation how, std::vector<std::pair<int64_t, double>> reports,
                              int64_t maxAgeMs = 200, int64_t extrapolateMs = 60) {
  MetadataStore::Entry e;
  e.interpolation = how;
  e.maxAgeNs = maxAgeMs * kMs;
  e.maxExtrapolationNs = extrapolateMs * kMs;
  for (const auto& [ms, v] : reports) {
    e.samples.push_back({ms * kMs, SwAny(v), v});
    e.value = SwAny(v);
  }
  return e;
}

TEST(PictureMetadata, EachValueIsTakenAtTheCaptureTimeAndNeverOlderThanItsLimit) {
  const auto linear = reported(Interpolation::Linear, {{0, 10.0}, {50, 20.0}});
  // From 170 to -170 is 20 degrees across 180, not 340 the other way. That is 400 degrees per
  // second.
  const auto angle = reported(Interpolation::Angle, {{0, 170.0}, {50, -170.0}});
  const auto step = reported(Interpolation::Step, {{0, 10.0}, {50, 20.0}}, 200, 0);
  // The gap of 500 ms is longer than the age limit of 200 ms, so the two reports must not be
  // joined by a line.
  const auto silence = reported(Interpolation::Linear, {{0, 0.0}, {500, 50.0}});
  const auto wide = reported(Interpolation::Linear, {{0, 10.0}, {100, 20.0}});
  // Two reports 2 ms apart give a slope of 5000 per second. Carried on for the full 60 ms it would
  // add 300; held to their spacing it adds 10.
  const auto bunched = reported(Interpolation::Linear, {{0, 10.0}, {2, 20.0}});
  struct Case {
    const char* what;
    const MetadataStore::Entry* entry;
    int64_t captureMs;
    std::optional<double> value;  // nothing: left out
    // Empty means that the rate is not checked in this case, not that there must be none.
    std::optional<double> rate;
  };
  // The slope of linear is 0.2 per ms: at 80 it gives 20 + 30 x 0.2 = 26, and at 150 the carry
  // stops after 50 ms at 30. For wide the spacing is 100 ms, so the 60 ms bound applies first: 20
  // + 60 x 0.1 = 26. At 251 the newest report is 201 ms old, just past the limit of 200. In
  // silence, 450 lies 50 ms before the next report and may take it, while 400 lies 100 ms before
  // it and may not.
  const Case cases[] = {
      {"between two reports", &linear, 10, 12.0, 200.0},
      {"on a report", &linear, 50, 20.0, std::nullopt},
      {"the short way across 180", &angle, 25, -180.0, 400.0},
      {"after the newest, along the slope", &linear, 80, 26.0, 200.0},
      {"after the newest, no further than their spacing (50 ms)", &linear, 150, 30.0, 200.0},
      {"older than the age limit", &linear, 251, std::nullopt, std::nullopt},
      {"after the newest, no further than the bound (60 ms)", &wide, 250, 26.0, 100.0},
      {"reports that came bunched are carried no further than their spacing", &bunched, 40, 30.0,
       5000.0},
      {"before the first report: the nearest", &linear, -10, 10.0, std::nullopt},
      {"long before the first report", &linear, -300, std::nullopt, std::nullopt},
      {"a step value: the report in force", &step, 40, 10.0, std::nullopt},
      {"a step value is not carried forward", &step, 90, 20.0, std::nullopt},
      {"a step value older than its limit", &step, 251, std::nullopt, std::nullopt},
      {"no interpolation across a silence", &silence, 250, std::nullopt, std::nullopt},
      {"after a silence, the next report within the bound", &silence, 450, 50.0, std::nullopt},
      {"after a silence, no later report beyond the bound", &silence, 400, std::nullopt,
       std::nullopt},
      {"a step value is not taken from a later report", &step, -10, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto at = metadata::valueAtCapture(*c.entry, c.captureMs * kMs);
    // On a report the next one brackets it: the rate of the segment it starts is known.
    ASSERT_EQ(at.has_value(), c.value.has_value()) << c.what;
    // The line above has already matched presence with expectation, so an empty result here is a
    // correct one and has nothing more to compare.
    if (!at) continue;
    EXPECT_NEAR(at->value.get<double>(), *c.value, 1e-9) << c.what;
    if (c.rate) {
      ASSERT_TRUE(at->ratePerSecond) << c.what;
      EXPECT_NEAR(*at->ratePerSecond, *c.rate, 1e-9) << c.what;
    }
  }
}

// A straight line between two reports would smear a stop or start over the whole gap. Where the
// motions before and after are known, each is carried into the gap and the turn is put where they
// meet.
TEST(PictureMetadata, AMotionThatStartsOrStopsBetweenReportsTurnsWhereItChanged) {
  // Steady motions of 0.1 per ms (a zoom, a slew) that change between the reports at 20 and 40.
  const auto stops = reported(Interpolation::Linear, {{0, 10.0}, {20, 12.0}, {40, 13.0}});
  const auto stopsSeen = reported(Interpolation::Linear, {{0, 10}, {20, 12}, {40, 13}, {60, 13}});
  const auto starts = reported(Interpolation::Linear, {{0, 10}, {20, 10}, {40, 11}, {60, 13}});
  // Without a report after 40 the speed after the start is unknown, so the line stays straight: 10
  // + 5/20 = 10.25, at 50 per second.
  const auto startsUnseen = reported(Interpolation::Linear, {{0, 10}, {20, 10}, {40, 11}});
  const auto turns = reported(Interpolation::Linear, {{0, 10}, {20, 12}, {40, 11}, {60, 9}});
  const auto steady = reported(Interpolation::Linear, {{0, 10}, {20, 12}, {40, 14}, {60, 16}});
  const auto across = reported(Interpolation::Angle, {{0, 170.0}, {20, 178.0}, {40, -178.0}});
  struct Case {
    const char* what;
    const MetadataStore::Entry* entry;
    int64_t captureMs;
    double value;
    double rate;
  };
  // For stops, 12 rising by 0.1 per ms reaches 13 after 10 ms, so the motion ends at 30. For
  // starts, 11 traced back at 0.1 per ms reaches 10 at 30. For turns, the rise from 12 and the
  // fall to 11 meet at 25 with 12.5. For across, 0.4 per ms covers the 4 degrees from 178 to -178
  // in 10 ms, again at 30.
  const Case cases[] = {
      {"stopped at 30: still moving at 25", &stops, 25, 12.5, 100.0},
      {"stopped at 30: at rest at 35", &stops, 35, 13.0, 0.0},
      {"stopped, the report after seen", &stopsSeen, 35, 13.0, 0.0},
      {"started at 30: still at rest at 25", &starts, 25, 10.0, 0.0},
      {"started at 30: moving at 35", &starts, 35, 10.5, 100.0},
      {"a start without the report after: the straight line", &startsUnseen, 25, 10.25, 50.0},
      {"turned back at 25", &turns, 25, 12.5, 100.0},
      {"turned back at 25, on the way back", &turns, 35, 11.5, -100.0},
      {"no change: the straight line", &steady, 30, 13.0, 100.0},
      {"stopped across 180", &across, 35, -178.0, 0.0},
  };
  for (const Case& c : cases) {
    const auto at = metadata::valueAtCapture(*c.entry, c.captureMs * kMs);
    ASSERT_TRUE(at) << c.what;
    EXPECT_NEAR(at->value.get<double>(), c.value, 1e-9) << c.what;
    ASSERT_TRUE(at->ratePerSecond) << c.what;
    EXPECT_NEAR(*at->ratePerSecond, c.rate, 1e-9) << c.what;
  }
}

// A deadline is the capture time plus the entry's wait, and there is one only while a further
// report could still improve the value.
TEST(PictureMetadata, APictureWaitsForTheReportsThatPlaceIt) {
  auto moving = reported(Interpolation::Linear, {{0, 10.0}, {20, 12.0}});
  auto start = reported(Interpolation::Linear, {{0, 10.0}, {20, 10.0}, {40, 11.0}});
  auto started = reported(Interpolation::Linear, {{0, 10}, {20, 10}, {40, 11}, {60, 13}});
  auto step = reported(Interpolation::Step, {{0, 10.0}, {20, 12.0}}, 200, 0);
  auto never = reported(Interpolation::Linear, {{0, 10.0}, {20, 12.0}});
  // The entry never is left out on purpose: it has the same reports as moving, so the wait alone
  // makes the difference.
  for (auto* e : {&moving, &start, &started, &step}) e->maxWaitNs = 60 * kMs;
  struct Case {
    const char* what;
    const MetadataStore::Entry* entry;
    int64_t captureMs;
    std::optional<int64_t> untilMs;
  };
  // 25 + 60 = 85 and 30 + 60 = 90. At 221 the newest report is 201 ms old, so the source counts as
  // silent and holding the picture would only delay it. For start, the reports on both sides are
  // there, but the time of setting off needs the speed after 40.
  const Case cases[] = {
      {"after the newest report: for the next one", &moving, 25, 85},
      {"between two reports", &moving, 15, std::nullopt},
      {"the newest report older than the age limit: a silent source", &moving, 221, std::nullopt},
      {"set off from rest between the two around it: for the one after", &start, 30, 90},
      {"set off from rest, the report after at hand", &started, 30, std::nullopt},
      {"a step value", &step, 25, std::nullopt},
      {"an entry without a wait", &never, 25, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto until = metadata::reportWaitDeadline(*c.entry, c.captureMs * kMs);
    ASSERT_EQ(until.has_value(), c.untilMs.has_value()) << c.what;
    if (until) {
      EXPECT_EQ(*until, *c.untilMs * kMs) << c.what;
    }
  }
  // The store's: the latest of this camera's values and those of every camera.
  MetadataStore store;
  store.entries["pan_deg"] = moving;
  store.entries["hfov_deg@1"] = start;
  // The longer wait makes the two deadlines differ at 30 ms: 110 for hfov_deg@1 and 90 for
  // pan_deg. Camera 1 takes the later one; camera 0 does not see the entry of camera 1 and gets
  // 90. At 15 ms pan_deg lies between its reports and asks for no wait.
  store.entries["hfov_deg@1"].maxWaitNs = 80 * kMs;
  EXPECT_EQ(metadata::reportWaitDeadline(store, 1, 30 * kMs), 110 * kMs);
  EXPECT_EQ(metadata::reportWaitDeadline(store, 0, 30 * kMs), 90 * kMs);
  EXPECT_EQ(metadata::reportWaitDeadline(store, 0, 15 * kMs), std::nullopt);
}

TEST(PictureMetadata, AValueTooOldIsWithheldWithItsRateAndTheCameraValueStillWins) {
  MetadataStore store;
  auto pan = reported(Interpolation::Angle, {{0, 10.0}, {50, 20.0}});
  // The rate has no entry of its own in the store. It is derived from the pan reports, (20 - 10) /
  // 50 ms = 200 per second, and so must vanish together with them.
  pan.rateKey = "azimuth_rate_dps";
  store.entries[SwString("pan_deg")] = pan;
  store.entries[SwString("hfov_deg@0")] = reported(Interpolation::Linear, {{0, 30.0}, {50, 20.0}});
  // A single report with an age limit of 1000 ms: at a capture time of 400 ms it is still valid,
  // whereas the camera's own entry, 350 ms past its last report, is beyond its 200.
  store.entries[SwString("hfov_deg")] = reported(Interpolation::Linear, {{0, 60.0}}, 1000, 0);
  put(store, "serial_number", SwAny(std::string("SN-42")));  // filled by hand: no time

  std::vector<std::string> withheld;
  const auto fresh = metadata::buildPictureBaseMetadata(store, std::nullopt, 0, "/camera0", 4, 4,
                                                        25 * kMs, &withheld);
  EXPECT_TRUE(withheld.empty());
  EXPECT_DOUBLE_EQ(fresh.getDouble(Keys::kPanDeg).value_or(0), 15.0);
  EXPECT_DOUBLE_EQ(fresh.getDouble(Keys::kAzimuthRateDps).value_or(0), 200.0);
  EXPECT_DOUBLE_EQ(fresh.getDouble(Keys::kHfovDeg).value_or(0), 25.0);

  const auto stale = metadata::buildPictureBaseMetadata(store, std::nullopt, 0, "/camera0", 4, 4,
                                                        400 * kMs, &withheld);
  EXPECT_EQ(stale.count(Keys::kPanDeg), 0u);
  EXPECT_EQ(stale.count(Keys::kAzimuthRateDps), 0u);
  // Camera 0's own field of view is too old; the value of every camera is not.
  EXPECT_DOUBLE_EQ(stale.getDouble(Keys::kHfovDeg).value_or(0), 60.0);
  EXPECT_EQ(stale.getString(Keys::kSerialNumber), "SN-42");
  // The list is sorted because its order is not part of what is checked. hfov_deg must not be in
  // it: the camera's own value was too old, but the key was still filled from the common one.
  std::sort(withheld.begin(), withheld.end());
  EXPECT_EQ(withheld, (std::vector<std::string>{"azimuth_rate_dps", "pan_deg"}));

  // Without a capture time the newest reports stand, as of old.
  const auto untimed = metadata::buildPictureBaseMetadata(store, std::nullopt, 0, "/camera0", 4, 4);
  // This is the last report as it came, with neither the age limit nor any interpolation applied.
  EXPECT_DOUBLE_EQ(untimed.getDouble(Keys::kPanDeg).value_or(0), 20.0);
}

}  // namespace
