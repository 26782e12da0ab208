// Devices on the network that hold what the host keeps few of before pairing (unpaired
// connections, handshakes), from many addresses of their own or of one IPv6 /64: a paired phone
// and a new phone from elsewhere still get in.
//
// The test runs itself again inside a private network namespace whose `lo` carries the addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "host_fixture.h"
#include "vexa_phone/stalled_handshakes.h"

namespace vexa_remote_net::testing {
namespace {

constexpr const char* kChildFlag = "VEXA_NETNS_CHILD";
constexpr int kHolders = 16;
constexpr int kStallers = 32;

// The holders' and stallers' /64, and two addresses of other /64s for the phones.
std::string attacker(int n) { return fmt::format("fd00:1::{:x}", 0x100 + n); }
constexpr const char* kHostIp = "fd00:1::1";
constexpr const char* kPairedIp = "fd00:2::2";
constexpr const char* kNewIp = "fd00:3::3";

class PoolsTest : public HostFixture {
 protected:
  // True when this process is the one inside the namespace; otherwise runs that one and checks it.
  static bool in_namespace(const std::string& filter) {
    if (std::getenv(kChildFlag) != nullptr) return true;
    std::string addresses = fmt::format("ip addr add {}/64 dev lo nodad && ", kHostIp);
    for (int n = 0; n < kStallers; ++n) addresses += fmt::format("ip addr add {}/64 dev lo nodad && ", attacker(n));
    addresses += fmt::format("ip addr add {}/64 dev lo nodad && ip addr add {}/64 dev lo nodad && ", kPairedIp, kNewIp);
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "unshare --net sh -c 'ip link set lo up && " + addresses + "exec env " +
                                std::string(kChildFlag) + "=1 \"$0\" --gtest_filter=" + filter + "' " + self;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return false;
  }

  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  // An unknown phone that says Hello and then nothing; true when the host answered it.
  bool hold_from(const std::string& name, const std::string& host_ip, const std::string& local_ip) {
    auto& phone = connect(name, true, host_ip, vexa_phone::phone_transport_settings(), local_ip);
    auto control = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello(name)));
    if (!control) return false;
    phone.control = std::move(*control);
    return true;
  }

  // A phone that pairs when it must and starts a session: its first display list came.
  bool session_from(const std::string& name, const std::string& host_ip, const std::string& local_ip) {
    auto& phone = connect(name, true, host_ip, vexa_phone::phone_transport_settings(), local_ip);
    if (phone.transport->connection().state() != ConnectionState::Established) return false;
    enter_session(phone, name);
    const bool started = phone.control && next_displays(phone).has_value();
    if (started) (void)await(phone.control->end_session());
    return started;
  }
};

TEST_F(PoolsTest, PhonesGetInWhileSixteenAddressesOfOneSlash64HoldUnpairedConnections) {
  if (!in_namespace("PoolsTest.PhonesGetInWhileSixteenAddressesOfOneSlash64HoldUnpairedConnections")) return;
  start(config());
  ASSERT_TRUE(session_from("emparejado", kHostIp, kPairedIp));

  std::size_t answered = 0;
  for (int n = 0; n < kHolders; ++n) {
    for (std::size_t i = 0; i < host::kUnpairedPerAddress; ++i) {
      answered += hold_from(fmt::format("intruso-{}-{}", n, i), kHostIp, attacker(n)) ? 1 : 0;
    }
  }
  EXPECT_GT(answered, 0u);

  EXPECT_TRUE(session_from("emparejado", kHostIp, kPairedIp));
  EXPECT_TRUE(session_from("nuevo", kHostIp, kNewIp)) << "a new phone pairs with the code it is shown";
}

TEST_F(PoolsTest, APairedPhoneGetsInWhileThirtyTwoAddressesOfOneSlash64StallHandshakes) {
  if (!in_namespace("PoolsTest.APairedPhoneGetsInWhileThirtyTwoAddressesOfOneSlash64StallHandshakes")) return;
  start(config());
  ASSERT_TRUE(session_from("emparejado", kHostIp, kPairedIp));

  std::vector<SocketAddress> sources;
  for (int n = 0; n < kStallers; ++n) sources.push_back(*SocketAddress::parse(attacker(n), 0));
  // Each reopened every second, well before the host gives up on a handshake (5 s): whenever a
  // place comes free, a staller's Initial is there to take it.
  auto stalled = vexa_phone::StalledHandshakes::open(*SocketAddress::parse(kHostIp, host_->port()), sources, 4, 1s);
  ASSERT_TRUE(stalled) << stalled.error();
  // Every handshake has been tried, and the host asked for Retries the stallers answered.
  ASSERT_TRUE(run_until([&] {
    (*stalled)->step();
    return (*stalled)->retries_answered() >= sources.size() * 2;
  }));

  vexa_phone::ClientOptions options;
  auto identity = vexa_phone::load_or_create_phone_identity(phones_dir_.path() / "emparejado");
  ASSERT_TRUE(identity);
  options.certificate = *identity;
  options.local = *SocketAddress::parse(kPairedIp, 0);
  auto transport = vexa_phone::PhoneTransport::connect(io_, *SocketAddress::parse(kHostIp, host_->port()), options);
  ASSERT_TRUE(transport) << transport.error();
  auto& connection = (*transport)->connection();
  // The stallers go on while the phone's handshake runs.
  ASSERT_TRUE(run_until([&] {
    (*stalled)->step();
    return connection.state() != ConnectionState::Handshaking;
  }));
  ASSERT_EQ(connection.state(), ConnectionState::Established) << connection.error_text();
  phones_.push_back(std::make_unique<TestPhone>(TestPhone{std::move(*transport), nullptr, *identity}));
  enter_session(*phones_.back(), "emparejado");
  EXPECT_TRUE(next_displays(*phones_.back()).has_value());
}

}  // namespace
}  // namespace vexa_remote_net::testing
