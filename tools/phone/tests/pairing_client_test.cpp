// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vexa_phone/pairing_client.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vexa_phone {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_write();
    ::close(fds[0]);
  }
  void write(const std::string& text) { EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Asks `codes` for `count` codes in a row.
std::vector<std::optional<std::string>> ask(asio::io_context& io, const CodeSource& codes, int count) {
  std::vector<std::optional<std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) got.push_back(co_await codes());
  }, asio::detached);
  io.run_for(10s);  // only guards a hang
  return got;
}

// Six digits, or the halves as the PC shows them; blanks around do not count.
TEST(CodeDigitsTest, TakesSixDigitsWithABlankBetweenTheHalvesOnly) {
  const struct {
    const char* typed;
    std::optional<std::string> code;
  } cases[] = {
      {"647227", "647227"},      {"647 227", "647227"},  {" 647\t227 \r", "647227"}, {"647   227", "647227"},
      {"000000", "000000"},      {"12ab", std::nullopt}, {"", std::nullopt},        {"64 7227", std::nullopt},
      {"6 4 7 2 2 7", std::nullopt}, {"64722", std::nullopt}, {"6472270", std::nullopt}, {"647 2270", std::nullopt},
      {"647-227", std::nullopt}, {"647227x", std::nullopt}, {"６４７２２７", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_digits(c.typed), c.code) << '"' << c.typed << '"';
}

TEST(TypedCodeTest, ReadsOneLinePerCodeAndAsksAgainAfterWhatIsNotOne) {
  Pipe input;
  // A line with no end in sight is held only so far, then taken in pieces.
  input.write("123 456\r\n 0 9 9 9 9 9\n" + std::string(5000, '8') + "\n 647 227 \n12ab\n\n7 7 7");
  input.close_write();
  std::ostringstream prompt;
  asio::io_context io;
  const auto got = ask(io, typed_code(input.fds[0], prompt), 3);
  const std::vector<std::optional<std::string>> expected{"123456", "647227", std::nullopt};
  EXPECT_EQ(got, expected);
  const std::string asked = "Code the PC shows: ";
  const std::string refused = "not a code: type the six digits the PC shows, such as 647 227\n";
  // The first code; the second after three pieces that are not codes; three more, then the end.
  const std::string three_refused = asked + refused + asked + refused + asked + refused + asked;
  EXPECT_EQ(prompt.str(), asked + three_refused + three_refused);
}

// While the person types, the thread goes on with the connection's work.
TEST(TypedCodeTest, WaitingForTheCodeLeavesTheThreadFree) {
  Pipe input;
  std::ostringstream prompt;
  asio::io_context io;
  int ticks_before_code = 0;
  std::optional<std::string> code;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; !code; ++i) {
      if (i == 3) input.write("12");  // half typed: not a code yet
      if (i == 6) input.write("3 456\n");
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::use_awaitable);
      if (!code) ++ticks_before_code;
    }
  }, asio::detached);
  const CodeSource codes = typed_code(input.fds[0], prompt);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { code = co_await codes(); }, asio::detached);
  io.run_for(10s);  // only guards a hang
  EXPECT_EQ(code, "123456");
  EXPECT_GE(ticks_before_code, 6);
}

}  // namespace
}  // namespace vexa_phone
