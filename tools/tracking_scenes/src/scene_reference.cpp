// CSRT's reference runs, kept per build tree: a text entry per key, written under an exclusive
// lock by one process, then renamed into place so that readers never see a part of it.
#include "tracking_scenes/SceneReference.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <opencv2/tracking.hpp>

#include "tracking_scenes/Scenes.hpp"
#include "vision/VisionPicture.hpp"

namespace tracking_scenes {

namespace {

// Bumped when the entry's layout or what the scene runner takes from CSRT changes.
constexpr const char* kEntryFormat = "csrt-reference 1";
// No scene comes near this; a larger count in an entry is damage, not a scene.
constexpr long kMaxEntryFrames = 1'000'000;

// Both multipliers are odd, so multiplying modulo 2^64 is reversible: two different lane states
// stay different after the same word is mixed in.
constexpr uint64_t kLanePrime0 = 0x100000001b3ull;
constexpr uint64_t kLanePrime1 = 0x9e3779b97f4a7c15ull;

// `s` must lie in 1 .. 63; with 0 the right shift would be by 64 bits, which is undefined.
inline uint64_t rotl(uint64_t v, int s) {
  return (v << s) | (v >> (64 - s));
}

// What CSRT is created with: its defaults, every field, so that a new default changes the key.
std::string csrtParameters() {
  const cv::TrackerCSRT::Params p;
  std::ostringstream out;
  // Nine significant digits tell any two float values apart; the stream's default of six could
  // give two close parameters the same key.
  out.precision(9);
  out << p.use_hog << p.use_color_names << p.use_gray << p.use_rgb << p.use_channel_weights
      << p.use_segmentation << ' ' << p.window_function << ' ' << p.kaiser_alpha << ' '
      << p.cheb_attenuation << ' ' << p.template_size << ' ' << p.gsl_sigma << ' '
      << p.hog_orientations << ' ' << p.hog_clip << ' ' << p.padding << ' ' << p.filter_lr << ' '
      << p.weights_lr << ' ' << p.num_hog_channels_used << ' ' << p.admm_iterations << ' '
      << p.histogram_bins << ' ' << p.histogram_lr << ' ' << p.background_ratio << ' '
      << p.number_of_scales << ' ' << p.scale_sigma_factor << ' ' << p.scale_model_max_area << ' '
      << p.scale_lr << ' ' << p.scale_step << ' ' << p.psr_threshold;
  return out.str();
}

// A missing, foreign or damaged entry gives nullopt rather than an error, which the caller treats
// as a miss and computes again.
std::optional<CsrtReference> readEntry(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string header;
  if (!std::getline(in, header) || header != std::string(kEntryFormat) + " " + key)
    return std::nullopt;
  CsrtReference ref;
  std::string word;
  long count = -1;
  if (!(in >> word >> ref.startupMs) || word != "startup") return std::nullopt;
  // The count is checked before the resize: a negative one would turn into a huge size_t, and a
  // damaged large one would allocate for nothing.
  if (!(in >> word >> count) || word != "frames" || count < 0 || count > kMaxEntryFrames)
    return std::nullopt;
  ref.frames.resize(static_cast<size_t>(count));
  for (CsrtFrame& f : ref.frames) {
    int found = -1;
    if (!(in >> found >> f.box.x >> f.box.y >> f.box.width >> f.box.height >> f.ms))
      return std::nullopt;
    if (found != 0 && found != 1) return std::nullopt;
    f.found = found == 1;
  }
  // The end word exposes a file cut inside its last number: 12.5 shortened to 1 would still parse
  // as a time.
  if (!(in >> word) || word != "end") return std::nullopt;
  if (in >> word) return std::nullopt;  // anything after the end is damage too
  return ref;
}

// Expects the caller to hold the entry's lock. The temporary file sits beside the entry, so the
// rename stays within one file system and replaces the entry in one step.
void writeEntry(const std::string& path, const std::string& key, const CsrtReference& ref) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr)
    throw std::runtime_error("scene reference cache: cannot write " + tmp + ": " +
                             std::strerror(errno));
  // Seventeen significant digits bring a double back exactly, so a cached time equals the computed
  // one.
  std::fprintf(out, "%s %s\nstartup %.17g\nframes %zu\n", kEntryFormat, key.c_str(), ref.startupMs,
               ref.frames.size());
  for (const CsrtFrame& f : ref.frames)
    std::fprintf(out, "%d %d %d %d %d %.17g\n", f.found ? 1 : 0, f.box.x, f.box.y, f.box.width,
                 f.box.height, f.ms);
  std::fprintf(out, "end\n");
  // The error flag has to be read before fclose ends the stream. fclose flushes what is still
  // buffered, so a full disk may show only there; both results count.
  const bool written = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written) {
    std::remove(tmp.c_str());
    throw std::runtime_error("scene reference cache: writing " + tmp + " failed");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because std::remove may overwrite errno.
    const int err = errno;
    std::remove(tmp.c_str());
    throw std::runtime_error("scene reference cache: cannot rename into " + path + ": " +
                             std::strerror(err));
  }
}

