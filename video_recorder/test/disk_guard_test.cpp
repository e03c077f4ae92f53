// Disk guard and disk status on real folders: temporary directories, and a small tmpfs of its own
// in a private mount namespace for a nearly full volume.

#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "test_support.hpp"
#include "video_recorder/DiskSpaceGuard.hpp"

namespace fs = std::filesystem;
using Stats = DiskSpaceGuard::Stats;

namespace {

constexpr int64_t kJsonIntegerMax = std::numeric_limits<int64_t>::max();

// Missing parent folders are created. The stream is a temporary that closes at the end of the
// statement, so the full size is on disk before a test measures it.
void writeBytes(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'r');
}

SwJsonObject parsedStatus(const std::string& text) {
  SwString error;
  SwJsonDocument document;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value: a text that
  // does not parse fails the test, yet the caller still goes on with the returned object.
  EXPECT_TRUE(document.loadFromJson(SwString(text), error)) << error << "\n" << text;
  return document.object();
}

// Each test gets a folder of its own, so the byte counts hold only what that test wrote.
// remove_all deletes symbolic links themselves and does not follow them.
class DiskGuard : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = recorder_test::makeTestFolder("recorder_disk"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The 4000 bytes lie outside the measured folder and can be reached by two links. Counted once
// through the file link they give 4300; following the folder link as well would give 8300. The
// dangling link must add nothing and must not make the walk fail.
TEST_F(DiskGuard, CollectCountsRegularFilesBelowTheFolderOfTheBase) {
  writeBytes(dir_ / "rec" / "a.ts", 100);
  writeBytes(dir_ / "rec" / "sub" / "deeper" / "b.ts", 200);
  writeBytes(dir_ / "outside" / "c.bin", 4000);
  fs::create_symlink(dir_ / "outside" / "c.bin", dir_ / "rec" / "link_to_file");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "rec" / "link_to_folder");
  fs::create_symlink(dir_ / "missing", dir_ / "rec" / "dangling");

  DiskSpaceGuard guard;
  // The base is a file name prefix and need not exist. No timer factory and no callbacks are
  // needed, because collect() is called directly.
  guard.configure(nullptr, (dir_ / "rec" / "rec_").string(), 0, 0, nullptr, nullptr);
  const Stats stats = guard.collect();
  EXPECT_EQ(stats.path, (dir_ / "rec").string());
  EXPECT_EQ(stats.dir_bytes, 100u + 200u + 4000u)
      << "a link to a file counts its target; links to folders are not followed";
  EXPECT_EQ(stats.limit_bytes, 0u);
  EXPECT_GT(stats.fs_total_bytes, 0u);
  EXPECT_GT(stats.fs_free_bytes, 0u);
  EXPECT_EQ(stats.fs_used_bytes, stats.fs_total_bytes - stats.fs_free_bytes);
  // Without a limit the folder's remaining room is the largest 64-bit value, so the smaller of the
  // two rooms is the free space of the volume, as checked below.
  EXPECT_EQ(stats.dir_remaining_bytes, std::numeric_limits<uint64_t>::max()) << "no limit";
  EXPECT_EQ(stats.max_bytes, stats.fs_total_bytes);
  EXPECT_EQ(stats.remaining_bytes, stats.fs_free_bytes);
  EXPECT_DOUBLE_EQ(stats.percent_used, static_cast<double>(stats.fs_used_bytes) * 100.0 /
                                           static_cast<double>(stats.fs_total_bytes));
  EXPECT_FALSE(stats.quota_exceeded);
  EXPECT_FALSE(stats.low_space);
  EXPECT_EQ(stats.reason, "");

  // The measured folder: the base's folder, the base itself when it ends with a separator
  // (created when missing), "." without one.
  guard.configure(nullptr, (dir_ / "new" / "deep" / "").string(), 0, 0, nullptr, nullptr);
  EXPECT_EQ(guard.directory(), dir_ / "new" / "deep");
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "deep"));
  EXPECT_EQ(guard.collect().dir_bytes, 0u);
  guard.configure(nullptr, "rec_", 0, 0, nullptr, nullptr);
  EXPECT_EQ(guard.collect().path, ".");
  // The parent of this base is the file a.ts, which cannot be walked: the count must be 0, without
  // an exception.
  guard.configure(nullptr, (dir_ / "rec" / "a.ts" / "rec_").string(), 0, 0, nullptr, nullptr);
  EXPECT_EQ(guard.collect().dir_bytes, 0u) << "not a folder";
}

