// Item keys, bit sub-keys, the typed value cache, coercion and value conversions.
#include <gtest/gtest.h>

#include "protocol_internal.hpp"
#include "test_support.hpp"

using dltest::load;
using dltest::oneBloc;
using dltest::TempDir;

namespace {

const char* kFlagsBloc = R"([{"name":"Mode","type":"u8"},
    {"name":"Flags","type":"BitField8","bit":[{"name":"A"},{"name":"R","size":3},{"size":2},{"name":"B"}]},
    {"name":"Wide","type":"BitField16","bit":[{"size":4},{"name":"Nib","size":4},{"name":"5"}]},
    {"name":"STATUS","type":"BitField8","bit":[{"size":4},{"name":"RANGE","size":3}]}])";

}  // namespace

TEST(ItemKeys, BitSubKeysResolveByNameIndexOrRange) {
  TempDir dir;
  auto p = load(dir, oneBloc(kFlagsBloc));
  ASSERT_TRUE(p->setTypedItemValue(0x10, 5, SwString("Flags"), dl::anyU64(0x4B)));
  ASSERT_TRUE(p->setTypedItemValue(0x10, 5, SwString("Wide"), dl::anyU64(0xABCD)));
  struct Case {
    const char* key;
    bool found;
    uint64_t value;
  } cases[] = {
      {"Flags.a", true, 1},   {"Flags.B", true, 1},    {"Flags.R", true, 5},
      {"Flags.2", true, 0},   {"Flags.0x6", true, 1},  {"Flags.8", false, 0},
      {"Flags.-1", false, 0}, {"Flags.3abc", true, 1}, {"Wide.Nib", true, 0xC},
      {"Wide.5", true, 1},  // a bit named 5 (at bit 8) wins over index 5
      {"Wide.010", true, 1},  {"Mode.x", false, 0},    {" flags ", true, 0x4B},
      {"Flags.Z", false, 0},
  };
  for (const Case& c : cases) {
    bool ok = !c.found;
    const SwAny v = p->getItemValue(0x10, 5, SwString(c.key), &ok);
    EXPECT_EQ(ok, c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(dl::anyU64Of(v), c.value) << c.key;
    }
    bool typedOk = false;
    const SwAny t = p->getTypedItemValue(0x10, 5, SwString(c.key), &typedOk);
    EXPECT_EQ(typedOk, c.found) << c.key;
  }
  const auto names = p->getItemNames(0x10, 5, true);
  std::vector<std::string> got;
  for (const auto& n : names) got.push_back(dl::str(n));
  EXPECT_EQ(got, (std::vector<std::string>{"Mode", "Flags", "Flags.A", "Flags.B", "Flags.R", "Wide",
                                           "Wide.5", "Wide.Nib", "STATUS", "STATUS.RANGE"}));
  EXPECT_EQ(p->getItemNames(0x10, 5, false).size(), 4u);
  const ItemDefinition* wide = p->findItemDef(0x10, 5, SwString("wide"));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(p->findSingleBitPos(*wide, SwString("010")), 8);
  EXPECT_EQ(p->findSingleBitPos(*wide, SwString("16")), -1);
  EXPECT_EQ(p->findSingleBitPos(*wide, SwString("x")), -1);
  EXPECT_EQ(dl::str(p->getClassName(0x33)), "device_51");
  EXPECT_EQ(dl::str(p->getBlocName(0x10, 0x40)), "bloc_64");
  EXPECT_FALSE(p->isStatusBloc(0x10, 0x77));
  EXPECT_FALSE(p->isCommandBloc(0x10, 0x77));
}

TEST(ItemKeys, SettersWriteWholeItemsBitsAndRanges) {
  TempDir dir;
  auto p = load(dir, oneBloc(kFlagsBloc));
  auto raw = [&](const char* item) {
    SwAny v;
    EXPECT_TRUE(p->tryGetCachedTypedValue(0x10, 5, SwString(item), v));
    return dl::anyU64Of(v);
  };
  EXPECT_TRUE(p->setItemValue(0x10, 5, SwString("STATUS.2"), SwAny(1)));
  EXPECT_EQ(raw("STATUS"), 4u);
  EXPECT_TRUE(p->setItemValue(0x10, 5, SwString("STATUS.2"), SwAny(0)));
  EXPECT_EQ(raw("STATUS"), 0u);
  EXPECT_FALSE(p->setItemValue(0x10, 5, SwString("STATUS.9"), SwAny(1)));
  ASSERT_TRUE(p->setItemValue(0x10, 5, SwString("STATUS"), dl::anyU64(0x81)));
  EXPECT_TRUE(p->setItemValue(0x10, 5, SwString("status.range"), SwAny(9)));
  EXPECT_EQ(raw("STATUS"), 0x81u | (1u << 4));
  EXPECT_FALSE(p->setItemValue(0x10, 5, SwString("Mode.1"), SwAny(1)));
  EXPECT_FALSE(p->setTypedItemValue(0x10, 5, SwString("Mode.1"), SwAny(1)));
  EXPECT_FALSE(p->setTypedItemValue(0x10, 5, SwString("Flags.A"), SwAny()));
  EXPECT_TRUE(p->setTypedItemValue(0x10, 5, SwString("Flags.A"), SwAny(1)));
  EXPECT_FALSE(p->setTypedItemValue(0x10, 5, SwString("Nope"), SwAny(1)));
  // The cache is exact: name matching without case and blanks belongs to the lookups.
  p->cacheTypedValue(0x10, 5, SwString("Mode"), SwAny(3));
  SwAny v;
  EXPECT_FALSE(p->tryGetCachedTypedValue(0x10, 5, SwString("mode"), v));
}

