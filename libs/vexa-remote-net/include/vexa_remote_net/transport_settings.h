#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

// The QUIC transport settings of one side of a connection. Defaults are the host's values.
namespace vexa_remote_net {

struct TransportSettings {
  std::chrono::milliseconds idle_timeout{12000};     // sent as max_idle_timeout
  std::chrono::milliseconds keep_alive{2000};        // PING when nothing else is sent for this long
  std::chrono::milliseconds initial_rtt{30};         // before the first sample
  // A handshake not done by then is given up. A phone on the local network needs a few round
  // trips; this leaves room for its first two flights to be lost at the usual 333 ms first
  // estimate (resent after 1 s, then 2 s more), and frees a stalled handshake's place soon.
  std::chrono::milliseconds handshake_timeout{5000};
  std::uint64_t max_streams_bidi = 4;                // streams the peer may open at once
  std::uint64_t max_streams_uni = 32;
  std::uint64_t stream_window = 0x800000;            // receive window of each stream, bytes
  std::uint64_t connection_window = 0x2000000;       // receive window of the connection, bytes
  std::size_t datagram_receive_buffer = 0x40000;     // unread datagrams kept, bytes; 0 = off
  std::size_t datagram_send_buffer = 2000;           // unsent datagrams kept, bytes
  std::size_t max_udp_payload = 1452;                // upper bound of path MTU discovery
};

// The largest DATAGRAM frame announced for a receive buffer (0 turns datagrams off).
[[nodiscard]] std::uint64_t max_datagram_frame_size(const TransportSettings& settings);

// ngtcp2's settings for these values, with CUBIC and the library's other defaults.
[[nodiscard]] ngtcp2_settings make_ngtcp2_settings(const TransportSettings& settings,
                                                   ngtcp2_tstamp now);

// The transport parameters these values announce.
[[nodiscard]] ngtcp2_transport_params make_transport_params(const TransportSettings& settings);

}  // namespace vexa_remote_net
