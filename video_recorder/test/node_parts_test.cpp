// The recorder node's plain parts: the media root that confines the file bases, and the work
// queues between its callbacks and its push worker.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "payload_test/wait.hpp"
#include "test_support.hpp"
#include "video_recorder/MediaRoot.hpp"
#include "video_recorder/RecorderWorkQueue.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using video_recorder::RecorderWorkQueue;
using video_recorder::media::normalizeRoot;
using video_recorder::media::resolveBase;

namespace {

// An empty setting selects the default folder, and a relative one is taken from the current
// working directory. The trailing slash has to go because std::filesystem compares paths element
// by element, where "/data/media/" has an extra empty last element.
TEST(MediaRoot, RootIsAbsoluteAndNormal) {
  EXPECT_EQ(normalizeRoot(""), fs::path("/var/lib/payload/media"));
  EXPECT_EQ(normalizeRoot("/data/media/"), fs::path("/data/media"));
  EXPECT_EQ(normalizeRoot("/data/./x/../media"), fs::path("/data/media"));
  EXPECT_EQ(normalizeRoot("media"), fs::current_path() / "media");
  EXPECT_EQ(normalizeRoot("/"), fs::path("/"));
}

// Both the spelling of a base and the links on its way count: a base is refused when either takes
// it out of the root. Folders that do not exist yet are accepted, so resolving cannot depend on
// the whole path being present.
TEST(MediaRoot, BasesResolveInsideTheRootOrAreRefused) {
  const fs::path dir = recorder_test::makeTestFolder("media_root");
  // The root sits one level below the test folder, so that "elsewhere" can be a real folder
  // outside it.
  const fs::path root = dir / "media";
  fs::create_directories(root / "camera0");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", root / "out");             // leaves the root
  fs::create_symlink(root / "camera0", root / "cam0");             // stays inside
  fs::create_symlink(dir / "elsewhere", root / "camera0" / "up");  // deeper, leaves
  const std::string r = root.string();

  struct Case {
    std::string base;
    std::string resolved;  // empty: refused
  };
  // An accepted base keeps its link names: "cam0/rec_" is not rewritten to "camera0/rec_". The
  // trailing slash of "camera0/" also survives, as it marks an empty name part. The "media2" entry
  // starts with the same characters as the root, so a plain text comparison of the beginnings
  // would wrongly let it in.
  const Case cases[] = {
      {r + "/rec_", r + "/rec_"},
      {"rec_", r + "/rec_"},
      {"camera0/rec_", r + "/camera0/rec_"},
      {"camera0/", r + "/camera0/"},
      {"camera0/new/deeper/snap_", r + "/camera0/new/deeper/snap_"},  // made when used
      {"camera0/../camera1/rec_", r + "/camera1/rec_"},               // ".." that stays inside
      {"cam0/rec_", r + "/cam0/rec_"},                                // link inside the root
      {"./rec_", r + "/rec_"},
      {"/tmp/rec_", ""},
      {r, ""},  // the root itself as a prefix writes beside it
      {"../rec_", ""},
      {"camera0/../../rec_", ""},
      {r + "/../media2/rec_", ""},
      {"out/rec_", ""},
      {"out/sub/rec_", ""},  // below a link that leaves, even where nothing exists yet
      {"camera0/up/rec_", ""},
      {"", ""},
      {"  ", ""},
  };
  // A result is either a path without an error or an error with an empty path, never a mix, so
  // callers may test any of the three.
  for (const Case& c : cases) {
    const auto result = resolveBase(root, c.base);
    EXPECT_EQ(result.path, c.resolved) << "base '" << c.base << "': " << result.error;
    EXPECT_EQ(result.ok(), !c.resolved.empty()) << c.base;
    EXPECT_EQ(result.error.empty(), result.ok()) << c.base;
  }
  fs::remove_all(dir);
}

// The root itself is a link here. Comparing a fully resolved base with the unresolved root would
// refuse every folder in it, so both sides need the same treatment; the returned path still goes
// through the link.
TEST(MediaRoot, ARootBehindALinkAcceptsItsOwnFolders) {
  const fs::path dir = recorder_test::makeTestFolder("media_root_link");
  fs::create_directories(dir / "disk" / "media" / "camera0");
  fs::create_symlink(dir / "disk" / "media", dir / "media");
  const auto result = resolveBase(dir / "media", "camera0/rec_");
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.path, (dir / "media" / "camera0" / "rec_").string());
  fs::remove_all(dir);
}

