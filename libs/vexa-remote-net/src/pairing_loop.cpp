#include "vexa_remote_net/pairing_loop.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "vexa_remote_net/framed.h"

namespace vexa_remote_net {
namespace {

namespace wire = vexa_remote::wire;
namespace pairing = vexa_remote::pairing;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

Fingerprint phone_fingerprint(const pairing::Transcript& transcript) {
  Fingerprint fp{};
  std::copy(transcript.begin() + 32, transcript.begin() + 64, fp.begin());
  return fp;
}

hm::PairFailed failed(wire::PairFailReason reason) { return hm::PairFailed{reason}; }

}  // namespace

pairing::Transcript pairing_transcript(std::span<const std::uint8_t> exported, const Fingerprint& phone,
                                       const Fingerprint& host) {
  pairing::Transcript transcript{};
  std::copy_n(exported.begin(), std::min<std::size_t>(exported.size(), 32), transcript.begin());
  std::copy(phone.begin(), phone.end(), transcript.begin() + 32);
  std::copy(host.begin(), host.end(), transcript.begin() + 64);
  return transcript;
}

asio::awaitable<PairingOutcome> run_pairing(RecvStream& in, SendStream& out, const std::string& phone_name,
                                            const pairing::Transcript& transcript, PairingContext& context) {
  std::optional<pairing::PairingAttempt> attempt;
  for (;;) {
    std::optional<wire::PhoneMessage> next = co_await framed::next_phone_message(in);
    if (!next) {
      context.events.pairing_failed();
      co_return PairingOutcome::Ended;
    }
    wire::HostMessage answer;
    bool paired = false;
    if (std::holds_alternative<pm::PairRequest>(*next)) {
      if (!attempt || attempt->failures > pairing::kAllowedFailures)
        attempt = pairing::PairingAttempt{.code = pairing::new_code(context.random, context.fixed_code)};
      context.events.pairing_code(phone_name, pairing::shown_code(attempt->code));
      answer = hm::PairPrompt{};
    } else if (const auto* spake = std::get_if<pm::PairSpake>(&*next)) {
      if (!attempt) {
        answer = failed(wire::PairFailReason::OutOfOrder);
      } else if (!context.guard.exchanges_allowed()) {
        answer = failed(wire::PairFailReason::TooMany);
      } else {
        const auto result = pairing::pairing_exchange(*attempt, spake->message, transcript, context.random);
        if (result) {
          answer = hm::PairSpake{std::vector<std::uint8_t>(result->begin(), result->end())};
        } else {
          if (result.error() == wire::PairFailReason::Counted) context.guard.record_failure();
          answer = failed(result.error());
        }
      }
    } else if (const auto* confirm = std::get_if<pm::PairConfirm>(&*next)) {
      if (!attempt) {
        answer = failed(wire::PairFailReason::OutOfOrder);
      } else if (const auto mac = pairing::pairing_confirm(*attempt, confirm->mac); !mac) {
        if (mac.error() != wire::PairFailReason::OutOfOrder) context.guard.record_failure();
        answer = failed(mac.error());
      } else {
        context.peers.note(phone_fingerprint(transcript), phone_name);
        vexa::Status saved;
        if (context.save_peers) {
          saved = co_await context.save_peers();
        } else {
          saved = context.peers.save();
        }
        if (!saved) {
          context.events.error(fmt::format("no se pudo guardar el emparejado: {}", saved.error()));
        }
        answer = hm::PairConfirm{*mac};
        paired = true;
      }
    } else if (std::holds_alternative<pm::End>(*next)) {
      context.events.pairing_failed();
      co_return PairingOutcome::Ended;
    } else {
      (void)co_await framed::send_host_message(out, hm::Refuse{wire::EndReason::NotPaired});
      context.events.pairing_failed();
      co_return PairingOutcome::Ended;
    }

    const vexa::Status sent = co_await framed::send_host_message(out, answer);
    if (paired) {
      context.events.paired(phone_name);
      context.events.pairing_failed();
      co_return sent ? PairingOutcome::Paired : PairingOutcome::Ended;
    }
    if (!sent) {
      context.events.pairing_failed();
      co_return PairingOutcome::Ended;
    }
  }
}

}  // namespace vexa_remote_net
