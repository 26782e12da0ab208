/*
 * Checks the page's grants. allows needs both the window label and the operation to be listed.
 * in_opener_scope lowercases the address's scheme, then tries each scope pattern, where '*'
 * matches any run of text and the pattern must cover the whole address.
 */
#include "webshell/capability.h"

#include <algorithm>
#include <cctype>
#include <ranges>

#include <fmt/format.h>

namespace webshell {
namespace {

// A pattern whose only wildcard is '*', matched against the whole text.
bool glob_matches(std::string_view pattern, std::string_view text) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  const auto head = pattern.substr(0, star);
  if (!text.starts_with(head)) return false;
  return std::ranges::any_of(std::views::iota(head.size(), text.size() + 1), [&](size_t at) {
    return glob_matches(pattern.substr(star + 1), text.substr(at));
  });
}

std::string with_lower_scheme(std::string_view url) {
  std::string text(url);
  const auto colon = text.find(':');
  if (colon == std::string::npos) return text;
  for (size_t i = 0; i < colon; ++i)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  return text;
}

}  // namespace

// The two lists are checked independently, so every listed window gets every listed operation.
bool allows(const Capability& capability, std::string_view label, std::string_view operation) {
  return std::ranges::find(capability.windows, label) != capability.windows.end() &&
         std::ranges::find(capability.operations, operation) != capability.operations.end();
}

bool in_opener_scope(const Capability& capability, std::string_view url) {
  const auto normal = with_lower_scheme(url);
  return std::ranges::any_of(capability.opener_scope,
                             [&](const std::string& pattern) { return glob_matches(pattern, normal); });
}

std::string not_allowed(std::string_view operation, std::string_view label) {
  return fmt::format("{} not allowed on window '{}'", operation, label);
}

}  // namespace webshell
