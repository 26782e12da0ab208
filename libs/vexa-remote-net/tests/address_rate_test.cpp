#include "vexa_remote_net/address_rate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vexa_remote_net {
namespace {

using namespace std::chrono_literals;

constexpr AddressRate::Bucket kAddress{.burst = 4, .per_second = 2};
constexpr AddressRate::Bucket kPrefix{.burst = 6, .per_second = 3};

// How many of `tries` starts from `ip` are admitted at `now`.
int admitted(AddressRate& rate, const char* ip, int tries, AddressRate::Time now) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += rate.admit(*SocketAddress::parse(ip, 1), now) ? 1 : 0;
  return n;
}

TEST(AddressRateTest, AnAddressGetsItsBurstThenItsRefillAndOthersAreNotTouched) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  EXPECT_EQ(admitted(rate, "10.0.0.1", 10, start), 4);
  EXPECT_EQ(admitted(rate, "::ffff:10.0.0.1", 1, start), 0) << "the same address mapped";
  EXPECT_EQ(admitted(rate, "10.0.0.2", 10, start), 4);
  EXPECT_EQ(admitted(rate, "10.0.0.1", 10, start + 1s), 2);
  EXPECT_EQ(admitted(rate, "10.0.0.1", 10, start + 1min), 4) << "never more than the burst";
}

TEST(AddressRateTest, TheAddressesOfOneSlash64ShareItsBucket) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  EXPECT_EQ(admitted(rate, "fd00::1", 10, start), 4);
  EXPECT_EQ(admitted(rate, "fd00::2", 10, start), 2) << "the /64's burst is spent";
  EXPECT_EQ(admitted(rate, "fd00::3", 10, start), 0);
  EXPECT_EQ(admitted(rate, "fd00:0:0:1::1", 10, start), 4) << "another /64";
  EXPECT_EQ(admitted(rate, "fd00::3", 10, start + 1s), 3) << "the /64 refills at its rate";
}

TEST(AddressRateTest, PastTheKeptAddressesNewOnesAreRefusedUntilTheOthersFillUp) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  for (std::size_t i = 0; i < AddressRate::kMaxKept; ++i) {
    const auto ip = fmt::format("10.{}.{}.{}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    ASSERT_TRUE(rate.admit(*SocketAddress::parse(ip, 1), start));
  }
  EXPECT_EQ(admitted(rate, "192.168.0.1", 1, start), 0);
  EXPECT_EQ(admitted(rate, "192.168.0.1", 1, start + 10s), 1) << "the full buckets were forgotten";
}

}  // namespace
}  // namespace vexa_remote_net
