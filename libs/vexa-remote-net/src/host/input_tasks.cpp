/*
 * Applies the phone's input to the host's injector: input events from a unidirectional stream and
 * pointer positions from datagrams. input_stream_task waits for the phone's unidirectional stream,
 * applies each decoded frame through the session's SessionInput, and releases everything once the
 * stream ends. pointer_datagram_task drains datagrams on each connection change, drops those that
 * fail to decode or are not newer than the last applied one, and records the sequence of each
 * applied one in the session.
 */
#include "host/input_tasks.h"

#include <variant>

#include "host/session.h"
#include "host/session_input.h"
#include "vexa_remote_net/framed.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace ie = wire::input_event;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Each event kind maps to one injector call; the button's wire value is cast straight to
// PointerButton, and send_key's result is ignored.
void apply_input_event(vexa_os::InputInjector& injector, const wire::InputEvent& event) {
  std::visit(Overloaded{
                 [&](const ie::Move& e) { injector.pointer_move(e.display, e.x, e.y); },
                 [&](const ie::Button& e) {
                   injector.pointer_button(e.display, e.x, e.y, static_cast<vexa_os::PointerButton>(e.button), e.down);
                 },
                 [&](const ie::Wheel& e) { injector.pointer_wheel(e.display, e.x, e.y, e.dx, e.dy, e.fine); },
                 [&](const ie::Key& e) { (void)injector.send_key(e.usage, e.down); },
                 [&](const ie::Text& e) { injector.type_text(e.text); },
                 [&](const ie::ReleaseAll&) { injector.release_all(); },
             },
             event);
}

bool PointerDatagramFilter::apply(vexa_os::InputInjector& injector, const wire::PointerDatagram& datagram) {
  // A datagram whose seq is not newer than the last applied one is dropped without moving the
  // pointer, so a reordered or repeated datagram cannot move it back; last_ advances only after a
  // move.
  if (!wire::is_newer_pointer_seq(last_, datagram.seq)) return false;
  injector.pointer_move(datagram.display, datagram.x, datagram.y);
  last_ = datagram.seq;
  return true;
}

asio::awaitable<void> input_stream_task(std::shared_ptr<PhoneSession> session) {
  Connection& connection = *session->connection;
  std::optional<std::int64_t> stream;
  // Returns without applying anything when the connection stops being usable before a stream
  // arrives.
  while (!(stream = connection.accept_uni_stream())) {
    if (!usable(connection)) co_return;
    co_await connection.changed();
  }
  SessionInput& input = *session->input;
  QuicRecvStream in(session->connection, *stream);
  for (;;) {
    const auto frame = co_await framed::read_frame(in, {.keep = kPhoneFrameKeepBytes});
    // A failed read or an empty inner result both end the loop; frames that do not decode are
    // skipped.
    if (!frame || !*frame) break;
    if (const auto event = wire::decode_input_event(**frame)) co_await input.apply(*event);
  }
  // Releasing everything after the stream ends keeps no key or button held down on the host.
  co_await input.apply(ie::ReleaseAll{});
}

asio::awaitable<void> pointer_datagram_task(std::shared_ptr<PhoneSession> session) {
  Connection& connection = *session->connection;
  SessionInput& input = *session->input;
  PointerDatagramFilter filter;
  for (;;) {
    while (auto bytes = connection.receive_datagram()) {
      const auto datagram = wire::decode_pointer_datagram(*bytes);
      // use returns the filter's result, so last_pointer_sequence changes only for a datagram that
      // decoded and was applied.
      if (!datagram || !input.use([&](vexa_os::InputInjector& injector) { return filter.apply(injector, *datagram); })) {
        continue;
      }
      session->last_pointer_sequence = datagram->seq;
    }
    // Once the queue is drained, the task ends if the connection is no longer usable, else it
    // waits for its next change.
    if (!usable(connection)) co_return;
    co_await connection.changed();
  }
}

}  // namespace vexa_remote_net::host
