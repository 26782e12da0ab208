// A paired phone that sends the host what a hostile or broken phone might, over loopback QUIC:
// an 8 MiB text and a 1 MiB one, a clipboard text of almost 32 MiB, 20 opens and closes of a
// display through a limit of 2 unidirectional streams, a burst of audio requests, and a session
// that ends while its sound's start hangs in the platform. The phone pings the host every 10 ms
// (after a big message has arrived, since pings on the same connection would wait behind its
// bytes) and prints the round trips of each phase; the host's process prints the peak of its
// resident memory in each phase, and how far above what it held once the session had started.
//
// The host (with the emulated PC) and the phone run in two processes, so that the memory is the
// host's alone; the emulated PC's logs of input and calls, which only tests read, are emptied every
// 50 ms. Run it alone on the benchmark cores, inside a network namespace with only loopback:
//   unshare --net sh -c 'ip link set lo up && taskset -c 6,7 build/bench/hostile_phone_bench'
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench_host.h"
#include "vexa/base/clock.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_phone/input_client.h"
#include "vexa_phone/media_client.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"

namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
namespace ie = wire::input_event;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhases[] = {
    "línea de base",
    "texto de 8 MiB",
    "texto de 1 MiB (se escribe)",
    "portapapeles de casi 32 MiB",
    "20 aperturas y cierres con 2 streams",
    "20 pedidos de sonido seguidos",
    "fin de sesión con el sonido colgado, sesión nueva",
};
constexpr char kHoldAudio = 'H';
constexpr char kReleaseAudio = 'R';
constexpr char kDone = 'D';

using vexa::testing::TempDir;

// Resident memory of this process, bytes.
std::uint64_t resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

wire::PhoneMessage sound_on() {
  pm::AudioRequest request;
  request.codecs = {wire::AudioCodec::Opus};
  return request;
}

void write_byte(int fd, char c) {
  if (::write(fd, &c, 1) != 1) std::perror("write");
}

// ---- the phone's process ----

class HostilePhone {
 public:
  HostilePhone(std::uint16_t port, std::filesystem::path dir, int to_host) : port_(port), dir_(std::move(dir)), to_host_(to_host) {}

