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

enum class Verdict {
  Paired,
  Wrong,      // the proof was refused, counted
  WrongLast,  // the proof was refused, and the host takes no more
  Refused,    // the exchange was refused: the host checks no more proofs now
};

// What the phone has spent of the code on show, as the host counts it.
struct CodeUse {
  int wrong = 0;
  std::size_t exchanges = 0;

  [[nodiscard]] int tries_left() const {
    constexpr std::size_t kExchanges = vexa_remote_net::kExchangesPerAttempt;
    const auto exchanges_left = static_cast<int>(kExchanges - std::min(exchanges, kExchanges));
    return std::max(0, std::min(kTriesPerCode - wrong, exchanges_left));
  }
};

// One code: the exchange and the confirmation.
asio::awaitable<vexa::Result<Verdict>> try_code(vexa_remote_net::RecvStream& in, vexa_remote_net::SendStream& out,
                                                const pairing::Transcript& transcript, const std::string& code,
                                                vexa_remote::RandomSource& random, CodeUse& use) {
  const auto phone = vexa_remote::spake2::Spake2::start(vexa_remote::spake2::Side::A, bytes_of(code),
                                                        pairing::kPhoneIdentity, pairing::kHostIdentity, random);
  pm::PairSpake spake{std::vector<std::uint8_t>(phone.message().begin(), phone.message().end())};
  vexa::Status sent = co_await send_phone_message(out, spake);
  if (!sent) co_return std::unexpected(sent.error());
  std::optional<wire::HostMessage> reply = co_await next_host_message(in);
  if (!reply) co_return vexa::fail("the PC closed the control stream");
  if (const auto* refused = std::get_if<hm::PairFailed>(&*reply)) {
    if (refused->reason == wire::PairFailReason::TooMany) co_return Verdict::Refused;
    co_return vexa::fail("the PC refused the exchange (reason {})", static_cast<int>(refused->reason));
  }
  const auto* host_spake = std::get_if<hm::PairSpake>(&*reply);
  if (host_spake == nullptr) co_return vexa::fail_text(unexpected_text(*reply));
  ++use.exchanges;
  const auto key = phone.finish(host_spake->message);
  if (!key) co_return vexa::fail("the PC's SPAKE2 message is not valid");

  sent = co_await send_phone_message(out, pm::PairConfirm{pairing::confirmation_mac(*key, pairing::kPhoneRole, transcript)});
  if (!sent) co_return std::unexpected(sent.error());
  std::optional<wire::HostMessage> verdict = co_await next_host_message(in);
  if (!verdict) co_return vexa::fail("the PC closed the control stream");
  if (const auto* host_confirm = std::get_if<hm::PairConfirm>(&*verdict)) {
    if (host_confirm->mac != pairing::confirmation_mac(*key, pairing::kHostRole, transcript))
      co_return vexa::fail("the PC's proof does not match: it is not the PC that showed the code");
    co_return Verdict::Paired;
  }
  const auto* refused = std::get_if<hm::PairFailed>(&*verdict);
  if (refused == nullptr) co_return vexa::fail_text(unexpected_text(*verdict));
  switch (refused->reason) {
    case wire::PairFailReason::Counted:
      ++use.wrong;
      co_return Verdict::Wrong;
    case wire::PairFailReason::TooMany:
      ++use.wrong;
      co_return Verdict::WrongLast;
    default:
      co_return vexa::fail("the PC refused the code (reason {})", static_cast<int>(refused->reason));
  }
}

// PairRequest and the host's prompt: its code is on show.
asio::awaitable<vexa::Status> request_code(vexa_remote_net::RecvStream& in, vexa_remote_net::SendStream& out) {
  vexa::Status sent = co_await send_phone_message(out, pm::PairRequest{});
  if (!sent) co_return std::unexpected(sent.error());
  std::optional<wire::HostMessage> prompt = co_await next_host_message(in);
  if (!prompt) co_return vexa::fail("the PC closed the control stream");
  const auto* refused = std::get_if<hm::PairFailed>(&*prompt);
  if (refused != nullptr && refused->reason == wire::PairFailReason::TooMany) {
    co_return vexa::fail("the PC shows no code for this phone now: too many codes were asked for or tried lately, "
                         "from this address or on the PC (its window then says pairing is paused); try again later");
  }
  if (!std::holds_alternative<hm::PairPrompt>(*prompt)) co_return vexa::fail_text(unexpected_text(*prompt));
  co_return vexa::Status{};
}

}  // namespace

