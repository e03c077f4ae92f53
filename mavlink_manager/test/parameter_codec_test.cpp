// The extended-parameter value codec: normalising, encoding, decoding and the loose parsers, as
// tables of (input, expected) rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mavlink_manager/parameter_codec.hpp"

namespace {

using namespace mavlink_manager::cam;

// The struct starts zeroed, so the bytes after the given ones are 0. The loop does not compare the
// list with the field, so a list must be no longer than param_value.
mavlink_param_ext_set_t setWith(std::initializer_list<uint8_t> bytes) {
  mavlink_param_ext_set_t s{};
  size_t i = 0;
  for (uint8_t b : bytes) {
    s.param_value[i++] = static_cast<char>(b);
  }
  return s;
}

mavlink_param_ext_set_t setWithText(const std::string& text) {
  mavlink_param_ext_set_t s{};
  // The terminating zero comes from the zeroed struct. Text that fills param_value exactly leaves
  // none, and longer text is cut to the field.
  std::memcpy(s.param_value, text.data(), std::min(text.size(), sizeof s.param_value));
  return s;
}

// Blanks are trimmed and a number is rounded if the integer type can hold the result: " 7.6 "
// becomes 8. Text that is no number, or a number out of range such as 255.5 for uint8, comes back
// trimmed but otherwise as written. REAL32 is reformatted to six significant digits.
TEST(ParamValueCodec, Normalize) {
  const struct {
    uint32_t type;
    const char* in;
    const char* out;
  } rows[] = {
      {PARAM_EXT_UINT8, " 7.6 ", "8"},
      {PARAM_EXT_UINT8, "255.5", "255.5"},  // rounds to 256: out of range, unchanged
      {PARAM_EXT_UINT8, "-0.4", "0"},
      {PARAM_EXT_UINT8, "true", "true"},
      {PARAM_EXT_UINT8, "0x10", "16"},
      {PARAM_EXT_INT8, "-128", "-128"},
      {PARAM_EXT_INT8, "128", "128"},
      {PARAM_EXT_INT16, "-2.5", "-3"},  // half away from zero
      {PARAM_EXT_UINT32, "4294967295", "4294967295"},
      {PARAM_EXT_INT64, "1e300", "1e300"},  // never converted: beyond the int64 range
      {PARAM_EXT_INT64, "-1e300", "-1e300"},
      {PARAM_EXT_UINT64, "-1", "-1"},
      {PARAM_EXT_INT32, "nan", "nan"},
      {PARAM_EXT_INT32, "inf", "inf"},
      {PARAM_EXT_INT32, "abc", "abc"},
      {PARAM_EXT_INT32, "1e999", "1"},  // beyond the double range: the integer prefix
      {PARAM_EXT_REAL32, "3.14159265", "3.14159"},
      {PARAM_EXT_REAL64, "3.14159265", "3.14159265"},
      {PARAM_EXT_REAL32, "1e20", "1e+20"},
      {PARAM_EXT_REAL32, "nan", "nan"},
      {PARAM_EXT_CUSTOM, "  text  ", "text"},
      {0, " x ", "x"},
      {12, "5", "5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.in) + " as type " + std::to_string(row.type));
    EXPECT_EQ(ParamValueCodec::normalizeForType(row.type, row.in), row.out);
  }
}

// Integers are stored least significant byte first: 513 is 2 * 256 + 1, so uint16 gives 01 02.
// 1e39 is beyond float, whose largest value is about 3.4e38, but fits a double.
TEST(ParamValueCodec, EncodeAndDecode) {
  const struct {
    uint32_t type;
    const char* in;
    bool ok;
    std::vector<uint8_t> bytes;  // the leading bytes; the rest must be zero
  } rows[] = {
      {PARAM_EXT_UINT8, "True", true, {0x01}},
      {PARAM_EXT_UINT8, "256", false, {}},
      {PARAM_EXT_UINT8, "1e300", false, {}},
      {PARAM_EXT_UINT16, "513", true, {0x01, 0x02}},
      {PARAM_EXT_UINT16, "-1", false, {}},
      {PARAM_EXT_INT8, "-1", true, {0xFF}},
      {PARAM_EXT_INT16, "-2", true, {0xFE, 0xFF}},
      {PARAM_EXT_INT32, "2147483648", false, {}},
      {PARAM_EXT_UINT32, "0x1F", true, {0x1F, 0, 0, 0}},
      {PARAM_EXT_INT64, "-1", true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {PARAM_EXT_REAL32, "1e39", false, {}},
      {PARAM_EXT_REAL32, "1.5", true, {0x00, 0x00, 0xC0, 0x3F}},
      {PARAM_EXT_REAL64, "1e39", true, {}},
      {PARAM_EXT_REAL64, "inf", false, {}},
      {PARAM_EXT_CUSTOM, " ab ", true, {' ', 'a', 'b', ' '}},
      {13, "1", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.in) + " as type " + std::to_string(row.type));
    uint8_t buffer[kParamValueBytes];
    // The fill makes untouched bytes visible. encode has to clear the rest of the buffer itself,
    // also when it returns false, since failed rows list no bytes and so expect zeros throughout.
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(ParamValueCodec::encode(row.type, row.in, buffer, sizeof buffer), row.ok);
    // The double is compared as a number and its row lists no bytes; without the continue, the
    // byte loop would expect zeros.
    if (row.type == PARAM_EXT_REAL64 && row.ok) {
      double d = 0;
      std::memcpy(&d, buffer, sizeof d);
      EXPECT_EQ(d, 1e39);
      continue;
    }
    for (size_t i = 0; i < sizeof buffer; ++i) {
      const uint8_t expected = i < row.bytes.size() ? row.bytes[i] : 0;
      ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
  }
  // A short buffer takes what fits and one terminating zero.
  uint8_t four[4] = {1, 1, 1, 1};
  EXPECT_TRUE(ParamValueCodec::encode(PARAM_EXT_CUSTOM, "abcdef", four, sizeof four));
  // The length 4 is needed on both sides: without it the strings would end at the zero and the
  // terminator in four[3] would go unchecked.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), std::string("abc\0", 4));
  EXPECT_FALSE(ParamValueCodec::encode(PARAM_EXT_UINT8, "1", nullptr, 128));

  // The type alone decides how bytes are read: FE FF is 65534 for uint16 and 65534 - 65536 = -2
  // for int16. Infinity and custom text have no decoded number and give nullopt.
  const struct {
    uint32_t type;
    mavlink_param_ext_set_t set;
    std::optional<std::string> text;
  } decoded[] = {
      {PARAM_EXT_REAL32, setWith({0x00, 0x00, 0xC0, 0x3F}), "1.500000"},
      {PARAM_EXT_REAL32, setWith({0x00, 0x00, 0x80, 0x7F}), std::nullopt},  // +inf
      {PARAM_EXT_INT16, setWith({0xFE, 0xFF}), "-2"},
      {PARAM_EXT_UINT16, setWith({0xFE, 0xFF}), "65534"},
      {PARAM_EXT_INT8, setWith({0xFF}), "-1"},
      {PARAM_EXT_UINT64, setWith({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "18446744073709551615"},
      {PARAM_EXT_CUSTOM, setWithText("abc"), std::nullopt},
  };
  for (const auto& row : decoded) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(ParamValueCodec::decode(row.set, row.type), row.text);
  }
  // The length 8 takes in the zero and the "zz" behind it. The text still ends at the zero, and
  // its outer blanks are dropped.
  const auto custom = ParamExtUnion::fromBuffer(PARAM_EXT_CUSTOM, " abc \0zz", 8);
  EXPECT_EQ(custom.toString(), "abc");
  // A null buffer reads as zero, although the length says 5.
  EXPECT_EQ(ParamExtUnion::fromBuffer(PARAM_EXT_UINT8, nullptr, 5).toString(), "0");
  EXPECT_FALSE(ParamExtUnion::fromString(PARAM_EXT_UINT8, "300").has_value());
  EXPECT_EQ(ParamExtUnion::fromString(PARAM_EXT_UINT16, "513")->toString(), "513");
}

TEST(ParamValueCodec, LooseParsers) {
  // The prefix picks the base: 0x1F is hexadecimal 31 and 010 is octal 8. Of the decimal forms, .0
  // passes because its value is whole, while 1.5 does not.
  EXPECT_EQ(ParamValueCodec::parseInt64("0x1F"), 31);
  EXPECT_EQ(ParamValueCodec::parseInt64("010"), 8);
  EXPECT_EQ(ParamValueCodec::parseInt64("1.5"), std::nullopt);
  EXPECT_EQ(ParamValueCodec::parseInt64("12abc"), std::nullopt);
  EXPECT_EQ(ParamValueCodec::parseInt64(".0"), 0);
  EXPECT_EQ(ParamValueCodec::parseInt64("99999999999999999999"), std::nullopt);  // 1e20: no int64
  EXPECT_EQ(ParamValueCodec::parseInt64("1e300"), std::nullopt);
  EXPECT_EQ(ParamValueCodec::parseInt64("  "), std::nullopt);
  // Plain -1 wraps to 2^64 - 1, but a negative number in decimal form is refused.
  EXPECT_EQ(ParamValueCodec::parseUint64("-1"), 18446744073709551615ULL);
  EXPECT_EQ(ParamValueCodec::parseUint64("-2.0e0"), std::nullopt);
  EXPECT_EQ(ParamValueCodec::parseBool(" FALSE "), false);
  EXPECT_EQ(ParamValueCodec::parseBool("yes"), std::nullopt);
  EXPECT_EQ(ParamValueCodec::parseBool("1"), true);
  // parseDouble takes the leading number and ignores what follows, where parseInt64 rejects
  // trailing text.
  EXPECT_EQ(ParamValueCodec::parseDouble("2.5abc"), 2.5);
  EXPECT_TRUE(std::isnan(*ParamValueCodec::parseDouble("nan")));
  EXPECT_EQ(ParamValueCodec::parseDouble("1e999"), std::nullopt);
  EXPECT_EQ(ParamValueCodec::formatFloat(1.5, 6), "1.500000");
  EXPECT_EQ(ParamValueCodec::trimWhitespace("\t a b\r\n"), "a b");
  // A vertical tab is not among the trimmed characters, so trimming stops there and the blank
  // behind it stays.
  EXPECT_EQ(ParamValueCodec::trimWhitespace("\v x"), "\v x");

  std::vector<std::string> logs;
  const auto log = [&logs](const std::string& line) { logs.push_back(line); };
  // Here int8 and int16 come out unsigned, FF as 255 and FE FF as 65534, unlike decode, which
  // gives -1 and -2. Four FF bytes as int32 stay -1.
  EXPECT_EQ(ParamValueCodec::decodeIntForCommand(setWith({0xFF}), PARAM_EXT_INT8, log), 255);
  EXPECT_EQ(ParamValueCodec::decodeIntForCommand(setWith({0xFE, 0xFF}), PARAM_EXT_INT16, log),
            65534);
  EXPECT_EQ(
      ParamValueCodec::decodeIntForCommand(setWith({0xFF, 0xFF, 0xFF, 0xFF}), PARAM_EXT_INT32, log),
      -1);
  EXPECT_EQ(ParamValueCodec::decodeIntForCommand(setWithText("12abc"), PARAM_EXT_CUSTOM, log), 12);
  // Empty text gives 0 without a log line, while "abc" gives the same 0 with one. The check that
  // logs is empty must therefore stand between the two.
  EXPECT_EQ(ParamValueCodec::decodeIntForCommand(setWithText(""), PARAM_EXT_CUSTOM, log), 0);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(ParamValueCodec::decodeIntForCommand(setWithText("abc"), PARAM_EXT_CUSTOM, log), 0);
  EXPECT_EQ(ParamValueCodec::decodeIntForCommand(setWithText("99999999999"), PARAM_EXT_REAL64, log),
            0);
  EXPECT_EQ(logs, (std::vector<std::string>{"PARAM_EXT_SET: invalid value format for type 11",
                                            "PARAM_EXT_SET: invalid value format for type 10"}));
}

}  // namespace
