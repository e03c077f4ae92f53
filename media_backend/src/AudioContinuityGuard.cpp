/*
 * Queues received packets and fills gaps with encoded ones, using nextPts_ to join the two on one
 * time line. noteReceived moves nextPts_ to the end of the newest packet; once the watchdog
 * expires, maybeMakeFallback makes one replacement and makeFallbackUntil a batch, each starting
 * there. Both go through generateFallbackLocked, which has ensureEncoderLocked create or reuse the
 * Opus encoder. Replacements go straight to the caller and don't enter the received queue. Nothing
 * is generated until prime or noteReceived has armed the guard. Methods ending in Locked expect
 * mutex_ to be held, and it is not recursive, so they must not call the public ones.
 */
#include "media_backend/AudioContinuityGuard.hpp"

#include <opus.h>

#include <algorithm>

namespace media_backend {

namespace {

constexpr uint32_t kDefaultRate = 48000;
constexpr uint8_t kDefaultChannels = 1;
constexpr uint64_t kDefaultFrameNs = 20000000;
// 48000 Hz for 20 ms is 960 samples per channel.
constexpr uint32_t kDefaultFrameSamples = 960;
// Output limit given to opus_encode. At the highest bit rate, 256000 bit/s, a 20 ms frame averages
// 640 bytes.
constexpr size_t kPacketCapacity = 4000;
constexpr int32_t kMinBitrate = 6000;
constexpr int32_t kMaxBitrate = 256000;

// Counts from the steady clock's epoch, so the result is not wall-clock time.
uint64_t steadyNs(AudioContinuityGuard::Clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

AudioContinuityGuard::AudioContinuityGuard() = default;

AudioContinuityGuard::~AudioContinuityGuard() {
  reset();
  pcm_.clear();
  pcm_.shrink_to_fit();
  packet_.clear();
  packet_.shrink_to_fit();
}

// Clearing the rate and channel count along with the pointer keeps them from describing an encoder
// that no longer exists.
void AudioContinuityGuard::destroyEncoderLocked() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
  encoder_ = nullptr;
  encoderRate_ = 0;
  encoderChannels_ = 0;
}

// Forgets the stream but keeps the settings: mode, bit rate and timeout survive. lastReceived_ can
// stay stale because an unarmed guard ignores it, and both ways of arming set it again.
void AudioContinuityGuard::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  destroyEncoderLocked();
  pcm_.clear();
  packet_.clear();
  channels_ = kDefaultChannels;
  armed_ = false;
  sampleRate_ = kDefaultRate;
  frameSamples_ = kDefaultFrameSamples;
  nextPts_ = 0;
  frameDuration_ = kDefaultFrameNs;
}

void AudioContinuityGuard::prime(uint32_t sampleRate, uint8_t channels, uint64_t frameDurationNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  sampleRate_ = sampleRate != 0 ? sampleRate : kDefaultRate;
  channels_ = channels != 0 ? channels : kDefaultChannels;
  frameDuration_ = frameDurationNs != 0 ? frameDurationNs : kDefaultFrameNs;
  armed_ = true;
  // Backdated just past the timeout (41 ms for a timeout of 40), so replacements can start at
  // once, without a first packet.
  lastReceived_ = Clock::now() - std::chrono::milliseconds(watchdogTimeoutMs_ + 1);
}

void AudioContinuityGuard::setFallbackMode(FallbackMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallbackMode_ = mode;
}

void AudioContinuityGuard::setFallbackBitrate(int32_t bitsPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request for 1000 bit/s becomes 6000.
  fallbackBitrate_ = std::clamp(bitsPerSecond, kMinBitrate, kMaxBitrate);
}

void AudioContinuityGuard::setWatchdogTimeout(int64_t timeoutMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero doesn't switch the fallback off; FallbackMode::Off does that.
  watchdogTimeoutMs_ = timeoutMs <= 0 ? 1 : timeoutMs;
}

void AudioContinuityGuard::noteReceived(const EncodedAudioFrame& frame, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastReceived_ = now;
  armed_ = true;
  // Zero means not stated, so the earlier value stays. The duration must be updated before
  // nextPts_ is computed: a packet at 1000 ms without a duration, after 20 ms packets, gives 1020
  // ms.
  if (frame.sampleRate != 0) sampleRate_ = frame.sampleRate;
  if (frame.channels != 0) channels_ = frame.channels;
  if (frame.duration != 0) frameDuration_ = frame.duration;
  nextPts_ = frame.pts + frameDuration_;
  received_.push_back(frame);
}

std::deque<EncodedAudioFrame> AudioContinuityGuard::drainReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<EncodedAudioFrame> out;
  // The swap hands over the whole queue without copying packets and leaves the member empty.
  out.swap(received_);
  return out;
}

bool AudioContinuityGuard::watchdogExpiredLocked(Clock::time_point now) const {
  if (!armed_ || fallbackMode_ == FallbackMode::Off) return false;
  const auto silentFor = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReceived_);
  // Strictly greater: with a 40 ms timeout, a gap of exactly 40 ms has not expired. Comparing in
  // nanoseconds lets 40.5 ms count.
  return silentFor > std::chrono::nanoseconds(std::chrono::milliseconds(watchdogTimeoutMs_));
}

