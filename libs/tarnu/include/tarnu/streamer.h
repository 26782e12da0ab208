#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The streamer's dashboard request that trusts a phone's client, and the readers and edits of the
// streamer's "session.json" and SteamVR's "openvrpaths.vrpath". Every helper takes a whole file
// text and never touches the disk. Edited files come back as pretty JSON (two-space indent, no
// final line break) with every object's keys in byte order; numbers keep their exact value.
namespace tarnu::streamer {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> octets{};  // V4 uses the first four

  [[nodiscard]] std::string to_string() const;
  // An IPv4 or IPv6 address with nothing around it; an IPv4-mapped IPv6 address becomes IPv4.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// One entry of the streamer's "client_connections".
struct ClientConnection {
  std::string name;   // the entry's key, the client's host name
  bool trusted = false;
  bool connected = false;  // "connection_state" is "Connected" or "Streaming"
  std::optional<IpAddress> ip;
  friend bool operator==(const ClientConnection&, const ClientConnection&) = default;
};

struct TrustRequest {
  std::string path;
  std::string body;
  friend bool operator==(const TrustRequest&, const TrustRequest&) = default;
};

// Form 0: "/api/dashboard-request" with {"UpdateClientList":{"hostname":H,"action":A}}; any other
// form: "/api/session/client-connections" with [H,A]. The host is quoted; `action` is JSON text
// inserted as it is.
[[nodiscard]] TrustRequest dashboard_trust_request(std::uint8_t form, std::string_view host,
                                                   std::string_view action);

// The settings hash as compact JSON ("restart_settings_hash", else the whole "openvr_config");
// only equality of two results means anything.
[[nodiscard]] std::optional<std::string> read_restart_settings_hash(std::string_view session_json);

// "/session_settings/connection/web_server_port" when it is an integer from 0 to 65535; none
// otherwise, also when the file cannot be read.
[[nodiscard]] std::optional<std::uint16_t> read_web_server_port(std::string_view session_json);

// In key order; empty when the file or its "client_connections" object cannot be read.
[[nodiscard]] std::vector<ClientConnection> read_client_connections(std::string_view session_json);

// The file without the named clients; none when the file cannot be read or nothing was removed.
[[nodiscard]] std::optional<std::string> revoke_clients(std::string_view session_json,
                                                        std::span<const std::string> names);

// The first element of "runtime" when it is a string.
[[nodiscard]] std::optional<std::string> read_runtime_path(std::string_view vrpath);

// Makes `folder` the one streamer driver SteamVR loads: drops other entries that mention the
// streamer and appends the folder when missing. None when the list would not change or the file
// cannot be read.
[[nodiscard]] std::optional<std::string> register_external_driver(std::string_view vrpath,
                                                                  std::string_view folder);

}  // namespace tarnu::streamer
