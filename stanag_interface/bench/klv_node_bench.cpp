// Cost of the KLV node per picture, from the id to the "stanag.v1" payload written: the node
// loaded as a component, a 1080p picture with full platform metadata, 10 targets written as
// "detection.v1" by two providers. The executor that serves only the node is spun right after
// each id is published, so its time is the node's handling of one id (take, detections, state,
// VMTI set, packet, publish, decode, payload). Compared in the same run, rounds alternating,
// with the KLV layer's build and decode of its benchmark packet (node_packet.hpp, as
// tagweave_bench does it). The node's steps are also timed one by one through the same domain
// calls. Not run by the tests.
//
//   klv_node_bench [rounds]   (default 15 rounds of 400 pictures)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SwAny.h"
#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "node_packet.hpp"
#include "picture_metadata.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/component_loader.hpp"
#include "stanag_interface/detections.hpp"
#include "stanag_interface/st0601_packet.hpp"
#include "stanag_interface/stanag_payload.hpp"
#include "stanag_interface/state.hpp"
#include "stanag_interface/vmti.hpp"
#include "std_msgs/msg/byte_multi_array.hpp"
#include "std_msgs/msg/u_int64.hpp"
#include "tagweave/KlvDecoder.hpp"
#include "vision/RegistryContracts.hpp"
#include "vision/VisionPicturePool.hpp"
#include "vision/VisionPictureRegistry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace stanag_interface;
using Metadata = vision::VisionPicture::BaseMetadata;
using Keys = Metadata::Keys;

const std::string kNs = "/camera0";
constexpr int kPicturesPerRound = 400;

// Five detections of one provider, as an algorithm writes them (pixels of the picture).
SwJsonObject detections(int first) {
  SwJsonArray list;
  for (int i = first; i < first + 5; ++i) {
    SwJsonObject d;
    d["x"] = SwJsonValue(180 + 50 * i);
    d["y"] = SwJsonValue(80 + 40 * i);
    d["w"] = SwJsonValue(40);
    d["h"] = SwJsonValue(40);
    d["score"] = SwJsonValue(0.5 + 0.04 * i);
    d["class_id"] = SwJsonValue(2);
    d["class_name"] = SwJsonValue("car");
    d["tracker_id"] = SwJsonValue(i + 1);
    list.push_back(SwJsonValue(d));
  }
  SwJsonObject payload;
  payload["detections"] = SwJsonValue(list);
  return payload;
}

class Provider {
 public:
  Provider(const std::string& provider, const std::string& producer, int first)
      : handle_(kNs, provider),
        key_(provider + "/frame/" + producer + "/detection/v1"),
        payload_(detections(first)) {
    handle_.beginRefresh();
    handle_.upsertFrameOutput(producer, producer + "-uuid", "detection.v1", key_, 0, "", 0);
    handle_.commit(false);
  }
  void write(uint64_t frame) { handle_.writeFramePayload(frame, key_, SwAny(payload_)); }

