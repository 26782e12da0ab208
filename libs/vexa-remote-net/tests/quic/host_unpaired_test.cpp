// Connections of phones that never pair, as a hostile device on the network holds them, against a
// running host over QUIC on loopback: they are capped per address and in all, they cannot make the
// host read or keep what it has no use for, and paired phones and other addresses still get in.

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "vexa_phone/pairing_client.h"

namespace vexa_remote_net::testing {
namespace {

class HostUnpairedTest : public HostFixture {
 protected:
  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  // An unknown phone from `local_ip` that says Hello; its control is set when the host answered.
  TestPhone& hello_from(const std::string& name, const std::string& local_ip) {
    auto& phone = connect(name, true, "127.0.0.1", vexa_phone::phone_transport_settings(), local_ip);
    auto control = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello(name)));
    if (!control) return phone;
    EXPECT_FALSE((*control)->host_hello().paired);
    phone.control = std::move(*control);
    return phone;
  }

  static bool usable_by_phone(TestPhone& phone) {
    return phone.transport->connection().state() == ConnectionState::Established;
  }

  // A phone that pairs (when it must) and starts a session: its first display list came.
  bool session_from(const std::string& name, const std::string& local_ip) {
    auto& phone = connect(name, true, "127.0.0.1", vexa_phone::phone_transport_settings(), local_ip);
    enter_session(phone, name);
    return phone.control && next_displays(phone).has_value();
  }
};

TEST_F(HostUnpairedTest, UnpairedConnectionsAreCappedPerAddressAndInAllWithoutLockingOthersOut) {
  start(config());
  ASSERT_TRUE(session_from("emparejado", "127.0.0.2"));
  ASSERT_TRUE(await(phones_.back()->control->end_session()));

  for (std::size_t i = 0; i < host::kUnpairedPerAddress; ++i) {
    ASSERT_TRUE(hello_from("intruso-" + std::to_string(i), "127.0.0.2").control) << i;
  }
  auto& over = hello_from("intruso-de-mas", "127.0.0.2");
  EXPECT_TRUE(over.control) << "one more from that address takes the place of its oldest";
  const auto close = closed_by_host(*phones_[1]);
  EXPECT_EQ(close.kind, CloseInfo::Kind::Application);
  EXPECT_EQ(close.code, 0U);
  EXPECT_TRUE(usable_by_phone(over));

  // Another address still pairs, and the paired phone still gets in from the crowded address.
  EXPECT_TRUE(session_from("otro", "127.0.0.3"));
  EXPECT_TRUE(session_from("emparejado", "127.0.0.2"));

  // Up to the cap in all, from addresses of four connections each; then a new address takes the
  // place of the oldest of a holder of the most, and a paired phone gets in as well.
  std::size_t held = host::kUnpairedPerAddress;
  for (int address = 1; held < host::kUnpairedTotal; ++address) {
    for (std::size_t i = 0; i < host::kUnpairedPerAddress && held < host::kUnpairedTotal; ++i, ++held) {
      ASSERT_TRUE(hello_from(fmt::format("lleno-{}-{}", address, i), fmt::format("127.0.1.{}", address)).control)
          << held;
    }
  }
  EXPECT_TRUE(hello_from("fuera", "127.0.2.1").control);
  EXPECT_EQ(closed_by_host(*phones_[2]).kind, CloseInfo::Kind::Application) << "127.0.0.2's oldest";
  EXPECT_TRUE(session_from("emparejado", "127.0.2.1"));
}

TEST_F(HostUnpairedTest, APairedPhoneAndANewPhoneGetInWhileSixteenAddressesHoldEveryUnpairedPlace) {
  start(config());
  ASSERT_TRUE(session_from("emparejado", "127.0.0.2"));
  ASSERT_TRUE(await(phones_.back()->control->end_session()));
  // 16 addresses, 4 unknown phones each, that say Hello and then nothing: every unpaired place.
  for (int address = 1; address <= 16; ++address) {
    for (std::size_t i = 0; i < host::kUnpairedPerAddress; ++i) {
      ASSERT_TRUE(hello_from(fmt::format("intruso-{}-{}", address, i), fmt::format("127.0.1.{}", address)).control);
    }
  }
  EXPECT_TRUE(session_from("emparejado", "127.0.2.1"));
  EXPECT_TRUE(session_from("nuevo", "127.0.3.1")) << "a new phone pairs with the code it is shown";
  // It took the place of a holder of the most, the oldest of them.
  EXPECT_EQ(closed_by_host(*phones_[1]).kind, CloseInfo::Kind::Application);
}

TEST_F(HostUnpairedTest, AnUnknownPhoneThatNeverPairsIsLetGoAtThePairingDeadline) {
  host::HostTimings timings;
  timings.pairing_deadline = 300ms;
  start(config(), timings);
  auto& idle = hello_from("callado", "127.0.0.1");
  ASSERT_TRUE(idle.control);
  const auto close = closed_by_host(idle);
  EXPECT_EQ(close.kind, CloseInfo::Kind::Application);
  EXPECT_EQ(close.code, 0U);
  EXPECT_EQ(close.reason, "");
  EXPECT_TRUE(run_until([&] { return events_.last<he::PairingFailed>().has_value(); })) << "the prompt goes away";
}

TEST_F(HostUnpairedTest, StreamsAnUnpairedPhoneOpensBesideItsControlStreamAreRefused) {
  start(config());
  auto& phone = connect("nuevo");
  auto control = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("Nuevo")));
  ASSERT_TRUE(control) << control.error();
  phone.control = std::move(*control);
  auto& connection = phone.transport->connection();
  const Bytes bulk(64 * 1024, 0x5A);
  auto uni = connection.open_uni_stream();
  auto bidi = connection.open_bidi_stream();
  ASSERT_TRUE(uni && bidi);
  ASSERT_TRUE(connection.write(*uni, bulk));
  ASSERT_TRUE(connection.write(*bidi, bulk));
  ASSERT_TRUE(run_until([&] {
    return connection.stop_code(*uni) && connection.stop_code(*bidi) &&
           connection.read_state(*bidi) == StreamReadState::Reset;
  }));

  // The control stream goes on: the phone pairs and its session starts.
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
  ASSERT_TRUE(await(phone.control->pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get())));
  ASSERT_TRUE(await(phone.control->send(pm::Start{3})));
  EXPECT_TRUE(next_displays(phone));
}

TEST_F(HostUnpairedTest, AnUnpairedPhoneThatMakesTheHostHoldTooMuchIsLetGo) {
  start(config());
  // The phone takes in little of what the host sends and never reads it, while it keeps asking
  // for answers: they pile up on the host.
  auto settings = vexa_phone::phone_transport_settings();
  settings.stream_window = 4096;
  settings.connection_window = 8192;
  auto& phone = connect("glotón", true, "127.0.0.1", settings);
  auto control = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("Glotón")));
  ASSERT_TRUE(control) << control.error();
  Bytes asks;
  const Bytes one = wire::frame_phone_message(pm::PairSpake{});  // answered PairFailed {2}: no attempt
  for (int i = 0; i < 100000; ++i) asks.insert(asks.end(), one.begin(), one.end());
  ASSERT_TRUE(phone.transport->connection().write((*control)->stream_id(), asks));
  const auto close = closed_by_host(phone);
  EXPECT_EQ(close.kind, CloseInfo::Kind::Application);
  EXPECT_EQ(close.code, 0U);
  // The next phone is served as usual.
  EXPECT_TRUE(session_from("siguiente", "127.0.0.1"));
}

}  // namespace
}  // namespace vexa_remote_net::testing
