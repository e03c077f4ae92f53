// The UTC synchroniser on a hand-driven steady clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image_metadata/UtcTimeSync.hpp"

using image_metadata::UtcTimeSync;
using Outcome = UtcTimeSync::Outcome;
using Source = UtcTimeSync::TimeSource;
using namespace std::chrono_literals;

namespace {

// 2024-01-01T00:00:00Z.
constexpr uint64_t kTimeUs = 1704067200ULL * 1000000ULL;
constexpr uint64_t kTimeMs = kTimeUs / 1000;

class TimeSyncTest : public ::testing::Test {
 protected:
  std::shared_ptr<UtcTimeSync::Config> config = std::make_shared<UtcTimeSync::Config>();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::pair<std::string, std::string>> logs;
  UtcTimeSync sync{
      config,
      [this](const std::string& level, const std::string& text) { logs.emplace_back(level, text); },
      [this] { return now; }};
};

TEST_F(TimeSyncTest, TimesBefore2000AreIgnoredFromBothSources) {
  struct Case {
    uint64_t value;
    Source source;
  };
  const Case cases[] = {
      {0, Source::Gnss},
      {UtcTimeSync::kEarliestValidUsec - 1, Source::Gnss},
      {0, Source::GroundControl},
      {UtcTimeSync::kEarliestValidUsec / 1000 - 1, Source::GroundControl},
      // Milliseconds that overflow once turned into microseconds.
      {std::numeric_limits<uint64_t>::max(), Source::GroundControl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync.processTimeUpdate(c.value, c.source).outcome, Outcome::Rejected) << c.value;
  }
  EXPECT_FALSE(sync.hasEpochSync());
  EXPECT_EQ(sync.getTimestampUsec(), 0u);

  // The earliest valid time is taken.
  EXPECT_EQ(sync.processTimeUpdate(UtcTimeSync::kEarliestValidUsec, Source::Gnss).outcome,
            Outcome::EpochSet);
  EXPECT_EQ(sync.getTimestampUsec(), UtcTimeSync::kEarliestValidUsec);
}

TEST_F(TimeSyncTest, RepeatedRefusalsOfOneSourceAreLoggedOnce) {
  for (int i = 0; i < 5; ++i) sync.processTimeUpdate(0, Source::Gnss);
  sync.processTimeUpdate(0, Source::GroundControl);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].first, "warning");
  EXPECT_NE(logs[0].second.find("GNSS time 0 ignored"), std::string::npos) << logs[0].second;
  sync.processTimeUpdate(kTimeUs, Source::Gnss);
  sync.processTimeUpdate(0, Source::Gnss);  // refused again after a good one: logged again
  EXPECT_EQ(logs.size(), 4u);
}

TEST_F(TimeSyncTest, FirstValidUpdateSetsTheEpochAndTheClockRunsOnSteadyTime) {
  const auto result = sync.processTimeUpdate(kTimeMs, Source::GroundControl);
  EXPECT_EQ(result.outcome, Outcome::EpochSet);
  EXPECT_FALSE(result.text.empty());
  ASSERT_TRUE(sync.hasEpochSync());
  EXPECT_EQ(sync.getTimestampUsec(), kTimeUs);  // milliseconds became microseconds
  now += 2500ms;
  EXPECT_EQ(sync.getTimestampUsec(), kTimeUs + 2500000u);
}

TEST_F(TimeSyncTest, LaterUpdatesReanchorOnlyBeyondTheThreshold) {
  sync.processTimeUpdate(kTimeUs, Source::Gnss);
  now += 10s;
  const uint64_t running = kTimeUs + 10000000u;

  // 9.999999 s late: within the default 10 s.
  EXPECT_EQ(sync.processTimeUpdate(running - 9999999u, Source::Gnss).outcome, Outcome::Kept);
  EXPECT_EQ(sync.getTimestampUsec(), running);
  // Exactly at the threshold: kept (only more than the threshold moves it).
  EXPECT_EQ(sync.processTimeUpdate((running + 10000000u) / 1000, Source::GroundControl).outcome,
            Outcome::Kept);
  // Beyond it, either way.
  EXPECT_EQ(sync.processTimeUpdate(running + 10000001u, Source::Gnss).outcome, Outcome::Reanchored);
  EXPECT_EQ(sync.getTimestampUsec(), running + 10000001u);
  EXPECT_EQ(sync.processTimeUpdate(running - 20000000u, Source::Gnss).outcome, Outcome::Reanchored);
  EXPECT_EQ(sync.getTimestampUsec(), running - 20000000u);
}

TEST_F(TimeSyncTest, ThresholdIsReadFromTheSharedConfigurationAtEachUpdate) {
  sync.processTimeUpdate(kTimeUs, Source::Gnss);
  config->min_delta_threshold_sec = 1.0;
  EXPECT_EQ(sync.processTimeUpdate(kTimeUs + 2000000u, Source::Gnss).outcome, Outcome::Reanchored);

  // Negative or not a number counts as 0: any difference moves the reference.
  for (double threshold : {-5.0, std::nan("")}) {
    config->min_delta_threshold_sec = threshold;
    const uint64_t current = sync.getTimestampUsec();
    EXPECT_EQ(sync.processTimeUpdate(current, Source::Gnss).outcome, Outcome::Kept);
    EXPECT_EQ(sync.processTimeUpdate(current + 1, Source::Gnss).outcome, Outcome::Reanchored);
  }
}

TEST_F(TimeSyncTest, ClockSaturatesInsteadOfWrapping) {
  const uint64_t nearEnd = std::numeric_limits<uint64_t>::max() - 10;
  sync.processTimeUpdate(nearEnd, Source::Gnss);
  now += 1s;
  EXPECT_EQ(sync.getTimestampUsec(), std::numeric_limits<uint64_t>::max());
}

}  // namespace
