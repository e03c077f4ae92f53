// payload_console as deployed: started by payload_launch on a DDS domain of this test's own,
// beside both cameras' streaming servers in a container, commanded by ground_command from another
// process, stopped with SIGINT. nmcli is a script in the program's PATH that answers for
// NetworkManager and notes what it was asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../../stand_ins/ros2/rclcpp/test/dds_domain.hpp"
#include "payload_launch/testing/LaunchedSystem.hpp"

namespace {

using namespace std::chrono_literals;
using payload_launch::testing::LaunchedSystem;
using payload_launch::testing::readFile;
using payload_launch::testing::waitUntil;

// Runs a program to its end (killed after `limit`), its output in `outputPath`; the wait status.
int runToEnd(const std::vector<std::string>& argv, const std::string& outputPath,
             std::chrono::seconds limit) {
  LaunchedSystem program(argv, outputPath, LaunchedSystem::Options{});
  if (const auto status = program.wait(limit)) return *status;
  program.signal(SIGKILL);
  return program.wait(5s).value_or(-1);
}

// The number of different keys among the output lines that start with `head` ("128 0x90 ").
size_t distinctKeys(const std::string& output, const std::string& head) {
  std::set<std::string> keys;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(head, 0) == 0)
      keys.insert(line.substr(head.size(), line.find(" = ") - head.size()));
  }
  return keys.size();
}

TEST(ConsoleProcess, AnswersGroundCommandWithNetworkAndStreamingValuesAndStopsOnSigint) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* console = std::getenv("PAYLOAD_CONSOLE");
  const char* command = std::getenv("GROUND_COMMAND");
  ASSERT_TRUE(launcher && console && command);
  payload_test::claim_dds_domain();  // this process's children use it
  char dirTemplate[] = "/tmp/console_process_XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  ASSERT_EQ(::mkdir((dir + "/bin").c_str(), 0755), 0);
  const std::string nmcli = dir + "/bin/nmcli";
  std::ofstream(nmcli)
      << "#!/bin/sh\n"
         "echo \"$*\" >> '"
      << dir
      << "/nmcli.log'\n"
         "if [ \"$4\" = connection ] && [ \"$5\" = show ]; then\n"
         "  case \"$3\" in\n"
         "  *ipv4.method*) printf 'ipv4.method:manual\\nipv4.addresses:10.1.2.3/16\\n"
         "ipv4.gateway:10.1.0.1\\nipv4.dns:10.1.0.2\\n' ;;\n"
         "  *) printf 'GENERAL.DEVICES:eth0\\nGENERAL.STATE:activated\\n"
         "IP4.ADDRESS[1]:10.1.2.3/16\\nIP4.GATEWAY:10.1.0.1\\nIP4.DNS[1]:10.1.0.2\\n' ;;\n"
         "  esac\n"
         "fi\n";
  ASSERT_EQ(::chmod(nmcli.c_str(), 0755), 0);
  // Both cameras' streaming servers, on ephemeral ports, in a container of their own.
  std::ofstream(dir + "/launch.yaml")
      << "launch: {sigint_timeout: 5, sigterm_timeout: 2}\n"
         "processes:\n"
         "  - name: video\n"
         "    working_directory: "
      << dir
      << "\n"
         "    nodes:\n"
         "      - {package: server_streaming, plugin: StreamServerNode, name: RtspServer,\n"
         "         namespace: /camera0, parameters: [{port: 0}]}\n"
         "      - {package: server_streaming, plugin: StreamServerNode, name: RtspServer,\n"
         "         namespace: /camera1, parameters: [{port: 0}]}\n"
         "  - name: payload_console\n"
         "    executable: "
      << console
      << "\n"
         "    working_directory: "
      << dir
      << "\n"
         "    environment: {PATH: \""
      << dir << "/bin:/usr/bin:/bin\"}\n";
  LaunchedSystem launched(launcher, dir + "/launch.yaml", dir + "/out.txt");
  ASSERT_TRUE(launched.started());

  const int status =
      runToEnd({command, "--seconds", "3", "0x40", "ipcidr=192.168.1.20/24", "gateway=192.168.1.1"},
               dir + "/command.txt", 40s);
  const std::string answers = readFile(dir + "/command.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answers << launched.output();
  // The DNS servers the command does not name stay as the connection has them.
  EXPECT_NE(
      answers.find("128 0x82 networkInfo = \"connection 'eth0' configured: 192.168.1.20/24 gateway "
                   "192.168.1.1 dns 10.1.0.2\""),
      std::string::npos)
      << answers << launched.output();
  EXPECT_NE(answers.find("128 0x82 networkIp = \"10.1.2.3\""), std::string::npos) << answers;
  EXPECT_NE(answers.find("128 0x82 networkMask = \"255.255.0.0\""), std::string::npos) << answers;
  EXPECT_NE(readFile(dir + "/nmcli.log")
                .find("connection modify eth0 ipv4.method manual ipv4.addresses 192.168.1.20/24 "
                      "ipv4.gateway 192.168.1.1 ipv4.dns 10.1.0.2"),
            std::string::npos);

  // The streaming servers' settings are followed from 5 s after the start; a new listener gets
  // both cameras' whole sets.
  std::string settings;
  const auto everySetting = [&] {
    return distinctKeys(settings, "128 0x90 ") == 28 && distinctKeys(settings, "128 0x91 ") == 28 &&
           settings.find("128 0x90 bitrate = 4000000") != std::string::npos &&
           settings.find("128 0x91 videoPath = \"/video\"") != std::string::npos;
  };
  for (int attempt = 0; attempt < 8 && !everySetting(); ++attempt) {
    runToEnd({command, "--seconds", "3"}, dir + "/settings.txt", 30s);
    settings = readFile(dir + "/settings.txt");
  }
  EXPECT_TRUE(everySetting()) << settings << launched.output();
  runToEnd({command, "--seconds", "3", "0x42", "camId=0", "bitrate=2000000"}, dir + "/encoder.txt",
           30s);
  EXPECT_NE(readFile(dir + "/encoder.txt").find("128 0x90 bitrate = 2000000"), std::string::npos)
      << readFile(dir + "/encoder.txt") << launched.output();
  runToEnd({command, "--seconds", "2", "0x02", "camid=1"}, dir + "/camera.txt", 30s);
  EXPECT_NE(readFile(dir + "/camera.txt").find("128 0x80 mainCamId = 1"), std::string::npos)
      << readFile(dir + "/camera.txt") << launched.output();
  // A clear with no algorithm manager running: the tracker status comes back all the same.
  runToEnd({command, "--seconds", "3", "0x00", "trackingPosX=0", "trackingPosY=0", "roiWidth=0",
            "roiHeight=0"},
           dir + "/clear.txt", 30s);
  const std::string cleared = readFile(dir + "/clear.txt");
  EXPECT_NE(cleared.find("128 0x80 numTrackers = 0"), std::string::npos)
      << cleared << launched.output();
  EXPECT_NE(cleared.find("128 0x80 activatedModes.hasTracker = false"), std::string::npos)
      << cleared;

  int launchStatus = -1;
  EXPECT_TRUE(launched.interrupt(15s, launchStatus)) << launched.output();
  EXPECT_TRUE(WIFEXITED(launchStatus) && WEXITSTATUS(launchStatus) == 0) << launched.output();
  EXPECT_TRUE(launched.has("process 'payload_console'")) << launched.output();
  EXPECT_TRUE(launched.has("stopped with exit code 0")) << launched.output();
  EXPECT_EQ(launched.sanitizerReport(), "") << launched.output();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
