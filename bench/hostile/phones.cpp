// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "phones.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "interrupt.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/random_source.h"

namespace hostile {
namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa_remote_net::ConnectionState;

// One try of the paired phone, handshake to session; the phone's own handshake gives up at 5 s.
constexpr auto kPatience = 20s;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// What a new phone's steps found; written on the phone's loop only.
struct NewPhoneSteps {
  bool done = false;
  std::optional<Clock::time_point> prompted;
  std::optional<Clock::time_point> paired;
  std::string failure;
};

// The handshake's end; what went wrong, or none.
asio::awaitable<std::optional<std::string>> handshake_failure(vexa_remote_net::Connection& connection) {
  while (connection.state() == ConnectionState::Handshaking) co_await connection.changed();
  if (connection.state() == ConnectionState::Established) co_return std::nullopt;
  co_return "handshake: " + (connection.error_text().empty() ? std::string("no answer") : connection.error_text());
}

// The connection closes with a goodbye, and its phone's steps end with it before it goes.
void end_connection(asio::io_context& io, vexa_phone::PhoneTransport& transport, const bool& steps_done) {
  transport.connection().close(0, "");
  if (!vexa_phone::run_until(io, [&] { return steps_done; }, 2s)) {
    transport.connection().abandon();
    vexa_phone::run_until(io, [&] { return steps_done; }, 1s);
  }
}

asio::awaitable<void> new_phone_steps(vexa_phone::PhoneTransport& transport, const vexa_remote_net::HostIdentity& identity,
                                      NewPhoneSteps& steps) {
  // Asked for once the code is on show, as a person reads it off the PC then.
  const vexa_phone::CodeSource code = [&steps]() -> asio::awaitable<std::optional<std::string>> {
    if (!steps.prompted) steps.prompted = Clock::now();
    co_return std::string(kPairingCode);
  };
  if (auto failed = co_await handshake_failure(transport.connection())) {
    steps.failure = std::move(*failed);
  } else if (auto control = co_await vexa_phone::PhoneControl::open(transport, vexa_phone::test_phone_hello("nuevo"));
             !control) {
    steps.failure = "hello: " + control.error();
  } else if ((*control)->host_hello().paired) {
    steps.failure = "the host knew it already";
  } else if (auto paired = co_await (*control)->pair_if_needed(identity, code, vexa_remote::SystemRandom::get());
             !paired) {
    steps.failure = paired.error();
  } else {
    steps.paired = Clock::now();
  }
  steps.done = true;
}

}  // namespace

PairedPhone::PairedPhone(const std::filesystem::path& folder, const vexa_remote_net::SocketAddress& host,
                         const vexa_remote_net::SocketAddress& local)
    : host_(host), local_(local) {
  auto identity = vexa_phone::load_or_create_phone_identity(folder);
  if (!identity) throw std::runtime_error(identity.error());
  identity_ = *identity;
}

PairedPhone::Try PairedPhone::attempt() {
  Try out;
  asio::io_context io;
  vexa_phone::ClientOptions options;
  options.certificate = identity_;
  options.local = local_;
  const auto start = Clock::now();
  auto transport = vexa_phone::PhoneTransport::connect(io, host_, options);
  if (!transport) {
    out.failure = transport.error();
    return out;
  }
  bool done = false;
  asio::co_spawn(io, session_steps(**transport, start, out, done), asio::detached);
  vexa_phone::run_until(io, [&] { return done || interrupted(); }, kPatience);
  Try result = out;  // what the steps reach from here on does not count
  if (!done) result.failure = fmt::format("no session after {:.0f} s", ms_since(start) / 1000);
  end_connection(io, **transport, done);
  return result;
}

asio::awaitable<void> PairedPhone::session_steps(vexa_phone::PhoneTransport& transport, Clock::time_point start,
                                                 Try& out, bool& done) {
  if (auto failed = co_await handshake_failure(transport.connection())) {
    out.failure = std::move(*failed);
    done = true;
    co_return;
  }
  out.handshake_ms = ms_since(start);
  const vexa_phone::CodeSource code = vexa_phone::given_code(std::string(kPairingCode));
  if (auto control = co_await vexa_phone::PhoneControl::open(transport, vexa_phone::test_phone_hello("banco"));
      !control) {
    out.failure = "hello: " + control.error();
  } else if (auto paired = co_await (*control)->pair_if_needed(identity_, code, vexa_remote::SystemRandom::get());
             !paired) {
    out.failure = "pairing: " + paired.error();
  } else {
    const wire::PhoneMessage begin = pm::Start{3};
    (void)co_await (*control)->send(begin);
    if (co_await (*control)->next_of<hm::Displays>()) {
      out.session_ms = ms_since(start);
      (void)co_await (*control)->end_session();
    } else {
      out.failure = "session: no display list";
    }
  }
  done = true;
}

void Series::add(const PairedPhone::Try& t) {
  if (t.handshake_ms) handshake.push_back(*t.handshake_ms);
  if (t.session_ms) session.push_back(*t.session_ms);
  if (!t.failure.empty()) failures.push_back(t.failure);
}

std::string Series::summary(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  return fmt::format("median {:.1f} ms, worst {:.1f} ms", v[v.size() / 2], v.back());
}

void Series::print(std::size_t tries) const {
  std::printf("  paired phone: started %zu of %zu; handshake %s; session start %s\n", session.size(), tries,
              summary(handshake).c_str(), summary(session).c_str());
  for (const auto& f : failures) std::printf("    failed: %s\n", f.c_str());
}

NewPhoneTry try_new_phone(const vexa_remote_net::SocketAddress& host, const vexa_remote_net::SocketAddress& local,
                          std::chrono::milliseconds patience) {
  NewPhoneTry out;
  out.began = Clock::now();
  out.ended = out.began;
  auto identity = vexa_remote_net::generate_self_signed("vexaro-phone");
  if (!identity) {
    out.failure = identity.error();
    return out;
  }
  asio::io_context io;
  vexa_phone::ClientOptions options;
  options.certificate = *identity;
  options.local = local;
  auto transport = vexa_phone::PhoneTransport::connect(io, host, options);
  if (!transport) {
    out.failure = transport.error();
    return out;
  }
  NewPhoneSteps steps;
  asio::co_spawn(io, new_phone_steps(**transport, *identity, steps), asio::detached);
  vexa_phone::run_until(io, [&] { return steps.done || interrupted(); }, patience);
  out.ended = Clock::now();
  if (steps.prompted) out.prompt_s = seconds_between(out.began, *steps.prompted);
  if (steps.paired) out.paired_s = seconds_between(out.began, *steps.paired);
  out.paired = steps.done && steps.failure.empty() && steps.paired.has_value();
  if (!steps.done) {
    out.failure = steps.prompted ? "its code was on show but it had not paired"
                                 : fmt::format("still waiting for its turn after {:.0f} s",
                                               seconds_between(out.began, out.ended));
  } else {
    out.failure = steps.failure;
  }
  end_connection(io, **transport, steps.done);
  return out;
}

}  // namespace hostile
