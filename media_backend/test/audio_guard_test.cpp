// Opus continuity guard: watchdog, time-stamp continuation across gaps and bursts, re-anchoring
// to video time, settings and the fallback content itself (decoded back with libopus).

#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "media_backend/AudioContinuityGuard.hpp"

using media_backend::AudioContinuityGuard;
using media_backend::EncodedAudioFrame;
using Clock = AudioContinuityGuard::Clock;
using std::chrono::milliseconds;

namespace {

// 20 ms, which is 960 samples at 48 kHz.
constexpr uint64_t kFrameNs = 20000000;
// A fixed starting point lets the tests step time by hand, so watchdog results do not hang on how
// fast they run.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1000));

EncodedAudioFrame received(uint64_t pts, uint64_t duration = kFrameNs, uint32_t rate = 48000,
                           uint8_t channels = 1) {
  EncodedAudioFrame f;
  f.data = {0xF8, 0xFF, 0xFE};  // a valid Opus packet is not required by the guard
  f.pts = pts;
  f.duration = duration;
  f.sampleRate = rate;
  f.channels = channels;
  return f;
}

// Nanoseconds on the guard's own clock, the scale in which a primed guard stamps its first
// fallback frame.
uint64_t ns(Clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Decodes one packet; returns the mean absolute sample value, or -1 when it does not decode.
double decodedLevel(const EncodedAudioFrame& f) {
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(f.sampleRate), f.channels, &error);
  if (dec == nullptr) return -1;
  // 5760 samples per channel is 120 ms at 48 kHz, the longest an Opus packet can last.
  std::vector<int16_t> pcm(5760 * f.channels);
  const int n =
      opus_decode(dec, f.data.data(), static_cast<opus_int32>(f.data.size()), pcm.data(), 5760, 0);
  opus_decoder_destroy(dec);
  if (n <= 0) return -1;
  double sum = 0;
  for (int i = 0; i < n * f.channels; ++i) sum += std::abs(pcm[static_cast<size_t>(i)]);
  // opus_decode returns samples per channel, hence the product with the channel count.
  return sum / (n * f.channels);
}

TEST(AudioContinuityGuard, PrimedGuardProducesSilenceContinuingFromNow) {
  AudioContinuityGuard guard;
  EXPECT_FALSE(guard.maybeMakeFallback(Clock::now()).has_value()) << "unarmed after construction";
  // Zeros stand for "not known": the frame checked below has 48 kHz, one channel and 20 ms.
  guard.prime(0, 0, 0);
  const auto now = Clock::now();
  auto first = guard.maybeMakeFallback(now);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pts, ns(now));
  EXPECT_EQ(first->duration, kFrameNs);
  EXPECT_EQ(first->sampleRate, 48000u);
  EXPECT_EQ(first->channels, 1u);
  EXPECT_EQ(opus_packet_get_nb_samples(first->data.data(),
                                       static_cast<opus_int32>(first->data.size()), 48000),
            960);
  EXPECT_EQ(decodedLevel(*first), 0.0);
  // Asked again at the same instant, the guard continues from the previous frame's end instead of
  // taking the clock again.
  auto second = guard.maybeMakeFallback(now);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->pts, first->pts + kFrameNs);
}

TEST(AudioContinuityGuard, WatchdogHoldsFallbackWhileFed) {
  AudioContinuityGuard guard;
  guard.noteReceived(received(1000000000), kT0);
  // Exactly 40 ms of silence is still tolerated; the fallback needs more than that, as the 41 ms
  // case shows.
  EXPECT_FALSE(guard.maybeMakeFallback(kT0 + milliseconds(40)).has_value());
  auto frame = guard.maybeMakeFallback(kT0 + milliseconds(41));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->pts, 1020000000u);
}

