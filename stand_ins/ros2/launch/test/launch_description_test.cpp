// Reading launch files: what the processes get on their command lines, and errors naming lines.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "payload_launch/launch_description.hpp"

namespace {

using payload_launch::buildCommand;
using payload_launch::LaunchFileError;
using payload_launch::parseLaunchDescription;

// Each test hands YAML text to `parseLaunchDescription` and checks the parsed launch, the command
// `buildCommand` makes from it, or the `LaunchFileError` it throws. The fixture gives every test a
// fresh directory, and the text is parsed as if it were `system.yaml` there, so relative paths
// resolve against that directory and error messages begin with that path. `buildCommand` writes
// inline parameters into the `scratch` subdirectory, where a test can read them back. `child()`
// supplies a program for entries that must name an existing one, with `/bin/true` when the
// environment gives none.
std::string child() {
  const char* path = std::getenv("PAYLOAD_LAUNCH_TEST_CHILD");
  return path ? path : "/bin/true";
}

// A file that cannot be opened gives an empty string, so a parameter file that was not written
// shows up as failed searches in its text.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LaunchDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/launch_description_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::mkdir((dir_ + "/config").c_str(), 0755);
    ::mkdir((dir_ + "/scratch").c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test parses anything that refers to it.
    std::ofstream(dir_ + "/config/capture.yaml") << "/**:\n  ros__parameters:\n    fps: 30\n";
  }

