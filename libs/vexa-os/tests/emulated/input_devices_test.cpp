#include "vexa_os/emulated/input_devices.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_pc.h"

namespace vexa_os::emulated {
namespace {

using facade::Input;

constexpr std::uint32_t kMoveFlags = 0xC001;  // MOVE | VIRTUALDESK | ABSOLUTE

// A phone moves the pointer and types for days: the machine keeps answering for the newest
// batches and units, and holds no more than its bounds.
TEST(InputDevices, KeepsOnlyTheNewestBatchesAndTypedUnits) {
  testing::EmulatedPc pc;
  InputDevices& input = pc.machine.input();

  const std::size_t moves = InputDevices::kKeptInputs + 1000;
  for (std::size_t i = 0; i < moves; ++i) {
    const Input move = Input::mouse(static_cast<std::int32_t>(i % 65536), 7, 0, kMoveFlags);
    ASSERT_EQ(input.send_input({&move, 1}), 1U);
  }
  auto batches = input.batches();
  ASSERT_EQ(batches.size(), InputDevices::kKeptInputs);
  EXPECT_EQ(batches.front()[0].dx, 1000);  // the oldest 1000 moves gave way
  EXPECT_EQ(batches.back()[0].dx, static_cast<std::int32_t>((moves - 1) % 65536));

  // A batch bigger than the bound is kept whole, as the newest one.
  std::vector<Input> typing;
  for (std::size_t i = 0; i < InputDevices::kKeptTyped + 3; ++i) {
    const auto unit = static_cast<std::uint16_t>(i < InputDevices::kKeptTyped ? u'a' + i % 26 : u'X');
    typing.push_back(Input::keyboard(0, unit, facade::kKeyEventUnicode));
  }
  ASSERT_EQ(input.send_input(typing), typing.size());
  batches = input.batches();
  ASSERT_EQ(batches.size(), 1U);
  EXPECT_EQ(batches[0].size(), typing.size());

  const std::u16string typed = input.typed();
  ASSERT_LE(typed.size(), InputDevices::kKeptTyped);
  ASSERT_GE(typed.size(), 3U);
  EXPECT_EQ(typed.substr(typed.size() - 3), u"XXX");
  EXPECT_EQ(typed[typed.size() - 4], static_cast<char16_t>(u'a' + (InputDevices::kKeptTyped - 1) % 26));
}

}  // namespace
}  // namespace vexa_os::emulated
