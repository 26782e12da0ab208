/*
 * Drives one test Mocap session over a phone transport and returns an exit status. It opens the
 * control link with a hello carrying the asked name, pairs with the asked code, and starts Mocap.
 * It then prints the PC's next three messages and sends the asked number of clock pings, printing
 * one message after each. Finally it ends Mocap. A failed send, a refused pairing or the PC ending
 * Mocap stops the run early with its own status.
 */
#include "mocap_run.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include <fmt/format.h>

#include "exit_status.h"
#include "pairing_prompt.h"
#include "session_stop.h"
#include "vexa_phone/mocap_client.h"
#include "vexa_phone/session_client.h"

namespace vexa_phone::cli {
namespace {

// One-line text for a received message: the fields of the four known kinds, else only the type the
// protocol gives it.
std::string describe(const tarnu::mocap::MocapMessage& message) {
  namespace mocap = tarnu::mocap;
  if (const auto* hello = std::get_if<mocap::Hello>(&message)) {
    return fmt::format("hello {} \"{}\" \"{}\"", hello->version, hello->language, hello->name);
  }
  if (const auto* mode = std::get_if<mocap::SessionMode>(&message)) return fmt::format("mode {}", mode->value);
  if (const auto* answer = std::get_if<mocap::ClockAnswer>(&message)) {
    return fmt::format("clock: received {} us, sent {} us", answer->received_us, answer->sent_us);
  }
  if (const auto* step = std::get_if<mocap::GuideStep>(&message)) return fmt::format("step {}", step->step);
  return fmt::format("message of type {}", mocap::message_type(message));
}

}  // namespace

asio::awaitable<int> run_mocap(PhoneTransport& phone, const MocapAsked& asked,
                               const vexa_remote_net::HostIdentity& identity) {
  auto hello_message = test_phone_hello(asked.name);
  auto control = co_await PhoneControl::open(phone, std::move(hello_message));
  if (!control) {
    std::fprintf(stderr, "%s\n", control.error().c_str());
    co_return kFailed;
  }
  // A refused pairing ends the run with kFailed; nothing is printed here.
  const bool paired = co_await pair(**control, asked.code, identity);
  if (!paired) co_return kFailed;
  // A send that fails finds the link gone: why, as the PC or the connection said it.
  const auto cut = [&](const std::string& what, const vexa::Status& sent) -> asio::awaitable<int> {
    co_return co_await stopped(phone, **control, what + ": ", sent ? "" : sent.error());
  };
  if (auto sent = co_await start_mocap(**control); !sent) co_return co_await cut("Mocap start", sent);
  // The PC's next message printed; else an exit status, said, once the PC ended Mocap.
  const auto print_next = [&]() -> asio::awaitable<std::optional<int>> {
    auto incoming = co_await next_mocap(**control);
    if (const auto* message = std::get_if<tarnu::mocap::MocapMessage>(&incoming)) {
      std::printf("%s\n", describe(*message).c_str());
      co_return std::nullopt;
    }
    // Anything that is not a message is taken as the PC ending Mocap, with an optional refusal.
    const auto& refusal = std::get<MocapEnded>(incoming).refusal;
    if (!refusal) {
      std::fprintf(stderr, "the PC ended Mocap without a word\n");
      co_return kFailed;
    }
    const auto said = ending(*refusal);
    std::fprintf(stderr, "Mocap: %s\n", said.text.c_str());
    // Only an ending that ending() marks as in order counts as a normal kEndedByPc; any other
    // ending is kFailed.
    co_return said.in_order ? kEndedByPc : kFailed;
  };
  // Three messages are read before any ping, and any of them may end the run.
  for (int i = 0; i < 3; ++i) {
    if (auto stop = co_await print_next()) co_return *stop;
  }
  // A zero or negative ping count sends no probe and goes straight to ending Mocap.
  for (int i = 0; i < asked.pings; ++i) {
    tarnu::mocap::ClockProbe probe;
    // Only the low byte of the index tags the probe, so ping 256 carries 0 again.
    probe.probe[0] = static_cast<std::uint8_t>(i);
    const tarnu::mocap::MocapMessage ping = probe;
    if (auto sent = co_await send_mocap(**control, ping); !sent) co_return co_await cut("ping", sent);
    if (auto stop = co_await print_next()) co_return *stop;
  }
  if (auto sent = co_await end_mocap(**control); !sent) co_return co_await cut("Mocap end", sent);
  std::printf("Mocap ended\n");
  co_return kDone;
}

}  // namespace vexa_phone::cli