  void run() {
    connect();
    phase(0, [&]() -> asio::awaitable<void> { co_await pause(500ms); });
    type(1, std::string(8 << 20, 'x'));
    type(2, std::string(1 << 20, 'y'));
    // A big message on the control stream would interleave with the pings on it: it goes alone, and
    // the first round trip after it includes its transfer.
    write_byte(to_host_, '0' + 3);
    const auto sent = Clock::now();
    // Just under the frame limit (32 MiB with its header): a longer one ends the session.
    const wire::PhoneMessage clipboard = pm::Clipboard{std::string((32 << 20) - 16, 'z')};
    (void)run_task(control_->send(clipboard));
    (void)run_task(control_->send(pm::Ping{++pings_}));
    (void)run_task(control_->next_of<hm::Pong>());
    std::printf("  %s: primer pong %.1f ms tras enviarlo (incluye su transferencia)\n", kPhases[3], ms(Clock::now() - sent));
    phase(3, [&]() -> asio::awaitable<void> { co_await pause(500ms); }, false);
    phase(4, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        const wire::PhoneMessage open = pm::OpenStream{display_, 640, 360, 30};
        const wire::PhoneMessage close = pm::CloseStream{display_};
        (void)co_await control_->send(open);
        while (!streamed(i + 1)) co_await pause(5ms);
        (void)co_await control_->send(close);
      }
      while (!media_->streams().back()->finished) co_await pause(5ms);
    });
    std::printf("  %s: %zu streams abiertos, %zu con cuadros, %zu terminados por el PC\n", kPhases[4],
                media_->streams().size(), counted([](const auto& s) { return !s->chunks.empty(); }),
                counted([](const auto& s) { return s->finished; }));
    phase(5, [&]() -> asio::awaitable<void> {
      const wire::PhoneMessage on = sound_on();
      const wire::PhoneMessage off = pm::AudioRequest{};
      for (int i = 0; i < 20; ++i) (void)co_await control_->send(on);
      co_await pause(1000ms);
      (void)co_await control_->send(off);
      co_await pause(200ms);
    });
    // The next start hangs in the platform; the session ends meanwhile and a new one begins.
    write_byte(to_host_, kHoldAudio);
    (void)run_task(control_->send(sound_on()));
    run_task(pause(200ms));
    media_->stop();
    (void)run_task(control_->end_session());
    // The first connection's tasks may still be winding down: its objects are kept.
    retired_.push_back({std::move(transport_), std::move(control_), std::move(input_), std::move(media_)});
    connect();
    phase(6, [&]() -> asio::awaitable<void> { co_await pause(1000ms); });
    write_byte(to_host_, kReleaseAudio);
    (void)run_task(control_->end_session());
    write_byte(to_host_, kDone);
  }

 private:
  template <class T>
  T run_task(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    vexa_phone::run_until(io_, [&] { return result.has_value(); }, 120s);
    if (!result) throw std::runtime_error("the phone's step did not end");
    return std::move(*result);
  }
  void run_task(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await std::move(task);
      done = true;
    }, asio::detached);
    vexa_phone::run_until(io_, [&] { return done; }, 120s);
    if (!done) throw std::runtime_error("the phone's step did not end");
  }

  asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  void connect() {
    auto identity = vexa_phone::load_or_create_phone_identity(dir_ / "phone");
    if (!identity) throw std::runtime_error(identity.error());
    vexa_phone::ClientOptions options;
    options.certificate = *identity;
    options.transport.max_streams_uni = 2;
    auto phone = vexa_phone::PhoneTransport::connect(io_, *vexa_remote_net::SocketAddress::parse("127.0.0.1", port_), options);
    if (!phone) throw std::runtime_error(phone.error());
    transport_ = std::move(*phone);
    vexa_phone::run_until(io_, [&] { return transport_->connection().state() != vexa_remote_net::ConnectionState::Handshaking; }, 10s);
    auto control = run_task(vexa_phone::PhoneControl::open(*transport_, vexa_phone::test_phone_hello("hostil")));
    if (!control) throw std::runtime_error(control.error());
    control_ = std::move(*control);
    const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
    if (auto paired = run_task(control_->pair_if_needed(*identity, code, vexa_remote::SystemRandom::get())); !paired) {
      throw std::runtime_error(paired.error());
    }
    (void)run_task(control_->send(pm::Start{3}));
    const auto list = run_task(control_->next_of<hm::Displays>());
    if (!list || list->displays.empty()) throw std::runtime_error("no display");
    display_ = list->displays.front().id;
    auto input = vexa_phone::PhoneInput::open(*transport_);
    if (!input) throw std::runtime_error(input.error());
    input_ = std::move(*input);
    media_ = std::make_unique<vexa_phone::MediaReceiver>(*transport_, *control_,
                                                         vexa_phone::MediaReceiver::Options{.ack = true, .decode = false, .keep_chunks = true});
    asio::co_spawn(io_, media_->run(), asio::detached);
  }

  bool streamed(std::size_t count) {
    std::size_t with_frames = 0;
    for (const auto& stream : media_->streams()) with_frames += stream->chunks.empty() ? 0 : 1;
    return with_frames >= count;
  }
  template <class Pred>
  std::size_t counted(Pred pred) {
    return static_cast<std::size_t>(std::count_if(media_->streams().begin(), media_->streams().end(), pred));
  }

  // A text on the input stream, alone (pings on the same connection would wait behind its bytes
  // under congestion control); then pings while the host handles it.
  void type(int index, std::string text) {
    write_byte(to_host_, static_cast<char>('0' + index));
    const auto sent = Clock::now();
    run_task([&]() -> asio::awaitable<void> {
      const wire::InputEvent event = ie::Text{std::move(text)};
      (void)co_await input_->send(event);
      (void)co_await input_->acknowledged();
    }());
    std::printf("  %s: %.1f ms hasta que el PC acusó recibo de todo\n", kPhases[index], ms(Clock::now() - sent));
    phase(index, [&]() -> asio::awaitable<void> { co_await pause(1000ms); }, false);
  }

  // Pings every 10 ms until told to stop; the round trips in ms.
  asio::awaitable<void> pinger(const bool& stop, std::vector<double>& rtts, bool& ended) {
    while (!stop) {
      const auto sent = Clock::now();
      const std::uint64_t value = ++pings_;
      const wire::PhoneMessage ping = pm::Ping{value};
      (void)co_await control_->send(ping);
      for (;;) {
        auto pong = co_await control_->next_of<hm::Pong>();
        if (!pong || pong->value == value) break;
      }
      rtts.push_back(ms(Clock::now() - sent));
      co_await pause(10ms);
    }
    ended = true;
  }

  template <class Action>
  void phase(int index, Action action, bool mark = true) {
    if (mark) write_byte(to_host_, static_cast<char>('0' + index));
    bool stop = false;
    bool ended = false;
    std::vector<double> rtts;
    asio::co_spawn(io_, pinger(stop, rtts, ended), asio::detached);
    run_task(action());
    stop = true;
    vexa_phone::run_until(io_, [&] { return ended; }, 120s);
    std::sort(rtts.begin(), rtts.end());
    const double p50 = rtts.empty() ? 0 : rtts[rtts.size() / 2];
    const double most = rtts.empty() ? 0 : rtts.back();
    std::printf("  %s: %zu pings · p50 %.2f ms · máx %.2f ms\n", kPhases[index], rtts.size(), p50, most);
    std::fflush(stdout);
  }

  asio::io_context io_;
  std::uint16_t port_;
  std::filesystem::path dir_;
  int to_host_;
  std::unique_ptr<vexa_phone::PhoneTransport> transport_;
  std::unique_ptr<vexa_phone::PhoneControl> control_;
  std::unique_ptr<vexa_phone::PhoneInput> input_;
  std::unique_ptr<vexa_phone::MediaReceiver> media_;
  struct Retired {
    std::unique_ptr<vexa_phone::PhoneTransport> transport;
    std::unique_ptr<vexa_phone::PhoneControl> control;
    std::unique_ptr<vexa_phone::PhoneInput> input;
    std::unique_ptr<vexa_phone::MediaReceiver> media;
  };
  std::vector<Retired> retired_;
  std::uint32_t display_ = 0;
  std::uint64_t pings_ = 0;
};

