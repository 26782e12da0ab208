/*
 * Turns the library's TransportSettings into ngtcp2 settings and transport parameters, converting
 * millisecond durations into nanoseconds and leaving the rest at ngtcp2 defaults.
 */
#include "vexa_remote_net/transport_settings.h"

#include <algorithm>

namespace vexa_remote_net {
namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;

}  // namespace

std::uint64_t max_datagram_frame_size(const TransportSettings& settings) {
  // Capped at 65535, e.g. a 100000-byte buffer offers 65535; a buffer of 0 offers 0, meaning no
  // datagram support.
  return std::min<std::uint64_t>(settings.datagram_receive_buffer, 0xFFFF);
}

ngtcp2_settings make_ngtcp2_settings(const TransportSettings& settings, ngtcp2_tstamp now) {
  ngtcp2_settings out;
  ngtcp2_settings_default(&out);
  out.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  out.initial_ts = now;
  // For example, 100 ms becomes 100,000,000 ns.
  out.initial_rtt = static_cast<ngtcp2_duration>(settings.initial_rtt.count()) * kNanosPerMilli;
  out.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshake_timeout.count()) * kNanosPerMilli;
  out.max_tx_udp_payload_size = settings.max_udp_payload;
  // The windows are fixed: they are offered in full from the start and never grow.
  out.max_window = settings.connection_window;
  out.max_stream_window = settings.stream_window;
  return out;
}

ngtcp2_transport_params make_transport_params(const TransportSettings& settings) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Every kind of stream gets the same per-stream window.
  params.initial_max_stream_data_bidi_local = settings.stream_window;
  params.initial_max_stream_data_bidi_remote = settings.stream_window;
  params.initial_max_stream_data_uni = settings.stream_window;
  params.initial_max_data = settings.connection_window;
  params.initial_max_streams_bidi = settings.max_streams_bidi;
  params.initial_max_streams_uni = settings.max_streams_uni;
  // Milliseconds to nanoseconds, as above.
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(settings.idle_timeout.count()) * kNanosPerMilli;
  params.max_datagram_frame_size = max_datagram_frame_size(settings);
  return params;
}

}  // namespace vexa_remote_net
