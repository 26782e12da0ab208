#include "session_stop.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "exit_status.h"

namespace vexa_phone::cli {

namespace wire = vexa_remote::wire;

Ending ending(wire::EndReason reason) {
  switch (reason) {
    case wire::EndReason::Ended:
      return {"the PC ended the session (reason 0)", true};
    case wire::EndReason::Replaced:
      return {"the PC ended the session (reason 2): a newer session took its place", true};
    case wire::EndReason::HostStopping:
      return {"the PC ended the session (reason 4): its phone link was turned off (Stop sharing), or it is quitting",
              true};
    default:
      return {fmt::format("the PC ended the session (reason {})", static_cast<int>(reason)), false};
  }
}

asio::awaitable<int> stopped(PhoneTransport& phone, PhoneControl& control, const std::string& what,
                             const std::string& failure) {
  while (!control.ended_by_host() && co_await control.wait_readable(std::chrono::steady_clock::now())) {
    if (!co_await control.next()) break;
  }
  const auto& connection = phone.connection();
  int status = kFailed;
  std::string why;
  if (const auto reason = control.ended_by_host()) {
    const auto said = ending(*reason);
    why = said.text;
    if (said.in_order) status = kEndedByPc;
  } else if (connection.state() != vexa_remote_net::ConnectionState::Established) {
    why = "the connection to the PC ended before the session did";
    if (!connection.error_text().empty()) why += ": " + connection.error_text();
  } else {
    why = failure.empty() ? "the PC closed the session's control stream" : failure;
  }
  std::fprintf(stderr, "%s%s\n", what.c_str(), why.c_str());
  co_return status;
}

}  // namespace vexa_phone::cli