asio::awaitable<vexa::Result<PairingReport>> pair_with_host(vexa_remote_net::RecvStream& in,
                                                            vexa_remote_net::SendStream& out,
                                                            const pairing::Transcript& transcript,
                                                            const CodeSource& codes, vexa_remote::RandomSource& random,
                                                            const PairingOptions& options) {
  const auto note = [&](PairingNote::Kind kind, int tries_left = 0) {
    if (options.notes) options.notes(PairingNote{kind, tries_left});
  };
  PairingReport report;
  if (vexa::Status asked = co_await request_code(in, out); !asked) co_return std::unexpected(asked.error());
  CodeUse use;
  for (;;) {
    const std::optional<std::string> code = co_await codes();
    if (!code) {
      (void)co_await send_phone_message(out, pm::End{});
      co_return vexa::fail("pairing cancelled: no code");
    }
    vexa::Result<Verdict> round = co_await try_code(in, out, transcript, *code, random, use);
    if (!round) co_return std::unexpected(round.error());
    if (*round == Verdict::Paired) co_return report;
    if (*round != Verdict::Refused) ++report.wrong_codes;
    if (*round == Verdict::Wrong && use.tries_left() > 0) {
      note(PairingNote::Kind::WrongCode, use.tries_left());
      continue;
    }
    // Refused with tries left on the host's own count: not this code's lock but the host's limit
    // on guesses from this address, which a new code would not lift.
    if (use.tries_left() > 0) {
      co_return vexa::fail("the PC takes no more codes from this address for now (too many wrong ones lately); try "
                           "again in a few minutes");
    }
    note(PairingNote::Kind::CodeLocked);
    if (!options.new_code_when_locked) co_return vexa::fail("the PC refused the code (reason 1)");
    if (vexa::Status asked = co_await request_code(in, out); !asked) co_return std::unexpected(asked.error());
    use = CodeUse{};
    note(PairingNote::Kind::NewCode);
  }
}

std::optional<std::string> code_digits(std::string_view typed) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
  std::string digits;
  std::size_t i = 0;
  for (; i < typed.size() && digit(typed[i]) && digits.size() < 6; ++i) digits += typed[i];
  // The halves as the PC shows them.
  if (digits.size() == 3) {
    while (i < typed.size() && blank(typed[i])) ++i;
    for (; i < typed.size() && digit(typed[i]) && digits.size() < 6; ++i) digits += typed[i];
  }
  if (digits.size() != 6 || i != typed.size()) return std::nullopt;
  return digits;
}

CodeSource given_code(std::string code) {
  return [code = std::move(code)]() -> asio::awaitable<std::optional<std::string>> { co_return code; };
}

CodeSource typed_code(int input, std::ostream& prompt) {
  // Bytes read past the last line given, for the next code.
  auto pending = std::make_shared<std::string>();
  return [input, &prompt, pending]() -> asio::awaitable<std::optional<std::string>> {
    asio::steady_timer nap(co_await asio::this_coro::executor);
    // A code is six digits: a longer line is held no further than this and taken in pieces.
    constexpr std::size_t kLongestLine = 4096;
    for (;;) {
      prompt << "Code the PC shows: " << std::flush;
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
      const std::string line = pending->substr(0, taken);
      pending->erase(0, taken == end ? end + 1 : taken);
      // Checked here, so that a typing slip never spends one of the PC's tries.
      if (auto code = code_digits(line)) co_return code;
      prompt << "not a code: type the six digits the PC shows, such as 647 227\n" << std::flush;
    }
  };
}

}  // namespace vexa_phone
