/*
 * Runs a phone and a host over the local QUIC link fixture and checks what each end sees:
 * identities, exported keys, streams, datagrams, transport limits, refused handshakes and every
 * way a connection or the endpoint closes. Each test gets a connected pair from connect_pair, or
 * starts a phone by hand and takes the host side from next_host_connection. It then drives the
 * shared io context with run_until until a condition holds. host_ is the fixture's current host
 * connection, and endpoint_ is the listening endpoint that owns all of them.
 */
#include "vexa_remote_net/quic_endpoint.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <array>
#include <functional>
#include <map>
#include <numeric>
#include <string>

#include "quic_link.h"
#include "vexa_remote_net/fingerprint.h"

namespace vexa_remote_net {
namespace {

using testing::pattern;
using testing::span_of;

// Both ends must derive the same 32 bytes under this label, and other labels must give other
// bytes; the refusal tests also use it to show that a failed handshake exports nothing.
constexpr std::string_view kExporterLabel = "EXPORTER-vexaro-desk-pairing";

// Parameterised by the phone's IP text, so the whole exchange runs once over IPv4 and once over
// IPv6.
class QuicEndpointTest : public testing::QuicLink,
                         public ::testing::WithParamInterface<std::string> {};

TEST_P(QuicEndpointTest, PhoneAndHostTalkOverEveryKindOfChannel) {
  auto* phone = connect_pair(GetParam());
  ASSERT_NE(phone, nullptr);
  Connection& client = phone->connection();

  // Identities both ways.
  auto phone_cert = host_->peer_certificate();
  ASSERT_TRUE(phone_cert);
  EXPECT_EQ(certificate_fingerprint(*phone_cert), certificate_fingerprint(phone_identity_.cert));
  ASSERT_TRUE(phone->host_fingerprint());
  EXPECT_EQ(*phone->host_fingerprint(), certificate_fingerprint(host_identity_.cert));
  EXPECT_EQ(host_->alpn(), "vexaro-desk/1");
  EXPECT_EQ(client.alpn(), "vexaro-desk/1");
  // remote_address is where the host sees the phone, so its text must match the family the phone
  // dialled.
  EXPECT_EQ(host_->remote_address().ip_text(), GetParam());

  // The same keying material on both ends, and a different one for another label.
  auto host_keys = host_->export_keying_material(kExporterLabel, {}, 32);
  auto phone_keys = client.export_keying_material(kExporterLabel, {}, 32);
  ASSERT_TRUE(host_keys && phone_keys);
  EXPECT_EQ(host_keys->size(), 32u);
  EXPECT_EQ(*host_keys, *phone_keys);
  auto other = client.export_keying_material("EXPORTER-other", {}, 32);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *phone_keys);

  // A bidirectional stream opened by the phone, answered on the same stream.
  auto control = client.open_bidi_stream();
  ASSERT_TRUE(control) << control.error();
  ASSERT_TRUE(client.write(*control, span_of("hola"), true));
  std::optional<std::int64_t> host_control;
  ASSERT_TRUE(run_until([&] { return (host_control = host_->accept_bidi_stream()).has_value(); }));
  // Stream IDs name the same stream on both ends, so the host's accepted ID equals the one the
  // phone opened.
  EXPECT_EQ(*host_control, *control);
  EXPECT_EQ(read_to_end(*host_, *host_control), Bytes(span_of("hola").begin(), span_of("hola").end()));
  // The FIN sent with "hola" has now been consumed, so the read side reports Finished rather than
  // Open.
  EXPECT_EQ(host_->read_state(*host_control), StreamReadState::Finished);
  ASSERT_TRUE(host_->write(*host_control, span_of("adiós"), true));
  const auto answer = read_to_end(client, *control);
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "adiós");

