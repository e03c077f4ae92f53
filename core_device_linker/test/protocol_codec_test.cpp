// Bloc payload format: annotated byte tables, round trips of every type, saturation, strict
// and tolerant decoding of short and long payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "protocol_internal.hpp"
#include "test_support.hpp"

using dltest::bytes;
using dltest::hex;
using dltest::load;
using dltest::oneBloc;
using dltest::TempDir;

namespace {

SwMap<SwString, SwAny> values(std::initializer_list<std::pair<const char*, SwAny>> list) {
  SwMap<SwString, SwAny> out;
  for (const auto& kv : list) out.insert(SwString(kv.first), kv.second);
  return out;
}

SwJsonValue json(const std::string& text) {
  size_t pos = 0;
  std::string error;
  return dl::parseJson(text, pos, error);
}

}  // namespace

TEST(BlocCodec, AnnotatedPayloads) {
  struct Case {
    const char* items;
    std::function<SwMap<SwString, SwAny>()> values;
    const char* payload;
  } cases[] = {
      {R"([{"name":"a","type":"UInt16"},{"name":"b","type":"Int8"}])",
       [] {
         return values({{"a", dl::anyU64(0x1234)}, {"b", dl::anyI64(-2)}});
       },
       "34 12 FE"},
      {R"([{"name":"f","type":"Float32"}])",
       [] {
         return values({{"f", SwAny(1.0)}});
       },
       "00 00 80 3F"},
      {R"([{"name":"f","type":"Float32"}])",
       [] {
         return values({{"f", SwAny(1.5)}});
       },
       "00 00 C0 3F"},
      {R"([{"name":"u","type":"UInt16","scaling":0.5}])",
       [] {
         return values({{"u", SwAny(2.75)}});
       },
       "06 00"},
      {R"([{"name":"u","type":"UInt16","scaling":0.5}])",
       [] {
         return values({{"u", SwAny(1.25)}});
       },
       "03 00"},
      {R"([{"name":"i","type":"Int16","scaling":0.5}])",
       [] {
         return values({{"i", SwAny(-2.75)}});
       },
       "FA FF"},
      {R"([{"name":"i","type":"Int16"}])",
       [] {
         return values({{"i", SwAny(-2)}});
       },
       "FE FF"},
      {R"([{"name":"s","type":"String"},{"name":"n","type":"UInt8"}])",
       [] {
         return values({{"s", SwAny("AB")}, {"n", SwAny(7)}});
       },
       "41 42 00 07"},
      {R"([{"name":"s","type":"String"}])",
       [] {
         return values({{"s", SwAny("")}});
       },
       "00"},
      {R"([{"name":"b","type":"BitField16"}])",
       [] {
         return values({{"b", dl::anyU64(0x0102)}});
       },
       "02 01"},
      {R"([{"name":"L","type":"List","item":[{"name":"a","type":"UInt8"},{"name":"b","type":"Int16"}]}])",
       [] {
         return values({{"L", SwAny("[{\"a\":1,\"b\":-1},{\"a\":2,\"b\":3}]")}});
       },
       "01 FF FF 02 03 00"},
      {R"([{"name":"n","type":"u16"},{"name":"s","type":"String"},{"name":"f","type":"Float32"}])",
       [] { return values({}); }, "00 00 00 00 00 00 00"},
      {R"J([{"name":"Slot","type":"u8"},{"name":"D(0)","type":"u8"},{"name":"D(N-1)","type":"u8"}])J",
       [] {
         return values({{"Slot", SwAny(9)}, {"D", SwAny("0A1B")}});
       },
       "09 0A 1B"},
      {R"([{"name":"raw","type":"Bytes"}])",
       [] {
         return values({{"raw", SwAny("C0FFEE")}});
       },
       "C0 FF EE"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto p = load(dir, oneBloc(c.items));
    const auto enc = p->encodeBlocRaw(0x10, 5, c.values());
    ASSERT_GE(enc.raw.size(), 2u) << c.items;
    EXPECT_EQ(hex(enc.raw, 2), c.payload) << c.items;
  }
}

TEST(BlocCodec, EveryTypeRoundTrips) {
  TempDir dir;
  auto p = load(dir, oneBloc(R"([
      {"name":"u8","type":"u8"},{"name":"i8","type":"i8"},{"name":"u16","type":"u16"},
      {"name":"i16","type":"i16"},{"name":"u32","type":"u32"},{"name":"i32","type":"i32"},
      {"name":"u64","type":"u64"},{"name":"i64","type":"i64"},{"name":"f","type":"f32"},
      {"name":"sc","type":"i32","scaling":0.01},
      {"name":"b8","type":"bf8"},{"name":"b12","type":"bf12"},{"name":"b24","type":"bf24"},
      {"name":"b32","type":"bf32"},{"name":"b64","type":"bitfield64"},
      {"name":"s","type":"String"},
      {"name":"L","type":"List","item":[{"name":"x","type":"i16"},{"name":"y","type":"f32"},{"name":"k","type":"bf8"}]}])"));
  const auto in =
      values({{"u8", dl::anyU64(255)},
              {"i8", dl::anyI64(-128)},
              {"u16", dl::anyU64(65535)},
              {"i16", dl::anyI64(-32768)},
              {"u32", dl::anyU64(4294967295u)},
              {"i32", dl::anyI64(INT32_MIN)},
              {"u64", dl::anyU64(UINT64_MAX)},
              {"i64", dl::anyI64(INT64_MIN)},
              {"f", SwAny(-0.15625)},
              {"sc", SwAny(-123.45)},
              {"b8", dl::anyU64(0xA5)},
              {"b12", dl::anyU64(0x0FFF)},
              {"b24", dl::anyU64(0xABCDEF)},
              {"b32", dl::anyU64(0xDEADBEEF)},
              {"b64", dl::anyU64(0x0123456789ABCDEFull)},
              {"s", SwAny("héllo")},
              {"L", SwAny("[{\"x\":-5,\"y\":0.5,\"k\":3},{\"x\":7,\"y\":-2,\"k\":255}]")}});
  const auto enc = p->encodeBlocRaw(0x10, 5, in);
  ASSERT_GE(enc.raw.size(), 2u);
  const std::vector<uint8_t> payload(enc.raw.begin() + 2, enc.raw.end());
  const auto out = p->decodeTypedBloc(0x10, 5, payload);
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(dl::anyU64Of(out.at("u8")), 255u);
  EXPECT_EQ(dl::anyI64Of(out.at("i8")), -128);
  EXPECT_EQ(dl::anyU64Of(out.at("u16")), 65535u);
  EXPECT_EQ(dl::anyI64Of(out.at("i16")), -32768);
  EXPECT_EQ(dl::anyU64Of(out.at("u32")), 4294967295u);
  EXPECT_EQ(dl::anyI64Of(out.at("i32")), INT32_MIN);
  EXPECT_EQ(dl::anyU64Of(out.at("u64")), UINT64_MAX);  // whole 64-bit values survive
  EXPECT_EQ(dl::anyI64Of(out.at("i64")), INT64_MIN);
  EXPECT_DOUBLE_EQ(out.at("f").get<double>(), -0.15625);
  EXPECT_NEAR(out.at("sc").get<double>(), -123.45, 1e-9);
  EXPECT_EQ(dl::anyU64Of(out.at("b8")), 0xA5u);
  EXPECT_EQ(dl::anyU64Of(out.at("b12")), 0x0FFFu);
  EXPECT_EQ(dl::anyU64Of(out.at("b24")), 0xABCDEFu);
  EXPECT_EQ(dl::anyU64Of(out.at("b32")), 0xDEADBEEFu);
  EXPECT_EQ(dl::anyU64Of(out.at("b64")), 0x0123456789ABCDEFull);
  EXPECT_EQ(dl::anyTextValue(out.at("s")), "héllo");
  const SwJsonArray& list = dl::anyJsonArrayOf(out.at("L"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].toObject()["x"].intValue(), -5);
  EXPECT_TRUE(list[0].toObject()["y"].isDouble());
  EXPECT_EQ(list[1].toObject()["k"].intValue(), 255);
  // Encoding what was decoded gives the same bytes again.
  SwMap<SwString, SwAny> again;
  for (const auto& [k, v] : out) again.insert(SwString(k), v);
  EXPECT_EQ(p->encodeBlocRaw(0x10, 5, again).raw, enc.raw);
}

TEST(BlocCodec, OutOfRangeValuesSaturateWithAWarning) {
  TempDir dir;
  auto p = load(
      dir, oneBloc(R"([{"name":"u8","type":"UInt8"},{"name":"rate","type":"Int16","scaling":0.001},
      {"name":"u16","type":"UInt16","scaling":0.5},{"name":"L","type":"List","item":{"name":"v","type":"i8"}}])"));
  struct Case {
    const char* item;
    SwAny value;
    const char* payload;
  } cases[] = {
      {"u8", SwAny(300), "FF 00 00 00 00"},
      {"u8", SwAny(-1), "00 00 00 00 00"},
      {"rate", SwAny(40.0), "00 FF 7F 00 00"},
      {"rate", SwAny(-40.0), "00 00 80 00 00"},
      {"u16", SwAny(-5), "00 00 00 00 00"},
      {"L", SwAny("[{\"v\":200},{\"v\":-200}]"), "00 00 00 00 00 7F 80"},
  };
  // Each case a warning period after the last, so that each one has its line.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  p->setWarningClock([&now] { return now; });
  for (const Case& c : cases) {
    now += AppKalvoProtocol::kSaturationWarningPeriod;
    const uint64_t before = p->saturatedValueCount();
    testing::internal::CaptureStderr();
    SwMap<SwString, SwAny> v;
    v.insert(SwString(c.item), c.value);
    const auto enc = p->encodeBlocRaw(0x10, 5, v);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hex(enc.raw, 2), c.payload) << c.item;
    EXPECT_GT(p->saturatedValueCount(), before) << c.item;
    EXPECT_NE(err.find("saturated"), std::string::npos) << c.item;
  }
  // In-range values leave the counter alone.
  const uint64_t before = p->saturatedValueCount();
  p->encodeBlocRaw(0x10, 5, values({{"rate", SwAny(-32.768)}, {"u8", SwAny(255)}}));
  EXPECT_EQ(p->saturatedValueCount(), before);
}