// A live stream with a gap and then a burst: the timeline of received and fallback frames is
// gap-free and never overlaps while the watchdog drives the fallback every 20 ms.
TEST(AudioContinuityGuard, GapThenBurstKeepsTimelineContinuous) {
  AudioContinuityGuard guard;
  guard.prime(48000, 1, kFrameNs);
  std::vector<uint64_t> timeline;
  uint64_t pts = 5000000000;
  auto t = kT0;
  // Received frames are drained before a fallback is asked for, so the timeline lists them in
  // time-stamp order.
  auto tick = [&] {
    for (auto& f : guard.drainReceived()) timeline.push_back(f.pts);
    if (auto f = guard.maybeMakeFallback(t)) timeline.push_back(f->pts);
  };
  // 10 regular frames.
  for (int i = 0; i < 10; ++i, pts += kFrameNs, t += milliseconds(20)) {
    guard.noteReceived(received(pts), t);
    tick();
  }
  // Source stalls for 300 ms; the watchdog timer keeps ticking every 20 ms.
  int fallbacks = 0;
  for (int i = 0; i < 15; ++i) {
    t += milliseconds(20);
    const size_t before = timeline.size();
    tick();
    fallbacks += static_cast<int>(timeline.size() - before);
  }
  // The last frame arrived at kT0 + 180 ms. The first stalled tick, at 220 ms, is exactly 40 ms
  // later and gives nothing; the other 14 of the 15 ticks each give one frame.
  EXPECT_EQ(fallbacks, 14) << "the first 40 ms of silence are tolerated";
  // The source resumes with a burst of 5 frames at once, time-stamped after the fallback.
  const uint64_t resume = timeline.back() + kFrameNs;
  // All five arrive at the same t, so the watchdog restarts there, and the ticks 20 and 40 ms
  // later must stay silent.
  for (int i = 0; i < 5; ++i) guard.noteReceived(received(resume + i * kFrameNs), t);
  tick();
  for (int i = 0; i < 2; ++i) {  // within the watchdog time of the burst
    t += milliseconds(20);
    tick();
  }
  ASSERT_EQ(timeline.size(), 10u + 14u + 5u);
  for (size_t i = 1; i < timeline.size(); ++i) {
    EXPECT_EQ(timeline[i] - timeline[i - 1], kFrameNs) << "at " << i;
  }
  // The burst re-established the expected time from the received frames.
  EXPECT_EQ(guard.nextPts(), resume + 5 * kFrameNs);
}

TEST(AudioContinuityGuard, FillsUpToVideoTime) {
  AudioContinuityGuard guard;
  guard.noteReceived(received(980000000), kT0);  // next expected: 1 000 000 000
  const auto late = kT0 + milliseconds(100);
  EXPECT_TRUE(guard.makeFallbackUntil(1050000000, 8, kT0 + milliseconds(10)).empty())
      << "watchdog not expired";
  // The second argument caps the number of frames: reaching 1.05 s takes three, but only those at
  // 1.00 and 1.02 s come now, and the next call goes on from there.
  auto frames = guard.makeFallbackUntil(1050000000, 2, late);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pts, 1000000000u);
  EXPECT_EQ(frames[1].pts, 1020000000u);
  frames = guard.makeFallbackUntil(1050000000, 8, late);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pts, 1040000000u) << "the last frame contains the target";
  // The frame at 1.04 s lasts until 1.06 s, so 1.055 s needs nothing new.
  EXPECT_TRUE(guard.makeFallbackUntil(1055000000, 8, late).empty()) << "already covered";
  // A target of 0 gives no frames, and neither does a cap of 0 in the next line.
  EXPECT_TRUE(guard.makeFallbackUntil(0, 8, late).empty());
  EXPECT_TRUE(guard.makeFallbackUntil(1200000000, 0, late).empty());

  AudioContinuityGuard fresh;
  fresh.noteReceived(received(980000000), kT0);
  // The target lies 10 ms before the expected 1.00 s, less than one 20 ms frame, so the timeline
  // is left alone; the next call, 100 ms behind, moves it back.
  EXPECT_TRUE(fresh.makeFallbackUntil(990000000, 8, late).empty()) << "within one frame";
  frames = fresh.makeFallbackUntil(900000000, 8, late);
  ASSERT_EQ(frames.size(), 1u) << "video far behind: re-anchored to it";
  EXPECT_EQ(frames[0].pts, 900000000u);

  AudioContinuityGuard unanchored;
  // prime supplies the format but no time stamp, so the first target itself becomes the starting
  // time.
  unanchored.prime(48000, 1, kFrameNs);
  frames = unanchored.makeFallbackUntil(1050000000, 8, Clock::now());
  ASSERT_EQ(frames.size(), 1u) << "no expected time yet: anchored at the target";
  EXPECT_EQ(frames[0].pts, 1050000000u);
}

