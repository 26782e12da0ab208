#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vexa/base/clock.h"

// The glasses' command channel: one request frame and one reply over a fresh TCP connection.
namespace vexa::io {

// A reply's length word counts the 4-byte word before the payload; these bound it.
inline constexpr std::uint32_t kMinReplyLength = 4;
inline constexpr std::uint32_t kMaxReplyLength = 65536;

// The time an exchange given `timeout` has: `timeout` rounded up to whole milliseconds; none when
// `timeout` is not positive, and the exchange then fails at once.
[[nodiscard]] std::optional<std::chrono::milliseconds> exchange_time_limit(
    std::chrono::nanoseconds timeout);

// Connects to `host`:`port` (an IPv4 address, or a bracketed IPv6 address with an optional
// "%scope"; no name lookup), sends `frame` whole and reads one reply: 2 bytes of message id, a
// big-endian length L in [4, 65536], then L bytes of which the first 4 are a word. Gives the
// L - 4 bytes after the word. The whole exchange (connect, send and reply) is bounded by
// `timeout` on `clock` as exchange_time_limit gives it, so a peer that trickles its reply cannot
// hold it longer. `stop` ends it at once. Every failure gives none.
// Blocks the calling thread. Thread: any.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> exchange_glasses_command(
    std::string_view host, std::uint16_t port, std::span<const std::uint8_t> frame,
    std::chrono::nanoseconds timeout, std::stop_token stop = {},
    vexa::Clock& clock = vexa::SystemClock::get());

}  // namespace vexa::io