// Leaves lastReceived_ alone, so the watchdog stays expired and each further call can give another
// frame until a packet arrives; the caller sets the pace. A nextPts_ of 0 means unknown, and the
// steady clock then supplies the start.
std::optional<EncodedAudioFrame> AudioContinuityGuard::maybeMakeFallback(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!watchdogExpiredLocked(now)) return std::nullopt;
  EncodedAudioFrame frame;
  if (!generateFallbackLocked(frame)) return std::nullopt;
  frame.pts = nextPts_ != 0 ? nextPts_ : steadyNs(now);
  nextPts_ = frame.pts + frame.duration;
  return frame;
}

std::deque<EncodedAudioFrame> AudioContinuityGuard::makeFallbackUntil(uint64_t targetPts,
                                                                      uint64_t maxCount,
                                                                      Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<EncodedAudioFrame> out;
  if (!watchdogExpiredLocked(now) || targetPts == 0 || maxCount == 0) return out;
  // Re-anchor when the expected time is unknown or has run far ahead of the video (the guard
  // is then following a clock the target no longer matches).
  if (nextPts_ == 0 || targetPts + frameDuration_ < nextPts_) {
    // With 20 ms frames and nextPts_ at 200 ms, a target of 170 ms re-anchors to 170, while 185 ms
    // is less than one frame behind and yields nothing.
    nextPts_ = targetPts;
  } else if (targetPts < nextPts_) {
    return out;
  }
  // Runs until the target is covered or maxCount is reached. From 100 ms to a target of 150 ms, 20
  // ms frames start at 100, 120 and 140, leaving nextPts_ at 160. A failed encode ends the batch
  // but keeps the frames already made.
  while (out.size() < maxCount) {
    EncodedAudioFrame frame;
    if (!generateFallbackLocked(frame)) break;
    frame.pts = nextPts_;
    nextPts_ += frame.duration;
    out.push_back(std::move(frame));
    if (targetPts < nextPts_) break;
  }
  return out;
}

bool AudioContinuityGuard::ensureEncoderLocked(uint32_t rate, uint8_t channels,
                                               uint64_t frameDurationNs) {
  if (rate == 0) rate = kDefaultRate;
  if (frameDurationNs == 0) frameDurationNs = kDefaultFrameNs;
  if (channels == 0) channels = kDefaultChannels;
  // Samples per channel: 44100 Hz for 20 ms gives 882. The product is formed in 64 bits because
  // 48000 times 20,000,000 is far beyond 32.
  const uint64_t samples64 = static_cast<uint64_t>(rate) * frameDurationNs / 1000000000ULL;
  const uint32_t samples = static_cast<uint32_t>(std::max<uint64_t>(samples64, 1));
  if (encoder_ != nullptr && encoderRate_ == rate && encoderChannels_ == channels &&
      frameSamples_ == samples) {
    return true;
  }
  destroyEncoderLocked();
  int error = OPUS_OK;
  OpusEncoder* encoder =
      opus_encoder_create(static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_AUDIO, &error);
  // Opus accepts only certain rates and one or two channels. On failure no encoder is left, so the
  // next call tries again.
  if (encoder == nullptr || error != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return false;
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(fallbackBitrate_));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  encoder_ = encoder;
  encoderRate_ = rate;
  encoderChannels_ = channels;
  frameDuration_ = frameDurationNs;
  sampleRate_ = rate;
  channels_ = channels;
  frameSamples_ = samples;
  // Holds interleaved samples for all channels: 1920 for 20 ms of stereo at 48 kHz.
  pcm_.assign(static_cast<size_t>(channels) * samples, 0);
  packet_.assign(kPacketCapacity, 0);
  return true;
}

int16_t AudioContinuityGuard::nextNoiseSampleLocked() {
  noiseState_ = noiseState_ * 1664525u + 1013904223u;
  // The upper 16 bits, centred and divided by 4, give -8192 to 8191, a quarter of full scale. The
  // state carries on between frames, so the noise doesn't repeat with each one.
  const int32_t centred = static_cast<int32_t>(noiseState_ >> 16) - 32768;
  return static_cast<int16_t>(centred / 4);
}

// Fills everything but the time stamp, which the callers set from nextPts_. The PCM is rewritten
// each time, so a mode change applies from the next frame.
bool AudioContinuityGuard::generateFallbackLocked(EncodedAudioFrame& frame) {
  if (!ensureEncoderLocked(sampleRate_, channels_, frameDuration_)) return false;
  if (fallbackMode_ == FallbackMode::Noise) {
    for (int16_t& sample : pcm_) sample = nextNoiseSampleLocked();
  } else {
    std::fill(pcm_.begin(), pcm_.end(), int16_t{0});
  }
  // The frame size is per channel, not the length of pcm_. A negative result is an Opus error
  // code.
  const opus_int32 bytes = opus_encode(encoder_, pcm_.data(), static_cast<int>(frameSamples_),
                                       packet_.data(), static_cast<opus_int32>(packet_.size()));
  if (bytes < 0) return false;
  frame.data.assign(packet_.begin(), packet_.begin() + bytes);
  frame.duration = frameDuration_;
  frame.sampleRate = sampleRate_;
  frame.channels = channels_;
  return true;
}

int32_t AudioContinuityGuard::fallbackBitrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fallbackBitrate_;
}

int64_t AudioContinuityGuard::watchdogTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watchdogTimeoutMs_;
}

// 0 means that no time is known yet; otherwise it is the end of the last received or generated
// frame.
uint64_t AudioContinuityGuard::nextPts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextPts_;
}

bool AudioContinuityGuard::armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return armed_;
}

}  // namespace media_backend
