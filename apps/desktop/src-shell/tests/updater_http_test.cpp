/*
 * Checks the updater's HTTP layer against a local FeedServer. check_address decides which update
 * addresses are accepted. http_get must return the whole body and send the asked type as Accept.
 * It must also refuse a redirect to plain HTTP and give up once a stop is requested. Each request
 * test builds its own server, so hit counts start at zero.
 */
#include "updater_http.h"

#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "updater_fixture.h"

namespace vexaro::updater {
namespace {

// Plain http is accepted only for a literal loopback address, 127.x.x.x or [::1]. "localhost" is a
// name, and "127.0.0.1.example.com" only begins like a loopback address, so both are refused.
TEST(UpdaterHttp, PlainHttpOnlyToALoopbackAddress) {
  struct Row {
    std::string_view url;
    bool allowed;
  };
  constexpr Row kRows[] = {
      {"https://updates.vexaro.invalid/desktop/latest.json", true},
      {"https://203.0.113.9/desktop/latest.json", true},
      {"http://127.0.0.1:8080/desktop/latest.json", true},
      {"http://127.45.6.7/latest.json", true},
      {"http://[::1]:9000/latest.json", true},
      {"http://localhost/latest.json", false},
      {"http://updates.vexaro.invalid/desktop/latest.json", false},
      {"http://10.0.0.1/latest.json", false},
      {"http://128.0.0.1/latest.json", false},
      {"http://127.0.0.1.example.com/latest.json", false},
      {"http://[::2]/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1/latest.json", false},
      {"", false},
  };
  for (const Row& row : kRows) EXPECT_EQ(bool(check_address(row.url)), row.allowed) << row.url;
  // Only this refusal's message is pinned. The other rows check just acceptance.
  EXPECT_EQ(check_address("http://updates.vexaro.invalid/x").error(),
            "the update address must use HTTPS: http://updates.vexaro.invalid/x");
}

TEST(UpdaterHttp, ReadsTheWholeBodyWithTheAskedType) {
  testing::FeedServer server;
  // The 300000 bytes, byte i being i*7 cut to a char, include zeros. A reader that stopped at a
  // NUL or at the first chunk would fail the compare.
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.serve("/installer.exe", {200, body, ""});
  const auto got = http_get(server.url("/installer.exe"), "application/octet-stream", {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), body);
  // accept() reports the Accept header the request carried.
  EXPECT_EQ(server.accept("/installer.exe"), "application/octet-stream");
}

TEST(UpdaterHttp, FollowsNoRedirectToPlainHttp) {
  testing::FeedServer server;
  // The target is the same loopback server over plain http, which check_address would accept. A
  // hit count of zero shows the second request was never made.
  server.serve("/latest.json", {302, "", server.url("/elsewhere.json")});
  server.serve("/elsewhere.json", {200, "{}", ""});
  const auto got = http_get(server.url("/latest.json"), "application/json", {});
  EXPECT_FALSE(got);
  EXPECT_EQ(server.hits("/elsewhere.json"), 0);
}

TEST(UpdaterHttp, AStopEndsTheRequest) {
  testing::FeedServer server;
  server.serve("/latest.json", {200, "{}", ""});
  std::stop_source stop;
  // Stopping before the call makes http_get fail even though the server would answer.
  stop.request_stop();
  EXPECT_FALSE(http_get(server.url("/latest.json"), "application/json", stop.get_token()));
}

}  // namespace
}  // namespace vexaro::updater
