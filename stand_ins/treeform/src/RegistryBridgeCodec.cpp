/*
 * Turns a flat pre-order node list into a JSON value and back, and converts JSON to and from the
 * payloads kept in the registry. One stack-based reader does all the checking of trees: the write
 * check runs it with tight limits and drops the result, while the plain conversion runs it with
 * only the nesting limited. The opposite direction walks the JSON with a stack of its own, so
 * neither depends on the call stack for depth. Payload conversion tests the exact stored type
 * first and turns to registered conversions and text last.
 */
#include "treeform/RegistryBridgeCodec.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "SwJsonArray.h"
#include "SwJsonObject.h"
#include "SwString.h"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rclcpp/logging.hpp"

using rcl_interfaces::msg::ParameterType;
using registry_bridge::msg::RegistryValueNode;

namespace {

// The kind codes are the JSON type codes; the scalar kinds share their codes with ParameterType.
static_assert(RegistryValueNode::KIND_NULL == SwJsonValue::Null &&
              RegistryValueNode::KIND_BOOL == SwJsonValue::Bool &&
              RegistryValueNode::KIND_INTEGER == SwJsonValue::Integer &&
              RegistryValueNode::KIND_DOUBLE == SwJsonValue::Double &&
              RegistryValueNode::KIND_STRING == SwJsonValue::String &&
              RegistryValueNode::KIND_OBJECT == SwJsonValue::Object &&
              RegistryValueNode::KIND_ARRAY == SwJsonValue::Array);
// buildTree compares a scalar's value type directly with its kind, which works only while these
// codes agree.
static_assert(ParameterType::PARAMETER_BOOL == SwJsonValue::Bool &&
              ParameterType::PARAMETER_INTEGER == SwJsonValue::Integer &&
              ParameterType::PARAMETER_DOUBLE == SwJsonValue::Double &&
              ParameterType::PARAMETER_STRING == SwJsonValue::String);

// Bounds for one run of buildTree. maxStringBytes applies to each member name and each string
// value separately, not to their sum.
struct TreeLimits {
  std::size_t maxNodes;
  int maxDepth;
  std::size_t maxStringBytes;
};

// With the largest size_t as bound, the node count and string length tests can never fail, so
// nesting is the one limit left.
constexpr TreeLimits kAnyTree{std::numeric_limits<std::size_t>::max(),
                              RegistryBridgeCodec::kMaxTreeDepth,
                              std::numeric_limits<std::size_t>::max()};
constexpr TreeLimits kWriteTree{RegistryBridgeCodec::kMaxWriteNodes,
                                RegistryBridgeCodec::kMaxWriteDepth,
                                RegistryBridgeCodec::kMaxStringBytes};

// Prefix of a refusal reason; positions count from 0, so the root is node 0.
std::string at(std::size_t i) {
  return "node " + std::to_string(i) + ": ";
}

// Reads the tree into `out`. Every node is checked as it is met, so a refusal costs no more than
// the prefix read; containers are filled in place and moved into their parent once their last
// child is in, without recursion (a checked tree is as deep as its input allows).
bool buildTree(const RegistryBridgeCodec::Nodes& nodes, const TreeLimits& limits, SwJsonValue& out,
               std::string& reason) {
  if (nodes.empty()) {
    reason = "no nodes";
    return false;
  }
  // Tested before the loop, so an oversized list is refused without reading any node.
  if (nodes.size() > limits.maxNodes) {
    reason =
        std::to_string(nodes.size()) + " nodes (at most " + std::to_string(limits.maxNodes) + ")";
    return false;
  }
  // A container that has been started but still lacks children. It stays on the stack only while
  // `remaining` is above 0.
  struct Open {
    std::size_t node;   // position of the container in the list
    int32_t remaining;  // children still to come
    int32_t next;       // position of the next element (arrays)
    SwJsonValue value;
  };
  // The root container is at the bottom and the innermost one at the back, so the size of the
  // stack is the nesting depth around the current node.
  std::vector<Open> open;
  SwJsonValue root;
  bool rootDone = false;

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const RegistryValueNode& n = nodes[i];
    if (rootDone) {
      reason = at(i) + "follows the end of the root's subtree";
      return false;
    }
    // Where this node belongs.
    const int32_t expectedParent = open.empty() ? -1 : static_cast<int32_t>(open.back().node);
    // In pre-order the parent of a node is the innermost container still open. This single
    // comparison therefore refuses parents that are out of range, that come later in the list or
    // that are already complete.
    if (n.parent != expectedParent) {
      reason = at(i) + "parent " + std::to_string(n.parent) + ", expected " +
               std::to_string(expectedParent);
      return false;
    }
    const bool inObject = !open.empty() && nodes[open.back().node].kind == SwJsonValue::Object;
    const bool inArray = !open.empty() && !inObject;
    if (inArray && !n.key.empty()) {
      reason = at(i) + "array element with a member name";
      return false;
    }
    if (open.empty() && !n.key.empty()) {
      reason = at(i) + "root with a member name";
      return false;
    }
    // Elements must be numbered 0, 1, 2 in list order; the root and object members carry -1.
    const int32_t expectedIndex = inArray ? open.back().next : -1;
    if (n.index != expectedIndex) {
      reason = at(i) + "index " + std::to_string(n.index) + ", expected " +
               std::to_string(expectedIndex);
      return false;
    }
    if (n.key.size() > limits.maxStringBytes) {
      reason =
          at(i) + "member name longer than " + std::to_string(limits.maxStringBytes) + " bytes";
      return false;
    }
    // Must come before the value type test: a node with kind 7 and value type 7 would pass that
    // one and fall to the default of the switch, where it would read as Null.
    if (n.kind > SwJsonValue::Array) {
      reason = at(i) + "kind " + std::to_string(n.kind) + " (0 to 6)";
      return false;
    }
    const bool container = n.kind == SwJsonValue::Object || n.kind == SwJsonValue::Array;
    // Null needs no case of its own, because its kind 0 is also the code of PARAMETER_NOT_SET.
    const uint8_t valueType = container ? ParameterType::PARAMETER_NOT_SET : n.kind;
    if (n.value.type != valueType) {
      reason = at(i) + "value type " + std::to_string(n.value.type) + " does not match kind " +
               std::to_string(n.kind);
      return false;
    }
    if (container) {
      // Every child is a node of its own, so a count beyond the nodes left cannot add up.
      if (n.child_count < 0 || static_cast<std::size_t>(n.child_count) > nodes.size() - i - 1) {
        reason = at(i) + "child count " + std::to_string(n.child_count) + " with " +
                 std::to_string(nodes.size() - i - 1) + " node(s) left";
        return false;
      }
      // The stack holds the containers around this one. With a limit of 32, the 33rd nested
      // container meets a stack of 32 and is refused, even if it is empty. Scalars do not count as
      // a level.
      if (static_cast<int>(open.size()) >= limits.maxDepth) {
        reason = at(i) + "nested deeper than " + std::to_string(limits.maxDepth) + " levels";
        return false;
      }
    } else if (n.child_count != 0) {
      reason = at(i) + "scalar with child count " + std::to_string(n.child_count);
      return false;
    }

    SwJsonValue value;
    switch (n.kind) {
      case SwJsonValue::Bool:
        value = SwJsonValue(n.value.bool_value);
        break;
      case SwJsonValue::Integer:
        value = SwJsonValue(static_cast<long long>(n.value.integer_value));
        break;
      case SwJsonValue::Double:
        value = SwJsonValue(n.value.double_value);
        break;
      case SwJsonValue::String:
        if (n.value.string_value.size() > limits.maxStringBytes) {
          reason = at(i) + "string longer than " + std::to_string(limits.maxStringBytes) + " bytes";
          return false;
        }
        value = SwJsonValue(n.value.string_value);
        break;
      case SwJsonValue::Object:
        value = SwJsonValue(SwJsonObject());
        break;
      case SwJsonValue::Array:
        value = SwJsonValue(SwJsonArray());
        // The count was checked against the nodes left, so a message cannot reserve more elements
        // than it has nodes.
        value.arrayRef().reserve(static_cast<std::size_t>(n.child_count));
        break;
      default:
        break;
    }
    // Only containers with children wait on the stack. An empty one is already complete and takes
    // the same path as a scalar below.
    if (container && n.child_count > 0) {
      open.push_back({i, n.child_count, 0, std::move(value)});
      continue;
    }

    // A complete value: hand it to its parent, then close every parent it completes.
    std::size_t done = i;
    // For {"b":{"c":true}} the nodes are 0, 1 and 2. Node 2 goes into node 1, whose remaining
    // count drops from 1 to 0; node 1 then goes into node 0 under its key "b", which completes
    // node 0 as well; with the stack empty, node 0 becomes the root.
    for (;;) {
      if (open.empty()) {
        root = std::move(value);
        rootDone = true;
        break;
      }
      Open& parent = open.back();
      if (nodes[parent.node].kind == SwJsonValue::Object) {
        // emplace does not replace an existing member, so a repeated name shows up as a failed
        // insertion. A container is inserted only after its last child, hence the reason names
        // `done`, the container's own position, and not `i`.
        if (!parent.value.objectRef().emplace(nodes[done].key, std::move(value)).second) {
          reason = at(done) + "member name repeated in its object";
          return false;
        }
      } else {
        parent.value.arrayRef().push_back(std::move(value));
        ++parent.next;
      }
      // The parent still expects children, so the next node in the list is read.
      if (--parent.remaining > 0) break;
      // The value and position are taken before pop_back, which destroys the element `parent`
      // refers to.
      value = std::move(parent.value);
      done = parent.node;
      open.pop_back();
    }
  }
  // The list was not empty and each node either completes the root or leaves a container open, so
  // `open` has a back element here. A root that claims 3 members but has 2 ends up in this branch.
  if (!rootDone) {
    reason =
        "the tree ends before node " + std::to_string(open.back().node) + " has all its children";
    return false;
  }
  // `out` is written on success only; a refusal leaves it as the caller passed it.
  out = std::move(root);
  return true;
}

