/*
 * Tests the JSON helpers: float text in the shortest form that reads back, and strict parsing that
 * refuses duplicate keys, trailing bytes and deep nesting. It also covers object maps that keep
 * insertion order yet find keys in logarithmic comparisons, and the compact and pretty writers.
 */
#include "vexa/base/json.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexa::json {
namespace {

TEST(F32Text, ShortestFormThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  // For float, plain decimals run from 1e-6 up to below 1e13 and whole values keep ".0"; outside
  // that range an exponent form with no plus sign is used, so 1e12 prints in full and 1e13 as
  // 1e13.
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
  // Double's plain range reaches up to below 1e16 but down only to 1e-5, so 1e-6 already takes the
  // exponent form.
  EXPECT_EQ(f64_text(0.1), "0.1");
  EXPECT_EQ(f64_text(1e15), "1000000000000000.0");
  EXPECT_EQ(f64_text(1e16), "1e16");
  EXPECT_EQ(f64_text(1.25e17), "1.25e17");
  EXPECT_EQ(f64_text(0.00001), "0.00001");
  EXPECT_EQ(f64_text(0.000001), "1e-6");
  EXPECT_EQ(f64_text(0.30000000000000004), "0.30000000000000004");
}

TEST(FromF32, KeepsTheF32Digits) {
  // from_f32 uses the float's own shortest digits, so 0.1f is written 0.1, not as its widened
  // double 0.10000000149011612.
  EXPECT_EQ(compact(Json::array({from_f32(0.1f), from_f32(0.018f), from_f32(2.0f)})),
            "[0.1,0.018,2.0]");
  // NaN has no JSON form and becomes null.
  EXPECT_TRUE(from_f32(std::nanf("")).is_null());
}

TEST(ParseStrict, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_strict(R"({"x":{"b":1,"b":1}})").has_value());
  EXPECT_FALSE(parse_strict(R"([{"c":true},{"d":1,"d":1}])").has_value());
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])").has_value());
  // Each nested object has its own key set, so the same key at every level is allowed.
  EXPECT_TRUE(parse_strict(R"({"a":{"a":{"a":1}}})").has_value());
}

TEST(ParseStrict, WhiteSpaceAroundButNothingElse) {
  EXPECT_TRUE(parse_strict(" \t\r\n{\"a\": 1} \n").has_value());
  EXPECT_FALSE(parse_strict("{\"a\": 1} x").has_value());
  EXPECT_FALSE(parse_strict("{\"a\": 1}}").has_value());
  // A string holding a byte that is not valid UTF-8 is refused.
  EXPECT_FALSE(parse_strict("\"\xff\"").has_value());
  EXPECT_FALSE(parse_strict("").has_value());
  using std::string_literals::operator""s;
  // Trailing NUL bytes count as content, not white space; the s suffix keeps them inside the
  // string's length.
  EXPECT_FALSE(parse_strict("{\"a\": 1}\0"s).has_value());
  EXPECT_FALSE(parse_strict("{\"a\": 1}\n\0\0"s).has_value());
}

TEST(ParseStrict, RefusesNestingPastTheLimitBeforeAnyWriterRecursesIntoIt) {
  const auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
  };
  // kMaxDepth levels are accepted and one more is refused; with objects, the inner {} is the level
  // past the limit.
  EXPECT_TRUE(parse_strict(nested(kMaxDepth, '[', ']')).has_value());
  EXPECT_FALSE(parse_strict(nested(kMaxDepth + 1, '[', ']')).has_value());
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse_strict(objects + "1" + std::string(kMaxDepth, '}')).has_value());
  EXPECT_FALSE(parse_strict(objects + "{}" + std::string(kMaxDepth, '}')).has_value());
  // Deep enough to overflow the stack of a recursive writer if it were accepted.
  const auto refused = parse_strict(nested(100000, '[', ']'));
  ASSERT_FALSE(refused.has_value());
  // The refusal comes with this exact message, and it arrives without recursing through all 100000
  // levels.
  EXPECT_EQ(refused.error(), "nested deeper than 128 levels");
}

