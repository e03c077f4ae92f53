/*
 * Feeds video frames, KLV packets and Opus audio into GStreamer app sources and gives each buffer
 * its running time. A push checks the state flags under stateMutex_, takes its own reference to
 * the source and hands the buffer over with the lock released. Raw stamps are normalised under
 * ptsMutex_ and then placed on a per-stream time line under timelineMutex_; the three lines share
 * one base, which keeps the streams aligned. Format changes are serialised by reconfigureMutex_,
 * taken before stateMutex_, and call the pipeline hooks with stateMutex_ released.
 */
#include "server_streaming/AbstractStreamServer.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "media_backend/FrameRate.hpp"
#include "media_backend/GstVideoBackend.hpp"
#include "vision/FrameRecords.hpp"

namespace server_streaming {

// Monotonic, so it never jumps with the wall clock. The normalisers measure raw stamps against it:
// a caller's stamps must come from this clock, or they land more than 10 s away and are replaced.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool parseIpv4(const std::string& text, unsigned out[4]) {
  if (text.empty() || text.size() > 15) return false;
  unsigned part = 0;
  int digits = 0;
  int index = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<unsigned>(c - '0');
      if (++digits > 3 || part > 255) return false;
    } else if (c == '.') {
      // No digits since the last dot means an empty part, as in "1..2.3". The index test refuses a
      // fourth dot and so keeps the write below inside `out`.
      if (digits == 0 || index == 3) return false;
      out[index++] = part;
      part = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // The last part has no dot after it, so it is stored here; "1.2.3" fails on the index and
  // "1.2.3." on the digits.
  if (digits == 0 || index != 3) return false;
  out[3] = part;
  return true;
}

}  // namespace server_streaming

using server_streaming::steadyNowNs;

namespace {

constexpr uint64_t kSecond = 1000000000ULL;

// Frames per second for an interval, rounded to the nearest whole: 33333333 ns gives 30. The
// interval must not be 0.
int64_t roundedRate(uint64_t intervalNs) {
  return static_cast<int64_t>(std::llround(1e9 / static_cast<double>(intervalNs)));
}

// One change on its way to the main loop. It owns one reference to `element`; `stopping` is only
// borrowed and has to outlive the callback.
struct ElementChange {
  GstElement* element;
  const std::atomic<bool>* stopping;
  std::function<void(GstElement*)> fn;
};

// Runs once on the loop's context. `stopping` is read again here because a shutdown may have begun
// after the change was queued; the change is then skipped, but its reference and memory are
// released all the same.
gboolean runElementChange(gpointer data) {
  auto* change = static_cast<ElementChange*>(data);
  if (change->element) {
    if (!(change->stopping && change->stopping->load(std::memory_order_acquire))) {
      change->fn(change->element);
    }
    gst_object_unref(change->element);
  }
  delete change;
  return G_SOURCE_REMOVE;
}

}  // namespace

AbstractStreamServer::AbstractStreamServer() = default;

AbstractStreamServer::~AbstractStreamServer() {
  // The back-ends released their sources in stopServer; these are only what a failed start left.
  std::lock_guard<std::mutex> lock(stateMutex_);
  for (GstAppSrc** src : {&videoSrc_, &klvSrc_, &audioSrc_}) {
    if (*src) gst_object_unref(*src);
    *src = nullptr;
  }
}

// The flag is shared by all instances, so concurrent servers initialise GStreamer once, and an
// initialisation already done elsewhere in the process is left alone.
void AbstractStreamServer::ensureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  });
}

// Either dimension is enough for bt709: 1280x540 gets it, 960x540 gets bt601. Both caps functions
// below ask here, so caps built and caps set in place name the same colorimetry for a size.
const char* AbstractStreamServer::rawNv12Colorimetry(int width, int height) {
  return (width >= 1280 || height >= 720) ? "bt709" : "bt601";
}

GstCaps* AbstractStreamServer::makeStreamingInputCaps(int width, int height, int fps, bool par) {
  ensureGstInit();
  return media_backend::GstVideoBackend::instance().makeInputCaps(
      width, height, fps, par, rawNv12Colorimetry(width, height));
}

