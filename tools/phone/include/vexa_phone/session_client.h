#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_remote/random_source.h"
#include "vexa_remote/wire_control.h"
#include "vexa_remote_net/quic_stream.h"

// The phone's side of a host connection after the QUIC handshake: the control stream, Hello,
// pairing when the host does not know the phone, then a desktop session's requests and replies.
namespace vexa_phone {

// A Hello as the test phone says it: this protocol version, "android/14", H.264.
[[nodiscard]] vexa_remote::wire::phone_message::Hello test_phone_hello(std::string name);

// Thread: the runtime that owns the connection.
class PhoneControl {
 public:
  // Opens the control stream, says `hello` and reads the host's answer. Fails with the refusal
  // ("the PC refused the connection (reason 3)") or when the host closed the stream unanswered.
  static asio::awaitable<vexa::Result<std::unique_ptr<PhoneControl>>> open(
      PhoneTransport& phone, vexa_remote::wire::phone_message::Hello hello);

  [[nodiscard]] const vexa_remote::wire::host_message::Hello& host_hello() const { return host_hello_; }
  // The control stream, for a test that writes on it what no well-behaved phone would.
  [[nodiscard]] std::int64_t stream_id() const { return out_.id(); }

  // Pairs with codes from `codes` when the host said "not paired"; nothing to do otherwise.
  asio::awaitable<vexa::Result<PairingReport>> pair_if_needed(const HostIdentity& own, const CodeSource& codes,
                                                              vexa_remote::RandomSource& random,
                                                              const PairingOptions& options = {});

  asio::awaitable<vexa::Status> send(const vexa_remote::wire::PhoneMessage& message);
  // The next host message; none once the host ended the stream.
  asio::awaitable<std::optional<vexa_remote::wire::HostMessage>> next();
  // Waits until the host's next message has begun to come, or the stream or connection ended,
  // but not past `deadline`: false when nothing came by then. next() then reads it (and waits
  // for the rest of a message that has begun).
  asio::awaitable<bool> wait_readable(std::chrono::steady_clock::time_point deadline);
  // The reason of the host's Refuse once one was read: the host ended the session.
  [[nodiscard]] std::optional<vexa_remote::wire::EndReason> ended_by_host() const { return ended_by_host_; }

  // Reads until a message of `Kind` comes; none when the stream ends first. Other messages are
  // dropped, except that a Refuse ends the wait.
  template <class Kind>
  asio::awaitable<std::optional<Kind>> next_of() {
    for (;;) {
      auto message = co_await next();
      if (!message) co_return std::nullopt;
      if (auto* wanted = std::get_if<Kind>(&*message)) co_return std::move(*wanted);
      if (std::holds_alternative<vexa_remote::wire::host_message::Refuse>(*message)) co_return std::nullopt;
    }
  }

  // End, then the host's last word: the reason of its Refuse.
  asio::awaitable<vexa::Result<vexa_remote::wire::EndReason>> end_session();
  // Reads until the host's Refuse; its reason, or a failure when the stream ends without one.
  asio::awaitable<vexa::Result<vexa_remote::wire::EndReason>> refusal();

 private:
  PhoneControl(PhoneTransport& phone, std::int64_t stream);

  PhoneTransport& phone_;
  vexa_remote_net::QuicRecvStream in_;
  vexa_remote_net::QuicSendStream out_;
  vexa_remote::wire::host_message::Hello host_hello_;
  bool paired_ = false;
  std::optional<vexa_remote::wire::EndReason> ended_by_host_;
};

}  // namespace vexa_phone