// Only the id is set, which is enough to recognise an entry when it comes out of the queue.
video_recorder::VideoWorkItem picture(uint64_t id) {
  video_recorder::VideoWorkItem item;
  item.id = id;
  return item;
}

video_recorder::AudioWorkItem audio(uint64_t pts) {
  video_recorder::AudioWorkItem item;
  item.pts = pts;
  return item;
}

// The queue holds 2 pictures and 64 audio frames. A push into a full queue still returns true, as
// the new entry is kept and the oldest one makes room.
TEST(RecorderWorkQueue, AStalledConsumerLosesTheOldestEntries) {
  RecorderWorkQueue queue;
  queue.open();
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(queue.pushVideo(picture(id)));
  for (uint64_t pts = 1; pts <= 65; ++pts) EXPECT_TRUE(queue.pushAudio(audio(pts)));

  // The queued counters include entries that were dropped later: 3 pictures queued and 1 dropped
  // leave 2 to take.
  const RecorderWorkQueue::Counters counters = queue.counters();
  EXPECT_EQ(counters.videoQueued, 3u);
  EXPECT_EQ(counters.videoDropped, 1u);
  EXPECT_EQ(counters.audioQueued, 65u);
  EXPECT_EQ(counters.audioDropped, 1u);

  // Pictures first, oldest first; then audio from the second frame on.
  std::vector<uint64_t> ids;
  std::vector<uint64_t> pts;
  // The count must match what is left exactly, because take() blocks on an open, empty queue and
  // one more call would hang the test.
  for (int i = 0; i < 2 + 64; ++i) {
    auto item = queue.take();
    ASSERT_TRUE(item.has_value());
    if (auto* v = std::get_if<video_recorder::VideoWorkItem>(&*item)) {
      ids.push_back(v->id);
    } else {
      pts.push_back(std::get<video_recorder::AudioWorkItem>(*item).pts);
    }
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3}));
  ASSERT_EQ(pts.size(), 64u);
  EXPECT_EQ(pts.front(), 2u);
  EXPECT_EQ(pts.back(), 65u);
}

TEST(RecorderWorkQueue, ClosingWakesTheConsumerAndRefusesWork) {
  RecorderWorkQueue queue;
  EXPECT_FALSE(queue.pushVideo(picture(1)));  // not open yet
  queue.open();
  auto consumer = std::async(std::launch::async, [&] { return queue.take(); });
  // Still pending after 50 ms: the queue is open but empty, so take() has not returned.
  EXPECT_EQ(consumer.wait_for(50ms), std::future_status::timeout);
  queue.close();
  ASSERT_EQ(consumer.wait_for(payload_test::kDefaultWait), std::future_status::ready);
  // An empty optional tells the consumer that the queue was closed, so its loop can end.
  EXPECT_FALSE(consumer.get().has_value());
  EXPECT_FALSE(queue.pushAudio(audio(1)));
  // Refused pushes count as dropped too: the picture offered before open() and the audio frame
  // offered after close().
  EXPECT_EQ(queue.counters().videoDropped, 1u);
  EXPECT_EQ(queue.counters().audioDropped, 1u);

  // Opened again, it starts empty and serves again.
  queue.pushVideo(picture(7));
  queue.open();
  queue.pushVideo(picture(8));
  auto item = queue.take();
  ASSERT_TRUE(item.has_value());
  // Picture 7 was offered while the queue was closed, so 8 is the first entry after reopening.
  EXPECT_EQ(std::get<video_recorder::VideoWorkItem>(*item).id, 8u);
}

}  // namespace