bool AbstractStreamServer::setStreamingInputCaps(GstAppSrc* source, int width, int height, int fps,
                                                 bool par) {
  if (!source) return false;
  ensureGstInit();
  return media_backend::GstVideoBackend::instance().setInputCaps(source, width, height, fps, par,
                                                                 rawNv12Colorimetry(width, height));
}

// Takes over the caller's reference to `element`: every path out of here, or the callback later,
// releases it exactly once. Without a loop, or while stopping, the change is dropped and `fn`
// never runs.
void AbstractStreamServer::applyOnElementAsync(GMainLoop* loop, GstElement* element,
                                               const std::atomic<bool>* stopping,
                                               std::function<void(GstElement*)> fn) {
  if (!element) return;
  GMainContext* context = loop ? g_main_loop_get_context(loop) : nullptr;
  if ((stopping && stopping->load(std::memory_order_acquire)) || !context) {
    gst_object_unref(element);
    return;
  }
  auto* change = new (std::nothrow) ElementChange{element, stopping, std::move(fn)};
  if (!change) {
    gst_object_unref(element);
    return;
  }
  // Runs the change at once when the calling thread owns the context, otherwise queues it. A
  // caller must therefore hold no lock that `fn` takes, and `change` may already be deleted when
  // this returns.
  g_main_context_invoke(context, runElementChange, change);
}

// ---- format and caps -------------------------------------------------------------------

bool AbstractStreamServer::ensureVideoFormat(const VideoFormat& format, bool allowRestart) {
  if (format.width < 1 || format.height < 1) return false;
  // Held to the end, so two format changes cannot interleave their stop and start. stateMutex_ is
  // taken only for short blocks inside it and is free again when the pipeline hooks run.
  std::lock_guard<std::mutex> reconfigure(reconfigureMutex_);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load(std::memory_order_acquire)) {
      std::cout << "[ensureVideoFormat] Blocked: server is shutting down" << std::endl;
      return false;
    }
    // pushVideoFrame comes through here for each frame that passes its gate, so an unchanged
    // format on a live, configured source must return without touching the pipeline.
    if (activeFormat_ == format && running_.load() && videoSrc_ && videoCapsConfigured_.load()) {
      return true;
    }
  }
  if (allowRestart) {
    std::cout << "[ensureVideoFormat] Reconfiguring pipeline for format " << format.width << "x"
              << format.height << " @ " << format.fps << " fps" << std::endl;
    stopPipelineForReconfigure();
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // Cleared before the new pipeline starts: pushes test these flags and are refused until they
      // are set again. The caps flags go too, since new sources carry no caps and need them with
      // their first packet.
      running_.store(false, std::memory_order_release);
      needData_.store(false, std::memory_order_release);
      videoCapsConfigured_.store(false, std::memory_order_release);
      firstVideoPushed_.store(false, std::memory_order_release);
      // The pointers are only cleared, not unreferenced, so stopPipelineForReconfigure must have
      // dealt with the references by now.
      videoSrc_ = klvSrc_ = audioSrc_ = nullptr;
      klvCapsSet_ = audioCapsSet_ = false;
      capsWidth_ = capsHeight_ = 0;
      activeFormat_ = format;
      // A format with rate 0 means the caller named none, and leaves the flag as it was.
      // normalizeVideoPts uses the flag to decide whether a rate read from the stamps may be
      // advertised.
      if (format.fps > 0) fpsGivenByCaller_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(ptsMutex_);
      // The stamp history and the rate detection start afresh; otherwise the first stamp after the
      // restart would be judged by its distance to the last one before it.
      videoNorm_ = VideoNormaliser{};
      klvPrev_ = audioPrev_ = 0;
    }
    setSdpVideoHint(format.width, format.height, format.fps);
    return startPipelineForReconfigure(format);
  }
  // Without leave to restart, the format is only recorded and advertised. The result is true
  // although the pipeline keeps running as it was.
  std::cout << "[ensureVideoFormat] Setting format " << format.width << "x" << format.height
            << " @ " << format.fps << " fps (restart not allowed)" << std::endl;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    activeFormat_ = format;
    if (format.fps > 0) fpsGivenByCaller_ = true;
  }
  setSdpVideoHint(format.width, format.height, format.fps);
  return true;
}

