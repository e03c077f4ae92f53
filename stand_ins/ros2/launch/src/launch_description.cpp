/*
 * Turns the text of a launch file into a checked LaunchDescription and, separately, turns one
 * ProcessEntry of it into the argument list and environment to start it with. loadLaunchFile reads
 * the text and hands it to parseLaunchDescription, which gives it to a short-lived Reader. The
 * Reader walks the YAML from the top down, and its helpers take the node being read, so that
 * fail() can name its line; the first mistake ends the reading with an exception. Programs,
 * folders and parameter files are looked up during the reading, so the result depends on the file
 * system, AMENT_PREFIX_PATH and PATH of that moment. buildCommand relies on those checks and does
 * not repeat them; it also writes inline parameters to disk.
 */
#include "payload_launch/launch_description.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace payload_launch {

namespace {

// stat() follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as no directory.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  // The file test is needed because access() with X_OK also succeeds on a directory that may be
  // searched.
  return isRegularFile(path) && ::access(path.c_str(), X_OK) == 0;
}

// Works on the text alone: "a/b.yaml" gives "a", "b.yaml" gives "." and "/b.yaml" gives "/".
std::string dirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Joins without tidying: "launch/a.yaml" read from /work becomes "/work/launch/a.yaml", and any
// ".." stays in the path for the system to resolve.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    return path;
  }
  char buffer[4096];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) {
    return path;
  }
  return std::string(buffer) + "/" + path;
}

// An unset variable arrives as a null pointer and gives an empty list. Empty items are dropped, so
// "/a::/b:" gives "/a" and "/b", and an empty PATH entry does not stand for the current directory.
std::vector<std::string> splitList(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr) {
    return out;
  }
  std::stringstream stream(value);
  std::string item;
  while (std::getline(stream, item, ':')) {
    if (!item.empty()) {
      out.push_back(item);
    }
  }
  return out;
}

// Name checks by hand: the standard library's regular expressions recurse per character and
// overflow the stack on a long name.
bool isAsciiLetter(char c) {
  // Plain ranges instead of isalpha(): the answer does not depend on the locale, and bytes of
  // non-ASCII characters, negative where char is signed, are simply refused.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Letters, digits, '_', '-', '.'; at least one.
bool isProcessName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '-' || c == '.';
  });
}

// A letter or '_', then letters, digits and '_'.
bool isNodeName(const std::string& name) {
  return !name.empty() && (isAsciiLetter(name[0]) || name[0] == '_') &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_'; });
}

// A letter, then letters, digits and '_'.
bool isPackageName(const std::string& name) {
  // isNodeName() checks the remaining characters; the extra letter test only rules out a leading
  // '_'.
  return !name.empty() && isAsciiLetter(name[0]) && isNodeName(name);
}

// Empty or "/", or node names joined by single '/', with one optional leading '/'.
bool isNamespace(const std::string& ns) {
  // Skipping the leading '/' first makes "" and "/" end up alike, with nothing left to check.
  const size_t start = !ns.empty() && ns[0] == '/' ? 1 : 0;
  if (start == ns.size()) {
    return true;
  }
  for (size_t begin = start;;) {
    const size_t slash = ns.find('/', begin);
    const size_t end = slash == std::string::npos ? ns.size() : slash;
    // For "/a/b" the pieces are "a" and "b". A doubled or trailing slash, as in "/a//b" or "/a/",
    // leaves an empty piece, which isNodeName() refuses, so neither form needs a test of its own.
    if (!isNodeName(ns.substr(begin, end - begin))) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
    begin = slash + 1;
  }
}

// Deepest nesting of an inline parameter value (parameter names are dotted paths of mappings).
constexpr int kMaxParameterDepth = 32;

/// Reads one launch file, remembering where every value came from for error messages.
class Reader {
 public:
  // path_ stays as the caller wrote it, for messages, while dir_ is made from the absolute form,
  // so that paths resolved against it do not change meaning when a process runs in another folder.
  explicit Reader(std::string path) : path_(std::move(path)), dir_(dirName(absolutePath(path_))) {}

