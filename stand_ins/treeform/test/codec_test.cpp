// The registry codec: the node layout consumers read, round trips of JSON through node trees and
// payloads, the checks of writes from outside, and payload types of other modules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "SwJsonArray.h"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "treeform/RegistryBridgeCodec.hpp"

using Codec = RegistryBridgeCodec;
using Node = registry_bridge::msg::RegistryValueNode;
using rcl_interfaces::msg::ParameterType;
using registry_bridge::msg::RegistryWrite;

namespace {

// A parse error is reported as a non-fatal failure with the text and the parser's message, and the
// test goes on with whatever root the document has.
SwJsonValue parse(const std::string& text) {
  SwString error;
  SwJsonDocument doc;
  EXPECT_TRUE(doc.loadFromJson(SwString(text), error)) << text << ": " << error;
  return doc.root();
}

// Readable form of a value for failure messages.
std::string text(const SwJsonValue& v) {
  return SwJsonDocument(v).toJson();
}

// Wraps the leaf `depth` times: nestedArrays(2, 1) is [[1]]. Its tree has depth + 1 nodes, the
// arrays and the leaf.
SwJsonValue nestedArrays(int depth, SwJsonValue leaf) {
  SwJsonValue v = std::move(leaf);
  for (int i = 0; i < depth; ++i) v = SwJsonValue(SwJsonArray{v});
  return v;
}

// A write that passes every check as long as the payload stays within the limits. Tests change one
// thing in it, so a refusal can be traced to that change.
RegistryWrite writeOf(const SwJsonValue& payload) {
  RegistryWrite w;
  w.source_ns = "/camera0";
  w.type = "detection.v1";
  w.producer = "tracker";
  w.uuid = "u-1";
  w.nodes = Codec::jsonToNodes(payload);
  return w;
}

}  // namespace

// Pins the exact fields, which a round trip alone would not do: a layout changed in both
// directions at once would still give the same JSON back.
TEST(RegistryCodecTest, NodesAreThePreOrderLayoutConsumersRead) {
  const auto nodes = Codec::jsonToNodes(parse(R"({"b":null,"a":[7,"x",{}]})"));
  struct Expected {
    int32_t parent, childCount;
    std::string key;
    int32_t index;
    uint8_t kind, valueType;
  };
  // The input names "b" first, but "a" and its three elements come before it, as members are
  // written in key order. The parent of "b" is 0 again, because the array's subtree has ended by
  // then.
  const std::vector<Expected> expected = {
      {-1, 2, "", -1, Node::KIND_OBJECT, ParameterType::PARAMETER_NOT_SET},
      {0, 3, "a", -1, Node::KIND_ARRAY, ParameterType::PARAMETER_NOT_SET},  // members in key order
      {1, 0, "", 0, Node::KIND_INTEGER, ParameterType::PARAMETER_INTEGER},
      {1, 0, "", 1, Node::KIND_STRING, ParameterType::PARAMETER_STRING},
      {1, 0, "", 2, Node::KIND_OBJECT, ParameterType::PARAMETER_NOT_SET},
      {0, 0, "b", -1, Node::KIND_NULL, ParameterType::PARAMETER_NOT_SET},
  };
  // Fatal on purpose: the loop below indexes both lists with the same position.
  ASSERT_EQ(nodes.size(), expected.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i].parent, expected[i].parent);
    EXPECT_EQ(nodes[i].child_count, expected[i].childCount);
    EXPECT_EQ(nodes[i].key, expected[i].key);
    EXPECT_EQ(nodes[i].index, expected[i].index);
    EXPECT_EQ(nodes[i].kind, expected[i].kind);
    EXPECT_EQ(nodes[i].value.type, expected[i].valueType);
  }
  EXPECT_EQ(nodes[2].value.integer_value, 7);
  EXPECT_EQ(nodes[3].value.string_value, "x");
}