 private:
  vision::RegistryContractProvider handle_;
  std::string key_;
  SwJsonObject payload_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double usSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char dir[] = "/tmp/klv_node_benchXXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) return 1;  // no configuration files here
  ::setenv("FRAMEWRIGHT_CONTRACTS_DIR", (std::string(dir) + "/contracts").c_str(), 1);
  rclcpp::init(0, nullptr);
  int status = 0;
  {
    rclcpp_components::container::ComponentLoader loader;
    rclcpp_components::container::ComponentRequest request;
    request.package = "stanag_interface";
    request.plugin = "StanagInterfaceNode";
    request.ros_arguments = {"-r", "__ns:=" + kNs};
    auto node = loader.load(request).get_node_base_interface();
    auto probe = std::make_shared<rclcpp::Node>("probe", kNs);
    auto ids = probe->create_publisher<std_msgs::msg::UInt64>("image_metadata/image",
                                                              rclcpp::QoS(32).best_effort());
    size_t packets = 0;
    std::vector<uint8_t> lastPacket;
    auto sub = probe->create_subscription<std_msgs::msg::ByteMultiArray>(
        "metadata/klv", rclcpp::QoS(10).reliable(),
        [&](std_msgs::msg::ByteMultiArray::UniquePtr m) {
          ++packets;
          lastPacket = std::move(m->data);
        });
    rclcpp::executors::SingleThreadedExecutor nodeExecutor;
    rclcpp::executors::SingleThreadedExecutor probeExecutor;
    nodeExecutor.add_node(node);
    probeExecutor.add_node(probe);

    Provider tracker("AlgoManager", "tracker", 0);
    Provider detector("Remote", "detector", 5);
    vision::VisionPicturePool pool;
    vision::VisionPicturePoolConfig config;
    config.capacity = 4;
    pool.configure(1920, 1080, config);
    Metadata metadata = klv_bench::pictureMetadata();
    metadata.setString(Keys::kCameraName, kNs);
    std::vector<std::shared_ptr<vision::VisionPicture>> held;
    auto nextPicture = [&]() {
      held.clear();  // one picture at a time, as capture's ring releases them
      auto p = pool.acquireWritable();
      p->setBaseMetadata(metadata);
      held.push_back(p);
      const uint64_t id = vision::VisionPictureRegistry::instance(kNs).add(p);
      tracker.write(id);
      detector.write(id);
      return id;
    };
    // The node's handling of one id: the executor's spin right after the id is published.
    auto throughNode = [&](uint64_t id) {
      std_msgs::msg::UInt64 m;
      m.data = id;
      ids->publish(m);
      const auto t0 = Clock::now();
      nodeExecutor.spin_some(0ns);
      const double us = usSince(t0);
      probeExecutor.spin_some(0ns);
      return us;
    };

    // Check once that the node does the whole work: 10 targets, 2 algorithms, payload written.
    const uint64_t first = nextPicture();
    throughNode(first);
    const auto decoded = KlvDecoder().decode(lastPacket);
    const auto vmti = decoded.find("VMTI_LOCAL_SET");
    const SwAny payload = vision::RegistryContractConsumer(kNs).readFramePayload(first, "Stanag");
    if (packets != 1 || vmti == decoded.end() ||
        vmti->second.toObject()["VMTI_VTARGET_SERIES"].toArray().size() != 10 ||
        vmti->second.toObject()["VMTI_ALGORITHM_SERIES"].toArray().size() != 2 ||
        !payload.holds<SwJsonObject>()) {
      std::fprintf(stderr, "the node did not publish the expected packet and payload\n");
      return 1;
    }
    const std::vector<uint8_t> nodePacket = lastPacket;
    const std::vector<uint8_t> layerPacket = node_packet::buildPacket(1);

    // The node's steps through the same calls, on the same inputs.
    registry::DetectionReader reader(kNs, "StanagInterface");
    registry::FrameHistory history;
    reader.declareConsumer();
    domain::FrameContext context;
    context.frame_id = first;
    context.width = 1920;
    context.height = 1080;
    const KlvDecoder decoder;

    std::vector<double> nodeTimes, layer, prepare, build, decode, write;
    size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < kPicturesPerRound; ++i) nodeTimes.push_back(throughNode(nextPicture()));
      for (int i = 0; i < kPicturesPerRound; ++i) {
        const auto t0 = Clock::now();
        const auto bytes = node_packet::buildPacket(static_cast<uint64_t>(i));
        sink += decoder.decode(bytes).size();
        layer.push_back(usSince(t0));
      }
      for (int i = 0; i < kPicturesPerRound / 4; ++i) {
        const uint64_t id = nextPicture();
        auto t0 = Clock::now();
        const auto frame = reader.readFrame(id, history.advance(id));
        prepare.push_back(usSince(t0));
        t0 = Clock::now();
        context.frame_id = id;
        const auto state =
            state::assemblePlatformState(state::readPlatformInputs(metadata, context));
        const auto bytes = packet::buildSt0601Packet(state, vmti::buildVmtiLocalSet(state, frame));
        build.push_back(usSince(t0));
        t0 = Clock::now();
        auto members = decoder.decode(bytes);
        decode.push_back(usSince(t0));
        t0 = Clock::now();
        payload::writeStanagPayload(kNs, id,
                                    payload::buildStanagPayload(std::move(members), state));
        write.push_back(usSince(t0));
        sink += bytes.size();
      }
    }

    const double nodeUs = median(nodeTimes);
    const double layerUs = median(layer);
    std::printf("node packet %zu bytes, layer's benchmark packet %zu bytes; %zu packets received\n",
                nodePacket.size(), layerPacket.size(), packets);
    std::printf("medians over %d rounds, us per picture:\n", rounds);
    std::printf("  node, id to payload written:            %8.1f\n", nodeUs);
    std::printf("    detections read (preparation):        %8.1f\n", median(prepare));
    std::printf("    state, VMTI set and packet:           %8.1f\n", median(build));
    std::printf("    decode of the packet:                 %8.1f\n", median(decode));
    std::printf("    payload built and written:            %8.1f\n", median(write));
    std::printf("  layer's build + decode of its packet:   %8.1f\n", layerUs);
    std::printf("ratio node / layer: %.2fx (target at most 2x)\n", nodeUs / layerUs);
    std::printf("two cameras at 30 frames/s: %.2f%% of one core (target under 5%%)\n",
                100.0 * 60.0 * nodeUs / 1e6);
    if (sink == 0) status = 1;
    nodeExecutor.remove_node(node);
    probeExecutor.remove_node(probe);
    loader.unloadAll();
  }
  rclcpp::shutdown();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return status;
}
