#include <cctype>

#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"

namespace rclcpp {
namespace detail {
namespace {
bool is_alnum_underscore(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
constexpr size_t kMaxNodeNameLength = 255;
constexpr size_t kMaxNamespaceLength = 245;
}  // namespace

std::string validate_node_name(const std::string& name, size_t& index) {
  index = 0;
  if (name.empty()) {
    return "node name must not be empty";
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (!is_alnum_underscore(name[i])) {
      index = i;
      return "node name must not contain characters other than alphanumerics or '_'";
    }
  }
  if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    return "node name must not start with a number";
  }
  if (name.size() > kMaxNodeNameLength) {
    index = kMaxNodeNameLength - 1;
    return "node name length should not exceed 255";
  }
  return "";
}

// Rules shared by fully qualified topic names and namespaces.
static std::string validate_absolute(const std::string& n, size_t& index, bool is_namespace) {
  index = 0;
  if (n.empty()) {
    return is_namespace ? "namespace must not be empty" : "topic name must not be empty";
  }
  if (n[0] != '/') {
    return is_namespace ? "namespace must be absolute, it must lead with a '/'"
                        : "topic name must be absolute, it must lead with a '/'";
  }
  if (n.size() > 1 && n.back() == '/') {
    index = n.size() - 1;
    return is_namespace ? "namespace must not end with a '/', unless only a '/'"
                        : "topic name must not end with a forward slash";
  }
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    if (c == '/') {
      if (i + 1 < n.size() && n[i + 1] == '/') {
        index = i + 1;
        return "must not contain repeated forward slashes";
      }
      if (i + 1 < n.size() && std::isdigit(static_cast<unsigned char>(n[i + 1]))) {
        index = i + 1;
        return "name token must not start with a number";
      }
    } else if (!is_alnum_underscore(c)) {
      index = i;
      return "must not contain characters other than alphanumerics, '_', or '/'";
    }
  }
  if (is_namespace && n.size() > kMaxNamespaceLength) {
    index = kMaxNamespaceLength - 1;
    return "namespace should not exceed 245 characters";
  }
  return "";
}

std::string validate_namespace(const std::string& ns, size_t& index) {
  if (ns == "/") {
    index = 0;
    return "";
  }
  return validate_absolute(ns, index, true);
}

std::string validate_full_topic_name(const std::string& name, size_t& index) {
  if (name == "/") {
    index = 0;
    return "topic name must not end with a forward slash";
  }
  return validate_absolute(name, index, false);
}

std::string validate_topic_name(const std::string& name, size_t& index) {
  index = 0;
  if (name.empty()) {
    return "topic name must not be empty";
  }
  if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    return "topic name must not start with a number";
  }
  bool in_sub = false;
  size_t sub_start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (in_sub) {
      if (c == '}') {
        if (i == sub_start + 1) {
          index = sub_start;
          return "substitution must not be empty";
        }
        in_sub = false;
      } else if (!is_alnum_underscore(c)) {
        index = i;
        return "substitution contains characters other than alphanumerics or underscores";
      }
      continue;
    }
    if (c == '{') {
      in_sub = true;
      sub_start = i;
    } else if (c == '}') {
      index = i;
      return "unmatched '}' in topic name";
    } else if (c == '~') {
      if (i != 0) {
        index = i;
        return "'~' must be the first character";
      }
      if (name.size() > 1 && name[1] != '/') {
        index = 1;
        return "'~' must be followed by a forward slash";
      }
    } else if (c != '/' && !is_alnum_underscore(c)) {
      index = i;
      return "topic name must not contain characters other than alphanumerics, '_', '~', '{', "
             "or '}'";
    }
    if (c == '/' && i + 1 < name.size()) {
      if (name[i + 1] == '/') {
        index = i + 1;
        return "topic name must not contain repeated forward slashes";
      }
      if (std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        index = i + 1;
        return "topic name token must not start with a number";
      }
    }
  }
  if (in_sub) {
    index = sub_start;
    return "unmatched '{' in topic name";
  }
  if (name.back() == '/') {
    index = name.size() - 1;
    return "topic name must not end with a forward slash";
  }
  return "";
}

std::string normalize_namespace(const std::string& ns) {
  std::string n = ns.empty() ? "/" : (ns[0] == '/' ? ns : "/" + ns);
  size_t index = 0;
  std::string err = validate_namespace(n, index);
  if (!err.empty()) {
    if (ns.empty() || ns[0] != '/') {
      index = index > 0 ? index - 1 : 0;
    }
    throw exceptions::InvalidNamespaceError(ns.c_str(), err.c_str(), index);
  }
  return n;
}

void check_node_name(const std::string& name) {
  size_t index = 0;
  std::string err = validate_node_name(name, index);
  if (!err.empty()) {
    throw exceptions::InvalidNodeNameError(name.c_str(), err.c_str(), index);
  }
}

}  // namespace detail

std::string expand_topic_or_service_name(const std::string& name, const std::string& node_name,
                                         const std::string& namespace_, bool is_service) {
  detail::check_node_name(node_name);
  std::string ns = detail::normalize_namespace(namespace_);
  auto fail = [&](const std::string& which, const std::string& err, size_t index) {
    if (is_service) {
      throw exceptions::InvalidServiceNameError(which.c_str(), err.c_str(), index);
    }
    throw exceptions::InvalidTopicNameError(which.c_str(), err.c_str(), index);
  };
  size_t index = 0;
  std::string err = detail::validate_topic_name(name, index);
  if (!err.empty()) {
    fail(name, err, index);
  }
  // Substitutions first, then "~" and relative names.
  std::string expanded;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '{') {
      size_t end = name.find('}', i);
      std::string key = name.substr(i + 1, end - i - 1);
      if (key == "node") {
        expanded += node_name;
      } else if (key == "ns" || key == "namespace") {
        // The namespace with its leading slash; the root adds nothing before a following '/'.
        expanded += (ns == "/" && end + 1 < name.size() && name[end + 1] == '/') ? "" : ns;
      } else {
        fail(name, "unknown substitution: {" + key + "}", i);
      }
      i = end;
    } else {
      expanded += name[i];
    }
  }
  std::string fqn = ns == "/" ? "/" + node_name : ns + "/" + node_name;
  if (expanded[0] == '~') {
    expanded = fqn + expanded.substr(1);
  } else if (expanded[0] != '/') {
    expanded = (ns == "/" ? "/" : ns + "/") + expanded;
  }
  err = detail::validate_full_topic_name(expanded, index);
  if (!err.empty()) {
    fail(expanded, err, index);
  }
  return expanded;
}

}  // namespace rclcpp
