// File names and file times of recordings and snapshots, in temporary folders, with TZ=UTC.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "video_recorder/RecorderFileTime.hpp"
#include "vision/VisionPicture.hpp"

namespace fs = std::filesystem;
namespace rt = video_recorder::time;

namespace {

// 2025-03-04T05:06:07.089Z
const rt::TimePoint kT = rt::TimePoint(std::chrono::microseconds(1741064767089000LL));

// Every test works in a folder of its own, because listing and reserving look at the files already
// on disk: a leftover segment would change the next result. The time zone is process-wide and set
// once for the suite, as the expected names spell out local time.
class RecorderNames : public ::testing::Test {
 protected:
  // tzset() makes the C library take up the new TZ; on its own, setenv() may leave a zone cached
  // by an earlier time conversion in use.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override { dir_ = recorder_test::makeTestFolder("recorder_names"); }
  // remove_all() deletes symbolic links themselves and does not follow them, so the links made by
  // the listing test are harmless here.
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so the file is closed, and its content written out, when the
  // statement ends. With the default content the file exists with size 0; an existing file is
  // truncated.
  void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST_F(RecorderNames, StampsFollowTheLocalTimeOfTheWholeSecond) {
  EXPECT_EQ(rt::localFileTimestamp(kT), "20250304_050607");
  EXPECT_EQ(rt::makeRecordingPrefix("/tmp/rec_", kT), "/tmp/rec_20250304_050607");
  EXPECT_EQ(rt::makeRecordingPrefix("/tmp/rec_", kT, 2), "/tmp/rec_20250304_050607_2");
  EXPECT_EQ(rt::makeSnapshotPath("/tmp/snap_", kT), "/tmp/snap_20250304_050607.jpg");
  EXPECT_EQ(rt::makeSnapshotPath("/tmp/snap_", kT, 1), "/tmp/snap_20250304_050607_1.jpg");
  // One nanosecond before 1970 floors to second -1, which is 23:59:59 of the day before.
  // Truncating toward zero would give second 0 and the name 19700101_000000.
  EXPECT_EQ(rt::localFileTimestamp(rt::TimePoint(std::chrono::nanoseconds(-1))), "19691231_235959")
      << "whole seconds are floored";
}

TEST_F(RecorderNames, PictureUtcTimeNeedsAnUnsignedValueFrom2000On) {
  using Keys = vision::VisionPicture::BaseMetadata::Keys;
  auto picture = vision::VisionPicture::create(16, 16);
  ASSERT_TRUE(picture);
  EXPECT_FALSE(rt::pictureUtcTime(*picture).second) << "no metadata";
  // 946684800000000 us is the first accepted instant, and one microsecond less is refused. The
  // double holds the same number as the accepted "2025" entry, so its type alone rules it out.
  // 18000000000000000000 is above the int64 maximum of about 9.22e18 even before any conversion to
  // nanoseconds.
  const struct {
    const char* name;
    vision::VisionPicture::MetadataValue value;
    bool valid;
  } cases[] = {
      {"just before 2000", uint64_t{946684799999999ULL}, false},
      {"2000-01-01", uint64_t{946684800000000ULL}, true},
      {"int32", int32_t{1000000000}, false},
      {"double", double{1741064767089000.0}, false},
      {"past the clock's range", uint64_t{18000000000000000000ULL}, false},
      {"2025", uint64_t{1741064767089000ULL}, true},
  };
  // The entries share one picture and each pass replaces its metadata. The valid "2025" entry has
  // to stay last, since the prefix check after the loop reads the stamp it leaves behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vision::VisionPicture::BaseMetadata metadata;
    metadata[Keys::kUtcTimestampUs] = c.value;
    picture->setBaseMetadata(metadata);
    const auto [time, valid] = rt::pictureUtcTime(*picture);
    EXPECT_EQ(valid, c.valid);
    // std::get throws for any other alternative of the variant, so the value is read back only
    // where a uint64_t was accepted.
    if (valid) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count(),
          static_cast<int64_t>(std::get<uint64_t>(c.value)));
    }
  }
  EXPECT_EQ(rt::makeRecordingPrefix("/tmp/rec_", rt::pictureUtcTime(*picture).first),
            "/tmp/rec_20250304_050607");
}

// A listed name is the prefix, one to nine digits and ".ts" in lower case; ten zeros are already
// too many. The result is ordered by number, not by name: as text, "rec_X00007.ts" would come
// before "rec_X2.ts".
TEST_F(RecorderNames, ListingKeepsOnlyNumberedSegmentsOfThePrefix) {
  for (const char* name :
       {"rec_X00001.ts", "rec_X2.ts", "rec_X00000.ts", "rec_X.ts", "rec_X0000000000.ts",
        "rec_X1a.ts", "rec_X1.TS", "rec_Y00003.ts", "rec_X000000009.ts", "rec_X00004.ts.part"}) {
    touch(name);
  }
  // A well-formed name is not enough. The directory (5) and the dangling link (8) are left out,
  // while the link to a regular file (7) is listed.
  fs::create_directory(dir_ / "rec_X00005.ts");
  fs::create_symlink(dir_ / "rec_X00000.ts", dir_ / "rec_X00007.ts");
  fs::create_symlink(dir_ / "missing", dir_ / "rec_X00008.ts");
  const auto files = rt::recordingFilesForPrefix((dir_ / "rec_X").string());
  std::vector<std::pair<std::string, int32_t>> got;
  for (const auto& f : files) got.emplace_back(f.path.filename().string(), f.index);
  const std::vector<std::pair<std::string, int32_t>> expected = {{"rec_X00000.ts", 0},
                                                                 {"rec_X00001.ts", 1},
                                                                 {"rec_X2.ts", 2},
                                                                 {"rec_X00007.ts", 7},
                                                                 {"rec_X000000009.ts", 9}};
  EXPECT_EQ(got, expected);

  EXPECT_TRUE(rt::recordingFilesForPrefix((dir_ / "absent" / "rec_X").string()).empty());
  // Appending "" leaves a trailing slash, so the prefix has a folder but no name part, and
  // "rec_X2.ts" has more than digits before its extension.
  EXPECT_EQ(rt::recordingFilesForPrefix((dir_ / "").string()).size(), 0u)
      << "an empty name part only matches names made of digits";
}

