// The device linker end to end: payload_launch starts a component container from the deployment
// folder with the linkers of the "/gimbal" and "/controlStation" links, found through the ament
// index, each beside a probe component that plays the operator and the turret link. Set-values
// must come back as command blocs and received blocs as data changes, in both namespaces; a
// linker configured with an empty mandatory topic must be refused with its reason while the
// others run; SIGINT must stop everything cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "payload_launch/testing/LaunchedSystem.hpp"

namespace {

using namespace std::chrono_literals;

using payload_launch::testing::containerProcess;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::makeRunDir;
using payload_launch::testing::waitUntil;

TEST(DeviceLinkerContainer, LinkersInAContainerAnswerTheirNeighbours) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  ASSERT_TRUE(launcher && container && deploy);
  const std::string dir = makeRunDir("device_linker_container_");
  ASSERT_FALSE(dir.empty());
  // The nodes run from the deployment folder, as deploy/run.sh starts them, so the default
  // protocol description "config/SorvelProtocol.json" is the deployed one. The deployment points
  // the "/gimbal" linker at the turret's description; here it keeps the grammar sample.
  std::ofstream(dir + "/launch.yaml")
      << containerProcess("links", container, deploy)
      << "      - {package: core_device_linker, plugin: DeviceLinkerNode, namespace: /gimbal,\n"
         "         parameters: [{protocol_files: [config/SorvelProtocol.json]}]}\n"
         "      - {package: core_device_linker, plugin: DeviceLinkerNode, namespace: "
         "/controlStation}\n"
         "      - {package: core_device_linker, plugin: DeviceLinkerNode, namespace: /broken,\n"
         "         parameters: [{topic_set_values: \"\"}]}\n"
         "      - {package: device_linker_test_probe, plugin: device_linker_test::LinkProbe,\n"
         "         namespace: /gimbal}\n"
         "      - {package: device_linker_test_probe, plugin: device_linker_test::LinkProbe,\n"
         "         namespace: /controlStation}\n";
  LaunchedSystem launched(launcher, dir + "/launch.yaml", dir + "/out.txt");
  ASSERT_TRUE(launched.started());
  const auto output = [&launched] { return launched.output(); };
  const auto has = [&launched](const std::string& text) { return launched.has(text); };
  // MODE 1 and AGT_STATE "ON" of bloc (0x00, 0x00); PanPos of the Position status (0x00, 0x81).
  const bool heard = waitUntil(
      [&] {
        return has("probe /gimbal heard bloc: 00 00 01 4F 4E 00") &&
               has("probe /controlStation heard bloc: 00 00 01 4F 4E 00") &&
               has("probe /gimbal heard change: 0/0x81 PanPos=12.5") &&
               has("probe /controlStation heard change: 0/0x81 PanPos=12.5");
      },
      30s);
  EXPECT_TRUE(heard) << output();
  EXPECT_TRUE(
      has("failed to load component 'DeviceLinkerNode' of package 'core_device_linker': "
          "parameter 'topic_set_values' must not be empty"))
      << output();
  EXPECT_FALSE(has("Cannot parse protocol_files")) << output();

  int status = -1;
  const bool ended = launched.interrupt(15s, status);
  EXPECT_TRUE(ended) << output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  EXPECT_TRUE(has("stopped with exit code 0")) << output();
  // Sanitizer builds: the container's own reports count as failures too.
  for (const char* report :
       {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_FALSE(has(report)) << output();
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