  LaunchDescription read(const std::string& text) {
    YAML::Node root;
    try {
      root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
      // yaml-cpp counts lines and columns from 0, editors from 1.
      throw LaunchFileError(path_ + ":" + std::to_string(e.mark.line + 1) + ":" +
                            std::to_string(e.mark.column + 1) + ": invalid YAML: " + e.msg);
    }
    LaunchDescription launch;
    launch.path = path_;
    // An empty file loads as a null node and is refused here too.
    if (!root.IsMap()) {
      fail(root, "expected a mapping with a 'processes' list at the top level");
    }
    // Keys are checked before any is looked up: a misspelled key would otherwise just look absent
    // and silently leave the default in force.
    checkKeys(root, {"launch", "processes"}, "the top level");
    if (const YAML::Node settings = root["launch"]) {
      readSettings(settings, launch);
    }
    const YAML::Node processes = root["processes"];
    if (!processes) {
      fail(root, "missing 'processes'");
    }
    if (!processes.IsSequence() || processes.size() == 0) {
      fail(processes, "'processes' must be a non-empty list");
    }
    std::set<std::string> names;
    for (const YAML::Node& item : processes) {
      ProcessEntry process = readProcess(item);
      // Names must be unique because buildCommand derives the names of the scratch parameter files
      // from them; two processes of one name would overwrite each other's files. The lookup of
      // "name" for the message cannot miss, since readProcess has already insisted on it.
      if (!names.insert(process.name).second) {
        fail(item["name"], "duplicate process name '" + process.name + "'");
      }
      launch.processes.push_back(std::move(process));
    }
    return launch;
  }

 private:
  // Callers rely on this not returning: findProgram ends with it instead of a return, and checks
  // that follow a call assume the condition held.
  [[noreturn]] void fail(const YAML::Node& node, const std::string& message) const {
    // A node without a position in the text has a negative line, shown as "?".
    const int line = node.Mark().line;
    throw LaunchFileError(path_ + ":" + (line >= 0 ? std::to_string(line + 1) : std::string("?")) +
                          ": " + message);
  }

  void checkKeys(const YAML::Node& map, std::initializer_list<const char*> allowed,
                 const std::string& where) const {
    for (const auto& item : map) {
      // A key that is itself a list or a mapping has an empty Scalar() and is therefore refused as
      // unknown.
      const std::string key = item.first.Scalar();
      const bool known =
          std::any_of(allowed.begin(), allowed.end(), [&key](const char* a) { return key == a; });
      if (!known) {
        std::string list;
        for (const char* a : allowed) {
          list += list.empty() ? a : std::string(", ") + a;
        }
        fail(item.first, "unknown key '" + key + "' in " + where + " (allowed: " + list + ")");
      }
    }
  }

