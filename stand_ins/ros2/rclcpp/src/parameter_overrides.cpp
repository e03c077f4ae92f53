// Parameter overrides from --params-file YAML files, -p assignments and NodeOptions.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "rclcpp/node_interfaces/node_parameters.hpp"

namespace rclcpp {
namespace node_interfaces {
namespace {

enum class ScalarKind { Bool, Integer, Double, String };

bool parse_bool(const std::string& s, bool& out) {
  static const char* yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* w : yes) {
    if (s == w) {
      out = true;
      return true;
    }
  }
  for (const char* w : no) {
    if (s == w) {
      out = false;
      return true;
    }
  }
  return false;
}

bool parse_integer(const std::string& s, int64_t& out) {
  if (s.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size()) {
    return false;
  }
  out = v;
  return true;
}

bool parse_double(const std::string& s, double& out) {
  if (s.empty()) {
    return false;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    out = HUGE_VAL;
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -HUGE_VAL;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::nan("");
    return true;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size()) {
    return false;
  }
  out = v;
  return true;
}

// Plain (unquoted) scalars are typed; quoted ones are strings.
ScalarKind classify(const YAML::Node& node, bool& b, int64_t& i, double& d) {
  const std::string& s = node.Scalar();
  if (node.Tag() == "!") {
    return ScalarKind::String;
  }
  if (parse_bool(s, b)) {
    return ScalarKind::Bool;
  }
  if (parse_integer(s, i)) {
    return ScalarKind::Integer;
  }
  if (parse_double(s, d)) {
    return ScalarKind::Double;
  }
  return ScalarKind::String;
}

rclcpp::ParameterValue value_from_yaml(const YAML::Node& node, const std::string& name) {
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  if (node.IsScalar()) {
    switch (classify(node, b, i, d)) {
      case ScalarKind::Bool:
        return rclcpp::ParameterValue(b);
      case ScalarKind::Integer:
        return rclcpp::ParameterValue(i);
      case ScalarKind::Double:
        return rclcpp::ParameterValue(d);
      case ScalarKind::String:
        return rclcpp::ParameterValue(node.Scalar());
    }
  }
  if (node.IsSequence()) {
    if (node.size() == 0) {
      throw std::runtime_error("parameter '" + name + "': empty sequences have no type");
    }
    std::vector<bool> bools;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<std::string> strings;
    ScalarKind kind{};
    for (size_t k = 0; k < node.size(); ++k) {
      const YAML::Node& item = node[k];
      if (!item.IsScalar()) {
        throw std::runtime_error("parameter '" + name + "': sequence items must be scalars");
      }
      ScalarKind item_kind = classify(item, b, i, d);
      if (k == 0) {
        kind = item_kind;
      } else if (item_kind != kind) {
        throw std::runtime_error("parameter '" + name + "': sequence items must share one type");
      }
      bools.push_back(b);
      ints.push_back(i);
      doubles.push_back(d);
      strings.push_back(item.Scalar());
    }
    switch (kind) {
      case ScalarKind::Bool:
        return rclcpp::ParameterValue(bools);
      case ScalarKind::Integer:
        return rclcpp::ParameterValue(ints);
      case ScalarKind::Double:
        return rclcpp::ParameterValue(doubles);
      case ScalarKind::String:
        return rclcpp::ParameterValue(strings);
    }
  }
  throw std::runtime_error("parameter '" + name + "': value must be a scalar or a sequence");
}

// Splits "/a/b/c" into {"a", "b", "c"}.
std::vector<std::string> tokens(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    if (slash > start) {
      out.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return out;
}

// "*" matches one token (or part of one), "**" any number of tokens.
bool token_matches(const std::string& pattern, const std::string& token) {
  if (pattern == "*") {
    return true;
  }
  size_t star = pattern.find('*');
  if (star == std::string::npos) {
    return pattern == token;
  }
  const std::string head = pattern.substr(0, star);
  const std::string tail = pattern.substr(star + 1);
  return token.size() >= head.size() + tail.size() && token.compare(0, head.size(), head) == 0 &&
         token.compare(token.size() - tail.size(), tail.size(), tail) == 0;
}

bool path_matches(const std::vector<std::string>& pat, size_t pi,
                  const std::vector<std::string>& name, size_t ni) {
  if (pi == pat.size()) {
    return ni == name.size();
  }
  if (pat[pi] == "**") {
    for (size_t skip = ni; skip <= name.size(); ++skip) {
      if (path_matches(pat, pi + 1, name, skip)) {
        return true;
      }
    }
    return false;
  }
  return ni < name.size() && token_matches(pat[pi], name[ni]) &&
         path_matches(pat, pi + 1, name, ni + 1);
}

bool node_key_matches(const std::string& key, const std::string& node_fqn) {
  return path_matches(tokens(key), 0, tokens(node_fqn), 0);
}

// Deepest nesting of a parameter file (node namespaces, then parameter name parts). The bound
// also ends an alias inside the mapping it names, which makes a mapping contain itself.
constexpr int kMaxFileDepth = 32;

void check_file_depth(int depth) {
  if (depth > kMaxFileDepth) {
    throw std::runtime_error("nested deeper than " + std::to_string(kMaxFileDepth) +
                             " levels (or an alias inside the mapping it names)");
  }
}

void flatten_parameters(const YAML::Node& node, const std::string& prefix,
                        std::map<std::string, rclcpp::ParameterValue>& out, int depth = 0) {
  check_file_depth(depth);
  if (!node.IsMap()) {
    throw std::runtime_error("'ros__parameters' must be a map of parameter names");
  }
  for (const auto& kv : node) {
    const std::string name = prefix.empty() ? kv.first.Scalar() : prefix + "." + kv.first.Scalar();
    if (kv.second.IsMap()) {
      flatten_parameters(kv.second, name, out, depth + 1);
    } else {
      out[name] = value_from_yaml(kv.second, name);
    }
  }
}

// Walks node-name keys (possibly nested namespaces) down to their "ros__parameters".
void apply_file_section(const YAML::Node& node, const std::string& path,
                        const std::string& node_fqn,
                        std::map<std::string, rclcpp::ParameterValue>& out, int depth = 0) {
  check_file_depth(depth);
  if (!node.IsMap()) {
    throw std::runtime_error("expected a map under '" + path + "'");
  }
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    if (key == "ros__parameters") {
      if (node_key_matches(path, node_fqn)) {
        flatten_parameters(kv.second, "", out, depth + 1);
      }
      continue;
    }
    std::string child = path.empty() || path == "/" ? key : path + "/" + key;
    if (child.empty() || child[0] != '/') {
      child = "/" + child;
    }
    apply_file_section(kv.second, child, node_fqn, out, depth + 1);
  }
}

}  // namespace

rclcpp::ParameterValue parameter_value_from_yaml_text(const std::string& text) {
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("cannot parse parameter value '" + text + "': " + e.what());
  }
  if (node.IsNull()) {
    return rclcpp::ParameterValue(text);
  }
  return value_from_yaml(node, text);
}

