/*
 * Tests the PC VR probe of a phone streamer. The pure helpers come first: reading the web server
 * port from a session file, taking vrserver's pid from tasklist CSV text, and choosing a SteamVR
 * state. The fixture tests then install streamer files whose port points at a local StreamerServer
 * and call probe_streamer. They check the exact HTTP requests that trust a phone on each platform,
 * which replies count as a trust, and that an already trusted name sends nothing. With the server
 * unreachable, processes started in the fixture's table decide the SteamVR state.
 */
#include "pcvr/probe.h"

#include "support/pcvr_fixture.h"
#include "tarnu/streamer.h"

namespace vexaro::pcvr::testing {
namespace {

// The doubled braces are fmt escapes and `clients` is pasted in verbatim, so session_with(9000)
// yields {"session_settings":{"connection":{"web_server_port":9000}},"client_connections":{}}.
std::string session_with(std::uint16_t port, std::string_view clients = "{}") {
  return fmt::format(R"({{"session_settings":{{"connection":{{"web_server_port":{}}}}},)"
                     R"("client_connections":{}}})",
                     port, clients);
}

// Anything other than a whole number from 0 to 65535 at that path falls back to 8082. This covers
// 70000 (out of range), -1, the fraction 8082.5, the string "9000", text that isn't JSON, and
// session_settings of the wrong type.
TEST(WebServerPort, OnlyAnIntegerInRangeIsTaken) {
  const auto port_of = [](std::string_view value) {
    return web_server_port(
        fmt::format(R"({{"session_settings":{{"connection":{{"web_server_port":{}}}}}}})", value));
  };
  EXPECT_EQ(port_of("9000"), 9000);
  EXPECT_EQ(port_of("0"), 0);
  EXPECT_EQ(port_of("65535"), 65535);
  EXPECT_EQ(port_of("70000"), 8082);
  EXPECT_EQ(port_of("-1"), 8082);
  EXPECT_EQ(port_of("8082.5"), 8082);
  EXPECT_EQ(port_of(R"("9000")"), 8082);
  EXPECT_EQ(web_server_port("not json"), 8082);
  EXPECT_EQ(web_server_port(R"({"session_settings":[]})"), 8082);
  EXPECT_EQ(web_server_port(""), 8082);
  // A repeated key takes its last value, as it does for the client list of the same file.
  EXPECT_EQ(port_of(R"(7000,"web_server_port":9000)"), 9000);
  // Here the second client_connections replaces the empty first one, so the streamer reader sees
  // one client, and the port read from the same text must still be 9000.
  const std::string repeated_elsewhere =
      R"({"session_settings":{"connection":{"web_server_port":9000}},)"
      R"("client_connections":{},"client_connections":{"p":{"trusted":true}}})";
  EXPECT_EQ(tarnu::streamer::read_client_connections(repeated_elsewhere).size(), 1u);
  EXPECT_EQ(web_server_port(repeated_elsewhere), 9000);
}

TEST(VrserverPid, FirstRowWithANumber) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> pid;
  };
  // The pid is the second quoted field of the first vrserver.exe row whose field parses. An empty
  // field falls through to a later row, and a leading plus is accepted. 4294967296 overflows
  // uint32 and is refused, as are a negative value and a row that starts with a space. An unclosed
  // last field still yields 12.
  for (const Case& c : std::initializer_list<Case>{
           {"\"vrserver.exe\",\"4242\",\"Console\"\r\n", 4242},
           {"\"vrserver.exe\",\"\",\"x\"\n\"vrserver.exe\",\"77\",\"x\"\n", 77},
           {"\"vrserver.exe\",\"+12\",\"x\"", 12},
           {"\"steam.exe\",\"5\"\r\n\"vrserver.exe\",\"9\"\r\n", 9},
           {"\"vrserver.exe\",\"4294967296\"\n", std::nullopt},
           {"\"vrserver.exe\",\"-3\"\n", std::nullopt},
           {" \"vrserver.exe\",\"3\"\n", std::nullopt},
           {"\"vrserver.exe\",\"12", 12},
           {"", std::nullopt},
       }) {
    // Streaming the text makes a failure name its row.
    EXPECT_EQ(vrserver_pid(c.text), c.pid) << c.text;
  }
}

