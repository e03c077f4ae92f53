#ifndef PAYLOAD_LAUNCH__LAUNCH_DESCRIPTION_HPP_
#define PAYLOAD_LAUNCH__LAUNCH_DESCRIPTION_HPP_

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace payload_launch {

/// A launch file that cannot be used; what() reads "<file>:<line>: <reason>".
class LaunchFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One entry of a node's `parameters` list, applied in order (later entries win).
struct ParameterSource {
  /// Absolute path of a ROS parameter file, or empty for inline values.
  std::string file;
  /// Inline values as a ROS parameter file text (used when `file` is empty).
  std::string inline_yaml;
};

struct NodeEntry {
  std::string package;
  std::string plugin;  // component class, containers only
  std::string name;    // empty: the name the code gives
  std::string ns;      // empty: the namespace the code gives
  std::vector<ParameterSource> parameters;
  std::vector<std::pair<std::string, std::string>> remappings;
  bool use_intra_process_comms = false;
  int line = 0;
};

enum class ProcessKind { Executable, Container };
enum class ExecutorKind { SingleThreaded, MultiThreaded };

struct ProcessEntry {
  std::string name;
  ProcessKind kind = ProcessKind::Executable;
  std::string program;  // absolute path of the program to run
  /// Not empty: the program was given by name, is nowhere to be found, and this package has
  /// no marker in any prefix: it is not built (yet). The process is reported, not started.
  std::string unbuilt_package;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string working_directory;  // absolute; empty: the launcher's own
  /// false: the process, and whatever it starts, gets no transparent huge pages, even where a
  /// library asks for them (PR_SET_THP_DISABLE).
  bool transparent_huge_pages = true;
  bool required = false;  // its exit stops the whole launch
  bool respawn = false;
  double respawn_delay = 1.0;  // seconds before the first restart
  /// A process that keeps ending soon after its start waits twice as long each time, up to this.
  double respawn_max_delay = 30.0;
  /// Above 0: the process gets a socket to prove itself alive on (payload_launch/alive.hpp);
  /// once it has proven itself, a silence longer than this many seconds has its process group
  /// killed (and respawned, when `respawn`). 0: not watched.
  double liveliness_timeout = 0;
  std::optional<NodeEntry> node;  // executables: name, namespace, parameters, remaps
  std::vector<NodeEntry> nodes;   // containers: the components to load
  ExecutorKind executor = ExecutorKind::SingleThreaded;
  int threads = 0;  // multi-threaded executor threads, 0: one per core
  int line = 0;
};

/// The shortest liveliness bound a launch file may set, in seconds.
inline constexpr double kMinLivelinessTimeout = 2.0;

struct LaunchDescription {
  std::string path;
  double sigint_timeout = 5.0;
  double sigterm_timeout = 3.0;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string working_directory;
  std::vector<ProcessEntry> processes;
};

/// Reads and checks a launch file. Relative paths in it (working directories, parameter files,
/// programs given with a '/') are taken from the launch file's folder; programs given by name
/// are looked up in <prefix>/lib/<package>/ and <prefix>/bin/ of every AMENT_PREFIX_PATH entry,
/// then in PATH. A program that is not found is a mistake, unless its package is not built at
/// all (no prefix has its marker) and the process is not required: that process is marked
/// `unbuilt_package`, as a container reports a component whose package is not built. Throws
/// LaunchFileError naming the line of the first problem.
LaunchDescription loadLaunchFile(const std::string& path);

/// Same, from text; `path` only names the file in messages and anchors relative paths.
LaunchDescription parseLaunchDescription(const std::string& text, const std::string& path);

/// What to execute for one process.
struct Command {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::string> env;   // complete environment, "NAME=value"
  std::string working_directory;  // empty: inherit
  bool transparent_huge_pages = true;
};

/// Builds the command line of a process. Inline parameters are written as parameter files into
/// `scratch_dir`, which must outlive the process start. `base_env` is the launcher's environment.
Command buildCommand(const LaunchDescription& launch, const ProcessEntry& process,
                     const std::string& scratch_dir, const std::vector<std::string>& base_env);

}  // namespace payload_launch

#endif  // PAYLOAD_LAUNCH__LAUNCH_DESCRIPTION_HPP_