// Plain ASCII ranges, independent of the locale; every byte of a multi-byte UTF-8 character is
// refused.
bool isIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// `what` names the field in the reason. An empty id passes when it is not required, and `reason`
// then stays untouched.
bool checkId(const char* what, const std::string& id, bool required, std::string& reason) {
  if (id.empty()) {
    if (required) reason = std::string(what) + " is empty";
    return !required;
  }
  if (id.size() > RegistryBridgeCodec::kMaxIdBytes) {
    reason = std::string(what) + " longer than " +
             std::to_string(RegistryBridgeCodec::kMaxIdBytes) + " bytes";
    return false;
  }
  for (char c : id) {
    if (!isIdChar(c)) {
      reason = std::string(what) + " has a character outside [A-Za-z0-9_.-]";
      return false;
    }
  }
  return true;
}

// Segments of [A-Za-z0-9_-] joined by single dots ("detection.v1").
bool checkType(const std::string& type, std::string& reason) {
  if (SwString(type).trimmed().empty()) {
    reason = "type is blank";
    return false;
  }
  if (type.size() > RegistryBridgeCodec::kMaxTypeBytes) {
    reason = "type longer than " + std::to_string(RegistryBridgeCodec::kMaxTypeBytes) + " bytes";
    return false;
  }
  // True while the current segment has no character yet. Starting as true makes a leading dot
  // fail; "detection..v1" fails at its second dot, and "detection." after the loop, since the last
  // dot sets the flag again.
  bool segmentEmpty = true;
  for (char c : type) {
    if (c == '.') {
      // Leaves the loop with the flag still true, so the test after the loop reports the empty
      // segment.
      if (segmentEmpty) break;
      segmentEmpty = true;
    } else if (isIdChar(c)) {
      segmentEmpty = false;
    } else {
      reason = "type has a character outside [A-Za-z0-9_.-]";
      return false;
    }
  }
  if (segmentEmpty) {
    reason = "type has an empty dotted segment";
    return false;
  }
  return true;
}

}  // namespace

