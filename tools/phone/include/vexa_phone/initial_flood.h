#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "vexa/base/result.h"
#include "vexa_phone/phone_transport.h"

// What a hostile device on the network can send without ever finishing a handshake: QUIC Initial
// packets, each the first flight of a new connection, whose answers are never read. For tests and
// benchmarks, aimed at loopback only.
namespace vexa_phone {

// Thread: the caller's; it drives a loop of its own and shares nothing with other objects.
class InitialFlood {
 public:
  // One socket per source address (a free port on each), all aimed at `host`. With many sources
  // the flood looks like many devices: any address of 127/8 is loopback.
  [[nodiscard]] static vexa::Result<std::unique_ptr<InitialFlood>> open(const SocketAddress& host,
                                                                       const std::vector<SocketAddress>& sources);
  ~InitialFlood();
  InitialFlood(const InitialFlood&) = delete;
  InitialFlood& operator=(const InitialFlood&) = delete;

  // Sends the Initial of one new handshake from the next source in turn; it is never answered.
  vexa::Status send();
  [[nodiscard]] std::uint64_t sent() const { return sent_; }

 private:
  class Sink;
  explicit InitialFlood(const SocketAddress& host);

  asio::io_context io_;
  SocketAddress host_;
  ClientOptions options_;
  std::unique_ptr<Sink> sink_;  // the connections' owner: routes nothing, since nothing is read
  std::shared_ptr<vexa_remote_net::CertificateCredentials> credentials_;
  std::vector<vexa_remote_net::UdpSocket> sockets_;
  std::size_t next_ = 0;
  std::uint64_t sent_ = 0;
};

// `count` loopback addresses 127.a.b.c counted up from 127.`first`.0.1, skipping the .0 and .255 of
// each /24.
[[nodiscard]] std::vector<SocketAddress> loopback_sources(std::size_t count, std::uint8_t first = 2);

}  // namespace vexa_phone
