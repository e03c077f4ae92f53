// Arbitrary bytes from the turret link: through the frame codec and the protocol engine, and
// through the whole runtime. No crash, no overread; every reply fits one frame and frames back.
#include <cstdlib>
#include <memory>

#include "gimbal_simu/kalvo_frame_codec.hpp"
#include "gimbal_simu/kalvo_protocol.hpp"
#include "gimbal_simu/simulation_runtime.hpp"

using namespace gimbal_simu;

namespace {

void check_reply_payloads(const std::vector<std::vector<uint8_t>>& payloads) {
  for (const auto& payload : payloads) {
    if (payload.empty() || payload.size() > kalvo::kMaxFramePayload || payload[0] != 0x00)
      std::abort();
    kalvo::KalvoFrameCodec codec;
    const auto frames = codec.push_bytes(kalvo::KalvoFrameCodec::build_frame(payload));
    if (frames.size() != 1 || frames[0].payload != payload) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SimulationConfig config;
  static std::unique_ptr<SimulationRuntime> runtime;
  static unsigned runs = 0;
  // A fresh turret now and then, so state reached by earlier inputs does not pile up for ever.
  if (!runtime || ++runs % 1000 == 0) runtime = std::make_unique<SimulationRuntime>(config);

  // The payload walk on its own, in both block-length forms, on a throwaway state.
  SimulationState state;
  LrfSensor lrf(config.lrf);
  kalvo::KalvoProtocol protocol(state, config, lrf);
  check_reply_payloads(protocol.handle_payload(data, size, false));
  check_reply_payloads(protocol.handle_payload(data, size, true));
  check_reply_payloads(protocol.poll_auto_output());

  const uint64_t errors = runtime->codec().error_count();
  for (const auto& frame : runtime->receive_bytes(data, size)) {
    kalvo::KalvoFrameCodec codec;
    const auto parsed = codec.push_bytes(frame);
    if (parsed.size() != 1) std::abort();
  }
  if (runtime->codec().error_count() < errors) std::abort();
  runtime->step_physics(0.001);
  runtime->sample_sensors();
  for (const auto& frame : runtime->poll_auto_output()) {
    if (frame.empty()) std::abort();
  }
  return 0;
}
