#pragma once

// Keeps an Opus audio track continuous: received packets are queued, and when none has arrived
// for longer than the watchdog timeout, replacement frames (silence or low noise) are encoded
// with time stamps that continue the received ones. Every operation is serialised internally.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

struct OpusEncoder;

namespace media_backend {

struct EncodedAudioFrame {
  std::vector<uint8_t> data;  // one Opus packet
  uint64_t pts = 0;           // ns
  uint64_t duration = 0;      // ns
  uint32_t sampleRate = 0;    // Hz, 0 = not stated
  uint8_t channels = 0;       // 0 = not stated
};

class AudioContinuityGuard {
 public:
  enum class FallbackMode { Off = 0, Silence = 1, Noise = 2 };
  using Clock = std::chrono::steady_clock;

  AudioContinuityGuard();
  ~AudioContinuityGuard();
  AudioContinuityGuard(const AudioContinuityGuard&) = delete;
  AudioContinuityGuard& operator=(const AudioContinuityGuard&) = delete;
  AudioContinuityGuard(AudioContinuityGuard&&) = delete;
  AudioContinuityGuard& operator=(AudioContinuityGuard&&) = delete;

  void reset();
  void prime(uint32_t sampleRate, uint8_t channels, uint64_t frameDurationNs);
  void setFallbackMode(FallbackMode mode);
  void setFallbackBitrate(int32_t bitsPerSecond);
  void setWatchdogTimeout(int64_t timeoutMs);

  void noteReceived(const EncodedAudioFrame& frame, Clock::time_point now);
  std::deque<EncodedAudioFrame> drainReceived();

  std::optional<EncodedAudioFrame> maybeMakeFallback(Clock::time_point now);
  std::deque<EncodedAudioFrame> makeFallbackUntil(uint64_t targetPts, uint64_t maxCount,
                                                  Clock::time_point now);

  // Read-only views for callers' logs and tests.
  int32_t fallbackBitrate() const;
  int64_t watchdogTimeoutMs() const;
  uint64_t nextPts() const;
  bool armed() const;

 private:
  bool watchdogExpiredLocked(Clock::time_point now) const;
  bool ensureEncoderLocked(uint32_t rate, uint8_t channels, uint64_t frameDurationNs);
  bool generateFallbackLocked(EncodedAudioFrame& frame);
  int16_t nextNoiseSampleLocked();
  void destroyEncoderLocked();

  mutable std::mutex mutex_;
  std::deque<EncodedAudioFrame> received_;
  Clock::time_point lastReceived_{};
  int64_t watchdogTimeoutMs_ = 40;
  uint64_t nextPts_ = 0;
  uint64_t frameDuration_ = 20000000;
  uint32_t sampleRate_ = 48000;
  uint8_t channels_ = 1;
  int32_t fallbackBitrate_ = 64000;
  FallbackMode fallbackMode_ = FallbackMode::Silence;
  bool armed_ = false;
  OpusEncoder* encoder_ = nullptr;
  // What the live encoder was created for; the stored rate and channel count can change under
  // it (prime, received frames), and it must then be re-created.
  uint32_t encoderRate_ = 0;
  uint8_t encoderChannels_ = 0;
  uint32_t frameSamples_ = 960;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> packet_;
  uint32_t noiseState_ = 0x12345678u;
};

}  // namespace media_backend
