#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexa_os::facade {

inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kGmemMoveable = 0x0002;

// A global memory handle (HGLOBAL); 0 is none.
using GlobalHandle = std::uint64_t;

// Thread: any; OpenClipboard serialises the clipboard with every other process.
// The clipboard and the global memory its data lives in.
class ClipboardApi {
 public:
  virtual ~ClipboardApi() = default;
  [[nodiscard]] virtual std::uint32_t get_clipboard_sequence_number() = 0;
  // OpenClipboard with no owner window; false while another one holds it open.
  [[nodiscard]] virtual bool open_clipboard() = 0;
  virtual bool close_clipboard() = 0;
  virtual bool empty_clipboard() = 0;
  // GetClipboardData; 0 when the clipboard holds no data of that format.
  [[nodiscard]] virtual GlobalHandle get_clipboard_data(std::uint32_t format) = 0;
  // SetClipboardData; on success the system owns the memory.
  virtual bool set_clipboard_data(std::uint32_t format, GlobalHandle memory) = 0;
  // GlobalAlloc; 0 when it fails.
  [[nodiscard]] virtual GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) = 0;
  // GlobalLock: the memory's bytes (GlobalSize of them) until the matching unlock; none when
  // it fails.
  [[nodiscard]] virtual std::optional<std::span<std::uint8_t>> global_lock(GlobalHandle memory) = 0;
  virtual bool global_unlock(GlobalHandle memory) = 0;
};

}  // namespace vexa_os::facade