  void TearDown() override {
    // The quotes keep the path one shell word. `system` returns 0 only if the shell ran and `rm`
    // succeeded.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // `system.yaml` is not created: the path only serves as the base for relative paths and as the
  // name in error messages.
  payload_launch::LaunchDescription parse(const std::string& text) {
    return parseLaunchDescription(text, dir_ + "/system.yaml");
  }

  // Absolute and without a trailing slash, so the tests append "/name" to it.
  std::string dir_;
};

TEST_F(LaunchDescriptionTest, ContainerNodesBecomeRosArgumentsOfTheContainer) {
  const auto launch = parse(
      "launch:\n"
      "  sigint_timeout: 2.5\n"
      "  environment: {ROS_DOMAIN_ID: '7'}\n"
      "processes:\n"
      "  - name: video\n"
      "    executable: " +
      child() +
      "\n"
      "    executor: multi_threaded\n"
      "    threads: 4\n"
      "    working_directory: config\n"
      "    environment: {GST_DEBUG: '2', ROS_DOMAIN_ID: '8'}\n"
      "    nodes:\n"
      "      - package: core_capture\n"
      "        plugin: CoreCaptureV4LNode\n"
      "        name: V4lCapture\n"
      "        namespace: camera0\n"
      "        use_intra_process_comms: true\n"
      "        parameters:\n"
      "          - config/capture.yaml\n"
      "          - {image_topic: image, port: 8554, port_text: '8554', ratio: 0.5,\n"
      "             names: [a, b], nested: {depth: 2}}\n"
      "        remappings:\n"
      "          - image:=/camera0/raw\n"
      "          - {from: status, to: /status}\n"
      "      - package: algomanager\n"
      "        class: AlgoManagerNode\n");
  EXPECT_DOUBLE_EQ(launch.sigint_timeout, 2.5);
  // Fatal on a mismatch, because the next lines index into the list.
  ASSERT_EQ(launch.processes.size(), 1u);
  const auto& video = launch.processes[0];
  // The text has no `type` key; the `nodes` list is enough to make the process a container.
  EXPECT_EQ(video.kind, payload_launch::ProcessKind::Container);
  EXPECT_EQ(video.line, 5);
  ASSERT_EQ(video.nodes.size(), 2u);
  EXPECT_EQ(video.nodes[1].line, 24);

  const auto command =
      buildCommand(launch, video, dir_ + "/scratch", {"PATH=/bin", "ROS_DOMAIN_ID=1"});
  // The number counts the files generated from inline parameters, not positions in the list: the
  // inline map is the second entry here and still gets 1, as does the lone map of the executable
  // node test.
  const std::string params = dir_ + "/scratch/video_params_1.yaml";
  // Options of the container come first, then one group per node, closed by `--` so that the next
  // `--node` is not taken as a ROS argument. The second node has the closing `--` even without any
  // ROS arguments, and its `class` key fills the same place as `plugin`. Parameter files keep
  // their written order, which matters because ROS lets a later file override an earlier one.
  // `camera0` gains its leading slash, and both remapping forms end up as `from:=to`.
  const std::vector<std::string> expected = {child(),
                                             "--name",
                                             "video",
                                             "--executor",
                                             "multi_threaded",
                                             "--threads",
                                             "4",
                                             "--node",
                                             "core_capture",
                                             "CoreCaptureV4LNode",
                                             "--intra-process",
                                             "--ros-args",
                                             "-r",
                                             "__node:=V4lCapture",
                                             "-r",
                                             "__ns:=/camera0",
                                             "--params-file",
                                             dir_ + "/config/capture.yaml",
                                             "--params-file",
                                             params,
                                             "-r",
                                             "image:=/camera0/raw",
                                             "-r",
                                             "status:=/status",
                                             "--",
                                             "--node",
                                             "algomanager",
                                             "AlgoManagerNode",
                                             "--ros-args",
                                             "--"};
  EXPECT_EQ(command.argv, expected);
  // The more specific setting wins: `ROS_DOMAIN_ID` is 1 in the inherited environment, 7 for the
  // launch and 8 for the process. It is replaced in its old position, so there is no duplicate
  // entry, and the new `GST_DEBUG` goes to the end.
  EXPECT_EQ(command.env, (std::vector<std::string>{"PATH=/bin", "ROS_DOMAIN_ID=8", "GST_DEBUG=2"}));
  // The process starts in this directory, so the relative parameter file above had to become an
  // absolute path to still be found.
  EXPECT_EQ(command.working_directory, dir_ + "/config");

  // Inline values keep their YAML types; a quoted number stays a string.
  const std::string yaml = readFile(params);
  EXPECT_NE(yaml.find("/**:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("ros__parameters:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("port: 8554"), std::string::npos) << yaml;
  // Without the quotes ROS would read 8554 as an integer, and a node that declares a string
  // parameter would reject it.
  EXPECT_NE(yaml.find("port_text: \"8554\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("names: [a, b]"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("depth: 2"), std::string::npos) << yaml;
}

// There is a single node here, so its ROS arguments run to the end of the command line and need no
// closing `--`. `parameters` and `remappings` are given as plain maps instead of lists, and the
// root namespace stays `/`.
TEST_F(LaunchDescriptionTest, ExecutableNodeGetsRosArgumentsAfterItsOwn) {
  const auto launch = parse(
      "processes:\n"
      "  - name: payload_console\n"
      "    executable: " +
      child() +
      "\n"
      "    arguments: [--verbose]\n"
      "    node:\n"
      "      name: GroundControlApplication\n"
      "      namespace: /\n"
      "      parameters: {video_ns: [/camera0, /camera1]}\n"
      "      remappings: {in: /ground_app/input}\n");
  const auto command = buildCommand(launch, launch.processes[0], dir_ + "/scratch", {});
  const std::vector<std::string> expected = {child(),
                                             "--verbose",
                                             "--ros-args",
                                             "-r",
                                             "__node:=GroundControlApplication",
                                             "-r",
                                             "__ns:=/",
                                             "--params-file",
                                             dir_ + "/scratch/payload_console_params_1.yaml",
                                             "-r",
                                             "in:=/ground_app/input"};
  EXPECT_EQ(command.argv, expected);
  EXPECT_TRUE(command.working_directory.empty());
}

// The process names no `executable`, so a container falls back to `component_container`. The first
// prefix does not exist, which shows that the search moves on to the next one.
TEST_F(LaunchDescriptionTest, ProgramsAreFoundInTheAmentPrefixes) {
  ::mkdir((dir_ + "/prefix").c_str(), 0755);
  ::mkdir((dir_ + "/prefix/bin").c_str(), 0755);
  const std::string program = dir_ + "/prefix/bin/component_container";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  const char* saved = std::getenv("AMENT_PREFIX_PATH");
  // Copied before `setenv`, which may invalidate the pointer `getenv` returned.
  const std::string restore = saved ? saved : "";
  ::setenv("AMENT_PREFIX_PATH", ("/nonexistent:" + dir_ + "/prefix").c_str(), 1);
  const auto launch = parse(
      "processes:\n"
      "  - name: c\n"
      "    nodes: [{package: p, plugin: P}]\n");
  ::setenv("AMENT_PREFIX_PATH", restore.c_str(), 1);
  // The program was already looked up during parsing, so restoring the variable before this check
  // does not affect it.
  EXPECT_EQ(launch.processes[0].program, program);
  EXPECT_EQ(launch.processes[0].kind, payload_launch::ProcessKind::Container);
}

// A program of a package that is not built yet is left out, as a container leaves out a
// component whose package is not built; a package that is built must have its program.
TEST_F(LaunchDescriptionTest, ProgramsOfUnbuiltPackagesAreLeftOut) {
  // A package counts as built when a prefix holds a marker file with its name in this index; an
  // empty file is enough.
  const std::string index = dir_ + "/prefix/share/ament_index/resource_index/packages";
  ASSERT_EQ(std::system(("mkdir -p '" + index + "' && touch '" + index + "/built_pkg'").c_str()),
            0);
  const char* saved = std::getenv("AMENT_PREFIX_PATH");
  const std::string restore = saved ? saved : "";
  ::setenv("AMENT_PREFIX_PATH", (dir_ + "/prefix").c_str(), 1);
  const auto launch = parse(
      "processes:\n"
      "  - name: later\n"
      "    executable: web_console_not_here\n"
      "    package: not_built_pkg\n"
      "  - name: now\n"
      "    executable: " +
      child() + "\n");
  const std::string process = "processes:\n  - name: a\n    executable: web_console_not_here\n";
  // The messages are kept and checked only after the variable is restored. If nothing is thrown
  // they stay empty, and the searches below fail.
  std::string builtError, requiredError;
  try {
    parse(process + "    package: built_pkg\n");
  } catch (const LaunchFileError& e) {
    builtError = e.what();
  }
  try {
    parse(process + "    package: not_built_pkg\n    required: true\n");
  } catch (const LaunchFileError& e) {
    requiredError = e.what();
  }
  ::setenv("AMENT_PREFIX_PATH", restore.c_str(), 1);
  // The unbuilt process keeps its place in the list; it is marked by `unbuilt_package` and an
  // empty `program`.
  ASSERT_EQ(launch.processes.size(), 2u);
  EXPECT_EQ(launch.processes[0].unbuilt_package, "not_built_pkg");
  EXPECT_TRUE(launch.processes[0].program.empty());
  EXPECT_TRUE(launch.processes[1].unbuilt_package.empty());
  EXPECT_NE(builtError.find(":3: program 'web_console_not_here' not found"), std::string::npos)
      << builtError;
  // `required: true` turns the same unbuilt package from a process left out into an error.
  EXPECT_NE(requiredError.find(":3: required process 'a'"), std::string::npos) << requiredError;
  EXPECT_NE(requiredError.find("is not built"), std::string::npos) << requiredError;
}

TEST_F(LaunchDescriptionTest, MistakesAreReportedWithTheirLine) {
  struct Case {
    std::string text;
    // Counted from 1.
    int line;
    // A part of the message, not the whole of it.
    const char* message;
  };
  const std::string exe = "    executable: " + child() + "\n";
  std::string longNamespace;
  for (int i = 0; i < 50000; ++i) {
    // Gives 100000 characters that end in a slash, so the namespace goes wrong only at its very
    // end and a check has to get through all of it.
    longNamespace += "a/";
  }
  const Case cases[] = {
      {"processes:\n  - name: a\n" + exe + "   bad: indentation\n", 4, "invalid YAML"},
      {"processes:\n  - name: [unclosed\n", 3, "invalid YAML"},
      {"processes: []\n", 1, "non-empty list"},
      {"launch: {}\n", 1, "missing 'processes'"},
      {"processes:\n  - name: a\n" + exe + "    colour: blue\n", 4, "unknown key 'colour'"},
      {"processes:\n  - executable: /bin/true\n", 2, "needs a 'name'"},
      {"processes:\n  - name: a b\n" + exe, 2, "invalid process name"},
      {"processes:\n  - name: a\n" + exe + "  - name: a\n" + exe, 4, "duplicate process name"},
      {"processes:\n  - name: a\n    executable: no_such_program_here\n", 3, "not found"},
      {"processes:\n  - name: a\n    executable: ./missing\n", 3, "does not exist"},
      {"processes:\n  - name: a\n" + exe + "    arguments: --x\n", 4, "must be a list"},
      {"processes:\n  - name: a\n" + exe + "    required: maybe\n", 4, "true or false"},
      {"processes:\n  - name: a\n" + exe + "    transparent_huge_pages: madvise\n", 4,
       "true or false"},
      {"processes:\n  - name: a\n" + exe + "    working_directory: nowhere\n", 4,
       "is not a directory"},
      {"processes:\n  - name: a\n" + exe + "    node:\n      name: bad-name\n", 5,
       "invalid node name"},
      {"processes:\n  - name: a\n" + exe + "    node:\n      namespace: /a//b\n", 5,
       "invalid namespace"},
      {"processes:\n  - name: a\n" + exe + "    node:\n      parameters: [missing.yaml]\n", 5,
       "parameter file"},
      {"processes:\n  - name: a\n" + exe + "    node:\n      remappings: [a=b]\n", 5, "from:=to"},
      {"processes:\n  - name: a\n" + exe + "    executor: multi_threaded\n", 4,
       "belongs to containers"},
      {"processes:\n  - name: a\n    type: container\n" + exe, 2, "non-empty 'nodes'"},
      {"processes:\n  - name: a\n" + exe + "    nodes:\n      - plugin: X\n", 5,
       "needs its 'package'"},
      {"processes:\n  - name: a\n" + exe + "    nodes:\n      - package: p\n", 5,
       "needs its class"},
      {"processes:\n  - name: a\n" + exe +
           "    nodes: [{package: p, plugin: X}]\n"
           "    threads: 2\n",
       5, "needs 'executor: multi_threaded'"},
      {"launch:\n  sigint_timeout: -1\nprocesses:\n  - name: a\n" + exe, 2, "seconds"},
      {"processes:\n  - name: a\n" + exe + "    liveliness_timeout: 1.5\n", 4, "at least 2 s"},
      {"processes:\n  - name: a\n" + exe + "    liveliness_timeout: 0\n", 4, "above 0"},
      // An alias inside the mapping it names is a value that contains itself.
      {"processes:\n  - name: a\n" + exe + "    node:\n      parameters: [&p {x: *p}]\n", 5,
       "nested deeper than 32 levels"},
      // Long names are checked without a regular expression (one overflowed the stack).
      {"processes:\n  - name: " + std::string(100000, 'a') + "!\n" + exe, 2,
       "invalid process name"},
      {"processes:\n  - name: a\n" + exe + "    node:\n      name: " + std::string(100000, 'n') +
           "-\n",
       5, "invalid node name"},
      {"processes:\n  - name: a\n" + exe + "    node:\n      namespace: /" + longNamespace + "\n",
       5, "invalid namespace"},
      {"processes:\n  - name: a\n" + exe +
           "    nodes:\n      - package: " + std::string(100000, 'p') + "-\n        plugin: X\n",
       5, "invalid package name"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.text);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const LaunchFileError& e) {
      const std::string what = e.what();
      const std::string where = dir_ + "/system.yaml:" + std::to_string(c.line) + ":";
      // Searching backwards from position 0 can match only at the start, so the message must begin
      // with the file and line.
      EXPECT_EQ(what.rfind(where, 0), 0u) << what << "\nwanted line " << c.line << " for\n"
                                          << c.text;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
}

}  // namespace