// Stops at the first failed check, with the short text fields before the tree. `reason` is written
// only on refusal. source_ns is held to being non-blank and within the size limit, so slashes are
// accepted in it.
bool RegistryBridgeCodec::checkWrite(const registry_bridge::msg::RegistryWrite& write,
                                     std::string& reason) {
  if (SwString(write.source_ns).trimmed().empty()) {
    reason = "source_ns is blank";
    return false;
  }
  if (write.source_ns.size() > kMaxStringBytes) {
    reason = "source_ns longer than " + std::to_string(kMaxStringBytes) + " bytes";
    return false;
  }
  if (!checkType(write.type, reason)) return false;
  if (!checkId("uuid", write.uuid, true, reason)) return false;
  if (!checkId("producer", write.producer, false, reason)) return false;
  // The tree is built in full and dropped, because repeated member names are found only while the
  // objects are being filled.
  SwJsonValue unused;
  return buildTree(write.nodes, kWriteTree, unused, reason);
}

// The logged reason consists of fixed text, positions and numbers, without strings from the
// message, so a long field cannot swell the log line.
bool RegistryBridgeCodec::validateWrite(const registry_bridge::msg::RegistryWrite& write,
                                        const rclcpp::Logger& logger) {
  std::string reason;
  if (checkWrite(write, reason)) return true;
  RCLCPP_WARN(logger, "[RegistryBridgeCodec] write refused: %s", reason.c_str());
  return false;
}

