// Information the node collects from other nodes and shares with every coordinator it builds.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "node_utility/RuntimeInfo.hpp"

namespace mavlink_manager {

struct VideoEndpointRegistry {
  std::mutex mutex;
  std::unordered_map<uint8_t, node_utility::VideoEndpoint> endpoints;  // camera index 0..7
};

struct CameraStatusRegistry {
  struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  struct TelemetryEntry {
    double hfovDeg = NAN, vfovDeg = NAN;
    double panDeg = NAN, tiltDeg = NAN, rollDeg = NAN;
    double platformYawDeg = NAN, platformPitchDeg = NAN, platformRollDeg = NAN;
    double sensorLatDeg = NAN, sensorLonDeg = NAN, sensorAltM = NAN;
    double frameCenterLatDeg = NAN, frameCenterLonDeg = NAN, frameCenterElevM = NAN;
    std::chrono::steady_clock::time_point receivedAt{};
  };

  // The pictures of one camera as they flow: the rate measured on their own capture times
  // over windows of at least a second, and when the last one arrived.
  struct FrameFlow {
    uint64_t lastFrameId = 0;
    uint64_t windowStartNs = 0;  // capture time of the window's first picture
    uint64_t lastStampNs = 0;
    uint32_t framesInWindow = 0;
    double framesPerSecond = NAN;
    std::chrono::steady_clock::time_point lastArrival{};
  };

  // Pictures of a camera arrived within this time: its stream has something to send.
  static constexpr std::chrono::seconds kFlowingWithin{2};

  std::mutex mutex;
  std::unordered_map<uint8_t, FrameSize> frameSizes;      // by camera index
  std::unordered_map<uint8_t, TelemetryEntry> telemetry;  // by MAVLink component id
  std::unordered_map<uint8_t, FrameFlow> frameFlows;      // by camera index
  // Whether the KLV node's last payload of a camera was that of a test card (the camera's
  // video missing, its capture drawing the card instead); by camera index.
  std::unordered_map<uint8_t, bool> showingTestCard;

  // Pictures of camera `index` arrived within kFlowingWithin of `now`. Call under `mutex`.
  bool flowing(uint8_t index, std::chrono::steady_clock::time_point now) const {
    const auto flow = frameFlows.find(index);
    return flow != frameFlows.end() && flow->second.lastFrameId != 0 &&
           now - flow->second.lastArrival < kFlowingWithin;
  }
  // The KLV telemetry of camera component `component` when it arrived within kFlowingWithin of
  // `now`: a video process that died silently leaves an entry no picture renews, and the
  // camera's field of view and pointing it describes are not the camera's any more. Call under
  // `mutex`.
  const TelemetryEntry* freshTelemetry(uint8_t component,
                                       std::chrono::steady_clock::time_point now) const {
    const auto it = telemetry.find(component);
    return it != telemetry.end() && now - it->second.receivedAt < kFlowingWithin ? &it->second
                                                                                 : nullptr;
  }
  // The camera's own video is heard: pictures flow and they are not a test card. Call under
  // `mutex`.
  bool videoHeard(uint8_t index, std::chrono::steady_clock::time_point now) const {
    const auto card = showingTestCard.find(index);
    return flowing(index, now) && (card == showingTestCard.end() || !card->second);
  }

  // One picture of camera `index` (several events may name the same picture: counted once).
  // `stampNs` is its capture time on the steady clock; 0 when unknown. Call under `mutex`.
  void noteFrame(uint8_t index, uint64_t frameId, uint64_t stampNs,
                 std::chrono::steady_clock::time_point arrival) {
    FrameFlow& f = frameFlows[index];
    if (frameId == 0 || frameId == f.lastFrameId) {
      return;
    }
    f.lastFrameId = frameId;
    f.lastArrival = arrival;
    // A time that goes back or jumps (a restarted camera, a paused one) starts a new window.
    if (stampNs == 0 || f.windowStartNs == 0 || stampNs <= f.lastStampNs ||
        stampNs - f.lastStampNs > 2000000000u) {
      f.windowStartNs = stampNs;
      f.lastStampNs = stampNs;
      f.framesInWindow = 0;
      return;
    }
    f.lastStampNs = stampNs;
    ++f.framesInWindow;
    const uint64_t span = stampNs - f.windowStartNs;
    if (span >= 1000000000u) {
      f.framesPerSecond = f.framesInWindow * 1e9 / static_cast<double>(span);
      f.windowStartNs = stampNs;
      f.framesInWindow = 0;
    }
  }
};

}  // namespace mavlink_manager
