/*
 * Checks that PointerDatagramFilter applies a pointer datagram only when its sequence is ahead of
 * the last applied one, with wrap-around, and that only applied datagrams reach the injector.
 */
#include "host/input_tasks.h"

#include <gtest/gtest.h>

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;

// Records the pointer moves it is asked for.
class MoveLog final : public vexa_os::InputInjector {
 public:
  // Keeps only x; each datagram gets a distinct x so the log shows which ones were applied.
  void pointer_move(std::uint32_t, float x, float) override { moves.push_back(x); }
  void pointer_button(std::uint32_t, float, float, vexa_os::PointerButton, bool) override {}
  void pointer_wheel(std::uint32_t, float, float, float, float, bool) override {}
  bool send_key(std::uint16_t, bool) override { return true; }
  void type_text(std::string_view) override {}
  void release_all() override {}
  std::vector<float> moves;
};

TEST(PointerDatagramFilterTest, OnlyMovesAheadOfTheLastAppliedOneApply) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> seqs;
    std::vector<bool> applied;
  };
  // Sequences compare modulo 2^32: 0 is one step after 0xFFFFFFFF, while a distance of exactly
  // 0x80000000 is not ahead.
  const std::vector<Case> cases = {
      {"wrap-around: 0 follows 0xFFFFFFFF", {0xFFFFFFFF, 0}, {true, true}},
      {"the same sequence again", {5, 5}, {true, false}},
      {"half the range ahead counts as behind", {0, 0x80000000}, {true, false}},
      {"a first datagram applies whatever its number", {0x90000000}, {true}},
      {"late moves are dropped", {7, 9, 8, 10}, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointerDatagramFilter filter;
    MoveLog injector;
    std::vector<bool> applied;
    std::vector<float> expected_moves;
    for (std::size_t i = 0; i < c.seqs.size(); ++i) {
      // x is 0, 0.1, 0.2 and so on, tying each recorded move to its datagram.
      const auto x = static_cast<float>(i) / 10;
      applied.push_back(filter.apply(injector, wire::PointerDatagram{c.seqs[i], 1, x, 0}));
      if (c.applied[i]) expected_moves.push_back(x);
    }
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(injector.moves, expected_moves);
  }
}

}  // namespace
}  // namespace vexa_remote_net::host
