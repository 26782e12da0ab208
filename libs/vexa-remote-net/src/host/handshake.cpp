#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "host/deadline.h"
#include "host/host_state.h"
#include "host/session.h"
#include "vexa/base/log.h"
#include "vexa_remote/pairing.h"
#include "vexa_remote_net/advertise.h"
#include "vexa_remote_net/framed.h"
#include "vexa_remote_net/phone_text.h"
#include "vexa_remote_net/quic_stream.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;

// The phone's first bidirectional stream, or none when the connection ended first (a deadline
// lets it go).
asio::awaitable<std::optional<std::int64_t>> control_stream(Connection& connection) {
  for (;;) {
    if (auto stream = connection.accept_bidi_stream()) co_return stream;
    if (!usable(connection)) co_return std::nullopt;
    co_await connection.changed();
  }
}

// Sends the last answer and waits, a bounded time, until the phone has it: letting go of the
// connection at once could drop it before it leaves.
// Arguments are named objects: GCC 12 may destroy a temporary argument of an awaited coroutine twice.
asio::awaitable<void> send_last(Connection& connection, QuicSendStream& out, const wire::HostMessage& message,
                                std::chrono::milliseconds wait) {
  if (!co_await framed::send_host_message(out, message)) co_return;
  if (!out.finish()) co_return;
  // No temporary shares a statement with a co_await: GCC 12 may destroy it twice.
  const auto executor = co_await asio::this_coro::executor;
  Deadline deadline(executor, wait, [keep = connection.shared_from_this()] { keep->close(0, ""); });
  co_await out.acknowledged();
}

asio::awaitable<void> desktop_session(std::shared_ptr<HostState> state, std::shared_ptr<Connection> connection,
                                      std::unique_ptr<QuicRecvStream> in, std::unique_ptr<QuicSendStream> out,
                                      const Fingerprint& phone, const pm::Hello& hello, std::uint64_t limit) {
  const std::uint64_t id = state->next_session_id.fetch_add(1);
  auto end = std::make_shared<EndSignal>();
  {
    std::optional<CurrentSession> previous;
    {
      std::lock_guard lock(state->slot_mutex);
      previous.swap(state->slot);
      state->slot.emplace(CurrentSession{id, EndSender(end)});
    }
    if (previous) previous->end.send(kReplaced);
  }
  state->peers->note(phone, hello.name, connection->remote_address());
  const vexa::Status saved = co_await state->save_peers();
  (void)saved;  // a phone that could not be saved is still served
  state->events(host_event::PhoneConnected{hello.name, limit, connection->remote_address().ip_text(),
                                           wire::peer_platform(hello.platform)});

  PhoneCapabilities capabilities{hello.codecs, hello.hello_a, hello.hello_b, hello.hello_c,
                                 hello.local_pointer};
  co_await run_session(std::move(in), std::move(capabilities), std::move(out), state, connection, end, limit);

  const auto platform = state->platform;
  const auto restore = [platform] { platform->restore_physical_modes(); };
  co_await state->worker->run(restore);
  {
    std::optional<CurrentSession> ours;
    {
      std::lock_guard lock(state->slot_mutex);
      if (state->slot && state->slot->id == id) ours.swap(state->slot);
    }
  }
  state->events(host_event::PhoneDisconnected{hello.name});
}

// A paired phone's address goes first among its addresses, so that its handshakes from there are
// not charged to its /64.
asio::awaitable<void> remember_address(HostState& state, const Fingerprint& phone, const Connection& connection) {
  if (!state.peers->note_address(phone, connection.remote_address())) co_return;
  const vexa::Status saved = co_await state.save_peers();
  (void)saved;  // the phone is served all the same
}

// Tells the unpaired pool how far the phone got, so that it lets others go before it and never
// lets go of the connection whose code is on show.
void note_pair_requested(std::optional<AddressQuota::Ticket>& place) {
  if (place) place->note_pair_requested();
}
void note_code_on_show(std::optional<AddressQuota::Ticket>& place, bool on) {
  if (place) place->note_code_shown(on);
}

