// Devices on the network that hold what the host keeps few of before pairing (unpaired
// connections, handshakes), from many addresses of their own or of one IPv6 /64: a
// paired phone and a new phone still get in. The host shows one code at a time, as the app runs it.
//
// Each test runs itself again inside a private network namespace whose `lo` carries the addresses.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "host_fixture.h"
#include "netns_child.h"
#include "vexa_phone/stalled_handshakes.h"

namespace vexa_remote_net::testing {
namespace {

std::string v4(int n) { return "127.0.0." + std::to_string(n); }
// The attackers' /64 (every address of it local), and addresses of other /64s for the phones.
std::string attacker(int n) { return fmt::format("fd00:1::{:x}", 0x100 + n); }
constexpr const char* kHostIp = "fd00:1::1";
constexpr const char* kPairedIp = "fd00:2::2";
constexpr const char* kNewIp = "fd00:3::3";

std::string network() {
  return with_ipv6_addresses({kHostIp, kPairedIp, kNewIp}) + " && " + with_any_address_of("fd00:1::/64");
}

class PoolsTest : public HostFixture {
 protected:
  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    config.one_code_on_show = true;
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

  // The paired phone `name` connects from `local_ip` while `stalled` goes on; true when its session
  // started.
  bool session_beside(vexa_phone::StalledHandshakes& stalled, const std::string& name, const std::string& host_ip,
                      const std::string& local_ip) {
    vexa_phone::ClientOptions options;
    auto identity = vexa_phone::load_or_create_phone_identity(phones_dir_.path() / name);
    EXPECT_TRUE(identity);
    options.certificate = *identity;
    options.local = *SocketAddress::parse(local_ip, 0);
    auto transport = vexa_phone::PhoneTransport::connect(io_, *SocketAddress::parse(host_ip, host_->port()), options);
    EXPECT_TRUE(transport) << transport.error();
    if (!transport) return false;
    auto& connection = (*transport)->connection();
    EXPECT_TRUE(run_until([&] {
      stalled.step();
      return connection.state() != ConnectionState::Handshaking;
    }));
    EXPECT_EQ(connection.state(), ConnectionState::Established) << connection.error_text();
    if (connection.state() != ConnectionState::Established) return false;
    phones_.push_back(std::make_unique<TestPhone>(TestPhone{std::move(*transport), nullptr, *identity}));
    enter_session(*phones_.back(), name);
    return next_displays(*phones_.back()).has_value();
  }

  // The host has read everything `phone` sent so far: the answer to a check sent after it came.
  bool heard(TestPhone& phone) {
    if (!await(phone.control->send(spake_message()))) return false;
    for (;;) {
      const auto answer = await(phone.control->next());
      if (!answer) return false;
      if (std::holds_alternative<hm::PairSpake>(*answer)) return true;
      if (const auto* failed = std::get_if<hm::PairFailed>(&*answer);
          failed != nullptr && failed->reason == wire::PairFailReason::OutOfOrder) {
        return true;
      }
    }
  }
};

TEST_F(PoolsTest, PhonesGetInWhileSixteenAddressesOfOneSlash64HoldUnpairedConnections) {
  if (!in_private_namespace(network())) return;
  start(config());
  ASSERT_TRUE(session_from("emparejado", kHostIp, kPairedIp));

  std::size_t answered = 0;
  for (int n = 0; n < 16; ++n) {
    for (std::size_t i = 0; i < host::kUnpairedPerAddress; ++i) {
      answered += hold_from(fmt::format("intruso-{}-{}", n, i), kHostIp, attacker(n)) ? 1 : 0;
    }
  }
  EXPECT_GT(answered, 0u);

  EXPECT_TRUE(session_from("emparejado", kHostIp, kPairedIp));
  EXPECT_TRUE(session_from("nuevo", kHostIp, kNewIp)) << "a new phone pairs with the code it is shown";
}

// Every unpaired place held by connections that asked to pair: a new phone that has not asked yet
// is not the one let go when yet another connection comes.
TEST_F(PoolsTest, ANewPhoneThatHasNotAskedYetKeepsItsPlaceWhileEveryoneElseHasAsked) {
  if (!in_private_namespace()) return;
  start(config());
  constexpr int kAddresses = static_cast<int>(host::kUnpairedTotal / host::kUnpairedPerAddress);
  std::vector<TestPhone*> asking;
  for (int n = 0; n < kAddresses; ++n) {
    for (std::size_t i = 0; i < host::kUnpairedPerAddress; ++i) {
      ASSERT_TRUE(hold_from(fmt::format("pide-{}-{}", n, i), v4(1), v4(10 + n)));
      asking.push_back(phones_.back().get());
      ASSERT_TRUE(await(asking.back()->control->send(pm::PairRequest{})));
    }
  }
  for (auto* phone : asking) ASSERT_TRUE(heard(*phone));

  ASSERT_TRUE(hold_from("nuevo", v4(1), v4(100)));
  TestPhone& newcomer = *phones_.back();
  ASSERT_TRUE(hold_from("otro", v4(1), v4(101)));
  EXPECT_TRUE(heard(newcomer)) << "the new phone was let go";
}

// A device on several addresses of a paired phone's own /64 spends the /64's handshakes: the phone
// still gets in from the address it connected from before.
TEST_F(PoolsTest, APairedPhoneGetsInFromItsAddressWhileOtherAddressesOfItsSlash64ChurnHandshakes) {
  if (!in_private_namespace(network())) return;
  start(config());
  const std::string own = attacker(0xff);
  ASSERT_TRUE(session_from("emparejado", kHostIp, own));

  std::vector<SocketAddress> sources;
  for (int n = 0; n < 5; ++n) sources.push_back(*SocketAddress::parse(attacker(n), 0));
  auto churn = vexa_phone::StalledHandshakes::open(*SocketAddress::parse(kHostIp, host_->port()), sources, 8, 100ms);
  ASSERT_TRUE(churn) << churn.error();
  // Far more validated handshakes than the /64 may start at once.
  ASSERT_TRUE(run_until([&] {
    (*churn)->step();
    return (*churn)->retries_answered() >= 400;
  }));
  for (int session = 0; session < 3; ++session) {
    EXPECT_TRUE(session_beside(**churn, "emparejado", kHostIp, own)) << session;
  }
}

TEST_F(PoolsTest, APairedPhoneGetsInWhileThirtyTwoAddressesOfOneSlash64StallHandshakes) {
  if (!in_private_namespace(network())) return;
  start(config());
  ASSERT_TRUE(session_from("emparejado", kHostIp, kPairedIp));

  std::vector<SocketAddress> sources;
  for (int n = 0; n < 32; ++n) sources.push_back(*SocketAddress::parse(attacker(n), 0));
  // Each reopened every second, well before the host gives up on a handshake (5 s): whenever a
  // place comes free, a staller's Initial is there to take it.
  auto stalled = vexa_phone::StalledHandshakes::open(*SocketAddress::parse(kHostIp, host_->port()), sources, 4, 1s);
  ASSERT_TRUE(stalled) << stalled.error();
  // Every handshake has been tried, and the host asked for Retries the stallers answered.
  ASSERT_TRUE(run_until([&] {
    (*stalled)->step();
    return (*stalled)->retries_answered() >= sources.size() * 2;
  }));
  EXPECT_TRUE(session_beside(**stalled, "emparejado", kHostIp, kPairedIp));
}

}  // namespace
}  // namespace vexa_remote_net::testing