  // Unidirectional streams both ways, larger than a packet.
  const Bytes media = pattern(300'000, 7);
  auto host_uni = host_->open_uni_stream();
  ASSERT_TRUE(host_uni);
  ASSERT_TRUE(host_->write(*host_uni, media, true));
  std::optional<std::int64_t> phone_uni;
  ASSERT_TRUE(run_until([&] { return (phone_uni = client.accept_uni_stream()).has_value(); }));
  EXPECT_EQ(read_to_end(client, *phone_uni), media);
  // Unacknowledged bytes fall to zero only once the phone has acknowledged every byte of the
  // stream.
  EXPECT_TRUE(run_until([&] { return host_->unacknowledged(*host_uni) == 0; }));

  const Bytes input = pattern(5000, 9);
  auto input_stream = client.open_uni_stream();
  ASSERT_TRUE(input_stream);
  ASSERT_TRUE(client.write(*input_stream, input, true));
  std::optional<std::int64_t> host_input;
  ASSERT_TRUE(run_until([&] { return (host_input = host_->accept_uni_stream()).has_value(); }));
  EXPECT_EQ(read_to_end(*host_, *host_input), input);
  // A stream the phone opened one way can only be read by the host, so a host write on it must
  // fail.
  EXPECT_FALSE(host_->write(*host_input, span_of("x"))) << "the phone's uni stream is read-only";

  // Datagrams both ways.
  ASSERT_TRUE(client.send_datagram(span_of("puntero")));
  std::optional<Bytes> got;
  ASSERT_TRUE(run_until([&] { return (got = host_->receive_datagram()).has_value(); }));
  EXPECT_EQ(std::string(got->begin(), got->end()), "puntero");
  ASSERT_TRUE(host_->send_datagram(span_of("audio")));
  ASSERT_TRUE(run_until([&] { return (got = client.receive_datagram()).has_value(); }));
  EXPECT_EQ(std::string(got->begin(), got->end()), "audio");

  // After the exchanges above, RTT has been sampled, and the 300,000-byte stream alone needs well
  // over ten packets.
  const auto stats = host_->path_stats();
  EXPECT_GT(stats.rtt.count(), 0);
  EXPECT_GT(stats.cwnd, 0u);
  EXPECT_GT(stats.sent_packets, 10u);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, QuicEndpointTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& family) { return std::string(family.param) == "::1" ? "Ipv6" : "Ipv4"; });

using QuicSettingsTest = testing::QuicLink;

TEST_F(QuicSettingsTest, PhoneSeesTheHostTransportParameters) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  auto limits = phone->connection().peer_limits();
  ASSERT_TRUE(limits);
  // These are the host's advertised transport parameters as the phone decoded them: 8 MiB
  // (0x800000) per stream and 32 MiB (0x2000000) per connection, which is four stream windows.
  EXPECT_EQ(limits->idle_timeout, std::chrono::milliseconds(12000));
  EXPECT_EQ(limits->max_streams_bidi, 4u);
  EXPECT_EQ(limits->max_streams_uni, 32u);
  EXPECT_EQ(limits->stream_window_bidi_local, 0x800000u);
  EXPECT_EQ(limits->stream_window_bidi_remote, 0x800000u);
  EXPECT_EQ(limits->stream_window_uni, 0x800000u);
  EXPECT_EQ(limits->connection_window, 0x2000000u);
  EXPECT_EQ(limits->max_datagram_frame_size, 65535u);

  // The stream limits hold: the fifth bidirectional stream has to wait.
  Connection& client = phone->connection();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.open_bidi_stream()) << i;
  // Past the limit of four, open_bidi_stream fails at once rather than queueing the stream.
  EXPECT_FALSE(client.open_bidi_stream());
}

