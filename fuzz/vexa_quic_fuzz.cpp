// Feeds the host's QUIC endpoint whatever a peer could send: the input is cut into UDP datagrams
// (a 2-byte length, a byte choosing the sender, then the bytes), each injected as if it had
// arrived on the socket, with the loop run between inputs. The endpoint must never crash, hang
// or grow without bound. Every few thousand inputs it is rebuilt so state cannot pile up.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/io_context.hpp>

#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/quic_endpoint.h"
#include "vexa_remote_net/server_config.h"

namespace {

using vexa_remote_net::QuicEndpoint;
using vexa_remote_net::ReceivedDatagram;
using vexa_remote_net::SocketAddress;

struct Harness {
  asio::io_context io;
  std::shared_ptr<const vexa_remote_net::ServerConfig> config;
  std::unique_ptr<QuicEndpoint> endpoint;
  std::size_t inputs = 0;

  Harness() {
    auto identity = vexa_remote_net::generate_identity();
    if (!identity) __builtin_trap();
    auto built = vexa_remote_net::build_server_config(*identity);
    if (!built) __builtin_trap();
    config = *built;
    reopen();
  }

  void reopen() {
    endpoint.reset();
    io.restart();
    io.poll();
    auto opened = vexa_remote_net::open_endpoint(io, config, 0);
    if (!opened) __builtin_trap();
    endpoint = std::move(*opened);
  }
};

// Loopback senders only: answers go nowhere but this machine.
SocketAddress sender(std::uint8_t choice) {
  const std::uint16_t port = static_cast<std::uint16_t>(40000 + (choice & 0x0F));
  return *SocketAddress::parse((choice & 0x10) != 0 ? "::1" : "127.0.0.1", port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (++harness.inputs % 4096 == 0) harness.reopen();
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 3) {
    const std::size_t length = std::min<std::size_t>(
        static_cast<std::size_t>(input[0]) | (static_cast<std::size_t>(input[1]) << 8),
        input.size() - 3);
    ReceivedDatagram datagram;
    datagram.size = length;
    datagram.remote = sender(input[2]);
    harness.endpoint->inject_for_tests(datagram, input.subspan(3, length));
    input = input.subspan(3 + length);
  }
  harness.io.poll();
  return 0;
}
