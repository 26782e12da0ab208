#include "updater/http.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/updater_fixture.h"

namespace vexaro::updater {
namespace {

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
  EXPECT_EQ(check_address("http://updates.vexaro.invalid/x").error(),
            "the update address must use HTTPS: http://updates.vexaro.invalid/x");
}

constexpr HttpLimits kLimits{std::uint64_t{1} << 20, std::chrono::minutes(1)};

// Counts what arrives, for a test that waits for the first bytes.
class CountingBody final : public HttpBody {
 public:
  vexa::Status append(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    received_ += bytes.size();
    changed_.notify_all();
    return {};
  }
  [[nodiscard]] std::uint64_t received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void wait_for_bytes(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return received_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t received_ = 0;
};

TEST(UpdaterHttp, ReadsTheWholeBodyWithTheAskedType) {
  testing::FeedServer server;
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.serve("/installer.exe", {200, body, ""});
  TextBody got;
  const auto status = http_get(server.url("/installer.exe"), "application/octet-stream", kLimits, got, {});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(got.text, body);
  EXPECT_EQ(server.accept("/installer.exe"), "application/octet-stream");
}

TEST(UpdaterHttp, FollowsNoRedirectToPlainHttp) {
  testing::FeedServer server;
  server.serve("/latest.json", {302, "", server.url("/elsewhere.json")});
  server.serve("/elsewhere.json", {200, "{}", ""});
  TextBody got;
  EXPECT_FALSE(http_get(server.url("/latest.json"), "application/json", kLimits, got, {}));
  EXPECT_EQ(server.hits("/elsewhere.json"), 0);
}

TEST(UpdaterHttp, AStopEndsTheRequest) {
  testing::FeedServer server;
  server.serve("/latest.json", {200, "{}", ""});
  std::stop_source stop;
  stop.request_stop();
  TextBody got;
  EXPECT_FALSE(http_get(server.url("/latest.json"), "application/json", kLimits, got, stop.get_token()));
}

// However the server tells a body's length, no more than the limit reaches the body, and a body
// over the limit ends the request without being read to its end.
TEST(UpdaterHttp, ABodyOverTheLimitEndsTheRequest) {
  constexpr std::uint64_t kLimit = kLimits.max_body;
  constexpr std::uint64_t kHuge = std::uint64_t{64} << 20;
  struct Row {
    std::string_view name;
    testing::FeedServer::Stream stream;
    std::optional<std::uint64_t> read;  // the bytes read in a request that succeeds; none: refused
  };
  const Row rows[] = {
      {"announced over the limit", {kHuge, kHuge, false}, std::nullopt},
      {"no length, over the limit", {kHuge, std::nullopt, false}, std::nullopt},
      {"announced one byte over", {kLimit + 1, kLimit + 1, false}, std::nullopt},
      {"announced at the limit", {kLimit, kLimit, false}, kLimit},
      {"no length, at the limit", {kLimit, std::nullopt, false}, kLimit},
      {"longer than it announces", {kHuge, 1000, false}, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FeedServer server;
    server.serve("/x.exe", {200, "", "", row.stream});
    CountingBody body;
    const auto status = http_get(server.url("/x.exe"), "application/octet-stream", kLimits, body, {});
    if (row.read) {
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(*status, 200);
      EXPECT_EQ(body.received(), *row.read);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(),
                fmt::format("the answer from {} is over the limit of {} bytes", server.url("/x.exe"), kLimit));
      // A length announced over the limit is refused before any of the body is taken.
      EXPECT_LE(body.received(), row.stream.announced ? 0 : kLimit);
      // Whatever the connection's buffers took in, the client left long before the end.
      EXPECT_LT(server.sent("/x.exe"), kHuge / 2);
    }
  }
}

// An error status's body is not what the caller needs: it is never read.
TEST(UpdaterHttp, AnErrorStatusIsGivenWithoutReadingItsBody) {
  constexpr std::uint64_t kHuge = std::uint64_t{64} << 20;
  for (const auto& announced : {std::optional<std::uint64_t>(kHuge), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(announced ? "announced" : "no length");
    testing::FeedServer server;
    server.serve("/x.exe", {500, "", "", testing::FeedServer::Stream{kHuge, announced, false}});
    CountingBody body;
    const auto status = http_get(server.url("/x.exe"), "application/octet-stream", kLimits, body, {});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 500);
    EXPECT_EQ(body.received(), 0u);
    EXPECT_LT(server.sent("/x.exe"), kHuge / 2);
  }
}

// A server that sends a byte now and then would hold the request for ever; the whole transfer's
// limit ends it.
TEST(UpdaterHttp, ATransferOverItsTimeLimitEnds) {
  testing::FeedServer server;
  // 20 s of bytes, unless the client leaves first.
  server.serve("/x.exe", {200, "", "", testing::FeedServer::Stream{2000, std::nullopt, true}});
  CountingBody body;
  const HttpLimits limits{kLimits.max_body, std::chrono::milliseconds(300)};
  const auto status = http_get(server.url("/x.exe"), "application/octet-stream", limits, body, {});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error(), ::testing::HasSubstr("timed out"));
  EXPECT_LT(server.sent("/x.exe"), 2000u);
}

// A stop while the body arrives ends the request.
TEST(UpdaterHttp, AStopDuringTheBodyEndsTheRequest) {
  testing::FeedServer server;
  server.serve("/x.exe", {200, "", "", testing::FeedServer::Stream{2000, std::nullopt, true}});
  CountingBody body;
  std::stop_source stop;
  std::optional<vexa::Result<long>> status;
  std::thread request([&] {
    status = http_get(server.url("/x.exe"), "application/octet-stream", kLimits, body, stop.get_token());
  });
  body.wait_for_bytes(1);
  stop.request_stop();
  request.join();
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  EXPECT_LT(server.sent("/x.exe"), 2000u);
}

}  // namespace
}  // namespace vexaro::updater