TEST(BlocCodec, SaturationWarningsAreThrottledPerItemAndCountWhatTheyHeldBack) {
  TempDir dir;
  auto p = load(
      dir,
      oneBloc(R"([{"name":"rate","type":"Int16","scaling":0.001},{"name":"u8","type":"UInt8"}])"));
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  p->setWarningClock([&now] { return now; });
  const auto encode = [&p](const char* item, double value) {
    testing::internal::CaptureStderr();
    p->encodeBlocRaw(0x10, 5, values({{item, SwAny(value)}}));
    return testing::internal::GetCapturedStderr();
  };
  const auto lines = [](const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // A command repeated at a high rate: one line, every value counted.
  std::string err = encode("rate", 40.0);
  EXPECT_NE(err.find("item 'rate' of bloc class=0x10 id=0x05 value 40000 outside [-32768, 32767]; "
                     "saturated to 32767"),
            std::string::npos)
      << err;
  for (int i = 0; i < 50; ++i) {
    now += std::chrono::milliseconds(10);
    err += encode("rate", 40.0 + i);
  }
  EXPECT_EQ(lines(err), 1u) << err;
  EXPECT_EQ(p->saturatedValueCount(), 51u);
  // Another item has its own line meanwhile.
  EXPECT_EQ(lines(encode("u8", 300.0)), 1u);
  // A period after the first line, the next one tells how many were held back.
  now += AppKalvoProtocol::kSaturationWarningPeriod;
  err = encode("rate", -40.0);
  EXPECT_NE(
      err.find("saturated to -32768 (and 50 more of its values saturated since its last line)"),
      std::string::npos)
      << err;
  now += std::chrono::milliseconds(10);
  EXPECT_TRUE(encode("rate", -40.0).empty());
  EXPECT_EQ(p->saturatedValueCount(), 54u);
}

TEST(BlocCodec, RecursiveDecoderEdges) {
  TempDir dir;
  AppKalvoProtocol p;
  auto layout = [&](const char* type) {
    return p.compileType(TypeRef{SwString(type), SwString()});
  };
  struct Case {
    const char* type;
    std::vector<uint8_t> data;
    bool ok;
    std::string text;  // value text, precision 15
    size_t offset;
  } cases[] = {
      {"int8", bytes({0xFF}), true, "-1", 1},
      {"uint8", bytes({0xFF}), true, "255", 1},
      {"bitfield8", bytes({0xFF}), true, "255", 1},
      {"float32", bytes({0x00, 0x00, 0xC0, 0x3F}), true, "1.5", 4},
      {"string", bytes({0x41, 0x42}), true, "AB", 2},
      {"string", bytes({0x41, 0x00, 0x42}), true, "A", 2},
      {"string", bytes({}), true, "", 0},
      {"uint16", bytes({0x01}), false, "", 0},
  };
  for (const Case& c : cases) {
    SwAny v;
    size_t offset = 0;
    EXPECT_EQ(dl::decodeTypedValueRecursive(*layout(c.type), c.data.data(), c.data.size(), offset,
                                            c.data.size(), v),
              c.ok)
        << c.type;
    if (!c.ok) continue;
    EXPECT_EQ(dl::anyText(v, 15), c.text) << c.type;
    EXPECT_EQ(offset, c.offset) << c.type;
  }
  auto q = load(
      dir,
      oneBloc(
          R"([{"name":"L","type":"List","item":[{"name":"a","type":"u8"},{"name":"b","type":"i16"}]}])"));
  const CompiledTypeLayout* list = q->getBlocDefinition(0x10, 5)->items[0].layout;
  std::vector<uint8_t> seven(7, 1);
  SwAny v;
  size_t offset = 0;
  EXPECT_FALSE(dl::decodeTypedValueRecursive(*list, seven.data(), 7, offset, 7, v));
  offset = 0;
  EXPECT_TRUE(dl::decodeTypedValueRecursive(*list, seven.data(), 7, offset, 0, v));
  EXPECT_TRUE(dl::anyJsonArrayOf(v).empty());
  // A struct member missing from the object fails the encoding; extra members are ignored.
  std::vector<uint8_t> out;
  EXPECT_FALSE(
      dl::encodeTypedValueRecursive(*list, SwAny(json(R"([{"a":1}])").toArray()), out, nullptr));
  out.clear();
  EXPECT_TRUE(dl::encodeTypedValueRecursive(
      *list, SwAny(json(R"([{"a":1,"b":2,"c":3}])").toArray()), out, nullptr));
  EXPECT_EQ(hex(out), "01 02 00");
  out.clear();
  EXPECT_TRUE(dl::encodeTypedValueRecursive(*list, SwAny(SwJsonArray()), out, nullptr));
  EXPECT_TRUE(out.empty());
}

TEST(BlocCodec, ShortAndLongBlocs) {
  TempDir dir;
  auto p = load(dir, oneBloc(R"([{"name":"A","type":"UInt16"},{"name":"B","type":"UInt32"},
      {"name":"C","type":"UInt8"}])",
                             "Status", "S"));
  // C already has a value: a short bloc must not overwrite it with a misaligned byte.
  ASSERT_TRUE(p->setTypedItemValue(0x10, 5, SwString("C"), SwAny(9)));
  auto out = p->decodeTypedBloc(0x10, 5, bytes({0x34, 0x12, 0x77}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(dl::anyU64Of(out.at("A")), 0x1234u);
  EXPECT_EQ(dl::anyU64Of(out.at("B")), 0u);  // no value yet: the type's zero
  EXPECT_EQ(dl::anyU64Of(out.at("C")), 9u);  // kept, not read from byte 2
  out = p->decodeTypedBloc(0x10, 5, bytes({1, 0, 2, 0, 0, 0, 3, 0xEE}));
  EXPECT_EQ(dl::anyU64Of(out.at("A")), 1u);
  EXPECT_EQ(dl::anyU64Of(out.at("B")), 2u);
  EXPECT_EQ(dl::anyU64Of(out.at("C")), 3u);

  auto v = load(dir, oneBloc(R"([{"name":"N","type":"UInt8"},{"name":"S","type":"String"}])"));
  out = v->decodeTypedBloc(0x10, 5, bytes({0x05}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(dl::anyU64Of(out.at("N")), 5u);
  EXPECT_EQ(dl::anyTextValue(out.at("S")), "");
  EXPECT_TRUE(v->decodeTypedBloc(0x10, 5, bytes({})).empty());   // strict: N missing
  EXPECT_TRUE(v->decodeTypedBloc(0x20, 5, bytes({1})).empty());  // unknown bloc

  auto s = load(
      dir,
      oneBloc(
          R"([{"name":"u","type":"UInt16","scaling":0.5},{"name":"b","type":"BitField16","scaling":0.5}])"));
  out = s->decodeTypedBloc(0x10, 5, bytes({0x0A, 0x00, 0x0A, 0x00}));
  EXPECT_DOUBLE_EQ(out.at("u").get<double>(), 5.0);
  EXPECT_EQ(dl::anyU64Of(out.at("b")), 10u);
}

TEST(BlocCodec, EncoderRefusalsAndReqCmdOnDemand) {
  TempDir dir;
  auto p = load(dir, oneBloc(R"([{"name":"L","type":"List","item":{"name":"a","type":"u8"}},
      {"name":"b","type":"bf8"}])"));
  EXPECT_TRUE(p->encodeBlocRaw(0x10, 5, values({{"L", SwAny("[1")}})).raw.empty());
  EXPECT_TRUE(p->encodeBlocRaw(0x10, 5, values({{"L", SwAny("5")}})).raw.empty());
  const auto unknown = p->encodeBlocRaw(0x11, 5, {});
  EXPECT_TRUE(unknown.raw.empty());
  EXPECT_EQ(unknown.classCode, 0x11);
  // Bloc 0x40 of a class is the standard request bloc even when the file does not list it.
  const auto req = p->encodeBlocRaw(0x10, 0x40, values({{"REQID", SwAny("1011")}}));
  EXPECT_EQ(hex(req.raw), "10 40 10 11");
  EXPECT_NE(p->getBlocDefinition(0x10, 0x40), nullptr);
}
