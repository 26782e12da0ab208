/*
 * Checks AddressQuota, which hands out tickets for places limited per address, per IPv6 /64 and in
 * total, and, when asked to, lets an older holder go to make room for a newcomer. The
 * parameterised test replays a list of takes and tags each with its own index, so an eviction can
 * be traced back to the take it undid. It then checks the quota's count against the tickets still
 * held. Two plain tests cover refusals when eviction is off, and a moved ticket giving its place
 * back once.
 */
#include "vexa_remote_net/address_quota.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa_remote_net {
namespace {

// One step of a case: a newcomer from `ip`, optionally marked; then what became of it.
struct Take {
  const char* ip;
  bool granted = true;
  int evicts = -1;  // the index (among the takes) of the entry let go for it; -1: none
  // When set, note_pair_requested is called on the ticket right after it is granted, so the take
  // itself is judged unmarked.
  bool asked = false;
  // When set, note_code_shown(true) follows, after any pair request.
  bool shown = false;
};

struct QuotaCase {
  const char* name;
  AddressQuota::Limits limits;
  std::vector<Take> takes;
};

// gtest prints a failing parameter through this overload, so only the case name appears.
void PrintTo(const QuotaCase& c, std::ostream* out) { *out << c.name; }

class AddressQuotaTest : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(AddressQuotaTest, ANewcomerTakesThePlaceOfTheOldestOfWhoeverHoldsTheMost) {
  const QuotaCase& c = GetParam();
  AddressQuota quota(c.limits);
  // Sized once before the loop, so the addresses handed to take as tags stay valid; an evicted tag
  // is read back as the int index it points at.
  std::vector<int> names(c.takes.size());
  std::vector<std::optional<AddressQuota::Ticket>> held(c.takes.size());
  for (std::size_t i = 0; i < c.takes.size(); ++i) {
    const Take& take = c.takes[i];
    SCOPED_TRACE(testing::Message() << "take " << i << " from " << take.ip);
    names[i] = static_cast<int>(i);
    // Each take gets its own port, 1000 plus its index, so the cases that share an address show
    // that the port does not count.
    auto taken = quota.take(*SocketAddress::parse(take.ip, 1000 + static_cast<std::uint16_t>(i)), &names[i]);
    EXPECT_EQ(taken.ticket.has_value(), take.granted);
    const int evicted = taken.evicted == nullptr ? -1 : *static_cast<int*>(taken.evicted);
    EXPECT_EQ(evicted, take.evicts);
    if (evicted >= 0) held[static_cast<std::size_t>(evicted)].reset();  // inert: gives nothing back
    // A refused take leaves nullopt here, so it never counts as live below.
    held[i] = std::move(taken.ticket);
    if (held[i] && take.asked) held[i]->note_pair_requested();
    if (held[i] && take.shown) held[i]->note_code_shown(true);
  }
  std::size_t live = 0;
  for (const auto& ticket : held) live += ticket ? 1 : 0;
  // Evicted tickets were reset above and refused ones were never held, so the count must match the
  // tickets still held exactly.
  EXPECT_EQ(quota.total(), live);
  // Destroying every remaining ticket must return every place.
  held.clear();
  EXPECT_EQ(quota.total(), 0u);
}

// Worked example for AFullSlash64LetsGoTheOldestOfItsAddressHoldingTheMost: fd00::1, fd00::2 and
// fd00::2 fill the /64's three places. fd00::3 would make four, so fd00::2, the address holding
// the most there, loses its oldest entry, take 1.
constexpr AddressQuota::Limits kSmall{.per_address = 2, .per_prefix = 3, .total = 4};

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressQuotaTest,
    ::testing::Values(
        QuotaCase{"BelowTheLimitsNobodyGoes", kSmall, {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.2"}, {"fd00::1"}}},
        QuotaCase{"AFullAddressLetsGoItsOwnOldest",
                  kSmall,
                  {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.1"}, {"10.0.0.1", true, 0}}},
        QuotaCase{"MappedIpv4IsTheSameAddress", kSmall, {{"10.0.0.1"}, {"::ffff:10.0.0.1"}, {"10.0.0.1", true, 0}}},
        QuotaCase{"PortsDoNotCount", kSmall, {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1", true, 0}}},
        QuotaCase{"AFullSlash64LetsGoTheOldestOfItsAddressHoldingTheMost",
                  kSmall,
                  {{"fd00::1"}, {"fd00::2"}, {"fd00::2"}, {"fd00::3", true, 1}}},
        QuotaCase{"AnotherSlash64IsNotTouchedByAFullOne",
                  kSmall,
                  {{"fd00::1"}, {"fd00::2"}, {"fd00::3"}, {"fd00:0:0:1::1"}, {"fd00::4", true, 0}}},
        QuotaCase{"AFullPoolLetsGoTheOldestOfTheDeviceHoldingTheMost",
                  kSmall,
                  // 10.0.0.1 holds 1, the /64 holds 3 over its addresses: the /64's oldest goes.
                  {{"10.0.0.1"}, {"fd00::1"}, {"fd00::2"}, {"fd00::3"}, {"10.0.0.9", true, 1}}},
        QuotaCase{"OnATieTheHolderOfTheOldestGoes",
                  kSmall,
                  {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.2"}, {"10.0.0.1"}, {"10.0.0.3", true, 0}}},
        QuotaCase{"WithinTheHolderThoseThatDidNotAskToPairGoFirst",
                  kSmall,
                  {{"10.0.0.1", true, -1, true}, {"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.4", true, 1}}},
        QuotaCase{"ANewcomerThatHasNotAskedYetIsNotTheOneToGoWhenEveryoneElseHas",
                  kSmall,
                  // Each holds one: on the tie the holder of the oldest goes, asked or not.
                  {{"10.0.0.1", true, -1, true},
                   {"10.0.0.2", true, -1, true},
                   {"10.0.0.3", true, -1, true},
                   {"10.0.0.4"},
                   {"10.0.0.5", true, 0}}},
        QuotaCase{"TheHolderOfTheMostGoesEvenWhenEachOfItsEntriesAsked",
                  kSmall,
                  {{"10.0.0.1", true, -1, true},
                   {"10.0.0.1", true, -1, true},
                   {"10.0.0.2"},
                   {"10.0.0.3", true, -1, true},
                   {"10.0.0.4", true, 0}}},
        QuotaCase{"TheCodeOnShowNeverGoes",
                  kSmall,
                  {{"10.0.0.1", true, -1, true, true},
                   {"10.0.0.1", true, -1, true},
                   {"10.0.0.1", true, 1}}},
        QuotaCase{"ShowingAnotherCodeKeepsTheFirstOnShow",
                  kSmall,
                  {{"10.0.0.1", true, -1, true, true},
                   {"10.0.0.1", true, -1, true, true},
                   {"10.0.0.1", false}}},
        QuotaCase{"WhenEveryPlaceIsOnShowTheNewcomerIsRefused",
                  {.per_address = 1, .per_prefix = 1, .total = 1},
                  {{"10.0.0.1", true, -1, true, true}, {"10.0.0.2", false}}}),
    [](const ::testing::TestParamInfo<QuotaCase>& row) { return std::string(row.param.name); });

TEST(AddressQuotaRefusalTest, WithoutEvictionAFullPoolRefusesPerAddressPerSlash64AndInAll) {
  AddressQuota quota(kSmall);
  std::vector<AddressQuota::Ticket> held;
  const auto take = [&](const char* ip) {
    // Every take uses port 1 and a null tag, since no eviction should hand a tag back.
    auto taken = quota.take(*SocketAddress::parse(ip, 1), nullptr, false);
    EXPECT_EQ(taken.evicted, nullptr);
    if (!taken.ticket) return false;
    held.push_back(std::move(*taken.ticket));
    return true;
  };
  EXPECT_TRUE(take("fd00::1"));
  EXPECT_TRUE(take("fd00::1"));
  EXPECT_FALSE(take("fd00::1")) << "the address is full";
  EXPECT_TRUE(take("fd00::2"));
  EXPECT_FALSE(take("fd00::3")) << "the /64 is full";
  EXPECT_TRUE(take("10.0.0.1"));
  EXPECT_FALSE(take("10.0.0.2")) << "the pool is full";
  // held counts by address and held_in_prefix by /64, so fd00::7, never taken, still reports the
  // three places of its /64.
  EXPECT_EQ(quota.held(*SocketAddress::parse("fd00::1", 9)), 2u);
  EXPECT_EQ(quota.held_in_prefix(*SocketAddress::parse("fd00::7", 9)), 3u);
  // Dropping the first ticket returns one fd00::1 place, which is also one place back in the pool.
  held.erase(held.begin());
  EXPECT_TRUE(take("10.0.0.2")) << "a dropped place comes back";
}

TEST(AddressQuotaReleaseTest, ADroppedPlaceComesBackOnceEvenAfterAMove) {
  // With one place per address, a second live ticket for the same address would show in held.
  AddressQuota quota({.per_address = 1, .per_prefix = 4, .total = 2});
  const auto a = *SocketAddress::parse("10.0.0.1", 1);
  auto first = quota.take(a, nullptr, false).ticket;
  ASSERT_TRUE(first);
  auto moved = std::move(*first);
  first.reset();  // the moved-from ticket gives nothing back
  // The moved-to ticket still holds the place after the emptied optional is reset.
  EXPECT_EQ(quota.held(a), 1u);
  { auto gone = std::move(moved); }
  // Destroying the moved-to ticket at the end of the block gives the single place back, leaving
  // both the address and the pool at zero.
  EXPECT_EQ(quota.held(a), 0u);
  EXPECT_EQ(quota.total(), 0u);
}

}  // namespace
}  // namespace vexa_remote_net
