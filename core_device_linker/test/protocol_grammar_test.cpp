// Description file grammar: type names, number and bool readers, items, bit entries, inline
// struct types, stream settings, command effects, multi-file loading and hostile files.
#include <gtest/gtest.h>

#include "test_support.hpp"

using dltest::load;
using dltest::oneBloc;
using dltest::TempDir;

namespace {

SwJsonValue parse(const std::string& text) {
  size_t pos = 0;
  std::string error;
  SwJsonValue v = dl::parseJson(text, pos, error);
  EXPECT_TRUE(error.empty()) << error;
  return v;
}

}  // namespace

TEST(ProtocolTypes, CanonicalNamesAndSizes) {
  struct Case {
    const char* spelling;
    const char* canonical;
    int size;
  } cases[] = {
      {" u16 ", "UInt16", 2},
      {"char", "Int8", 1},
      {"byte", "UInt8", 1},
      {"float", "Float32", 4},
      {"F32", "Float32", 4},
      {"bits", "BitField8", 1},
      {"bf12", "BitField12", 2},
      {"bitfield012", "BitField012", 2},
      {"BITFIELD64", "BitField64", 8},
      {"BF0", "BF0", 0},
      {"bitfield65", "bitfield65", 0},
      {"list", "list", 0},
      {" Foo ", " Foo ", 0},
      {"str", "String", -1},
      {"bytes", "Bytes", -1},
      {"i64", "Int64", 8},
      {"Float64", "Float64", 0},
      {"bf24", "BitField24", 3},
      {"bitfield0000000000000000000012", "BitField0000000000000000000012", 2},
  };
  for (const Case& c : cases) {
    const SwString canon = AppKalvoProtocol::canonType(SwString(c.spelling));
    EXPECT_EQ(dl::str(canon), c.canonical) << c.spelling;
    EXPECT_EQ(AppKalvoProtocol::byteSizeForType(canon), c.size) << c.spelling;
  }
}

