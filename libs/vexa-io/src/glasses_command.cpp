/*
 * Runs one request/reply exchange with the glasses over a non-blocking TCP socket. The host and
 * port are parsed into a numeric socket address; then the code connects, sends the frame, reads a
 * 6-byte header and reads the body. Every wait in that sequence goes through a single Budget,
 * which holds one deadline and the caller's stop token. Each helper returns false on any failure,
 * and the public function turns that into none. The reply length is checked before anything is
 * allocated for the body.
 */
#include "vexa/io/glasses_command.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

namespace vexa::io {
namespace {

// `storage` is large enough for either address family. The parser fills in `length` and `family`,
// which connect() and socket() then use.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// The size check rejects empty and over-long text before from_chars runs. "65536" passes the size
// check but fails the range check, and "80x" fails because `end` stops before the last character.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6%scope]:port", numeric only.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // After the ']' must come exactly one ':' and then the port. For example, "[fe80::1%2]:80"
    // gives host "fe80::1", scope 2 and port 80.
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      const std::string_view scope_text = host.substr(percent + 1);
      host = host.substr(0, percent);
      const auto [end, error] =
          std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), scope);
      // An empty scope such as "[::1%]" is rejected. A scope that is not entirely digits is looked
      // up as an interface name, and an unknown name, which gives index 0, fails.
      if (scope_text.empty()) return std::nullopt;
      if (error != std::errc() || end != scope_text.data() + scope_text.size()) {
        scope = if_nametoindex(std::string(scope_text).c_str());
        if (scope == 0) return std::nullopt;
      }
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    v6.sin6_scope_id = scope;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
    address.family = AF_INET6;
    return address;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &v4.sin_addr) != 1)
    return std::nullopt;
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  address.family = AF_INET;
  return address;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// The exchange's whole time: one deadline for the connect, the send and every receive, and the
// caller's stop, which ends any wait at once.
class Budget {
 public:
  // woken_ is declared before on_stop_, so the eventfd exists before the callback can fire. The
  // callback runs right here if the stop has already been requested. Because on_stop_ is destroyed
  // first, the callback is deregistered before the eventfd closes.
  Budget(vexa::Clock& clock, std::chrono::nanoseconds timeout, std::stop_token stop)
      : clock_(clock),
        deadline_(clock.now() + timeout),
        stop_(std::move(stop)),
        woken_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        on_stop_(stop_, [fd = woken_.fd()] {
          // Nothing ever reads the counter, so once it is nonzero the eventfd stays readable and
          // every later poll returns at once.
          const std::uint64_t one = 1;
          (void)!::write(fd, &one, sizeof one);
        }) {}

  // Waits until `fd` is ready for `events`. False once the deadline has passed on the clock, when
  // the time left passes without an event, on a stop, or when the wait itself fails.
  bool wait(int fd, short events) {
    // Without the eventfd, a stop could not interrupt poll, so waiting is refused.
    if (woken_.fd() < 0) return false;
    for (;;) {
      if (stop_.stop_requested() || expired()) return false;
      // The time left is recomputed on every pass, so time lost to EINTR retries still counts
      // against the deadline. Rounding up turns 0.4 ms left into a 1 ms poll instead of 0. The cap
      // keeps the value within int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_.now());
      pollfd fds[2] = {{fd, events, 0}, {woken_.fd(), POLLIN, 0}};
      const int ready =
          ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX / 2)));
      if (ready < 0 && errno == EINTR) continue;
      // A result of 0 means poll timed out, and a negative result means it failed. If only the
      // eventfd fired, fds[0] has no events, so the loop goes round again and returns false at the
      // stop check.
      if (ready <= 0) return false;
      // POLLERR and POLLHUP also set revents, so this returns true and leaves the caller's recv or
      // getsockopt to see the error.
      if (fds[0].revents != 0) return !stop_.stop_requested() && !expired();
    }
  }
  [[nodiscard]] bool expired() const { return clock_.now() >= deadline_; }

 private:
  vexa::Clock& clock_;
  const vexa::Instant deadline_;
  const std::stop_token stop_;
  Socket woken_;  // readable once the stop came
  std::stop_callback<std::function<void()>> on_stop_;
};

// On loopback, a non-blocking connect can succeed at once. Otherwise writability only means the
// attempt has finished, and SO_ERROR reports whether it failed; a refused connection shows up
// there.
bool connect_within(int fd, const SocketAddress& address, Budget& budget) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0)
    return true;
  if (errno != EINPROGRESS || !budget.wait(fd, POLLOUT)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Each send is tried before any wait, and the code waits only on EAGAIN. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE. A send that returns 0 counts as failure.
bool send_all(int fd, std::span<const std::uint8_t> bytes, Budget& budget) {
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), INT_MAX);
    const ssize_t sent = ::send(fd, bytes.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!budget.wait(fd, POLLOUT)) return false;
      continue;
    }
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waiting before every recv bounds each arrival by the shared deadline. That is why a peer that
// trickles bytes runs out of time over the whole exchange rather than on any single read.
bool receive_exactly(int fd, std::span<std::uint8_t> bytes, Budget& budget) {
  while (!bytes.empty()) {
    if (!budget.wait(fd, POLLIN)) return false;
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return false;  // closed early or an error
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

// For example, 1 ns gives 1 ms, 1 ms + 1 ns gives 2 ms, and 3 s gives 3000 ms. Zero and negative
// timeouts round to a count of 0 or less and give none.
std::optional<std::chrono::milliseconds> exchange_time_limit(std::chrono::nanoseconds timeout) {
  const auto whole = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  if (whole.count() <= 0) return std::nullopt;
  return whole;
}

std::optional<std::vector<std::uint8_t>> exchange_glasses_command(
    std::string_view host, std::uint16_t port, std::span<const std::uint8_t> frame,
    std::chrono::nanoseconds timeout, std::stop_token stop, vexa::Clock& clock) {
  const auto address = parse_socket_address(std::string(host) + ':' + std::to_string(port));
  if (!address) return std::nullopt;
  const auto limit = exchange_time_limit(timeout);
  if (!limit) return std::nullopt;
  // The deadline starts counting here, before the socket even exists, so connecting uses up the
  // same budget as the reply.
  Budget budget(clock, *limit, std::move(stop));

  // The socket must be non-blocking, because every wait goes through poll in Budget::wait.
  Socket socket(::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return std::nullopt;
  if (!connect_within(socket.fd(), *address, budget)) return std::nullopt;
  if (!send_all(socket.fd(), frame, budget)) return std::nullopt;

  std::uint8_t header[6];
  if (!receive_exactly(socket.fd(), header, budget)) return std::nullopt;
  // Bytes 0–1 (the message id) are not checked. The length is big-endian in bytes 2–5, so 00 00 00
  // 08 gives 8.
  const std::uint32_t length = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
                               (std::uint32_t{header[4]} << 8) | std::uint32_t{header[5]};
  // Because of this bound, the body allocated below is never larger than 65536 bytes.
  if (length < kMinReplyLength || length > kMaxReplyLength) return std::nullopt;
  std::vector<std::uint8_t> body(length);
  if (!receive_exactly(socket.fd(), body, budget)) return std::nullopt;
  // A reply that was only whole after the deadline came too late.
  if (budget.expired()) return std::nullopt;
  // The 4-byte word is dropped, so a length of 4 gives an empty payload and a length of 65536
  // gives 65532 bytes.
  body.erase(body.begin(), body.begin() + kMinReplyLength);
  return body;
}

}  // namespace vexa::io
