#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "vexa_os/host_platform.h"
#include "vexa_remote/wire_media.h"

namespace vexa_remote_net::host {

struct PhoneSession;

// Calls the injector operation that `event` stands for.
void apply_input_event(vexa_os::InputInjector& injector, const vexa_remote::wire::InputEvent& event);

// The phone's pointer datagrams in arrival order: applies those ahead of the last one applied.
// Thread-compatible.
class PointerDatagramFilter {
 public:
  // True when `datagram` was applied (moved the pointer).
  bool apply(vexa_os::InputInjector& injector, const vexa_remote::wire::PointerDatagram& datagram);
  [[nodiscard]] std::optional<std::uint32_t> last_applied() const { return last_; }

 private:
  std::optional<std::uint32_t> last_;  // none until the first, so a new session's first applies
};

// Reads the first unidirectional stream the phone opens and applies its input events, until the
// stream ends or fails; then releases every held key and button. Thread: the host's.
asio::awaitable<void> input_stream_task(std::shared_ptr<PhoneSession> session);

// Applies the phone's pointer datagrams until the connection can deliver no more, and keeps the
// session's last pointer sequence. Thread: the host's.
asio::awaitable<void> pointer_datagram_task(std::shared_ptr<PhoneSession> session);

}  // namespace vexa_remote_net::host
