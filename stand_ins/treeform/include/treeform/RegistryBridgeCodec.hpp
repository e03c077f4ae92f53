// Registry codec layer: registry payloads (SwAny) to and from JSON, JSON to and from the flat
// value trees that travel in registry_bridge messages, and the check of writes that arrive
// from outside the process.
//
// A tree is a list of RegistryValueNode in pre-order: the root first, then each child followed
// by its own subtree. `parent` is the parent's position in the list (-1 for the root),
// `child_count` the number of members or elements, `key` the member name (empty unless the
// parent is an object), `index` the position in the parent array (-1 otherwise), `kind` the JSON
// type code (SwJsonValue::Type, 0 null .. 6 array) and `value` the scalar of bool, integer,
// double and string nodes, typed PARAMETER_BOOL, _INTEGER, _DOUBLE or _STRING (the same codes);
// null, object and array nodes leave it PARAMETER_NOT_SET.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "SwAny.h"
#include "SwJsonDocument.h"
#include "SwJsonValue.h"
#include "rclcpp/logger.hpp"
#include "registry_bridge/msg/registry_value_node.hpp"
#include "registry_bridge/msg/registry_write.hpp"

class RegistryBridgeCodec {
 public:
  using Node = registry_bridge::msg::RegistryValueNode;
  using Nodes = std::vector<Node>;

  // What a write from outside may carry.
  static constexpr std::size_t kMaxWriteNodes = 4096;
  static constexpr int kMaxWriteDepth = 32;             // objects and arrays nested
  static constexpr std::size_t kMaxStringBytes = 4096;  // every member name and string value
  static constexpr std::size_t kMaxIdBytes = 64;        // uuid and producer
  static constexpr std::size_t kMaxTypeBytes = 128;
  // Nesting any tree may have: that of the JSON reader, so every readable document converts.
  static constexpr int kMaxTreeDepth = SwJsonDocument::kMaxDepth;

  // True when the write may be stored: `source_ns`, `type` and `uuid` not blank; `uuid` (1 to
  // 64 bytes) and `producer` (at most 64) of [A-Za-z0-9_.-], since the uuid becomes a segment of
  // a registry key; `type` dotted segments of [A-Za-z0-9_-] (at most 128 bytes); `nodes` a
  // well-formed tree within the write limits above. A refusal is logged on `logger` with its
  // reason.
  static bool validateWrite(const registry_bridge::msg::RegistryWrite& write,
                            const rclcpp::Logger& logger);
  // The same checks; the reason of a refusal goes to `reason`.
  static bool checkWrite(const registry_bridge::msg::RegistryWrite& write, std::string& reason);

  // The JSON value the tree encodes; Null for an empty or malformed tree (see checkWrite for
  // what well-formed means; here only the nesting is limited, to kMaxTreeDepth).
  static SwJsonValue nodesToJson(const Nodes& nodes);
  // The tree of a JSON value; nodesToJson gives the value back.
  static Nodes jsonToNodes(const SwJsonValue& value);

  // The payload stored for a JSON value: an object or array as SwJsonObject or SwJsonArray,
  // a bool, an integer as int64, a double, a string as SwString; Null as an empty value.
  static SwAny swAnyFromRootJson(const SwJsonValue& value);
  // The JSON value of a stored payload: the inverse of swAnyFromRootJson, SwJsonValue and
  // SwJsonDocument as they are, other scalar types as their JSON kind; any other type through
  // its registered conversion to SwJsonObject, SwJsonArray or SwJsonValue, else its text.
  // An exception of a registered conversion is let through.
  static SwJsonValue swAnyToRootJson(const SwAny& payload);
  // The same, taking the JSON containers out of a payload the caller no longer needs instead of
  // copying them.
  static SwJsonValue swAnyToRootJson(SwAny&& payload);
};