TEST(ProtocolGrammar, NumberAndBoolReaders) {
  struct IntCase {
    const char* text;
    int32_t value;
    bool ok;
  } ints[] = {{" 0x1F ", 31, true}, {"0x", 0, true},  {"12abc", 12, true},
              {"abc", 0, false},    {"-5", -5, true}, {"", 0, false}};
  for (const IntCase& c : ints) {
    bool ok = !c.ok;
    EXPECT_EQ(AppKalvoProtocol::parseIntAuto(SwString(c.text), &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  bool ok = false;
  EXPECT_EQ(AppKalvoProtocol::parseIntAuto(parse("-7.9"), &ok), -7);
  EXPECT_TRUE(ok);
  EXPECT_EQ(AppKalvoProtocol::parseIntAuto(parse("1e20"), &ok), INT32_MAX);
  EXPECT_EQ(AppKalvoProtocol::parseIntAuto(parse("true"), &ok), 0);
  EXPECT_FALSE(ok);

  struct BoolCase {
    const char* json;
    bool def;
    bool value;
  } bools[] = {{"\"Yes\"", false, true},   {"\"OFF\"", true, false}, {"\"2\"", true, true},
               {"2", false, true},         {"null", true, true},     {"0.0", true, false},
               {"\"maybe\"", false, false}};
  for (const BoolCase& c : bools) {
    EXPECT_EQ(AppKalvoProtocol::parseBoolAuto(parse(c.json), c.def), c.value) << c.json;
  }
}

TEST(ProtocolGrammar, ItemKeysAndDefaults) {
  AppKalvoProtocol p;
  ItemDefinition item;
  ASSERT_TRUE(p.parseItemJson(
      parse(R"({"name":"Yaw","type":"i16","scaling":0.01,"unit":"deg"})").toObject(), item,
      SwString("ctx")));
  EXPECT_EQ(dl::str(item.type), "Int16");
  EXPECT_DOUBLE_EQ(item.scaling, 0.01);
  EXPECT_EQ(item.min, -1e9);
  EXPECT_EQ(item.max, 1e9);
  EXPECT_TRUE(item.bits.empty());
  EXPECT_EQ(item.layout, nullptr);
  EXPECT_TRUE(item.value.isEmpty());

  struct ScalingCase {
    const char* json;
    double scaling;
  } cases[] = {{R"({"scaling":"0.5"})", 0.5},
               {R"({"scaling":"abc"})", 0.0},
               {R"({"scaling":true})", 1.0},
               {R"({"scaling":3})", 3.0}};
  for (const ScalingCase& c : cases) {
    ASSERT_TRUE(p.parseItemJson(parse(c.json).toObject(), item, SwString()));
    EXPECT_DOUBLE_EQ(item.scaling, c.scaling) << c.json;
  }
}

TEST(ProtocolGrammar, BitEntriesTakeBitsFromTheLeastSignificantUpward) {
  AppKalvoProtocol p;
  ItemDefinition item;
  ASSERT_TRUE(
      p.parseItemJson(parse(R"({"type":"BitField8","bit":[{"name":"A"},{"name":"B","size":3},
      {"size":2},{"name":"C"},{"name":"D","size":12},{"name":"E"}]})")
                          .toObject(),
                      item, SwString()));
  ASSERT_EQ(item.bits.size(), 3u);
  EXPECT_EQ(item.bits[0].bit, 0);
  EXPECT_EQ(dl::str(item.bits[1].name), "C");
  EXPECT_EQ(item.bits[1].bit, 6);
  EXPECT_EQ(dl::str(item.bits[2].name), "D");  // a 12-bit entry at bit 7 keeps one bit
  EXPECT_EQ(item.bits[2].bit, 7);
  ASSERT_EQ(item.ranges.size(), 2u);
  EXPECT_EQ(item.ranges[0].firstBit, 1);
  EXPECT_EQ(item.ranges[0].lastBit, 3);
  EXPECT_EQ(item.ranges[1].firstBit, 4);
  EXPECT_EQ(item.ranges[1].lastBit, 5);

  struct SizeCase {
    const char* size;
    int width;
  } sizes[] = {{"\"0x2\"", 2}, {"\"two\"", 1}, {"0", 1}, {"-3", 1}, {"2147483647", 16}, {"2.9", 2}};
  for (const SizeCase& c : sizes) {
    ASSERT_TRUE(p.parseItemJson(
        parse(std::string(R"({"type":"bf12","bit":{"name":"X","size":)") + c.size + "}}")
            .toObject(),
        item, SwString()));
    const int width = item.bits.empty() ? item.ranges[0].lastBit - item.ranges[0].firstBit + 1 : 1;
    EXPECT_EQ(width, c.width) << c.size;
  }
}

TEST(ProtocolGrammar, ListItemDeclaresAnInlineStruct) {
  AppKalvoProtocol p;
  ItemDefinition item;
  ASSERT_TRUE(p.parseItemJson(parse(R"({"name":"Targets","type":"List",
      "item":[{"name":"x","type":"u16"},{"name":"y","type":"u16"}]})")
                                  .toObject(),
                              item, SwString("Gimbal.Commands.Track")));
  EXPECT_EQ(dl::str(item.declaredType), "__inline_struct_0_gimbal_commands_track_targets");
  const auto& decl = p.schema->declaredTypes.at(dl::str(item.declaredType));
  ASSERT_EQ(decl.fields.size(), 2u);
  EXPECT_EQ(dl::str(decl.fields[1].type.name), "uint16");

  for (const char* refused :
       {R"({"type":"List","item":[]})", R"({"type":"List"})",
        R"({"type":"list","elementType":"u8","item":{"name":"a","type":"u8"}})",
        R"({"type":"List","item":[{"name":"a"}]})", R"({"type":"List","item":5})"}) {
    EXPECT_FALSE(p.parseItemJson(parse(refused).toObject(), item, SwString())) << refused;
  }
}

