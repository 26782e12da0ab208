#include <utility>

#include "host/display_stream.h"
#include "vexa_remote_net/quic_stream.h"

namespace vexa_remote_net::host {

asio::awaitable<void> media_send_task(std::shared_ptr<Connection> connection, std::vector<std::uint8_t> first,
                                      std::shared_ptr<MediaQueue> queue) {
  const auto stream = connection->open_uni_stream();
  if (!stream || queue->aborted()) {
    queue->receiver_gone();
    co_return;
  }
  QuicSendStream out(connection, *stream);
  bool written = static_cast<bool>(co_await out.write_all(first));
  while (written) {
    auto chunk = co_await queue->take();
    if (!chunk) break;
    written = static_cast<bool>(co_await out.write_all(*chunk));
  }
  // Finished only when everything queued went out; a failed write leaves the stream as it is.
  if (written && !queue->aborted()) (void)out.finish();
  queue->receiver_gone();
}

}  // namespace vexa_remote_net::host
