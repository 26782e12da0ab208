// QUIC over loopback: bulk stream throughput and datagram rate between the host endpoint and the
// test phone (both driven from the benchmark's thread, as the host drives everything from one),
// and, in the same run, the same bulk transfer between Debian's ngtcp2 example server and client
// (packages ngtcp2-server, ngtcp2-client) with the same windows and congestion control, so the
// two can be compared. The reference is skipped when its programs are not installed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gnutls/x509.h>

#include "vexa_phone/phone_transport.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/quic_endpoint.h"

extern char** environ;

namespace {

using vexa_remote_net::Bytes;
using vexa_remote_net::Connection;
using vexa_remote_net::ConnectionState;

constexpr std::size_t kBulkBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds kPatience{60000};

// Throughput of the last run of each transfer, for the ratio.
double g_ours_bytes_per_second = 0;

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

void BM_QuicStreamThroughput(benchmark::State& state) {
  // The phone runs on a thread and loop of its own, as a real phone is another machine; the host
  // side runs on this thread.
  asio::io_context host_io;
  asio::io_context phone_io;
  auto identity = vexa_remote_net::generate_identity();
  auto phone_identity = vexa_remote_net::generate_self_signed("vexaro-phone");
  auto config = vexa_remote_net::build_server_config(*identity);
  auto endpoint = vexa_remote_net::open_endpoint(host_io, *config, 0);
  if (!endpoint) {
    state.SkipWithError("sin endpoint");
    return;
  }
  const std::uint16_t port = (*endpoint)->local_address().port();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> received{0};
  std::atomic<int> phone_ready{0};  // 1 connected, -1 failed
  std::thread phone_thread([&] {
    vexa_phone::ClientOptions options;
    options.certificate = *phone_identity;
    auto phone = vexa_phone::PhoneTransport::connect(
        phone_io, *vexa_remote_net::SocketAddress::parse("127.0.0.1", port), options);
    if (!phone) {
      phone_ready = -1;
      return;
    }
    Connection& connection = (*phone)->connection();
    std::vector<std::int64_t> streams;
    std::vector<std::uint8_t> chunk(65536);
    vexa_phone::run_until(
        phone_io,
        [&] {
          if (phone_ready == 0 && connection.state() == ConnectionState::Established) phone_ready = 1;
          while (auto s = connection.accept_uni_stream()) streams.push_back(*s);
          for (auto s : streams) {
            while (std::size_t n = connection.read(s, chunk)) received += n;
          }
          return stop.load();
        },
        std::chrono::minutes(10));
  });
  std::shared_ptr<Connection> host;
  const bool connected = vexa_phone::run_until(
      host_io,
      [&] {
        if (!host) host = (*endpoint)->accept();
        return host && host->state() == ConnectionState::Established && phone_ready != 0;
      },
      kPatience);
  if (!connected || phone_ready != 1) {
    stop = true;
    phone_thread.join();
    state.SkipWithError("no se pudo conectar");
    return;
  }
  const Bytes bulk(kBulkBytes, 0x5A);
  double seconds = 0;
  std::size_t expected = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = host->open_uni_stream();
    if (!stream || !host->write(*stream, bulk, true)) {
      state.SkipWithError("stream no abierto");
      break;
    }
    expected += bulk.size();
    if (!vexa_phone::run_until(host_io, [&] { return received.load() >= expected; }, kPatience)) {
      state.SkipWithError("transferencia incompleta");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto stats = host->path_stats();
  stop = true;
  phone_thread.join();
  if (seconds <= 0) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
  g_ours_bytes_per_second = static_cast<double>(state.iterations() * kBulkBytes) / seconds;
  state.counters["cwnd_KB"] = static_cast<double>(stats.cwnd) / 1024;
  state.counters["srtt_us"] = static_cast<double>(stats.rtt.count()) / 1000;
  state.counters["congestion_events"] = static_cast<double>(stats.congestion_events);
}
BENCHMARK(BM_QuicStreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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

void BM_Ngtcp2ExampleStreamThroughput(benchmark::State& state) {
  const std::string server = find_program("gtlsserver");
  const std::string client = find_program("gtlsclient");
  if (server.empty() || client.empty()) {
    state.SkipWithError("ngtcp2-server / ngtcp2-client no instalados");
    return;
  }
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("vexa-quic-bench-{:08x}", random());
  std::filesystem::create_directories(dir / "htdocs");
  std::filesystem::create_directories(dir / "download");
  const auto identity = vexa_remote_net::generate_identity();
  if (!identity || !write_pem(*identity, dir / "key.pem", dir / "cert.pem")) {
    state.SkipWithError("sin certificado");
    return;
  }
  {
    std::ofstream file(dir / "htdocs" / "bulk", std::ios::binary);
    const std::vector<char> block(1 << 20, 0x5A);
    for (std::size_t i = 0; i < kBulkBytes / block.size(); ++i) file.write(block.data(), block.size());
  }
  const std::string port = std::to_string(free_port());
  // The host's windows, initial RTT and congestion control on both sides.
  const std::vector<std::string> common = {"--cc=cubic", "--initial-rtt=30ms", "--max-data=32M",
                                           "--max-stream-data-bidi-local=8M",
                                           "--max-stream-data-bidi-remote=8M",
                                           "--max-stream-data-uni=8M", "--max-udp-payload-size=1452",
                                           "-q"};
  std::vector<std::string> server_args = {server, "-d", (dir / "htdocs").string()};
  server_args.insert(server_args.end(), common.begin(), common.end());
  server_args.insert(server_args.end(), {"127.0.0.1", port, (dir / "key.pem").string(),
                                         (dir / "cert.pem").string()});
  const pid_t server_pid = spawn(server_args, (dir / "server.log").string());
  if (server_pid < 0) {
    state.SkipWithError("servidor no arrancó");
    return;
  }
  ::usleep(300000);  // the server binds before the first client starts

  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::string> client_args = {client, "--no-quic-dump", "--no-http-dump",
                                            "--exit-on-all-streams-close",
                                            "--download=" + (dir / "download").string()};
    client_args.insert(client_args.end(), common.begin(), common.end());
    client_args.insert(client_args.end(),
                       {"127.0.0.1", port, fmt::format("https://127.0.0.1:{}/bulk", port)});
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(client_args, (dir / "client.log").string());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 ||
        std::filesystem::file_size(dir / "download" / "bulk") != kBulkBytes) {
      state.SkipWithError("el cliente de ejemplo falló");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (seconds <= 0) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
  const double reference = static_cast<double>(state.iterations() * kBulkBytes) / seconds;
  // Ours divided by the reference: above 1 means the host endpoint is faster.
  if (g_ours_bytes_per_second > 0) state.counters["ours_over_reference"] = g_ours_bytes_per_second / reference;
}
BENCHMARK(BM_Ngtcp2ExampleStreamThroughput)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