// Checks that each way of ending a peer's unidirectional stream releases stream credit, since
// forty streams must fit through a limit of 32.
TEST_F(QuicSettingsTest, PeerStreamsGiveRoomForNewOnesHoweverTheyEnd) {
  // How the phone ends each stream: with its one byte, or once the host has read that byte.
  struct Ending {
    const char* name;
    bool fin_with_byte;
    std::function<void(Connection&, std::int64_t)> end;
  };
  const std::vector<Ending> endings = {
      {"the FIN with the byte", true, {}},
      {"a FIN on its own", false, [](Connection& c, std::int64_t s) { ASSERT_TRUE(c.write(s, {}, true)); }},
      {"a reset", false, [](Connection& c, std::int64_t s) { c.reset_stream(s, 7); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto* phone = connect_pair();
    ASSERT_NE(phone, nullptr);
    Connection& client = phone->connection();
    // Forty streams, opened and ended one after another, through a limit of 32.
    for (int i = 0; i < 40; ++i) {
      // Starts as a failure so run_until keeps retrying the open until the host has granted more
      // stream credit.
      vexa::Result<std::int64_t> stream = vexa::fail("none yet");
      // From the 33rd stream on, an open can succeed only if the host has retired earlier streams
      // and raised the limit.
      ASSERT_TRUE(run_until([&] { return (stream = client.open_uni_stream()).has_value(); })) << i;
      ASSERT_TRUE(client.write(*stream, span_of("x"), ending.fin_with_byte));
      std::optional<std::int64_t> accepted;
      ASSERT_TRUE(run_until([&] { return (accepted = host_->accept_uni_stream()).has_value(); }));
      std::array<std::uint8_t, 1> byte{};
      // Reads the single byte first, so the second and third endings act on a stream whose data
      // the host already holds.
      ASSERT_TRUE(run_until([&] { return host_->read(*accepted, byte) == 1; }));
      if (ending.end) ending.end(client, *stream);
      // Waits until the host has seen the end, so the stream is retired before the next one is
      // opened.
      ASSERT_TRUE(run_until([&] { return host_->read_state(*accepted) != StreamReadState::Open; }));
    }
  }
}

// Four open bidirectional streams fill the limit. Finishing one in both directions must free
// exactly one slot.
TEST_F(QuicSettingsTest, AClosedBidirectionalStreamGivesRoomForExactlyOneMore) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  Connection& client = phone->connection();
  std::vector<std::int64_t> open;
  for (int i = 0; i < 4; ++i) {
    auto stream = client.open_bidi_stream();
    ASSERT_TRUE(stream);
    // Each stream carries a byte so the host learns of it, and all four count against the limit.
    ASSERT_TRUE(client.write(*stream, span_of("x")));
    open.push_back(*stream);
  }
  std::optional<std::int64_t> first;
  ASSERT_TRUE(run_until([&] { return (first = host_->accept_bidi_stream()).has_value(); }));
  // Both ways finished: the stream is done.
  ASSERT_TRUE(client.write(*first, {}, true));
  ASSERT_TRUE(host_->write(*first, span_of("y"), true));
  ASSERT_EQ(read_to_end(*host_, *first).size(), 1u);
  ASSERT_EQ(read_to_end(client, *first).size(), 1u);
  vexa::Result<std::int64_t> fifth = vexa::fail("none yet");
  // The fifth open waits for new credit, and the immediate sixth attempt must fail because only
  // one slot was freed.
  ASSERT_TRUE(run_until([&] { return (fifth = client.open_bidi_stream()).has_value(); }));
  EXPECT_FALSE(client.open_bidi_stream());
}

TEST_F(QuicSettingsTest, StreamWindowHoldsTheSenderUntilTheReaderReads) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  Connection& client = phone->connection();
  // 20 MiB is less than the 32 MiB connection window, so the 8 MiB stream window is the only limit
  // that binds here.
  const Bytes bulk = pattern(20 * 1024 * 1024, 3);
  auto stream = client.open_uni_stream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(client.write(*stream, bulk, true));
  std::optional<std::int64_t> accepted;
  ASSERT_TRUE(run_until([&] { return (accepted = host_->accept_uni_stream()).has_value(); }));
  // Unread, the host holds exactly one stream window and the rest waits at the phone.
  ASSERT_TRUE(run_until([&] { return host_->readable(*accepted) == 0x800000; }));
  // The phone must still hold at least 20 MiB minus 8 MiB, about 12 MiB, unacknowledged.
  EXPECT_GE(client.unacknowledged(*stream), bulk.size() - 0x800000);
  EXPECT_EQ(read_to_end(*host_, *accepted), bulk);
}

