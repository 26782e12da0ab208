/*
 * Gathers what the streamer and SteamVR are doing for one platform, and asks the streamer to trust
 * a phone's client. The pure helpers parse and build text: the web port from session.json, the
 * vrserver.exe process id from tasklist's CSV rows, the SteamVR state, and the HTTP request bytes.
 * probe_streamer reads session.json in the platform's streamer folder, tries a loopback connection
 * to the web port, and runs tasklist once. It then fills a StreamerProbe, and only when the web
 * server answered and a name was given does it call post_to_streamer to trust that client.
 */
#include "pcvr/probe.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "pcvr/install.h"
#include "tarnu/streamer.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"
#include "vexa/base/loopback.h"

namespace vexaro::pcvr {
namespace {

// The probe only asks whether the web server listens, so its connect bound is kept far shorter
// than the trust request's.
constexpr auto kProbeConnect = std::chrono::milliseconds(300);
constexpr auto kTrustConnect = std::chrono::milliseconds(2000);
constexpr auto kTrustReply = std::chrono::milliseconds(3000);
// The reply is judged on its first bytes: "HTTP/1.1 2" and a little more.
constexpr std::size_t kReplyBytes = 16;
// Body for a client the streamer does not list yet: it asks the streamer to add the client already
// trusted and with no manual addresses.
constexpr std::string_view kAddIfMissing = R"({"AddIfMissing":{"trusted":true,"manual_ips":[]}})";

// The patterns searched for are ASCII, so ASCII lower-casing finds what a full Unicode one
// would, and invalid UTF-8 around them cannot change a match.
std::string ascii_lower(std::string text) {
  // Only 'A' to 'Z' change, so bytes of 0x80 and above pass through untouched; for example
  // "VRServer.EXE" becomes "vrserver.exe".
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text;
}

std::string session_text(const std::filesystem::path& dir) {
  // A missing or unreadable session.json gives empty text, so web_server_port falls back to
  // kDefaultWebPort.
  return vexa::read_file(dir / "session.json").value_or(std::string());
}

}  // namespace

std::uint16_t web_server_port(std::string_view session_json) {
  // Read as the client list and the restart hash of the same file are.
  return tarnu::streamer::read_web_server_port(session_json).value_or(kDefaultWebPort);
}

// Walks the text line by line. For a row such as "vrserver.exe","1234",... the trailing '\r' is
// dropped, the prefix matches, and the field up to the next quote, "1234", parses to 1234. Rows
// whose field is not a number are skipped, and the search goes on.
std::optional<std::uint32_t> vrserver_pid(std::string_view tasklist) {
  constexpr std::string_view kPrefix = R"("vrserver.exe",")";
  while (!tasklist.empty()) {
    const std::size_t end = tasklist.find('\n');
    std::string_view line = tasklist.substr(0, end);
    // A last line with no '\n' is still examined; after it the view becomes empty and the loop
    // ends.
    tasklist = end == std::string_view::npos ? std::string_view() : tasklist.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view field = line.substr(kPrefix.size());
    field = field.substr(0, field.find('"'));
    if (field.starts_with('+')) field.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [rest, error] = std::from_chars(field.data(), field.data() + field.size(), pid);
    // The whole field must be digits and non-empty. A value too large for 32 bits makes from_chars
    // report an error, so that row is skipped.
    if (error == std::errc() && rest == field.data() + field.size() && !field.empty()) return pid;
  }
  return std::nullopt;
}

// The checks run in order of precedence: a web server that answers wins, then a SteamVR process,
// then steam.exe while a launch was requested. The last case is reported as Opening but not seen.
// The patterns are lower case, so the tasklist text must already be lower-cased.
SteamVrSeen steamvr_state(bool web_up, std::string_view tasklist, bool launch_flag) {
  if (web_up) return {SteamVr::On, true};
  if (tasklist.find(R"("vrstartup.exe")") != std::string_view::npos ||
      tasklist.find(R"("vrserver.exe")") != std::string_view::npos)
    return {SteamVr::Opening, true};
  if (launch_flag && tasklist.find(R"("steam.exe")") != std::string_view::npos)
    return {SteamVr::Opening, false};
  return {SteamVr::Off, false};
}

