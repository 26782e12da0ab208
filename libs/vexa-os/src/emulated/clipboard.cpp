/*
 * Emulates the system clipboard and the global memory it holds, with an "elsewhere" side standing
 * for other programs. Each API call is logged through the CallLog and returns its failure value
 * when the log says so. Handles are numbers from next_handle_ that key byte vectors in memory_,
 * and data_ maps clipboard formats to those handles. The clipboard owns every handle it holds,
 * erasing the memory when a format is replaced or the clipboard emptied. Each change bumps
 * sequence_, and close_clipboard wakes the elsewhere writers, which wait for the clipboard to be
 * closed.
 */
#include "vexa_os/emulated/clipboard.h"

#include <fmt/format.h>

namespace vexa_os::emulated {
namespace {

constexpr std::uint32_t kCfBitmap = 2;

}  // namespace

Clipboard::Clipboard(CallLog& calls) : calls_(calls) {}

std::uint32_t Clipboard::get_clipboard_sequence_number() {
  if (calls_.enter(Call::GetClipboardSequenceNumber)) return 0;
  std::lock_guard lock(mutex_);
  return sequence_;
}

// Fails while this side already has it open or another program holds it, so a second open without
// a close fails.
bool Clipboard::open_clipboard() {
  if (calls_.enter(Call::OpenClipboard)) return false;
  std::lock_guard lock(mutex_);
  if (open_ || held_elsewhere_) return false;
  open_ = true;
  return true;
}

bool Clipboard::close_clipboard() {
  if (calls_.enter(Call::CloseClipboard)) return false;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    open_ = false;
  }
  closed_.notify_all();
  return true;
}

bool Clipboard::empty_clipboard() {
  if (calls_.enter(Call::EmptyClipboard)) return false;
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  empty_locked();
  return true;
}

facade::GlobalHandle Clipboard::get_clipboard_data(std::uint32_t format) {
  if (calls_.enter(Call::GetClipboardData, fmt::format("{}", format))) return 0;
  std::lock_guard lock(mutex_);
  if (!open_) return 0;
  const auto it = data_.find(format);
  return it == data_.end() ? 0 : it->second;
}

// Only live handles from global_alloc can be set. The clipboard then owns that memory, and setting
// another handle for the format frees the old one.
bool Clipboard::set_clipboard_data(std::uint32_t format, facade::GlobalHandle memory) {
  if (calls_.enter(Call::SetClipboardData, fmt::format("{}", format))) return false;
  std::lock_guard lock(mutex_);
  if (!open_ || !memory_.contains(memory)) return false;
  set_locked(format, memory);
  return true;
}

facade::GlobalHandle Clipboard::global_alloc(std::uint32_t, std::size_t bytes) {
  if (calls_.enter(Call::GlobalAlloc, fmt::format("{}", bytes))) return 0;
  std::lock_guard lock(mutex_);
  return alloc_locked(bytes);
}

// The span points into memory_'s vector and stays valid until that handle is freed by emptying or
// replacing clipboard data; no lock count is kept.
std::optional<std::span<std::uint8_t>> Clipboard::global_lock(facade::GlobalHandle memory) {
  if (calls_.enter(Call::GlobalLock)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = memory_.find(memory);
  if (it == memory_.end()) return std::nullopt;
  return std::span<std::uint8_t>(it->second);
}

bool Clipboard::global_unlock(facade::GlobalHandle memory) {
  if (calls_.enter(Call::GlobalUnlock)) return false;
  std::lock_guard lock(mutex_);
  return memory_.contains(memory);
}

// Waits for this side to close, then replaces all content with the text as UTF-16 little-endian
// plus a zero unit, so "hi" takes 6 bytes. sequence_ rises twice: once for the empty and once for
// the set.
void Clipboard::copy_text_elsewhere(std::u16string_view text) {
  std::unique_lock lock(mutex_);
  closed_.wait(lock, [this] { return !open_; });
  empty_locked();
  const facade::GlobalHandle memory = alloc_locked((text.size() + 1) * 2);
  auto& bytes = memory_[memory];
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  set_locked(facade::kCfUnicodeText, memory);
}

void Clipboard::copy_other_elsewhere() {
  std::unique_lock lock(mutex_);
  closed_.wait(lock, [this] { return !open_; });
  empty_locked();
  set_locked(kCfBitmap, alloc_locked(64));
}

void Clipboard::hold_open_elsewhere(bool held) {
  std::lock_guard lock(mutex_);
  held_elsewhere_ = held;
}

// Reads units up to the first zero or the end of the buffer, so memory set without a terminator is
// still read whole.
std::optional<std::u16string> Clipboard::text() const {
  std::lock_guard lock(mutex_);
  const auto it = data_.find(facade::kCfUnicodeText);
  if (it == data_.end()) return std::nullopt;
  const auto& bytes = memory_.at(it->second);
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == u'\0') break;
    units.push_back(unit);
  }
  return units;
}

std::uint32_t Clipboard::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

bool Clipboard::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Callers hold mutex_; every handle on the clipboard is freed along with its format.
void Clipboard::empty_locked() {
  for (const auto& [format, memory] : data_) memory_.erase(memory);
  data_.clear();
  ++sequence_;
}

void Clipboard::set_locked(std::uint32_t format, facade::GlobalHandle memory) {
  // Setting the same handle again for a format keeps its memory.
  if (const auto old = data_.find(format); old != data_.end() && old->second != memory) {
    memory_.erase(old->second);
  }
  data_[format] = memory;
  ++sequence_;
}

// Handles only count up, so a freed handle is never handed out again.
facade::GlobalHandle Clipboard::alloc_locked(std::size_t bytes) {
  const facade::GlobalHandle handle = next_handle_++;
  memory_[handle].assign(bytes, 0);
  return handle;
}

}  // namespace vexa_os::emulated
