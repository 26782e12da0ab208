/*
 * Drives PairingTurns as the host does: id 1 asks first and is shown the code, and later requests
 * wait, bounded per address, per /64 and in all. A waiter that is pushed out hears on_evicted.
 * When the pairing on show leaves, the next waiter hears on_turn, and a false answer passes the
 * turn on. The parameterized test asks with ids 2, 3... from each case's addresses, then makes
 * whoever is on show leave until nobody is. It compares the evicted and offered ids with the case.
 */
#include "vexa_remote_net/pairing_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa_remote_net {
namespace {

// A request of the case: from `ip`; `takes_turn` says what it answers when its turn comes.
struct Request {
  std::string ip;
  bool takes_turn = true;
};

// The pairing numbered 1 holds the code on show; the requests 2, 3... come after it.
struct TurnsCase {
  const char* name;
  std::vector<Request> requests;
  std::vector<std::uint64_t> evicted;  // in the order they were told
  std::vector<std::uint64_t> turns;    // offered the show when 1 leaves, then each that took it leaves
};

void PrintTo(const TurnsCase& c, std::ostream* out) { *out << c.name; }

class PairingTurnsTest : public ::testing::TestWithParam<TurnsCase> {};

TEST_P(PairingTurnsTest, WaitingRequestsAreBoundedPerAddressPerSlash64AndInAllAndTakeTheirTurnsInOrder) {
  const TurnsCase& c = GetParam();
  PairingTurns turns;
  std::vector<std::uint64_t> evicted;
  std::vector<std::uint64_t> offered;
  // The pairing on show gets an empty Turn, and none of its callbacks is ever called.
  ASSERT_EQ(turns.ask(1, *SocketAddress::parse("10.9.9.9", 1), {}), PairingTurns::Place::Shown);
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const std::uint64_t id = i + 2;
    PairingTurns::Turn turn;
    // Each callback captures its own id and answer by value; only the lists are shared.
    turn.on_turn = [&offered, id, takes = c.requests[i].takes_turn] {
      offered.push_back(id);
      return takes;
    };
    turn.on_evicted = [&evicted, id] { evicted.push_back(id); };
    EXPECT_EQ(turns.ask(id, *SocketAddress::parse(c.requests[i].ip, 1000), std::move(turn)),
              PairingTurns::Place::Waiting);
  }
  EXPECT_EQ(evicted, c.evicted);
  EXPECT_LE(turns.waiting(), PairingTurns::kMaxWaiting);
  // Each pairing on show leaves in turn: the next ones are offered the show in order.
  for (auto shown = turns.on_show(); shown; shown = turns.on_show()) turns.leave(*shown);
  EXPECT_EQ(offered, c.turns);
  // Every request ended either evicted or offered the show.
  EXPECT_EQ(turns.waiting(), 0U);
}

std::vector<Request> ipv4_requests(int count) {
  std::vector<Request> out;
  for (int n = 1; n <= count; ++n) out.push_back({"10.0.0." + std::to_string(n)});
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto id = first; id <= last; ++id) out.push_back(id);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairingTurnsTest,
    ::testing::Values(
        TurnsCase{"OneAddressWaitsOnceItsNewestRequestInPlaceOfItsOldest",
                  {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.1"}},
                  {2},
                  {3, 4}},
        TurnsCase{"ASlash64WaitsFourTimesTheFifthTakingTheOldestsPlace",
                  {{"fd00::1"}, {"fd00::2"}, {"fd00::3"}, {"fd00::4"}, {"10.0.0.1"}, {"fd00::5"}},
                  {2},
                  {3, 4, 5, 6, 7}},
        TurnsCase{"ATurnNotTakenPassesToTheNext",
                  {{"10.0.0.1", false}, {"10.0.0.2", false}, {"10.0.0.3"}},
                  {},
                  {2, 3, 4}},
        TurnsCase{"PastThirtyTwoTheOldestGoes", ipv4_requests(34), {2, 3}, range(4, 35)}),
    [](const ::testing::TestParamInfo<TurnsCase>& row) { return std::string(row.param.name); });

TEST(PairingTurnsFullTest, AFullListOfIpv4AndASlash64LetsTheSlash64GoFirst) {
  PairingTurns turns;
  std::vector<std::uint64_t> evicted;
  ASSERT_EQ(turns.ask(1, *SocketAddress::parse("10.9.9.9", 1), {}), PairingTurns::Place::Shown);
  std::uint64_t id = 2;
  const auto ask = [&](const std::string& ip) {
    PairingTurns::Turn turn;
    turn.on_evicted = [&evicted, me = id] { evicted.push_back(me); };
    EXPECT_EQ(turns.ask(id++, *SocketAddress::parse(ip, 1), std::move(turn)), PairingTurns::Place::Waiting);
  };
  for (int n = 1; n <= 28; ++n) ask("10.0.0." + std::to_string(n));
  // 28 IPv4 addresses plus 4 of one /64 make 32, the full list.
  for (int n = 1; n <= 4; ++n) ask("fd00::" + std::to_string(n));  // ids 30 to 33
  EXPECT_EQ(turns.waiting(), PairingTurns::kMaxWaiting);
  ask("10.0.1.1");
  // The oldest of the /64 (30) goes, not the oldest overall (2), since the /64 holds more waiters
  // than any single address.
  EXPECT_EQ(evicted, std::vector<std::uint64_t>{30}) << "the /64 holds the most: its oldest goes";
  ask("10.0.1.2");
  EXPECT_EQ(evicted, (std::vector<std::uint64_t>{30, 31}));
}

TEST(PairingTurnsRepeatTest, ARepeatedRequestKeepsItsPlaceAndALeavingWaiterIsForgotten) {
  PairingTurns turns;
  std::vector<std::uint64_t> offered;
  const auto turn = [&](std::uint64_t id) {
    PairingTurns::Turn t;
    t.on_turn = [&offered, id] {
      offered.push_back(id);
      return true;
    };
    return t;
  };
  const auto a = *SocketAddress::parse("10.0.0.1", 1);
  const auto b = *SocketAddress::parse("10.0.0.2", 1);
  const auto c = *SocketAddress::parse("10.0.0.3", 1);
  EXPECT_EQ(turns.ask(1, a, turn(1)), PairingTurns::Place::Shown);
  // Asking again with the same id keeps its place and adds nothing; so does the repeat of id 2
  // below.
  EXPECT_EQ(turns.ask(1, a, turn(1)), PairingTurns::Place::Shown);
  EXPECT_EQ(turns.ask(2, b, turn(2)), PairingTurns::Place::Waiting);
  EXPECT_EQ(turns.ask(3, c, turn(3)), PairingTurns::Place::Waiting);
  EXPECT_EQ(turns.ask(2, b, turn(2)), PairingTurns::Place::Waiting);
  EXPECT_EQ(turns.waiting(), 2U);
  // A waiter that leaves is dropped without being offered the show.
  turns.leave(2);
  EXPECT_EQ(turns.waiting(), 1U);
  turns.leave(1);
  // Only 3 is offered; 2 left before any turn came.
  EXPECT_EQ(offered, std::vector<std::uint64_t>{3});
  EXPECT_EQ(turns.on_show(), 3U);
}

}  // namespace
}  // namespace vexa_remote_net
