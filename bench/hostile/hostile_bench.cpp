// The phone host against hostile peers on its network. The host runs alone in a child process over
// an emulated PC; a test phone pairs with it once; then each attack (attack.h, one file each) runs
// in turn while that phone connects and starts a desktop session again and again. Per attack it
// prints the paired phone's handshake time and session start time (median and worst, and the tries
// that failed), whether a new phone pairs (with the fixed code) and how long it takes, the host's
// CPU time over the tries, and the host's memory (RSS and PSS, at the attack's full weight and its
// peak) beside the idle figures.
//
// Run it alone on the benchmark cores, inside a network namespace with only loopback:
//   unshare --net sh -c 'ip link set lo up && taskset -c 6,7 build/bench/hostile_bench'
// The attack stall-64 also needs fd00:1::1 and fd00:1::100 to fd00:1::11f on lo:
//   ip -6 addr add fd00:1::1/64 dev lo nodad; for i in $(seq 256 287); do
//     ip -6 addr add fd00:1::$(printf %x $i)/64 dev lo nodad; done
// Options: --attacks NAME,... (default: all) --tries N (10) --rate R (150 Initials/s)
//          --connections N (500) --ceiling-mb M (2048: an attack that takes the host past it adds
//          nothing more, so that an unmended host cannot take the machine down)
// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "attack.h"
#include "host_process.h"
#include "vexa/base/temp_dir.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_phone/session_client.h"

namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa_remote_net::ConnectionState;

constexpr auto kPatience = 15s;  // one try of the paired phone; the phone's own handshake gives up at 10 s

using vexa::testing::TempDir;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The paired phone: a new connection per try, from Initial to the session's first display list.
class PairedPhone {
 public:
  PairedPhone(const std::filesystem::path& folder, const vexa_remote_net::SocketAddress& host) : host_(host) {
    auto identity = vexa_phone::load_or_create_phone_identity(folder);
    if (!identity) throw std::runtime_error(identity.error());
    identity_ = *identity;
  }

  struct Try {
    std::optional<double> handshake_ms;
    std::optional<double> session_ms;
    std::string failure;
  };

  // Pairs with the fixed code when the host does not know this phone yet.
  Try attempt() {
    Try out;
    vexa_phone::ClientOptions options;
    options.certificate = identity_;
    const auto start = Clock::now();
    auto transport = vexa_phone::PhoneTransport::connect(io_, host_, options);
    if (!transport) {
      out.failure = transport.error();
      return out;
    }
    auto& connection = (*transport)->connection();
    vexa_phone::run_until(io_, [&] { return connection.state() != ConnectionState::Handshaking; }, kPatience);
    if (connection.state() != ConnectionState::Established) {
      out.failure = "handshake: " + (connection.error_text().empty() ? "no answer" : connection.error_text());
      return out;
    }
    out.handshake_ms = ms_since(start);
    auto control = run(vexa_phone::PhoneControl::open(**transport, vexa_phone::test_phone_hello("banco")));
    if (!control || !*control) {
      out.failure = "hello: " + (control ? control->error() : std::string("no answer"));
      return out;
    }
    const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
    auto paired = run((**control)->pair_if_needed(identity_, code, vexa_remote::SystemRandom::get()));
    if (!paired || !*paired) {
      out.failure = "pairing: " + (paired ? paired->error() : std::string("no answer"));
      return out;
    }
    const wire::PhoneMessage begin = pm::Start{3};
    (void)run((**control)->send(begin));
    auto displays = run((**control)->next_of<hm::Displays>());
    if (!displays || !*displays) {
      out.failure = "session: no display list";
      return out;
    }
    out.session_ms = ms_since(start);
    (void)run((**control)->end_session());
    return out;
  }

 private:
  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    vexa_phone::run_until(io_, [&] { return result.has_value(); }, kPatience);
    return result;
  }

  asio::io_context io_;
  vexa_remote_net::SocketAddress host_;
  vexa_remote_net::HostIdentity identity_;
};

struct Series {
  std::vector<double> handshake, session;
  std::vector<std::string> failures;

  void add(const PairedPhone::Try& t) {
    if (t.handshake_ms) handshake.push_back(*t.handshake_ms);
    if (t.session_ms) session.push_back(*t.session_ms);
    if (!t.failure.empty()) failures.push_back(t.failure);
  }
  static std::string summary(std::vector<double> v) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    return fmt::format("median {:.1f} ms, worst {:.1f} ms", v[v.size() / 2], v.back());
  }
  void print(std::size_t tries) const {
    std::printf("  paired phone: handshake %s; session start %s; %zu/%zu tries started a session\n",
                summary(handshake).c_str(), summary(session).c_str(), session.size(), tries);
    for (const auto& f : failures) std::printf("    failed: %s\n", f.c_str());
  }
};

