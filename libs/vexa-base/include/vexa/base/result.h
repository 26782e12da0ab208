#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vexa {

// A failing operation carries the text a person reads (Spanish, as the log lines).
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

template <class... Args>
[[nodiscard]] std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

[[nodiscard]] inline std::unexpected<std::string> fail_text(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace vexa
