#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "vexa/base/json.h"
#include "vexa/base/result.h"

// Reading the page's command arguments. The readers' reasons are worded as the shell's JSON reader
// words them ("invalid type: floating point `1280.0`, expected u32"), since the page shows them.
namespace vexaro::commands {

using vexa::json::Json;

// One value of a given kind; the error is the reader's reason.
[[nodiscard]] vexa::Result<bool> read_bool(const Json& value);
// 0 to 4294967295 written as an integer: "1280.0", "1e3" and "-1" are refused.
[[nodiscard]] vexa::Result<std::uint32_t> read_u32(const Json& value);
// Any JSON number, narrowed to f32.
[[nodiscard]] vexa::Result<float> read_f32(const Json& value);
[[nodiscard]] vexa::Result<std::string> read_text(const Json& value);
// null is none.
[[nodiscard]] vexa::Result<std::optional<std::string>> read_optional_text(const Json& value);

// Thread: thread-compatible.
// The argument object of one call. Each getter takes one key; its error is the whole reply text:
// "invalid args `{key}` for command `{command}`: {reason}". Keys a command does not ask for are
// never looked at.
class CommandArgs {
 public:
  // Text that is not a JSON object holds no keys, so every required key is missing.
  CommandArgs(std::string_view command, std::string_view args_json);

  [[nodiscard]] vexa::Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] vexa::Result<std::uint32_t> u32(std::string_view key) const;
  [[nodiscard]] vexa::Result<float> number(std::string_view key) const;
  [[nodiscard]] vexa::Result<std::string> text(std::string_view key) const;
  // A missing key is none, like null.
  [[nodiscard]] vexa::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] vexa::Result<settings::Setting> setting(std::string_view key) const;

 private:
  template <class T, class Reader>
  vexa::Result<T> required(std::string_view key, Reader read) const;
  [[nodiscard]] const Json* find(std::string_view key) const;
  [[nodiscard]] std::unexpected<std::string> invalid(std::string_view key,
                                                     std::string_view reason) const;

  std::string command_;
  Json args_;
};

}  // namespace vexaro::commands
