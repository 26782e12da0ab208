#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/clipboard.h"

namespace vexa_os::emulated {

// Thread: any (internally locked).
// The emulated clipboard: data by format in global memory, and a sequence number that moves on
// every emptying and every new data. Tests play another process that copies text or holds the
// clipboard open.
class Clipboard final : public facade::ClipboardApi {
 public:
  // `calls` is borrowed and must outlive the clipboard.
  explicit Clipboard(CallLog& calls);

  // --- facade::ClipboardApi ---
  [[nodiscard]] std::uint32_t get_clipboard_sequence_number() override;
  [[nodiscard]] bool open_clipboard() override;
  bool close_clipboard() override;
  bool empty_clipboard() override;
  [[nodiscard]] facade::GlobalHandle get_clipboard_data(std::uint32_t format) override;
  bool set_clipboard_data(std::uint32_t format, facade::GlobalHandle memory) override;
  [[nodiscard]] facade::GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) override;
  [[nodiscard]] std::optional<std::span<std::uint8_t>> global_lock(
      facade::GlobalHandle memory) override;
  bool global_unlock(facade::GlobalHandle memory) override;

  // --- another process ---
  // Like a real process, these wait while this process has the clipboard open (its data may be
  // locked and read meanwhile).
  // Copies text (UTF-16, a NUL is added): empties the clipboard and sets CF_UNICODETEXT.
  void copy_text_elsewhere(std::u16string_view text);
  // Copies something that is not text (an image, say).
  void copy_other_elsewhere();
  // Holds the clipboard open, so that OpenClipboard fails, until released.
  void hold_open_elsewhere(bool held);

  // --- looking at the state ---
  // The CF_UNICODETEXT text up to its NUL; none when there is none.
  [[nodiscard]] std::optional<std::u16string> text() const;
  [[nodiscard]] std::uint32_t sequence() const;
  [[nodiscard]] bool is_open() const;

 private:
  void empty_locked();
  void set_locked(std::uint32_t format, facade::GlobalHandle memory);
  [[nodiscard]] facade::GlobalHandle alloc_locked(std::size_t bytes);

  CallLog& calls_;
  mutable std::mutex mutex_;
  std::condition_variable closed_;  // signalled when this process closes the clipboard
  std::uint32_t sequence_ = 1;
  bool open_ = false;             // opened through the facade
  bool held_elsewhere_ = false;   // another process has it open
  std::map<std::uint32_t, facade::GlobalHandle> data_;
  std::map<facade::GlobalHandle, std::vector<std::uint8_t>> memory_;
  facade::GlobalHandle next_handle_ = 0x1000;
};

}  // namespace vexa_os::emulated