  // A key with nothing after it is a null node, not a scalar, and is refused here. An explicit ""
  // passes with an empty result; where that is not acceptable, nonEmpty() is the one to call.
  std::string scalar(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar()) {
      fail(node, what + " must be a single value");
    }
    return node.Scalar();
  }

  std::string nonEmpty(const YAML::Node& node, const std::string& what) const {
    std::string value = scalar(node, what);
    if (value.empty()) {
      fail(node, what + " must not be empty");
    }
    return value;
  }

  bool boolean(const YAML::Node& node, const std::string& what) const {
    bool value = false;
    // yaml-cpp's decoder also takes spellings such as yes, no, on and off.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
      fail(node, what + " must be true or false");
    }
    return value;
  }

  double seconds(const YAML::Node& node, const std::string& what, bool allow_zero) const {
    double value = 0;
    // Written as !(value >= 0) rather than value < 0 so that NaN, for which every such comparison
    // is false, is refused as well. The upper bound of one hour also keeps infinity out.
    if (!node.IsScalar() || !YAML::convert<double>::decode(node, value) || !(value >= 0) ||
        (!allow_zero && value == 0) || value > 3600) {
      fail(node, what + " must be a number of seconds" + (allow_zero ? "" : " above 0"));
    }
    return value;
  }

  // With dir_ "/opt/launch", "params/a.yaml" becomes "/opt/launch/params/a.yaml". Callers pass a
  // non-empty path: an empty one would give the folder itself.
  std::string resolve(const std::string& path) const {
    return path[0] == '/' ? path : dir_ + "/" + path;
  }

  std::string directory(const YAML::Node& node) const {
    const std::string path = resolve(nonEmpty(node, "working_directory"));
    if (!isDirectory(path)) {
      fail(node, "working_directory '" + path + "' is not a directory");
    }
    return path;
  }

  std::vector<std::pair<std::string, std::string>> environment(const YAML::Node& node) const {
    if (!node.IsMap()) {
      fail(node, "'environment' must be a mapping NAME: value");
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : node) {
      const std::string name = scalar(item.first, "an environment variable name");
      // The environment is later built as "NAME=value" text, where the first '=' ends the name: a
      // name "A=B" with value "c" would set A to "B=c".
      if (name.empty() || name.find('=') != std::string::npos) {
        fail(item.first, "invalid environment variable name '" + name + "'");
      }
      // "DEBUG:" with no value sets DEBUG to the empty string; it does not remove the variable.
      out.emplace_back(name, item.second.IsNull() ? "" : scalar(item.second, "'" + name + "'"));
    }
    return out;
  }

  // Keys that are absent leave the defaults of LaunchDescription untouched.
  void readSettings(const YAML::Node& node, LaunchDescription& launch) const {
    if (!node.IsMap()) {
      fail(node, "'launch' must be a mapping");
    }
    checkKeys(node, {"sigint_timeout", "sigterm_timeout", "environment", "working_directory"},
              "'launch'");
    if (node["sigint_timeout"]) {
      launch.sigint_timeout = seconds(node["sigint_timeout"], "sigint_timeout", false);
    }
    if (node["sigterm_timeout"]) {
      launch.sigterm_timeout = seconds(node["sigterm_timeout"], "sigterm_timeout", false);
    }
    if (node["environment"]) {
      launch.environment = environment(node["environment"]);
    }
    if (node["working_directory"]) {
      launch.working_directory = directory(node["working_directory"]);
    }
  }

  /// Whether a prefix has the package's marker (share/ament_index/resource_index/packages/).
  static bool packageBuilt(const std::string& package) {
    // Only the marker's existence counts, not its content. With AMENT_PREFIX_PATH unset there is
    // no prefix to search and every package counts as not built.
    for (const std::string& prefix : splitList(std::getenv("AMENT_PREFIX_PATH"))) {
      struct stat st {};
      const std::string marker = prefix + "/share/ament_index/resource_index/packages/" + package;
      if (::stat(marker.c_str(), &st) == 0) {
        return true;
      }
    }
    return false;
  }

  // Ends in one of three ways: the path of an executable file; an empty string with
  // *unbuilt_package filled in; or a LaunchFileError. A caller that passes no unbuilt_package gets
  // the error in place of the second, so it can rely on a non-empty result.
  std::string findProgram(const YAML::Node& node, const std::string& program,
                          const std::string& package,
                          std::string* unbuilt_package = nullptr) const {
    // A '/' anywhere makes it a path, taken from the launch file's folder and not searched for.
    // The unbuilt-package exception does not apply to it.
    if (program.find('/') != std::string::npos) {
      const std::string path = resolve(program);
      if (!isExecutableFile(path)) {
        fail(node, "program '" + path + "' does not exist or is not executable");
      }
      return path;
    }
    std::vector<std::string> candidates;
    for (const std::string& prefix : splitList(std::getenv("AMENT_PREFIX_PATH"))) {
      // Earlier candidates win, and a prefix is exhausted before the next one. For prefixes
      // "/a:/b", package p and program q the order is /a/lib/p/q, /a/bin/q, /b/lib/p/q, /b/bin/q,
      // then the PATH folders. Without a package the lib entries are left out.
      if (!package.empty()) {
        candidates.push_back(prefix + "/lib/" + package + "/" + program);
      }
      candidates.push_back(prefix + "/bin/" + program);
    }
    for (const std::string& dir : splitList(std::getenv("PATH"))) {
      candidates.push_back(dir + "/" + program);
    }
    for (const std::string& candidate : candidates) {
      if (isExecutableFile(candidate)) {
        return candidate;
      }
    }
    // If the package has its marker but lacks the program, the name is more likely wrong than the
    // build missing, so that case goes on to fail(). Whether the process is 'required' is not
    // known yet; readProcess checks that afterwards.
    if (unbuilt_package != nullptr && !package.empty() && !packageBuilt(package)) {
      *unbuilt_package = package;
      return "";
    }
    fail(node, "program '" + program +
                   "' not found in the AMENT_PREFIX_PATH prefixes "
                   "(lib/<package>/, bin/) or in PATH");
  }

  /// Emits a value for a parameter file, keeping quoted scalars as strings. The depth is bounded:
  /// an alias inside the mapping it names makes the value contain itself.
  void emitValue(YAML::Emitter& out, const YAML::Node& node, int depth = 0) const {
    // The parameter mapping itself is depth 0, so values down to depth 32 are written and one at
    // 33 is refused.
    if (depth > kMaxParameterDepth) {
      fail(node, "parameters nested deeper than " + std::to_string(kMaxParameterDepth) +
                     " levels (or an alias inside the mapping it names)");
    }
    switch (node.Type()) {
      case YAML::NodeType::Map:
        out << YAML::BeginMap;
        for (const auto& item : node) {
          out << YAML::Key << scalar(item.first, "a parameter name") << YAML::Value;
          emitValue(out, item.second, depth + 1);
        }
        out << YAML::EndMap;
        break;
      case YAML::NodeType::Sequence:
        // Arrays are written in the one-line form, such as [1, 2]. ROS parameter arrays are flat,
        // hence the refusal of lists or mappings inside them.
        out << YAML::Flow << YAML::BeginSeq;
        for (const YAML::Node& item : node) {
          if (!item.IsScalar()) {
            fail(item, "parameter arrays hold plain values only");
          }
          emitValue(out, item, depth + 1);
        }
        out << YAML::EndSeq;
        break;
      case YAML::NodeType::Scalar:
        // yaml-cpp gives quoted scalars the tag "!". Keeping the quotes keeps the type: a quoted
        // "5" must reach the node as a string, while a plain 5 is written bare and is read as an
        // integer.
        if (node.Tag() == "!") {
          out << YAML::DoubleQuoted << node.Scalar();
        } else {
          out << node.Scalar();
        }
        break;
      default:
        // A parameter name with nothing after it is a null node and ends here.
        fail(node, "a parameter needs a value");
    }
  }

  ParameterSource inlineParameters(const YAML::Node& node) const {
    if (node.size() == 0) {
      fail(node, "empty parameter mapping");
    }
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "/**" << YAML::Value << YAML::BeginMap << YAML::Key
        << "ros__parameters" << YAML::Value;
    emitValue(out, node);
    out << YAML::EndMap << YAML::EndMap;
    ParameterSource source;
    source.inline_yaml = std::string(out.c_str()) + "\n";
    return source;
  }

  std::vector<ParameterSource> parameters(const YAML::Node& node) const {
    std::vector<ParameterSource> out;
    // A lone mapping is accepted as shorthand for a list with one inline entry. In a list, files
    // and mappings may be mixed, and their order is kept because it decides which value wins.
    if (node.IsMap()) {
      out.push_back(inlineParameters(node));
      return out;
    }
    if (!node.IsSequence()) {
      fail(node, "'parameters' must be a list of parameter files and mappings");
    }
    for (const YAML::Node& item : node) {
      if (item.IsMap()) {
        out.push_back(inlineParameters(item));
      } else {
        ParameterSource source;
        source.file = resolve(nonEmpty(item, "a parameter file"));
        if (!isRegularFile(source.file)) {
          fail(item, "parameter file '" + source.file + "' does not exist");
        }
        out.push_back(std::move(source));
      }
    }
    return out;
  }

  // Shared by the three ways of writing a remapping; `where` is the node whose line an error
  // names. It is what catches rules such as ":=/b" and "/a:=".
  std::pair<std::string, std::string> remap(const YAML::Node& where, const std::string& from,
                                            const std::string& to) const {
    if (from.empty() || to.empty()) {
      fail(where, "a remapping needs both sides");
    }
    return {from, to};
  }

  std::vector<std::pair<std::string, std::string>> remappings(const YAML::Node& node) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (node.IsMap()) {
      for (const auto& item : node) {
        out.push_back(remap(item.first, scalar(item.first, "a remapping"),
                            scalar(item.second, "a remapping")));
      }
      return out;
    }
    if (!node.IsSequence()) {
      fail(node, "'remappings' must be a list of 'from:=to' or {from: .., to: ..}");
    }
    for (const YAML::Node& item : node) {
      if (item.IsMap()) {
        checkKeys(item, {"from", "to"}, "a remapping");
        if (!item["from"] || !item["to"]) {
          fail(item, "a remapping needs 'from' and 'to'");
        }
        out.push_back(remap(item, scalar(item["from"], "'from'"), scalar(item["to"], "'to'")));
      } else {
        const std::string rule = scalar(item, "a remapping");
        // Splits at the first ":=". In "/in:=/camera/in" it is found at 3, so the sides are the
        // first 3 characters and everything from position 5 on.
        const auto sep = rule.find(":=");
        if (sep == std::string::npos) {
          fail(item, "remapping '" + rule + "' is not of the form from:=to");
        }
        out.push_back(remap(item, rule.substr(0, sep), rule.substr(sep + 2)));
      }
    }
    return out;
  }

  // Reads both a component of a container and the 'node' mapping of an executable. Only a
  // component has a package and a class, so only then are these keys allowed, and required.
  NodeEntry readNode(const YAML::Node& node, bool component) const {
    if (!node.IsMap()) {
      fail(node,
           component ? "each entry of 'nodes' must be a mapping" : "'node' must be a mapping");
    }
    NodeEntry entry;
    entry.line = node.Mark().line + 1;
    if (component) {
      checkKeys(node,
                {"package", "plugin", "class", "name", "namespace", "parameters", "remappings",
                 "use_intra_process_comms"},
                "a component");
      if (!node["package"]) {
        fail(node, "a component needs its 'package'");
      }
      entry.package = nonEmpty(node["package"], "'package'");
      if (!isPackageName(entry.package)) {
        fail(node["package"], "invalid package name '" + entry.package + "'");
      }
      // 'class' is a second spelling of 'plugin'. Either will do, but both together are refused
      // below, as one would have to be ignored.
      const YAML::Node plugin = node["plugin"] ? node["plugin"] : node["class"];
      if (!plugin) {
        fail(node, "a component needs its class in 'plugin'");
      }
      if (node["plugin"] && node["class"]) {
        fail(node["class"], "give the class once, in 'plugin' or in 'class'");
      }
      entry.plugin = nonEmpty(plugin, "the component class");
      if (node["use_intra_process_comms"]) {
        entry.use_intra_process_comms =
            boolean(node["use_intra_process_comms"], "use_intra_process_comms");
      }
    } else {
      checkKeys(node, {"name", "namespace", "parameters", "remappings"}, "'node'");
    }
    if (node["name"]) {
      entry.name = nonEmpty(node["name"], "'name'");
      if (!isNodeName(entry.name)) {
        fail(node["name"], "invalid node name '" + entry.name + "'");
      }
    }
    if (node["namespace"]) {
      // Read with scalar() and not nonEmpty(), because an empty namespace is a valid way to ask
      // for the root.
      entry.ns = scalar(node["namespace"], "'namespace'");
      if (!isNamespace(entry.ns)) {
        fail(node["namespace"], "invalid namespace '" + entry.ns + "'");
      }
      // "a/b" is stored as "/a/b" and "" as "/". An empty entry.ns is thereby left to mean that
      // the key was absent, which is what appendRosArguments tests for.
      if (entry.ns.empty() || entry.ns[0] != '/') {
        entry.ns = "/" + entry.ns;
      }
    }
    if (node["parameters"]) {
      entry.parameters = parameters(node["parameters"]);
    }
    if (node["remappings"]) {
      entry.remappings = remappings(node["remappings"]);
    }
    return entry;
  }

  // The order of the steps matters: the kind is settled before the program is looked up, and some
  // checks further down compare values read earlier.
  ProcessEntry readProcess(const YAML::Node& node) const {
    if (!node.IsMap()) {
      fail(node, "each process must be a mapping");
    }
    checkKeys(
        node,
        {"name", "type", "executable", "package", "arguments", "environment", "working_directory",
         "transparent_huge_pages", "required", "respawn", "respawn_delay", "respawn_max_delay",
         "liveliness_timeout", "node", "nodes", "executor", "threads"},
        "a process");
    ProcessEntry process;
    process.line = node.Mark().line + 1;
    if (!node["name"]) {
      fail(node, "a process needs a 'name'");
    }
    process.name = nonEmpty(node["name"], "'name'");
    if (!isProcessName(process.name)) {
      fail(node["name"],
           "invalid process name '" + process.name + "' (letters, digits, '_', '-', '.')");
    }
    // An explicit 'type' decides; without one, the presence of 'nodes' makes the process a
    // container. 'type: executable' together with 'nodes' is refused near the end.
    if (node["type"]) {
      const std::string type = scalar(node["type"], "'type'");
      if (type == "container") {
        process.kind = ProcessKind::Container;
      } else if (type != "executable") {
        fail(node["type"], "'type' must be 'executable' or 'container'");
      }
    } else if (node["nodes"]) {
      process.kind = ProcessKind::Container;
    }
    const bool container = process.kind == ProcessKind::Container;
    std::string package;
    if (node["package"]) {
      package = nonEmpty(node["package"], "'package'");
    }
    if (node["executable"]) {
      process.program =
          findProgram(node["executable"], nonEmpty(node["executable"], "'executable'"), package,
                      &process.unbuilt_package);
    } else if (container) {
      // Without an 'executable' a container runs the stock component_container. No place for an
      // unbuilt package is passed, so its absence is an error even for a process that is not
      // required.
      process.program = findProgram(node, "component_container", "rclcpp_components");
    } else {
      fail(node, "process '" + process.name + "' needs an 'executable'");
    }
    if (node["arguments"]) {
      const YAML::Node args = node["arguments"];
      if (!args.IsSequence()) {
        fail(args, "'arguments' must be a list");
      }
      for (const YAML::Node& arg : args) {
        process.arguments.push_back(scalar(arg, "an argument"));
      }
    }
    if (node["environment"]) {
      process.environment = environment(node["environment"]);
    }
    if (node["working_directory"]) {
      process.working_directory = directory(node["working_directory"]);
    }
    if (node["transparent_huge_pages"]) {
      process.transparent_huge_pages =
          boolean(node["transparent_huge_pages"], "'transparent_huge_pages'");
    }
    if (node["required"]) {
      process.required = boolean(node["required"], "'required'");
    }
    if (node["respawn"]) {
      process.respawn = boolean(node["respawn"], "'respawn'");
    }
    if (node["respawn_delay"]) {
      process.respawn_delay = seconds(node["respawn_delay"], "'respawn_delay'", true);
    }
    if (node["respawn_max_delay"]) {
      process.respawn_max_delay = seconds(node["respawn_max_delay"], "'respawn_max_delay'", true);
      // Needs respawn_delay to have been read already.
      if (process.respawn_max_delay < process.respawn_delay) {
        fail(node["respawn_max_delay"], "'respawn_max_delay' must not be below 'respawn_delay'");
      }
    } else {
      // The default maximum must not undercut a longer delay: 'respawn_delay: 60' alone raises the
      // maximum from 30 to 60 instead of being an error.
      process.respawn_max_delay = std::max(process.respawn_max_delay, process.respawn_delay);
    }
    if (node["liveliness_timeout"]) {
      process.liveliness_timeout =
          seconds(node["liveliness_timeout"], "'liveliness_timeout'", false);
      if (process.liveliness_timeout < kMinLivelinessTimeout) {
        // Nodes prove themselves once a second: a shorter bound would kill working processes.
        fail(node["liveliness_timeout"], "'liveliness_timeout' must be at least 2 s");
      }
    }
    // The two contradict each other: the exit of a required process stops the launch, while
    // respawn would start it again.
    if (process.required && process.respawn) {
      fail(node["respawn"], "a process cannot be both 'required' and 'respawn'");
    }
    // Done only now because findProgram ran before 'required' was read. The lookup of "executable"
    // is sure to succeed: unbuilt_package is filled in only on the path that has that key.
    if (process.required && !process.unbuilt_package.empty()) {
      fail(node["executable"], "required process '" + process.name + "': program '" +
                                   node["executable"].Scalar() + "' not found and package '" +
                                   process.unbuilt_package + "' is not built");
    }
    if (container) {
      if (node["node"]) {
        fail(node["node"], "a container lists its components in 'nodes'");
      }
      if (!node["nodes"] || !node["nodes"].IsSequence() || node["nodes"].size() == 0) {
        // Points at the 'nodes' value if there is one, otherwise at the process that lacks it.
        fail(node["nodes"] ? node["nodes"] : node, "a container needs a non-empty 'nodes' list");
      }
      for (const YAML::Node& item : node["nodes"]) {
        process.nodes.push_back(readNode(item, true));
      }
      if (node["executor"]) {
        const std::string executor = scalar(node["executor"], "'executor'");
        if (executor == "multi_threaded") {
          process.executor = ExecutorKind::MultiThreaded;
        } else if (executor != "single_threaded") {
          fail(node["executor"], "'executor' must be 'single_threaded' or 'multi_threaded'");
        }
      }
      if (node["threads"]) {
        int threads = 0;
        if (!YAML::convert<int>::decode(node["threads"], threads) || threads < 0 || threads > 256) {
          fail(node["threads"], "'threads' must be a number from 0 to 256");
        }
        // Needs the executor to have been read first. The key itself is refused with a
        // single-threaded executor, even with the value 0.
        if (process.executor != ExecutorKind::MultiThreaded) {
          fail(node["threads"], "'threads' needs 'executor: multi_threaded'");
        }
        process.threads = threads;
      }
    } else {
      // checkKeys above allows the keys of both kinds, so those of the wrong kind are caught here
      // rather than silently ignored.
      for (const char* key : {"nodes", "executor", "threads"}) {
        if (node[key]) {
          fail(node[key], std::string("'") + key + "' belongs to containers (type: container)");
        }
      }
      if (node["node"]) {
        process.node = readNode(node["node"], false);
      }
    }
    return process;
  }

  // Must stay declared before dir_: members are initialised in this order, and the initialiser of
  // dir_ reads path_.
  std::string path_;
  std::string dir_;
};