// A tree of one null node also gives Null, so a caller cannot tell it from a refused tree by the
// result.
SwJsonValue RegistryBridgeCodec::nodesToJson(const Nodes& nodes) {
  SwJsonValue value;
  std::string reason;
  if (!buildTree(nodes, kAnyTree, value, reason)) return SwJsonValue();
  return value;
}

// No depth or size limit applies here; a tree nested too deep is written in full and refused when
// it is read back.
RegistryBridgeCodec::Nodes RegistryBridgeCodec::jsonToNodes(const SwJsonValue& value) {
  Nodes out;
  // Containers still being walked; objects by member iterator, arrays by position.
  struct Walk {
    const SwJsonObject* object;
    const SwJsonArray* array;
    SwJsonObject::const_iterator member;
    std::size_t element;
    int32_t node;
  };
  std::vector<Walk> walks;
  // Appends one node and, for a container with children, pushes a walk, so that the main loop
  // writes its subtree before the next sibling.
  auto emit = [&out, &walks](const SwJsonValue& v, int32_t parent, const std::string* key,
                             int32_t index) {
    // Taken before the append, when the size of the list equals the position the new node will
    // get.
    const auto self = static_cast<int32_t>(out.size());
    Node& n = out.emplace_back();
    n.parent = parent;
    n.index = index;
    if (key != nullptr) n.key = *key;
    n.kind = static_cast<uint8_t>(v.type());
    switch (v.type()) {
      case SwJsonValue::Bool:
        n.value.type = ParameterType::PARAMETER_BOOL;
        n.value.bool_value = v.boolValue();
        break;
      case SwJsonValue::Integer:
        n.value.type = ParameterType::PARAMETER_INTEGER;
        n.value.integer_value = v.intValue();
        break;
      case SwJsonValue::Double:
        n.value.type = ParameterType::PARAMETER_DOUBLE;
        n.value.double_value = v.doubleValue();
        break;
      case SwJsonValue::String:
        n.value.type = ParameterType::PARAMETER_STRING;
        n.value.string_value = v.stringValue();
        break;
      case SwJsonValue::Object: {
        const SwJsonObject& object = v.toObject();
        n.child_count = static_cast<int32_t>(object.size());
        if (!object.empty()) walks.push_back({&object, nullptr, object.begin(), 0, self});
        break;
      }
      case SwJsonValue::Array: {
        const SwJsonArray& array = v.toArray();
        n.child_count = static_cast<int32_t>(array.size());
        if (!array.empty()) walks.push_back({nullptr, &array, {}, 0, self});
        break;
      }
      // Null keeps the message defaults: no children and a value type of 0, PARAMETER_NOT_SET.
      default:
        break;
    }
  };
  emit(value, -1, nullptr, -1);
  // For {"a":[7],"b":null} the root walk emits "a", whose own walk then emits 7 and ends, and the
  // root walk resumes with "b". The parents come out as -1, 0, 1, 0.
  while (!walks.empty()) {
    Walk& w = walks.back();
    const int32_t parent = w.node;
    if (w.object != nullptr) {
      if (w.member == w.object->end()) {
        walks.pop_back();
        continue;
      }
      // The iterator moves on before emit is called, since a push inside emit may reallocate
      // `walks` and leave `w` dangling.
      const auto& member = *w.member++;
      emit(member.second, parent, &member.first, -1);  // may grow `walks`
    } else {
      if (w.element == w.array->size()) {
        walks.pop_back();
        continue;
      }
      // Advanced before emit for the same reason; the copied position serves as both subscript and
      // node index.
      const std::size_t element = w.element++;
      emit((*w.array)[element], parent, nullptr, static_cast<int32_t>(element));
    }
  }
  return out;
}

SwAny RegistryBridgeCodec::swAnyFromRootJson(const SwJsonValue& value) {
  switch (value.type()) {
    case SwJsonValue::Bool:
      return SwAny(value.boolValue());
    case SwJsonValue::Integer:
      // The type is spelled out so that the payload holds int64_t whichever built-in type that is
      // on the platform.
      return SwAny::from<std::int64_t>(value.intValue());
    case SwJsonValue::Double:
      return SwAny(value.doubleValue());
    case SwJsonValue::String:
      return SwAny(SwString(value.stringValue()));
    case SwJsonValue::Object:
      return SwAny(value.toObject());
    case SwJsonValue::Array:
      return SwAny(value.toArray());
    default:
      return SwAny();
  }
}

