// Status streams with a hand-driven timer and clock.
#include <gtest/gtest.h>

#include <map>

#include "device_linker/stream_service.hpp"

using device_linker::StreamMode;
using std::chrono::milliseconds;

namespace {

// A host whose timer fires only when the test says so and whose clock the test moves.
class ManualHost : public StreamService::Host {
 public:
  // The flag is all the state there is: cancel and reset only flip it, and runFor reads it before
  // each tick. Period and callback are public so that a test can check the one and wrap the other.
  class ManualTimer : public StreamService::Timer {
   public:
    explicit ManualTimer(milliseconds p, std::function<void()> cb)
        : period(p), callback(std::move(cb)) {}
    void cancel() override { canceled = true; }
    void reset() override { canceled = false; }
    bool isCanceled() const override { return canceled; }
    milliseconds period;
    std::function<void()> callback;
    bool canceled = false;
  };

  // Only the newest timer is kept in the host, so after a re-creation the tests look at the
  // replacement and runFor drives that one.
  std::shared_ptr<StreamService::Timer> createTimer(milliseconds period,
                                                    std::function<void()> cb) override {
    ++created;
    timer = std::make_shared<ManualTimer>(period, std::move(cb));
    return timer;
  }
  StreamService::Clock::time_point now() override { return clock; }
  void warn(const std::string& text) override { warnings.push_back(text); }

  // Advances the clock tick by tick, firing the timer while it runs.
  void runFor(milliseconds d) {
    const auto end = clock + d;
    while (timer && !timer->canceled && clock + timer->period <= end) {
      clock += timer->period;
      timer->callback();
    }
    // Covers the rest that is shorter than a period, and the whole span when no timer runs: with a
    // 20 ms period, runFor(50) ticks at 20 and 40 and leaves the clock at 50.
    clock = end;
  }

  StreamService::Clock::time_point clock =
      StreamService::Clock::time_point() + std::chrono::hours(1);
  std::shared_ptr<ManualTimer> timer;
  int created = 0;
  std::vector<std::string> warnings;
};

struct Fixture {
  // Members are built in this order, and the service takes a reference to the host and callbacks
  // that use the two members below, so it has to stay last. The callback also holds this, so a
  // Fixture must not be copied or moved.
  ManualHost host;
  std::vector<std::pair<int, int>> published;
  bool publishResult = true;
  StreamService service{host,
                        [this](uint8_t c, uint8_t s) {
                          // Recorded before the result is returned, so a publish that is refused
                          // still appears in the list.
                          published.emplace_back(c, s);
                          return publishResult;
                        },
                        [](uint8_t c, uint8_t s) { return c != 0x30 && s >= 0x80; }, 20, 60000};
};

}  // namespace

// Results read as 0 for refused, 1 for accepted with nothing to change and 2 for changed. The
// cases share one service and build on each other, so their order matters. Class 0x100 cut to a
// byte would be class 0, which the fixture's predicate accepts, so that refusal depends on
// checking the full value. Period 0 passes for a triggered stream although the minimum is 20.
TEST(StreamService, ConfigureRemoveAndReadOnlyRules) {
  Fixture f;
  StreamService& s = f.service;
  struct Case {
    std::function<int()> call;
    int result;
    const char* what;
  } cases[] = {
      {[&] { return s.configure(0x10, 0x81, 10, StreamMode::Periodic); }, 0, "below the minimum"},
      {[&] { return s.configure(0x10, 0x81, 20, StreamMode::Periodic); }, 2, "accepted"},
      {[&] { return s.configure(0x10, 0x81, 20, StreamMode::Periodic); }, 1, "same again"},
      {[&] { return s.configure(0x10, 0x81, 60001, StreamMode::Periodic); }, 0,
       "above the maximum"},
      {[&] { return s.configure(0x10, 0x01, 100, StreamMode::Periodic); }, 0, "not a status bloc"},
      {[&] { return s.configure(0x100, 0x81, 100, StreamMode::Periodic); }, 0, "class above 255"},
      {[&] { return s.addReadOnlyStream(0x10, 0x82, 0, StreamMode::NotifyOnDataChanged); }, 2,
       "preset"},
      {[&] { return s.configure(0x10, 0x82, 100, StreamMode::Periodic); }, 0, "over a preset"},
      {[&] { return s.remove(0x10, 0x82); }, 0, "remove a preset"},
      {[&] { return s.addReadOnlyStream(0x10, 0x81, 0, StreamMode::NotifyOnNewValue); }, 2,
       "preset replaces"},
      {[&] { return s.remove(0x10, 0x90); }, 1, "remove nothing"},
      {[&] { return s.removeAllWritable(); }, 1, "only presets"},
      {[&] { return s.configure(0x20, 0x80, 0, StreamMode::NotifyOnNewValue); }, 2, "triggered"},
      {[&] { return s.removeAllWritable(); }, 2, "writable removed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
  const auto active = s.activeStreams();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].statusId, 0x81);
  EXPECT_EQ(active[1].statusId, 0x82);
  EXPECT_TRUE(active[0].readOnly);
  // The preset took the place of the writable 20 ms stream with the same ids, so the period is now
  // 0.
  EXPECT_EQ(active[0].periodMs, 0);
}

