// CSRT's reference runs kept in the build tree: the same result as a live run, a fresh entry for
// any change that could change it, damage never trusted, one computation for parallel tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tracking_scenes/SceneReference.hpp"
#include "tracking_scenes/SceneRunner.hpp"
#include "tracking_scenes/Scenes.hpp"
#include "vision/VisionPicture.hpp"

using namespace tracking_scenes;

namespace {

// Gives each test a cache directory of its own, so an entry stored by one test cannot answer
// another's lookup. The directory goes when the object leaves scope, also when a failed ASSERT
// returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/scene_reference_test_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem_error out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Small and short, with an occlusion: CSRT both keeps and loses the target on it.
SceneSpec occludedScene() {
  SceneSpec s;
  s.name = "reference";
  s.seed = 7;
  s.frameSize = {320, 240};
  s.frames = 60;
  s.startSize = {40, 30};
  s.speedPx = 4.0;
  s.noiseSigma = 2.0;
  // Hides frames 30 to 41, which leaves 42 to 59 for the target to show again.
  s.occlusion.hiddenFrames = 12;
  s.occlusion.firstHidden = 30;
  return s;
}

// A made-up run whose salt marks which computation it came from: it is the y of each box, so
// expectSame can tell made(9, 0) from made(9, 3). Frames 0, 3, 6 and so on are not found, which
// gives a stored entry both values of the flag.
CsrtReference made(int frames, int salt) {
  CsrtReference r;
  r.startupMs = 1.25 + salt;
  for (int i = 0; i < frames; ++i)
    r.frames.push_back({i % 3 != 0, cv::Rect(i, salt, 10 + i, 20), 0.5 * i});
  return r;
}

// Compares the found flags and boxes; the start-up time and the frames' third value are left out.
// The ASSERT on the sizes returns from this helper alone, before the loop could index past the
// shorter run, and the calling test goes on.
void expectSame(const CsrtReference& a, const CsrtReference& b) {
  ASSERT_EQ(a.frames.size(), b.frames.size());
  for (size_t i = 0; i < a.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.frames[i].found, b.frames[i].found);
    EXPECT_EQ(a.frames[i].box, b.frames[i].box);
  }
}

// A file that cannot be opened reads as an empty string, so callers that need content must check
// for it.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the next reader opens the file.
  std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace

TEST(SceneReference, ACachedRunScoresExactlyAsALiveOne) {
  const Scene scene(occludedScene());
  const TempDir cache;
  RunOptions live;
  live.referenceCacheDir.clear();
  RunOptions cached;
  cached.referenceCacheDir = cache.path();
  // No plugins are passed, so the result holds CSRT's score alone.
  const auto reference = runScene(scene, {}, live);
  const auto stored = runScene(scene, {}, cached);  // computed into the cache
  const auto read = runScene(scene, {}, cached);    // read from it
  ASSERT_EQ(reference.size(), 1u);
  const TrackerScore& r = reference[0];
  // A run that always or never succeeded would make the comparisons below weak; the scene has to
  // give both outcomes.
  ASSERT_GT(r.successFrames, 0);
  ASSERT_LT(r.successFrames, r.scoredFrames) << "the scene should cost CSRT some frames";
  for (const auto* run : {&stored, &read}) {
    ASSERT_EQ(run->size(), 1u);
    const TrackerScore& s = (*run)[0];
    EXPECT_EQ(s.tracker, kCsrtLabel);
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.scoredFrames, r.scoredFrames);
    EXPECT_EQ(s.successFrames, r.successFrames);
    EXPECT_EQ(s.hiddenFrames, r.hiddenFrames);
    EXPECT_EQ(s.healthyOffTarget, r.healthyOffTarget);
    EXPECT_DOUBLE_EQ(s.meanCentreErrorPx, r.meanCentreErrorPx);
    ASSERT_EQ(s.frames.size(), r.frames.size());
    for (size_t i = 0; i < r.frames.size(); ++i) {
      SCOPED_TRACE(i);
      const FrameRecord& a = s.frames[i];
      const FrameRecord& b = r.frames[i];
      EXPECT_EQ(a.index, b.index);
      EXPECT_EQ(a.hasBox, b.hasBox);
      EXPECT_EQ(a.box, b.box);
      EXPECT_EQ(a.healthy, b.healthy);
      EXPECT_EQ(a.healthyOffTarget, b.healthyOffTarget);
      EXPECT_EQ(a.status, b.status);
    }
  }

  // The runner's entry is the one of the scene's own frames, and the second run read it.
  ReferenceKey key;
  // The key is taken from the pictures' BGR, not from scene.frame(i): the pictures are NV12, and
  // the conversion changes pixel values, so the raw frames would give another key.
  for (int i = 0; i < scene.frameCount(); ++i) key.addFrame(scene.picture(i)->getBGR());
  // Starts as the opposite of what is expected, so the check also shows that the call set it. A
  // miss would show twice, since the callback returns a run without frames.
  bool computed = true;
  const CsrtReference entry = cachedCsrtReference(
      cache.path(), key.finish(scene.initBox()), [] { return CsrtReference{}; }, &computed);
  EXPECT_FALSE(computed);
  EXPECT_EQ(entry.frames.size(), r.frames.size());
  // Counts by extension because a lock file, named as the entry plus ".lock", can lie in the same
  // directory.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(cache.path()))
    entries += e.path().extension() == ".csrt" ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