TEST_F(RecorderNames, SegmentTimesAreComputedIn64Bits) {
  EXPECT_EQ(rt::segmentTime(kT, 3, 300) - kT, std::chrono::seconds(900));
  // 50000 segments of a day: 4.32e9 s, beyond a 32-bit product.
  EXPECT_EQ(rt::segmentTime(kT, 50000, 86400) - kT, std::chrono::seconds(4320000000LL));
  // The product is about 2.1e18 seconds. That fits in 64 bits as seconds, but a 64-bit nanosecond
  // clock ends near 9.2e9 seconds, so the limit must be applied before converting.
  EXPECT_EQ(rt::segmentTime(kT, 999999999, 2147483647), rt::TimePoint::max())
      << "a nine-digit segment number saturates instead of overflowing the clock";

  touch("rec_A00000.ts", "x");
  touch("rec_A00001.ts", "x");
  touch("rec_A00002.ts", "x");
  std::vector<std::string> failures;
  const auto files = rt::applySegmentTimestamps(
      (dir_ / "rec_A").string(), kT, 300,
      [&](const std::string& path, const std::string& error) { failures.push_back(path + error); });
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
    // Each file gets the start plus its index times 300 s, so segment 2 is stamped 1741065367. The
    // 89 ms of the start carry over unchanged to every segment.
    EXPECT_EQ(st.st_mtim.tv_sec, 1741064767 + 300 * file.index);
    EXPECT_EQ(st.st_mtim.tv_nsec, 89000000) << "nanoseconds kept";
    EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
  }
  std::string error;
  EXPECT_FALSE(rt::applyFileTimestamp(dir_ / "missing", kT, &error));
  EXPECT_EQ(error, "No such file or directory");
}

// A prefix is reserved by creating its empty first segment, so the file on disk is what makes the
// next call choose another suffix. Releasing removes that file only while it is still empty.
TEST_F(RecorderNames, ReservedPrefixesNeverShareSegmentFiles) {
  const std::string base = (dir_ / "cam0" / "rec_").string();
  std::string error;
  const std::string first = rt::reserveRecordingPrefix(base, kT, &error);
  EXPECT_EQ(first, base + "20250304_050607") << error;
  EXPECT_TRUE(fs::is_regular_file(first + "00000.ts")) << "folder created, first segment reserved";
  std::ofstream(first + "00000.ts") << "recorded";

  // Same second again (two cameras on one base, a repeated hour): the next free name.
  const std::string second = rt::reserveRecordingPrefix(base, kT, &error);
  EXPECT_EQ(second, first + "_1");
  // A prefix whose later segments exist is taken even when its first segment is gone.
  std::ofstream(first + "_200001.ts") << "older";
  // The file just written reads as prefix "_2" with segment number 00001. With the plain name and
  // "_1" also taken, "_3" is the first free one.
  EXPECT_EQ(rt::reserveRecordingPrefix(base, kT, &error), first + "_3");
  // After this prefix, the other files continue with "_1", "_2" or "_3"; the underscore is not a
  // digit, so they are not counted as its segments.
  EXPECT_EQ(rt::recordingFilesForPrefix(first).size(), 1u) << "the _n names are not segments of it";

  std::ifstream kept(first + "00000.ts");
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "recorded");

  rt::releaseRecordingPrefix(second);
  EXPECT_FALSE(fs::exists(second + "00000.ts"));
  rt::releaseRecordingPrefix(first);
  EXPECT_TRUE(fs::exists(first + "00000.ts")) << "a segment with data is never removed";

  // Names left: "_1" (released) and "_4" to "_9"; then the tries stop.
  std::vector<std::string> more;
  // An empty string ends the loop once no name is left. The size bound stops it at eleven entries
  // should reserving never run out.
  for (std::string p;
       more.size() <= 10 && !(p = rt::reserveRecordingPrefix(base, kT, &error)).empty();) {
    more.push_back(p);
  }
  // "_1" plus the six names "_4" to "_9" make seven. The plain name still holds data, "_2" has its
  // later segment and "_3" is still reserved.
  EXPECT_EQ(more.size(), 7u);
  for (const std::string& p : more) {
    EXPECT_EQ(rt::recordingFilesForPrefix(p).size(), 1u) << p << ": one name, one recording";
  }
  EXPECT_NE(error.find("no free recording name"), std::string::npos) << error;
}

}  // namespace
