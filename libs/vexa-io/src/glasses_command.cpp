#include "vexa/io/glasses_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>

namespace vexa::io {
namespace {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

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
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      const std::string_view scope_text = host.substr(percent + 1);
      host = host.substr(0, percent);
      const auto [end, error] =
          std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), scope);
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

bool connect_within(int fd, const SocketAddress& address, int timeout_ms) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool set_timeout(int fd, int option, int timeout_ms) {
  timeval value{};
  value.tv_sec = timeout_ms / 1000;
  value.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), INT_MAX);
    const ssize_t sent = ::send(fd, bytes.data(), piece, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

bool receive_exactly(int fd, std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // closed early, an error or the receive timeout
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> exchange_glasses_command(
    std::string_view host, std::uint16_t port, std::span<const std::uint8_t> frame,
    std::chrono::nanoseconds timeout) {
  const auto address = parse_socket_address(std::string(host) + ':' + std::to_string(port));
  if (!address) return std::nullopt;
  const auto whole_ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  if (whole_ms <= 0) return std::nullopt;
  const int timeout_ms = static_cast<int>(std::min<long long>(whole_ms, INT_MAX / 2));

  Socket socket(::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;
  if (!connect_within(socket.fd(), *address, timeout_ms)) return std::nullopt;
  if (!set_timeout(socket.fd(), SO_RCVTIMEO, timeout_ms) ||
      !set_timeout(socket.fd(), SO_SNDTIMEO, timeout_ms))
    return std::nullopt;
  if (!send_all(socket.fd(), frame)) return std::nullopt;

  std::uint8_t header[6];
  if (!receive_exactly(socket.fd(), header)) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
                               (std::uint32_t{header[4]} << 8) | std::uint32_t{header[5]};
  if (length < kMinReplyLength || length > kMaxReplyLength) return std::nullopt;
  std::vector<std::uint8_t> body(length);
  if (!receive_exactly(socket.fd(), body)) return std::nullopt;
  body.erase(body.begin(), body.begin() + kMinReplyLength);
  return body;
}

}  // namespace vexa::io