// One file of 1000 bytes is held against different limits. The quota is reached at equality: 1000
// of 1000 trips it, 1000 of 1001 leaves one byte. At a limit of 800 the use is 125 percent and the
// remaining room stays 0, where an unsigned 800 - 1000 would wrap to a huge number.
TEST_F(DiskGuard, LimitsAndTheirReasons) {
  writeBytes(dir_ / "v" / "seg.ts", 1000);
  // No real volume has this much free space, so a minimum of this size trips the low space case on
  // whatever machine runs the test.
  const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
  const struct {
    const char* name;
    uint64_t limit;
    uint64_t minimum;
    bool quota;
    bool low;
    const char* reason;
    uint64_t dirRemaining;
    double percent;
  } cases[] = {
      {"exactly at the limit", 1000, 0, true, false, "quota dossier atteint", 0, 100.0},
      {"one byte below", 1001, 0, false, false, "", 1, 1000.0 * 100.0 / 1001.0},
      {"over the limit", 800, 0, true, false, "quota dossier atteint", 0, 125.0},
      {"free space below the minimum", 0, huge, false, true,
       "espace libre insuffisant sur le volume", std::numeric_limits<uint64_t>::max(), -1},
      {"both: the quota is named", 1000, huge, true, true, "quota dossier atteint", 0, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskSpaceGuard guard;
    guard.configure(nullptr, (dir_ / "v" / "rec_").string(), c.limit, c.minimum, nullptr, nullptr);
    const Stats s = guard.collect();
    EXPECT_EQ(s.quota_exceeded, c.quota);
    EXPECT_EQ(s.low_space, c.low);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.dir_remaining_bytes, c.dirRemaining);
    if (c.limit > 0) {
      EXPECT_EQ(s.max_bytes, c.limit);
      // The tighter of the two bounds wins, so the expected value also holds on a machine with
      // almost no free space.
      EXPECT_EQ(s.remaining_bytes, std::min(s.dir_remaining_bytes, s.fs_free_bytes));
      EXPECT_DOUBLE_EQ(s.percent_used, c.percent);
    }
  }
}