TEST(SceneReference, AChangedFrameBoxOrFrameCountIsAnotherEntry) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(cv::Mat(24, 31, CV_8UC3, cv::Scalar(i, 40, 90)));
  const cv::Rect box(3, 4, 10, 8);
  const auto keyOf = [](const std::vector<cv::Mat>& fs, const cv::Rect& b) {
    ReferenceKey k;
    for (const cv::Mat& f : fs) k.addFrame(f);
    return k.finish(b);
  };
  const std::string base = keyOf(frames, box);
  EXPECT_EQ(base, keyOf(frames, box)) << "the same frames give the same key";

  // Copying a cv::Mat shares its pixels. Without the clones, the flipped bit would change
  // frames[2] as well, and the later keys of `frames` would no longer belong to the base.
  std::vector<cv::Mat> onePixel = {frames[0].clone(), frames[1].clone(), frames[2].clone()};
  onePixel[2].at<cv::Vec3b>(23, 30)[2] ^= 1;  // the last byte of the last frame
  std::vector<cv::Mat> shorter = {frames[0], frames[1]};
  // The same 2232 bytes read as 31 rows of 24 pixels instead of 24 rows of 31: only the dimensions
  // differ, so the key has to cover them.
  std::vector<cv::Mat> reshaped = {frames[0], frames[1], frames[2].reshape(3, 31)};
  EXPECT_NE(base, keyOf(onePixel, box));
  EXPECT_NE(base, keyOf(shorter, box));
  EXPECT_NE(base, keyOf(reshaped, box));
  EXPECT_NE(base, keyOf(frames, cv::Rect(3, 4, 10, 9)));

  // A changed frame misses: it is computed, beside the entry of the old frames.
  const TempDir cache;
  bool computed = false;
  cachedCsrtReference(
      cache.path(), base, [] { return made(2, 0); }, &computed);
  EXPECT_TRUE(computed);
  const CsrtReference other = cachedCsrtReference(
      cache.path(), keyOf(onePixel, box), [] { return made(2, 1); }, &computed);
  EXPECT_TRUE(computed);
  expectSame(other, made(2, 1));
  // Getting salt 0 back, not 2, shows that storing the changed frames' entry left the first one in
  // place.
  expectSame(cachedCsrtReference(
                 cache.path(), base, [] { return made(2, 2); }, &computed),
             made(2, 0));
  EXPECT_FALSE(computed);
}

