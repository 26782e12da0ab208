// Unknown phones on many addresses that ask for a code and send wrong ones as fast as the host
// lets them: on each connection a request, then an exchange and a wrong proof twice (two failures
// keep each answer plain: a checked proof is "failed", an unchecked one "too many"), then a new
// connection. What the host checked is counted from its answers.

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "attack.h"
#include "vexa_phone/initial_flood.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/pairing.h"
#include "vexa_remote/random_source.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote_net/identity.h"

namespace hostile {
namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
using vexa_remote_net::ConnectionState;
using namespace std::chrono_literals;

constexpr int kProofsPerConnection = 2;

class Guesses final : public Attack {
 public:
  explicit Guesses(const Options& options) : options_(options) {}
  ~Guesses() override { stop(); }

  std::string describe() const override {
    return fmt::format("unknown phones on {} addresses send wrong codes as fast as the host lets them",
                       options_.guess_sources);
  }

  void start(const vexa_remote_net::SocketAddress& host) override {
    auto identity = vexa_remote_net::generate_self_signed("vexaro-phone");
    if (!identity) throw std::runtime_error(identity.error());
    thread_ = std::jthread([this, host, id = *identity](std::stop_token stop) { run(stop, host, id); });
  }

  bool ready() const override { return ready_; }

  void stop() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  std::string figures() const override {
    return fmt::format("{} connections; the host checked {} wrong codes, refused {} proofs unchecked and {} "
                       "requests or exchanges",
                       connections_.load(), checked_.load(), unchecked_.load(), refused_.load());
  }

 private:
  // One address's guesser: connection after connection until the attack stops.
  asio::awaitable<void> guesser(asio::io_context& io, vexa_remote_net::SocketAddress host,
                                vexa_phone::ClientOptions options, const std::stop_token& stop) {
    asio::steady_timer pause(io);
    while (!stop.stop_requested()) {
      auto transport = vexa_phone::PhoneTransport::connect(io, host, options);
      if (!transport) co_return;
      ++connections_;
      auto& connection = (*transport)->connection();
      while (connection.state() == ConnectionState::Handshaking && !stop.stop_requested()) co_await connection.changed();
      if (connection.state() == ConnectionState::Established) co_await guess_on(**transport);
      connection.close(0, "");
      // Refused outright: a short breath before the next connection, as a scripted attacker would.
      pause.expires_after(20ms);
      std::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  asio::awaitable<void> guess_on(vexa_phone::PhoneTransport& transport) {
    auto control = co_await vexa_phone::PhoneControl::open(transport, vexa_phone::test_phone_hello("intruso"));
    if (!control) co_return;
    const wire::PhoneMessage request = pm::PairRequest{};
    if (!co_await (*control)->send(request)) co_return;
    auto answer = co_await (*control)->next();
    if (!answer || !std::holds_alternative<hm::PairPrompt>(*answer)) {
      ++refused_;
      co_return;
    }
    const std::vector<std::uint8_t> code{'6', '5', '4', '3', '2', '1'};
    for (int i = 0; i < kProofsPerConnection; ++i) {
      const auto side_a = vexa_remote::spake2::Spake2::start(vexa_remote::spake2::Side::A, code,
                                                             vexa_remote::pairing::kPhoneIdentity,
                                                             vexa_remote::pairing::kHostIdentity,
                                                             vexa_remote::SystemRandom::get());
      const wire::PhoneMessage spake =
          pm::PairSpake{std::vector<std::uint8_t>(side_a.message().begin(), side_a.message().end())};
      if (!co_await (*control)->send(spake)) co_return;
      answer = co_await (*control)->next();
      if (!answer || !std::holds_alternative<hm::PairSpake>(*answer)) {
        ++refused_;
        co_return;
      }
      const wire::PhoneMessage proof = pm::PairConfirm{};  // a wrong proof
      if (!co_await (*control)->send(proof)) co_return;
      answer = co_await (*control)->next();
      const auto* failed = answer ? std::get_if<hm::PairFailed>(&*answer) : nullptr;
      if (failed == nullptr) co_return;
      if (failed->reason == wire::PairFailReason::Counted) {
        ++checked_;
      } else {
        ++unchecked_;
        co_return;
      }
    }
  }

  void run(const std::stop_token& stop, const vexa_remote_net::SocketAddress& host,
           const vexa_remote_net::HostIdentity& identity) {
    asio::io_context io;
    const auto sources = vexa_phone::loopback_sources(options_.guess_sources, 3);
    for (const auto& source : sources) {
      vexa_phone::ClientOptions options;
      options.certificate = identity;
      options.local = source;
      asio::co_spawn(io, guesser(io, host, options, stop), asio::detached);
    }
    const auto begun = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      ready_ = std::chrono::steady_clock::now() > begun + 2s;
      vexa_phone::run_until(io, [] { return false; }, 20ms);
    }
    // Every guesser sees the stop at its next step; their connections close with them.
    vexa_phone::run_until(io, [] { return false; }, 300ms);
    io.stop();
  }

  Options options_;
  std::atomic<bool> ready_{false};
  std::atomic<std::size_t> connections_{0}, checked_{0}, unchecked_{0}, refused_{0};
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Attack> make_guesses(const Options& options) { return std::make_unique<Guesses>(options); }

}  // namespace hostile
