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
                                            const pairing::Transcript& transcript, PairingContext& context,
                                            const SocketAddress& peer, PairingProgress* progress) {
  const std::uint64_t id = context.next_pairing.fetch_add(1);
  std::optional<pairing::PairingAttempt> attempt;
  std::size_t exchanges = 0;  // run for the present attempt
  const auto locked = [&] {
    return attempt->failures > pairing::kAllowedFailures || exchanges >= kExchangesPerAttempt;
  };
  // This connection's place among its address's open attempts, taken by its first request.
  std::optional<PairingGuard::Slot> slot;
  for (;;) {
    std::optional<wire::PhoneMessage> next = co_await framed::next_phone_message(in, {.max = framed::kPairingFrameLimit});
    if (!next) {
      context.events.pairing_failed(id);
      co_return PairingOutcome::Ended;
    }
    wire::HostMessage answer;
    bool paired = false;
    if (std::holds_alternative<pm::PairRequest>(*next)) {
      if (progress != nullptr) progress->pair_requested();
      if (!slot) slot = context.guard.open_attempt(peer);
      if (!slot || !context.guard.admit_prompt(peer)) {
        // Too many attempts from this address at once, or too many codes shown for it lately: no
        // code is shown for this one.
        answer = failed(wire::PairFailReason::TooMany);
      } else {
        if (!attempt || locked()) {
          attempt = pairing::PairingAttempt{.code = pairing::new_code(context.random, context.fixed_code)};
          exchanges = 0;
        }
        context.events.pairing_code(id, phone_name, pairing::shown_code(attempt->code));
        if (progress != nullptr) progress->code_shown(true);
        answer = hm::PairPrompt{};
      }
    } else if (const auto* spake = std::get_if<pm::PairSpake>(&*next)) {
      if (!attempt) {
        answer = failed(wire::PairFailReason::OutOfOrder);
      } else if (locked() || !context.guard.has_budget(peer) || !context.guard.admit_exchange(peer)) {
        answer = failed(wire::PairFailReason::TooMany);
      } else {
        ++exchanges;
        const auto result = pairing::pairing_exchange(*attempt, spake->message, transcript, context.random);
        if (result) {
          answer = hm::PairSpake{std::vector<std::uint8_t>(result->begin(), result->end())};
        } else {
          answer = failed(result.error());
        }
      }
    } else if (const auto* confirm = std::get_if<pm::PairConfirm>(&*next)) {
      if (!attempt) {
        answer = failed(wire::PairFailReason::OutOfOrder);
      } else if (attempt->key && !context.guard.admit_proof(peer)) {
        // The address has used its guesses: the proof is not checked, and its key is gone.
        attempt->key.reset();
        answer = failed(wire::PairFailReason::TooMany);
      } else if (const auto mac = pairing::pairing_confirm(*attempt, confirm->mac); !mac) {
        answer = failed(mac.error());
      } else {
        context.guard.proof_matched(peer);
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
      context.events.pairing_failed(id);
      co_return PairingOutcome::Ended;
    } else {
      context.events.pairing_failed(id);
      co_return PairingOutcome::Refused;
    }

    const vexa::Status sent = co_await framed::send_host_message(out, answer);
    if (paired) {
      context.events.paired(id, phone_name);
      context.events.pairing_failed(id);
      co_return sent ? PairingOutcome::Paired : PairingOutcome::Ended;
    }
    if (!sent) {
      context.events.pairing_failed(id);
      co_return PairingOutcome::Ended;
    }
  }
}

}  // namespace vexa_remote_net