TEST(RegistryCodecTest, JsonSurvivesNodesAndPayloadsUnchanged) {
  SwJsonObject withNul;
  // The explicit lengths keep the bytes after the NUL; built from the bare literals, the strings
  // would stop at "k" and "a".
  withNul.insert(std::string("k\0ey", 4), SwJsonValue(std::string("a\0b", 3)));
  const std::vector<std::pair<const char*, SwJsonValue>> cases = {
      {"detections", parse(R"({"detections":[{"x":10,"y":20.5,"w":3,"h":4,"class_id":2,
                               "class_name":"car","tracker_id":-1,"score":0.875}],"n":1})")},
      {"nested arrays", parse(R"([[1,[2,[3,[]]]],[],[[{}]]])")},
      {"empty object", SwJsonValue(SwJsonObject())},
      {"empty array", SwJsonValue(SwJsonArray())},
      {"empty member name", parse(R"({"":1,"a":{"":[true,false,null]}})")},
      {"null", SwJsonValue()},
      {"true", SwJsonValue(true)},
      {"zero", SwJsonValue(0)},
      {"int64 max", SwJsonValue(std::numeric_limits<long long>::max())},
      {"int64 min", SwJsonValue(std::numeric_limits<long long>::min())},
      {"double", SwJsonValue(-1234.5678e-9)},
      {"double max", SwJsonValue(std::numeric_limits<double>::max())},
      {"denormal", SwJsonValue(std::numeric_limits<double>::denorm_min())},
      {"negative zero", SwJsonValue(-0.0)},
      {"utf-8", parse(R"({"name":"caméra 北 \ud83d\ude80","ключ":"ü"})")},
      {"NUL inside strings and names", SwJsonValue(withNul)},
      {"deep", nestedArrays(Codec::kMaxTreeDepth, SwJsonValue(1))},
  };
  // Each value takes three trips: through nodes, through a payload that is copied from, and
  // through one that is moved from.
  for (const auto& [name, json] : cases) {
    SCOPED_TRACE(name);
    const auto nodes = Codec::jsonToNodes(json);
    EXPECT_EQ(Codec::nodesToJson(nodes), json) << text(Codec::nodesToJson(nodes));
    const SwAny stored = Codec::swAnyFromRootJson(json);
    EXPECT_EQ(Codec::swAnyToRootJson(stored), json);
    // The temporary copy selects the rvalue overload, and `stored` itself keeps its content.
    EXPECT_EQ(Codec::swAnyToRootJson(SwAny(stored)), json);  // containers moved out
  }
  // -0.0 == 0.0 for the comparison above; the sign must survive too.
  EXPECT_TRUE(
      std::signbit(Codec::nodesToJson(Codec::jsonToNodes(SwJsonValue(-0.0))).doubleValue()));
}

// The stored type matters to other code that reads the payload with holds and get, so it is
// checked apart from the JSON value.
TEST(RegistryCodecTest, PayloadsAreTheNaturalSwAnyOfEachKind) {
  EXPECT_TRUE(Codec::swAnyFromRootJson(parse(R"({"a":1})")).holds<SwJsonObject>());
  EXPECT_TRUE(Codec::swAnyFromRootJson(parse("[1]")).holds<SwJsonArray>());
  EXPECT_TRUE(Codec::swAnyFromRootJson(SwJsonValue("t")).holds<SwString>());
  EXPECT_TRUE(Codec::swAnyFromRootJson(SwJsonValue(5)).holds<std::int64_t>());
  EXPECT_TRUE(Codec::swAnyFromRootJson(SwJsonValue(0.5)).holds<double>());
  EXPECT_TRUE(Codec::swAnyFromRootJson(SwJsonValue(false)).holds<bool>());
  EXPECT_TRUE(Codec::swAnyFromRootJson(SwJsonValue()).isEmpty());

  // Scalars other modules store come back as their JSON kind.
  EXPECT_EQ(Codec::swAnyToRootJson(SwAny(7u)), SwJsonValue(7));
  EXPECT_EQ(Codec::swAnyToRootJson(SwAny(2.5f)), SwJsonValue(2.5));
  EXPECT_EQ(Codec::swAnyToRootJson(SwAny(std::string("s"))), SwJsonValue("s"));
  EXPECT_EQ(Codec::swAnyToRootJson(SwAny::from<short>(-3)), SwJsonValue(-3));
  // A value above the int64 range is expected to come back as the int64 maximum and not wrapped to
  // a negative number.
  EXPECT_EQ(Codec::swAnyToRootJson(SwAny(std::numeric_limits<unsigned long long>::max())),
            SwJsonValue(std::numeric_limits<long long>::max()));
  // A payload that already holds a SwJsonValue comes back as it is, without a further layer around
  // it.
  EXPECT_EQ(Codec::swAnyToRootJson(SwAny(SwJsonValue(parse("[1,2]")))), parse("[1,2]"));
}