void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The '=' is part of what is compared, so setting "PATH" does not touch "PATH_EXTRA=...". An
  // entry that is found is replaced in place, otherwise a new one is added at the end.
  const std::string prefix = name + "=";
  for (std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

// Adds what goes between "--ros-args" and its end. An empty name or namespace adds nothing,
// leaving the one in the code in force. file_counter is the caller's and runs on across the nodes
// of a container, so that each inline source gets a file of its own.
void appendRosArguments(const NodeEntry& node, const std::string& scratch_prefix, int& file_counter,
                        std::vector<std::string>& argv) {
  if (!node.name.empty()) {
    argv.insert(argv.end(), {"-r", "__node:=" + node.name});
  }
  if (!node.ns.empty()) {
    argv.insert(argv.end(), {"-r", "__ns:=" + node.ns});
  }
  // Kept in list order: a later --params-file overrides an earlier one.
  for (const ParameterSource& source : node.parameters) {
    std::string file = source.file;
    if (file.empty()) {
      file = scratch_prefix + std::to_string(++file_counter) + ".yaml";
      // Building the command for the same process again in the same folder counts from 1 again and
      // rewrites the same files.
      std::ofstream out(file, std::ios::trunc);
      out << source.inline_yaml;
      // Closed before the test because buffered text may reach the disk only now; a full disk
      // would otherwise go unnoticed and the node would read a cut-off file.
      out.close();
      if (!out) {
        throw std::runtime_error("cannot write parameter file " + file + ": " +
                                 std::strerror(errno));
      }
    }
    argv.insert(argv.end(), {"--params-file", file});
  }
  for (const auto& rule : node.remappings) {
    argv.insert(argv.end(), {"-r", rule.first + ":=" + rule.second});
  }
}

}  // namespace