struct MemoryWatch {
  pid_t pid;
  hostile::Memory peak{};
  hostile::Memory sample() {
    const auto m = hostile::memory_of(pid);
    peak.rss = std::max(peak.rss, m.rss);
    peak.pss = std::max(peak.pss, m.pss);
    return m;
  }
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--host") return hostile::run_host(argv[2]);
  hostile::Options options;
  std::size_t tries = 10;
  double ceiling_mb = 2048;
  std::vector<std::string> chosen;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--attacks") chosen = split(value);
    else if (flag == "--tries") tries = std::stoul(value);
    else if (flag == "--rate") options.initials_per_second = std::stod(value);
    else if (flag == "--connections") options.hold_connections = std::stoul(value);
    else if (flag == "--ceiling-mb") ceiling_mb = std::stod(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (chosen.empty()) {
    for (const auto& entry : hostile::attacks()) chosen.emplace_back(entry.name);
  }

  TempDir dir{"vexa-hostile-bench"};
  auto host = hostile::HostProcess::start(std::filesystem::read_symlink("/proc/self/exe"), dir.path() / "host");
  if (!host) {
    std::fprintf(stderr, "the host did not start\n");
    return 1;
  }
  const auto address = *vexa_remote_net::SocketAddress::parse("127.0.0.1", host->port());
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("hostile_bench: host pid %d on UDP %u; %zu tries per attack; %d cores\n", host->pid(),
              static_cast<unsigned>(host->port()), tries, CPU_COUNT(&cpus));

  PairedPhone phone(dir.path() / "phone", address);
  if (const auto first = phone.attempt(); !first.session_ms) {
    std::fprintf(stderr, "the phone could not pair: %s\n", first.failure.c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  MemoryWatch watch{host->pid()};
  const auto idle = watch.sample();
  std::printf("idle: host RSS %.1f MiB, PSS %.1f MiB\n", idle.rss, idle.pss);
  {
    Series baseline;
    for (std::size_t i = 0; i < tries; ++i) baseline.add(phone.attempt());
    std::printf("no attack:\n");
    baseline.print(tries);
  }

  for (const auto& name : chosen) {
    const auto found = std::find_if(hostile::attacks().begin(), hostile::attacks().end(),
                                    [&](const auto& entry) { return entry.name == name; });
    if (found == hostile::attacks().end()) {
      std::fprintf(stderr, "no attack named %s\n", name.c_str());
      return 2;
    }
    auto attack = found->make(options);
    std::printf("%s: %s\n", name.c_str(), attack->describe().c_str());
    std::fflush(stdout);
    watch.peak = {};
    const auto before = watch.sample();
    attack->start(address);
    bool ceiling_hit = false;
    const auto give_up = Clock::now() + 120s;
    while (!attack->ready() && Clock::now() < give_up) {
      if (watch.sample().rss > ceiling_mb) {
        ceiling_hit = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (ceiling_hit) attack->hold_back();
    const auto loaded = watch.sample();
    const double cpu_before = hostile::cpu_seconds_of(host->pid());
    const auto cpu_start = Clock::now();
    Series series;
    for (std::size_t i = 0; i < tries; ++i) {
      series.add(phone.attempt());
      if (!ceiling_hit && watch.sample().rss > ceiling_mb) {
        ceiling_hit = true;
        attack->hold_back();
      }
    }
    // A phone the host has never seen, from an address of its own, pairs under the attack.
    PairedPhone newcomer(dir.path() / ("new-" + name), address);
    const auto fresh = newcomer.attempt();
    const double cpu_used = hostile::cpu_seconds_of(host->pid()) - cpu_before;
    const double cpu_wall = std::chrono::duration<double>(Clock::now() - cpu_start).count();
    const std::string figures = attack->figures();
    attack->stop();
    if (ceiling_hit) std::printf("  held back: the host passed the %.0f MiB ceiling\n", ceiling_mb);
    series.print(tries);
    if (fresh.session_ms) {
      std::printf("  new phone: paired and started a session in %.1f ms\n", *fresh.session_ms);
    } else {
      std::printf("  new phone: did not pair (%s)\n", fresh.failure.c_str());
    }
    std::printf("  host CPU %.2f s over %.1f s of tries (%.0f %% of one core)\n", cpu_used, cpu_wall,
                100 * cpu_used / cpu_wall);
    std::printf("  host RSS %.1f MiB (%+.1f over idle), peak %.1f; PSS %.1f MiB (%+.1f), peak %.1f [before: RSS %.1f]\n",
                loaded.rss, loaded.rss - idle.rss, watch.peak.rss, loaded.pss, loaded.pss - idle.pss, watch.peak.pss,
                before.rss);
    std::printf("  attack: %s\n", figures.c_str());
    std::fflush(stdout);
    // What the attack left behind ends within the host's idle timeout.
    std::this_thread::sleep_for(13s);
  }
  return 0;
}