// An exclusive flock held while the object lives.
class EntryLock {
 public:
  // Creates the lock file if needed; its content is never used. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor, and with it the lock.
  explicit EntryLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0)
      throw std::runtime_error("scene reference cache: cannot open " + path + ": " +
                               std::strerror(errno));
    int rc;
    // A signal can interrupt the wait for the lock; that is no failure, so the call is repeated.
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (rc != 0) {
      const int err = errno;
      ::close(fd_);
      throw std::runtime_error("scene reference cache: cannot lock " + path + ": " +
                               std::strerror(err));
    }
  }
  ~EntryLock() { ::close(fd_); }  // closing the only descriptor releases the lock
  // A copy would close the same descriptor a second time.
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  int fd_;
};

}  // namespace

// The lanes start from different values and are mixed differently, and together they form a
// 128-bit key.
ReferenceKey::ReferenceKey() : lanes_{0xcbf29ce484222325ull, 0x84222325cbf29ce4ull} {}

// Order matters, as each word is mixed into the state left by all earlier ones. Size and type go
// in first, so equal bytes in another shape give another key. Rows are read through ptr(), which
// leaves padding between them out.
void ReferenceKey::addFrame(const cv::Mat& bgr) {
  uint64_t& a = lanes_[0];
  uint64_t& b = lanes_[1];
  const auto mix = [&](uint64_t w) {
    a = (a ^ w) * kLanePrime0;
    b = rotl(b ^ w, 29) * kLanePrime1;
  };
  mix(static_cast<uint64_t>(bgr.rows) << 32 | static_cast<uint32_t>(bgr.cols));
  mix(static_cast<uint64_t>(bgr.type()));
  const size_t rowBytes = static_cast<size_t>(bgr.cols) * bgr.elemSize();
  for (int y = 0; y < bgr.rows; ++y) {
    const uint8_t* row = bgr.ptr<uint8_t>(y);
    size_t i = 0;
    for (; i + 8 <= rowBytes; i += 8) {
      uint64_t w;
      // memcpy, since a row's bytes need not be aligned for a uint64_t.
      std::memcpy(&w, row + i, 8);
      mix(w);
    }
    // At most 7 bytes are left, so on a little-endian machine the top byte is free for their
    // number. A row of 13 bytes gives one full word, then a tail of 5 bytes marked with 5. A
    // 960-pixel BGR row has 2880 bytes, exactly 360 words, and its tail is 0.
    uint64_t tail = 0;
    std::memcpy(&tail, row + i, rowBytes - i);
    mix(tail ^ (static_cast<uint64_t>(rowBytes - i) << 56));
  }
  ++frames_;
}