TEST(ValueCache, CoercionPerItemType) {
  TempDir dir;
  auto p = load(dir, oneBloc(R"J([{"name":"u8","type":"u8"},{"name":"i16","type":"i16"},
      {"name":"sc","type":"u16","scaling":0.01},{"name":"f","type":"f32"},{"name":"s","type":"String"},
      {"name":"bf","type":"bf8"},{"name":"L","type":"List","item":{"name":"a","type":"u8"}},
      {"name":"D(0)","type":"u8"},{"name":"D(N-1)","type":"u8"}])J"));
  struct Case {
    const char* item;
    SwAny in;
    bool ok;
    std::string typeName;
    std::string text;
  } cases[] = {
      {"u8", SwAny("0x1F"), true, SwAny::typeNameOf<unsigned long>(), "31"},
      {"u8", SwAny("-5"), true, SwAny::typeNameOf<unsigned long>(), "0"},
      {"u8", SwAny(2.5), true, SwAny::typeNameOf<unsigned long>(), "3"},
      {"u8", SwAny(-2.5), true, SwAny::typeNameOf<unsigned long>(), "0"},
      {"u8", SwAny(true), true, SwAny::typeNameOf<unsigned long>(), "1"},
      {"i16", SwAny("-5"), true, SwAny::typeNameOf<long>(), "-5"},
      {"i16", SwAny("010"), true, SwAny::typeNameOf<long>(), "8"},
      {"i16", SwAny(-2.5), true, SwAny::typeNameOf<long>(), "-3"},
      {"sc", SwAny("12.5"), true, SwAny::typeNameOf<double>(), "12.5"},
      {"f", SwAny(3), true, SwAny::typeNameOf<double>(), "3"},
      {"s", SwAny(42), true, SwAny::typeNameOf<std::string>(), "42"},
      {"bf", SwAny("0x81"), true, SwAny::typeNameOf<unsigned long>(), "129"},
      {"L", SwAny(""), true, SwAny::typeNameOf<SwJsonArray>(), "[]"},
      {"L", SwAny(" [] "), true, SwAny::typeNameOf<SwJsonArray>(), "[]"},
      {"L", SwAny("[] x"), false, "", ""},
      {"L", SwAny("5"), true, SwAny::typeNameOf<unsigned long>(), "5"},
      {"D", SwAny("0A1B"), true, SwAny::typeNameOf<dl::Bytes>(), "0A1B"},
  };
  for (const Case& c : cases) {
    const ItemDefinition* item = p->findItemDef(0x10, 5, SwString(c.item));
    ASSERT_NE(item, nullptr) << c.item;
    SwAny out;
    EXPECT_EQ(p->coerceValueForItem(c.in, *item, out), c.ok)
        << c.item << " " << dl::anyText(c.in, 6);
    if (!c.ok) continue;
    EXPECT_EQ(out.typeName(), c.typeName) << c.item << " " << dl::anyText(c.in, 6);
    if (c.typeName == SwAny::typeNameOf<SwJsonArray>()) {
      EXPECT_TRUE(dl::anyJsonArrayOf(out).empty());
    } else {
      EXPECT_EQ(dl::anyText(out, 6), c.text) << c.item;
    }
  }
  // Without a cached value or a value of its own, an item reads as its type's zero.
  for (const char* name : {"u8", "i16", "f", "s", "L", "D"}) {
    bool ok = false;
    const SwAny v = p->getItemValue(0x10, 5, SwString(name), &ok);
    EXPECT_TRUE(ok) << name;
    EXPECT_FALSE(v.isEmpty()) << name;
  }
}

TEST(ValueCache, JsonConversions) {
  uint64_t u = 0;
  EXPECT_TRUE(dl::protocolValueToInteger(dl::anyI64(-1), u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(dl::protocolValueToInteger(SwAny(-1.0), u));
  EXPECT_EQ(u, 0u);
  EXPECT_FALSE(dl::protocolValueToInteger(SwAny(), u));

  EXPECT_TRUE(dl::protocolValueToJsonValueInternal(dl::anyU64(uint64_t{1} << 63)).isDouble());
  EXPECT_TRUE(
      dl::protocolValueToJsonValueInternal(dl::anyU64((uint64_t{1} << 63) - 1)).isInteger());
  const SwJsonValue bytes = dl::protocolValueToJsonValueInternal(dl::anyBytes({1, 0xFF}));
  ASSERT_TRUE(bytes.isArray());
  EXPECT_EQ(bytes.toArray()[1].intValue(), 255);
  EXPECT_TRUE(dl::protocolValueToJsonValueInternal(SwAny()).isNull());

  struct Case {
    SwJsonValue json;
    std::string typeName;
    std::string text;
  } cases[] = {
      {SwJsonValue(3000000000.0), SwAny::typeNameOf<unsigned long>(), "3000000000"},
      {SwJsonValue(-7), SwAny::typeNameOf<long>(), "-7"},
      {SwJsonValue(2.5), SwAny::typeNameOf<double>(), "2.5"},
      {SwJsonValue(true), SwAny::typeNameOf<unsigned long>(), "1"},
      {SwJsonValue("t"), SwAny::typeNameOf<std::string>(), "t"},
  };
  for (const Case& c : cases) {
    const SwAny v = dl::protocolValueFromJsonValue(c.json);
    EXPECT_EQ(v.typeName(), c.typeName) << c.text;
    EXPECT_EQ(dl::anyText(v, 15), c.text);
  }
  EXPECT_TRUE(dl::protocolValueFromJsonValue(SwJsonValue()).isEmpty());
  std::string text;
  EXPECT_TRUE(dl::protocolValueToStringValue(dl::anyBytes({0x0A, 0xFF}), text));
  EXPECT_EQ(text, "0AFF");
  EXPECT_FALSE(dl::protocolValueToStringValue(SwAny(), text));
}
