#include "vexa/base/json.h"

#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vexa::json {
namespace {

TEST(F32Text, ShortestFormThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  constexpr auto kCases = std::to_array<Case>({
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {0.018f, "0.018"},
      {0.04054054f, "0.04054054"},
      {57.0f, "57.0"},
      {1234567.0f, "1234567.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e20f, "1.5e20"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  });
  for (const auto& c : kCases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

TEST(F64Text, UsesWiderPlainRange) {
  EXPECT_EQ(f64_text(0.1), "0.1");
  EXPECT_EQ(f64_text(1e15), "1000000000000000.0");
  EXPECT_EQ(f64_text(1e16), "1e16");
  EXPECT_EQ(f64_text(1.25e17), "1.25e17");
  EXPECT_EQ(f64_text(0.00001), "0.00001");
  EXPECT_EQ(f64_text(0.000001), "1e-6");
  EXPECT_EQ(f64_text(0.30000000000000004), "0.30000000000000004");
}

TEST(FromF32, KeepsTheF32Digits) {
  EXPECT_EQ(compact(Json::array({from_f32(0.1f), from_f32(0.018f), from_f32(2.0f)})),
            "[0.1,0.018,2.0]");
  EXPECT_TRUE(from_f32(std::nanf("")).is_null());
}

TEST(ParseStrict, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_strict(R"({"x":{"b":1,"b":1}})").has_value());
  EXPECT_FALSE(parse_strict(R"([{"c":true},{"d":1,"d":1}])").has_value());
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])").has_value());
  EXPECT_TRUE(parse_strict(R"({"a":{"a":{"a":1}}})").has_value());
}

TEST(ParseStrict, WhiteSpaceAroundButNothingElse) {
  EXPECT_TRUE(parse_strict(" \t\r\n{\"a\": 1} \n").has_value());
  EXPECT_FALSE(parse_strict("{\"a\": 1} x").has_value());
  EXPECT_FALSE(parse_strict("{\"a\": 1}}").has_value());
  EXPECT_FALSE(parse_strict("\"\xff\"").has_value());
  EXPECT_FALSE(parse_strict("").has_value());
  using std::string_literals::operator""s;
  EXPECT_FALSE(parse_strict("{\"a\": 1}\0"s).has_value());
  EXPECT_FALSE(parse_strict("{\"a\": 1}\n\0\0"s).has_value());
}

TEST(ParseStrict, RefusesNestingPastTheLimitBeforeAnyWriterRecursesIntoIt) {
  const auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
  };
  EXPECT_TRUE(parse_strict(nested(kMaxDepth, '[', ']')).has_value());
  EXPECT_FALSE(parse_strict(nested(kMaxDepth + 1, '[', ']')).has_value());
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse_strict(objects + "1" + std::string(kMaxDepth, '}')).has_value());
  EXPECT_FALSE(parse_strict(objects + "{}" + std::string(kMaxDepth, '}')).has_value());
  // Deep enough to overflow the stack of a recursive writer if it were accepted.
  const auto refused = parse_strict(nested(100000, '[', ']'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "nested deeper than 128 levels");
}

TEST(ParseStrict, KeepsKeyOrderAndExactIntegers) {
  auto parsed = parse_strict(R"({"z":1,"a":18446744073709551615,"m":-9223372036854775808})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(compact(*parsed), R"({"z":1,"a":18446744073709551615,"m":-9223372036854775808})");
}

TEST(Writers, PrettyLayout) {
  Json value = Json::object();
  value["a"] = true;
  value["empty"] = Json::array();
  value["list"] = Json::array({"x", "y"});
  value["obj"] = Json::object({{"k", nullptr}});
  value["none"] = Json::object();
  EXPECT_EQ(pretty(value),
            "{\n"
            "  \"a\": true,\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"k\": null\n"
            "  },\n"
            "  \"none\": {}\n"
            "}");
}

TEST(Writers, EscapesOnlyWhatJsonNeeds) {
  const Json value = std::string("q\"b\\s/\n\t\x01\x7f é");
  EXPECT_EQ(compact(value), "\"q\\\"b\\\\s/\\n\\t\\u0001\x7f é\"");
  EXPECT_EQ(compact(Json(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace vexa::json
