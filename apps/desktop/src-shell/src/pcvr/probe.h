#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pcvr/pcvr.h"

// What the streamer and SteamVR are doing, and the request that trusts a phone's client.
namespace vexaro::pcvr {

struct StreamerProbe {
  std::optional<std::string> trusted;  // the name this probe has just trusted
  std::optional<std::string> restart_hash;
  bool vrserver_found = false;
  std::uint32_t vrserver_pid = 0;
  bool steamvr_seen = false;
  bool playing = false;
  bool already_trusted = false;
  SteamVr steamvr = SteamVr::Off;
  friend bool operator==(const StreamerProbe&, const StreamerProbe&) = default;
};

inline constexpr std::uint16_t kDefaultWebPort = 8082;

// "/session_settings/connection/web_server_port" when an integer 0..65535, else 8082.
[[nodiscard]] std::uint16_t web_server_port(std::string_view session_json);
// The first vrserver.exe row of lower-cased "tasklist /NH /FO CSV" output with a number.
[[nodiscard]] std::optional<std::uint32_t> vrserver_pid(std::string_view tasklist);

struct SteamVrSeen {
  SteamVr state = SteamVr::Off;
  bool seen = false;
  friend bool operator==(const SteamVrSeen&, const SteamVrSeen&) = default;
};
[[nodiscard]] SteamVrSeen steamvr_state(bool web_up, std::string_view tasklist, bool launch_flag);

// The request's bytes as the streamer's web server reads them.
[[nodiscard]] std::string trust_request_bytes(std::string_view path, std::uint16_t port,
                                              std::string_view body);

[[nodiscard]] StreamerProbe probe_streamer(Pcvr& pcvr, PhoneOs phone, bool launch_flag,
                                           const std::optional<std::string>& name);
[[nodiscard]] bool post_to_streamer(Pcvr& pcvr, PhoneOs phone, std::string_view path,
                                    std::string_view body, std::string_view name);

}  // namespace vexaro::pcvr