namespace {

// Succeeds only when the payload holds exactly T; otherwise `out` is left alone.
template <typename T>
bool readInteger(const SwAny& payload, SwJsonValue& out) {
  if (!payload.holds<T>()) return false;
  out = SwJsonValue(payload.get<T>());
  return true;
}

// The fold over || stops at the first type that matches and gives false when none does.
template <typename... T>
bool readAnyInteger(const SwAny& payload, SwJsonValue& out) {
  return (readInteger<T>(payload, out) || ...);
}

}  // namespace

// Each get is guarded by a holds for the same type. The direct types come first, so registered
// conversions are consulted only for types not listed here.
SwJsonValue RegistryBridgeCodec::swAnyToRootJson(const SwAny& payload) {
  if (payload.isEmpty()) return SwJsonValue();
  if (payload.holds<SwJsonObject>()) return SwJsonValue(payload.get<SwJsonObject>());
  if (payload.holds<SwJsonArray>()) return SwJsonValue(payload.get<SwJsonArray>());
  if (payload.holds<SwJsonValue>()) return payload.get<SwJsonValue>();
  if (payload.holds<SwJsonDocument>()) return payload.get<SwJsonDocument>().root();
  if (payload.holds<SwString>()) return SwJsonValue(payload.get<SwString>());
  if (payload.holds<std::string>()) return SwJsonValue(payload.get<std::string>());
  if (payload.holds<bool>()) return SwJsonValue(payload.get<bool>());
  if (payload.holds<double>()) return SwJsonValue(payload.get<double>());
  if (payload.holds<float>()) return SwJsonValue(payload.get<float>());
  SwJsonValue number;
  // long and long long are distinct types even where both have 64 bits, and int64_t is one of
  // them, so both are listed.
  if (readAnyInteger<long, long long, int, unsigned int, unsigned long, unsigned long long>(
          payload, number)) {
    return number;
  }
  if (payload.holds<short>()) return SwJsonValue(static_cast<int>(payload.get<short>()));
  if (payload.holds<unsigned short>()) {
    return SwJsonValue(static_cast<int>(payload.get<unsigned short>()));
  }
  if (payload.holds<signed char>())
    return SwJsonValue(static_cast<int>(payload.get<signed char>()));
  if (payload.holds<unsigned char>()) {
    return SwJsonValue(static_cast<int>(payload.get<unsigned char>()));
  }
  // char is a distinct type from signed char and unsigned char and needs its own test. It gives a
  // number, not a text: 'A' becomes 65 in ASCII.
  if (payload.holds<char>()) return SwJsonValue(static_cast<int>(payload.get<char>()));

  // A type of another module: its own JSON form when it registered one, else its text.
  const std::string& objectType = SwAny::typeNameOf<SwJsonObject>();
  const std::string& arrayType = SwAny::typeNameOf<SwJsonArray>();
  const std::string& valueType = SwAny::typeNameOf<SwJsonValue>();
  // Object is tried before array and array before value, so a type with several conversions takes
  // the first in that order. A result of another type than asked for falls through to the next
  // attempt.
  if (payload.canConvert(objectType)) {
    const SwAny converted = payload.convert(objectType);
    if (converted.holds<SwJsonObject>()) return SwJsonValue(converted.get<SwJsonObject>());
  }
  if (payload.canConvert(arrayType)) {
    const SwAny converted = payload.convert(arrayType);
    if (converted.holds<SwJsonArray>()) return SwJsonValue(converted.get<SwJsonArray>());
  }
  if (payload.canConvert(valueType)) {
    const SwAny converted = payload.convert(valueType);
    if (converted.holds<SwJsonValue>()) return converted.get<SwJsonValue>();
  }
  return SwJsonValue(payload.toString());
}

// Only the three JSON containers are worth moving; everything else, SwJsonDocument included, goes
// to the copying overload. After a move the payload still has its type, but its content is in a
// moved-from state.
SwJsonValue RegistryBridgeCodec::swAnyToRootJson(SwAny&& payload) {
  if (payload.holds<SwJsonObject>()) return SwJsonValue(std::move(payload.get<SwJsonObject>()));
  if (payload.holds<SwJsonArray>()) return SwJsonValue(std::move(payload.get<SwJsonArray>()));
  if (payload.holds<SwJsonValue>()) return std::move(payload.get<SwJsonValue>());
  return swAnyToRootJson(static_cast<const SwAny&>(payload));
}
