/*
 * Turns a command line into component requests, and a request into a node: the package name leads
 * through the ament index to a library, the library to a factory, and the factory to the node.
 * Parsing comes first and touches no files; lookup and loading happen later, one request at a
 * time. The loader keeps nodes, factories and open libraries in three lists, which are emptied in
 * that order because a node's destructor is code inside its library. Bad input surfaces as an
 * exception, std::invalid_argument from parsing and std::runtime_error from lookup or loading.
 */
#include "rclcpp_components/component_loader.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "class_loader/class_loader.hpp"
#include "rclcpp/detail/stop_phase.hpp"
#include "rclcpp_components/node_factory.hpp"

namespace rclcpp_components {
namespace container {

namespace {

// Keeps the order of the variable, which decides precedence in componentResources(). Unset gives
// an empty list, and "/a::/b" gives /a and /b.
std::vector<std::string> amentPrefixes() {
  std::vector<std::string> out;
  const char* value = std::getenv("AMENT_PREFIX_PATH");
  std::stringstream stream(value ? value : "");
  std::string item;
  while (std::getline(stream, item, ':')) {
    if (!item.empty()) {
      out.push_back(item);
    }
  }
  return out;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  // Blank text has to leave here: substr() would throw for a start of npos.
  if (begin == std::string::npos) {
    return "";
  }
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

const std::string kFactoryPrefix = "rclcpp_components::NodeFactoryTemplate<";

}  // namespace

ContainerOptions parseArguments(const std::vector<std::string>& args) {
  ContainerOptions options;
  // Moves the caller's index onto the value, so the loop goes on behind it. For "--node pkg" the
  // second call finds nothing after "pkg" and throws "'pkg' needs a value".
  auto value = [&args](std::size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) {
      throw std::invalid_argument("'" + args[i] + "' needs a value");
    }
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--name") {
      options.name = value(i);
    } else if (arg == "--executor") {
      const std::string& kind = value(i);
      if (kind == "multi_threaded") {
        options.multi_threaded = true;
      } else if (kind != "single_threaded") {
        throw std::invalid_argument("unknown executor '" + kind + "'");
      }
    } else if (arg == "--threads") {
      const std::string& text = value(i);
      char* end = nullptr;
      const unsigned long threads = std::strtoul(text.c_str(), &end, 10);
      // strtoul stops at the first character it cannot use, so "3x" fails on *end. Empty text
      // would pass that test and needs its own. 0 to 256 are accepted; an overflowing number comes
      // back as the largest value and is refused.
      if (text.empty() || *end != '\0' || threads > 256) {
        throw std::invalid_argument("invalid thread count '" + text + "'");
      }
      options.threads = threads;
    } else if (arg == "--node") {
      ComponentRequest request;
      request.package = value(i);
      request.plugin = value(i);
      // Whatever follows up to the next --node belongs to this component, so --name, --executor
      // and --threads must stand before the first --node.
      while (i + 1 < args.size() && args[i + 1] != "--node") {
        const std::string& next = args[++i];
        if (next == "--intra-process") {
          request.use_intra_process_comms = true;
        } else if (next == "--ros-args") {
          bool closed = false;
          // ROS arguments are taken verbatim up to "--", even a "--node" among them. The closing
          // "--" itself is not stored.
          while (i + 1 < args.size()) {
            const std::string& ros_arg = args[++i];
            if (ros_arg == "--") {
              closed = true;
              break;
            }
            request.ros_arguments.push_back(ros_arg);
          }
          if (!closed) {
            throw std::invalid_argument("the ROS arguments of '" + request.plugin +
                                        "' do not end with '--'");
          }
        } else {
          throw std::invalid_argument("unexpected argument '" + next + "' for component '" +
                                      request.plugin + "'");
        }
      }
      options.components.push_back(std::move(request));
    } else {
      throw std::invalid_argument("unexpected argument '" + arg + "'");
    }
  }
  return options;
}

std::vector<std::pair<std::string, std::string>> componentResources(const std::string& package) {
  // The first prefix that has the resource file decides, even if no line in it is usable; the same
  // package under a later prefix is not consulted.
  for (const std::string& prefix : amentPrefixes()) {
    const std::string path =
        prefix + "/share/ament_index/resource_index/rclcpp_components/" + package;
    std::ifstream in(path);
    if (!in) {
      continue;
    }
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
      line = trim(line);
      // Under prefix /ws the line "ns::A;lib/liba.so" becomes {"ns::A", "/ws/lib/liba.so"}. An
      // absolute library path stays as it is.
      const auto sep = line.find(';');
      if (line.empty() || sep == std::string::npos) {
        continue;
      }
      std::string library = trim(line.substr(sep + 1));
      if (!library.empty() && library[0] != '/') {
        library = prefix + "/" + library;
      }
      out.emplace_back(trim(line.substr(0, sep)), library);
    }
    return out;
  }
  throw std::runtime_error("package '" + package +
                           "' registers no components (no 'rclcpp_components' resource in "
                           "AMENT_PREFIX_PATH)");
}

