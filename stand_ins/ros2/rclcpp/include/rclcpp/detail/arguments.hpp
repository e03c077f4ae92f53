// Parsing of the ROS command-line arguments (--ros-args ... [--]).
#ifndef RCLCPP__DETAIL__ARGUMENTS_HPP_
#define RCLCPP__DETAIL__ARGUMENTS_HPP_

#include <string>
#include <utility>
#include <vector>

namespace rclcpp {
namespace detail {

/// One `-r [node:]from:=to` rule.
struct RemapRule {
  enum class Kind { Name, NodeName, Namespace };
  Kind kind = Kind::Name;
  std::string node;   ///< node the rule is limited to; empty for every node
  std::string match;  ///< name to replace (topic/service rules)
  std::string replacement;
};

/// One parameter source in command-line order: a `-p [node:]name:=value` or a `--params-file`.
struct ParameterArgument {
  bool is_file = false;
  std::string node;   ///< -p: node the assignment is limited to
  std::string name;   ///< -p: parameter name
  std::string value;  ///< -p: value text (YAML scalar or flow sequence); file: path
};

struct RosArguments {
  std::vector<RemapRule> remaps;
  std::vector<ParameterArgument> parameters;
  std::vector<std::pair<std::string, std::string>> log_levels;  ///< logger ("" = default), level
  bool rosout_logs = true;  ///< --enable-rosout-logs / --disable-rosout-logs, the last one wins
  std::vector<std::string> non_ros_arguments;
};

/// Parses a full argument vector (argv[0] included when present). Throws
/// rclcpp::exceptions::UnknownROSArgsError for unknown flags and std::invalid_argument for
/// malformed rules.
RosArguments parse_arguments(const std::vector<std::string>& args);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ARGUMENTS_HPP_
