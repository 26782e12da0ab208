// QUIC over loopback: bulk stream throughput and CPU per MiB between the host endpoint and the test
// phone, against Debian's ngtcp2 example server and client (packages ngtcp2-server,
// ngtcp2-client) with the same windows, payload size and congestion control, the receiving side
// throwing the data away without writing it anywhere, runs alternating; and the datagram rate.
// Warm is compared with warm: ours on an established connection, the reference as the difference
// between two whole runs that fetch files of different sizes, so that its process start-up, TLS
// set-up, handshake and slow start cancel out. Fresh is compared with fresh: ours on a new
// connection (credentials made beforehand), the reference as whole processes. The reference is
// skipped when its programs are not installed.
// Run on two pinned cores: taskset -c 6,7 build/bench/quic_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gnutls/x509.h>

#include "vexa/base/temp_dir.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/quic_endpoint.h"

extern char** environ;

namespace {

using vexa_remote_net::Bytes;
using vexa_remote_net::Connection;
using vexa_remote_net::ConnectionState;

constexpr std::chrono::milliseconds kPatience{60000};

// A host endpoint and one connected phone on one loop.
struct Link {
  asio::io_context io;
  std::unique_ptr<vexa_remote_net::QuicEndpoint> endpoint;
  std::unique_ptr<vexa_phone::PhoneTransport> phone;
  std::shared_ptr<Connection> host;

  bool open() {
    auto identity = vexa_remote_net::generate_identity();
    auto phone_identity = vexa_remote_net::generate_self_signed("vexaro-phone");
    if (!identity || !phone_identity) return false;
    auto config = vexa_remote_net::build_server_config(*identity);
    if (!config) return false;
    auto opened = vexa_remote_net::open_endpoint(io, *config, 0);
    if (!opened) return false;
    endpoint = std::move(*opened);
    vexa_phone::ClientOptions options;
    options.certificate = *phone_identity;
    auto address = vexa_remote_net::SocketAddress::parse("127.0.0.1",
                                                         endpoint->local_address().port());
    auto connected = vexa_phone::PhoneTransport::connect(io, *address, options);
    if (!connected) return false;
    phone = std::move(*connected);
    return vexa_phone::run_until(
        io,
        [&] {
          if (!host) host = endpoint->accept();
          return host && host->state() == ConnectionState::Established &&
                 phone->connection().state() == ConnectionState::Established;
        },
        kPatience);
  }
};

void BM_QuicDatagramRate(benchmark::State& state) {
  Link link;
  if (!link.open()) {
    state.SkipWithError("no se pudo conectar");
    return;
  }
  constexpr std::size_t kBatch = 10000;
  constexpr std::size_t kInFlight = 32;  // keeps the send buffer from dropping any
  const Bytes payload(1000, 0x33);
  Connection& phone = link.phone->connection();
  std::size_t lost = 0;
  for (auto _ : state) {
    std::size_t sent = 0;
    std::size_t received = 0;
    const bool done = vexa_phone::run_until(
        link.io,
        [&] {
          while (link.host->receive_datagram()) ++received;
          while (sent < kBatch && sent - received < kInFlight) {
            if (!phone.send_datagram(payload)) return true;
            ++sent;
          }
          return sent == kBatch && received + lost >= kBatch;
        },
        std::chrono::milliseconds(2000));
    if (!done) lost += sent - received;  // loopback lost some: counted, not waited for
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * payload.size()));
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_QuicDatagramRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- Debian's ngtcp2 example server and client (GnuTLS builds), same transfer --------------------

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool write_pem(const vexa_remote_net::HostIdentity& identity, const std::filesystem::path& key,
               const std::filesystem::path& cert) {
  gnutls_x509_privkey_t raw_key = nullptr;
  gnutls_x509_crt_t raw_crt = nullptr;
  if (gnutls_x509_privkey_init(&raw_key) < 0 || gnutls_x509_crt_init(&raw_crt) < 0) return false;
  vexa_remote_net::X509PrivateKey owned_key(raw_key);
  vexa_remote_net::X509Certificate owned_crt(raw_crt);
  const gnutls_datum_t key_der{const_cast<unsigned char*>(identity.key.data()),
                               static_cast<unsigned>(identity.key.size())};
  const gnutls_datum_t cert_der{const_cast<unsigned char*>(identity.cert.data()),
                                static_cast<unsigned>(identity.cert.size())};
  if (gnutls_x509_privkey_import_pkcs8(raw_key, &key_der, GNUTLS_X509_FMT_DER, nullptr,
                                       GNUTLS_PKCS_PLAIN) < 0 ||
      gnutls_x509_crt_import(raw_crt, &cert_der, GNUTLS_X509_FMT_DER) < 0) {
    return false;
  }
  gnutls_datum_t key_pem{};
  gnutls_datum_t cert_pem{};
  if (gnutls_x509_privkey_export2_pkcs8(raw_key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                        &key_pem) < 0) {
    return false;
  }
  vexa_remote_net::GnutlsBytes free_key(key_pem.data);
  if (gnutls_x509_crt_export2(raw_crt, GNUTLS_X509_FMT_PEM, &cert_pem) < 0) return false;
  vexa_remote_net::GnutlsBytes free_cert(cert_pem.data);
  std::ofstream(key, std::ios::binary)
      .write(reinterpret_cast<const char*>(key_pem.data), key_pem.size);
  std::ofstream(cert, std::ios::binary)
      .write(reinterpret_cast<const char*>(cert_pem.data), cert_pem.size);
  return true;
}

// A free UDP port on 127.0.0.1 (taken, read back, released).
std::uint16_t free_port() {
  auto socket = vexa_remote_net::UdpSocket::bind(0);
  return socket ? socket->local_address().port() : 0;
}

// CPU time (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  double seconds = 0;
  double cpu = 0;
};

