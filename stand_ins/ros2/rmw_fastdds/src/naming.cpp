#include "rmw_fastdds/participant.hpp"

namespace rmw_fastdds {
namespace {

// "/ns/chatter" -> "ns/chatter": DDS names carry the ROS name without its leading slash.
std::string withoutLeadingSlash(const std::string& name) {
  return (!name.empty() && name[0] == '/') ? name.substr(1) : name;
}

// "pkg/kind/Name" -> ("pkg", "kind", "Name"); the parts are empty when the text has no two
// slashes.
void splitType(const std::string& rosType, std::string* pkg, std::string* kind, std::string* name) {
  const auto first = rosType.find('/');
  const auto last = rosType.rfind('/');
  if (first == std::string::npos || first == last) {
    *pkg = "";
    *kind = "";
    *name = rosType;
    return;
  }
  *pkg = rosType.substr(0, first);
  *kind = rosType.substr(first + 1, last - first - 1);
  *name = rosType.substr(last + 1);
}

}  // namespace

std::string topicName(const std::string& rosTopic) { return "rt/" + withoutLeadingSlash(rosTopic); }

std::string requestTopicName(const std::string& rosService) {
  return "rq/" + withoutLeadingSlash(rosService) + "Request";
}

std::string replyTopicName(const std::string& rosService) {
  return "rr/" + withoutLeadingSlash(rosService) + "Reply";
}

std::string messageTypeName(const std::string& rosType) {
  std::string pkg, kind, name;
  splitType(rosType, &pkg, &kind, &name);
  if (pkg.empty()) return name + "_";
  return pkg + "::" + kind + "::dds_::" + name + "_";
}

std::string requestTypeName(const std::string& rosServiceType) {
  std::string pkg, kind, name;
  splitType(rosServiceType, &pkg, &kind, &name);
  return pkg + "::" + kind + "::dds_::" + name + "_Request_";
}

std::string responseTypeName(const std::string& rosServiceType) {
  std::string pkg, kind, name;
  splitType(rosServiceType, &pkg, &kind, &name);
  return pkg + "::" + kind + "::dds_::" + name + "_Response_";
}

}  // namespace rmw_fastdds
