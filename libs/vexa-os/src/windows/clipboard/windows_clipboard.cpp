/*
 * Reads and writes Unicode text on the Windows clipboard through the facade. The last clipboard
 * sequence number seen lets take_text answer only for changes made since the previous read or
 * write. set_text records the number after its own write, so its text is not read back as a
 * change. Each successful open is paired with a close by an OpenedClipboard scope.
 */
#include "windows/clipboard/windows_clipboard.h"

#include <string>

#include "windows/wide_text.h"

namespace vexa_os::windows::clipboard {
namespace {

// Closes the clipboard that this scope opened, on every path.
class OpenedClipboard {
 public:
  explicit OpenedClipboard(facade::ClipboardApi& api) : api_(api) {}
  ~OpenedClipboard() { api_.close_clipboard(); }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;

 private:
  facade::ClipboardApi& api_;
};

// The UTF-16 text in the bytes, up to its first NUL.
std::u16string read_units(std::span<const std::uint8_t> bytes) {
  std::u16string units;
  // Units are little-endian byte pairs; an odd final byte is ignored, and text without a NUL runs
  // to the end of the bytes.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == u'\0') break;
    units.push_back(unit);
  }
  return units;
}

}  // namespace

WindowsClipboard::WindowsClipboard(facade::ClipboardApi& api)
    : api_(api), last_sequence_(api.get_clipboard_sequence_number()) {}

std::optional<std::string> WindowsClipboard::take_text() {
  const std::uint32_t sequence = api_.get_clipboard_sequence_number();
  if (sequence == last_sequence_) return std::nullopt;
  // While another process holds the clipboard open the change stays unseen, so the next call
  // looks again instead of losing it.
  if (!api_.open_clipboard()) return std::nullopt;
  // Marked seen only once the clipboard is open; from here a missing text format or a failed lock
  // still counts as seen and is not retried.
  last_sequence_ = sequence;
  OpenedClipboard opened(api_);
  const facade::GlobalHandle data = api_.get_clipboard_data(facade::kCfUnicodeText);
  if (data == 0) return std::nullopt;
  const auto bytes = api_.global_lock(data);
  if (!bytes) return std::nullopt;
  const std::u16string units = read_units(*bytes);
  api_.global_unlock(data);
  return utf16_to_utf8(units);
}

void WindowsClipboard::set_text(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  // The NUL is stored with the text and counted in the size: "ab" takes 6 bytes.
  units.push_back(u'\0');
  if (!api_.open_clipboard()) return;
  {
    OpenedClipboard opened(api_);
    api_.empty_clipboard();
    const std::size_t size = units.size() * sizeof(char16_t);
    if (const facade::GlobalHandle memory = api_.global_alloc(facade::kGmemMoveable, size)) {
      if (const auto bytes = api_.global_lock(memory)) {
        // Writes the low byte first and stops at the end of the locked block if it is shorter than
        // the requested size.
        for (std::size_t i = 0; i < units.size() && 2 * i + 1 < bytes->size(); ++i) {
          (*bytes)[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
          (*bytes)[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
        }
        api_.global_unlock(memory);
        api_.set_clipboard_data(facade::kCfUnicodeText, memory);
      }
    }
  }
  last_sequence_ = api_.get_clipboard_sequence_number();
}

}  // namespace vexa_os::windows::clipboard
