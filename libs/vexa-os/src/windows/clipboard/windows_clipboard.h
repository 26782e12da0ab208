#pragma once

#include <cstdint>

#include "vexa_os/facade/clipboard.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows::clipboard {

// Thread: thread-compatible; holds no lock, OpenClipboard serialises access with other processes.
// Unicode text on the Windows clipboard, reporting only changes: it keeps the last sequence
// number it saw or produced, so it never reports back a text it wrote itself.
class WindowsClipboard final : public ClipboardAccess {
 public:
  // `api` is borrowed and must outlive the object. Starts from the current sequence number.
  explicit WindowsClipboard(facade::ClipboardApi& api);

  [[nodiscard]] std::optional<std::string> take_text() override;
  void set_text(std::string_view text) override;

 private:
  facade::ClipboardApi& api_;
  std::uint32_t last_sequence_;
};

}  // namespace vexa_os::windows::clipboard
