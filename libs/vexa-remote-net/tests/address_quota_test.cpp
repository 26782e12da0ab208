#include "vexa_remote_net/address_quota.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexa_remote_net {
namespace {

struct Take {
  const char* ip;
  std::uint16_t port;
  bool granted;
};

struct QuotaCase {
  const char* name;
  std::size_t per_address;
  std::size_t total;
  std::vector<Take> takes;
};

class AddressQuotaTest : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(AddressQuotaTest, SharesAreGrantedPerAddressAndInTotal) {
  const QuotaCase& c = GetParam();
  AddressQuota quota(c.per_address, c.total);
  std::vector<AddressQuota::Ticket> held;
  for (const Take& take : c.takes) {
    SCOPED_TRACE(take.ip);
    auto ticket = quota.take(*SocketAddress::parse(take.ip, take.port));
    EXPECT_EQ(ticket.has_value(), take.granted);
    if (ticket) held.push_back(std::move(*ticket));
  }
  EXPECT_EQ(quota.total(), held.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressQuotaTest,
    ::testing::Values(
        QuotaCase{"PortsDoNotCount", 2, 10,
                  {{"10.0.0.1", 1, true}, {"10.0.0.1", 2, true}, {"10.0.0.1", 3, false}, {"10.0.0.2", 1, true}}},
        QuotaCase{"MappedIpv4IsTheSameAddress", 2, 10,
                  {{"10.0.0.1", 1, true}, {"::ffff:10.0.0.1", 1, true}, {"10.0.0.1", 1, false}}},
        QuotaCase{"Ipv6CountsByWholeAddress", 2, 10,
                  {{"fe80::1", 1, true}, {"fe80::1", 2, true}, {"fe80::1", 3, false}, {"fe80::2", 1, true}}},
        QuotaCase{"TotalCoversEveryAddress", 2, 3,
                  {{"10.0.0.1", 1, true}, {"10.0.0.2", 1, true}, {"10.0.0.3", 1, true}, {"10.0.0.4", 1, false}}}),
    [](const ::testing::TestParamInfo<QuotaCase>& row) { return std::string(row.param.name); });

TEST(AddressQuotaReleaseTest, ADroppedShareComesBackOnceEvenAfterAMove) {
  AddressQuota quota(1, 2);
  const auto a = *SocketAddress::parse("10.0.0.1", 1);
  const auto b = *SocketAddress::parse("10.0.0.2", 1);
  auto first = quota.take(a);
  ASSERT_TRUE(first);
  auto moved = std::move(*first);
  first.reset();  // the moved-from ticket gives nothing back
  EXPECT_EQ(quota.held(a), 1u);
  EXPECT_FALSE(quota.take(a));
  {
    auto other = quota.take(b);
    ASSERT_TRUE(other);
    EXPECT_FALSE(quota.take(*SocketAddress::parse("10.0.0.3", 1))) << "the total is reached";
  }
  EXPECT_TRUE(quota.take(*SocketAddress::parse("10.0.0.3", 1))) << "b's share came back";
  { auto gone = std::move(moved); }
  EXPECT_EQ(quota.held(a), 0u);
  EXPECT_EQ(quota.total(), 0u);
  EXPECT_TRUE(quota.take(a));
}

}  // namespace
}  // namespace vexa_remote_net