namespace {
// Has a conversion to SwJsonObject and so stands for types with a JSON form of their own.
struct Pose {
  double pan = 0;
};
// Converts to SwString only, so none of the three JSON conversions applies and the text is used.
struct Opaque {
  int code = 0;
};
// Its text conversion throws, to show what happens to an exception on the way out.
struct Faulty {};
}  // namespace

// The conversions have to be registered before the payloads are read, since swAnyToRootJson asks
// for them at the time of the call.
TEST(RegistryCodecTest, PayloadsOfOtherModulesGoThroughTheirConversionsThenTheirText) {
  SwAny::ensureRegistryInitialized();
  SwAny::registerMetaType<Pose>();
  SwAny::registerConversion<Pose, SwJsonObject>([](const Pose& p) {
    SwJsonObject o;
    o.insert("pan", SwJsonValue(p.pan));
    return o;
  });
  SwAny::registerMetaType<Opaque>();
  SwAny::registerConversion<Opaque, SwString>(
      [](const Opaque& o) { return SwString("opaque#" + std::to_string(o.code)); });
  SwAny::registerMetaType<Faulty>();
  SwAny::registerConversion<Faulty, SwString>(
      [](const Faulty&) -> SwString { throw std::runtime_error("no text"); });

  EXPECT_EQ(Codec::swAnyToRootJson(SwAny::from(Pose{12.5})), parse(R"({"pan":12.5})"));
  EXPECT_EQ(Codec::swAnyToRootJson(SwAny::from(Opaque{4})), SwJsonValue("opaque#4"));
  // The codec does not catch the exception or replace it with Null, so callers must be ready for
  // one.
  EXPECT_THROW(Codec::swAnyToRootJson(SwAny::from(Faulty{})), std::runtime_error);
}

// Covers the accepting side of each limit; the next test goes one step beyond and expects a
// refusal.
TEST(RegistryCodecTest, WritesWithinTheLimitsAreAccepted) {
  std::string reason;
  EXPECT_TRUE(Codec::checkWrite(writeOf(parse(R"({"detections":[]})")), reason)) << reason;

  // 4095 elements and the array itself make 4096 nodes, exactly the limit.
  SwJsonArray elements(Codec::kMaxWriteNodes - 1, SwJsonValue(1));
  EXPECT_TRUE(Codec::checkWrite(writeOf(SwJsonValue(elements)), reason)) << reason;
  // 32 nested arrays are the limit; the number inside the innermost one adds a node but no level.
  EXPECT_TRUE(
      Codec::checkWrite(writeOf(nestedArrays(Codec::kMaxWriteDepth, SwJsonValue(1))), reason))
      << reason;
  // Name and value are each at the limit of 4096 bytes, which shows that they are measured
  // separately.
  SwJsonObject longStrings;
  longStrings.insert(std::string(Codec::kMaxStringBytes, 'k'),
                     SwJsonValue(std::string(Codec::kMaxStringBytes, 'v')));
  EXPECT_TRUE(Codec::checkWrite(writeOf(SwJsonValue(longStrings)), reason)) << reason;

  // Exercises the longest uuid, the optional producer left empty, `_` and `-` inside type
  // segments, and a source_ns without a leading slash.
  RegistryWrite ids = writeOf(SwJsonValue(1));
  ids.uuid = std::string(Codec::kMaxIdBytes, 'u');
  ids.producer = "";
  ids.type = "gimbal_preposition.v1-b";
  ids.source_ns = "camera0/";
  EXPECT_TRUE(Codec::checkWrite(ids, reason)) << reason;
}