TEST(ProtocolLayouts, CompileSizesAndRefusals) {
  AppKalvoProtocol p;
  TypeRef u16{SwString("uint16"), SwString()};
  const CompiledTypeLayout* a = p.compileType(u16);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, p.compileType(u16));
  EXPECT_EQ(p.compileType(TypeRef{SwString("u16"), SwString()}), nullptr);
  ASSERT_NE(p.compileType(TypeRef{SwString("bytes"), SwString()}), nullptr);
  EXPECT_EQ(p.compileType(TypeRef{SwString("bytes"), SwString()})->kind, LayoutKind::Bytes);

  TempDir dir;
  auto proto = load(dir, oneBloc(R"([{"name":"L","type":"List","item":[{"name":"a","type":"UInt16"},
      {"name":"b","type":"UInt16"},{"name":"c","type":"BitField8"}]}])"));
  const BlocDefinition* def = proto->getBlocDefinition(0x10, 5);
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->items[0].layout->kind, LayoutKind::List);
  EXPECT_EQ(def->items[0].layout->element->byteSize, 5u);
  EXPECT_TRUE(def->variable);

  load(dir, oneBloc(R"([{"name":"L","type":"List","item":[{"name":"s","type":"String"}]}])"),
       false);
  load(dir, oneBloc(R"([{"name":"L","type":"List","item":[{"name":"n","type":"List",
      "item":[{"name":"a","type":"u8"}]}]}])"),
       false);
  load(dir, oneBloc(R"([{"name":"F","type":"Float64"}])"), false);

  auto fixed = load(dir, oneBloc(R"([{"name":"a","type":"UInt16"},{"name":"b","type":"Int8"},
      {"name":"c","type":"Float32"}])"));
  EXPECT_FALSE(fixed->getBlocDefinition(0x10, 5)->variable);
  EXPECT_EQ(fixed->getBlocDefinition(0x10, 5)->fixedPayloadSize, 7u);
  auto withString =
      load(dir, oneBloc(R"([{"name":"a","type":"UInt16"},{"name":"s","type":"String"}])"));
  EXPECT_TRUE(withString->getBlocDefinition(0x10, 5)->variable);
  EXPECT_EQ(withString->getBlocDefinition(0x10, 5)->fixedPayloadSize, 0u);
  auto empty = load(dir, oneBloc("[]"));
  EXPECT_FALSE(empty->getBlocDefinition(0x10, 5)->variable);
}

TEST(ProtocolLayouts, DynamicArrayPairsMergeIntoATrailingBytesItem) {
  TempDir dir;
  auto p = load(dir, oneBloc(R"J([{"name":"Len","type":"u8"},{"name":"Data(0)","type":"u8"},
      {"name":"Data(1)","type":"u8"},{"name":"Data(N-1)","type":"UInt8"},
      {"name":"Wide(0)","type":"u16"},{"name":"Wide(N-1)","type":"u16"},
      {"name":"Low(0)","type":"u8"},{"name":"Low(n-1)","type":"u8"}])J"));
  const BlocDefinition* def = p->getBlocDefinition(0x10, 5);
  std::vector<std::string> names;
  for (const auto& i : def->items) names.push_back(dl::str(i.name));
  EXPECT_EQ(names, (std::vector<std::string>{"Len", "Data(1)", "Wide(0)", "Wide(N-1)", "Low(0)",
                                             "Low(n-1)", "Data"}));
  EXPECT_TRUE(def->items.back().isDynamicArray);
  EXPECT_EQ(dl::str(def->items.back().description), "Dynamic array of Data");
  EXPECT_TRUE(def->variable);

  AppKalvoProtocol fresh;
  const BlocDefinition req = fresh.makeReqCmdDef(0x10);
  EXPECT_EQ(req.blocId, 0x40);
  EXPECT_EQ(req.role, BlocRole::Command);
  ASSERT_EQ(req.items.size(), 1u);
  EXPECT_EQ(dl::str(req.items[0].type), "Bytes");
  EXPECT_TRUE(req.variable);
}

