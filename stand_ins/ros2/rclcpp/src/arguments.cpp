/*
 * Turns a command line into a RosArguments value, separating ROS settings from the arguments that
 * belong to the program. parse_arguments() walks the list once, entering ROS mode at --ros-args
 * and leaving it at --, and gives rule texts to helpers that append to the shared result.
 * Malformed rules and missing values throw at once, while unknown flags are gathered and thrown
 * together at the end, so a caller gets a complete result or an exception.
 */
#include "rclcpp/detail/arguments.hpp"

#include <stdexcept>

#include "rclcpp/exceptions.hpp"

namespace rclcpp {
namespace detail {
namespace {

// "[node:]lhs:=rhs"; the node prefix is recognised only before the ":=" separator.
bool split_rule(const std::string& text, std::string& node, std::string& lhs, std::string& rhs) {
  // The first separator splits, so the right side may itself contain ":=". For example
  // "cam:image:=/front" gives node "cam", lhs "image" and rhs "/front".
  auto sep = text.find(":=");
  if (sep == std::string::npos || sep == 0) {
    return false;
  }
  std::string left = text.substr(0, sep);
  rhs = text.substr(sep + 2);
  // A node prefix is "name:" where name has no '/' or '~' (topic names cannot contain ':').
  auto colon = left.find(':');
  if (colon != std::string::npos) {
    node = left.substr(0, colon);
    lhs = left.substr(colon + 1);
    // Rejects texts such as ":x:=1" and "cam::=1", where one side of the colon is empty.
    if (node.empty() || lhs.empty()) {
      return false;
    }
  } else {
    node.clear();
    lhs = left;
  }
  return true;
}

void parse_remap(const std::string& text, RosArguments& out) {
  RemapRule rule;
  std::string node, lhs, rhs;
  // An empty replacement is an error here, while parse_param() accepts an empty value.
  if (!split_rule(text, node, lhs, rhs) || rhs.empty()) {
    throw std::invalid_argument("Couldn't parse remap rule: '" + text + "'");
  }
  rule.node = node;
  if (lhs == "__node" || lhs == "__name") {
    rule.kind = RemapRule::Kind::NodeName;
  } else if (lhs == "__ns") {
    rule.kind = RemapRule::Kind::Namespace;
  } else {
    rule.kind = RemapRule::Kind::Name;
    rule.match = lhs;
  }
  rule.replacement = rhs;
  out.remaps.push_back(std::move(rule));
}

void parse_param(const std::string& text, RosArguments& out) {
  ParameterArgument p;
  std::string node, lhs, rhs;
  if (!split_rule(text, node, lhs, rhs)) {
    throw std::invalid_argument("Couldn't parse parameter override rule: '" + text + "'");
  }
  p.node = node;
  p.name = lhs;
  p.value = rhs;
  out.parameters.push_back(std::move(p));
}

void parse_log_level(const std::string& text, RosArguments& out) {
  auto sep = text.find(":=");
  if (sep == std::string::npos) {
    // A bare level gets an empty logger name, which Context::init() applies to the default logger
    // level.
    out.log_levels.emplace_back("", text);
  } else {
    out.log_levels.emplace_back(text.substr(0, sep), text.substr(sep + 2));
  }
}

}  // namespace

RosArguments parse_arguments(const std::vector<std::string>& args) {
  RosArguments out;
  std::vector<std::string> unknown;
  bool in_ros = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!in_ros) {
      if (a == "--ros-args") {
        in_ros = true;
      } else {
        out.non_ros_arguments.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      in_ros = false;
      continue;
    }
    if (a == "--ros-args") {
      continue;
    }
    auto next = [&](const char* flag) -> const std::string& {
      if (i + 1 >= args.size()) {
        throw std::invalid_argument(std::string("argument missing after '") + flag + "'");
      }
      // Advances the loop's own index, so the value is not examined as a flag afterwards; even
      // "--" directly after -p is taken as its value.
      return args[++i];
    };
    if (a == "-r" || a == "--remap") {
      parse_remap(next(a.c_str()), out);
    } else if (a == "-p" || a == "--param") {
      parse_param(next(a.c_str()), out);
    } else if (a == "--params-file") {
      ParameterArgument p;
      // Files and single values share one list, which keeps their command-line order.
      p.is_file = true;
      p.value = next(a.c_str());
      out.parameters.push_back(std::move(p));
    } else if (a == "--log-level") {
      parse_log_level(next(a.c_str()), out);
    } else if (a == "-e" || a == "--enclave" || a == "--log-config-file" ||
               a == "--log-file-name") {
      // The value is dropped but must be consumed, or it would end up among the unknown arguments.
      next(a.c_str());
    } else if (a == "--enable-rosout-logs" || a == "--disable-rosout-logs") {
      out.rosout_logs = a == "--enable-rosout-logs";
    } else if (a == "--enable-stdout-logs" || a == "--disable-stdout-logs" ||
               a == "--enable-external-lib-logs" || a == "--disable-external-lib-logs") {
      // The console sink is always on, and there is no logging library behind it.
    } else {
      unknown.push_back(a);
    }
  }
  if (!unknown.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(unknown));
  }
  return out;
}

}  // namespace detail
}  // namespace rclcpp