TEST(SteamVrState, FirstRuleThatHolds) {
  struct Case {
    bool web;
    std::string_view tasklist;
    bool launch;
    SteamVrSeen want;
  };
  // A reachable web server alone means On. A quoted vrserver.exe or vrstartup.exe means Opening
  // and marks SteamVR seen. steam.exe alone is Off, but Opening without seen once a launch was
  // asked for. The last row shows that a pending launch is not enough without a quoted steam.exe
  // row.
  for (const Case& c : std::initializer_list<Case>{
           {true, "", false, {SteamVr::On, true}},
           {false, R"("vrserver.exe","1")", false, {SteamVr::Opening, true}},
           {false, R"("vrstartup.exe","1")", false, {SteamVr::Opening, true}},
           {false, R"("steam.exe","1")", false, {SteamVr::Off, false}},
           {false, R"("steam.exe","1")", true, {SteamVr::Opening, false}},
           {false, "vrserver.exe without quotes", true, {SteamVr::Off, false}},
       }) {
    EXPECT_EQ(steamvr_state(c.web, c.tasklist, c.launch), c.want) << c.tasklist;
  }
}

class StreamerProbeTest : public PcvrFixture {
 protected:
  // The streamer of `phone` installed, its settings file naming the server's port.
  void streamer_at(PhoneOs phone, std::uint16_t port, std::string_view clients = "{}") {
    // Both platforms share the settings layout and differ only in the folder the files go to.
    install_streamer_files(phone == PhoneOs::Android ? android_dir() : ios_dir(),
                           session_with(port, clients));
  }
};

// The Android client is missing from the file and the iOS one is listed untrusted, so each probe
// sends one trust request. The iOS hostname carries quotes, which the request body must escape as
// JSON.
TEST_F(StreamerProbeTest, TrustRequestBytesForBothPlatforms) {
  StreamerServer server;
  streamer_at(PhoneOs::Android, server.port());
  const auto android = probe_streamer(pcvr(), PhoneOs::Android, false, "Pixel-7");
  EXPECT_EQ(android.trusted, "Pixel-7");
  EXPECT_EQ(android.steamvr, SteamVr::On);

  streamer_at(PhoneOs::Ios, server.port(),
              R"({"iPhone \"15\"":{"trusted":false,"connection_state":"Disconnected"}})");
  const auto ios = probe_streamer(pcvr(), PhoneOs::Ios, false, "iPhone \"15\"");
  EXPECT_EQ(ios.trusted, "iPhone \"15\"");

  const std::string android_body = R"(["Pixel-7",{"AddIfMissing":{"trusted":true,"manual_ips":[]}}])";
  const std::string ios_body =
      R"({"UpdateClientList":{"hostname":"iPhone \"15\"","action":"Trust"}})";
  // The bytes must match exactly. Content-Length is the body's size: 61 for the Android body,
  // which is posted to client-connections as AddIfMissing. The iOS body is an UpdateClientList
  // Trust posted to dashboard-request.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                fmt::format("POST /api/session/client-connections HTTP/1.1\r\n"
                            "Host: 127.0.0.1:{}\r\nX-ALVR: true\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            server.port(), android_body.size(), android_body),
                fmt::format("POST /api/dashboard-request HTTP/1.1\r\n"
                            "Host: 127.0.0.1:{}\r\nX-ALVR: true\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            server.port(), ios_body.size(), ios_body)}));
  // The log line is checked word for word, with the Android endpoint and the request's outcome.
  EXPECT_TRUE(logs_.contains(kLogImp, "pc vr: aceptar Pixel-7 en ALVR "
                                      "(/api/session/client-connections): true"));
}

// `reply` is the raw bytes the fake server answers with; `piece` sets the size of its writes, 3 in
// the InThreeByteWrites row.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::size_t piece;
  bool trusted;
};

class TrustReplyTest : public StreamerProbeTest, public ::testing::WithParamInterface<ReplyCase> {};

