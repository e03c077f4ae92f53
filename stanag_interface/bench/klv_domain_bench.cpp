// Per-picture cost of the KLV node's domain: platform state assembly (with the frame corners),
// the VMTI set of 10 targets and the ST 0601 packet, against the KLV layer's own build of the
// same items in the same run (node_packet.hpp, as tagweave_bench builds it). Rounds alternate
// between the two so that both see the same machine load; medians are printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "node_packet.hpp"
#include "picture_metadata.hpp"
#include "stanag_interface/geometry.hpp"
#include "stanag_interface/st0601_packet.hpp"
#include "stanag_interface/state.hpp"
#include "stanag_interface/vmti.hpp"

namespace {

using namespace stanag_interface;
using Clock = std::chrono::steady_clock;
using Metadata = vision::VisionPicture::BaseMetadata;

// The ten boxes step down the frame's diagonal and stay inside it: for i = 9, x is 0.05 + 0.72 =
// 0.77 and y is 0.1 + 0.63 = 0.73, with a score of 0.86.
domain::VmtiFrame tenTargets(std::uint64_t frameId) {
  domain::FrameSummary summary;
  summary.frame_id = frameId;
  for (int i = 0; i < 10; ++i) {
    domain::FrameSummaryDetection d;
    d.x = 0.05F + 0.08F * static_cast<float>(i);
    d.y = 0.1F + 0.07F * static_cast<float>(i);
    d.w = 0.02F;
    d.h = 0.04F;
    d.score = 0.5F + 0.04F * static_cast<float>(i);
    // From 1 up, because a negative tracker id means a detection that is not tracked.
    d.tracker_id = i + 1;
    d.class_id = 2;
    d.class_name = "car";
    d.producer = "detector";
    d.producer_uuid = "1.0";
    summary.detections.push_back(d);
  }
  return vmti::buildVmtiFrame(summary, 1920, 1080);
}

// Microseconds per call over `count` calls.
template <typename Fn>
double usPerCall(int count, Fn&& fn) {
  // The clock is read around the whole loop and not per call, so its own cost is spread over the
  // calls. `count` divides the total and must be above 0.
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) fn(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Sorts its own copy, so the caller's rounds keep their order. `v` must not be empty; with 15
// rounds the result is element 7 of the sorted values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Item names of a packet, with the VMTI set's, the first target's and the algorithm's.
std::vector<std::string> itemNames(const std::vector<std::uint8_t>& packet) {
  const tagweave::DecodeResult r = KlvDecoder().decodePacket(packet);
  std::vector<std::string> names;
  // A packet that does not decode gives an empty list, which main refuses; otherwise two
  // undecodable packets would compare as equal.
  if (!r.ok()) return names;
  for (const auto& m : r.fields.members) names.push_back(m.first);
  const tagweave::KlvValue* vmti = r.fields.find("VMTI_LOCAL_SET");
  if (vmti == nullptr) return names;
  for (const auto& m : vmti->members) names.push_back("VMTI/" + m.first);
  for (const char* series : {"VMTI_VTARGET_SERIES", "VMTI_ALGORITHM_SERIES"}) {
    const tagweave::KlvValue* s = vmti->find(series);
    if (s == nullptr) continue;
    // The element count is part of the name, as in "VMTI_VTARGET_SERIES x10", so series of
    // different lengths make the lists differ although only the first element is opened.
    names.push_back(std::string(series) + " x" + std::to_string(s->elements.size()));
    if (s->elements.empty()) continue;
    for (const auto& m : s->elements[0].members) {
      names.push_back(std::string(series) + "/" + m.first);
    }
  }
  return names;
}

}  // namespace

int main() {
  const Metadata metadata = klv_bench::pictureMetadata();
  domain::FrameContext context;
  context.frame_id = 1;
  const domain::PlatformInputs inputs = state::readPlatformInputs(metadata, context);
  const domain::PlatformState sample = state::assemblePlatformState(inputs);
  const domain::VmtiFrame frame = tenTargets(1);

  // Both builds must write the same items, or the comparison means nothing.
  const auto domainPacket =
      packet::buildSt0601Packet(sample, vmti::buildVmtiLocalSet(sample, frame));
  const auto layerPacket = node_packet::buildPacket(1);
  const auto domainItems = itemNames(domainPacket);
  // Names are compared in packet order, values are not. Valid corners are required too, so that
  // the state assembly timed below includes a successful corner computation.
  if (domainItems.empty() || domainItems != itemNames(layerPacket) || !sample.corners_valid) {
    std::fprintf(stderr, "the domain's packet and the layer's packet hold different items\n");
    return 1;
  }

  // The optionals are read unchecked from here on, so the benchmark's picture must keep its sensor
  // position, frame centre and pointing angles.
  const geometry::GeoPoint sensor{*sample.sensor_lat_deg, *sample.sensor_lon_deg,
                                  *sample.sensor_alt_m};
  const geometry::GeoPoint center{*sample.frame_center_lat_deg, *sample.frame_center_lon_deg,
                                  *sample.frame_center_elev_m};
  // Written by hand from the picture's angles: heading 123.4 minus pan -30.0 is 153.4, and tilt
  // -45.0 plus pitch 2.5 is -42.5. Change it together with picture_metadata.hpp.
  const geometry::Orientation look{153.4, -42.5, 0.0};
  // The same picture without a frame centre: the node finds it from the pointing.
  domain::PlatformInputs pointedOnly = inputs;
  // Only the latitude and longitude go; the elevation of 35.0 m stays in the inputs, the same
  // ground height that the line-of-sight timing passes.
  pointedOnly.frame_center_lat_deg.reset();
  pointedOnly.frame_center_lon_deg.reset();
  const geometry::Pointing pointing{*inputs.heading_deg, *inputs.pitch_deg, *inputs.roll_deg,
                                    *inputs.pan_deg,     *inputs.tilt_deg,  0.0};
  // Source 2 is a centre computed from the pointing. Any other value would mean that the "centre
  // computed" timing measures a different path.
  if (state::assemblePlatformState(pointedOnly).frame_center_source != 2) {
    std::fprintf(stderr, "the line of sight of the benchmark's picture misses the ground\n");
    return 1;
  }

  constexpr int kRounds = 15;
  constexpr int kCalls = 2000;
  // Every timed call adds something from its result here, and the exit status depends on the sum,
  // so the compiler cannot drop the calls as unused.
  std::size_t sink = 0;
  std::vector<double> read, assemble, corners, assembleComputed, lineOfSight, vmtiSet, packetOnly,
      perPicture, layer, frameBuild;
  for (int round = 0; round < kRounds; ++round) {
    read.push_back(usPerCall(
        kCalls, [&](int) { sink += state::readPlatformInputs(metadata, context).frame.width; }));
    assemble.push_back(usPerCall(
        kCalls, [&](int) { sink += state::assemblePlatformState(inputs).corners_valid; }));
    corners.push_back(usPerCall(kCalls, [&](int) {
      geometry::FrameCornerResult result;
      sink += geometry::estimate_frame_corners_full(sensor, center, 30.0, 16.875, look, result);
    }));
    assembleComputed.push_back(usPerCall(
        kCalls, [&](int) { sink += state::assemblePlatformState(pointedOnly).corners_valid; }));
    lineOfSight.push_back(usPerCall(kCalls, [&](int) {
      geometry::GroundHit hit;
      sink += geometry::intersect_line_of_sight(sensor, pointing, 35.0, hit);
    }));
    vmtiSet.push_back(
        usPerCall(kCalls, [&](int) { sink += vmti::buildVmtiLocalSet(sample, frame).size(); }));
    // Built outside the timed lambda, so that the packet's figure leaves out the cost of the set.
    const KLVSet set = vmti::buildVmtiLocalSet(sample, frame);
    packetOnly.push_back(
        usPerCall(kCalls, [&](int) { sink += packet::buildSt0601Packet(sample, set).size(); }));
    // State, set and packet are rebuilt on each call, but `inputs` and `frame` are ready
    // beforehand: reading the metadata and making the VMTI frame are not in this figure, nor in
    // the ratio.
    perPicture.push_back(usPerCall(kCalls, [&](int) {
      const domain::PlatformState s = state::assemblePlatformState(inputs);
      sink += packet::buildSt0601Packet(s, vmti::buildVmtiLocalSet(s, frame)).size();
    }));
    layer.push_back(usPerCall(kCalls, [&](int i) {
      sink += node_packet::buildPacket(static_cast<std::uint64_t>(i)).size();
    }));
    // Includes filling the summary and its strings, not only the conversion to a VMTI frame.
    frameBuild.push_back(usPerCall(
        kCalls, [&](int i) { sink += tenTargets(static_cast<std::uint64_t>(i)).targets.size(); }));
  }

  const double domainUs = median(perPicture);
  const double layerUs = median(layer);
  std::printf("per-picture packet: %zu bytes (layer's build: %zu), %zu items compared\n",
              domainPacket.size(), layerPacket.size(), domainItems.size());
  std::printf("medians of %d rounds of %d calls, us per call:\n", kRounds, kCalls);
  std::printf("  metadata to inputs (43 keys):        %8.2f\n", median(read));
  std::printf("  state assembly (with corners):       %8.2f\n", median(assemble));
  std::printf("    of which the corners:              %8.2f\n", median(corners));
  std::printf("  state assembly, centre computed:     %8.2f\n", median(assembleComputed));
  std::printf("    of which the line of sight:        %8.2f\n", median(lineOfSight));
  std::printf("  VMTI set, 10 targets:                %8.2f\n", median(vmtiSet));
  std::printf("  ST 0601 packet from state and set:   %8.2f\n", median(packetOnly));
  std::printf("  per picture (state, set, packet):    %8.2f\n", domainUs);
  std::printf("  layer's build of the same items:     %8.2f\n", layerUs);
  std::printf("  VMTI frame from 10 boxes (extra):    %8.2f\n", median(frameBuild));
  // The target is only printed; missing it does not change the exit status.
  std::printf("ratio per picture / layer's build: %.2fx (target at most 1.5x)\n",
              domainUs / layerUs);
  // Two cameras at 30 frames/s make 60 pictures a second: at 50 us each that is 3000 us of every
  // second, or 0.3 %.
  std::printf("two cameras at 30 frames/s: %.3f%% of one core\n", 100.0 * 60.0 * domainUs / 1e6);
  return sink == 0 ? 1 : 0;
}
