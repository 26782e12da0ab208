#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "vexa/base/result.h"
#include "vexa_remote_net/address_quota.h"
#include "vexa_remote_net/address_rate.h"
#include "vexa_remote_net/connection.h"
#include "vexa_remote_net/server_config.h"
#include "vexa_remote_net/udp_socket.h"

namespace vexa_remote_net {

// Counters of what the endpoint refused before any connection saw it.
struct EndpointCounters {
  std::uint64_t datagrams = 0;              // UDP datagrams read
  std::uint64_t dropped = 0;                // unroutable, malformed or over a limit
  std::uint64_t version_negotiations = 0;   // answers to an unknown QUIC version
  std::uint64_t retries = 0;                // Retry packets sent
  std::uint64_t refused = 0;                // validated handshakes refused over the rate
  std::uint64_t evicted = 0;                // stalled handshakes let go for a newcomer
  std::uint64_t connections_created = 0;
};

// The host's QUIC server: one UDP socket, every connection routed by connection id, new
// connections from Initial packets, version negotiation, and the end of the run (close all, then
// idle once every connection has closed or drained).
// Handshakes hold state, so they are rationed per source address and per IPv6 /64. While few are
// under way an Initial is taken at once; beyond that an address must first prove that it receives
// what is sent to it by answering a Retry (forged sources never do), and even a validated address
// holds only a few handshakes at a time. When the validated ones are full, a newcomer takes the
// place of the oldest handshake of whoever holds the most: a real client finishes in a round trip,
// so the ones that go are those that stall. New handshakes are also rationed over time, per address
// and per /64, before any state is made for them. A validated handshake from a trusted address (one
// a paired phone connected from) is charged to that address alone, never to its /64: another
// device of the /64 cannot spend a paired phone's way in.
// Thread: the io_context's. Open, use and destroy it there; every Connection it yields lives on
// the same thread.
class QuicEndpoint final : private ConnectionOwner {
 public:
  // Binds `port` (dual stack, else IPv4; 0 picks a free port) and starts reading on `io`. Fails
  // when `source` (none: the system's) cannot give the run's secret.
  [[nodiscard]] static vexa::Result<std::unique_ptr<QuicEndpoint>> open(
      asio::io_context& io, std::shared_ptr<const ServerConfig> config, std::uint16_t port,
      RandomFill source = {});
  // Drops every connection without a word; close() first for an orderly end.
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  [[nodiscard]] SocketAddress local_address() const { return socket_.local_address(); }
  [[nodiscard]] int family() const { return socket_.family(); }

  // Every new connection is restricted so from the moment it is made, until its owner lifts it.
  void restrict_new_connections(std::optional<PeerRestriction> restriction) { restriction_ = restriction; }

  // Whether an address is trusted; called on the loop for each validated Initial. None: no address is.
  void set_trusted_addresses(std::function<bool(const SocketAddress&)> trusted) { trusted_ = std::move(trusted); }

  // Called on the loop when a connection arrives or ends, and when the endpoint becomes idle.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  // The next new connection (its handshake may still be running), or null. When the last copy of
  // the returned pointer is dropped, the connection is let go: closed with code 0 and no reason.
  [[nodiscard]] std::shared_ptr<Connection> accept();

  // Connections neither closing, draining nor closed.
  [[nodiscard]] std::size_t open_connections() const;
  // No connection is left at all, not even one closing or draining.
  [[nodiscard]] bool idle() const { return connections_.empty(); }
  [[nodiscard]] bool accepting() const { return accepting_; }

  // Stops accepting and closes every connection with the application code and reason.
  void close(std::uint64_t code, std::string_view reason);

  // Completes after the next arrival or end of a connection. Waiters check and wait again.
  [[nodiscard]] asio::awaitable<void> changed();
  // The next new connection; null once the endpoint no longer accepts.
  [[nodiscard]] asio::awaitable<std::shared_ptr<Connection>> next_connection();
  // Completes when no connection is left at all (after close(): once all have closed or drained).
  [[nodiscard]] asio::awaitable<void> wait_idle();

  [[nodiscard]] const EndpointCounters& counters() const { return counters_; }

  // The time the handshake rates fill by (tests: a clock that stands still refills nothing).
  void set_rate_clock_for_tests(std::function<AddressRate::Time()> now) { rate_now_ = std::move(now); }