// Our side: the host endpoint on this thread sends `bytes` on one unidirectional stream, keeping
// at most 16 MiB queued, and the phone on a thread and loop of its own reads into a buffer that it
// throws away.
// Credentials of both sides, made once so that no run counts key generation.
struct Credentials {
  bool make() {
    auto host_identity = vexa_remote_net::generate_identity();
    auto phone_identity = vexa_remote_net::generate_self_signed("vexaro-phone");
    if (!host_identity || !phone_identity) return false;
    host = std::move(*host_identity);
    phone = std::move(*phone_identity);
    return true;
  }
  vexa_remote_net::HostIdentity host;
  vexa_remote_net::HostIdentity phone;
};

class OursPair {
 public:
  bool open(const Credentials& credentials) {
    const auto* identity = &credentials.host;
    const auto* phone_identity = &credentials.phone;
    auto config = vexa_remote_net::build_server_config(*identity);
    if (!config) return false;
    auto endpoint = vexa_remote_net::open_endpoint(host_io_, *config, 0);
    if (!endpoint) return false;
    endpoint_ = std::move(*endpoint);
    const std::uint16_t port = endpoint_->local_address().port();
    phone_thread_ = std::thread([this, port, certificate = *phone_identity] {
      vexa_phone::ClientOptions options;
      options.certificate = certificate;
      auto phone = vexa_phone::PhoneTransport::connect(
          phone_io_, *vexa_remote_net::SocketAddress::parse("127.0.0.1", port), options);
      if (!phone) {
        phone_ready_ = -1;
        return;
      }
      Connection& connection = (*phone)->connection();
      std::vector<std::int64_t> streams;
      std::vector<std::uint8_t> sink(65536);
      vexa_phone::run_until(
          phone_io_,
          [&] {
            if (phone_ready_ == 0 && connection.state() == ConnectionState::Established) {
              phone_ready_ = 1;
            }
            while (auto s = connection.accept_uni_stream()) streams.push_back(*s);
            for (auto s : streams) {
              while (std::size_t n = connection.read(s, sink)) received_ += n;
            }
            return stop_.load();
          },
          std::chrono::hours(1));
    });
    const bool connected = vexa_phone::run_until(
        host_io_,
        [&] {
          if (!host_) host_ = endpoint_->accept();
          return host_ && host_->state() == ConnectionState::Established && phone_ready_ != 0;
        },
        kPatience);
    return connected && phone_ready_ == 1;
  }

  ~OursPair() {
    stop_ = true;
    if (phone_thread_.joinable()) phone_thread_.join();
  }