std::map<std::string, rclcpp::ParameterValue> resolve_parameter_overrides(
    const std::string& node_fqn,
    const std::vector<const rclcpp::detail::RosArguments*>& argument_sources,
    const std::vector<rclcpp::Parameter>& parameter_overrides) {
  std::map<std::string, rclcpp::ParameterValue> out;
  const std::string node_name = node_fqn.substr(node_fqn.find_last_of('/') + 1);
  for (const auto* args : argument_sources) {
    for (const auto& p : args->parameters) {
      if (p.is_file) {
        YAML::Node root;
        try {
          root = YAML::LoadFile(p.value);
        } catch (const YAML::Exception& e) {
          throw std::runtime_error("failed to parse parameters file '" + p.value +
                                   "': " + e.what());
        }
        try {
          apply_file_section(root, "", node_fqn, out);
        } catch (const std::exception& e) {
          throw std::runtime_error("failed to parse parameters file '" + p.value +
                                   "': " + e.what());
        }
      } else if (p.node.empty() || p.node == node_name || p.node == node_fqn) {
        out[p.name] = parameter_value_from_yaml_text(p.value);
      }
    }
  }
  for (const auto& p : parameter_overrides) {
    out[p.get_name()] = p.get_parameter_value();
  }
  return out;
}

}  // namespace node_interfaces
}  // namespace rclcpp