// A 204 counts as a trust even when it arrives in 3-byte writes, so the status line must be
// gathered across reads. A 401, an HTTP/1.0 200 or a closed connection does not count. Every case
// sends exactly one request, so a failed trust is not retried.
TEST_P(TrustReplyTest, OnlyAnHttp11SuccessCounts) {
  StreamerServer server(GetParam().reply, GetParam().piece);
  streamer_at(PhoneOs::Ios, server.port());
  const auto probe = probe_streamer(pcvr(), PhoneOs::Ios, false, "phone");
  EXPECT_EQ(probe.trusted.has_value(), GetParam().trusted);
  EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TrustReplyTest,
    ::testing::Values(ReplyCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", 0, true},
                      ReplyCase{"Unauthorized", "HTTP/1.1 401 Unauthorized\r\n\r\n", 0, false},
                      ReplyCase{"Http10", "HTTP/1.0 200 OK\r\n\r\n", 0, false},
                      ReplyCase{"InThreeByteWrites", "HTTP/1.1 204 No Content\r\n\r\n", 3, true},
                      ReplyCase{"ClosedAtOnce", "", 0, false}),
    [](const auto& row) { return std::string(row.param.name); });

// The same name already listed with trusted true needs no request, and its Streaming state makes
// the probe report playing.
TEST_F(StreamerProbeTest, AnAlreadyTrustedNameSendsNothing) {
  StreamerServer server;
  streamer_at(PhoneOs::Ios, server.port(),
              R"({"phone":{"trusted":true,"connection_state":"Streaming"}})");
  const auto probe = probe_streamer(pcvr(), PhoneOs::Ios, false, "phone");
  EXPECT_TRUE(probe.already_trusted);
  EXPECT_FALSE(probe.trusted);
  EXPECT_TRUE(probe.playing);
  EXPECT_TRUE(server.requests().empty());
}

// Playing comes from client "a" in the file even though the probe names "a-name".
TEST_F(StreamerProbeTest, WithTheWebServerDownTheProcessesDecide) {
  streamer_at(PhoneOs::Ios, dead_port(),
              R"({"a":{"trusted":true,"connection_state":"Connected"}})");
  auto probe = probe_streamer(pcvr(), PhoneOs::Ios, false, "a-name");
  EXPECT_EQ(probe.steamvr, SteamVr::Off);
  EXPECT_TRUE(probe.playing);  // read from the file even while the server is down
  EXPECT_FALSE(probe.trusted);

  table_.start("steam.exe");
  // With the server down, steam.exe alone stays Off until the launch flag is passed; it then
  // becomes Opening without SteamVR counting as seen.
  EXPECT_EQ(probe_streamer(pcvr(), PhoneOs::Ios, false, {}).steamvr, SteamVr::Off);
  probe = probe_streamer(pcvr(), PhoneOs::Ios, true, {});
  EXPECT_EQ(probe.steamvr, SteamVr::Opening);
  EXPECT_FALSE(probe.steamvr_seen);

  // The mixed-case name is still found as vrserver, and its pid comes back from the table.
  const auto pid = table_.start("VRServer.exe");
  probe = probe_streamer(pcvr(), PhoneOs::Ios, false, {});
  EXPECT_EQ(probe.steamvr, SteamVr::Opening);
  EXPECT_TRUE(probe.steamvr_seen);
  EXPECT_TRUE(probe.vrserver_found);
  EXPECT_EQ(probe.vrserver_pid, pid);
}

// Without a local app data folder there is no streamer folder. The probe then returns a default
// StreamerProbe, the post fails, and nothing is logged.
TEST_F(StreamerProbeTest, WithoutAStreamerFolderTheProbeIsEmpty) {
  local_set_ = false;
  EXPECT_EQ(probe_streamer(pcvr(), PhoneOs::Ios, true, "x"), StreamerProbe{});
  EXPECT_FALSE(post_to_streamer(pcvr(), PhoneOs::Ios, "/p", "{}", "x"));
  EXPECT_TRUE(logs_.records().empty());
}

}  // namespace
}  // namespace vexaro::pcvr::testing