// Each case spoils one part of a valid write and expects a piece of the reason, so a write refused
// for some other cause fails the test too.
TEST(RegistryCodecTest, MalformedWritesAreRefusedWithTheirReason) {
  const SwJsonValue sample = parse(R"({"a":[1,"x"],"b":{"c":true}})");
  // Nodes of `sample`: 0 {a,b}, 1 a[2], 2 1, 3 "x", 4 b{1}, 5 c.
  struct Case {
    const char* name;
    std::function<void(RegistryWrite&)> spoil;
    const char* reason;
  };
  // The kind of mistake decides where it is noticed. Giving node 0 only 1 child completes the root
  // after "a", so node 4 is reported as surplus; giving it 3 passes the count check, as 5 nodes
  // follow, and is noticed only at the end of the list. Node 4 with 2 children is refused at once,
  // because a single node is left.
  const std::vector<Case> cases = {
      {"blank namespace", [](RegistryWrite& w) { w.source_ns = " \t"; }, "source_ns is blank"},
      {"blank type", [](RegistryWrite& w) { w.type = " "; }, "type is blank"},
      {"type with a slash", [](RegistryWrite& w) { w.type = "detection/v1"; }, "character"},
      {"type with an empty segment", [](RegistryWrite& w) { w.type = "detection..v1"; },
       "empty dotted segment"},
      {"type ending in a dot", [](RegistryWrite& w) { w.type = "detection."; }, "empty dotted"},
      {"long type", [](RegistryWrite& w) { w.type = std::string(Codec::kMaxTypeBytes + 1, 't'); },
       "type longer"},
      {"empty uuid", [](RegistryWrite& w) { w.uuid = ""; }, "uuid is empty"},
      {"uuid with a slash", [](RegistryWrite& w) { w.uuid = "u1/../u2"; }, "uuid has a character"},
      {"long uuid", [](RegistryWrite& w) { w.uuid = std::string(Codec::kMaxIdBytes + 1, 'u'); },
       "uuid longer"},
      {"producer with a space", [](RegistryWrite& w) { w.producer = "my tracker"; },
       "producer has a character"},
      {"no nodes", [](RegistryWrite& w) { w.nodes.clear(); }, "no nodes"},
      {"root with a parent", [](RegistryWrite& w) { w.nodes[0].parent = 0; }, "node 0: parent 0"},
      {"root with a name", [](RegistryWrite& w) { w.nodes[0].key = "r"; }, "root with a member"},
      {"parent out of range", [](RegistryWrite& w) { w.nodes[2].parent = 99; },
       "node 2: parent 99"},
      {"parent after its child", [](RegistryWrite& w) { w.nodes[3].parent = 4; },
       "node 3: parent 4, expected 1"},
      {"child count too large", [](RegistryWrite& w) { w.nodes[4].child_count = 2; },
       "node 4: child count 2"},
      {"child count negative", [](RegistryWrite& w) { w.nodes[1].child_count = -1; },
       "node 1: child count -1"},
      {"child count too small", [](RegistryWrite& w) { w.nodes[0].child_count = 1; },
       "node 4: follows the end"},
      {"children missing", [](RegistryWrite& w) { w.nodes.pop_back(); },
       "node 4: child count 1 with 0 node(s) left"},
      {"more members than the tree holds", [](RegistryWrite& w) { w.nodes[0].child_count = 3; },
       "ends before node 0 has all its children"},
      {"scalar with children", [](RegistryWrite& w) { w.nodes[2].child_count = 1; },
       "scalar with child count"},
      {"kind 7", [](RegistryWrite& w) { w.nodes[5].kind = 7; }, "node 5: kind 7"},
      {"kind and value disagree",
       [](RegistryWrite& w) { w.nodes[2].value.type = ParameterType::PARAMETER_STRING; },
       "node 2: value type 4 does not match kind 2"},
      {"container with a value",
       [](RegistryWrite& w) { w.nodes[1].value.type = ParameterType::PARAMETER_INTEGER; },
       "does not match kind 6"},
      {"repeated member name", [](RegistryWrite& w) { w.nodes[4].key = "a"; }, "repeated"},
      {"array element with a name", [](RegistryWrite& w) { w.nodes[3].key = "x"; },
       "array element with a member name"},
      {"element index out of place", [](RegistryWrite& w) { w.nodes[3].index = 0; },
       "node 3: index 0, expected 1"},
      {"member with an index", [](RegistryWrite& w) { w.nodes[5].index = 0; },
       "node 5: index 0, expected -1"},
      {"too many nodes",
       [](RegistryWrite& w) {
         // 4096 nulls and the array around them make 4097 nodes, one more than allowed.
         w.nodes =
             Codec::jsonToNodes(SwJsonValue(SwJsonArray(Codec::kMaxWriteNodes, SwJsonValue())));
       },
       "4097 nodes"},
      {"too deep",
       [](RegistryWrite& w) {
         // 33 nested arrays; the innermost one meets 32 open containers and is refused.
         w.nodes = Codec::jsonToNodes(nestedArrays(Codec::kMaxWriteDepth + 1, SwJsonValue(1)));
       },
       "nested deeper than 32"},
      {"long string",
       [](RegistryWrite& w) {
         // Node 3 is the string "x", so its kind and value type still match and only the length is
         // wrong.
         w.nodes[3].value.string_value.assign(Codec::kMaxStringBytes + 1, 's');
       },
       "string longer"},
      {"long member name",
       [](RegistryWrite& w) { w.nodes[5].key.assign(Codec::kMaxStringBytes + 1, 'k'); },
       "member name longer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so that no change carries over to the next.
    RegistryWrite w = writeOf(sample);
    c.spoil(w);
    std::string reason;
    EXPECT_FALSE(Codec::checkWrite(w, reason));
    // A substring is enough; the full reason is printed if it does not match.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // A tree of the wrong shape (not merely beyond a write limit) reads as nothing at all.
    const bool limitOnly = reason.find("longer") != std::string::npos ||
                           reason.find("nodes (") != std::string::npos ||
                           reason.find("deeper") != std::string::npos;
    // Skips the cases that left the tree alone and those that only exceed a write limit, since
    // nodesToJson does not apply the write limits and reads such trees normally. The limits are
    // recognised by the wording of the reason: "nodes (" occurs in "4097 nodes (at most 4096)" but
    // not in "0 node(s) left".
    if (w.nodes != writeOf(sample).nodes && !limitOnly) {
      EXPECT_EQ(Codec::nodesToJson(w.nodes).type(), SwJsonValue::Null)
          << text(Codec::nodesToJson(w.nodes));
    }
  }
}

// One level more than the reader allows: writing the tree succeeds and reading it gives Null.
TEST(RegistryCodecTest, TreesDeeperThanTheJsonReaderAllowsReadAsNull) {
  const auto nodes = Codec::jsonToNodes(nestedArrays(Codec::kMaxTreeDepth + 1, SwJsonValue(1)));
  // kMaxTreeDepth + 1 arrays and the leaf; the full count shows that jsonToNodes did not cut the
  // tree short.
  EXPECT_EQ(nodes.size(), static_cast<size_t>(Codec::kMaxTreeDepth + 2));
  EXPECT_TRUE(Codec::nodesToJson(nodes).isNull());
}
