// ROS parameter values held in the variant: text forms and numeric reads through the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "SwAny.h"
#include "node_utility/ParameterValueSwAny.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"

using rcl_interfaces::msg::ParameterType;
using rcl_interfaces::msg::ParameterValue;

namespace {

// Wraps ROS parameter values in SwAny and checks the texts, numbers and booleans read from them,
// and the parameter values that plain ones turn into. The pv helpers set the type tag and the one
// field that goes with it; pv alone leaves the value fields at their defaults, which serves for
// the empty array and the unset value. The conversions come from rules in a registry that belongs
// to SwAny and not to a single object, so the suite registers them once before its first test.
ParameterValue pv(std::uint8_t type) {
  ParameterValue v;
  v.type = type;
  return v;
}
ParameterValue pvBool(bool b) {
  auto v = pv(ParameterType::PARAMETER_BOOL);
  v.bool_value = b;
  return v;
}
ParameterValue pvInt(std::int64_t i) {
  auto v = pv(ParameterType::PARAMETER_INTEGER);
  v.integer_value = i;
  return v;
}
ParameterValue pvDouble(double d) {
  auto v = pv(ParameterType::PARAMETER_DOUBLE);
  v.double_value = d;
  return v;
}
ParameterValue pvString(const std::string& s) {
  auto v = pv(ParameterType::PARAMETER_STRING);
  v.string_value = s;
  return v;
}

std::string text(const ParameterValue& v) {
  return SwAny::from(v).toString();
}
// Reads through convert because toInt ends at 2147483647, while a 64-bit long can show 3000000000
// whole.
long toLong(const ParameterValue& v) {
  return SwAny::from(v).convert(SwAny::typeNameOf<long>()).get<long>();
}

// A test written with plain TEST would not trigger the set-up below and could run before the rules
// exist.
class ParameterValueAny : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_utility::registerParameterValueSwAny(); }
};

}  // namespace

// The suite set-up has registered the rules already, so the call here is a repeat and must not add
// any.
TEST_F(ParameterValueAny, RegistrationHappensOnce) {
  const auto before = SwAny::getConversionRules()[SwAny::typeNameOf<ParameterValue>()].size();
  node_utility::registerParameterValueSwAny();
  EXPECT_EQ(SwAny::getConversionRules()[SwAny::typeNameOf<ParameterValue>()].size(), before);
  EXPECT_TRUE(SwAny::isSerializable(SwAny::typeNameOf<ParameterValue>()));
}

TEST_F(ParameterValueAny, TextForms) {
  auto boolArray = pv(ParameterType::PARAMETER_BOOL_ARRAY);
  boolArray.bool_array_value = {true, false};
  auto doubleArray = pv(ParameterType::PARAMETER_DOUBLE_ARRAY);
  // Doubles in an array get six significant digits, so 1234567.0 becomes 1.23457e+06, whereas a
  // single double gets six decimals.
  doubleArray.double_array_value = {0.1, 1234567.0};
  auto stringArray = pv(ParameterType::PARAMETER_STRING_ARRAY);
  stringArray.string_array_value = {"a\"b", "c"};
  auto bytes = pv(ParameterType::PARAMETER_BYTE_ARRAY);
  // The zero byte must survive in the text. The expected string is built with an explicit length
  // of 3, because a plain literal would end after the A.
  bytes.byte_array_value = {0x41, 0x00, 0x42};
  // Booleans are written as 1 and 0, alone or in an array. With six fixed decimals 0.0000001 comes
  // out as "0.000000", and an unset value gives empty text.
  const struct {
    ParameterValue value;
    std::string expected;
  } cases[] = {{pvBool(true), "1"},
               {pvInt(-3), "-3"},
               {pvDouble(1.5), "1.500000"},
               {pvDouble(0.0000001), "0.000000"},
               {boolArray, "[1,0]"},
               {pv(ParameterType::PARAMETER_INTEGER_ARRAY), "[]"},
               {doubleArray, "[0.1,1.23457e+06]"},
               {stringArray, "[\"a\"b\",\"c\"]"},
               {bytes, std::string("A\0B", 3)},
               {pv(ParameterType::PARAMETER_NOT_SET), ""},
               {pvString("x y"), "x y"}};
  for (const auto& c : cases) EXPECT_EQ(text(c.value), c.expected) << c.expected;
}

// Text becomes a STRING parameter even when it consists of digits; its type is not guessed from
// the content.
TEST_F(ParameterValueAny, TextReadsAsStringValue) {
  const SwAny held(SwString("42"));
  const ParameterValue v = held.convert(SwAny::typeNameOf<ParameterValue>()).get<ParameterValue>();
  EXPECT_EQ(v.type, ParameterType::PARAMETER_STRING);
  EXPECT_EQ(v.string_value, "42");
  EXPECT_EQ(text(v), "42");
}

