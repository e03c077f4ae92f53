// The recorder reached from another process over DDS, as an operator reaches it: recorder_ctl
// starts and stops a recording and takes a snapshot of the node that runs here with its camera;
// the segment is probed with ffprobe and the disk status read with the project's JSON reader.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "node_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recorder_test::RecorderRig;
using recorder_test::RigOptions;
using Clock = std::chrono::steady_clock;

namespace {

struct CtlRun {
  int status = -1;
  std::string output;
};

CtlRun recorderCtl(const std::string& arguments) {
  CtlRun run;
  run.status = recorder_test::runCommand(
      std::string(std::getenv("RECORDER_CTL")) + " " + arguments + " 2>&1", run.output);
  return run;
}

TEST(RecorderProcess, RecorderCtlDrivesTheRecorderOverDds) {
  ASSERT_NE(std::getenv("RECORDER_CTL"), nullptr);
  payload_test::claim_dds_domain();  // before the rig initialises ROS; recorder_ctl inherits it
  RigOptions options;
  options.ns = "/camera0";
  RecorderRig rig(options);
  rig.camera->start(30, [&](uint64_t index) {
    rig.camera->publishKlv({0x06, 0x0E, 0x2B, 0x34, static_cast<uint8_t>(index)});
  });

  // One recording from here first: a fresh plugin registry is built at the first start, which
  // under a sanitizer takes longer than recorder_ctl waits.
  ASSERT_TRUE(rig.call("start_recording", 120s).success);
  rig.call("stop_recording");
  ASSERT_TRUE(rig.waitForStopWorker());

  CtlRun started = recorderCtl("/camera0 start");
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(started.output, "success: true\nmessage: Enregistrement démarré.\n");
  CtlRun again = recorderCtl("camera0 start");
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_EQ(again.output, "success: false\nmessage: Déjà en cours.\n");
  // Stopped once 20 pictures went in with their packets (a sanitizer build beside other tests
  // recorded 19 in 1.5 s): the stop's end of stream takes them all into the file.
  const VideoDiskRecorderNode::Counters before = rig.node->counters();
  ASSERT_TRUE(recorder_test::waitUntil(
      [&] {
        const VideoDiskRecorderNode::Counters now = rig.node->counters();
        return now.picturesPushed >= before.picturesPushed + 20 &&
               now.klvPaired >= before.klvPaired + 20;
      },
      60s));
  CtlRun stopped = recorderCtl("/camera0/ stop");
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  const std::string prefix = "success: true\nmessage: " + (rig.mediaRoot / "rec_").string();
  ASSERT_EQ(stopped.output.rfind(prefix, 0), 0u) << stopped.output;
  const std::string segment =
      stopped.output.substr(std::string("success: true\nmessage: ").size(), std::string::npos);
  ASSERT_TRUE(rig.waitForStopWorker());

  const recorder_test::Probed probed =
      recorder_test::probeSegment(segment.substr(0, segment.size() - 1));
  EXPECT_TRUE(probed.error.empty()) << probed.error;
  EXPECT_TRUE(recorder_test::hasStream(probed, "video:h264"));
  EXPECT_TRUE(recorder_test::hasStream(probed, "data:klv"));
  EXPECT_GE(probed.videoPackets, 20u);
  EXPECT_GE(probed.klv.size(), 20u);

  CtlRun snapshot = recorderCtl("/camera0 snapshot");
  EXPECT_EQ(snapshot.status, 0) << snapshot.output;
  const std::string snapshotPrefix =
      "success: true\nmessage: " + (rig.mediaRoot / "snap_").string();
  EXPECT_EQ(snapshot.output.rfind(snapshotPrefix, 0), 0u) << snapshot.output;
  EXPECT_NE(snapshot.output.find(".jpg\n"), std::string::npos);

  // The disk status as ground control reads it.
  ASSERT_TRUE(recorder_test::waitUntil(
      [&] { return rig.lastStatus().find("\"state\":\"idle\"") != std::string::npos; }));
  SwString error;
  const SwJsonDocument status = SwJsonDocument::fromJson(SwString(rig.lastStatus()), &error);
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  const SwJsonObject object = status.object();
  EXPECT_TRUE(object["max_bytes"].isInteger());
  EXPECT_GT(object["max_bytes"].toInteger(), 0);
  EXPECT_TRUE(object["remaining_bytes"].isInteger());
  EXPECT_TRUE(object["percent_used"].isDouble() || object["percent_used"].isInteger());
  EXPECT_FALSE(object["recording"].toBool(true));
  EXPECT_FALSE(object["quota_exceeded"].toBool(true));
  EXPECT_EQ(object["path"].toString(), rig.mediaRoot.string());

  // Nobody answers: recorder_ctl gives up after its 5 s.
  const auto start = Clock::now();
  CtlRun nowhere = recorderCtl("/nowhere stop");
  EXPECT_EQ(nowhere.status, 3) << nowhere.output;
  EXPECT_NE(nowhere.output.find("no answer from /nowhere/stop_recording within 5 s"),
            std::string::npos);
  EXPECT_LT(Clock::now() - start, 8s);

  CtlRun usage = recorderCtl("/camera0 pause");
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.output.find("usage: recorder_ctl <namespace> start|stop|snapshot"),
            std::string::npos);
}

}  // namespace
