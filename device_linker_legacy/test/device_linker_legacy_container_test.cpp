// The legacy device linker as the deployment runs it: payload_launch starts the "links"
// container from the deployment folder with the gimbal's device linker and the legacy linker of
// "/controlStationLegacy", found through the ament index, beside a probe component that plays
// the legacy station and the data source. A poll for stale data must come back as a REQID
// request and, once the values are set, as the reply; an AUTO OUTPUT command must bring
// periodic replies; SIGINT must stop everything cleanly.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "payload_launch/testing/LaunchedSystem.hpp"

namespace {

using namespace std::chrono_literals;

using payload_launch::testing::containerProcess;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::makeRunDir;
using payload_launch::testing::waitUntil;

TEST(LegacyLinkerContainer, LegacyStationIsServedInTheLinksContainer) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  ASSERT_TRUE(launcher && container && deploy);
  const std::string dir = makeRunDir("device_linker_legacy_container_");
  ASSERT_FALSE(dir.empty());
  // Loaded in the deployment's order: the gimbal's linker first, then the legacy one, whose
  // library links the first's.
  std::ofstream(dir + "/launch.yaml")
      << containerProcess("links", container, deploy)
      << "      - {package: core_device_linker, plugin: DeviceLinkerNode, namespace: /gimbal}\n"
         "      - {package: device_linker_legacy, plugin: "
         "device_linker_legacy::DeviceLinkerLegacyNode,\n"
         "         namespace: /controlStationLegacy}\n"
         "      - {package: device_linker_legacy_test_probe,\n"
         "         plugin: device_linker_legacy_test::LegacyStationProbe, namespace: "
         "/controlStationLegacy}\n";
  LaunchedSystem launched(launcher, dir + "/launch.yaml", dir + "/out.txt");
  ASSERT_TRUE(launched.started());
  const auto output = [&launched] { return launched.output(); };
  const auto has = [&launched](const std::string& text) { return launched.has(text); };
  const bool served = waitUntil(
      [&] {
        return has("probe /controlStationLegacy heard REQID 0/64 83") &&
               has("probe /controlStationLegacy heard Identity reply with the serial") &&
               has("probe /controlStationLegacy heard 5 periodic Counters replies");
      },
      30s);
  EXPECT_TRUE(served) << output();
  EXPECT_FALSE(has("failed to load component")) << output();
  EXPECT_FALSE(has("Cannot parse protocol_files")) << output();

  int status = -1;
  const bool ended = launched.interrupt(15s, status);
  EXPECT_TRUE(ended) << output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  EXPECT_EQ(launched.sanitizerReport(), "") << output();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
