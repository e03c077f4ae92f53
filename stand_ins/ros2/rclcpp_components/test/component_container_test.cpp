// Components: the container's command line, the ament index lookup, loading from libraries,
// a failing constructor, and a whole container started by payload_launch.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "payload_test/wait.hpp"
#include "../../rclcpp/test/dds_domain.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/component_loader.hpp"
#include "std_msgs/msg/u_int64.hpp"

namespace {

using namespace std::chrono_literals;
using rclcpp_components::container::ComponentLoader;
using rclcpp_components::container::ComponentRequest;
using rclcpp_components::container::componentResources;
using rclcpp_components::container::parseArguments;

constexpr const char* kPackage = "rclcpp_components_test";

// A file that does not exist yet reads as empty text, so polling may begin before the launcher has
// written anything.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using payload_test::waitUntil;

/// The launcher on `dir`/launch.yaml, its output in `dir`/out.txt; -1 when fork failed.
pid_t startLaunch(const char* launcher, const std::string& dir) {
  // The child does not return from here: execl replaces it, or _exit ends it without flushing the
  // buffers it inherited from the test.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both output streams share this one open file and its offset, so they append to each other
    // instead of overwriting.
    const int out = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(launcher, launcher, (dir + "/launch.yaml").c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  return pid;
}

/// Ctrl-C to the launcher; false when it had to be killed.
bool stopLaunch(pid_t pid, int& status) {
  ::kill(pid, SIGINT);
  // WNOHANG makes this a poll. The call that returns the pid also reaps the process and fills in
  // status, so the blocking wait below is needed just after SIGKILL.
  const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return ended;
}

TEST(ContainerArguments, ParsesWhatTheLauncherPasses) {
  // The first "--" closes the ROS arguments of the first component, which lets the next --node
  // open the second. "--ros-args" directly followed by "--" is a valid empty list.
  const auto options = parseArguments(
      {"--name",     "video",  "--executor",         "multi_threaded",     "--threads",
       "3",          "--node", "core_capture",       "CoreCaptureV4LNode", "--intra-process",
       "--ros-args", "-r",     "__node:=V4lCapture", "--params-file",      "/tmp/p.yaml",
       "--",         "--node", "algomanager",        "AlgoManagerNode",    "--ros-args",
       "--"});
  EXPECT_EQ(options.name, "video");
  EXPECT_TRUE(options.multi_threaded);
  EXPECT_EQ(options.threads, 3u);
  ASSERT_EQ(options.components.size(), 2u);
  EXPECT_EQ(options.components[0].package, "core_capture");
  EXPECT_EQ(options.components[0].plugin, "CoreCaptureV4LNode");
  EXPECT_TRUE(options.components[0].use_intra_process_comms);
  EXPECT_EQ(options.components[0].ros_arguments,
            (std::vector<std::string>{"-r", "__node:=V4lCapture", "--params-file", "/tmp/p.yaml"}));
  EXPECT_FALSE(options.components[1].use_intra_process_comms);
  EXPECT_TRUE(options.components[1].ros_arguments.empty());

  // The "--ros-args" that parsing removed must be back at the front of the node's own arguments.
  const auto node_options = rclcpp_components::container::nodeOptions(options.components[0]);
  EXPECT_TRUE(node_options.use_intra_process_comms());
  EXPECT_FALSE(node_options.use_global_arguments());
  EXPECT_EQ(node_options.arguments().front(), "--ros-args");

  // One broken rule per entry: unknown executor, thread count that is no number, missing class,
  // ROS arguments without the closing "--", unknown component option, argument outside a
  // component.
  const std::vector<std::vector<std::string>> bad = {
      {"--executor", "fastest"},
      {"--threads", "many"},
      {"--node", "pkg"},
      {"--node", "pkg", "Class", "--ros-args", "-r", "a:=b"},
      {"--node", "pkg", "Class", "--verbose"},
      {"stray"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(parseArguments(args), std::invalid_argument) << args.front();
  }
}

TEST(ComponentIndex, FindsEachClassLibraryByPackage) {
  const auto resources = componentResources(kPackage);
  // Entries keep the order of the index file, so the check for the Talker below also requires it
  // to be registered first.
  ASSERT_EQ(resources.size(), 3u);
  for (const auto& resource : resources) {
    struct stat st {};
    // The index may hold paths relative to its prefix; stat succeeds if they were joined to the
    // right one.
    EXPECT_EQ(::stat(resource.second.c_str(), &st), 0) << resource.second;
  }
  EXPECT_EQ(resources[0].first, "test_components::Talker");
  // Written out instead of EXPECT_THROW because the message has to name the package.
  try {
    componentResources("no_such_package");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_package"), std::string::npos);
  }
}

// The context belongs to the whole process, so it is set up and shut down around each case.
// Loaders and nodes are locals of the test body and are gone before TearDown().
class ComponentLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};

TEST_F(ComponentLoaderTest, ComponentsFromTwoLibrariesTalkInOneProcess) {
  ComponentLoader loader;
  // The talker gets a new name and a namespace, the listener just the namespace, so the latter
  // keeps "listener" from its constructor. Sharing /demo is what connects them: the relative topic
  // "chatter" becomes /demo/chatter in both.
  ComponentRequest talker{
      kPackage, "test_components::Talker", true, {"-r", "__node:=my_talker", "-r", "__ns:=/demo"}};
  ComponentRequest listener{kPackage, "test_components::Listener", true, {"-r", "__ns:=/demo"}};
  auto talker_node = loader.load(talker);
  auto listener_node = loader.load(listener);
  EXPECT_STREQ(talker_node.get_node_base_interface()->get_fully_qualified_name(),
               "/demo/my_talker");
  EXPECT_STREQ(listener_node.get_node_base_interface()->get_fully_qualified_name(),
               "/demo/listener");

  // Placed in /demo as well, so that its relative "heard" is the topic the listener publishes on.
  auto observer = std::make_shared<rclcpp::Node>("observer", "/demo");
  // Holds the latest count, not the number of messages seen here: a count missed during discovery
  // does no harm, as a later one is higher.
  std::atomic<std::uint64_t> heard{0};
  auto subscription = observer->create_subscription<std_msgs::msg::UInt64>(
      "heard", 10, [&heard](std_msgs::msg::UInt64::ConstSharedPtr count) { heard = count->data; });

  // Declared after the loader and the nodes, hence destroyed before them; it must not outlive the
  // nodes it refers to.
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(talker_node.get_node_base_interface());
  executor.add_node(listener_node.get_node_base_interface());
  executor.add_node(observer);
  // Three messages take about 60 ms at the talker's 20 ms period; the rest of the time is for slow
  // discovery. The 50 ms limit on spin_once lets the loop look at the clock even when nothing
  // arrives.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (heard < 3 && std::chrono::steady_clock::now() < end) {
    executor.spin_once(50ms);
  }
  EXPECT_GE(heard.load(), 3u);
}

TEST_F(ComponentLoaderTest, AFailingComponentIsReportedAndTheOthersStillLoad) {
  // One loader serves all three requests, which shows that a failed load leaves it usable.
  ComponentLoader loader;
  try {
    loader.load({kPackage, "ThrowingComponent", false, {}});
    ADD_FAILURE() << "the constructor's exception was swallowed";
  } catch (const std::runtime_error& e) {
    // The exact text shows that load() adds nothing to an exception from a component's
    // constructor.
    EXPECT_STREQ(e.what(), "device /dev/video9 not found");
  }
  try {
    // Fails earlier than the case above: the package's index has no such class, so no library is
    // opened for it.
    loader.load({kPackage, "NoSuchComponent", false, {}});
    ADD_FAILURE() << "an unknown class was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("registers no component 'NoSuchComponent'"),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(loader.load({kPackage, "test_components::Talker", false, {}}));
}

/// A process that still exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No such file means that the process has ended and been reaped.
  if (!std::getline(stat, line)) {
    return false;
  }
  // The line reads "12 (name) S 1 ...", with the state two characters after the closing
  // parenthesis. The name may itself contain ")" or spaces, as in "12 (a) b) Z 1", so the last
  // parenthesis counts.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ContainerProcess, LaunchedContainerRunsItsComponentsAndStopsCleanly) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  ASSERT_TRUE(launcher && container);
  // mkdtemp writes the final name into this buffer, so it has to be an array and not a pointer to
  // a literal.
  char dir_template[] = "/tmp/container_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the launcher starts. The failing component comes first: the two behind it show that the
  // container carries on after an error.
  std::ofstream(dir + "/launch.yaml")
      << "launch: {sigint_timeout: 5, sigterm_timeout: 2}\n"
         "processes:\n"
         "  - name: box\n"
         "    executable: "
      << container
      << "\n"
         "    executor: multi_threaded\n"
         "    threads: 2\n"
         "    nodes:\n"
         "      - {package: rclcpp_components_test, plugin: ThrowingComponent}\n"
         "      - package: rclcpp_components_test\n"
         "        plugin: test_components::Talker\n"
         "        namespace: /e2e\n"
         "        use_intra_process_comms: true\n"
         "      - package: rclcpp_components_test\n"
         "        plugin: test_components::Listener\n"
         "        name: ear\n"
         "        namespace: /e2e\n";
  const pid_t pid = startLaunch(launcher, dir);
  ASSERT_GE(pid, 0);
  const auto output = [&dir] { return readFile(dir + "/out.txt"); };
  // The text also matches "hello 30" to "hello 39", so a listener that was discovered too late for
  // message 3 still satisfies it.
  const bool heard =
      waitUntil([&] { return output().find("heard: hello 3") != std::string::npos; }, 20s);
  EXPECT_TRUE(heard) << output();
  EXPECT_NE(output().find("failed to load component 'ThrowingComponent' of package "
                          "'rclcpp_components_test': device /dev/video9 not found"),
            std::string::npos)
      << output();
  // "/e2e/ear" shows that name and namespace from the launch file reached the node, whose own name
  // is "listener".
  EXPECT_NE(output().find("as '/e2e/ear'"), std::string::npos) << output();

  pid_t container_pid = 0;
  const std::string text = output();
  const auto at = text.find("process 'box' started with pid ");
  ASSERT_NE(at, std::string::npos) << text;
  // atoi stops at the first character that is no digit, so the rest of the log behind the pid does
  // not matter.
  container_pid =
      std::atoi(text.c_str() + at + std::string("process 'box' started with pid ").size());

  int status = -1;
  const bool ended = stopLaunch(pid, status);
  EXPECT_TRUE(ended) << output();
  // This is the launcher's own exit status; the container's is read from the launcher's log below.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  EXPECT_NE(output().find("process 'box' (pid " + std::to_string(container_pid) +
                          ") stopped with exit code 0"),
            std::string::npos)
      << output();
  // The container is a child of the launcher, not of this test, so waitpid cannot be asked about
  // it and /proc is read instead.
  EXPECT_FALSE(alive(container_pid));
  // Reached after failed EXPECTs too, but not after a failed ASSERT, which leaves the directory
  // with its log in place.
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The container proves itself alive to its launcher from its executor: stopped (as a deadlock
// would hold it), it falls silent, and its launcher kills it and starts it again.
TEST(ContainerProcess, AStuckContainerIsKilledAndStartedAgainByItsLauncher) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  ASSERT_TRUE(launcher && container);
  char dir_template[] = "/tmp/container_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The limit of 2 s leaves room for the one proof per second that a healthy container sends. The
  // short respawn delay keeps the wait for the second start brief.
  std::ofstream(dir + "/launch.yaml")
      << "processes:\n"
         "  - name: box\n"
         "    executable: "
      << container
      << "\n"
         "    respawn: true\n"
         "    respawn_delay: 0.1\n"
         "    liveliness_timeout: 2.0\n"
         "    nodes:\n"
         "      - {package: rclcpp_components_test, plugin: test_components::Talker,\n"
         "         namespace: /stuck, use_intra_process_comms: true}\n"
         "      - {package: rclcpp_components_test, plugin: test_components::Listener,\n"
         "         namespace: /stuck}\n";
  const pid_t pid = startLaunch(launcher, dir);
  ASSERT_GE(pid, 0);
  const auto output = [&dir] { return readFile(dir + "/out.txt"); };
  // 100 messages at 20 ms: the executor has spun past its first proof of life (1 s).
  ASSERT_TRUE(
      waitUntil([&] { return output().find("heard: hello 100") != std::string::npos; }, 20s))
      << output();
  const std::string marker = "process 'box' started with pid ";
  const std::string text = output();
  // Taken from the first start message, before the container is stopped, so that it cannot be the
  // pid of the replacement.
  const pid_t first = std::atoi(text.c_str() + text.find(marker) + marker.size());
  // Must hold before the signal is sent: kill() with pid 0 would stop the test's own process
  // group.
  ASSERT_GT(first, 0) << text;
  // SIGSTOP cannot be caught and freezes all threads, so the proofs cease although the process
  // still exists.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string now = output();
        // The second search starts one character past the first match and so finds another start
        // message, the one of the restart.
        return now.find(marker, now.find(marker) + 1) != std::string::npos;
      },
      20s))
      << output();
  EXPECT_NE(output().find("process 'box' (pid " + std::to_string(first) + ") silent for "),
            std::string::npos)
      << output();
  // A process that is merely stopped has state T and would count as alive here; it has to be
  // killed for this to pass.
  EXPECT_FALSE(alive(first));

  int status = -1;
  const bool ended = stopLaunch(pid, status);
  EXPECT_TRUE(ended) << output();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Two processes started by the launcher talk over ROS: a talker in one container, a listener