// ---- the host's process ----

int run_host(const TempDir& dir, int to_phone, int from_phone) {
  vexa::SystemClock& clock = vexa::SystemClock::get();
  vexa_os::emulated::Machine machine(dir.path() / "machine", clock);
  machine.process().set_environment("LOCALAPPDATA", (dir.path() / "local").string());
  machine.process().set_environment("COMPUTERNAME", "BANCO");
  machine.sudovda().install();
  machine.sudovda().set_appear_delay(0ms);
  std::optional<bench::BenchHost> bench_host;
  try {
    bench_host.emplace(machine, dir.path() / "host");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  auto& host = bench_host->host;
  const std::uint16_t port = host->port();
  if (::write(to_phone, &port, sizeof port) != sizeof port) return 1;

  std::atomic<int> phase{-1};
  std::atomic<bool> sampling{true};
  std::vector<std::uint64_t> peaks(std::size(kPhases), 0);
  std::uint64_t base = 0;
  std::mutex mutex;
  std::thread sampler([&] {
    while (sampling) {
      machine.calls().clear();
      machine.input().clear_batches();
      const std::uint64_t now = resident();
      {
        std::lock_guard lock(mutex);
        const int at = phase.load();
        if (at >= 0) peaks[static_cast<std::size_t>(at)] = std::max(peaks[static_cast<std::size_t>(at)], now);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  for (char c = 0; ::read(from_phone, &c, 1) == 1 && c != kDone;) {
    if (c == kHoldAudio) {
      machine.audio().hold_enumerator(true);
    } else if (c == kReleaseAudio) {
      machine.audio().hold_enumerator(false);
    } else {
      std::lock_guard lock(mutex);
      if (c == '0') base = resident();
      phase = c - '0';
    }
  }
  machine.audio().hold_enumerator(false);
  sampling = false;
  sampler.join();
  host->stop();
  std::printf("memoria residente del anfitrión (con el PC emulado), tras empezar la sesión: %.1f MiB\n",
              static_cast<double>(base) / (1 << 20));
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double above = peaks[i] > base ? static_cast<double>(peaks[i] - base) : 0.0;
    std::printf("  %s: pico %.1f MiB (+%.1f MiB)\n", kPhases[i], static_cast<double>(peaks[i]) / (1 << 20),
                above / (1 << 20));
  }
  return 0;
}

}  // namespace

int main() {
  TempDir dir{"vexa-hostile-phone-bench"};
  int to_phone[2];
  int to_host[2];
  if (::pipe(to_phone) != 0 || ::pipe(to_host) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(to_phone[1]);
    ::close(to_host[0]);
    std::uint16_t port = 0;
    if (::read(to_phone[0], &port, sizeof port) != sizeof port) return 1;
    std::printf("ida y vuelta de un Ping del teléfono hostil, cada 10 ms:\n");
    try {
      HostilePhone(port, dir.path(), to_host[1]).run();
    } catch (const std::exception& e) {
      std::printf("el teléfono se detuvo: %s\n", e.what());
      write_byte(to_host[1], kDone);
      std::fflush(stdout);
      ::_exit(1);
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(to_phone[0]);
  ::close(to_host[1]);
  const int result = run_host(dir, to_phone[1], to_host[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result != 0 ? result : (WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
