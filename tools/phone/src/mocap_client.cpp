#include "vexa_phone/mocap_client.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vexa_phone {
namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

}  // namespace

asio::awaitable<vexa::Status> start_mocap(PhoneControl& control) {
  const wire::PhoneMessage start = pm::MocapStart{};
  co_return co_await control.send(start);
}

asio::awaitable<vexa::Status> send_mocap(PhoneControl& control, const tarnu::mocap::MocapMessage& message) {
  const wire::PhoneMessage data = pm::MocapData{tarnu::mocap::encode_mocap_message(message)};
  co_return co_await control.send(data);
}

asio::awaitable<MocapIncoming> next_mocap(PhoneControl& control) {
  for (;;) {
    auto message = co_await control.next();
    if (!message) co_return MocapEnded{};
    if (const auto* refuse = std::get_if<hm::Refuse>(&*message)) co_return MocapEnded{refuse->reason};
    const auto* data = std::get_if<hm::MocapData>(&*message);
    if (data == nullptr) continue;
    auto decoded = tarnu::mocap::decode_mocap_message(data->data);
    if (auto* mocap = std::get_if<tarnu::mocap::MocapMessage>(&decoded)) co_return std::move(*mocap);
  }
}

asio::awaitable<vexa::Status> end_mocap(PhoneControl& control) {
  const wire::PhoneMessage end = pm::End{};
  co_return co_await control.send(end);
}

}  // namespace vexa_phone