// in another, on a DDS domain of this test's own.
TEST(ContainerProcess, TwoLaunchedContainersTalkOverRos) {
  const char* launcher = std::getenv("PAYLOAD_LAUNCH");
  const char* container = std::getenv("COMPONENT_CONTAINER");
  ASSERT_TRUE(launcher && container);
  // Both containers get this domain through the launch file's environment, so they find each other
  // and are kept apart from ROS traffic on other domains.
  const int domain = payload_test::claim_free_dds_domain();
  char dir_template[] = "/tmp/container_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::ofstream(dir + "/launch.yaml") << "launch:\n"
                                         "  sigint_timeout: 5\n"
                                         "  sigterm_timeout: 2\n"
                                         "  environment:\n"
                                         "    PAYLOAD_ROS_TRANSPORT: dds\n"
                                         "    ROS_DOMAIN_ID: \""
                                      << domain
                                      << "\"\n"
                                         "    ASAN_OPTIONS: new_delete_type_mismatch=0\n"
                                         "processes:\n"
                                         "  - name: mouth\n"
                                         "    executable: "
                                      << container
                                      << "\n"
                                         "    nodes:\n"
                                         "      - {package: rclcpp_components_test, plugin: "
                                         "test_components::Talker, namespace: /duo}\n"
                                         "  - name: ear\n"
                                         "    executable: "
                                      << container
                                      << "\n"
                                         "    nodes:\n"
                                         "      - {package: rclcpp_components_test, plugin: "
                                         "test_components::Listener, namespace: /duo}\n";
  const pid_t pid = startLaunch(launcher, dir);
  ASSERT_GE(pid, 0);
  const auto output = [&dir] { return readFile(dir + "/out.txt"); };
  // The listener's process prints what it heard from the talker's process.
  const bool heard = waitUntil(
      [&] {
        // One snapshot for both searches, since the log grows between two reads and positions are
        // compared.
        const std::string text = output();
        const auto at = text.find("heard: hello");
        // rfind searches backwards from the first "heard" line, so an "[ear]" that appears later
        // in the log does not count.
        return at != std::string::npos && text.rfind("[ear]", at) != std::string::npos;
      },
      30s);
  EXPECT_TRUE(heard) << output();

  int status = -1;
  const bool ended = stopLaunch(pid, status);
  EXPECT_TRUE(ended) << output();
  // An exit code of 0 is expected from the launcher after Ctrl-C, with two containers to stop this
  // time.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
