#include "vexa_remote_net/pairing_loop.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vexa/base/log.h"
#include "vexa_remote_net/framed.h"

namespace vexa_remote_net {
namespace {

namespace wire = vexa_remote::wire;
namespace pairing = vexa_remote::pairing;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

constexpr std::string_view kLogTarget = "vexa_remote_net::host";

Fingerprint phone_fingerprint(const pairing::Transcript& transcript) {
  Fingerprint fp{};
  std::copy(transcript.begin() + 32, transcript.begin() + 64, fp.begin());
  return fp;
}

hm::PairFailed failed(wire::PairFailReason reason) { return hm::PairFailed{reason}; }

bool is_pairing_message(const wire::PhoneMessage& message) {
  return std::holds_alternative<pm::PairRequest>(message) || std::holds_alternative<pm::PairSpake>(message) ||
         std::holds_alternative<pm::PairConfirm>(message) || std::holds_alternative<pm::End>(message);
}

// The next message of the pairing phase; none ends it.
asio::awaitable<std::optional<wire::PhoneMessage>> next_pairing_message(RecvStream& in) {
  for (;;) {
    framed::FrameResult frame = co_await framed::read_frame(in, {.max = framed::kHelloFrameLimit});
    if (!frame || !*frame) co_return std::nullopt;
    auto message = wire::decode_phone_message(**frame);
    if (!message) {
      vexa::log::debug(kLogTarget, "mensaje del teléfono que no se entiende (más nuevo?): {}", message.error().text());
      continue;
    }
    if ((*frame)->size() > framed::kPairingFrameLimit && is_pairing_message(*message)) co_return std::nullopt;
    co_return std::move(*message);
  }
}

// One pairing's state, shared with the turn that may show its code from another pairing's end and
// with the prompt sent then. Thread: the runtime that owns the streams.
struct PairingRun {
  PairingRun(const asio::any_io_executor& executor, PairingContext& context_in, std::uint64_t id_in,
             const std::string& phone_name_in, PairingHooks hooks_in)
      : context(context_in), id(id_in), phone_name(phone_name_in), hooks(std::move(hooks_in)),
        writer_free(executor, asio::steady_timer::time_point::max()) {}

  bool locked() const { return attempt->failures > pairing::kAllowedFailures || exchanges >= kExchangesPerAttempt; }

  // Its code goes on show (again): made now, or kept while its attempt is not locked.
  void show() {
    if (!attempt || locked()) {
      attempt = pairing::PairingAttempt{.code = pairing::new_code(context.random, context.fixed_code)};
      exchanges = 0;
    }
    context.events.pairing_code(id, phone_name, pairing::shown_code(attempt->code));
    if (!shown) {
      shown = true;
      if (hooks.code_on_show) hooks.code_on_show(true);
    }
  }

