// Pairing attacks as a hostile device on the same network makes them, aimed only at loopback:
//
//   pairing_attack names PORT NAME_BYTES REQUESTS
//       against a running host on 127.0.0.1:PORT (bench/name_attack.sh runs the real app in a
//       private network namespace): a Hello whose name is NAME_BYTES long, then REQUESTS
//       PairRequests, each answer read; prints what the host answered.
//   pairing_attack flood [RUNS]
//       an in-process host on the emulated PC: a paired phone's session start (QUIC handshake,
//       Hello, Start, first display list) with nobody else connected and while one unpaired
//       connection sends PairSpake as fast as the host takes it, runs alternating; prints each
//       run and the median, and how many exchanges the host answered during the flood.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "bench_host.h"
#include "vexa/base/temp_dir.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/pairing.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote_net/host.h"

namespace {

using namespace std::chrono_literals;
namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

using vexa::testing::TempDir;

// One phone on its own loop.
class Phone {
 public:
  Phone(const std::filesystem::path& identity_dir, std::uint16_t port) {
    auto identity = vexa_phone::load_or_create_phone_identity(identity_dir);
    if (!identity) throw std::runtime_error(identity.error());
    identity_ = *identity;
    vexa_phone::ClientOptions options;
    options.certificate = identity_;
    auto transport =
        vexa_phone::PhoneTransport::connect(io_, *vexa_remote_net::SocketAddress::parse("127.0.0.1", port), options);
    if (!transport) throw std::runtime_error(transport.error());
    transport_ = std::move(*transport);
    vexa_phone::run_until(
        io_, [&] { return transport_->connection().state() != vexa_remote_net::ConnectionState::Handshaking; }, 20s);
    if (transport_->connection().state() != vexa_remote_net::ConnectionState::Established)
      throw std::runtime_error("the QUIC handshake failed");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    vexa_phone::run_until(io_, [&] { return result.has_value(); }, 60s);
    if (!result) throw std::runtime_error("the phone did not finish a step");
    return std::move(*result);
  }

  void open(std::string name) {
    auto control = run(vexa_phone::PhoneControl::open(*transport_, vexa_phone::test_phone_hello(std::move(name))));
    if (!control) throw std::runtime_error(control.error());
    control_ = std::move(*control);
  }

  // Closes the connection, so that the host lets go of it at once.
  void close() {
    transport_->connection().close(0, "");
    vexa_phone::run_until(
        io_, [&] { return transport_->connection().state() == vexa_remote_net::ConnectionState::Closed; }, 1s);
  }

  asio::io_context& io() { return io_; }
  vexa_phone::PhoneControl& control() { return *control_; }
  const vexa_remote_net::HostIdentity& identity() const { return identity_; }

 private:
  asio::io_context io_;
  vexa_remote_net::HostIdentity identity_;
  std::unique_ptr<vexa_phone::PhoneTransport> transport_;
  std::unique_ptr<vexa_phone::PhoneControl> control_;
};

int names(std::uint16_t port, std::size_t name_bytes, int requests) {
  TempDir dir{"vexa-pairing-attack"};
  Phone phone(dir.path() / "intruder", port);
  phone.open(std::string(name_bytes, 'N'));
  int prompts = 0, refused = 0;
  for (int i = 0; i < requests; ++i) {
    const wire::PhoneMessage request = pm::PairRequest{};
    if (!phone.run(phone.control().send(request))) break;
    const auto answer = phone.run(phone.control().next());
    if (!answer) break;
    if (std::holds_alternative<hm::PairPrompt>(*answer)) ++prompts;
    if (std::holds_alternative<hm::PairFailed>(*answer)) ++refused;
  }
  const wire::PhoneMessage end = pm::End{};
  (void)phone.run(phone.control().send(end));
  fmt::print("name of {} bytes, {} requests: {} prompts, {} refused\n", name_bytes, requests, prompts, refused);
  return 0;
}

// One unpaired connection that sends PairSpake without pause on its own thread and loop, reading
// every answer, until stopped.
class Flooder {
 public:
  Flooder(const std::filesystem::path& identity_dir, std::uint16_t port)
      : thread_([this, identity_dir, port] { run(identity_dir, port); }) {
    while (!started_) std::this_thread::sleep_for(1ms);
  }
  ~Flooder() {
    stop_ = true;
    thread_.join();
  }
  std::size_t exchanges() const { return exchanges_; }
  std::size_t refusals() const { return refusals_; }