TEST(ProtocolLoader, SampleDescriptionLoads) {
  AppKalvoProtocol p;
  ASSERT_TRUE(p.parseProtocolFile(SwString(dltest::samplePath()))) << p.lastError();
  EXPECT_TRUE(p.isCommandBloc(0x00, 0x01));
  EXPECT_TRUE(p.isStatusBloc(0x00, 0x81));
  EXPECT_TRUE(p.isStatusBloc(0x81, 0x80));
  EXPECT_EQ(dl::str(p.getClassName(0xA1)), "DayCamera");
  EXPECT_EQ(dl::str(p.getBlocName(0x00, 0x40)), "ReqCmd");
  EXPECT_EQ(p.getBlocDefinition(0x00, 0x40)->items[0].isDynamicArray, true);
  EXPECT_EQ(p.getBlocDefinition(0x00, 0x02)->effects.size(), 1u);
  // Iteration over the bloc table is ordered by class code, then bloc id.
  uint32_t previous = 0;
  for (const auto& [key, def] : p.getAllBlocDefinitions()) {
    EXPECT_GE(key, previous);
    EXPECT_EQ(key, (static_cast<uint32_t>(def.classCode) << 8) | def.blocId);
    previous = key;
  }
}

TEST(ProtocolLoader, ClassCodesIdsAndStreamSettings) {
  TempDir dir;
  struct CodeCase {
    const char* code;
    int expected;
  } codes[] = {{"\"0x1F\"", 31}, {"31", 31},     {"\"31\"", 31}, {"300", 255},
               {"-1", 255},      {"\"abc\"", 0}, {"true", 1},    {"2.9", 2}};
  for (const CodeCase& c : codes) {
    auto p = load(dir, std::string(R"({"protocol":{"classes":{"K":{"classCode":)") + c.code +
                           R"(,"Status":{"S":{"id":"0x141"}}}}}})");
    ASSERT_EQ(p->schema->classCodes.size(), 1u) << c.code;
    EXPECT_EQ(p->schema->classCodes.begin()->second, c.expected) << c.code;
    EXPECT_NE(p->getBlocDefinition(static_cast<uint8_t>(c.expected), 0x41), nullptr) << c.code;
  }
  auto missing = load(dir, R"({"protocol":{"classes":{"K":{"Status":{"S":{}}}}}})");
  EXPECT_NE(missing->getBlocDefinition(255, 0), nullptr);

  struct StreamCase {
    const char* keys;
    bool autoStream;
    int mode;
    int period;
  } streams[] = {
      {R"("streamMode":" NotifyOnDataChanged ")", true, 2, 0},
      {R"("streamMode":3,"notifyOnChange":"yes")", true, 1, 0},
      {R"("streamMode":"0x2")", true, 2, 0},
      {R"("streamMode":"2x")", false, 0, 0},
      {R"("streamMode":1.5,"notifyOnNewValue":false,"notifyOnDataChanged":1)", true, 2, 0},
      {R"("streamPeriodMs":-5)", false, 0, 0},
      {R"("streamPeriodMs":70000,"period":100)", false, 0, 0},
      {R"("period":"0x3E8")", false, 0, 1000},
      {R"("streamMode":"periodic","streamPeriod":250)", true, 0, 250},
  };
  for (const StreamCase& c : streams) {
    auto p = load(
        dir, std::string(R"({"protocol":{"classes":{"K":{"classCode":1,"Status":{"S":{"id":2,)") +
                 c.keys + "}}}}}}");
    const BlocDefinition* def = p->getBlocDefinition(1, 2);
    ASSERT_NE(def, nullptr) << c.keys;
    EXPECT_EQ(def->autoStream, c.autoStream) << c.keys;
    EXPECT_EQ(static_cast<int>(def->streamMode), c.mode) << c.keys;
    EXPECT_EQ(def->streamPeriodMs, c.period) << c.keys;
  }
}