AbstractStreamServer::VideoFormat AbstractStreamServer::getActiveFormat() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return activeFormat_;
}

// Changes the rate of a live stream without a restart. It returns false for a new size, or when no
// configured pipeline is running, which leaves the caller to go through ensureVideoFormat. An
// equal rate and tag succeed with nothing to do.
bool AbstractStreamServer::applyFpsOnlyFormat(const VideoFormat& format) {
  if (format.width < 1 || format.height < 1 || format.fps < 1) return false;
  std::lock_guard<std::mutex> reconfigure(reconfigureMutex_);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load() || !videoSrc_ || !videoCapsConfigured_.load() ||
        activeFormat_.width <= 0 || activeFormat_.height <= 0 ||
        format.width != activeFormat_.width || format.height != activeFormat_.height) {
      return false;
    }
    if (format.fps == activeFormat_.fps && format.tag == activeFormat_.tag) return true;
  }
  // Called after stateMutex_ is released, because applyVideoFpsCapsInPlace, which does such a
  // change, takes that mutex itself and it is not recursive.
  if (!applyFpsOnlyFormatInPlace(format)) return false;
  requestKeyFrame();
  return true;
}

bool AbstractStreamServer::isVideoCapsConfigured() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return videoCapsConfigured_.load() && capsWidth_ > 0 && capsHeight_ > 0;
}

bool AbstractStreamServer::isVideoCapsMatch(int width, int height) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return videoCapsConfigured_.load() && width == capsWidth_ && height == capsHeight_;
}

// A rate of 0 is stored as unknown: normalizeVideoPts then falls back on the rate it detected, and
// the flag for a rate given by the caller stays as it was.
void AbstractStreamServer::markVideoCapsConfigured(int width, int height, int fps) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  rememberVideoCapsConfiguredLocked(width, height, fps);
  if (fps > 0) fpsGivenByCaller_ = true;
}

// The caller holds stateMutex_. The flag is stored last, with release order, so the size and rate
// are in place before it reads true.
void AbstractStreamServer::rememberVideoCapsConfiguredLocked(int width, int height, int fps) {
  configuredFps_ = fps;
  capsWidth_ = width;
  capsHeight_ = height;
  videoCapsConfigured_.store(true, std::memory_order_release);
}

bool AbstractStreamServer::applyVideoFpsCapsInPlace(const VideoFormat& format, bool par) {
  if (format.width < 1 || format.height < 1 || format.fps < 1) return false;
  GstAppSrc* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load() || !videoSrc_ || !videoCapsConfigured_.load() ||
        activeFormat_.width <= 0 || activeFormat_.height <= 0 ||
        format.width != activeFormat_.width || format.height != activeFormat_.height) {
      return false;
    }
    // The extra reference keeps the source alive while its caps are set without the lock.
    source = GST_APP_SRC(gst_object_ref(videoSrc_));
  }
  bool result = false;
  if (setStreamingInputCaps(source, format.width, format.height, format.fps, par)) {
    setSdpVideoHint(format.width, format.height, format.fps);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The pipeline may have been stopped or rebuilt in the meantime; the format is recorded only
    // if the same source is still in use. Comparing pointers is reliable because the reference
    // held here prevents a new element from getting the old address.
    if (!shuttingDown_.load() && running_.load() && videoSrc_ == source) {
      activeFormat_ = format;
      rememberVideoCapsConfiguredLocked(format.width, format.height, format.fps);
      fpsGivenByCaller_ = true;
      result = true;
    }
  }
  gst_object_unref(source);
  return result;
}

// ---- time stamps -----------------------------------------------------------------------