 private:
  void run(const std::filesystem::path& identity_dir, std::uint16_t port) {
    Phone phone(identity_dir, port);
    phone.open("flood");
    const wire::PhoneMessage request = pm::PairRequest{};
    (void)phone.run(phone.control().send(request));
    (void)phone.run(phone.control().next());
    const std::vector<std::uint8_t> code{'0', '0', '0', '0', '0', '0'};
    const auto side_a = vexa_remote::spake2::Spake2::start(vexa_remote::spake2::Side::A, code,
                                                           vexa_remote::pairing::kPhoneIdentity,
                                                           vexa_remote::pairing::kHostIdentity,
                                                           vexa_remote::SystemRandom::get());
    const wire::PhoneMessage spake = pm::PairSpake{std::vector<std::uint8_t>(side_a.message().begin(), side_a.message().end())};
    bool ended = false;
    auto& control = phone.control();
    asio::co_spawn(phone.io(), [&]() -> asio::awaitable<void> {
      while (!stop_ && !ended) {
        if (!co_await control.send(spake)) break;
      }
    }, asio::detached);
    asio::co_spawn(phone.io(), [&]() -> asio::awaitable<void> {
      for (;;) {
        const auto answer = co_await control.next();
        if (!answer) break;
        if (std::holds_alternative<hm::PairSpake>(*answer)) ++exchanges_;
        if (std::holds_alternative<hm::PairFailed>(*answer)) ++refusals_;
      }
      ended = true;
    }, asio::detached);
    started_ = true;
    while (!stop_) vexa_phone::run_until(phone.io(), [&] { return stop_.load(); }, 100ms);
    phone.close();
  }

  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> exchanges_{0};
  std::atomic<std::size_t> refusals_{0};
  std::thread thread_;
};

// A paired phone's connection up to its first display list, in milliseconds.
double session_start(const std::filesystem::path& identity_dir, std::uint16_t port) {
  const auto begin = std::chrono::steady_clock::now();
  Phone phone(identity_dir, port);
  phone.open("Pareado");
  if (!phone.control().host_hello().paired) throw std::runtime_error("the phone is not paired");
  const wire::PhoneMessage start = pm::Start{3};
  (void)phone.run(phone.control().send(start));
  if (!phone.run(phone.control().next_of<hm::Displays>())) throw std::runtime_error("no display list");
  const auto took = std::chrono::steady_clock::now() - begin;
  (void)phone.run(phone.control().end_session());
  return std::chrono::duration<double, std::milli>(took).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int flood(int runs) {
  TempDir dir{"vexa-pairing-attack"};
  vexa::SystemClock& clock = vexa::SystemClock::get();
  vexa_os::emulated::Machine machine(dir.path() / "machine", clock);
  machine.process().set_environment("LOCALAPPDATA", (dir.path() / "local").string());
  machine.process().set_environment("COMPUTERNAME", "BANCO");
  bench::BenchHost bench_host(machine, dir.path() / "host");
  auto& host = bench_host.host;
  const std::uint16_t port = host->port();
  {
    Phone phone(dir.path() / "paired", port);
    phone.open("Pareado");
    const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
    if (auto paired = phone.run(phone.control().pair_if_needed(phone.identity(), code, vexa_remote::SystemRandom::get()));
        !paired)
      throw std::runtime_error(paired.error());
  }

  std::vector<double> quiet, flooded;
  std::size_t exchanges = 0, refusals = 0;
  fmt::print("{:<4} {:>12} {:>14} {:>10} {:>9}\n", "run", "quiet_ms", "flooded_ms", "exchanges", "refusals");
  for (int run = 1; run <= runs; ++run) {
    quiet.push_back(session_start(dir.path() / "paired", port));
    std::size_t run_exchanges = 0, run_refusals = 0;
    {
      Flooder flooder(dir.path() / fmt::format("flooder-{}", run), port);
      std::this_thread::sleep_for(1s);  // the flood in full swing
      flooded.push_back(session_start(dir.path() / "paired", port));
      run_exchanges = flooder.exchanges();
      run_refusals = flooder.refusals();
    }
    exchanges += run_exchanges;
    refusals += run_refusals;
    fmt::print("{:<4} {:>12.1f} {:>14.1f} {:>10} {:>9}\n", run, quiet.back(), flooded.back(), run_exchanges,
               run_refusals);
  }
  fmt::print("median: quiet {:.1f} ms, during the flood {:.1f} ms; the flood got {} exchanges and {} refusals\n",
             median(quiet), median(flooded), exchanges, refusals);
  host->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "names" && argc == 5) {
      return names(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoul(argv[3]), std::stoi(argv[4]));
    }
    if (mode == "flood") return flood(argc > 2 ? std::stoi(argv[2]) : 5);
    std::fprintf(stderr, "usage: pairing_attack names PORT NAME_BYTES REQUESTS | pairing_attack flood [RUNS]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pairing_attack: %s\n", error.what());
    return 1;
  }
}