// Content-Length is the body's byte count, so a 10-byte body gives "Content-Length: 10".
// "Connection: close" lets the reply end when the server closes the connection.
std::string trust_request_bytes(std::string_view path, std::uint16_t port, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-ALVR: true\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, port, body.size(), body);
}

// With no streamer folder the probe comes back with all its defaults.
StreamerProbe probe_streamer(Pcvr& pcvr, PhoneOs phone, bool launch_flag,
                             const std::optional<std::string>& name) {
  StreamerProbe probe;
  const auto dir = streamer_dir(pcvr, phone);
  if (!dir) return probe;
  const std::string session = session_text(*dir);
  const bool web_up =
      vexa::loopback::Connection::open(web_server_port(session), kProbeConnect).has_value();

  const std::vector<std::string> args{"/NH", "/FO", "CSV"};
  const auto listed = pcvr.machine().programs->run("tasklist", args, {});
  // A failed tasklist run leaves empty text, so no pid is found and only web_up decides the
  // SteamVR state.
  const std::string tasklist = listed ? ascii_lower(listed->out) : std::string();
  if (const auto pid = vrserver_pid(tasklist)) {
    probe.vrserver_found = true;
    probe.vrserver_pid = *pid;
  }
  probe.restart_hash = tarnu::streamer::read_restart_settings_hash(session);
  const SteamVrSeen seen = steamvr_state(web_up, tasklist, launch_flag);
  probe.steamvr = seen.state;
  probe.steamvr_seen = seen.seen;

  const auto clients = tarnu::streamer::read_client_connections(session);
  // Playing means any client is both connected and trusted, whichever name was asked about.
  probe.playing = std::any_of(clients.begin(), clients.end(),
                              [](const auto& c) { return c.connected && c.trusted; });
  if (!web_up || !name) return probe;
  const auto listed_client = std::find_if(clients.begin(), clients.end(),
                                          [&](const auto& c) { return c.name == *name; });
  // A client already listed as trusted needs no request.
  if (listed_client != clients.end() && listed_client->trusted) {
    probe.already_trusted = true;
    return probe;
  }
  // A listed but untrusted client gets "Trust"; a client missing from the list gets the
  // add-if-missing body.
  const std::string_view action =
      listed_client != clients.end() ? std::string_view(R"("Trust")") : kAddIfMissing;
  const auto request = tarnu::streamer::dashboard_trust_request(
      phone == PhoneOs::Android ? 1 : 0, *name, action);
  // trusted is set only when the streamer accepted the request.
  if (post_to_streamer(pcvr, phone, request.path, request.body, *name)) probe.trusted = *name;
  return probe;
}

bool post_to_streamer(Pcvr& pcvr, PhoneOs phone, std::string_view path, std::string_view body,
                      std::string_view name) {
  const auto dir = streamer_dir(pcvr, phone);
  if (!dir) return false;
  // The port is read again from session.json on each call.
  const std::uint16_t port = web_server_port(session_text(*dir));
  bool accepted = false;
  if (auto connection = vexa::loopback::Connection::open(port, kTrustConnect)) {
    if (connection->send_all(trust_request_bytes(path, port, body))) {
      // The status line may arrive in pieces; a trust that went through must count as one.
      const std::string reply = connection->read_line(kReplyBytes, kTrustReply);
      // Only an HTTP/1.1 2xx status counts. A timeout, which yields a short or empty line, or any
      // other status gives false.
      accepted = reply.starts_with("HTTP/1.1 2");
    }
  }
  vexa::log::info(kLogImp, "pc vr: aceptar {} en ALVR ({}): {}", name, path, accepted);
  return accepted;
}

}  // namespace vexaro::pcvr