// The timer is a fake whose tick the test calls by hand, so no real second passes. It follows one
// guard from its start, through a tick under the limit, to the tick that reaches the limit and
// stops it.
TEST_F(DiskGuard, TimerChecksOncePerSecondUntilStopped) {
  struct FakeTimer {
    std::chrono::milliseconds period{0};
    std::function<void()> tick;
    int created = 0;
    int released = 0;
  } timer;
  auto factory = [&timer](std::chrono::milliseconds period, std::function<void()> tick) {
    timer.period = period;
    timer.tick = std::move(tick);
    timer.created += 1;
    // The int is just something for the handle to own; its deleter counts the releases, which
    // shows when the guard lets go of its timer.
    return DiskSpaceGuard::TimerHandle(new int(0), [&timer](void* p) {
      timer.released += 1;
      delete static_cast<int*>(p);
    });
  };
  writeBytes(dir_ / "v" / "seg.ts", 5000);
  DiskSpaceGuard guard;
  std::vector<Stats> measured;
  std::vector<std::string> exceeded;
  guard.configure(
      factory, (dir_ / "v" / "rec_").string(), 10000, 0,
      [&](const std::string& reason, const Stats&) {
        exceeded.push_back(reason);
        // This stops the guard from inside its own tick, so the guard must bear losing its timer
        // while the tick is still on the stack.
        guard.stop();  // as the node does: the recording stops, and the guard with it
      },
      [&](const Stats& s) { measured.push_back(s); });
  guard.start();
  guard.start();
  EXPECT_EQ(timer.created, 1) << "a second start while running does nothing";
  EXPECT_EQ(timer.period, std::chrono::milliseconds(1000));
  EXPECT_TRUE(guard.running());

  timer.tick();
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_EQ(measured[0].dir_bytes, 5000u);
  EXPECT_TRUE(exceeded.empty());

  // Brings the folder to 5000 + 5000 = 10000 bytes, exactly the limit, which already counts as
  // reached.
  writeBytes(dir_ / "v" / "seg2.ts", 5000);
  timer.tick();
  EXPECT_EQ(measured.size(), 2u) << "the stats first, then the limit";
  EXPECT_EQ(exceeded, std::vector<std::string>{"quota dossier atteint"});
  EXPECT_FALSE(guard.running());
  EXPECT_EQ(timer.released, 1) << "released from inside its own tick";
  // The fake still holds the callback after the handle was released, and so can imitate a tick
  // that arrives late.
  timer.tick();
  EXPECT_EQ(measured.size(), 2u) << "a stopped guard does nothing";

  DiskSpaceGuard withoutFactory;
  // The limit of one byte would be exceeded at once, but without a factory there is no timer, and
  // start() must leave the guard stopped.
  withoutFactory.configure(nullptr, (dir_ / "v" / "rec_").string(), 1, 0, nullptr, nullptr);
  withoutFactory.start();
  EXPECT_FALSE(withoutFactory.running());
}

