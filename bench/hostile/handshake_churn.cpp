// 4 clients from one address, each looping full TLS handshakes as fast as the host answers.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "attack.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_remote_net/identity.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;

// Connects, waits for the outcome, closes, again.
class HandshakeChurnAttack final : public Attack {
 public:
  ~HandshakeChurnAttack() override { stop(); }

  std::string describe() const override { return "4 clients from 127.0.0.9 loop full handshakes"; }

  void start(const vexa_remote_net::SocketAddress& host) override {
    auto identity = vexa_remote_net::generate_self_signed("vexaro-phone");
    if (!identity) throw std::runtime_error(identity.error());
    vexa_phone::ClientOptions options;
    options.certificate = *identity;
    options.local = *vexa_remote_net::SocketAddress::parse("127.0.0.9", 0);
    began_ = std::chrono::steady_clock::now();
    thread_ = std::jthread([this, host, options](std::stop_token stop) {
      asio::io_context io;
      std::vector<std::unique_ptr<vexa_phone::PhoneTransport>> clients(4);
      while (!stop.stop_requested()) {
        for (auto& client : clients) {
          if (client) {
            const auto state = client->connection().state();
            if (state == vexa_remote_net::ConnectionState::Handshaking) continue;
            if (state == vexa_remote_net::ConnectionState::Established) {
              ++completed_;
              client->connection().close(0, "");
            } else {
              ++refused_;
            }
            client.reset();
          }
          auto next = vexa_phone::PhoneTransport::connect(io, host, options);
          if (next) client = std::move(*next);
          ++started_;
        }
        vexa_phone::run_until(io, [] { return false; }, 1ms);
      }
      clients.clear();
      io.poll();
    });
  }

  bool ready() const override { return std::chrono::steady_clock::now() - began_ > 2s; }

  void stop() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  std::string figures() const override {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    return fmt::format("{} handshakes started, {} completed ({:.0f}/s), {} refused or failed", started_.load(),
                       completed_.load(), static_cast<double>(completed_.load()) / seconds, refused_.load());
  }

 private:
  std::chrono::steady_clock::time_point began_;
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Attack> make_handshake_churn(const Options&) { return std::make_unique<HandshakeChurnAttack>(); }

}  // namespace hostile