TEST(ProtocolLoader, ReqCmdBlocsAndLookupByNames) {
  TempDir dir;
  auto p = load(dir, R"({"protocol":{"classes":{"Cam":{"classCode":"0x20",
      "Status":{"reqcmd":{"id":"0x41","description":"asks","item":[{"name":"x","type":"u32"}]},
                "Zoom":{"id":1,"item":{"name":"z","type":"u8"}}}}}}})");
  const BlocDefinition* def = p->getBlocDefinition(0x20, 0x41);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->role, BlocRole::Command);
  EXPECT_EQ(dl::str(def->name), "reqcmd");
  EXPECT_EQ(dl::str(def->description), "asks");
  EXPECT_EQ(dl::str(def->items[0].name), "REQID");

  uint8_t cls = 0, id = 0;
  EXPECT_NE(p->findBlocByNames(SwString(" CAM "), SwString("zoom"), SwString(), &cls, &id),
            nullptr);
  EXPECT_EQ(cls, 0x20);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(p->findBlocByNames(SwString("cam"), SwString("zoom"), SwString("commands")), nullptr);
  EXPECT_NE(p->findBlocByNames(SwString("unknown"), SwString(" ReqCmd "), SwString(), &cls, &id),
            nullptr);
  EXPECT_EQ(cls, 0);
  EXPECT_EQ(id, 0x40);
  EXPECT_EQ(p->getItemNames(SwString("cam"), SwString("zoom"), false).size(), 1u);
}

TEST(ProtocolLoader, AppendingFilesMergesClassesAndRefusesConflicts) {
  TempDir dir;
  const std::string first = dir.write("a.json", R"({"protocol":{"classes":{"Gimbal":{"classCode":16,
      "Status":{"Pos":{"id":1,"item":{"name":"p","type":"u8"}}}}}}})");
  struct Case {
    const char* second;
    bool ok;
  } cases[] = {
      {R"({"protocol":{"classes":{"gimbal":{"classCode":16,"Status":{"Other":{"id":2}}}}}})", true},
      {R"({"protocol":{"classes":{"Gimbal":{"classCode":16,"Status":{"Dup":{"id":1}}}}}})", false},
      {R"({"protocol":{"classes":{"Gimbal":{"classCode":17}}}})", false},
      {R"({"protocol":{"classes":{"Camera":{"classCode":16}}}})", false},
  };
  for (const Case& c : cases) {
    AppKalvoProtocol p;
    ASSERT_TRUE(p.parseProtocolFile(SwString(first), true));
    EXPECT_EQ(p.parseProtocolFile(SwString(dir.write("b.json", c.second)), false), c.ok)
        << c.second;
    EXPECT_EQ(dl::str(p.getBlocDefinition(16, 1)->name), "Pos") << c.second;
  }
  // Within one file a later bloc with the same codes replaces the earlier one silently.
  auto p = load(dir, R"({"protocol":{"classes":{"G":{"classCode":1,"Commands":{"A":{"id":3}},
      "Status":{"B":{"id":3}}}}}})");
  EXPECT_EQ(dl::str(p->getBlocDefinition(1, 3)->name), "B");
  // A reset load forgets the earlier description and restarts inline type numbering.
  AppKalvoProtocol q;
  ASSERT_TRUE(q.parseProtocolFile(SwString(dir.write(
      "l.json", oneBloc(R"([{"name":"L","type":"List","item":{"name":"a","type":"u8"}}])")))));
  ASSERT_TRUE(q.parseProtocolFile(SwString(first)));
  EXPECT_EQ(q.getBlocDefinition(0x10, 5), nullptr);
  EXPECT_TRUE(q.schema->declaredTypes.empty());
  EXPECT_EQ(q.schema->anonymousTypeCounter, 0u);
}

