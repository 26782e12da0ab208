/*
 * Starts and stops one host run. start_host loads the identity, builds the server config and the
 * peer store, opens the QUIC endpoint with new connections restricted, starts three platform
 * workers, then spawns host_main on the host's io_context and runs that context on a named thread.
 * host_main spawns accept_connection for each accepted connection until a stop is requested or the
 * endpoint stops accepting; it then ends the current session, lingers for goodbyes, closes the
 * endpoint and waits for it to go idle. HostHandle::stop posts the stop to that io_context, joins
 * the host thread, and only then stops the workers.
 */
#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "host/host_session_media.h"
#include "host/host_state.h"
#include "vexa/base/log.h"
#include "vexa/base/thread.h"
#include "vexa_remote_net/advertise.h"
#include "vexa_remote_net/server_config.h"

namespace vexa_remote_net::host {

// The work is set on the io_context before its thread starts, so run() keeps waiting for calls
// while the queue is empty instead of returning at once.
vexa::Result<std::unique_ptr<PlatformWorker>> PlatformWorker::start(std::string name) {
  std::unique_ptr<PlatformWorker> worker(new PlatformWorker());
  worker->work_.emplace(worker->io_.get_executor());
  auto thread = vexa::spawn_named(std::move(name), [io = &worker->io_] { io->run(); });
  if (!thread) return std::unexpected(thread.error());
  worker->thread_ = std::move(*thread);
  return worker;
}

// Dropping the work first lets run() return once the queued calls are done; the join then waits
// for them to finish.
PlatformWorker::~PlatformWorker() {
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

HostHandle::HostHandle(std::shared_ptr<HostState> state, std::thread thread, std::uint16_t port)
    : state_(std::move(state)), thread_(std::move(thread)), port_(port) {}

HostHandle::HostHandle(HostHandle&&) noexcept = default;

// This handle's own host is stopped and joined before the other's state and thread are taken, so a
// running host is never left without a handle.
HostHandle& HostHandle::operator=(HostHandle&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    port_ = other.port_;
  }
  return *this;
}

HostHandle::~HostHandle() { stop(); }

// A handle whose thread is not joinable (moved from or already stopped) does nothing, so stop, the
// destructor and stop_host may all run on the same handle.
void HostHandle::stop() {
  if (!thread_.joinable()) return;
  // A post is queued even while the main task is busy between two waits, so it is never lost.
  asio::post(state_->io, [state = state_] {
    // Set on the host thread; host_main checks it at the top of each loop pass, and the notify
    // wakes it if it is waiting there.
    state->stop_requested = true;
    if (state->main_wake != nullptr) state->main_wake->notify();
  });
  thread_.join();
  // The host's tasks have ended; the platform calls still queued finish before the worker goes,
  // and the threads handed to the reaper are joined last.
  state_->stop_workers();
}

void HostHandle::end_pairing_pause() {
  if (!thread_.joinable()) return;
  // Weak: a post that never runs (the host's loop has ended) keeps nothing alive.
  asio::post(state_->io, [weak = std::weak_ptr<HostState>(state_)] {
    const auto state = weak.lock();
    // Only a pause that the guard reports as actually ended is logged and reported; a lost state
    // or a false result leaves no trace.
    if (!state || !state->guard.end_pause()) return;
    vexa::log::info(kTarget, "se terminó la pausa del emparejamiento: se vuelven a comprobar códigos");
    state->events(host_event::PairingResumed{});
  });
}

void HostHandle::drop_session_end_for_tests() {
  if (!thread_.joinable()) return;
  asio::post(state_->io, [state = state_] {
    // Empties the slot without sending an end reason: the EndSender destroyed with `current` only
    // marks the sender gone, which the session's reader then sees.
    std::optional<CurrentSession> current;
    {
      std::lock_guard lock(state->slot_mutex);
      current.swap(state->slot);
    }
  });
}

void stop_host(HostHandle handle) { handle.stop(); }

vexa::Result<HostHandle> start_host(HostConfig config, std::shared_ptr<vexa_os::HostPlatform> platform,
                                    HostEvents events, const vexa::Clock& clock, HostTimings timings) {
  auto identity = load_or_create_identity(config.data_dir);
  if (!identity) return std::unexpected(identity.error());
  auto server = build_server_config(*identity);
  if (!server) return std::unexpected(server.error());
  auto peers = HostPeers::open(config.data_dir, clock);

  auto state = std::make_shared<HostState>(config, timings, *identity, std::move(platform),
                                           std::move(events), std::move(peers), clock);
  auto endpoint = open_endpoint(state->io, *server, config.port);
  if (!endpoint) return vexa::fail("no se pudo abrir el puerto {}: {}", config.port, endpoint.error());
  // A connection may hold little until its phone is known, from its very first packet.
  (*endpoint)->restrict_new_connections(kUnpairedRestriction);
  (*endpoint)->set_trusted_addresses(
      [peers = state->peers](const SocketAddress& address) { return peers->knows_address(address); });
  const std::uint16_t bound = (*endpoint)->local_address().port();
  // An endpoint that reports port 0 falls back to the configured port, which is what the
  // advertisement, the events and the handle then carry.
  state->bound_port = bound != 0 ? bound : config.port;

  // Starts the platform worker, the typist and the reaper in turn; on a failure every worker
  // already started is stopped before the error returns.
  for (auto [worker, name] : {std::pair{&state->worker, "vexa-plataforma"}, std::pair{&state->typist, "vexa-texto"},
                               std::pair{&state->reaper, "vexa-recoger"}}) {
    auto started = PlatformWorker::start(name);
    if (!started) {
      state->stop_workers();
      return std::unexpected(started.error());
    }
    *worker = std::move(*started);
  }
  state->media_factory = make_session_media;

  state->events(host_event::PairingIdle{fingerprint_text(state->host_fingerprint), state->bound_port});

  // host_main is only queued here; it first runs once the host thread calls io.run(), and that
  // thread's lambda holds the state as well.
  asio::co_spawn(state->io, host_main(state, std::move(*endpoint)), asio::detached);
  auto thread = vexa::spawn_named("vexa-host", [state] { state->io.run(); });
  if (!thread) {
    state->stop_workers();
    return std::unexpected(thread.error());
  }
  return HostHandle(state, std::move(*thread), state->bound_port);
}

asio::awaitable<void> host_main(std::shared_ptr<HostState> state, std::unique_ptr<QuicEndpoint> endpoint) {
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<MdnsResponder> advertiser;
  if (state->config.advertise) {
    advertise::Advertisement advertisement;
    advertisement.host_name = state->config.host_name.value_or(state->platform->host_name());
    advertisement.certificate = state->identity.cert;
    advertisement.os = static_cast<vexa_remote::wire::Os>(state->platform->os());
    advertisement.port = state->bound_port;
    advertiser = advertise::advertise_mdns(advertisement);
  }

  // The wake lives in this coroutine's frame; main_wake and the endpoint's wake callback point at
  // it and are both cleared before the frame ends.
  Wake wake(executor);
  state->main_wake = &wake;
  endpoint->set_wake([&wake] { wake.notify(); });
  for (;;) {
    if (state->stop_requested) break;
    // Every connection accepted since the last wake is spawned before the endpoint's accepting
    // state is checked.
    while (auto connection = endpoint->accept()) {
      asio::co_spawn(executor, accept_connection(state, std::move(connection)), asio::detached);
    }
    if (!endpoint->accepting()) break;
    co_await wake.wait();
  }
  state->main_wake = nullptr;

  std::optional<CurrentSession> current;
  {
    std::lock_guard lock(state->slot_mutex);
    current.swap(state->slot);
  }
  // kHostStopping tells the current session to end, and resetting `current` then drops its sender,
  // so the session also sees the sender gone.
  if (current) current->end.send(kHostStopping);
  current.reset();

  // Sessions say goodbye themselves; whatever is still open after the linger is closed with "stop".
  const auto linger_end = std::chrono::steady_clock::now() + state->timings.stop_linger;
  // Waits until every connection has closed or the linger deadline passes, whichever comes first;
  // a false from wait_until means the deadline passed.
  while (endpoint->open_connections() > 0) {
    if (!co_await wake.wait_until(linger_end)) break;
  }
  endpoint->close(0, "stop");
  while (!endpoint->idle()) co_await wake.wait();
  endpoint->set_wake({});
  state->failed_handshakes.stop();
  advertiser.reset();
  endpoint.reset();
}

}  // namespace vexa_remote_net::host