std::pair<uint64_t, uint64_t> AbstractStreamServer::normalizeVideoPts(uint64_t rawNs, int width,
                                                                      int height) {
  // Returns the stamp to use and the duration since the previous one, or kNone when there is no
  // usable distance. The result is the raw stamp when it is plausible and a replacement otherwise.
  // The configured rate is copied first, so that stateMutex_ and ptsMutex_ are never held together
  // here.
  const int64_t nowSigned = steadyNowNs();
  const uint64_t now = static_cast<uint64_t>(nowSigned);
  int32_t c = 0;
  bool given = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    c = configuredFps_;
    given = fpsGivenByCaller_;
  }
  uint64_t result = 0;
  uint64_t duration = kNone;
  uint64_t delta = 0;
  const char* reason = nullptr;
  int snappedHint = 0;
  uint64_t prevBefore = 0;
  {
    std::lock_guard<std::mutex> lock(ptsMutex_);
    VideoNormaliser& s = videoNorm_;
    prevBefore = s.prev;
    // The smaller value is taken from the larger because an unsigned difference would wrap for a
    // stamp slightly ahead of the clock.
    const uint64_t distance = rawNs > now ? rawNs - now : now - rawNs;
    if (rawNs == 0) {
      reason = "zero";
    } else if (distance > 10 * kSecond) {
      reason = "skew";
      skewed_.fetch_add(1, std::memory_order_relaxed);
    } else if (s.prev != 0 && s.prev >= rawNs) {
      reason = "non_monotonic";
      nonMonotonic_.fetch_add(1, std::memory_order_relaxed);
    } else if (s.prev == 0) {
      // The first plausible stamp has nothing to be compared with: it is taken as it is, without a
      // duration. A `prev` of 0 stands for no history throughout.
      s.prev = rawNs;
      return {rawNs, kNone};
    } else {
      delta = rawNs - s.prev;
      const int f = c > 0 ? c : s.detected;
      bool accepted = false;
      if (delta < kSecond) {
        const int64_t r = roundedRate(delta);
        // A standard rate is accepted even if it differs from the expected one, so a source that
        // really changes its rate is followed and not corrected.
        if (media_backend::standardFrameRate(r) != 0) {
          accepted = true;
        } else if (f > 0) {
          // Half to one and a half of the expected interval: at 30 fps, 16666666 to 49999999 ns.
          // This lets jitter pass whose momentary rate is not a standard one.
          const uint64_t h = kSecond / static_cast<uint64_t>(f);
          accepted = delta >= h / 2 && delta <= (3 * h) / 2;
        } else {
          // With no expected rate, anything up to 120 fps passes; a gap of 8 ms reads as 125 and
          // is refused.
          accepted = r >= 1 && r <= 120;
        }
      }
      if (!accepted) {
        reason = "bad_delta";
        badDelta_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    bool haveDuration = true;
    if (!reason) {
      result = rawNs;
    } else {
      const int g = c > 0 ? c : s.detected;
      // One frame at the known rate, for example 40000000 ns at 25 fps, or a thirtieth of a second
      // when no rate is known.
      const uint64_t step = g > 0 ? kSecond / static_cast<uint64_t>(g) : 33333333ULL;
      result = s.prev != 0 ? s.prev + step : now;
      // After a pause or from a source slower than the expected rate, a synthetic step would
      // leave every later stamp behind its capture time for good (each next delta is too long
      // again): a plausible, increasing stamp is kept instead.
      if (std::strcmp(reason, "bad_delta") == 0 && rawNs > result) result = rawNs;
      forcedTotal_.fetch_add(1, std::memory_order_relaxed);
      // No history, or no step forward: the stamp becomes the new starting point and yields
      // neither a duration nor a rate sample.
      if (s.prev == 0 || s.prev >= result) {
        s.prev = result;
        haveDuration = false;
      }
    }
    if (haveDuration) {
      // A gap of a second or more says nothing about the frame rate, so the samples collected so
      // far are dropped, and the duration stays kNone.
      const uint64_t e = result - s.prev;
      if (e < 1 || e > 999999999ULL) {
        s.sampleSum = 0;
        s.sampleCount = 0;
        s.prev = result;
      } else {
        const int64_t r = roundedRate(e);
        if (r < 1 || r > 120) {
          s.sampleSum = 0;
          s.sampleCount = 0;
        } else {
          s.sampleSum += static_cast<uint64_t>(r);
          // Eight intervals are averaged and snapped to one rate, and five such windows in a row
          // must agree. A new rate thus needs at least 40 intervals, about 1.3 s at 30 fps, so one
          // uneven window cannot change `detected`.
          if (++s.sampleCount >= 8) {
            const int64_t avg = std::llround(static_cast<double>(s.sampleSum) / s.sampleCount);
            s.sampleSum = 0;
            s.sampleCount = 0;
            if (avg >= 1) {
              const int snapped = media_backend::snapFrameRate(avg);
              if (snapped == s.candidate) {
                ++s.streak;
                if (s.streak >= 5 && snapped != s.detected) {
                  s.detected = snapped;
                  // A rate a caller gave changes through the caller alone (the node's reading
                  // over windows and its debounce): a loaded camera's slow spell of a second or
                  // two read here as 20-25 fps and re-advertised the stream at that rate, the
                  // encoder rebuilt behind the node's back. A stand-in (a back-end started
                  // before it knew the rate) takes the rate the pictures show.
                  if (c <= 0 || !given) snappedHint = snapped;
                }
              } else {
                s.candidate = snapped;
                s.streak = 1;
              }
            }
          }
        }
        s.prev = result;
        duration = e;
      }
    }
  }
  // Sent after ptsMutex_ is released, so the hint cannot hold up the KLV and audio normalisers or
  // meet them in a lock cycle.
  if (snappedHint > 0) {
    std::cout << "[StreamPts] frame rate read from the time stamps: " << snappedHint << " fps"
              << std::endl;
    setSdpVideoHint(width, height, snappedHint);
  }
  if (reason && timestampDebug_.load()) {
    int64_t last = lastPtsLogTime_.load();
    // At most one line in two seconds. The exchange lets a single thread win when several get here
    // together; the others find the time already changed and stay silent.
    if (nowSigned - last > 1999999999LL &&
        lastPtsLogTime_.compare_exchange_strong(last, nowSigned) && timestampDebug_.load()) {
      std::cout << "[StreamPts] forced_monotonic reason=" << reason << " raw_pts_ns=" << rawNs
                << " previous_pts_ns=" << prevBefore << " raw_delta_ns=" << delta
                << " normalized_pts_ns=" << result << " duration_ns=" << duration
                << " configured_fps=" << c << " forced_total=" << forcedTotal_.load()
                << " bad_delta=" << badDelta_.load() << " non_monotonic=" << nonMonotonic_.load()
                << " skewed=" << skewed_.load() << std::endl;
    }
  }
  return {result, duration};
}

// Keeps KLV stamps strictly increasing and within 10 s of the clock, with no check of the rate. A
// repeated stamp becomes the previous one plus 33333333 ns; raw stamps that then lie behind this
// replacement are replaced in turn until they pass it.
uint64_t AbstractStreamServer::normalizeKlvPts(uint64_t rawNs) {
  const uint64_t now = static_cast<uint64_t>(steadyNowNs());
  std::lock_guard<std::mutex> lock(ptsMutex_);
  const uint64_t distance = rawNs > now ? rawNs - now : now - rawNs;
  uint64_t result;
  if (rawNs != 0 && distance <= 10 * kSecond && (klvPrev_ == 0 || rawNs > klvPrev_)) {
    result = rawNs;
  } else {
    result = klvPrev_ != 0 ? klvPrev_ + 33333333ULL : now;
  }
  klvPrev_ = result;
  return result;
}

// As for KLV, but a replacement advances by the packet's own duration, so consecutive packets stay
// back to back; 20 ms stands in when the duration is missing.
uint64_t AbstractStreamServer::normalizeAudioPts(uint64_t rawNs, uint64_t durationNs) {
  const uint64_t now = static_cast<uint64_t>(steadyNowNs());
  std::lock_guard<std::mutex> lock(ptsMutex_);
  const uint64_t distance = rawNs > now ? rawNs - now : now - rawNs;
  uint64_t result;
  if (rawNs != 0 && distance <= 10 * kSecond && (audioPrev_ == 0 || rawNs > audioPrev_)) {
    result = rawNs;
  } else {
    const uint64_t step = (durationNs == 0 || durationNs == kNone) ? 20000000ULL : durationNs;
    result = audioPrev_ != 0 ? audioPrev_ + step : now;
  }
  audioPrev_ = result;
  return result;
}

namespace {
constexpr uint64_t kMinRunningStep = 1000000;  // 1 ms between two buffers of one stream
}  // namespace

// Turns a normalised stamp into a running time that grows by at least 1 ms per buffer of the line.
// The caller holds timelineMutex_, since the base is shared by all lines.
uint64_t AbstractStreamServer::runningTimeLocked(PushTimeline& line, uint64_t n) {
  if (line.started) {
    // Signed, so a step back shows as negative. With `lastPts` 5000000000 and `n` 4990000000, d is
    // -10000000 and the offset grows by 11000000: the sum lands 1 ms after the previous one. The
    // offset stays, so later stamps keep their spacing.
    const int64_t d = static_cast<int64_t>(n - line.lastPts);
    if (d < static_cast<int64_t>(kMinRunningStep)) {
      line.offset += static_cast<uint64_t>(static_cast<int64_t>(kMinRunningStep) - d);
    }
  }
  const uint64_t out = n + line.offset;
  // The first buffer of whichever stream comes first sets the zero point for all three. A base per
  // stream would lose the real delay between them.
  if (timeBase_ == 0) timeBase_ = out;
  // A stream whose first stamps precede the base (a picture captured before the KLV keep-alive
  // started the clock) starts at 0 and steps 1 ms until its stamps pass the base.
  uint64_t running = out > timeBase_ ? out - timeBase_ : 0;
  if (line.started && running < line.lastRunning + kMinRunningStep) {
    running = line.lastRunning + kMinRunningStep;
  }
  line.started = true;
  line.lastPts = n;
  line.lastRunning = running;
  return running;
}

uint64_t AbstractStreamServer::runningTime(PushTimeline& line, uint64_t n) {
  std::lock_guard<std::mutex> lock(timelineMutex_);
  return runningTimeLocked(line, n);
}

// Stores the picture's time under its raw stamp in a ring that overwrites the oldest entry.
// klvRunningTime looks it up there, so the KLV of a picture finds it only when pushed after the
// picture, with the same raw stamp, and before the ring has gone round.
uint64_t AbstractStreamServer::videoRunningTime(uint64_t rawPts, uint64_t n) {
  std::lock_guard<std::mutex> lock(timelineMutex_);
  const uint64_t running = runningTimeLocked(videoTimeline_, n);
  recentPictures_[nextRecentPicture_] = {rawPts, running};
  nextRecentPicture_ = (nextRecentPicture_ + 1) % recentPictures_.size();
  return running;
}

uint64_t AbstractStreamServer::klvRunningTime(uint64_t rawPts) {
  // Normalised even when the picture's time is taken, so the normaliser follows the stream.
  const uint64_t n = normalizeKlvPts(rawPts);
  std::lock_guard<std::mutex> lock(timelineMutex_);
  PushTimeline& line = klvTimeline_;
  const auto picture = std::find_if(recentPictures_.begin(), recentPictures_.end(),
                                    [rawPts](const PictureTime& p) { return p.rawPts == rawPts; });
  // A stamp of 0 identifies no picture, as frames pushed without a stamp are stored under 0 too.
  // Such packets, and those whose picture is not in the ring, go by their own normalised stamp.
  if (rawPts == 0 || picture == recentPictures_.end() || !videoTimeline_.started) {
    return runningTimeLocked(line, n);
  }
  // The picture's own running time (the video normaliser may have moved its stamp), unless the
  // KLV stream already went past it (keep-alive packets stamped while no picture flowed).
  uint64_t running = picture->running;
  if (line.started && running < line.lastRunning + kMinRunningStep) {
    running = line.lastRunning + kMinRunningStep;
  }
  line.started = true;
  // Leaves the line as if the packet had taken the ordinary path. With a base of 1000000000 and a
  // running time of 40000000, `lastPts` is 1040000000; a following unmatched stamp of 1073333333
  // then gives 73333333, in step with the video.
  line.lastPts = running + timeBase_;
  line.offset = 0;
  line.lastRunning = running;
  return running;
}

// Lines, base and picture ring go together under one lock: a line or a picture time kept from
// before would refer to a base that no longer exists.
void AbstractStreamServer::resetTimelines() {
  std::lock_guard<std::mutex> lock(timelineMutex_);
  videoTimeline_.reset();
  klvTimeline_.reset();
  audioTimeline_.reset();
  timeBase_ = 0;
  recentPictures_.fill({});
  nextRecentPicture_ = 0;
}

// ---- default pushes --------------------------------------------------------------------

bool AbstractStreamServer::pushVideoFrame(const vision::FrameExportHandle& frame, uint64_t ptsNs,
                                          uint64_t durationNs, std::shared_ptr<void> keepAlive) {
  if (!frame.valid()) return false;
  // Done before the gate below, so the normaliser also follows frames that are then dropped.
  // Otherwise the first frame after a spell without demand would show a gap it cannot accept.
  const auto [n, d] =
      normalizeVideoPts(ptsNs, static_cast<int>(frame.width), static_cast<int>(frame.height));
  const uint64_t duration = (durationNs == kNone || durationNs == 0) ? d : durationNs;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A frame nobody asks for is dropped here, before the format check, so it cannot set off a
    // restart.
    if (shuttingDown_.load() || !running_.load() || !videoSrc_ || !needData_.load()) return false;
  }
  const int fpsForFormat = [&] {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return configuredFps_ > 0 ? configuredFps_ : 30;
  }();
  // A frame of another size restarts the pipeline on the calling thread. The rate is the
  // configured one, or 30 while none is known.
  if (!ensureVideoFormat(
          {static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height), fpsForFormat, 1},
          true)) {
    return false;
  }
  GstAppSrc* source = nullptr;
  int fps = 30;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Everything is tested again: the locks were free in between, and a restart clears these flags
    // and replaces the source. The frame that caused the restart is dropped if the new pipeline is
    // not ready for it.
    if (shuttingDown_.load() || !running_.load() || !videoSrc_ || !needData_.load() ||
        !videoCapsConfigured_.load()) {
      return false;
    }
    fps = configuredFps_ > 0 ? configuredFps_ : 30;
    source = GST_APP_SRC(gst_object_ref(videoSrc_));
  }
  GstBuffer* buffer =
      media_backend::GstVideoBackend::instance().wrapFrame(frame, std::move(keepAlive));
  if (!buffer) {
    std::cout << "GstVideoBackend::wrapFrame failed (fd=" << frame.fd << ")" << std::endl;
    gst_object_unref(source);
    return false;
  }
  // The raw stamp goes along as the key under which the picture's KLV will look for this running
  // time.
  GST_BUFFER_PTS(buffer) = videoRunningTime(ptsNs, n);
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) =
      (duration == kNone || duration == 0) ? kSecond / static_cast<uint64_t>(fps) : duration;
  GstFlowReturn flow = GST_FLOW_OK;
  // Emitting this signal leaves the buffer with the caller, unlike gst_app_src_push_buffer, hence
  // the unref on success and failure alike.
  g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  // A flushing source is being shut down; clearing the flag makes later pushes return early until
  // a pipeline is running again.
  if (flow == GST_FLOW_FLUSHING) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_.store(false, std::memory_order_release);
  }
  if (flow != GST_FLOW_OK) {
    std::cout << "pushVideoFrame flow=" << gst_flow_get_name(flow) << std::endl;
    gst_object_unref(source);
    return false;
  }
  // The exchange lets one thread make the call, once until ensureVideoFormat clears the flag for a
  // restart.
  if (!firstVideoPushed_.exchange(true)) onFirstVideoPushed();
  gst_object_unref(source);
  return true;
}

