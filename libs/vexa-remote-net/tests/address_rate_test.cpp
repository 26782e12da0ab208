/*
 * Checks AddressRate, which admits connection starts through token buckets kept per address and
 * per IPv6 /64; an IPv6 start must find room in both. The tests pass explicit times, so refill
 * follows the Time given to admit. They cover mapped IPv4, the shared /64 bucket, the bound on
 * kept entries and keys without a prefix.
 */
#include "vexa_remote_net/address_rate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vexa_remote_net {
namespace {

using namespace std::chrono_literals;

// An address may start 4 times at once, then gains 2 starts a second.
constexpr AddressRate::Bucket kAddress{.burst = 4, .per_second = 2};
// A whole /64 may start 6 times at once, then gains 3 a second, shared by all its addresses.
constexpr AddressRate::Bucket kPrefix{.burst = 6, .per_second = 3};

// How many of `tries` starts from `ip` are admitted at `now`.
int admitted(AddressRate& rate, const char* ip, int tries, AddressRate::Time now) {
  int n = 0;
  // Every try is made at the same now, so nothing refills within the loop.
  for (int i = 0; i < tries; ++i) n += rate.admit(*SocketAddress::parse(ip, 1), now) ? 1 : 0;
  return n;
}

TEST(AddressRateTest, AnAddressGetsItsBurstThenItsRefillAndOthersAreNotTouched) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  // Each of the two IPv4 addresses below gets the full burst of 4, so they do not draw on a shared
  // bucket of 6.
  EXPECT_EQ(admitted(rate, "10.0.0.1", 10, start), 4);
  EXPECT_EQ(admitted(rate, "::ffff:10.0.0.1", 1, start), 0) << "the same address mapped";
  EXPECT_EQ(admitted(rate, "10.0.0.2", 10, start), 4);
  // One second at 2 per second puts two tokens back in the empty bucket.
  EXPECT_EQ(admitted(rate, "10.0.0.1", 10, start + 1s), 2);
  EXPECT_EQ(admitted(rate, "10.0.0.1", 10, start + 1min), 4) << "never more than the burst";
}

TEST(AddressRateTest, TheAddressesOfOneSlash64ShareItsBucket) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  // fd00::1 spends its own 4, which leaves 2 in the /64's bucket of 6.
  EXPECT_EQ(admitted(rate, "fd00::1", 10, start), 4);
  EXPECT_EQ(admitted(rate, "fd00::2", 10, start), 2) << "the /64's burst is spent";
  EXPECT_EQ(admitted(rate, "fd00::3", 10, start), 0);
  EXPECT_EQ(admitted(rate, "fd00:0:0:1::1", 10, start), 4) << "another /64";
  // fd00::3's own bucket is still full, so the /64's refill of 3 over one second is what limits
  // it.
  EXPECT_EQ(admitted(rate, "fd00::3", 10, start + 1s), 3) << "the /64 refills at its rate";
}

TEST(AddressRateTest, AFullTableMakesRoomByForgettingTheAddressIdleLongest) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  // The index is spread over the last three octets of 10.x.y.z, so each index gets its own
  // address.
  const auto nth = [](std::size_t i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF); };
  // Each spends its whole burst, so no sweep could forget it.
  for (std::size_t i = 0; i < AddressRate::kMaxKept; ++i) {
    // Addresses are spread over time, 64 per millisecond, so later indexes were used more
    // recently.
    ASSERT_EQ(admitted(rate, nth(i).c_str(), 4, start + std::chrono::milliseconds(i / 64)), 4);
  }
  // The millisecond just after the last group.
  const auto later = start + std::chrono::milliseconds(AddressRate::kMaxKept / 64);
  // This refused try still counts as use at later, which keeps nth(1) from being the entry
  // forgotten next.
  EXPECT_EQ(admitted(rate, nth(1).c_str(), 1, later), 0) << "a kept address keeps its empty bucket";
  EXPECT_EQ(admitted(rate, "192.168.0.1", 1, later), 1) << "never refused because the table is full";
  // Forgetting one entry makes room for exactly the new one, so the table stays at its bound.
  EXPECT_EQ(rate.kept(), AddressRate::kMaxKept);
  // The first address was idle longest: it went, and starts again with a full bucket. The second
  // was used just now and stays empty.
  EXPECT_EQ(admitted(rate, nth(0).c_str(), 10, later), 4);
  EXPECT_EQ(admitted(rate, nth(1).c_str(), 1, later), 0);
}

TEST(AddressRateTest, AddressesRefusedForTheirSlash64KeepNoEntry) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  int granted = 0;
  for (std::size_t i = 0; i < AddressRate::kMaxKept + 8; ++i) {
    // All these addresses fall in fd00::/64 and arrive at the same instant, so the /64 refills
    // nothing.
    granted += admitted(rate, fmt::format("fd00::{:x}", i + 1).c_str(), 1, start);
  }
  EXPECT_EQ(granted, 6) << "the /64's burst";
  EXPECT_EQ(rate.kept(), 7U) << "the /64 and the six addresses it let through";
  // Refused addresses have not filled the table, so other starts are still admitted.
  EXPECT_EQ(admitted(rate, "10.0.0.1", 1, start), 1);
  EXPECT_EQ(admitted(rate, "fd01::1", 1, start), 1) << "another /64";
}

TEST(AddressRateTest, KeysWithoutTheirPrefixAreChargedToTheAddressAlone) {
  AddressRate rate(kAddress, kPrefix);
  const AddressRate::Time start{};
  EXPECT_EQ(admitted(rate, "fd00::1", 10, start), 4);
  EXPECT_EQ(admitted(rate, "fd00::2", 10, start), 2) << "the /64's burst is spent";
  auto own = peer_keys_of(*SocketAddress::parse("fd00::3", 1));
  // With the prefix key cleared, admit charges the address bucket alone.
  own.prefix.reset();
  int granted = 0;
  for (int i = 0; i < 10; ++i) granted += rate.admit(own, start) ? 1 : 0;
  EXPECT_EQ(granted, 4) << "its own burst, not the /64's";
}

}  // namespace
}  // namespace vexa_remote_net