  std::optional<Run> transfer(std::size_t bytes) {
    constexpr std::size_t kPiece = 1 << 20;
    constexpr std::uint64_t kQueued = 16 << 20;
    static const Bytes piece(kPiece, 0x5A);
    const std::size_t target = received_.load() + bytes;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    auto stream = host_->open_uni_stream();
    if (!stream) return std::nullopt;
    std::size_t written = 0;
    const bool done = vexa_phone::run_until(
        host_io_,
        [&] {
          while (written < bytes && host_->unacknowledged(*stream) < kQueued) {
            const std::size_t n = std::min(kPiece, bytes - written);
            written += n;
            if (!host_->write(*stream, {piece.data(), n}, written == bytes)) return true;
          }
          return received_.load() >= target;
        },
        kPatience);
    const auto t1 = std::chrono::steady_clock::now();
    if (!done || received_.load() < target) return std::nullopt;
    return Run{std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(RUSAGE_SELF) - cpu0};
  }

 private:
  asio::io_context host_io_;
  asio::io_context phone_io_;
  std::unique_ptr<vexa_remote_net::QuicEndpoint> endpoint_;
  std::shared_ptr<Connection> host_;
  std::thread phone_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::atomic<int> phone_ready_{0};  // 1 connected, -1 failed
};

// The reference: Debian's ngtcp2 example server and client (GnuTLS builds) with our windows,
// payload size and congestion control; the server reads files from a RAM folder and the client
// discards what it receives (no --download, no dumps). A fresh pair of processes per run, so that
// both processes' CPU time is counted.
class ReferencePair {
 public:
  // Files "small" (kSmallMiB) and "big" (kSmallMiB + `mib`) to serve.
  bool open(std::size_t mib) {
    server_ = find_program("gtlsserver");
    client_ = find_program("gtlsclient");
    if (server_.empty() || client_.empty()) return false;
    const std::filesystem::path ram =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir_ = folder_.emplace("vexa-quic-bench", ram).path();
    std::filesystem::create_directories(dir_ / "htdocs");
    const auto identity = vexa_remote_net::generate_identity();
    if (!identity || !write_pem(*identity, dir_ / "key.pem", dir_ / "cert.pem")) return false;
    return write_file("small", kSmallMiB) && write_file("big", kSmallMiB + mib);
  }