namespace {
// The copy leaves the caller free to reuse its bytes while the buffer waits in the source's queue.
// The caller owns the result, which is null on failure.
GstBuffer* copyToBuffer(const std::vector<uint8_t>& bytes) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
  if (!buffer) return nullptr;
  if (gst_buffer_fill(buffer, 0, bytes.data(), bytes.size()) != bytes.size()) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  return buffer;
}
}  // namespace

// KLV and audio are not gated by the video source's need-data flag: while an RTSP media
// prepares, the video branch is held until every stream has data, its source reports enough
// data, and a gate on that flag would keep the other streams from ever starting. Their own
// sources are bounded and drop their oldest buffers.
bool AbstractStreamServer::pushInfoTS(const std::vector<uint8_t>& klv, uint64_t ptsNs) {
  // Nothing to send counts as success, so callers need not filter out empty packets.
  if (klv.empty()) return true;
  GstAppSrc* source = nullptr;
  bool capsSet = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load() || !klvSrc_) return false;
    source = GST_APP_SRC(gst_object_ref(klvSrc_));
    capsSet = klvCapsSet_;
  }
  if (!capsSet) {
    GstCaps* caps = gst_caps_new_simple("meta/x-klv", "parsed", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_object_set(source, "caps", caps, nullptr);
    gst_caps_unref(caps);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The caps were set without the lock; if the source was replaced meanwhile, the flag stays
    // clear so that the new one gets its caps too.
    if (klvSrc_ == source) klvCapsSet_ = true;
  }
  GstBuffer* buffer = copyToBuffer(klv);
  if (!buffer) {
    gst_object_unref(source);
    return false;
  }
  // Taken only once the buffer exists, so a failed copy does not move the KLV time line.
  const uint64_t running = klvRunningTime(ptsNs);
  GST_BUFFER_PTS(buffer) = running;
  GST_BUFFER_DTS(buffer) = running;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  gst_object_unref(source);
  return flow == GST_FLOW_OK;
}