  // One writer at a time on the stream: the loop's answers and the prompt sent at its turn.
  asio::awaitable<void> lock_writer() {
    while (writing) {
      std::error_code ignored;
      co_await writer_free.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    writing = true;
  }
  void unlock_writer() {
    writing = false;
    writer_free.cancel();
  }

  PairingContext& context;
  const std::uint64_t id;
  const std::string& phone_name;
  PairingHooks hooks;
  std::optional<pairing::PairingAttempt> attempt;
  std::size_t exchanges = 0;  // run for the present attempt
  bool waiting = false;       // its request waits for its turn on the page
  bool shown = false;
  bool ended = false;  // nothing more is written for it
  bool writing = false;
  asio::steady_timer writer_free;
};

// The answer to a request that waited: its prompt when its turn came, or its refusal.
asio::awaitable<void> send_turn_answer(std::shared_ptr<PairingRun> run, SendStream& out, wire::HostMessage answer) {
  co_await run->lock_writer();
  // A failed send ends the connection, which its loop sees.
  if (!run->ended) (void)co_await framed::send_host_message(out, answer);
  run->unlock_writer();
}

asio::awaitable<PairingOutcome> pairing_steps(RecvStream& in, SendStream& out, const std::shared_ptr<PairingRun>& run,
                                              const pairing::Transcript& transcript, const SocketAddress& peer) {
  PairingContext& context = run->context;
  const auto executor = co_await asio::this_coro::executor;
  // This connection's place among its address's open attempts, taken by its first request.
  std::optional<PairingGuard::Slot> slot;
  for (;;) {
    std::optional<wire::PhoneMessage> next = co_await next_pairing_message(in);
    if (!next) co_return PairingOutcome::Ended;
    auto& attempt = run->attempt;
    wire::HostMessage answer;
    bool paired = false;
    if (std::holds_alternative<pm::PairRequest>(*next)) {
      // A request that waits its turn is answered when the turn comes.
      if (run->waiting) continue;
      if (!slot) slot = context.guard.open_attempt(peer);
      if (!slot || !context.guard.may_prompt(peer)) {
        // Too many attempts from this address at once, too many codes shown for it lately, or the
        // host's guesses are spent: no code is shown for this one.
        answer = failed(wire::PairFailReason::TooMany);
      } else {
        if (run->hooks.requested) run->hooks.requested();
        // Sent from another pairing's end, or from another request that took this one's place.
        const auto answer_later = [weak = std::weak_ptr<PairingRun>(run), executor, &out](wire::HostMessage message) {
          if (const auto later = weak.lock()) asio::co_spawn(executor, send_turn_answer(later, out, message), asio::detached);
        };
        PairingTurns::Turn turn;
        turn.on_turn = [weak = std::weak_ptr<PairingRun>(run), peer, answer_later] {
          const auto later = weak.lock();
          if (!later || later->ended) return false;
          later->waiting = false;
          // It may have waited through the wrong-code pause, or its address may have run out of codes.
          if (!later->context.guard.admit_prompt(peer)) {
            answer_later(failed(wire::PairFailReason::TooMany));
            return false;
          }
          later->show();
          answer_later(hm::PairPrompt{});
          return true;
        };
        turn.on_evicted = [weak = std::weak_ptr<PairingRun>(run), answer_later] {
          const auto later = weak.lock();
          if (!later || later->ended) return;
          later->waiting = false;
          answer_later(failed(wire::PairFailReason::TooMany));
        };
        const auto place =
            context.turns != nullptr ? context.turns->ask(run->id, peer, std::move(turn)) : PairingTurns::Place::Shown;
        if (place == PairingTurns::Place::Waiting) {
          run->waiting = true;
          continue;
        }
        if (!context.guard.admit_prompt(peer)) {
          if (context.turns != nullptr) context.turns->leave(run->id);
          answer = failed(wire::PairFailReason::TooMany);
        } else {
          run->show();
          answer = hm::PairPrompt{};
        }
      }
    } else if (const auto* spake = std::get_if<pm::PairSpake>(&*next)) {
      if (!attempt) {
        answer = failed(wire::PairFailReason::OutOfOrder);
      } else if (run->locked() || !context.guard.has_budget(peer) || !context.guard.admit_exchange(peer)) {
        answer = failed(wire::PairFailReason::TooMany);
      } else {
        ++run->exchanges;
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
        // The address or the host has used its guesses: the proof is not checked, and its key is
        // gone.
        attempt->key.reset();
        answer = failed(wire::PairFailReason::TooMany);
      } else if (const auto mac = pairing::pairing_confirm(*attempt, confirm->mac); !mac) {
        if (mac.error() != wire::PairFailReason::OutOfOrder) context.guard.proof_failed();
        answer = failed(mac.error());
      } else {
        context.guard.proof_matched(peer);
        context.peers.note(phone_fingerprint(transcript), run->phone_name, peer);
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
      co_return PairingOutcome::Ended;
    } else {
      co_return PairingOutcome::Refused;
    }

    co_await run->lock_writer();
    const vexa::Status sent = co_await framed::send_host_message(out, answer);
    run->unlock_writer();
    if (paired) {
      context.events.paired(run->id, run->phone_name);
      co_return sent ? PairingOutcome::Paired : PairingOutcome::Ended;
    }
    if (!sent) co_return PairingOutcome::Ended;
  }
}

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
                                            const SocketAddress& peer, PairingHooks hooks) {
  const auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<PairingRun>(executor, context, context.next_pairing.fetch_add(1), phone_name,
                                          std::move(hooks));
  const PairingOutcome outcome = co_await pairing_steps(in, out, run, transcript, peer);
  // The pairing phase ended, also after a success: its code leaves the page, and nothing more is
  // written for it once a prompt being written has gone.
  context.events.pairing_failed(run->id);
  run->ended = true;
  co_await run->lock_writer();
  run->unlock_writer();
  if (run->shown && run->hooks.code_on_show) run->hooks.code_on_show(false);
  if (context.turns != nullptr) context.turns->leave(run->id);
  co_return outcome;
}

}  // namespace vexa_remote_net