  // One whole run fetching `file`: processes started, TLS set up, handshake, transfer.
  std::optional<Run> transfer(const std::string& file) {
    const std::string port = std::to_string(free_port());
    // The host's windows, initial RTT and congestion control on both sides.
    const std::vector<std::string> common = {"--cc=cubic", "--initial-rtt=30ms", "--max-data=32M",
                                             "--max-stream-data-bidi-local=8M",
                                             "--max-stream-data-bidi-remote=8M",
                                             "--max-stream-data-uni=8M",
                                             "--max-udp-payload-size=1452", "-q"};
    std::vector<std::string> server_args = {server_, "-d", (dir_ / "htdocs").string()};
    server_args.insert(server_args.end(), common.begin(), common.end());
    server_args.insert(server_args.end(), {"127.0.0.1", port, (dir_ / "key.pem").string(),
                                           (dir_ / "cert.pem").string()});
    std::vector<std::string> client_args = {client_, "--no-quic-dump", "--no-http-dump",
                                            "--exit-on-all-streams-close"};
    client_args.insert(client_args.end(), common.begin(), common.end());
    client_args.insert(client_args.end(),
                       {"127.0.0.1", port, fmt::format("https://127.0.0.1:{}/{}", port, file)});

    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const pid_t server = spawn(server_args, (dir_ / "server.log").string());
    if (server < 0) return std::nullopt;
    ::usleep(200000);  // the server binds before the client starts; not timed
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t client = spawn(client_args, (dir_ / "client.log").string());
    int status = 0;
    const bool ok = client >= 0 && ::waitpid(client, &status, 0) == client && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    const auto t1 = std::chrono::steady_clock::now();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    if (!ok) return std::nullopt;
    return Run{std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
  }

  static constexpr std::size_t kSmallMiB = 8;

 private:
  bool write_file(const std::string& name, std::size_t mib) {
    std::ofstream file(dir_ / "htdocs" / name, std::ios::binary);
    const std::vector<char> block(1 << 20, 0x5A);
    for (std::size_t i = 0; i < mib; ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
    return static_cast<bool>(file);
  }

  std::string server_;
  std::string client_;
  std::optional<vexa::testing::TempDir> folder_;  // made by open()
  std::filesystem::path dir_;
};

constexpr const char* kReferenceNote = "reference not installed (apt-get install ngtcp2-server ngtcp2-client)";

void totals(benchmark::State& state, double mib, const Run& ours, const Run& reference, bool with_reference) {
  state.counters["ours_MiBps"] = mib / ours.seconds;
  state.counters["ours_cpu_ms_per_MiB"] = ours.cpu * 1000 / mib;
  if (!with_reference) {
    state.SetLabel(kReferenceNote);
    return;
  }
  state.counters["ref_MiBps"] = mib / reference.seconds;
  state.counters["ref_cpu_ms_per_MiB"] = reference.cpu * 1000 / mib;
  state.counters["throughput_ratio"] = reference.seconds / ours.seconds;
  state.counters["cpu_ratio"] = ours.cpu / reference.cpu;
}

// Warm with warm: range(0) MiB on an established connection, ours and the reference's taking turns
// each iteration, on the cores this process may use. The reference's figure is the difference of a
// run fetching kSmallMiB + range(0) MiB and one fetching kSmallMiB: what the extra bytes cost once
// its connection runs. Throughput in MiB/s and CPU milliseconds per MiB for each.
void BM_StreamWarm(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  Credentials credentials;
  OursPair ours;
  if (!credentials.make() || !ours.open(credentials)) {
    state.SkipWithError("no se pudo conectar");
    return;
  }
  ReferencePair reference;
  const bool with_reference = reference.open(mib);
  Run ours_total;
  Run reference_total;
  for (auto _ : state) {
    const auto a = ours.transfer(mib << 20);
    if (!a) {
      state.SkipWithError("transferencia incompleta");
      return;
    }
    ours_total.seconds += a->seconds;
    ours_total.cpu += a->cpu;
    if (!with_reference) continue;
    const auto big = reference.transfer("big");
    const auto small = reference.transfer("small");
    if (!big || !small) {
      state.SkipWithError("el cliente de ejemplo falló");
      return;
    }
    reference_total.seconds += big->seconds - small->seconds;
    reference_total.cpu += big->cpu - small->cpu;
  }
  totals(state, static_cast<double>(mib * state.iterations()), ours_total, reference_total, with_reference);
}
BENCHMARK(BM_StreamWarm)->Arg(64)->Arg(200)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Fresh with fresh: range(0) MiB each on a new connection. Ours counts the endpoint, the phone's
// connection, the handshake and the transfer in this process (the credentials made beforehand,
// as the reference reads its own from files); the reference counts its whole run: two processes
// started, TLS set up, handshake and transfer.
void BM_StreamFresh(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  Credentials credentials;
  if (!credentials.make()) {
    state.SkipWithError("sin credenciales");
    return;
  }
  ReferencePair reference;
  const bool with_reference = reference.open(mib > ReferencePair::kSmallMiB ? mib - ReferencePair::kSmallMiB : 0);
  Run ours_total;
  Run reference_total;
  for (auto _ : state) {
    {
      const double cpu0 = cpu_seconds(RUSAGE_SELF);
      const auto t0 = std::chrono::steady_clock::now();
      OursPair ours;
      if (!ours.open(credentials) || !ours.transfer(mib << 20)) {
        state.SkipWithError("transferencia incompleta");
        return;
      }
      // Up to the last byte received, as the reference's client exits on it.
      ours_total.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ours_total.cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    }
    if (!with_reference) continue;
    const auto run = reference.transfer(mib > ReferencePair::kSmallMiB ? "big" : "small");
    if (!run) {
      state.SkipWithError("el cliente de ejemplo falló");
      return;
    }
    reference_total.seconds += run->seconds;
    reference_total.cpu += run->cpu;
  }
  totals(state, static_cast<double>(mib * state.iterations()), ours_total, reference_total, with_reference);
}
BENCHMARK(BM_StreamFresh)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
