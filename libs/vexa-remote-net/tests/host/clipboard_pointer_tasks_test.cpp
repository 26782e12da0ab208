/*
 * Drives ClipboardPointerWatch and PointerPoll tick by tick with scripted sources and compares
 * what each tick sends against exact message lists. The clipboard fake pops one script entry per
 * read, so the tick each read falls on decides which text it sees. The pointer fake pops one shape
 * id per call. PointerPoll is fed positions and acknowledgements directly.
 */
#include "host/clipboard_pointer_tasks.h"

#include <cmath>
#include <deque>

#include <gtest/gtest.h>

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace hm = wire::host_message;

// A clipboard whose text changes when the test says; take_text gives it once per change.
class ScriptedClipboard final : public vexa_os::ClipboardAccess {
 public:
  // Holds a reference, so the test's deque must outlive the clipboard; each read consumes the
  // front entry.
  explicit ScriptedClipboard(std::deque<std::optional<std::string>>& changes) : changes_(changes) {}
  std::optional<std::string> take_text() override {
    ++reads;
    if (changes_.empty()) return std::nullopt;
    auto text = std::move(changes_.front());
    changes_.pop_front();
    return text;
  }
  void set_text(std::string_view) override {}
  int reads = 0;

 private:
  std::deque<std::optional<std::string>>& changes_;
};

// A pointer source that answers the shapes and positions the test lines up, one per call.
class ScriptedPointer final : public vexa_os::PointerSource {
 public:
  explicit ScriptedPointer(std::deque<std::uint32_t> shapes) : shapes_(std::move(shapes)) {}
  std::optional<vexa_os::PointerImage> shape() override {
    if (shapes_.empty()) return std::nullopt;
    vexa_os::PointerImage image;
    image.id = shapes_.front();
    // Indices 0 and 5 get distinct values so the expected messages show 32 in the first group and
    // 7 at the end of the second.
    image.values[0] = 32;
    image.values[5] = 7;
    // A single byte equal to the id, so each expected shape's data names its id.
    image.bytes = {static_cast<std::uint8_t>(image.id)};
    shapes_.pop_front();
    return image;
  }
  std::optional<vexa_os::PointerPosition> position() override { return std::nullopt; }

 private:
  std::deque<std::uint32_t> shapes_;
};

TEST(ClipboardPointerWatchTest, ClipboardIsReadEverySixthTickAndTooLongTextIsDropped) {
  // Reads land on ticks 6, 12, 18, 24 and 30: three bytes are sent, one byte over the limit is
  // dropped, exactly the limit passes, no change sends nothing, and "dos" is sent.
  std::deque<std::optional<std::string>> changes = {
      "uno", std::string(kClipboardMaxBytes + 1, 'x'), std::string(kClipboardMaxBytes, 'y'), std::nullopt, "dos"};
  ClipboardPointerWatch watch(std::make_unique<ScriptedClipboard>(changes), nullptr);
  std::vector<std::pair<int, std::size_t>> sent;  // tick, text length
  for (int tick = 1; tick <= 30; ++tick) {
    for (const auto& message : watch.tick()) sent.emplace_back(tick, std::get<hm::Clipboard>(message).text.size());
  }
  // Ticks 6, 12, 18, 24, 30: the first read 250 ms after the start (ticks fire at once), then every 300 ms.
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::size_t>>{{6, 3}, {18, kClipboardMaxBytes}, {30, 3}}));
}

TEST(ClipboardPointerWatchTest, EachShapeTravelsOnceThenByIdAndShapeZeroWaitsForAnother) {
  // Tick 0's shape 0 sends nothing; 5 goes in full, the repeated 5 sends nothing, 7 goes in full,
  // the return to 5 sends only its id, the later 0 goes in full, and tick 6 finds the script
  // empty.
  ClipboardPointerWatch watch(nullptr, std::make_unique<ScriptedPointer>(std::deque<std::uint32_t>{0, 5, 5, 7, 5, 0}));
  std::vector<wire::HostMessage> sent;
  for (int tick = 0; tick < 7; ++tick) {
    for (auto& message : watch.tick()) sent.push_back(std::move(message));
  }
  hm::PointerShape five{5, {32, 0, 0, 0}, {5}, {0, 7}};
  hm::PointerShape seven{7, {32, 0, 0, 0}, {7}, {0, 7}};
  hm::PointerShape zero{0, {32, 0, 0, 0}, {0}, {0, 7}};
  EXPECT_EQ(sent, (std::vector<wire::HostMessage>{five, seven, hm::PointerShapeId{5}, zero}));
}

TEST(PointerPollTest, AChangeIsSentTwiceThenNothingUntilTheNextChange) {
  PointerPoll poll;
  using P = wire::host_datagram::Pointer;
  const vexa_os::PointerPosition here{2, 0.5F, 0.25F};
  // Each change gives two datagrams with rising seq, then an identical third tick sends nothing; a
  // new acknowledgement alone starts another pair.
  const std::vector<std::pair<std::optional<vexa_os::PointerPosition>, std::uint32_t>> ticks = {
      {std::nullopt, 0}, {std::nullopt, 0}, {std::nullopt, 0},  // no position: display 0 at (0, 0)
      {here, 0},          {here, 0},        {here, 0},
      {here, 9},                                                  // only the acknowledgement moved
      {here, 9},          {here, 9},
  };
  std::vector<std::optional<P>> sent;
  for (const auto& [position, ack] : ticks) sent.push_back(poll.tick(position, ack));
  EXPECT_EQ(sent, (std::vector<std::optional<P>>{P{1, 0, 0, 0, 0}, P{2, 0, 0, 0, 0}, std::nullopt,
                                                 P{3, 2, 0.5F, 0.25F, 0}, P{4, 2, 0.5F, 0.25F, 0}, std::nullopt,
                                                 P{5, 2, 0.5F, 0.25F, 9}, P{6, 2, 0.5F, 0.25F, 9}, std::nullopt}));
}

TEST(PointerPollTest, ANanPositionNeverCountsAsUnchanged) {
  PointerPoll poll;
  // NaN never compares equal to itself, so every tick counts as a change and seq climbs 1 to 4.
  const vexa_os::PointerPosition odd{1, std::nanf(""), 0};
  for (std::uint32_t seq = 1; seq <= 4; ++seq) {
    const auto sent = poll.tick(odd, 0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->seq, seq);
  }
}

}  // namespace
}  // namespace vexa_remote_net::host
