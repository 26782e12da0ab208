#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "vexa/base/process.h"
#include "vexa/base/temp_dir.h"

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

// The certificate of the test's HTTPS servers, made once per process with the openssl tool for
// 127.0.0.1, and named to curl as its only authority (CURL_CA_BUNDLE, which curl reads).
// Thread: any (built once).
class TestCertificate {
 public:
  static const TestCertificate& get() {
    static const TestCertificate made;
    return made;
  }
  ~TestCertificate() { gnutls_certificate_free_credentials(credentials_); }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  [[nodiscard]] gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  TestCertificate() {
    const std::string cert = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    vexa::process::PosixRunner runner;
    const auto made = runner.run(
        "openssl",
        std::vector<std::string>{"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                 cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                 "subjectAltName=IP:127.0.0.1"},
        {});
    if (!made || made->exit_code != 0)
      ADD_FAILURE() << "openssl req: " << (made ? made->err : made.error());
    gnutls_certificate_allocate_credentials(&credentials_);
    if (gnutls_certificate_set_x509_key_file(credentials_, cert.c_str(), key.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0)
      ADD_FAILURE() << "the test certificate does not load";
    ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
  }

  vexa::testing::TempDir dir_{"vexaro-pcvr-tls"};
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The server's side of a TLS connection on an accepted socket, with the test certificate.
// Thread: the server's.
class TlsConnection {
 public:
  explicit TlsConnection(int fd) : fd_(fd) {
    gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, TestCertificate::get().credentials());
    gnutls_transport_set_int(session_, fd);
    gnutls_handshake_set_timeout(session_, 5000);
    int rc = 0;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    open_ = rc >= 0;
  }
  ~TlsConnection() {
    if (open_) gnutls_bye(session_, GNUTLS_SHUT_WR);
    gnutls_deinit(session_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  [[nodiscard]] bool open() const { return open_; }
  // Up to `size` bytes once some are there or within `wait_ms`; 0 at the end or on a failure.
  std::size_t receive(char* data, std::size_t size, int wait_ms) {
    if (!open_) return 0;
    if (gnutls_record_check_pending(session_) == 0) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, wait_ms) <= 0) return 0;
    }
    ssize_t n = 0;
    do {
      n = gnutls_record_recv(session_, data, size);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    if (n <= 0) open_ = false;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Whether the client is still there, waiting up to `wait_ms` for a word of it.
  bool still_there(int wait_ms) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, wait_ms) <= 0) return true;
    char byte;
    return receive(&byte, 1, 0) > 0;
  }
  void send(std::string_view bytes) {
    while (open_ && !bytes.empty()) {
      const ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n < 0) {
        open_ = false;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  gnutls_session_t session_ = nullptr;
  bool open_ = false;
};

// Reads an HTTP request's headers over TLS; empty when the peer sent none.
inline std::string read_request(TlsConnection& connection) {
  std::string got;
  char buffer[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = connection.receive(buffer, sizeof buffer, 5000);
    if (n == 0) break;
    got.append(buffer, n);
  }
  return got;
}

// The host of the streamer releases, over HTTPS: serves one archive at "/x.zip" in paced pieces.
// The last piece waits for `finish_when` when one is given, so that a test sees the download
// under way however slowly its side runs.
class ReleaseServer {
 public:
  // NoLength: the archive without a Content-Length, ended by the close.
  enum class Mode { Serve, NotFound, Stall, NoLength };
  ReleaseServer(std::string archive, Mode mode, std::size_t pieces = 4,
                std::chrono::milliseconds gap = std::chrono::milliseconds(150),
                std::function<bool()> finish_when = {})
      : archive_(std::move(archive)),
        mode_(mode),
        pieces_(pieces),
        gap_(gap),
        finish_when_(std::move(finish_when)),
        server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}
  [[nodiscard]] std::string url() const {
    return fmt::format("https://127.0.0.1:{}/x.zip", server_.port());
  }

 private:
  void serve(int fd, const std::atomic<bool>& stopping) {
    TlsConnection connection(fd);
    if (!connection.open() || read_request(connection).empty()) return;
    if (mode_ == Mode::NotFound) {
      connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string length =
        mode_ == Mode::NoLength ? std::string() : fmt::format("Content-Length: {}\r\n", archive_.size());
    connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n{}"
                                "Connection: close\r\n\r\n",
                                length));
    if (mode_ == Mode::Stall) {
      connection.send(std::string_view(archive_).substr(0, archive_.size() / 2));
      // Holds the connection, sending nothing more, until the client gives up.
      while (!stopping && connection.still_there(50)) {
      }
      return;
    }
    // Paced pieces, the last one held until the test has seen what it waits for.
    const std::size_t piece = archive_.size() / pieces_ + 1;
    for (std::size_t at = 0; at < archive_.size() && !stopping && connection.open(); at += piece) {
      if (at + piece >= archive_.size()) hold_last_piece(stopping);
      connection.send(std::string_view(archive_).substr(at, piece));
      std::this_thread::sleep_for(gap_);
    }
  }
  // Until `finish_when_` holds; bounded, so that a test whose condition never comes fails on what
  // it then sees instead of hanging.
  void hold_last_piece(const std::atomic<bool>& stopping) {
    if (!finish_when_) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping && !finish_when_() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Before the server: curl trusts the certificate from the first download on.
  const TestCertificate& certificate_ = TestCertificate::get();
  std::string archive_;
  Mode mode_;
  std::size_t pieces_;
  std::chrono::milliseconds gap_;
  std::function<bool()> finish_when_;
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
