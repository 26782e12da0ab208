#include "vexa_phone/session_client.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace vexa_phone {
namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

}  // namespace

pm::Hello test_phone_hello(std::string name) {
  pm::Hello hello;
  hello.version = wire::kProtocolVersion;
  hello.platform = "android/14";
  hello.name = std::move(name);
  hello.codecs = {wire::Codec::H264};
  return hello;
}

PhoneControl::PhoneControl(PhoneTransport& phone, std::int64_t stream)
    : phone_(phone), in_(phone.shared_connection(), stream), out_(phone.shared_connection(), stream) {}

asio::awaitable<vexa::Result<std::unique_ptr<PhoneControl>>> PhoneControl::open(PhoneTransport& phone, pm::Hello hello) {
  const auto stream = phone.connection().open_bidi_stream();
  if (!stream) co_return std::unexpected(stream.error());
  std::unique_ptr<PhoneControl> control(new PhoneControl(phone, *stream));
  // Named, not converted in place: GCC 12 may destroy a temporary argument of an awaited
  // coroutine twice.
  const wire::PhoneMessage said = hello;
  if (auto sent = co_await control->send(said); !sent) co_return std::unexpected(sent.error());
  auto answer = co_await control->next();
  if (!answer) co_return vexa::fail("the PC closed the control stream without answering");
  if (const auto* refuse = std::get_if<hm::Refuse>(&*answer)) {
    co_return vexa::fail("the PC refused the connection (reason {})", static_cast<int>(refuse->reason));
  }
  const auto* host_hello = std::get_if<hm::Hello>(&*answer);
  if (host_hello == nullptr) co_return vexa::fail("unexpected message from the PC (variant {})", answer->index());
  control->host_hello_ = *host_hello;
  control->paired_ = host_hello->paired;
  co_return control;
}

asio::awaitable<vexa::Result<PairingReport>> PhoneControl::pair_if_needed(const HostIdentity& own, const CodeSource& codes,
                                                                          vexa_remote::RandomSource& random,
                                                                          const PairingOptions& options) {
  if (paired_) co_return PairingReport{};
  const auto transcript = phone_transcript(phone_.connection(), own.cert);
  if (!transcript) co_return std::unexpected(transcript.error());
  auto report = co_await pair_with_host(in_, out_, *transcript, codes, random, options);
  if (report) paired_ = true;
  co_return report;
}

asio::awaitable<vexa::Status> PhoneControl::send(const wire::PhoneMessage& message) {
  co_return co_await send_phone_message(out_, message);
}

asio::awaitable<std::optional<wire::HostMessage>> PhoneControl::next() {
  auto message = co_await next_host_message(in_);
  if (message) {
    if (const auto* refuse = std::get_if<hm::Refuse>(&*message)) ended_by_host_ = refuse->reason;
  }
  co_return message;
}

asio::awaitable<bool> PhoneControl::wait_readable(std::chrono::steady_clock::time_point deadline) {
  Connection& connection = phone_.connection();
  const std::int64_t stream = in_.id();
  // The connection's waiters wake on its own changes; the alarm wakes them at the deadline. Its
  // handler may run after this wait has ended, so it holds a weak reference only.
  asio::steady_timer alarm(co_await asio::this_coro::executor, deadline);
  alarm.async_wait([weak = std::weak_ptr<Connection>(phone_.shared_connection())](const std::error_code& error) {
    if (error) return;
    if (const auto alive = weak.lock()) alive->wake_waiters();
  });
  for (;;) {
    const auto state = connection.state();
    const bool usable = state == vexa_remote_net::ConnectionState::Handshaking ||
                        state == vexa_remote_net::ConnectionState::Established;
    if (connection.readable(stream) > 0 || connection.read_state(stream) != vexa_remote_net::StreamReadState::Open ||
        !usable) {
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await connection.changed();
  }
}

asio::awaitable<vexa::Result<wire::EndReason>> PhoneControl::refusal() {
  for (;;) {
    auto message = co_await next();
    if (!message) co_return vexa::fail("the PC closed the control stream without a last word");
    if (const auto* refuse = std::get_if<hm::Refuse>(&*message)) co_return refuse->reason;
  }
}

asio::awaitable<vexa::Result<wire::EndReason>> PhoneControl::end_session() {
  const wire::PhoneMessage end = pm::End{};
  if (auto sent = co_await send(end); !sent) co_return std::unexpected(sent.error());
  co_return co_await refusal();
}

}  // namespace vexa_phone