TEST_F(QuicSettingsTest, ConnectionWindowCapsAllStreamsTogether) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  Connection& client = phone->connection();
  // Five streams of 8 MiB each make 40 MiB, more than the 32 MiB connection window.
  const Bytes block = pattern(0x800000, 5);
  std::vector<std::int64_t> sent;
  for (int i = 0; i < 5; ++i) {
    auto stream = client.open_uni_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(client.write(*stream, block, true));
    sent.push_back(*stream);
  }
  std::vector<std::int64_t> streams;
  // Accepts any newly arrived streams and returns the bytes buffered across all of them.
  const auto buffered = [&] {
    while (auto s = host_->accept_uni_stream()) streams.push_back(*s);
    std::size_t total = 0;
    for (auto s : streams) total += host_->readable(s);
    return total;
  };
  // Buffering stops at exactly the connection window (32 MiB), even though each stream is still
  // under its own window.
  ASSERT_TRUE(run_until([&] { return buffered() == 0x2000000; }));
  for (auto s : streams) EXPECT_LE(host_->readable(s), 0x800000u);
  // Read together: four full streams would hold the whole connection window between them.
  std::map<std::int64_t, Bytes> received;
  std::array<std::uint8_t, 65536> chunk;
  // Reading frees connection credit, so the held-back data, including any stream not yet accepted,
  // arrives only as this loop drains the others.
  ASSERT_TRUE(run_until([&] {
    buffered();
    std::size_t finished = 0;
    for (auto s : streams) {
      // read returns 0 when nothing is buffered, which ends the drain of this stream for this
      // round.
      while (std::size_t n = host_->read(s, chunk)) {
        received[s].insert(received[s].end(), chunk.begin(), chunk.begin() + n);
      }
      if (host_->read_state(s) == StreamReadState::Finished) ++finished;
    }
    return finished == 5;
  }));
  for (auto s : streams) EXPECT_EQ(received[s], block) << s;
}

