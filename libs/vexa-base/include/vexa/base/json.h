#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vexa/base/json_object.h"
#include "vexa/base/result.h"

// JSON as this program writes it: keys keep their insertion order, floats in their shortest exact
// text, compact or pretty with a two-space indent.
namespace vexa::json {

using Json = nlohmann::basic_json<ObjectMap>;

// Deepest nesting of arrays and objects that the reader accepts: the writers recurse, and what
// this program stores or receives never comes near it.
inline constexpr int kMaxDepth = 128;

// Parses one JSON value with white space around it. Refuses trailing text (a NUL byte too),
// invalid UTF-8, nesting deeper than kMaxDepth and any object that repeats a key. The error is
// the reader's reason.
[[nodiscard]] Result<Json> parse_strict(std::string_view text);

// Shortest decimal text that reads back as the same value. Whole numbers keep ".0"; very large and
// very small magnitudes use an exponent ("1e20", "1.5e-7"). Not finite: "NaN", "inf", "-inf".
[[nodiscard]] std::string f32_text(float value);
[[nodiscard]] std::string f64_text(double value);

// A JSON number for an f32 field: the double whose shortest text equals the f32's shortest text,
// so that 0.1f is written "0.1". A value that is not finite becomes null.
[[nodiscard]] Json from_f32(float value);
// A JSON number for an f64 field; null when not finite.
[[nodiscard]] Json from_f64(double value);

// Writers. Floats use f64_text; a float that is not finite is written null. Strings escape only
// '"', '\\' and control characters; other text stays UTF-8 as it is.
[[nodiscard]] std::string compact(const Json& value);
// Two blanks per level, ": " after keys, "[]" and "{}" for empty containers, no final line break.
[[nodiscard]] std::string pretty(const Json& value);

// Appends `text` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view text);

}  // namespace vexa::json