rclcpp::NodeOptions nodeOptions(const ComponentRequest& request) {
  // parseArguments() dropped this flag, and without it the remappings behind it would not be read
  // as ROS arguments.
  std::vector<std::string> arguments{"--ros-args"};
  arguments.insert(arguments.end(), request.ros_arguments.begin(), request.ros_arguments.end());
  rclcpp::NodeOptions options;
  options.use_global_arguments(false);
  options.arguments(arguments);
  options.use_intra_process_comms(request.use_intra_process_comms);
  return options;
}

ComponentLoader::ComponentLoader() = default;

ComponentLoader::~ComponentLoader() {
  unloadAll();
  factories_.clear();
  // The libraries stay loaded until the process ends: callbacks registered by component code
  // (for example on-shutdown hooks of the context) may outlive the nodes.
  static auto* keep_loaded = new std::vector<std::unique_ptr<class_loader::ClassLoader>>();
  // The vector is never deleted, so static destruction at exit does not unload the libraries
  // either.
  for (auto& entry : loaders_) {
    keep_loaded->push_back(std::move(entry.second));
  }
  loaders_.clear();
}

void ComponentLoader::unloadAll() {
  // Newest first, as a container unloads in ROS.
  while (!nodes_.empty()) {
    // The name is read before pop_back(), while the node is still there to give it.
    const auto base = nodes_.back().get_node_base_interface();
    rclcpp::detail::set_stop_phase(std::string("destroying the component '") +
                                   (base ? base->get_fully_qualified_name() : "?") + "'");
    nodes_.pop_back();
  }
}

// An exception from the component's constructor passes through unchanged. The node and factory are
// recorded last, so a failed request leaves neither behind, though its library stays open for
// later requests.
NodeInstanceWrapper ComponentLoader::load(const ComponentRequest& request) {
  std::string library;
  for (const auto& resource : componentResources(request.package)) {
    if (resource.first == request.plugin) {
      library = resource.second;
      break;
    }
  }
  if (library.empty()) {
    throw std::runtime_error("package '" + request.package + "' registers no component '" +
                             request.plugin + "'");
  }
  class_loader::ClassLoader* loader = nullptr;
  // The path is the key: components from one library share one class loader.
  for (auto& entry : loaders_) {
    if (entry.first == library) {
      loader = entry.second.get();
    }
  }
  if (loader == nullptr) {
    try {
      loaders_.emplace_back(library, std::make_unique<class_loader::ClassLoader>(library));
    } catch (const class_loader::ClassLoaderException& e) {
      throw std::runtime_error("cannot load library '" + library + "': " + e.what());
    }
    loader = loaders_.back().second.get();
  }
  // "ns::A" is looked up as "rclcpp_components::NodeFactoryTemplate<ns::A>"; a factory registered
  // under the bare class name is accepted too.
  const std::string factory_name = kFactoryPrefix + request.plugin + ">";
  std::string found;
  for (const std::string& name : loader->getAvailableClasses<NodeFactory>()) {
    if (name == factory_name || name == request.plugin) {
      found = name;
      break;
    }
  }
  if (found.empty()) {
    throw std::runtime_error("library '" + library + "' registers no '" + factory_name + "'");
  }
  std::shared_ptr<NodeFactory> factory = loader->createInstance<NodeFactory>(found);
  NodeInstanceWrapper node = factory->create_node_instance(nodeOptions(request));
  factories_.push_back(factory);
  nodes_.push_back(node);
  return node;
}

}  // namespace container
}  // namespace rclcpp_components