TEST_F(QuicSettingsTest, AStreamThePeerStopsEndsItsWriterWithThePeersCode) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  Connection& client = phone->connection();
  auto stream = client.open_uni_stream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(client.write(*stream, pattern(100'000, 3)));
  std::optional<std::int64_t> accepted;
  ASSERT_TRUE(run_until([&] { return (accepted = host_->accept_uni_stream()).has_value(); }));
  // Because the host can only read this stream, the reset is sent as a request to stop sending,
  // carrying code 7.
  host_->reset_stream(*accepted, 7);  // a receive-only stream: STOP_SENDING
  ASSERT_TRUE(run_until([&] { return client.stop_code(*stream).has_value(); }));
  EXPECT_EQ(*client.stop_code(*stream), 7u);
  // Once stopped, the writer drops its pending data, so nothing stays counted as unacknowledged.
  EXPECT_EQ(client.unacknowledged(*stream), 0u) << "nothing more will be acknowledged";
  EXPECT_FALSE(client.write(*stream, span_of("más")));
}

TEST_F(QuicSettingsTest, DatagramLimitsAndErrors) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  auto limit = host_->max_datagram_size();
  ASSERT_TRUE(limit);
  // The host's datagram limit is at least 1100 bytes, and the checks below use it exactly: one
  // byte over is rejected locally as TooLarge, while exactly the limit is delivered.
  EXPECT_GE(*limit, 1100u);
  const Bytes too_big(*limit + 1, 1);
  EXPECT_EQ(host_->send_datagram(too_big).error(), DatagramError::TooLarge);
  const Bytes fits(*limit, 2);
  ASSERT_TRUE(host_->send_datagram(fits));
  std::optional<Bytes> got;
  ASSERT_TRUE(run_until([&] { return (got = phone->connection().receive_datagram()).has_value(); }));
  EXPECT_EQ(*got, fits);
  host_->close(0, "bye");
  // After close, sending fails as ConnectionLost rather than with a size or support error.
  EXPECT_EQ(host_->send_datagram(fits).error(), DatagramError::ConnectionLost);
}

TEST_F(QuicSettingsTest, PhoneWithoutDatagramsGetsNone) {
  auto options = phone_options();
  // A zero receive buffer means the phone does not offer datagrams, so the host sees no limit and
  // rejects sends as UnsupportedByPeer.
  options.transport.datagram_receive_buffer = 0;
  auto* phone = start_phone(options);
  ASSERT_NE(phone, nullptr);
  // start_phone does not set host_, so the host side has to be taken from the endpoint here.
  host_ = next_host_connection();
  ASSERT_TRUE(run_until([&] { return host_->state() == ConnectionState::Established; }));
  EXPECT_FALSE(host_->max_datagram_size());
  EXPECT_EQ(host_->send_datagram(span_of("x")).error(), DatagramError::UnsupportedByPeer);
}

// One refused handshake: whether the phone presents a certificate, the ALPN list it offers, and
// the TLS alert it should get back.
struct Refusal {
  std::string name;
  bool certificate;
  std::vector<std::string> alpn;
  std::uint64_t alert;  // the TLS alert the phone receives
};

class QuicRefusalTest : public testing::QuicLink, public ::testing::WithParamInterface<Refusal> {};

TEST_P(QuicRefusalTest, HandshakeFailsAndNeverReachesTheHandler) {
  auto options = phone_options();
  if (!GetParam().certificate) options.certificate.reset();
  options.alpn = GetParam().alpn;
  auto* phone = start_phone(options);
  ASSERT_NE(phone, nullptr);
  auto host = next_host_connection();
  ASSERT_NE(host, nullptr);
  Connection& client = phone->connection();
  ASSERT_TRUE(run_until([&] {
    return host->state() == ConnectionState::Closed && client.state() == ConnectionState::Closed;
  }));
  EXPECT_EQ(host->close_info().kind, CloseInfo::Kind::Transport);
  EXPECT_FALSE(host->error_text().empty());
  EXPECT_FALSE(host->peer_limits());
  EXPECT_FALSE(host->export_keying_material(kExporterLabel, {}, 32));
  EXPECT_EQ(client.close_info().kind, CloseInfo::Kind::Transport);
  EXPECT_TRUE(client.close_info().by_peer);
  // QUIC carries a TLS alert as a crypto error code of 0x100 plus the alert, for example 0x100 +
  // 120 for a refused ALPN.
  EXPECT_EQ(client.close_info().code, 0x100 + GetParam().alert);
  // After the refused connection closes, the endpoint must hold nothing more and reach idle.
  EXPECT_TRUE(run_until([&] { return endpoint_->idle(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, QuicRefusalTest,
    ::testing::Values(Refusal{"NoCertificate", false, {"vexaro-desk/1"}, 116},
                      Refusal{"OtherAlpn", true, {"vexaro-desk/2"}, 120},
                      Refusal{"NoAlpn", true, {}, 120}),
    [](const auto& param_info) { return param_info.param.name; });

using QuicCloseTest = testing::QuicLink;

TEST_F(QuicCloseTest, ConnectionLetGoIsClosedWithCodeZeroAndNoReason) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  // Releasing the test's handle to the host connection is what makes the phone see an application
  // close with code 0 and an empty reason.
  host_.reset();
  Connection& client = phone->connection();
  ASSERT_TRUE(run_until([&] { return client.state() == ConnectionState::Closed; }));
  EXPECT_EQ(client.close_info().kind, CloseInfo::Kind::Application);
  EXPECT_TRUE(client.close_info().by_peer);
  EXPECT_EQ(client.close_info().code, 0u);
  EXPECT_EQ(client.close_info().reason, "");
  EXPECT_TRUE(run_until([&] { return endpoint_->idle(); }));
}

TEST_F(QuicCloseTest, EndpointCloseReachesEveryPhoneAndThenGoesIdle) {
  auto* first = connect_pair();
  ASSERT_NE(first, nullptr);
  auto first_host = host_;
  auto* second = connect_pair("::1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(endpoint_->open_connections(), 2u);
  // Closing the endpoint closes every open connection with the given code and reason, and it stops
  // accepting.
  endpoint_->close(0, "stop");
  EXPECT_FALSE(endpoint_->accepting());
  ASSERT_TRUE(run_until([&] { return endpoint_->open_connections() == 0; }));
  for (auto* phone : {first, second}) {
    Connection& client = phone->connection();
    ASSERT_TRUE(run_until([&] { return client.state() == ConnectionState::Closed; }));
    EXPECT_EQ(client.close_info().kind, CloseInfo::Kind::Application);
    EXPECT_EQ(client.close_info().code, 0u);
    EXPECT_EQ(client.close_info().reason, "stop");
  }
  EXPECT_TRUE(run_until([&] { return endpoint_->idle(); }));
  // A closed endpoint takes no new phone.
  const auto dropped = endpoint_->counters().dropped;
  auto* late = start_phone(phone_options());
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(run_until([&] { return endpoint_->counters().dropped > dropped; }));
  EXPECT_EQ(endpoint_->accept(), nullptr);
  // Nothing answers the late phone, so it stays stuck in Handshaking.
  EXPECT_EQ(late->connection().state(), ConnectionState::Handshaking);
}

// Waits for the next connection, then waits for the endpoint to go idle, then sets the flag. The
// references point to the test's locals, which stay alive while run_until drives the coroutine.
asio::awaitable<void> accept_then_wait_idle(QuicEndpoint& endpoint,
                                            std::shared_ptr<Connection>& accepted, bool& idle) {
  accepted = co_await endpoint.next_connection();
  co_await endpoint.wait_idle();
  idle = true;
}

TEST_F(QuicCloseTest, AwaitedArrivalAndIdleEnd) {
  std::shared_ptr<Connection> accepted;
  bool idle = false;
  // Runs on io_, so it only makes progress inside run_until.
  asio::co_spawn(io_, accept_then_wait_idle(*endpoint_, accepted, idle), asio::detached);
  auto* phone = start_phone(phone_options());
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(run_until([&] { return accepted != nullptr; }));
  ASSERT_TRUE(run_until([&] { return accepted->state() == ConnectionState::Established; }));
  // The coroutine is still parked in wait_idle while the accepted connection is open.
  EXPECT_FALSE(idle);
  endpoint_->close(0, "stop");
  ASSERT_TRUE(run_until([&] { return idle; }));
  EXPECT_EQ(phone->connection().close_info().reason, "stop");
}

TEST_F(QuicCloseTest, ApplicationCloseCarriesCodeAndReasonBothWays) {
  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  phone->connection().close(1, "tls");
  ASSERT_TRUE(run_until([&] { return host_->state() == ConnectionState::Closed; }));
  EXPECT_EQ(host_->close_info().kind, CloseInfo::Kind::Application);
  EXPECT_TRUE(host_->close_info().by_peer);
  EXPECT_EQ(host_->close_info().code, 1u);
  EXPECT_EQ(host_->close_info().reason, "tls");
  // Once closed, the host refuses to write on any stream.
  EXPECT_FALSE(host_->write(0, span_of("late")));
}

}  // namespace
}  // namespace vexa_remote_net