TEST(ProtocolEffects, EffectGrammar) {
  AppKalvoProtocol p;
  SwList<CommandEffect> effects;
  struct Case {
    const char* json;
    bool ok;
    size_t count;
  } cases[] = {
      {"[]", true, 0},
      {"{}", false, 0},
      {R"({"pendingStatus":[]})", false, 0},
      {R"({"pendingStatus":{"classCode":1,"messageId":2}})", false, 0},
      {R"({"pendingStatus":{"classCode":1,"messageId":2,"keys":[]}})", false, 0},
      {R"({"pendingStatus":{"classCode":1,"messageId":2,"keys":"a","timeoutMs":-1}})", false, 0},
      {R"({"pendingStatus":{"classCode":1,"messageId":2,"keys":"a","timeoutMs":"abc"}})", false, 0},
      {R"({"pendingStatus":{"classCode":256,"messageId":2,"keys":"a"}})", false, 0},
      {R"({"trigger":{"status":{"classCode":256,"messageId":1}},"pendingStatus":{"classCode":1,"messageId":2,"keys":"a"}})",
       false, 0},
      {R"({"trigger":{"status":"x","mode":2},"pendingStatus":{"classCode":1,"messageId":2,"keys":"a"}})",
       true, 1},
      {R"({"trigger":{"mode":"sometimes"},"pendingStatus":{"classCode":1,"messageId":2,"keys":"a"}})",
       false, 0},
      {R"({"trigger":{"keys":5},"pendingStatus":{"classCode":1,"messageId":2,"keys":"a"}})", false,
       0},
      {R"({"trigger":{"expect":[1]},"pendingStatus":{"classCode":1,"messageId":2,"keys":"a"}})",
       false, 0},
      {R"([{"pendingStatus":{"classCode":1,"messageId":2,"keys":"a"}},3])", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.parseCommandEffectsJson(parse(c.json), effects), c.ok) << c.json;
    EXPECT_EQ(effects.size(), c.count) << c.json;
  }

  ASSERT_TRUE(p.parseCommandEffectsJson(
      parse(R"({"pendingStatus":{"classCode":"0x82","messageId":3,"keys":["Mode"," Mode ","",5],
                "timeoutMs":"0x10"}})"),
      effects));
  ASSERT_EQ(effects.size(), 1u);
  const PendingStatusEffect& e = effects[0].pendingStatus[0];
  EXPECT_EQ(effects[0].trigger.mode, EffectTriggerMode::Always);
  EXPECT_EQ(e.classCode, 0x82);
  EXPECT_EQ(e.messageId, 3);
  ASSERT_EQ(e.keys.size(), 1u);
  EXPECT_EQ(dl::str(e.keys[0]), "Mode");
  EXPECT_EQ(e.timeoutMs, 16);
  EXPECT_FALSE(e.emitRefreshReqId);

  ASSERT_TRUE(p.parseCommandEffectsJson(
      parse(
          R"({"trigger":{"mode":" OnStatusDifference ","status":{"classCode":1,"messageId":"0x81"},
        "commandExpect":{"Enable":true,"Gain":2.0,"Half":0.5,"Name":"x"},"expect":{"Zoom":"$command.ZoomTarget"}},
        "pendingStatus":{"classCode":1,"messageId":2,"keys":"a","emitRefreshReqId":"on"}})"),
      effects));
  const ProtocolEffectTrigger& t = effects[0].trigger;
  EXPECT_EQ(t.mode, EffectTriggerMode::OnStatusDifference);
  EXPECT_TRUE(t.hasStatus);
  EXPECT_EQ(t.statusMessageId, 0x81);
  EXPECT_EQ(dl::str(t.commandExpect.value(SwString("Enable"))), "1");
  EXPECT_EQ(dl::str(t.commandExpect.value(SwString("Gain"))), "2");
  EXPECT_EQ(dl::str(t.commandExpect.value(SwString("Half"))), "0.5");
  EXPECT_EQ(dl::str(t.commandExpect.value(SwString("Name"))), "x");
  EXPECT_EQ(dl::str(t.expect.value(SwString("Zoom"))), "$command.ZoomTarget");
  EXPECT_TRUE(effects[0].pendingStatus[0].emitRefreshReqId);
}

