// The algorithm manager as deployed: payload_launch starts a component container from the
// deployment folder with the managers of "/camera0" and "/camera1", found through the ament index,
// each beside a probe component that publishes pictures and reads the payloads. The startup
// plugin must write its payloads in both namespaces; SIGINT must stop everything cleanly.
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

TEST(AlgoManagerContainer, ManagersInBothCameraNamespacesRunTheirPlugins) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  const char* deploy = std::getenv("DEPLOY_DIR");
  const char* prefixes = std::getenv("AMENT_PREFIX_PATH");
  ASSERT_TRUE(launcher && container && deploy && prefixes);
  const std::string dir = makeRunDir("algomanager_container_");
  ASSERT_FALSE(dir.empty());
  // Run from a copy of the deployment's configuration, so the shipped layered files apply and
  // nothing is written into the source tree.
  ASSERT_EQ(
      std::system(("cp -r '" + std::string(deploy) + "/systemConfig' '" + dir + "/'").c_str()), 0);
  std::ofstream(dir + "/launch.yaml")
      << containerProcess("video", container, dir,
                          "    executor: multi_threaded\n"
                          "    threads: 2\n"
                          "    environment: {AMENT_PREFIX_PATH: \"" +
                              std::string(prefixes) + "\"}\n")
      << "      - {package: algomanager, plugin: AlgoManagerNode, name: AlgoManager, namespace: "
         "/camera0,\n"
         "         parameters: [{startup_algo_class_names: [CounterAlgo]}]}\n"
         "      - {package: algomanager, plugin: AlgoManagerNode, name: AlgoManager, namespace: "
         "/camera1,\n"
         "         parameters: [{startup_algo_class_names: [CounterAlgo]}]}\n"
         "      - {package: algomanager_test_probe, plugin: algomanager_test::PictureProbe, "
         "namespace: /camera0}\n"
         "      - {package: algomanager_test_probe, plugin: algomanager_test::PictureProbe, "
         "namespace: /camera1}\n";
  LaunchedSystem launched(launcher, dir + "/launch.yaml", dir + "/out.txt");
  ASSERT_TRUE(launched.started());
  const auto output = [&launched] { return launched.output(); };
  const auto has = [&launched](const std::string& text) { return launched.has(text); };
  // The class list of a namespace holds the fixtures (and the real plugins of the build prefix).
  const auto lists = [&launched](const std::string& ns, const std::string& classes) {
    const std::string out = launched.output();
    const size_t at = out.find("probe " + ns + " classes: ");
    return at != std::string::npos &&
           out.substr(at, out.find('\n', at) - at).find(" " + classes + " ") != std::string::npos;
  };
  const bool seen = waitUntil(
      [&] {
        return has("probe /camera0 payload CounterAlgo") &&
               has("probe /camera1 payload CounterAlgo") && lists("/camera0", "CounterAlgo") &&
               lists("/camera0", "NoopAlgo") && lists("/camera1", "CounterAlgo");
      },
      30s);
  EXPECT_TRUE(seen) << output();

  int status = -1;
  const bool ended = launched.interrupt(15s, status);
  EXPECT_TRUE(ended) << output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  for (const char* report :
       {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_FALSE(has(report)) << output();
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
