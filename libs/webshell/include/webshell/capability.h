#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which of the shell's built-in operations a page may call, and where the opener may send the
// user. The page's own commands need no grant.
namespace webshell {

// The built-in operations the page reaches through the shell's bridge.
namespace op {
inline constexpr std::string_view kListen = "event:listen";
inline constexpr std::string_view kListWindows = "window:list";
inline constexpr std::string_view kShow = "window:show";
inline constexpr std::string_view kHide = "window:hide";
inline constexpr std::string_view kSetFocus = "window:set-focus";
inline constexpr std::string_view kSetSize = "window:set-size";
inline constexpr std::string_view kStartDragging = "window:start-dragging";
inline constexpr std::string_view kToggleMaximize = "window:toggle-maximize";
inline constexpr std::string_view kOpenUrl = "opener:open-url";
}  // namespace op

struct Capability {
  std::vector<std::string> windows;     // labels granted the operations below
  std::vector<std::string> operations;  // op::k... names
  std::vector<std::string> opener_scope;  // address patterns; '*' stands for any text
};

// Whether the window `label` may call `operation`.
[[nodiscard]] bool allows(const Capability& capability, std::string_view label,
                          std::string_view operation);

// Whether the opener may hand `url` to the system. The scheme compares without case, as
// addresses do; the rest of the address compares exactly.
[[nodiscard]] bool in_opener_scope(const Capability& capability, std::string_view url);

// The text of a refused call.
[[nodiscard]] std::string not_allowed(std::string_view operation, std::string_view label);

}  // namespace webshell