TEST(ParseStrict, KeepsKeyOrderAndExactIntegers) {
  // The largest unsigned and smallest signed 64-bit values must come back digit for digit, and the
  // keys keep their written order z, a, m.
  auto parsed = parse_strict(R"({"z":1,"a":18446744073709551615,"m":-9223372036854775808})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(compact(*parsed), R"({"z":1,"a":18446744073709551615,"m":-9223372036854775808})");
}

// A key that counts how often it is compared.
struct CountedKey {
  std::string text;
  static inline std::size_t comparisons = 0;
  friend bool operator==(const CountedKey& a, const CountedKey& b) {
    ++comparisons;
    return a.text == b.text;
  }
  friend bool operator<(const CountedKey& a, const CountedKey& b) {
    ++comparisons;
    return a.text < b.text;
  }
};

// Json's object type with another key and value type.
template <class>
struct ObjectTemplate;
// Matches the four-parameter map template behind Json::object_t and rebinds it to another key and
// value type, so that same map can be measured with a counting key.
template <template <class, class, class, class> class Map, class K, class V, class L, class A>
struct ObjectTemplate<Map<K, V, L, A>> {
  template <class K2, class V2>
  using With = Map<K2, V2, std::less<K2>, std::allocator<std::pair<const K2, V2>>>;
};
using CountedObject = ObjectTemplate<Json::object_t>::With<CountedKey, int>;

TEST(JsonObject, ManyKeysCostLogarithmicComparisonsEachAndKeepTheirOrder) {
  // Building an object key by key (as the reader does), then finding every key: a scan of the
  // list per key would be quadratic, 8 million comparisons here.
  constexpr int kKeys = 4000;
  CountedObject object;
  CountedKey::comparisons = 0;
  // 7919 and 4000 share no factor, so (i * 7919) % 4000 hits each of 0..3999 once in scrambled
  // order; for example i = 1 inserts k3919 with value 1.
  for (int i = 0; i < kKeys; ++i) object[CountedKey{"k" + std::to_string((i * 7919) % kKeys)}] = i;
  for (int i = 0; i < kKeys; ++i) {
    const auto found = object.find(CountedKey{"k" + std::to_string(i)});
    ASSERT_NE(found, object.end());
    // The stored value is the i that inserted the key, so value * 7919 % 4000 gives back the key's
    // number.
    EXPECT_EQ(found->second * 7919 % kKeys, i);
  }
  // 64 comparisons per key is well above log2(4000) ≈ 12, yet far below the thousands a scan of
  // the list would take.
  EXPECT_LT(CountedKey::comparisons, std::size_t{kKeys} * 64);
  ASSERT_EQ(object.size(), std::size_t{kKeys});
  // begin()[i] needs random-access iterators; entries stay in insertion order, so the i-th one
  // holds value i.
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(object.begin()[i].second, i);
}

TEST(JsonObject, LookupsStayRightAcrossErasesAndCopies) {
  // Sizes around the point where an index starts to be kept.
  for (const int size : {3, 15, 16, 17, 40}) {
    SCOPED_TRACE(size);
    Json object = Json::object();
    for (int i = 0; i < size; ++i) object["k" + std::to_string(i)] = i;
    object.erase("k1");
    object.erase(object.find("k0"));
    object["k0"] = -1;  // back, at the end
    Json copy = Json::object({{"other", true}});
    // Swapping the underlying maps hands each object the other's keys; the lookups after it check
    // that each object still finds its own.
    copy.get_ref<Json::object_t&>().swap(object.get_ref<Json::object_t&>());
    EXPECT_EQ(object.at("other"), true);
    std::vector<std::string> order;
    for (const auto& [key, value] : copy.items()) order.push_back(key);
    std::vector<std::string> expected;
    // The expected order is k2 to k(size-1), then k0, added back at the end; k1 is gone.
    for (int i = 2; i < size; ++i) expected.push_back("k" + std::to_string(i));
    expected.push_back("k0");
    EXPECT_EQ(order, expected);
    for (int i = 2; i < size; ++i) EXPECT_EQ(copy.at("k" + std::to_string(i)), i);
    EXPECT_EQ(copy.at("k0"), -1);
    EXPECT_FALSE(copy.contains("k1"));
    EXPECT_EQ(copy.count("k0"), 1U);
  }
}

TEST(ParseStrict, AnObjectWithManyKeysKeepsItsOrderAndRefusesARepeatFarApart) {
  std::string text = "{";
  // Keys are written from k4999 down to k0, so sorted order would differ from written order.
  for (int i = 0; i < 5000; ++i) text += (i == 0 ? "" : ",") + std::string("\"k") + std::to_string(4999 - i) + "\":" + std::to_string(i);
  text += "}";
  const auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(compact(*parsed), text);
  EXPECT_EQ(parsed->at("k0"), 4999);
  // Turns the closing brace into a comma, so one more field repeating the first key, k4999, can be
  // appended.
  text.back() = ',';
  const auto repeated = parse_strict(text + "\"k4999\":0}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "duplicate field `k4999`");
}

TEST(Writers, PrettyLayout) {
  Json value = Json::object();
  value["a"] = true;
  value["empty"] = Json::array();
  value["list"] = Json::array({"x", "y"});
  value["obj"] = Json::object({{"k", nullptr}});
  value["none"] = Json::object();
  // pretty indents two spaces per level, writes ": " after keys, and keeps empty arrays and
  // objects on one line.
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
  // Infinity has no JSON number form and is written as null.
  EXPECT_EQ(compact(Json(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace vexa::json
