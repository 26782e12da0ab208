#include "vexa_phone/pairing_client.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair in
// some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vexa_remote_net/fingerprint.h"
#include "vexa_remote_net/framed.h"
#include "vexa_remote_net/pairing_loop.h"

namespace vexa_phone {
namespace {

namespace wire = vexa_remote::wire;
namespace pairing = vexa_remote::pairing;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string unexpected_text(const wire::HostMessage& message) {
  if (const auto* refuse = std::get_if<hm::Refuse>(&message))
    return fmt::format("the PC refused the connection (reason {})", static_cast<int>(refuse->reason));
  return fmt::format("unexpected message from the PC (variant {})", message.index());
}

}  // namespace

vexa::Result<pairing::Transcript> phone_transcript(const vexa_remote_net::Connection& connection,
                                                   std::span<const std::uint8_t> own_certificate) {
  auto exported = connection.export_keying_material(pairing::kExporterLabel, {}, 32);
  if (!exported) return std::unexpected(exported.error());
  const auto host_certificate = connection.peer_certificate();
  if (!host_certificate) return vexa::fail("the PC showed no certificate");
  return vexa_remote_net::pairing_transcript(*exported, vexa_remote_net::certificate_fingerprint(own_certificate),
                                             vexa_remote_net::certificate_fingerprint(*host_certificate));
}

asio::awaitable<std::optional<wire::HostMessage>> next_host_message(vexa_remote_net::RecvStream& in) {
  for (;;) {
    auto frame = co_await vexa_remote_net::framed::read_frame(in);
    if (!frame || !*frame) co_return std::nullopt;
    auto message = wire::decode_host_message(**frame);
    if (message) co_return std::move(*message);
  }
}

asio::awaitable<vexa::Status> send_phone_message(vexa_remote_net::SendStream& out, const wire::PhoneMessage& message) {
  const auto frame = wire::frame_phone_message(message);
  co_return co_await out.write_all(frame);
}

namespace {

// One code: the exchange and the confirmation. True when the host's proof matched, false when the
// host refused the code but lets the phone try another.
asio::awaitable<vexa::Result<bool>> try_code(vexa_remote_net::RecvStream& in, vexa_remote_net::SendStream& out,
                                             const pairing::Transcript& transcript, const std::string& code,
                                             vexa_remote::RandomSource& random) {
  const auto phone = vexa_remote::spake2::Spake2::start(vexa_remote::spake2::Side::A, bytes_of(code),
                                                        pairing::kPhoneIdentity, pairing::kHostIdentity, random);
  pm::PairSpake spake{std::vector<std::uint8_t>(phone.message().begin(), phone.message().end())};
  vexa::Status sent = co_await send_phone_message(out, spake);
  if (!sent) co_return std::unexpected(sent.error());
  std::optional<wire::HostMessage> reply = co_await next_host_message(in);
  if (!reply) co_return vexa::fail("the PC closed the control stream");
  if (const auto* refused = std::get_if<hm::PairFailed>(&*reply))
    co_return vexa::fail("the PC refused the exchange (reason {})", static_cast<int>(refused->reason));
  const auto* host_spake = std::get_if<hm::PairSpake>(&*reply);
  if (host_spake == nullptr) co_return vexa::fail_text(unexpected_text(*reply));
  const auto key = phone.finish(host_spake->message);
  if (!key) co_return vexa::fail("the PC's SPAKE2 message is not valid");

  sent = co_await send_phone_message(out, pm::PairConfirm{pairing::confirmation_mac(*key, pairing::kPhoneRole, transcript)});
  if (!sent) co_return std::unexpected(sent.error());
  std::optional<wire::HostMessage> verdict = co_await next_host_message(in);
  if (!verdict) co_return vexa::fail("the PC closed the control stream");
  if (const auto* host_confirm = std::get_if<hm::PairConfirm>(&*verdict)) {
    if (host_confirm->mac != pairing::confirmation_mac(*key, pairing::kHostRole, transcript))
      co_return vexa::fail("the PC's proof does not match: it is not the PC that showed the code");
    co_return true;
  }
  const auto* refused = std::get_if<hm::PairFailed>(&*verdict);
  if (refused == nullptr) co_return vexa::fail_text(unexpected_text(*verdict));
  if (refused->reason != wire::PairFailReason::Counted)
    co_return vexa::fail("the PC refused the code (reason {})", static_cast<int>(refused->reason));
  co_return false;
}

}  // namespace

asio::awaitable<vexa::Result<PairingReport>> pair_with_host(vexa_remote_net::RecvStream& in,
                                                            vexa_remote_net::SendStream& out,
                                                            const pairing::Transcript& transcript,
                                                            const CodeSource& codes, vexa_remote::RandomSource& random) {
  PairingReport report;
  vexa::Status sent = co_await send_phone_message(out, pm::PairRequest{});
  if (!sent) co_return std::unexpected(sent.error());
  std::optional<wire::HostMessage> prompt = co_await next_host_message(in);
  if (!prompt) co_return vexa::fail("the PC closed the control stream");
  if (!std::holds_alternative<hm::PairPrompt>(*prompt)) co_return vexa::fail_text(unexpected_text(*prompt));
  for (;;) {
    const std::optional<std::string> code = co_await codes();
    if (!code) {
      (void)co_await send_phone_message(out, pm::End{});
      co_return vexa::fail("pairing cancelled: no code");
    }
    vexa::Result<bool> round = co_await try_code(in, out, transcript, *code, random);
    if (!round) co_return std::unexpected(round.error());
    if (*round) co_return report;
    ++report.wrong_codes;
  }
}

CodeSource given_code(std::string code) {
  return [code = std::move(code)]() -> asio::awaitable<std::optional<std::string>> { co_return code; };
}

CodeSource typed_code(int input, std::ostream& prompt) {
  // Bytes read past the last line given, for the next code.
  auto pending = std::make_shared<std::string>();
  return [input, &prompt, pending]() -> asio::awaitable<std::optional<std::string>> {
    prompt << "Code the PC shows: " << std::flush;
    asio::steady_timer nap(co_await asio::this_coro::executor);
    // A code is six digits: a longer line is held no further than this and taken in pieces.
    constexpr std::size_t kLongestLine = 4096;
    std::size_t end;
    bool ended = false;
    while ((end = pending->find('\n')) == std::string::npos && !ended && pending->size() < kLongestLine) {
      // Polled without blocking: the descriptor's mode is shared with the terminal and left as it is.
      pollfd ready{input, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 0);
      if (polled < 0 && errno != EINTR) co_return std::nullopt;
      if (polled <= 0) {
        nap.expires_after(std::chrono::milliseconds(50));
        co_await nap.async_wait(asio::use_awaitable);
        continue;
      }
      std::array<char, 256> buffer;
      const ssize_t n = ::read(input, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended = true;
      else pending->append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (end == std::string::npos && pending->empty()) co_return std::nullopt;
    const std::size_t taken = std::min({end, pending->size(), kLongestLine});
    std::string line = pending->substr(0, taken);
    pending->erase(0, taken == end ? end + 1 : taken);
    std::erase_if(line, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    co_return line;
  };
}

}  // namespace vexa_phone