TEST_F(ParameterValueAny, StringsToNumbersAndBooleans) {
  for (const char* t : {"TRUE", "True", "1"}) EXPECT_TRUE(SwAny::from(pvString(t)).toBool()) << t;
  // These give false without an error: "yes" and "on" are not taken as true, and a leading blank
  // spoils " true".
  for (const char* f : {"yes", "on", "0", "false", " true"})
    EXPECT_FALSE(SwAny::from(pvString(f)).toBool()) << f;
  // A leading blank is skipped, but a character left over at the end makes the whole text 0, as in
  // "42 " or "0x10". A number outside the range of int stops at the nearer limit.
  const struct {
    const char* text;
    int expected;
  } ints[] = {{"42", 42},
              {" 42", 42},
              {"42 ", 0},
              {"0x10", 0},
              {"", 0},
              {"3000000000", 2147483647},
              {"-3000000000", -2147483647 - 1}};
  for (const auto& c : ints) EXPECT_EQ(SwAny::from(pvString(c.text)).toInt(), c.expected) << c.text;
  // The limit depends on the type asked for: the text that stops at 2147483647 as int keeps its
  // value as long.
  EXPECT_EQ(toLong(pvString("3000000000")), 3000000000L);
  // A text too large for a double gives 0 and not infinity. Hexadecimal is read here, unlike for
  // int: 0x1p4 is 1 times 2^4, so 16.
  const struct {
    const char* text;
    double expected;
  } doubles[] = {{"1.5", 1.5}, {"1.5x", 0}, {"1e400", 0}, {"0x1p4", 16}};
  for (const auto& c : doubles)
    EXPECT_EQ(SwAny::from(pvString(c.text)).toDouble(), c.expected) << c.text;
}

TEST_F(ParameterValueAny, NumbersAcrossKinds) {
  // The fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2, not -3.
  EXPECT_EQ(SwAny::from(pvDouble(2.9)).toInt(), 2);
  EXPECT_EQ(SwAny::from(pvDouble(-2.9)).toInt(), -2);
  EXPECT_EQ(SwAny::from(pvDouble(1e10)).toInt(), 2147483647);
  // NaN and the infinities give 0, while a finite number that is too large stops at the limit.
  EXPECT_EQ(SwAny::from(pvDouble(std::nan(""))).toInt(), 0);
  EXPECT_EQ(SwAny::from(pvDouble(-INFINITY)).toInt(), 0);
  // 1e19 lies above the largest 64-bit integer, about 9.22e18.
  EXPECT_EQ(toLong(pvDouble(1e19)), std::numeric_limits<long>::max());
  EXPECT_EQ(SwAny::from(pvInt(5000000000)).toInt(), 2147483647);
  EXPECT_EQ(SwAny::from(pvInt(5000000000)).toFloat(), 5e9f);
  EXPECT_EQ(SwAny::from(pvDouble(1e300)).toFloat(), std::numeric_limits<float>::max());
  // lowest() is the most negative float; min() would be the smallest positive normal one.
  EXPECT_EQ(SwAny::from(pvDouble(-1e300)).toFloat(), std::numeric_limits<float>::lowest());
  // NaN is not equal to zero and so counts as true.
  EXPECT_TRUE(SwAny::from(pvDouble(std::nan(""))).toBool());
  auto ints = pv(ParameterType::PARAMETER_INTEGER_ARRAY);
  // An array with one element is not read as that element: it gives 0 and false.
  ints.integer_array_value = {7};
  EXPECT_EQ(SwAny::from(ints).toInt(), 0);
  EXPECT_FALSE(SwAny::from(ints).toBool());
  EXPECT_EQ(SwAny::from(pv(ParameterType::PARAMETER_NOT_SET)).toDouble(), 0.0);
}

TEST_F(ParameterValueAny, NumbersBecomeParameterValues) {
  const std::string target = SwAny::typeNameOf<ParameterValue>();
  const ParameterValue i = SwAny(7).convert(target).get<ParameterValue>();
  EXPECT_EQ(i.type, ParameterType::PARAMETER_INTEGER);
  EXPECT_EQ(i.integer_value, 7);
  // 0.5 has an exact binary form, so widening the float to double allows an exact comparison.
  const ParameterValue f = SwAny(0.5f).convert(target).get<ParameterValue>();
  EXPECT_EQ(f.type, ParameterType::PARAMETER_DOUBLE);
  EXPECT_EQ(f.double_value, 0.5);
  const ParameterValue b = SwAny(false).convert(target).get<ParameterValue>();
  EXPECT_EQ(b.type, ParameterType::PARAMETER_BOOL);
  EXPECT_FALSE(b.bool_value);
}

// Values of different kinds are equal when their texts are: true and the integer 1 both read "1".
// The double 1.0 reads "1.000000", so the string has to spell out the decimals.
TEST_F(ParameterValueAny, HeldValuesCompareByText) {
  EXPECT_TRUE(SwAny::from(pvBool(true)) == SwAny::from(pvInt(1)));
  EXPECT_TRUE(SwAny::from(pvInt(1)) == SwAny::from(pvString("1")));
  EXPECT_TRUE(SwAny::from(pvDouble(1.0)) == SwAny::from(pvString("1.000000")));
  EXPECT_TRUE(SwAny::from(pvInt(5)) == SwAny(SwString("5")));
  EXPECT_FALSE(SwAny::from(pvInt(5)) == SwAny::from(pvInt(6)));
}
