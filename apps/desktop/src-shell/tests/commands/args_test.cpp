/*
 * Checks the readers in commands/args that turn JSON command arguments into u32, f32, bool, text,
 * optional text and setting values. Both the accepted values and the exact error texts are
 * checked. check parses each case's text, runs a reader on it and compares the success flag and
 * the text shown renders. The CommandArgs tests then check that a named key's error wraps the
 * reader's reason with the key and the command.
 */
#include "commands/args.h"

#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace vexaro::commands {
namespace {

// The parse result is dereferenced unchecked, so every case text must be valid JSON.
Json json(std::string_view text) { return *vexa::json::parse_strict(text); }

// A value text, and what the reader makes of it: the value's own text, or the reason.
struct ReadCase {
  std::string_view value;
  bool ok;
  // Compared verbatim with shown(), so a float must be written the way f32_text renders it, e.g. 3
  // as "3.0".
  std::string_view result;
};

template <class T>
std::string shown(const vexa::Result<T>& result) {
  if (!result) return result.error();
  if constexpr (std::is_same_v<T, bool>) return *result ? "true" : "false";
  else if constexpr (std::is_same_v<T, float>) return vexa::json::f32_text(*result);
  else if constexpr (std::is_same_v<T, std::string>) return *result;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return result->value_or("<none>");
  else return std::to_string(*result);
}

template <class Reader>
void check(Reader read, std::initializer_list<ReadCase> cases) {
  // Each failed expectation is tagged with the case's input text, so a table row that fails can be
  // found.
  for (const ReadCase& c : cases) {
    const auto result = read(json(c.value));
    EXPECT_EQ(result.has_value(), c.ok) << c.value;
    EXPECT_EQ(shown(result), c.result) << c.value;
  }
}

// 4294967295 is the largest u32 and is taken, one more is refused, and -0 reads as 0. A whole
// number written as 1e3 is still refused as floating point and shown as 1000.0.
TEST(CommandArgs, U32TakesOnlyWholeNumbersInRange) {
  check(read_u32, {
                      {"0", true, "0"},
                      {"1280", true, "1280"},
                      {"4294967295", true, "4294967295"},
                      {"-0", true, "0"},
                      {"4294967296", false, "invalid value: integer `4294967296`, expected u32"},
                      {"18446744073709551615", false,
                       "invalid value: integer `18446744073709551615`, expected u32"},
                      {"-1", false, "invalid value: integer `-1`, expected u32"},
                      {"1280.0", false, "invalid type: floating point `1280.0`, expected u32"},
                      {"1e3", false, "invalid type: floating point `1000.0`, expected u32"},
                      {"0.5", false, "invalid type: floating point `0.5`, expected u32"},
                      {"true", false, "invalid type: boolean `true`, expected u32"},
                      {R"("7")", false, R"(invalid type: string "7", expected u32)"},
                      {"null", false, "invalid type: null, expected u32"},
                      {"[7]", false, "invalid type: sequence, expected u32"},
                      {R"({"id":7})", false, "invalid type: map, expected u32"},
                  });
}

// Any JSON number is taken, even one past u32 range, which rounds to 1.8446744e19 in f32;
// number-like strings are not converted.
TEST(CommandArgs, NumberTakesAnyJsonNumberAsF32) {
  check(read_f32, {
                      {"3", true, "3.0"},
                      {"3.5", true, "3.5"},
                      {"-2", true, "-2.0"},
                      {"0.1", true, "0.1"},
                      {"1e3", true, "1000.0"},
                      {"18446744073709551615", true, "1.8446744e19"},
                      {R"("3")", false, R"(invalid type: string "3", expected f32)"},
                      {"null", false, "invalid type: null, expected f32"},
                      {"false", false, "invalid type: boolean `false`, expected f32"},
                  });
}

TEST(CommandArgs, BoolAndTextRefuseOtherKinds) {
  check(read_bool, {
                       {"true", true, "true"},
                       {"false", true, "false"},
                       {R"("x")", false, R"(invalid type: string "x", expected a boolean)"},
                       {"1", false, "invalid type: integer `1`, expected a boolean"},
                       {"null", false, "invalid type: null, expected a boolean"},
                   });
  // Escapes are decoded, so "Cam \"1\"" reads as Cam "1"; numbers of either sign are refused.
  check(read_text, {
                       {R"("")", true, ""},
                       {R"("Cam \"1\"")", true, R"(Cam "1")"},
                       {"5", false, "invalid type: integer `5`, expected a string"},
                       {"-5", false, "invalid type: integer `-5`, expected a string"},
                       {"null", false, "invalid type: null, expected a string"},
                       {"{}", false, "invalid type: map, expected a string"},
                   });
  check(read_optional_text, {
                                {"null", true, "<none>"},
                                {R"("ios")", true, "ios"},
                                {"1", false, "invalid type: integer `1`, expected a string"},
                            });
}

TEST(CommandArgs, ErrorsNameTheKeyTheCommandAndTheReason) {
  // width holds 1280.0, which the u32 reader refuses as a float; the unused key extra does not
  // stop id from being read.
  const CommandArgs args("set_monitor_resolution", R"({"id":3,"width":1280.0,"extra":[1]})");
  EXPECT_EQ(*args.u32("id"), 3u);
  EXPECT_EQ(args.u32("width").error(),
            "invalid args `width` for command `set_monitor_resolution`: invalid type: floating "
            "point `1280.0`, expected u32");
  // A missing key has its own reason, which names the command and the key once more inside the
  // wrapped message.
  EXPECT_EQ(args.u32("height").error(),
            "invalid args `height` for command `set_monitor_resolution`: command "
            "set_monitor_resolution missing required key height");
}

TEST(CommandArgs, KeysMatchExactly) {
  // Keys are neither case-folded nor trimmed, so neither "Compact" nor "compact " is found for
  // "compact".
  const CommandArgs args("set_compact", R"({"Compact":true,"compact ":true})");
  EXPECT_FALSE(args.boolean("compact"));
}

TEST(CommandArgs, AMissingOptionalTextIsNone) {
  const CommandArgs empty("pcvr_start", "{}");
  // An absent key succeeds with no value, but a present key of the wrong type is an error.
  EXPECT_EQ(*empty.optional_text("phone"), std::nullopt);
  const CommandArgs wrong("pcvr_start", R"({"phone":1})");
  EXPECT_EQ(wrong.optional_text("phone").error(),
            "invalid args `phone` for command `pcvr_start`: invalid type: integer `1`, expected "
            "a string");
}

TEST(CommandArgs, SettingIsReadBySettingsRules) {
  const CommandArgs good("set_setting", R"({"setting":{"follow":true}})");
  const auto setting = good.setting("setting");
  ASSERT_TRUE(setting);
  ASSERT_TRUE(std::holds_alternative<settings::Follow>(*setting));
  EXPECT_TRUE(std::get<settings::Follow>(*setting).value);

  // Each refused input, whether a null or mistyped value, a bare string, two keys or an empty map,
  // must fail with an error that starts by naming the key and the command.
  for (const std::string_view refused :
       {R"({"setting":{"anchor":null}})", R"({"setting":{"menuBar":1}})",
        R"({"setting":"menuBar"})", R"({"setting":{"menuBar":true,"follow":true}})",
        R"({"setting":{}})"}) {
    const auto result = CommandArgs("set_setting", refused).setting("setting");
    ASSERT_FALSE(result) << refused;
    EXPECT_TRUE(result.error().starts_with("invalid args `setting` for command `set_setting`: "))
        << result.error();
  }
}

}  // namespace
}  // namespace vexaro::commands
