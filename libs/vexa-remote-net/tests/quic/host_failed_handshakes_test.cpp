// Failed handshakes against a running host over QUIC on loopback: the log tells them in one line
// per window with their count, not one line each, so that a flood of them cannot push the log's
// history out.
#include <gtest/gtest.h>

#include <regex>

#include "host_fixture.h"
#include "vexa/base/log.h"

namespace vexa_remote_net::testing {
namespace {

constexpr int kFailures = 6;

using HostFailedHandshakesTest = HostFixture;

TEST_F(HostFailedHandshakesTest, FailedHandshakesAreSummedIntoOneLogLine) {
  auto& sink = capture_log(vexa::log::Level::Info);
  start(config());
  // Phones that offer only another application protocol: the host refuses their handshakes.
  std::vector<std::unique_ptr<vexa_phone::PhoneTransport>> refused;
  for (int i = 0; i < kFailures; ++i) {
    vexa_phone::ClientOptions options;
    options.alpn = {"otro/1"};
    auto transport =
        vexa_phone::PhoneTransport::connect(io_, *SocketAddress::parse("127.0.0.1", host_->port()), options);
    ASSERT_TRUE(transport) << transport.error();
    auto& connection = (*transport)->connection();
    ASSERT_TRUE(run_until([&] { return connection.state() != ConnectionState::Handshaking; }));
    ASSERT_NE(connection.state(), ConnectionState::Established);
    refused.push_back(std::move(*transport));
  }
  // A session after them: the host has dealt with every failure before it.
  auto& phone = connect("emparejado");
  enter_session(phone, "emparejado");
  ASSERT_TRUE(next_displays(phone));
  stop_host();

  int lines = 0;
  int told = 0;
  const std::regex summed(R"(\((\d+) en los últimos 10 s\)$)");
  for (const auto& record : sink.records()) {
    if (record.message.rfind("conexión fallida: ", 0) != 0) continue;
    ++lines;
    std::smatch count;
    told += std::regex_search(record.message, count, summed) ? std::stoi(count[1]) : 1;
  }
  EXPECT_EQ(told, kFailures) << "every failure is told";
  EXPECT_LT(lines, kFailures) << "not one line each";
}

}  // namespace
}  // namespace vexa_remote_net::testing
