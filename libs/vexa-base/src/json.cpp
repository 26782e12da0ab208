/*
 * Reads and writes JSON under its own rules. parse_strict wraps the library's parser with a
 * callback that rejects nesting past kMaxDepth and repeated keys within one object, and returns
 * those and the library's own errors as failed Results. compact and pretty walk a value through
 * write, which prints floats in their shortest round-trip form through f64_text and writes
 * non-finite numbers and binary values as null.
 */
#include "vexa/base/json.h"

#include "vexa/base/decimal.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace vexa::json {
namespace {

// Thrown from the parse callback to stop the parse at the first repeated key and carry that key to
// the error message.
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// Lays out the digits of a shortest round-trip form. `digits` has no leading zeros and `exponent`
// is the power of ten of its last digit. Plain notation is used while the decimal point lies
// within `max_int_digits` digits of the front or a few places behind it.
std::string layout(bool negative, std::string_view digits, int exponent, int max_int_digits,
                   int min_fraction_exponent) {
  const int length = static_cast<int>(digits.size());
  // Traced for 1234.5: digits "12345" with exponent -1 give kk 4, so the second branch prints
  // "1234.5"; 100.0 is "1" with exponent 2, kk 3, and takes the first branch as "100.0".
  const int kk = length + exponent;  // 10^(kk-1) <= |v| < 10^kk
  std::string out;
  if (negative) out.push_back('-');
  if (exponent >= 0 && kk <= max_int_digits) {
    out.append(digits);
    out.append(static_cast<size_t>(exponent), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits.substr(0, static_cast<size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(kk)));
  } else if (kk > min_fraction_exponent && kk <= 0) {
    // With f64_text's -5, 0.001 (digits "1", exponent -3, kk -2) prints "0.001", while 1e-7 (kk
    // -6) falls through to "1e-7".
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    // The exponent printed is that of the first digit, so 1e20 (digits "1", kk 21, over 16) prints
    // "1e20".
    out.append(std::to_string(kk - 1));
  }
  return out;
}

template <class F>
std::string float_text(F value, int max_int_digits, int min_fraction_exponent) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const bool negative = std::signbit(value);
  // Zero is handled here because shortest_digits drops the sign, which for zero survives only in
  // signbit.
  if (value == 0) return negative ? "-0.0" : "0.0";
  const ShortestDigits shortest = shortest_digits(value);
  const std::string& digits = shortest.digits;
  // shortest_digits gives the power of the first digit; subtracting the other digits' count moves
  // it to the last digit, as layout expects: "12345" with 3 becomes -1.
  const int exponent = shortest.exponent - static_cast<int>(digits.size()) + 1;
  return layout(negative, digits, exponent, max_int_digits, min_fraction_exponent);
}

void append_number(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      out.append(std::to_string(value.get<std::int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(value.get<std::uint64_t>()));
      return;
    default: {
      const double v = value.get<double>();
      // JSON has no NaN or infinity, so such values are written as null rather than as f64_text's
      // "NaN" or "inf".
      out.append(std::isfinite(v) ? f64_text(v) : "null");
      return;
    }
  }
}

void write(std::string& out, const Json& value, int indent, int depth) {
  // A negative indent means compact output: no line breaks and no space after colons.
  const auto newline = [&](int level) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, value);
      return;
    case Json::value_t::array: {
      // Empty containers skip the newlines, so pretty output shows [] and {} on one line.
      if (value.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        append_quoted(out, key);
        out.append(indent < 0 ? ":" : ": ");
        write(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out.append("null");
      return;
  }
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // One set of seen keys for each object still open, innermost last; the key event checks the last
  // set.
  std::vector<std::set<std::string>> open_objects;
  // The reader stops at the first NUL as if the text ended there; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return fail_text("a NUL byte in the text");
  const Json::parser_callback_t check_keys = [&](int depth, Json::parse_event_t event,
                                                 Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // Arrays and objects both count toward depth, and the throw ends the library's parse.
        if (depth >= kMaxDepth) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check_keys);
  } catch (const TooDeep&) {
    return fail("nested deeper than {} levels", kMaxDepth);
  } catch (const DuplicateKey& duplicate) {
    return fail("duplicate field `{}`", duplicate.key);
  } catch (const Json::exception& error) {
    return fail_text(error.what());
  }
}

std::string f32_text(float value) { return float_text(value, 13, -6); }
std::string f64_text(double value) { return float_text(value, 16, -5); }

Json from_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Goes through the float's shortest text so the double holds the short decimal: 0.1f becomes
  // 0.1, not the float's exact value widened.
  return std::strtod(f32_text(value).c_str(), nullptr);
}

Json from_f64(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string compact(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string pretty(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace vexa::json
