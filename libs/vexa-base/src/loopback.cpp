#include "vexa/base/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vexa::loopback {
namespace {

using Steady = std::chrono::steady_clock;

int remaining_ms(Steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  // Clamped at zero so that once the deadline passes, poll returns at once instead of blocking on
  // a negative timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Result<Connection> Connection::open(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: {}", std::strerror(errno));
  // Wrapped right away so every failure return below closes the socket.
  Connection connection(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; the socket becoming writable marks its
    // end, and SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS) return fail("connect: {}", std::strerror(errno));
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return fail("connect: tiempo agotado");
    if (ready < 0) return fail("poll: {}", std::strerror(errno));
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return fail("connect: {}", std::strerror(error != 0 ? error : errno));
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Status Connection::send_all(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waiting{fd_, POLLOUT, 0};
      // Each wait for room gets up to 3000 ms, so a stalled peer fails the send rather than
      // blocking it.
      if (::poll(&waiting, 1, 3000) <= 0) return fail("send: tiempo agotado");
      continue;
    }
    return fail("send: {}", std::strerror(errno));
  }
  return {};
}

std::string Connection::read_line(std::size_t limit, std::chrono::milliseconds timeout) {
  const auto deadline = Steady::now() + timeout;
  std::string got;
  char buffer[256];
  // Stops at the first CRLF, at limit bytes, at the deadline, or at end of stream or an error, and
  // returns whatever arrived; the CRLF stays in the text, and bytes after it may too.
  while (got.size() < limit && got.find("\r\n") == std::string::npos) {
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - got.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace vexa::loopback
