// The endpoint's randomness (the Retry secret, connection ids, reset secrets, the challenges of a
// new path) fails closed: no start, no connection, rather than predictable values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic_link.h"

namespace vexa_remote_net {
namespace {

using EndpointRandomTest = testing::QuicLink;
using asio::ip::udp;

// Carries a phone's datagrams to the host and back, and moves to another port on request, as a
// NAT does: the host then has to check the new path with a challenge before it trusts it.
// Thread: the test's, which runs the loop.
class RebindingRelay {
 public:
  RebindingRelay(asio::io_context& io, std::uint16_t host_port)
      : io_(io),
        front_(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        host_(asio::ip::make_address_v4("127.0.0.1"), host_port) {
    rebind();
    receive_from_phone();
  }
  ~RebindingRelay() {
    std::error_code ignored;
    front_.close(ignored);
    for (auto& back : backs_) back->close(ignored);
  }

  std::uint16_t port() const { return front_.local_endpoint().port(); }

  // From now on the phone's datagrams reach the host from a new port; the old one is gone.
  void rebind() {
    std::error_code ignored;
    if (!backs_.empty()) backs_.back()->close(ignored);
    backs_.push_back(std::make_unique<udp::socket>(
        io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
    receive_from_host(*backs_.back());
  }

 private:
  // A read that ends after the relay or its socket is gone (its datagram came in just before)
  // touches nothing and asks for no more.
  void receive_from_phone() {
    front_.async_receive_from(asio::buffer(from_phone_), phone_,
                              [this, alive = std::weak_ptr<bool>(alive_)](std::error_code error,
                                                                           std::size_t size) {
                                if (alive.expired() || !front_.is_open()) return;
                                std::error_code ignored;
                                if (!error) {
                                  backs_.back()->send_to(asio::buffer(from_phone_.data(), size),
                                                         host_, 0, ignored);
                                }
                                receive_from_phone();
                              });
  }
  void receive_from_host(udp::socket& back) {
    back.async_receive_from(asio::buffer(from_host_), sender_,
                            [this, &back, alive = std::weak_ptr<bool>(alive_)](
                                std::error_code error, std::size_t size) {
                              if (alive.expired() || !back.is_open()) return;
                              std::error_code ignored;
                              if (!error) {
                                front_.send_to(asio::buffer(from_host_.data(), size), phone_, 0,
                                               ignored);
                              }
                              receive_from_host(back);
                            });
  }

  asio::io_context& io_;
  udp::socket front_;  // the phone's way in
  std::vector<std::unique_ptr<udp::socket>> backs_;  // the host's way in: the last one is open
  udp::endpoint host_;
  udp::endpoint phone_;
  udp::endpoint sender_;
  std::array<std::uint8_t, 65536> from_phone_{};
  std::array<std::uint8_t, 65536> from_host_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

TEST_F(EndpointRandomTest, TheEndpointDoesNotStartWhenTheRandomSourceFails) {
  auto endpoint = open_endpoint(io_, config_, 0, [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(endpoint);
  EXPECT_NE(endpoint.error().find("aleatoria"), std::string::npos) << endpoint.error();
}

TEST_F(EndpointRandomTest, NoConnectionIsMadeWhenTheSourceFailsAfterTheStart) {
  bool failing = false;
  auto endpoint = open_endpoint(io_, config_, 0, [&](std::span<std::uint8_t> out) {
    if (failing) return false;
    std::fill(out.begin(), out.end(), std::uint8_t{0x5A});
    return true;
  });
  ASSERT_TRUE(endpoint) << endpoint.error();
  failing = true;
  port_ = (*endpoint)->local_address().port();
  auto* phone = start_phone(phone_options());
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(run_until([&] { return phone->connection().state() != ConnectionState::Handshaking; }));
  EXPECT_NE(phone->connection().state(), ConnectionState::Established);
  EXPECT_EQ((*endpoint)->counters().connections_created, 0u);
  EXPECT_TRUE((*endpoint)->connection_ids_for_tests().empty());
}

// A phone that moves (a NAT that picks a new port) is challenged on its new path with bytes from
// the endpoint's source before the host trusts the path; when the source fails, the host ends the
// connection rather than challenge with predictable bytes.
TEST_F(EndpointRandomTest, ANewPathIsChallengedWithTheSourceOrTheConnectionEnds) {
  struct Case {
    const char* what;
    bool fails_after_the_move;
  };
  const Case cases[] = {
      {"the source works: the connection goes on over the new port", false},
      {"the source fails: the connection ends", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool failing = false;
    auto endpoint = open_endpoint(io_, config_, 0, [&](std::span<std::uint8_t> out) {
      return !failing && system_random(out);
    });
    ASSERT_TRUE(endpoint) << endpoint.error();
    RebindingRelay relay(io_, (*endpoint)->local_address().port());
    port_ = relay.port();
    auto* phone = start_phone(phone_options());
    ASSERT_NE(phone, nullptr);
    std::shared_ptr<Connection> host;
    ASSERT_TRUE(run_until([&] {
      if (!host) host = (*endpoint)->accept();
      return host && host->state() == ConnectionState::Established &&
             phone->connection().state() == ConnectionState::Established;
    }));
    auto stream = phone->connection().open_bidi_stream();
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(phone->connection().write(*stream, testing::span_of("antes")));
    std::string heard;
    std::array<std::uint8_t, 64> chunk;
    const auto hear = [&] {
      while (std::size_t n = host->read(*stream, chunk)) heard.append(chunk.begin(), chunk.begin() + n);
    };
    ASSERT_TRUE(run_until([&] { return hear(), heard == "antes"; }));

    failing = c.fails_after_the_move;
    relay.rebind();
    ASSERT_TRUE(phone->connection().write(*stream, testing::span_of(" y después")));
    if (c.fails_after_the_move) {
      ASSERT_TRUE(run_until([&] { return host->state() != ConnectionState::Established; }))
          << "the new path was checked without the endpoint's source";
      EXPECT_EQ(host->close_info().kind, CloseInfo::Kind::Transport);
      EXPECT_FALSE(host->close_info().by_peer);
    } else {
      EXPECT_TRUE(run_until([&] { return hear(), heard == "antes y después"; })) << heard;
      EXPECT_EQ(host->state(), ConnectionState::Established);
    }
    phones_.clear();
    host.reset();
  }
}

TEST_F(EndpointRandomTest, ANewConnectionIsRestrictedFromItsFirstPacket) {
  endpoint_->restrict_new_connections(PeerRestriction{.refusal_code = 7, .max_held = 256 * 1024});
  auto* phone = start_phone(phone_options());
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(run_until([&] { return phone->connection().state() == ConnectionState::Established; }));
  // Nobody has taken the connection from the endpoint yet: the restriction is the endpoint's own.
  auto& connection = phone->connection();
  auto control = connection.open_bidi_stream();
  auto extra = connection.open_uni_stream();
  ASSERT_TRUE(control && extra);
  ASSERT_TRUE(connection.write(*control, testing::span_of("hola")));
  ASSERT_TRUE(connection.write(*extra, testing::span_of("de más")));
  ASSERT_TRUE(run_until([&] { return connection.stop_code(*extra).has_value(); }));
  EXPECT_EQ(*connection.stop_code(*extra), 7u);
  EXPECT_FALSE(connection.stop_code(*control)) << "the first stream is the control stream";
}

}  // namespace
}  // namespace vexa_remote_net