// Works on copies of the lanes, so the object is unchanged and more frames may follow. The spaces
// keep neighbouring numbers apart: 1 23 and 12 3 differ.
std::string ReferenceKey::finish(const cv::Rect& initBox) const {
  std::ostringstream rest;
  rest << frames_ << ' ' << initBox.x << ' ' << initBox.y << ' ' << initBox.width << ' '
       << initBox.height << ' ' << cv::getVersionString() << ' ' << csrtParameters();
  uint64_t a = lanes_[0];
  uint64_t b = lanes_[1];
  for (const unsigned char c : rest.str()) {
    a = (a ^ c) * kLanePrime0;
    b = rotl(b ^ c, 29) * kLanePrime1;
  }
  // A final avalanche so that a late small change spreads over every digit.
  for (uint64_t* v : {&a, &b}) {
    *v ^= *v >> 33;
    *v *= 0xff51afd7ed558ccdull;
    *v ^= *v >> 33;
  }
  char hex[40];
  // Zero padding fixes the key at 32 digits, which fit in the buffer with their terminator.
  std::snprintf(hex, sizeof hex, "%016" PRIx64 "%016" PRIx64, a, b);
  return hex;
}

CsrtReference computeCsrtReference(const Scene& scene) {
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  CsrtReference ref;
  // The pictures' own BGR views, as the runner hands CSRT when it runs beside the plugins.
  const cv::Mat first = scene.picture(0)->getBGR();
  // The clock starts once the first picture exists, so startupMs covers only creating and
  // initialising the tracker.
  const auto t0 = Clock::now();
  cv::Ptr<cv::TrackerCSRT> tracker = cv::TrackerCSRT::create();
  tracker->init(first, scene.initBox());
  ref.startupMs = msSince(t0);
  // The tracker carries its state from frame to frame, so the frames must run in order, and it is
  // still updated after a frame where it found nothing. A scene of 160 frames yields 159 entries.
  for (int i = 1; i < scene.frameCount(); ++i) {
    const cv::Mat bgr = scene.picture(i)->getBGR();
    CsrtFrame f;
    const auto t1 = Clock::now();
    f.found = tracker->update(bgr, f.box);
    f.ms = msSince(t1);
    // A miss is stored with an empty box, whatever update left in it.
    if (!f.found) f.box = cv::Rect();
    ref.frames.push_back(f);
  }
  return ref;
}

std::string referenceEntryPath(const std::string& cacheDir, const std::string& key) {
  return (std::filesystem::path(cacheDir) / (key + ".csrt")).string();
}

CsrtReference cachedCsrtReference(const std::string& cacheDir, const std::string& key,
                                  const std::function<CsrtReference()>& compute, bool* computed) {
  const std::string path = referenceEntryPath(cacheDir, key);
  // A hit returns here without creating the directory or taking the lock.
  if (auto ref = readEntry(path, key)) {
    if (computed != nullptr) *computed = false;
    return *ref;
  }
  std::error_code ec;
  // An existing directory is no error here.
  std::filesystem::create_directories(cacheDir, ec);
  if (ec)
    throw std::runtime_error("scene reference cache: cannot create " + cacheDir + ": " +
                             ec.message());
  // The lock has a file of its own because the rename replaces the entry's file, and a lock on the
  // old one would no longer guard the path. Other keys use other lock files and do not wait.
  const EntryLock lock(path + ".lock");
  // Whoever held the lock before may have stored it meanwhile.
  if (auto ref = readEntry(path, key)) {
    if (computed != nullptr) *computed = false;
    return *ref;
  }
  // If this throws, nothing is stored and the lock is released on the way out, so the next caller
  // computes afresh.
  CsrtReference ref = compute();
  writeEntry(path, key, ref);
  if (computed != nullptr) *computed = true;
  return ref;
}

std::string defaultReferenceCacheDir() {
  const char* binaryDir = std::getenv("PAYLOAD_BINARY_DIR");
  // An empty value counts as unset; otherwise the path would become relative and the cache would
  // land in the working directory.
  if (binaryDir == nullptr || *binaryDir == '\0') return {};
  return (std::filesystem::path(binaryDir) / "scene_reference_cache").string();
}

}  // namespace tracking_scenes