  // Feeds one datagram as if it had arrived on the socket (fuzzing and tests).
  void inject_for_tests(const ReceivedDatagram& datagram, std::span<const std::uint8_t> bytes);
  // Every connection id that routes to a connection now, as raw bytes.
  [[nodiscard]] std::vector<std::string> connection_ids_for_tests() const;

 private:
  QuicEndpoint(asio::io_context& io, std::shared_ptr<const ServerConfig> config, UdpSocket socket,
               RandomFill source);

  void start_reading();
  void read_ready();
  void handle_datagram(const ReceivedDatagram& datagram, std::span<const std::uint8_t> bytes);
  void send_version_negotiation(const ngtcp2_version_cid& ids, const SocketAddress& remote,
                                const SocketAddress& local);
  // A new connection for an Initial that no connection owns, a Retry, or nothing.
  void admit_initial(const ReceivedDatagram& datagram, std::span<const std::uint8_t> bytes);
  void send_retry(const ngtcp2_pkt_hd& header, const SocketAddress& remote, const SocketAddress& local);
  // An Initial refused with `code` (a bad Retry token, too many handshakes lately): a close the
  // client can act on (no state kept).
  void refuse(const ngtcp2_pkt_hd& header, const SocketAddress& remote, const SocketAddress& local,
              std::uint64_t code);
  // Closes the handshake whose place a newcomer took (`holder`: its connection; none: nothing).
  void let_go_handshake(const void* holder);
  // Gives back the shares of connections whose handshake is over.
  void forget_finished_handshakes();
  void notify();

  // ConnectionOwner
  void cid_added(const ngtcp2_cid& cid, Connection& connection) override;
  void cid_removed(const ngtcp2_cid& cid) override;
  void connection_finished(Connection& connection) override;
  void wait_writable(Connection& connection) override;
  bool random(std::span<std::uint8_t> out) override { return random_(out); }

  asio::io_context& io_;
  std::shared_ptr<const ServerConfig> config_;
  UdpSocket socket_;
  // Watches the socket's descriptor without owning it.
  asio::posix::stream_descriptor watcher_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // handlers check it first

  RandomFill random_;
  // Keys Retry tokens; random for each run and never stored, so a token dies with the run.
  std::array<std::uint8_t, 32> retry_secret_{};
  AddressQuota unvalidated_;  // handshakes of addresses that have not answered a Retry
  AddressQuota validated_;    // handshakes whose Initial answered our Retry
  // New handshakes over time: without a Retry (past it, a Retry first), and with one (past it,
  // refused). Apart, so that forged sources can never spend a real address's.
  AddressRate unvalidated_rate_;
  AddressRate validated_rate_;
  std::function<AddressRate::Time()> rate_now_ = [] { return std::chrono::steady_clock::now(); };
  std::optional<PeerRestriction> restriction_;
  std::function<bool(const SocketAddress&)> trusted_;
  struct Handshake {
    Connection* connection;  // in `connections_` while listed here
    AddressQuota::Ticket share;
  };
  std::vector<Handshake> handshakes_;  // connections in their handshake, with the share each holds

  std::map<std::string, Connection*> by_cid_;  // every issued id, as raw bytes
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
  std::deque<std::weak_ptr<Connection>> incoming_;
  std::vector<std::weak_ptr<Connection>> blocked_;
  bool waiting_writable_ = false;
  bool accepting_ = true;
  std::function<void()> wake_;
  asio::steady_timer change_timer_;  // never expires; cancelled to wake `changed()` waiters
  EndpointCounters counters_;
  std::vector<std::uint8_t> buffer_;          // slots for one batch of received datagrams
  std::vector<ReceivedDatagram> received_;    // and what each slot holds
};

// `QuicEndpoint::open` by its other name: must run on the loop that will drive the endpoint.
[[nodiscard]] inline vexa::Result<std::unique_ptr<QuicEndpoint>> open_endpoint(
    asio::io_context& io, std::shared_ptr<const ServerConfig> config, std::uint16_t port, RandomFill source = {}) {
  return QuicEndpoint::open(io, std::move(config), port, std::move(source));
}

}  // namespace vexa_remote_net
