// The endpoint's randomness (the Retry secret, connection ids, reset secrets) fails closed: no
// start, no connection, rather than predictable values.
#include <gtest/gtest.h>

#include <algorithm>

#include "quic_link.h"

namespace vexa_remote_net {
namespace {

using EndpointRandomTest = testing::QuicLink;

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
