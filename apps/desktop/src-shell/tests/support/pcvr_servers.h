#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

// Loopback servers that play the streamer's release host and its web server.
namespace vexaro::pcvr::testing {

// A TCP server on 127.0.0.1 at a port of the system's choosing. Each connection is handed to
// `serve` on the server's thread, one at a time.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no loopback server";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void loop() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_(fd, stopping_);
      ::close(fd);
    }
  }

  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Reads an HTTP request (headers and a Content-Length body); empty when the peer sent nothing.
inline std::string read_request(int fd) {
  std::string got;
  char buffer[4096];
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t body = 0;
    if (const auto at = got.find("Content-Length: "); at != std::string::npos)
      body = std::stoul(got.substr(at + 16));
    if (got.size() >= end + 4 + body) break;
  }
  return got;
}

inline void send_text(int fd, std::string_view bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The host of the streamer releases: serves one archive at "/x.zip" in paced pieces.
class ReleaseServer {
 public:
  enum class Mode { Serve, NotFound, Stall };
  ReleaseServer(std::string archive, Mode mode, std::size_t pieces = 4,
                std::chrono::milliseconds gap = std::chrono::milliseconds(150))
      : archive_(std::move(archive)),
        mode_(mode),
        pieces_(pieces),
        gap_(gap),
        server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}
  [[nodiscard]] std::string url() const {
    return fmt::format("http://127.0.0.1:{}/x.zip", server_.port());
  }

 private:
  void serve(int fd, const std::atomic<bool>& stopping) {
    (void)read_request(fd);
    if (mode_ == Mode::NotFound) {
      send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    send_text(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                              "Content-Length: {}\r\nConnection: close\r\n\r\n",
                              archive_.size()));
    if (mode_ == Mode::Stall) {
      send_text(fd, std::string_view(archive_).substr(0, archive_.size() / 2));
      // Holds the connection, sending nothing more, until the client gives up.
      while (!stopping) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) > 0) {
          char byte;
          if (::recv(fd, &byte, 1, 0) <= 0) return;
        }
      }
      return;
    }
    // Paced pieces: the download outlives the first looks at curl.exe.
    const std::size_t piece = archive_.size() / pieces_ + 1;
    for (std::size_t at = 0; at < archive_.size() && !stopping; at += piece) {
      send_text(fd, std::string_view(archive_).substr(at, piece));
      std::this_thread::sleep_for(gap_);
    }
  }

  std::string archive_;
  Mode mode_;
  std::size_t pieces_;
  std::chrono::milliseconds gap_;
  LoopbackServer server_;
};

// The streamer's web server: records each request and answers the scripted reply in pieces.
class StreamerServer {
 public:
  explicit StreamerServer(std::string reply = "HTTP/1.1 204 No Content\r\n\r\n",
                          std::size_t piece = 0)
      : reply_(std::move(reply)),
        piece_(piece),
        server_([this](int fd, const std::atomic<bool>&) { serve(fd); }) {}
  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  // Requests with bytes; the probe's bare connections are not requests.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int fd) {
    std::string request = read_request(fd);
    if (request.empty()) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    const std::size_t piece = piece_ ? piece_ : reply_.size();
    for (std::size_t at = 0; at < reply_.size(); at += piece) {
      send_text(fd, std::string_view(reply_).substr(at, piece));
      if (piece_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string reply_;
  std::size_t piece_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  LoopbackServer server_;
};

// A loopback port where nothing listens.
inline std::uint16_t dead_port() {
  std::uint16_t port = 0;
  {
    StreamerServer gone;
    port = gone.port();
  }
  return port;
}

}  // namespace vexaro::pcvr::testing