// First the exact text is compared, which fixes the order of the keys and the number format for
// readers of the topic; then several states are parsed back and checked key by key.
TEST_F(DiskGuard, StatusTextIsReadByTheProjectJsonReader) {
  // The figures agree with each other: 8388608 - 1048576 = 7340032 left in the folder, 1048576 /
  // 8388608 = 12.5 percent used, and the remaining room is the smaller of 7340032 and 2000000.
  Stats stats;
  stats.path = "/media/cam0";
  stats.dir_bytes = 1048576;
  stats.limit_bytes = 8388608;
  stats.dir_remaining_bytes = 7340032;
  stats.fs_free_bytes = 2000000;
  stats.fs_total_bytes = 3000000;
  stats.fs_used_bytes = 1000000;
  stats.max_bytes = 8388608;
  stats.remaining_bytes = 2000000;
  stats.percent_used = 12.5;
  EXPECT_EQ(diskStatusJson(stats, true, false, false, ""),
            "{\"max_bytes\":8388608,\"remaining_bytes\":2000000,\"percent_used\":12.500,"
            "\"dir_bytes\":1048576,\"limit_bytes\":8388608,\"dir_remaining_bytes\":7340032,"
            "\"fs_free_bytes\":2000000,\"fs_total_bytes\":3000000,\"fs_used_bytes\":1000000,"
            "\"recording\":true,\"state\":\"recording\",\"quota_exceeded\":false,\"reason\":\"\","
            "\"path\":\"/media/cam0\",\"min_free_bytes\":0,\"dir_quota_reached\":false,"
            "\"low_space\":false,\"can_record\":true}");

  Stats noLimit = stats;
  noLimit.limit_bytes = 0;
  noLimit.dir_remaining_bytes = std::numeric_limits<uint64_t>::max();
  noLimit.percent_used = 100.0 / 3.0;
  noLimit.low_space = true;
  noLimit.reason = DiskSpaceGuard::kLowSpaceReason;
  noLimit.path = "/odd\r\t\n\"\\\x01/path";
  // In the third case the figures show no limit reached, yet the status must say exceeded: the
  // guard's trigger and its reason are passed separately. In the fourth, low space alone sets the
  // flag and the reason comes from the figures.
  const struct {
    const char* name;
    Stats stats;
    bool recording, stopping, triggered;
    std::string reason;
    const char* state;
    bool exceeded;
    const char* expectedReason;
  } cases[] = {
      {"recording", stats, true, false, false, "", "recording", false, ""},
      {"stopping", stats, false, true, false, "", "stopping", false, ""},
      {"idle, guard triggered", stats, false, false, true, "quota dossier atteint", "idle", true,
       "quota dossier atteint"},
      {"no limit, low space", noLimit, false, false, false, "", "idle", true,
       "espace libre insuffisant sur le volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        diskStatusJson(c.stats, c.recording, c.stopping, c.triggered, c.reason);
    const SwJsonObject status = parsedStatus(text);
    EXPECT_EQ(status["state"].toString(), c.state);
    EXPECT_EQ(status["recording"].toBool(), c.recording);
    EXPECT_EQ(status["quota_exceeded"].toBool(), c.exceeded);
    EXPECT_EQ(status["reason"].toString(), c.expectedReason);
    // Byte counts must stay integers for the reader; as floating point, large ones would lose
    // their last digits.
    EXPECT_TRUE(status["max_bytes"].isInteger());
    EXPECT_TRUE(status["remaining_bytes"].isInteger());
    EXPECT_TRUE(status["percent_used"].isNumber());
  }
  const std::string text = diskStatusJson(noLimit, false, false, false, "");
  const SwJsonObject status = parsedStatus(text);
  // The "no limit" value is the largest unsigned 64-bit number, which does not fit a signed one,
  // so the text carries 9223372036854775807 instead.
  EXPECT_EQ(status["dir_remaining_bytes"].toInteger(), kJsonIntegerMax)
      << "capped so that readers with signed 64-bit integers take it";
  EXPECT_NE(text.find("\"percent_used\":33.333,"), std::string::npos) << text;
  // Every byte of the path comes back: control bytes are escaped, not replaced.
  EXPECT_NE(text.find("\"path\":\"/odd\\r\\t\\n\\\"\\\\\\u0001/path\""), std::string::npos) << text;
  EXPECT_EQ(status["path"].toString(), std::string("/odd\r\t\n\"\\\x01/path"));
}

// A nearly full volume (run by the test below in its own 1 MiB tmpfs).
TEST(DiskGuardSmallVolume, Child) {
  // The folder is set when LowSpaceOnASmallVolume launches this test; in an ordinary run it is
  // empty and the test skips itself.
  const std::string dir = recorder_test::privateTmpfsDir();
  if (dir.empty()) GTEST_SKIP() << "runs inside LowSpaceOnASmallVolume";
  constexpr uint64_t kVolume = 1024 * 1024;
  // 900 KiB on a 1 MiB volume leave at most 124 KiB free, well under the floor of 512 KiB
  // configured below.
  writeBytes(fs::path(dir) / "rec" / "seg.ts", 900 * 1024);
  DiskSpaceGuard guard;
  guard.configure(nullptr, dir + "/rec/rec_", 0, 512 * 1024, nullptr, nullptr);
  const Stats s = guard.collect();
  EXPECT_EQ(s.fs_total_bytes, kVolume);
  EXPECT_LE(s.fs_free_bytes, kVolume - 900 * 1024);
  EXPECT_EQ(s.dir_bytes, 900u * 1024u);
  EXPECT_TRUE(s.low_space);
  EXPECT_FALSE(s.quota_exceeded);
  EXPECT_EQ(s.reason, "espace libre insuffisant sur le volume");
  EXPECT_EQ(s.max_bytes, kVolume);
  // Without a folder limit the percentage is taken of the whole volume, not of the folder's
  // content.
  EXPECT_NEAR(s.percent_used, static_cast<double>(kVolume - s.fs_free_bytes) * 100.0 / kVolume,
              1e-9);
  EXPECT_EQ(s.remaining_bytes, 0u) << "nothing may be written below the floor";
  EXPECT_TRUE(s.refusesWrites());
  // The floor of 512 KiB is less than one MiB, so the message, written in whole MiB, shows 0.
  EXPECT_NE(DiskSpaceGuard::refusalText(s).find("minimum 0 MiB"), std::string::npos)
      << DiskSpaceGuard::refusalText(s);
  const SwJsonObject status = parsedStatus(diskStatusJson(s, false, false, false, ""));
  // In the JSON, quota_exceeded covers both limits and so is true here, although the field of the
  // same name in the stats is false; dir_quota_reached tells the folder limit apart.
  EXPECT_TRUE(status["quota_exceeded"].toBool());
  EXPECT_TRUE(status["low_space"].toBool());
  EXPECT_FALSE(status["dir_quota_reached"].toBool());
  EXPECT_FALSE(status["can_record"].toBool());
  EXPECT_EQ(status["min_free_bytes"].toInteger(), 512 * 1024);
  EXPECT_EQ(status["max_bytes"].toInteger(), static_cast<int64_t>(kVolume));
  // Above the floor, what may be written stops at the floor, not at the volume's end.
  const Stats roomy = DiskSpaceGuard::measure(fs::path(dir) / "rec", 0, 16 * 1024);
  EXPECT_FALSE(roomy.low_space);
  EXPECT_EQ(roomy.remaining_bytes, roomy.fs_free_bytes - 16 * 1024);
  EXPECT_TRUE(parsedStatus(diskStatusJson(roomy, false, false, false, ""))["can_record"].toBool());

  // A removed folder: said so, with the figures of the volume it was on (not an empty one).
  fs::remove_all(fs::path(dir) / "rec");
  const Stats gone = DiskSpaceGuard::measure(fs::path(dir) / "rec", 0, 16 * 1024);
  EXPECT_TRUE(gone.folder_missing);
  EXPECT_FALSE(gone.low_space) << "free=" << gone.fs_free_bytes;
  EXPECT_EQ(gone.fs_total_bytes, kVolume);
  EXPECT_GT(gone.fs_free_bytes, 900u * 1024u);
  EXPECT_EQ(gone.reason, DiskSpaceGuard::kMissingReason);
  EXPECT_EQ(gone.remaining_bytes, 0u);

  // A read-only volume refuses writes whatever its room.
  fs::create_directories(fs::path(dir) / "rec");
  // Comes last because nothing can be written to the volume afterwards. The remount needs mount
  // rights, which the child has inside its private namespace.
  ASSERT_EQ(std::system(("mount -o remount,ro " + dir).c_str()), 0);
  const Stats readOnly = DiskSpaceGuard::measure(fs::path(dir) / "rec", 0, 16 * 1024);
  EXPECT_TRUE(readOnly.read_only);
  EXPECT_FALSE(readOnly.low_space);
  EXPECT_EQ(readOnly.reason, DiskSpaceGuard::kReadOnlyReason);
  EXPECT_TRUE(readOnly.refusesWrites());
}

// Runs the Child test above in another process, with a 1 MiB tmpfs mounted on this test's folder.
// A machine that does not allow private mount namespaces leads to a skip and not to a failure.
TEST_F(DiskGuard, LowSpaceOnASmallVolume) {
  std::string output;
  const auto outcome = recorder_test::runWithPrivateTmpfs("DiskGuardSmallVolume.Child",
                                                          dir_.string(), 1024 * 1024, output);
  if (outcome == recorder_test::ChildOutcome::Unavailable) {
    PAYLOAD_SKIP_MISSING_DEPENDENCY() << "no private mount namespace here: " << output;
  }
  EXPECT_EQ(outcome, recorder_test::ChildOutcome::Passed) << output;
  // The child wrote its files on the mounted tmpfs, so seen from this process the folder must
  // still be empty.
  EXPECT_TRUE(fs::is_empty(dir_)) << "the tmpfs stayed private";
}

}  // namespace