TEST(SceneReference, ADamagedEntryIsComputedAgain) {
  const TempDir cache;
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string path = referenceEntryPath(cache.path(), key);
  bool computed = false;
  cachedCsrtReference(
      cache.path(), key, [] { return made(9, 0); }, &computed);
  ASSERT_TRUE(computed);
  const std::string whole = readAll(path);
  ASSERT_FALSE(whole.empty());

  std::string otherKey = whole;
  // Turns the key's start from 0123 into ffff inside the file, while the file keeps its name and
  // length. Only a check of the stored key against the requested one can reject it.
  otherKey.replace(otherKey.find(key), 4, "ffff");
  std::string badFlag = whole;
  // Finds a line that starts with flag 0 and steps over the newline, so one character changes and
  // the rest of the entry stays well formed.
  badFlag.replace(badFlag.find("\n0 ") + 1, 1, "7");
  const struct {
    const char* what;
    // In the garbage text below, the literal is split after \x7f because E is a hex digit and
    // would otherwise be read as part of the escape.
    std::string text;
  } damages[] = {
      {"empty", ""},
      {"garbage",
       "\x7f"
       "ELF not an entry\n"},
      {"cut in the middle", whole.substr(0, whole.size() / 2)},
      {"cut before its end line", whole.substr(0, whole.rfind("end"))},
      {"something after the end", whole + "1 2 3 4 5 6\n"},
      {"another key's header", otherKey},
      {"a found flag that is neither 0 nor 1", badFlag},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    writeAll(path, d.text);
    // The salts tell the outcomes apart: 0 would mean the damaged file was believed, 3 is the new
    // computation, and 4 in the second call would mean that 3 had not been stored.
    const CsrtReference again = cachedCsrtReference(
        cache.path(), key, [] { return made(9, 3); }, &computed);
    EXPECT_TRUE(computed);
    expectSame(again, made(9, 3));
    // Stored whole again: the next reader takes it.
    expectSame(cachedCsrtReference(
                   cache.path(), key, [] { return made(9, 4); }, &computed),
               made(9, 3));
    EXPECT_FALSE(computed);
  }
}

namespace {

// Whether some process or thread waits in flock() on the file `path` (/proc/locks marks a
// waiter "->").
bool someoneWaitsOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // /proc/locks writes a file as major:minor:inode followed by a space. The colon and the space
  // make the whole number match, so inode 123 is not found in 4123 or 1234.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

}  // namespace

// Two tests of different plugins on the same scene: the second waits on the first's lock and
// reads what it stored.
TEST(SceneReference, TwoAtOnceComputeOnce) {
  const TempDir cache;
  const std::string key = "fedcba9876543210fedcba9876543210";
  const std::string lockPath = referenceEntryPath(cache.path(), key) + ".lock";
  std::atomic<int> computations{0};
  // Set from inside the first computation, when that thread already holds the entry's lock.
  // Without this the main thread could get there first and compute the entry itself.
  std::promise<void> firstComputing;
  std::atomic<bool> secondWaited{false};

  std::thread first([&] {
    cachedCsrtReference(cache.path(), key, [&] {
      ++computations;
      firstComputing.set_value();
      // Holds the lock until the second is seen waiting on it (bounded: it fails below if not).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!someoneWaitsOn(lockPath) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Asked again because the loop also ends at the deadline, with nobody waiting.
      secondWaited = someoneWaitsOn(lockPath);
      return made(5, 0);
    });
  });
  firstComputing.get_future().wait();
  bool computed = true;
  const CsrtReference second = cachedCsrtReference(
      cache.path(), key,
      [&] {
        ++computations;
        return made(5, 1);
      },
      &computed);
  // Joined before the checks, since the thread uses this test's locals by reference and a
  // std::thread destroyed while joinable ends the program.
  first.join();
  EXPECT_TRUE(secondWaited) << "the second caller never waited on the lock";
  EXPECT_EQ(computations.load(), 1);
  EXPECT_FALSE(computed);
  expectSame(second, made(5, 0));
}
