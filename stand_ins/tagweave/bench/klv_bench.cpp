// Builds and decodes the per-frame packet of the KLV node (node_packet.hpp). Prints packets per
// second.
#include <chrono>
#include <cstdio>
#include <vector>

#include "node_packet.hpp"
#include "tagweave/tagweave.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Fn>
double perSecond(int count, Fn&& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) fn(i);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return count / seconds;
}

}  // namespace

int main() {
  misb::st0601::register_st0601(KLVRegistry::instance());
  misb::st0903::register_st0903(KLVRegistry::instance());
  const KlvDecoder decoder;
  const std::vector<std::uint8_t> sample = node_packet::buildPacket(0);
  const tagweave::DecodeResult check = decoder.decodePacket(sample);
  if (!check.ok()) {
    std::fprintf(stderr, "sample packet does not decode: %s\n", tagweave::toString(check.status));
    return 1;
  }
  constexpr int kRuns = 20000;
  std::size_t sink = 0;
  const auto packetOf = [](int i) {
    return node_packet::buildPacket(static_cast<std::uint64_t>(i));
  };
  perSecond(2000, [&](int i) { sink += packetOf(i).size(); });
  const double built = perSecond(kRuns, [&](int i) { sink += packetOf(i).size(); });
  const double decoded =
      perSecond(kRuns, [&](int) { sink += decoder.decodePacket(sample).fields.members.size(); });
  const double json = perSecond(kRuns, [&](int) { sink += decoder.decode(sample).size(); });
  const double both = perSecond(
      kRuns, [&](int i) { sink += decoder.decodePacket(packetOf(i)).fields.members.size(); });
  std::printf("per-frame packet: %zu bytes, %zu ST 0601 members, VMTI with 10 targets\n",
              sample.size(), check.fields.members.size());
  std::printf("build:        %10.0f packets/s (%.2f us/packet)\n", built, 1e6 / built);
  std::printf("decode:       %10.0f packets/s (%.2f us/packet)\n", decoded, 1e6 / decoded);
  std::printf("decode, JSON: %10.0f packets/s (%.2f us/packet)\n", json, 1e6 / json);
  std::printf("build+decode: %10.0f packets/s (%.2f us/packet)\n", both, 1e6 / both);
  std::printf("at 30 frames/s per camera: build+decode uses %.3f%% of one core\n",
              100.0 * 30.0 / both);
  return sink == 0 ? 1 : 0;
}