TEST(ProtocolLoader, RefusedFilesSayWhy) {
  TempDir dir;
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {"", "cannot open"},
      {"[1,2]", "JSON object"},
      {"{\"protocol\":{\"classes\":{}", "JSON object"},
      {R"({"other":{}})", "missing 'protocol'"},
      {R"({"protocol":{"classes":[]}})", "missing 'classes'"},
      {R"({"protocol":{"classes":{},"types":{}}})", "no longer supported"},
      {R"({"protocol":{"classes":{"G":{"classCode":1,"Commands":{"C":{"id":1,"effects":{}}}}}}})",
       "invalid effects"},
      {R"({"protocol":{"classes":{"G":{"classCode":1,"Status":{"S":{"item":{"name":"v","type":"Double"}}}}}}})",
       "unknown or unsupported type 'Double'"},
  };
  for (const Case& c : cases) {
    auto p = load(dir, c.json, false);
    EXPECT_NE(p->lastError().find(c.reason), std::string::npos)
        << c.json << " -> " << p->lastError();
  }
  // Text after the top-level object is ignored.
  load(dir, R"({"protocol":{"classes":{}}} trailing)");
}

TEST(ProtocolLoader, SelfReferentialStructIsRefused) {
  TempDir dir;
  // The generated name of the element struct is spelled as one of its own field types.
  auto p = load(dir, oneBloc(R"([{"name":"L","type":"List","item":[{"name":"a","type":"u8"},
      {"name":"self","type":"__inline_struct_0_gimbal_commands_b_l"}]}])"),
                false);
  EXPECT_NE(p->lastError().find("refers to itself"), std::string::npos) << p->lastError();
}

TEST(ProtocolLoader, HostileFilesAreRefusedBeforeTheyCostMemory) {
  TempDir dir;
  // Deep nesting: refused before the recursive reader sees it.
  std::string deep = R"({"protocol":{"classes":{"G":{"x":)";
  for (int i = 0; i < 100000; ++i) deep += '[';
  auto p = load(dir, deep, false);
  EXPECT_NE(p->lastError().find("nests JSON deeper"), std::string::npos) << p->lastError();

  // List items nested deeper than any real description.
  std::string nested = R"({"name":"L0","type":"List","item":)";
  std::string close = "}";
  for (int i = 1; i < 12; ++i) {
    nested += R"({"name":"L)" + std::to_string(i) + R"(","type":"List","item":)";
    close += "}";
  }
  nested += R"({"name":"a","type":"u8"})" + close;
  p = load(dir, oneBloc("[" + nested + "]"), false);
  EXPECT_NE(p->lastError().find("nest deeper"), std::string::npos) << p->lastError();

  // An oversized file is refused by its size, without being read.
  const std::string big =
      dir.write("big.json", std::string(AppKalvoProtocol::kMaxFileBytes + 1, ' '));
  AppKalvoProtocol q;
  EXPECT_FALSE(q.parseProtocolFile(SwString(big)));
  EXPECT_NE(q.lastError().find("larger than"), std::string::npos);

  // Huge counts and sizes inside an otherwise valid file allocate nothing from the count.
  p = load(dir, oneBloc(R"([{"name":"F","type":"bitfield64","bit":[{"name":"a","size":4294967295},
      {"name":"b","size":1e300}]}])",
                        "Status", "S", R"(,"streamPeriodMs":1e300,"period":99999999999)"));
  const ItemDefinition& f = p->getBlocDefinition(0x10, 5)->items[0];
  ASSERT_EQ(f.ranges.size(), 1u);
  EXPECT_EQ(f.ranges[0].lastBit, 63);
}