TEST(StreamService, TriggeredStreamsPublishByMode) {
  Fixture f;
  f.service.configure(0x10, 0x81, 0, StreamMode::NotifyOnNewValue);
  f.service.configure(0x10, 0x82, 0, StreamMode::NotifyOnDataChanged);
  f.service.configure(0x10, 0x83, 100, StreamMode::Periodic);
  using O = StreamService::StatusTriggerOrigin;
  // Of the eight updates three publish: 0x81 for both origins and 0x82 for the change alone. The
  // periodic 0x83 and the unconfigured 0x84 stay silent.
  for (int id : {0x81, 0x82, 0x83, 0x84}) {
    f.service.onStatusUpdated(0x10, static_cast<uint8_t>(id), O::ValueUpdated);
    f.service.onStatusUpdated(0x10, static_cast<uint8_t>(id), O::ValueChanged);
  }
  EXPECT_EQ(f.published,
            (std::vector<std::pair<int, int>>{{0x10, 0x81}, {0x10, 0x81}, {0x10, 0x82}}));
  f.publishResult = false;
  f.service.onStatusUpdated(0x10, 0x81, O::ValueUpdated);
  ASSERT_EQ(f.host.warnings.size(), 1u);
  EXPECT_EQ(f.host.warnings[0], "Triggered stream publish rejected for class=0x10 id=0x81");
}

TEST(StreamService, PeriodicStreamsRideTheMinimumTick) {
  Fixture f;
  ASSERT_EQ(f.service.configure(0x10, 0x81, 50, StreamMode::Periodic), 2);
  ASSERT_TRUE(f.host.timer);
  EXPECT_EQ(f.host.timer->period, milliseconds(20));
  const auto start = f.host.clock;
  std::vector<long> at;
  // The real callback is copied into the wrapper because this assignment overwrites the member it
  // came from. Only ticks that published something are noted, as milliseconds since the stream was
  // configured.
  f.host.timer->callback = [&, cb = f.host.timer->callback] {
    const size_t before = f.published.size();
    cb();
    if (f.published.size() > before) {
      at.push_back(static_cast<long>(
          std::chrono::duration_cast<milliseconds>(f.host.clock - start).count()));
    }
  };
  f.host.runFor(milliseconds(200));
  // Due times stay on the 50 ms grid while ticks come every 20 ms: 50 goes out at 60, 100 at 100,
  // 150 at 160 and 200 at 200. Counting from the last publish instead would give 60, 120 and 180.
  EXPECT_EQ(at, (std::vector<long>{60, 100, 160, 200}));

  // Missed periods are skipped, not published in a burst.
  f.host.clock += milliseconds(1000);
  f.published.clear();
  f.host.timer->callback();
  EXPECT_EQ(f.published.size(), 1u);

  // Removing the last periodic stream stops the tick; new bounds re-create it.
  EXPECT_EQ(f.service.remove(0x10, 0x81), 2);
  EXPECT_TRUE(f.host.timer->canceled);
  // A maximum below the minimum is raised to it, which leaves 500 as the one period allowed.
  f.service.setPeriodBounds(500, 100);
  EXPECT_EQ(f.service.minPeriodMs(), 500);
  EXPECT_EQ(f.service.maxPeriodMs(), 500);
  EXPECT_EQ(f.service.configure(0x10, 0x81, 500, StreamMode::Periodic), 2);
  EXPECT_EQ(f.host.timer->period, milliseconds(500));
  // A minimum of 0 still gives a tick of 1 ms, not a timer with no period.
  f.service.setPeriodBounds(0, 100);
  EXPECT_EQ(f.service.timerPeriod(), milliseconds(1));
  f.service.clear();
  EXPECT_TRUE(f.host.timer->canceled);
  EXPECT_EQ(f.service.activeCount(), 0);
}
