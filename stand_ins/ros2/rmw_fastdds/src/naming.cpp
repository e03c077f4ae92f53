/*
 * Translates names between ROS and DDS by string work alone, with no shared state. The forward
 * functions add prefixes and suffixes without rejecting anything; the reverse ones look for those
 * marks and return an empty string when they are absent. A changed mark has to be changed in both
 * directions, and the reverse functions also cut by its fixed length.
 */
#include "rmw_fastdds/participant.hpp"

namespace rmw_fastdds {
namespace {

// "/ns/chatter" -> "ns/chatter": DDS names carry the ROS name without its leading slash.
std::string withoutLeadingSlash(const std::string& name) {
  // One slash at most is removed, so "/chatter" and "chatter" give the same DDS name.
  return (!name.empty() && name[0] == '/') ? name.substr(1) : name;
}

// "pkg/kind/Name" -> ("pkg", "kind", "Name"); the parts are empty when the text has no two
// slashes.
void splitType(const std::string& rosType, std::string* pkg, std::string* kind, std::string* name) {
  const auto first = rosType.find('/');
  const auto last = rosType.rfind('/');
  // Holds for no slash and for a single one; the whole text then becomes the name.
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

std::string topicName(const std::string& rosTopic) {
  return "rt/" + withoutLeadingSlash(rosTopic);
}

std::string requestTopicName(const std::string& rosService) {
  return "rq/" + withoutLeadingSlash(rosService) + "Request";
}

std::string replyTopicName(const std::string& rosService) {
  return "rr/" + withoutLeadingSlash(rosService) + "Reply";
}

std::string messageTypeName(const std::string& rosType) {
  std::string pkg, kind, name;
  splitType(rosType, &pkg, &kind, &name);
  // "String" becomes "String_", which has no "::dds_::" and so does not map back through
  // rosTypeName.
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

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  // compare() stops at the end of a shorter text, so no size check is needed here.
  return text.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(const std::string& text, const std::string& suffix) {
  // Without the size check the subtraction would wrap for a text shorter than the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string rosTopicName(const std::string& ddsTopic) {
  // A bare "rt/" is refused, as it would otherwise come back as "/".
  if (!startsWith(ddsTopic, "rt/") || ddsTopic.size() == 3) return "";
  return "/" + ddsTopic.substr(3);
}

std::string rosServiceName(const std::string& ddsRequestTopic) {
  if (!startsWith(ddsRequestTopic, "rq/") || !endsWith(ddsRequestTopic, "Request") ||
      ddsRequestTopic.size() <= 3 + 7) {
    return "";
  }
  // 3 and 7 are the lengths of "rq/" and "Request": "rq/ns/sRequest" has 14 characters, and the 4
  // from index 3 are "ns/s".
  return "/" + ddsRequestTopic.substr(3, ddsRequestTopic.size() - 3 - 7);
}

std::string rosTypeName(const std::string& ddsType) {
  const auto marker = ddsType.find("::dds_::");
  if (marker == std::string::npos || !endsWith(ddsType, "_")) return "";
  std::string scope = ddsType.substr(0, marker);
  const auto sep = scope.find("::");
  if (sep == std::string::npos) return "";
  // 8 skips "::dds_::" and 9 also drops the final "_". In "std_msgs::msg::dds_::String_" (28
  // characters, marker at 13) that leaves 6 from index 21: "String".
  const std::string name = ddsType.substr(marker + 8, ddsType.size() - marker - 9);
  if (name.empty()) return "";
  return scope.substr(0, sep) + "/" + scope.substr(sep + 2) + "/" + name;
}

std::string rosServiceTypeName(const std::string& ddsRequestType) {
  const std::string suffix = "_Request_";
  if (!endsWith(ddsRequestType, suffix)) return "";
  // The "_" put back gives rosTypeName the ending it requires: "Trigger_Request_" is passed on as
  // "Trigger_".
  return rosTypeName(ddsRequestType.substr(0, ddsRequestType.size() - suffix.size()) + "_");
}

}  // namespace rmw_fastdds