asio::awaitable<void> handle_connection(std::shared_ptr<HostState> state, std::shared_ptr<Connection> connection) {
  const auto certificate = connection->peer_certificate();
  const auto exported = connection->export_keying_material(vexa_remote::pairing::kExporterLabel, {}, 32);
  if (!certificate || !exported) {
    connection->close(1, "tls");
    co_return;
  }
  const Fingerprint phone = certificate_fingerprint(*certificate);

  // An unknown phone takes a share of the unpaired connections, and its connection may hold little
  // until it pairs; a paired phone never waits on what unknown ones do.
  std::optional<AddressQuota::Ticket> unpaired;
  const auto trust = [&] {
    connection->restrict_peer(std::nullopt);
    unpaired.reset();
  };
  if (state->peers->is_paired(phone)) {
    connection->restrict_peer(std::nullopt);  // restricted since the endpoint made it
  } else {
    auto taken = state->unpaired.take(connection->remote_address(), connection.get());
    // The one let go holds its place from its own task, which keeps its connection alive.
    if (taken.evicted != nullptr) static_cast<Connection*>(taken.evicted)->close(0, "");
    unpaired = std::move(taken.ticket);
    if (!unpaired) {
      vexa::log::debug(kTarget, "{}: demasiadas conexiones sin emparejar", connection->remote_address().to_string());
      connection->close(0, "");
      co_return;
    }
    connection->restrict_peer(kUnpairedRestriction);
  }

  const auto executor = co_await asio::this_coro::executor;
  // Letting go closes with code 0 and no reason, as dropping the connection would.
  const auto let_go = [connection] { connection->close(0, ""); };
  Deadline stream_deadline(executor, state->timings.control_stream_deadline, let_go);
  const auto stream = co_await control_stream(*connection);
  stream_deadline.disarm();
  if (!stream) co_return;
  auto in = std::make_unique<QuicRecvStream>(connection, *stream);
  auto out = std::make_unique<QuicSendStream>(connection, *stream);

  // A peer that opens the stream and then says nothing is not kept waiting for.
  Deadline hello_deadline(executor, state->timings.hello_deadline, let_go);
  const auto message = co_await framed::next_phone_message(*in, {.max = framed::kHelloFrameLimit});
  hello_deadline.disarm();
  if (!message || !std::holds_alternative<pm::Hello>(*message)) co_return;
  pm::Hello hello = std::get<pm::Hello>(*message);
  // The name goes to the page, the log and "phones.json".
  hello.name = bounded_phone_text(hello.name);

  if (hello.version < wire::kProtocolVersion) {
    const wire::HostMessage refuse = wire::host_message::Refuse{wire::EndReason::OldVersion};
    co_await send_last(*connection, *out, refuse, state->timings.last_send_wait);
    co_return;
  }

  // It may have paired on another connection meanwhile.
  const bool known = state->peers->is_paired(phone);
  if (known) trust();
  wire::host_message::Hello answer;
  answer.version = wire::kProtocolVersion;
  answer.name = state->config.host_name.value_or(state->platform->host_name());
  answer.os = static_cast<wire::Os>(state->platform->os());
  answer.paired = known;
  answer.addrs = advertise::local_addresses(state->bound_port);
  answer.virtual_displays = state->platform->virtual_displays() != nullptr;
  const wire::HostMessage answer_message = std::move(answer);
  if (!co_await framed::send_host_message(*out, answer_message)) co_return;

  if (!known) {
    const auto transcript = pairing_transcript(*exported, phone, state->host_fingerprint);
    // Time to ask for a code; then, from the first request that passed the limits, time to read
    // the code off the PC and type it, waiting for its turn on the page included.
    std::optional<Deadline> pairing_deadline;
    pairing_deadline.emplace(executor, state->timings.pairing_deadline, let_go);
    bool asked = false;
    PairingHooks hooks;
    hooks.requested = [&, executor] {
      note_pair_requested(unpaired);
      if (!std::exchange(asked, true)) pairing_deadline.emplace(executor, state->timings.pairing_deadline, let_go);
    };
    hooks.code_on_show = [&](bool on) { note_code_on_show(unpaired, on); };
    const auto outcome = co_await run_pairing(*in, *out, hello.name, transcript, state->pairing,
                                              connection->remote_address(), std::move(hooks));
    pairing_deadline.reset();
    if (outcome == PairingOutcome::Refused) {
      const wire::HostMessage refuse = wire::host_message::Refuse{wire::EndReason::NotPaired};
      co_await send_last(*connection, *out, refuse, state->timings.last_send_wait);
    }
    if (outcome != PairingOutcome::Paired) co_return;
    trust();
  }

  // A known phone: its first message says what the connection is for; anything else ends it.
  const auto next = co_await framed::next_phone_message(*in);
  if (!next) co_return;
  if (const auto* start = std::get_if<pm::Start>(&*next)) {
    const std::uint64_t limit = bounded_monitor_limit(*state->platform, start->monitor_limit);
    co_await desktop_session(state, connection, std::move(in), std::move(out), phone, hello, limit);
  } else if (const auto* pcvr = std::get_if<pm::PcvrStart>(&*next)) {
    co_await remember_address(*state, phone, *connection);
    state->events(host_event::PcvrRequest{hello.name, bounded_phone_text(pcvr->client_name),
                                          connection->remote_address().ip_text(),
                                          wire::peer_platform(hello.platform)});
    const wire::HostMessage refuse = wire::host_message::Refuse{wire::EndReason::Ended};
    co_await send_last(*connection, *out, refuse, state->timings.last_send_wait);
  } else if (std::holds_alternative<pm::MocapStart>(*next)) {
    co_await remember_address(*state, phone, *connection);
    co_await run_mocap_link(state, connection, std::move(in), std::move(out), hello);
  }
}

}  // namespace

asio::awaitable<void> accept_connection(std::shared_ptr<HostState> state, std::shared_ptr<Connection> connection) {
  while (connection->state() == ConnectionState::Handshaking) co_await connection->changed();
  if (connection->state() != ConnectionState::Established) {
    state->failed_handshakes.add(connection->error_text());
    co_return;
  }
  co_await handle_connection(std::move(state), std::move(connection));
}

}  // namespace vexa_remote_net::host
