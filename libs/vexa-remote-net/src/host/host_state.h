#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "host/failure_tally.h"
#include "host/platform_worker.h"
#include "host/session_media.h"
#include "host/wake.h"
#include "vexa_remote_net/address_quota.h"
#include "vexa_remote_net/fingerprint.h"
#include "vexa_remote_net/host.h"
#include "vexa_remote_net/host_peers.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/pairing_guard.h"
#include "vexa_remote_net/pairing_loop.h"
#include "vexa_remote_net/quic_endpoint.h"
#include "vexa_remote_net/quic_stream.h"
#include "vexa_remote/wire_control.h"

namespace vexa_remote_net::host {

inline constexpr std::string_view kTarget = "vexa_remote_net::host";

// Streams and datagrams still work: not closing, draining or closed.
[[nodiscard]] inline bool usable(const Connection& connection) {
  return connection.state() == ConnectionState::Handshaking || connection.state() == ConnectionState::Established;
}

// What an unpaired phone's connection may make the host hold: an idle one takes some 130 KiB (the
// transport's state and the control stream's first receive block), pairing messages are tens of
// bytes, and its other streams and datagrams are refused. With the caps on such connections, all
// of them hold at most 16 MiB besides their TLS sessions.
inline constexpr PeerRestriction kUnpairedRestriction{.refusal_code = 0, .max_held = 256 * 1024};

// End reasons of a session as its end signal carries them; 5 is "no reason yet".
inline constexpr std::uint8_t kNoReason = 5;
inline constexpr std::uint8_t kReplaced = 2;
inline constexpr std::uint8_t kHostStopping = 4;

// A session's end signal: one writer (the current-session slot), one reader (the session loop),
// which sees every change. Thread: the host's.
struct EndSignal {
  std::uint8_t value = kNoReason;
  bool changed = false;
  bool sender_gone = false;
  Wake* reader = nullptr;  // the session loop's wake, while it waits

  void send(std::uint8_t reason) {
    value = reason;
    changed = true;
    if (reader != nullptr) reader->notify();
  }
};

// The sending side; the reader learns when it is gone. Thread: the host's.
class EndSender {
 public:
  explicit EndSender(std::shared_ptr<EndSignal> signal) : signal_(std::move(signal)) {}
  EndSender(EndSender&&) noexcept = default;
  EndSender& operator=(EndSender&&) noexcept = default;
  ~EndSender() {
    if (!signal_) return;
    signal_->sender_gone = true;
    if (signal_->reader != nullptr) signal_->reader->notify();
  }
  void send(std::uint8_t reason) { signal_->send(reason); }

 private:
  std::shared_ptr<EndSignal> signal_;
};

struct CurrentSession {
  std::uint64_t id = 0;
  EndSender end;
};

// Turns the pairing's reports into host events.
class PairingReports final : public PairingEvents {
 public:
  explicit PairingReports(HostEvents& events) : events_(events) {}
  void pairing_code(std::uint64_t pairing, const std::string& phone_name, const std::string& shown_code) override {
    events_(host_event::PairingCode{phone_name, shown_code, pairing});
  }
  void paired(std::uint64_t pairing, const std::string& phone_name) override {
    events_(host_event::Paired{phone_name, pairing});
  }
  void pairing_failed(std::uint64_t pairing) override { events_(host_event::PairingFailed{pairing}); }
  void error(const std::string& text) override { events_(host_event::Error{text}); }

 private:
  HostEvents& events_;
};

// What every task of one host run shares; lives until the last task lets go of it.
struct HostState {
  HostState(HostConfig config_in, HostTimings timings_in, HostIdentity identity_in,
            std::shared_ptr<vexa_os::HostPlatform> platform_in, HostEvents events_in,
            std::shared_ptr<HostPeers> peers_in, const vexa::Clock& clock)
      : config(std::move(config_in)),
        timings(timings_in),
        identity(std::move(identity_in)),
        host_fingerprint(certificate_fingerprint(identity.cert)),
        platform(std::move(platform_in)),
        events(std::move(events_in)),
        peers(std::move(peers_in)),
        guard(
            clock, [this] { events(host_event::PairingPaused{}); },
            [this](vexa::WallTime until) { events(host_event::PairingHeld{until}); }),
        pairing_reports(events),
        pairing{*peers, pairing_reports, guard, vexa_remote::SystemRandom::get(),
                config.pairing_code} {
    pairing.save_peers = [this]() { return save_peers(); };
    if (config.one_code_on_show) pairing.turns = &turns;
  }

  // Once the host's thread has ended: lets the queued calls finish, then the reaper joins what it
  // was handed.
  void stop_workers() {
    worker.reset();
    typist.reset();
    reaper.reset();
  }

  // Writes "phones.json" (with its fsync) on the platform worker, never on the host's thread, which
  // meanwhile asks the store as usual: a write holds none of the store's locks that asking takes.
  asio::awaitable<vexa::Status> save_peers() {
    const auto save = [store = peers] { return store->save(); };
    co_return co_await worker->run(save);
  }

  const HostConfig config;
  const HostTimings timings;
  const HostIdentity identity;
  const Fingerprint host_fingerprint;
  const std::shared_ptr<vexa_os::HostPlatform> platform;
  HostEvents events;
  const std::shared_ptr<HostPeers> peers;
  PairingGuard guard;
  // Host thread only; each place is held by its connection (the holder).
  AddressQuota unpaired{{.per_address = kUnpairedPerAddress, .per_prefix = kUnpairedPerPrefix, .total = kUnpairedTotal}};
  PairingReports pairing_reports;
  PairingTurns turns;  // host thread only
  PairingContext pairing;
  std::uint16_t bound_port = 0;

  asio::io_context io{1};
  FailureTally failed_handshakes{io};
  std::unique_ptr<PlatformWorker> worker;
  // Types the phone's long texts, piece by piece.
  std::unique_ptr<PlatformWorker> typist;
  // Joins the threads that the host's thread must not wait for (an audio start still inside the
  // platform, a display stream whose capture or encoder is slow to stop); itself joined when the
  // host stops, after the host's thread.
  std::unique_ptr<PlatformWorker> reaper;
  // Display streams and audio of the sessions; none until they exist.
  SessionMediaFactory media_factory;

  std::mutex slot_mutex;
  std::optional<CurrentSession> slot;  // touched on the host's thread only
  std::atomic<std::uint64_t> next_session_id{1};

  // The stop crosses threads through a post to `io`, so it is never lost.
  bool stop_requested = false;
  Wake* main_wake = nullptr;
};

// The host's main task: accept until told to stop, then end every session and the endpoint.
asio::awaitable<void> host_main(std::shared_ptr<HostState> state, std::unique_ptr<QuicEndpoint> endpoint);
// One incoming connection from its QUIC handshake to its end.
asio::awaitable<void> accept_connection(std::shared_ptr<HostState> state, std::shared_ptr<Connection> connection);
// A known phone's motion-capture link, from its MocapStart until either side ends it.
asio::awaitable<void> run_mocap_link(std::shared_ptr<HostState> state, std::shared_ptr<Connection> connection,
                                     std::unique_ptr<QuicRecvStream> in, std::unique_ptr<QuicSendStream> out,
                                     const vexa_remote::wire::phone_message::Hello& hello);

}  // namespace vexa_remote_net::host