bool AbstractStreamServer::pushAudioOpus(const std::vector<uint8_t>& packet, uint64_t ptsNs,
                                         uint64_t durationNs, uint32_t sampleRate,
                                         uint8_t channels) {
  if (packet.empty()) return true;
  const uint32_t rate = sampleRate == 0 ? 48000 : sampleRate;
  const uint8_t ch = channels == 0 ? 1 : channels;
  GstAppSrc* source = nullptr;
  bool capsCurrent = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shuttingDown_.load() || !running_.load() || !audioSrc_) return false;
    source = GST_APP_SRC(gst_object_ref(audioSrc_));
    capsCurrent = audioCapsSet_ && audioCapsRate_ == rate && audioCapsChannels_ == ch;
  }
  // Caps are set for the first packet and again when rate or channel count changes; equal values
  // leave the source alone.
  if (!capsCurrent) {
    GstCaps* caps = gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0,
                                        "channels", G_TYPE_INT, static_cast<int>(ch), "rate",
                                        G_TYPE_INT, static_cast<int>(rate), nullptr);
    g_object_set(source, "caps", caps, nullptr);
    gst_caps_unref(caps);
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (audioSrc_ == source) {
      audioCapsSet_ = true;
      audioCapsRate_ = rate;
      audioCapsChannels_ = ch;
    }
  }
  GstBuffer* buffer = copyToBuffer(packet);
  if (!buffer) {
    gst_object_unref(source);
    return false;
  }
  // A missing stamp becomes the current time before normalising, so audio without stamps follows
  // the clock. Passing 0 on would instead advance by one packet duration from the last stamp and
  // drift away after a pause.
  const uint64_t pts = ptsNs == 0 ? static_cast<uint64_t>(steadyNowNs()) : ptsNs;
  const uint64_t running = runningTime(audioTimeline_, normalizeAudioPts(pts, durationNs));
  GST_BUFFER_PTS(buffer) = running;
  GST_BUFFER_DTS(buffer) = running;
  GST_BUFFER_DURATION(buffer) =
      (durationNs == 0 || durationNs == kNone) ? GST_CLOCK_TIME_NONE : durationNs;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  gst_object_unref(source);
  return flow == GST_FLOW_OK;
}