LaunchDescription parseLaunchDescription(const std::string& text, const std::string& path) {
  return Reader(path).read(text);
}

LaunchDescription loadLaunchFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // This message has no line number, as no text has been read yet.
    throw LaunchFileError(path + ": cannot open: " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  return parseLaunchDescription(text.str(), path);
}

// Expects an entry that came through the Reader. One marked with unbuilt_package has an empty
// program and so would give an empty argv[0]; the caller has to sort those out before starting
// anything.
Command buildCommand(const LaunchDescription& launch, const ProcessEntry& process,
                     const std::string& scratch_dir, const std::vector<std::string>& base_env) {
  Command command;
  command.argv.push_back(process.program);
  // The arguments of the launch file come first, ahead of the container options and the ROS
  // arguments.
  command.argv.insert(command.argv.end(), process.arguments.begin(), process.arguments.end());
  const std::string scratch_prefix = scratch_dir + "/" + process.name + "_params_";
  int file_counter = 0;
  if (process.kind == ProcessKind::Container) {
    command.argv.insert(
        command.argv.end(),
        {"--name", process.name, "--executor",
         process.executor == ExecutorKind::MultiThreaded ? "multi_threaded" : "single_threaded"});
    // 0 is not passed on, which leaves the choice of the number to the container.
    if (process.threads > 0) {
      command.argv.insert(command.argv.end(), {"--threads", std::to_string(process.threads)});
    }
    for (const NodeEntry& node : process.nodes) {
      // One group per component, for example: --node my_pkg my_pkg::Camera --intra-process
      // --ros-args -r __node:=cam --. The closing "--" ends the ROS arguments, so that the next
      // "--node" is read as an option of the container again.
      command.argv.insert(command.argv.end(), {"--node", node.package, node.plugin});
      if (node.use_intra_process_comms) {
        command.argv.push_back("--intra-process");
      }
      command.argv.push_back("--ros-args");
      appendRosArguments(node, scratch_prefix, file_counter, command.argv);
      command.argv.push_back("--");
    }
  } else if (process.node) {
    // No closing "--" here, since nothing follows. An executable without a 'node' mapping gets no
    // "--ros-args" at all and need not be a ROS program.
    command.argv.push_back("--ros-args");
    appendRosArguments(*process.node, scratch_prefix, file_counter, command.argv);
  }
  // Three layers, the later ones winning: with A=1 in the launcher's environment, A: 2 under
  // 'launch' and A: 3 in the process, the process sees A=3. Swapping the two loops would let the
  // general setting override the specific one.
  command.env = base_env;
  for (const auto& var : launch.environment) {
    setVariable(command.env, var.first, var.second);
  }
  for (const auto& var : process.environment) {
    setVariable(command.env, var.first, var.second);
  }
  // The process's own folder goes before the launch-wide one; if both are empty the result is
  // empty, which means the launcher's own.
  command.working_directory =
      process.working_directory.empty() ? launch.working_directory : process.working_directory;
  command.transparent_huge_pages = process.transparent_huge_pages;
  return command;
}

}  // namespace payload_launch
