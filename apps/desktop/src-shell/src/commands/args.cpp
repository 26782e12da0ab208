/*
 * Turns the page's argument text into typed values and every rejection into one fixed message
 * shape. The free readers check one JSON value of one kind and give an "invalid type" or "invalid
 * value" reason that names what arrived. CommandArgs parses the text once, looks up keys and wraps
 * each reason with the key and command name. Required keys fail when absent, while optional_text
 * treats an absent key like null.
 */
#include "commands/args.h"

#include <limits>

#include <fmt/format.h>

namespace vexaro::commands {
namespace {

// How the reader names a value it did not expect.
std::string unexpected(const Json& value) {
  // Example: 1280.0 gives "floating point `1280.0`" and a string gives "string" followed by its
  // quoted text. Arrays and objects are named only by kind, never by content.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", vexa::json::f64_text(value.get<double>()));
    case Json::value_t::string: {
      std::string out = "string ";
      vexa::json::append_quoted(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return vexa::fail("invalid type: {}, expected {}", unexpected(value), expected);
}

std::unexpected<std::string> invalid_value(const Json& value, std::string_view expected) {
  return vexa::fail("invalid value: {}, expected {}", unexpected(value), expected);
}

}  // namespace

vexa::Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

vexa::Result<std::uint32_t> read_u32(const Json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    // Unsigned values above 4294967295 are an invalid value, not an invalid type: 4294967296 gives
    // "invalid value: integer `4294967296`, expected u32".
    if (value.get<std::uint64_t>() > kMax) return invalid_value(value, "u32");
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  // Text with a minus sign lands here, so -1 is refused while -0 reads as 0 and passes.
  if (value.is_number_integer()) {
    // The reader keeps a value written with a minus sign as signed, "-0" included.
    const std::int64_t signed_value = value.get<std::int64_t>();
    if (signed_value < 0 || static_cast<std::uint64_t>(signed_value) > kMax)
      return invalid_value(value, "u32");
    return static_cast<std::uint32_t>(signed_value);
  }
  // Floats, strings and every other kind are a type error, so 1280.0 is refused here even though
  // it is whole.
  return invalid_type(value, "u32");
}

vexa::Result<float> read_f32(const Json& value) {
  if (!value.is_number()) return invalid_type(value, "f32");
  // Integers and floats alike are read as double and then narrowed to float with no range check.
  return static_cast<float>(value.get<double>());
}

vexa::Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

vexa::Result<std::optional<std::string>> read_optional_text(const Json& value) {
  // null is accepted before the string check, so only values that are neither null nor a string
  // fail.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Starts as an empty object so that when parsing fails or yields an array, string or number, every
// lookup finds nothing.
CommandArgs::CommandArgs(std::string_view command, std::string_view args_json)
    : command_(command),
      args_(Json::object()) {
  // The page's text: nesting past the reader's limit is refused like any text that is no object.
  if (auto parsed = vexa::json::parse_strict(args_json); parsed && parsed->is_object()) args_ = std::move(*parsed);
}

const Json* CommandArgs::find(std::string_view key) const {
  const auto found = args_.find(key);
  return found == args_.end() ? nullptr : &*found;
}

std::unexpected<std::string> CommandArgs::invalid(std::string_view key,
                                                  std::string_view reason) const {
  return vexa::fail("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

template <class T, class Reader>
vexa::Result<T> CommandArgs::required(std::string_view key, Reader read) const {
  const Json* value = find(key);
  if (value == nullptr)
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  auto result = read(*value);
  if (!result) return invalid(key, result.error());
  return std::move(*result);
}

vexa::Result<bool> CommandArgs::boolean(std::string_view key) const {
  return required<bool>(key, read_bool);
}

vexa::Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  return required<std::uint32_t>(key, read_u32);
}

vexa::Result<float> CommandArgs::number(std::string_view key) const {
  return required<float>(key, read_f32);
}

vexa::Result<std::string> CommandArgs::text(std::string_view key) const {
  return required<std::string>(key, read_text);
}

vexa::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::optional<std::string>();
  auto result = read_optional_text(*value);
  if (!result) return invalid(key, result.error());
  return std::move(*result);
}

vexa::Result<settings::Setting> CommandArgs::setting(std::string_view key) const {
  // The value is re-serialized to compact text because the settings deserializer takes text. Its
  // error is then wrapped like any reader's reason.
  return required<settings::Setting>(key, [](const Json& value) {
    return settings::deserialize_setting(vexa::json::compact(value));
  });
}

}  // namespace vexaro::commands
