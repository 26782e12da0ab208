// Initial packets that open handshakes and never answer them, at a steady rate, from one socket or
// spread over many source addresses.

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "attack.h"
#include "vexa_phone/initial_flood.h"

namespace hostile {
namespace {

class InitialFloodAttack final : public Attack {
 public:
  InitialFloodAttack(const Options& options, bool many) : options_(options), many_(many) {}
  ~InitialFloodAttack() override { stop(); }

  std::string describe() const override {
    return fmt::format("{:.0f} Initials/s never answered, from {}", options_.initials_per_second,
                       many_ ? fmt::format("{} addresses", options_.flood_sources) : std::string("one socket"));
  }

  void start(const vexa_remote_net::SocketAddress& host) override {
    auto sources = many_ ? vexa_phone::loopback_sources(options_.flood_sources)
                         : std::vector{*vexa_remote_net::SocketAddress::parse("127.0.0.1", 0)};
    auto flood = vexa_phone::InitialFlood::open(host, sources);
    if (!flood) throw std::runtime_error(flood.error());
    thread_ = std::jthread([this, flood = std::move(*flood)](std::stop_token stop) {
      const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / options_.initials_per_second));
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        if (flood->send()) ++sent_;
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }

  // After two seconds the flood has filled whatever it can fill.
  bool ready() const override { return static_cast<double>(sent_) >= 2 * options_.initials_per_second; }

  void stop() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  std::string figures() const override { return fmt::format("{} Initials sent", sent_.load()); }

 private:
  Options options_;
  bool many_;
  std::atomic<std::uint64_t> sent_{0};
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Attack> make_initial_flood(const Options& options, bool many_sources) {
  return std::make_unique<InitialFloodAttack>(options, many_sources);
}

}  // namespace hostile