TEST(AudioContinuityGuard, SettingsAndModes) {
  AudioContinuityGuard guard;
  // Out-of-range settings are pulled to the nearest limit, not rejected: the bitrate to 6000 or
  // 256000, the timeout to at least 1 ms.
  guard.setFallbackBitrate(1000);
  EXPECT_EQ(guard.fallbackBitrate(), 6000);
  guard.setFallbackBitrate(500000);
  EXPECT_EQ(guard.fallbackBitrate(), 256000);
  guard.setWatchdogTimeout(0);
  EXPECT_EQ(guard.watchdogTimeoutMs(), 1);
  guard.setWatchdogTimeout(40);

  guard.prime(48000, 1, kFrameNs);
  guard.setFallbackMode(AudioContinuityGuard::FallbackMode::Off);
  EXPECT_FALSE(guard.maybeMakeFallback(Clock::now()).has_value());
  EXPECT_TRUE(guard.makeFallbackUntil(1000000000, 8, Clock::now()).empty());
  // Switching the mode off and on keeps the guard armed, so no second prime is needed.
  guard.setFallbackMode(AudioContinuityGuard::FallbackMode::Silence);
  EXPECT_TRUE(guard.maybeMakeFallback(Clock::now()).has_value());

  guard.noteReceived(received(2000000000), kT0);
  EXPECT_EQ(guard.drainReceived().size(), 1u);
  guard.reset();
  EXPECT_FALSE(guard.armed());
  EXPECT_TRUE(guard.drainReceived().empty());
  // Even an hour of silence gives no fallback, because after reset the guard has no stream to
  // continue.
  EXPECT_FALSE(guard.maybeMakeFallback(kT0 + std::chrono::hours(1)).has_value());
  guard.noteReceived(received(3000000000), kT0);
  EXPECT_TRUE(guard.armed()) << "a received frame arms the guard again";
}

TEST(AudioContinuityGuard, FrameWithoutDetailsKeepsStoredValues) {
  AudioContinuityGuard guard;
  // Values unlike the defaults, so a guard that fell back to 48 kHz or 20 ms would fail the checks
  // below.
  guard.prime(24000, 1, 40000000);
  guard.noteReceived(received(1000000000, 0, 0, 0), kT0);
  EXPECT_EQ(guard.nextPts(), 1040000000u) << "stored 40 ms duration used";
  auto f = guard.maybeMakeFallback(kT0 + milliseconds(41));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->sampleRate, 24000u);
  EXPECT_EQ(f->duration, 40000000u);
  // 40 ms at 24 kHz is again 960 samples, so the packet really has the stored length.
  EXPECT_EQ(
      opus_packet_get_nb_samples(f->data.data(), static_cast<opus_int32>(f->data.size()), 24000),
      960);
}

// The stream switching to stereo (same rate and frame length) must produce stereo packets.
TEST(AudioContinuityGuard, ChannelChangeRebuildsEncoder) {
  AudioContinuityGuard guard;
  guard.noteReceived(received(1000000000, kFrameNs, 48000, 1), kT0);
  auto mono = guard.maybeMakeFallback(kT0 + milliseconds(50));
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(opus_packet_get_nb_channels(mono->data.data()), 1);
  // The jump to 2.00 s also moves the expected time, so the stereo fallback starts at 2.02 s and
  // not after the mono one.
  guard.noteReceived(received(2000000000, kFrameNs, 48000, 2), kT0 + milliseconds(60));
  auto stereo = guard.maybeMakeFallback(kT0 + milliseconds(120));
  ASSERT_TRUE(stereo.has_value());
  EXPECT_EQ(stereo->channels, 2u);
  EXPECT_EQ(opus_packet_get_nb_channels(stereo->data.data()), 2);
  EXPECT_EQ(stereo->pts, 2020000000u);
}

TEST(AudioContinuityGuard, NoiseIsAudibleButLow) {
  AudioContinuityGuard guard;
  guard.setFallbackMode(AudioContinuityGuard::FallbackMode::Noise);
  guard.setFallbackBitrate(128000);
  guard.prime(48000, 1, kFrameNs);
  int error = 0;
  // One decoder serves all packets, because Opus carries state from one to the next.
  OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
  ASSERT_NE(dec, nullptr);
  std::vector<int16_t> pcm(5760);
  double level = 0;
  for (int i = 0; i < 5; ++i) {
    auto f = guard.maybeMakeFallback(Clock::now());
    ASSERT_TRUE(f.has_value());
    const int n = opus_decode(dec, f->data.data(), static_cast<opus_int32>(f->data.size()),
                              pcm.data(), 5760, 0);
    ASSERT_EQ(n, 960);
    double sum = 0;
    for (int k = 0; k < n; ++k) sum += std::abs(pcm[static_cast<size_t>(k)]);
    // Overwritten on each round, so the limits below judge the fifth packet only, after the
    // codec's start-up.
    level = sum / n;
  }
  opus_decoder_destroy(dec);
  // Uniform noise in -8192..8191 has a mean absolute value near 4096.
  EXPECT_GT(level, 2000.0);
  // 8192 is the peak of the noise, which a mean absolute value has to stay below.
  EXPECT_LT(level, 8192.0);
}

}  // namespace
