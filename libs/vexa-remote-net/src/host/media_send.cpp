#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "host/display_stream.h"
#include "host/host_state.h"
#include "vexa/base/log.h"
#include "vexa_remote/wire_media.h"
#include "vexa_remote_net/quic_stream.h"

namespace vexa_remote_net::host {
namespace {

// RESET_STREAM's code for a media stream the host gives up: no meaning beyond "abandoned".
constexpr std::uint64_t kAbandoned = 0;

// A stream for the display's chunks once the phone has room for one; none when the display stream
// ended first (it has nothing left to say) or the connection is closed or lost.
asio::awaitable<std::optional<std::int64_t>> open_when_room(Connection& connection, MediaQueue& queue) {
  for (;;) {
    if (queue.closed() || !usable(connection)) co_return std::nullopt;
    if (auto opened = connection.open_uni_stream()) co_return *opened;
    // The phone's stream limit is reached: its credit comes with a later packet.
    co_await connection.changed();
  }
}

namespace mh = vexa_remote::wire::media_header;

// The display of a stream whose chunks are traced: only while a sink takes trace lines.
std::optional<std::uint32_t> traced_display(std::span<const std::uint8_t> first) {
  if (!vexa::log::enabled(vexa::log::Level::Trace) || first.size() < 4) return std::nullopt;
  const auto chunk = vexa_remote::wire::decode_media_chunk(first.subspan(4));
  if (!chunk) return std::nullopt;
  const auto* start = std::get_if<mh::StreamStart>(&chunk->header);
  return start ? std::optional(start->display) : std::nullopt;
}

// When a video frame was handed to the transport, for benchmarks.
void trace_written(std::uint32_t display, std::span<const std::uint8_t> bytes, const vexa::Clock& clock) {
  const std::uint64_t now = now_us(clock);
  const auto chunk = vexa_remote::wire::decode_media_chunk(bytes.subspan(std::min<std::size_t>(4, bytes.size())));
  if (!chunk) return;
  if (const auto* frame = std::get_if<mh::VideoFrame>(&chunk->header)) {
    vexa::log::trace(kTarget, "cuadro {} del monitor {}: escrito {}", frame->frame, display, now);
  }
}

}  // namespace

asio::awaitable<void> media_send_task(std::shared_ptr<Connection> connection, std::vector<std::uint8_t> first,
                                      std::shared_ptr<MediaQueue> queue, const vexa::Clock& clock) {
  // An abort ends the task in every wait: those for the phone's stream and flow credit are the
  // connection's, which the queue cannot end by itself.
  queue->on_abort([weak = std::weak_ptr<Connection>(connection)] {
    if (const auto c = weak.lock()) c->wake_waiters();
  });
  const auto stream = co_await open_when_room(*connection, *queue);
  if (!stream) {
    queue->on_abort(nullptr);
    queue->receiver_gone();
    co_return;
  }
  QuicSendStream out(connection, *stream);
  const auto display = traced_display(first);
  const auto aborted = [&queue] { return queue->aborted(); };
  bool written = static_cast<bool>(co_await out.write_all(first, aborted));
  while (written) {
    auto chunk = co_await queue->take();
    if (!chunk) break;
    written = static_cast<bool>(co_await out.write_all(*chunk, aborted));
    if (written && display) trace_written(*display, *chunk, clock);
  }
  // Finished only when everything queued went out. Any other way the stream is reset, so that the
  // phone reads its end and gets its slot back, and the credit its unsent bytes held.
  if (!written || queue->aborted() || !out.finish()) connection->reset_stream(*stream, kAbandoned);
  queue->on_abort(nullptr);
  queue->receiver_gone();
}

}  // namespace vexa_remote_net::host
