#include <gtest/gtest.h>

#include "host_fixture.h"
#include "vexa_remote_net/fingerprint.h"
#include "vexa_remote_net/framed.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/phones.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"

namespace vexa_remote_net::testing {
namespace {

struct Misbehaviour;

class HostTest : public HostFixture {
 protected:
  void expect_let_go(const std::vector<Misbehaviour>& cases, std::size_t hellos);
};

constexpr std::size_t kPairingIdle = 0, kPairingCode = 1, kPairingFailed = 2, kPaired = 3, kPhoneConnected = 4,
                      kPcvrRequest = 5, kMocapStarted = 6, kPhoneDisconnected = 7;

TEST_F(HostTest, NewPhonePairsWithTheReportedCodeThenComesBackAsAKnownPhone) {
  auto config = this->config();
  config.host_name = "Sobremesa";
  start(config);

  // The first report names the bound port and the certificate kept in the data folder.
  const auto idle = events_.last<he::PairingIdle>();
  ASSERT_TRUE(idle);
  EXPECT_NE(host_->port(), 0);
  EXPECT_EQ(idle->port, host_->port());
  const auto identity = load_or_create_identity(data_.path());
  ASSERT_TRUE(identity);
  EXPECT_EQ(idle->fingerprint, fingerprint_text(certificate_fingerprint(identity->cert)));

  auto& first = connect("pixel");
  enter_session(first, "Pixel 8", 2);
  const auto& hello = first.control->host_hello();
  EXPECT_EQ(hello.version, 5);
  EXPECT_EQ(hello.name, "Sobremesa");
  EXPECT_EQ(hello.os, wire::Os::Windows);
  EXPECT_FALSE(hello.paired);
  EXPECT_TRUE(hello.virtual_displays);

  const auto displays = next_displays(first);
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->displays.size(), 1U);
  EXPECT_EQ(displays->displays[0].width, 1920U);
  EXPECT_EQ(displays->displays[0].kind, wire::DisplayKind::Physical);
  EXPECT_TRUE(displays->room);

  const auto connected = events_.last<he::PhoneConnected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->phone_name, "Pixel 8");
  EXPECT_EQ(connected->monitor_limit, 2U);
  EXPECT_EQ(connected->ip, "127.0.0.1");
  EXPECT_EQ(connected->platform, wire::PhoneOs::Android);

  const auto reason = await(first.control->end_session());
  ASSERT_TRUE(reason) << reason.error();
  EXPECT_EQ(*reason, wire::EndReason::Ended);
  const auto close = closed_by_host(first);
  EXPECT_EQ(close.code, 0U);
  EXPECT_EQ(close.reason, "bye");
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));

  // Same certificate, new connection: no pairing this time.
  auto& again = connect("pixel");
  enter_session(again, "Pixel 8", 2);
  EXPECT_TRUE(again.control->host_hello().paired);
  ASSERT_TRUE(next_displays(again));
  ASSERT_TRUE(await(again.control->end_session()));
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 2; }));

  EXPECT_EQ(events_.kinds(), (std::vector<std::size_t>{kPairingIdle, kPairingCode, kPaired, kPairingFailed,
                                                        kPhoneConnected, kPhoneDisconnected, kPhoneConnected,
                                                        kPhoneDisconnected}));
  const auto listed = phones::list_phones(data_.path());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].name, "Pixel 8");
}

// A damaged identity is replaced by a new one, and the phones paired with the old one pair again:
// their list is kept aside as damaged, the log names the copy, and a known phone's session is
// refused until it has paired anew.
TEST_F(HostTest, PhonesPairedBeforeANewIdentityPairAgain) {
  start(config());
  const std::string old_fingerprint = events_.last<he::PairingIdle>()->fingerprint;
  auto& first = connect("pixel");
  enter_session(first, "Pixel 8");
  ASSERT_TRUE(next_displays(first));
  ASSERT_EQ(phones::list_phones(data_.path()).size(), 1U);
  const auto list = data_.path() / phones::kFileName;
  const auto stored = vexa::read_file(list);
  ASSERT_TRUE(stored) << stored.error();
  stop_host();

  ASSERT_TRUE(vexa::write_file_atomic(data_.path() / kCertificateFile, "no es un certificado"));
  auto& logs = capture_log();
  start(config());
  EXPECT_NE(events_.last<he::PairingIdle>()->fingerprint, old_fingerprint);

  auto& again = connect("pixel");
  auto control = open_control(again, "Pixel 8");
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->host_hello().paired);
  ASSERT_TRUE(await(control->send(pm::Start{3})));
  const auto refusal = await(control->refusal());
  ASSERT_TRUE(refusal) << refusal.error();
  EXPECT_EQ(*refusal, wire::EndReason::NotPaired);
  EXPECT_TRUE(phones::list_phones(data_.path()).empty());

  const auto kept = vexa::damaged_sibling(list);
  EXPECT_EQ(vexa::read_file(kept).value_or("<missing>"), *stored);
  const auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const vexa::log::Record& record) {
    return record.message.starts_with(list.string() + " ") && record.message.ends_with(" " + kept.string());
  })) << "no log line names " << kept;

  // The phone pairs with the new identity and gets its session.
  auto& paired = connect("pixel");
  enter_session(paired, "Pixel 8");
  EXPECT_FALSE(paired.control->host_hello().paired);
  EXPECT_TRUE(next_displays(paired));
  EXPECT_EQ(phones::list_phones(data_.path()).size(), 1U);
}

TEST_F(HostTest, SecondHostOnTheSamePortFailsWithThePortInTheText) {
  start(config());
  auto config = this->config();
  config.port = host_->port();
  auto second = host::start_host(config, platform_, [](host::HostEvent) {}, clock_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with(fmt::format("no se pudo abrir el puerto {}: ", host_->port())))
      << second.error();
}

// How a phone misbehaves before its session, and what it gets for it.
struct Misbehaviour {
  const char* name;
  std::function<void(vexa_phone::PhoneTransport&, std::int64_t stream)> act;  // stream -1: open none
  bool opens_stream;
  std::optional<wire::EndReason> refusal;  // none: let go without a word
};

// Each case's phone, from an address of its own, misbehaves beside a phone in session: the host
// lets it go, with the case's refusal or without a word, and goes on serving the phone in session.
// The cases run side by side, so that those that wait for a deadline wait for it together.
// `hellos`: how many of the cases got the host's Hello.
void HostTest::expect_let_go(const std::vector<Misbehaviour>& cases, std::size_t hellos) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);

  auto& good = connect("good");
  enter_session(good, "Bueno");
  ASSERT_TRUE(next_displays(good));

  std::vector<std::pair<TestPhone*, std::int64_t>> bad;  // each case's phone and stream (-1: none)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = fmt::format("127.0.0.{}", 2 + bad.size());
    auto& phone = connect(c.name, true, "127.0.0.1", vexa_phone::phone_transport_settings(), local);
    ASSERT_EQ(phone.transport->connection().state(), ConnectionState::Established);
    std::int64_t stream = -1;
    if (c.opens_stream) {
      auto opened = phone.transport->connection().open_bidi_stream();
      ASSERT_TRUE(opened);
      stream = *opened;
    }
    c.act(*phone.transport, stream);
    bad.emplace_back(&phone, stream);
  }
  std::uint64_t pings = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& [phone, stream] = bad[i];
    SCOPED_TRACE(c.name);
    const auto close = closed_by_host(*phone);
    EXPECT_EQ(close.kind, CloseInfo::Kind::Application);
    EXPECT_EQ(close.code, 0U);
    EXPECT_EQ(close.reason, "");
    if (stream >= 0) {
      vexa_remote_net::QuicRecvStream in(phone->transport->shared_connection(), stream);
      const auto answer = await(vexa_phone::next_host_message(in));
      if (c.refusal) {
        ASSERT_TRUE(answer);
        ASSERT_TRUE(std::holds_alternative<hm::Refuse>(*answer));
        EXPECT_EQ(std::get<hm::Refuse>(*answer).reason, *c.refusal);
      } else {
        EXPECT_FALSE(answer);
      }
    }
    // The phone in session is still served.
    ASSERT_TRUE(await(good.control->send(pm::Ping{++pings})));
    const auto pong = await(good.control->next_of<hm::Pong>());
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->value, pings);
  }
  // The good phone's pairing, and each one that got the host's Hello, ended as a pairing phase.
  EXPECT_TRUE(run_until([&] { return events_.count(kPairingFailed) == 1 + hellos; }));
  EXPECT_EQ(events_.count(kPhoneDisconnected), 0U);
}

// What the phone sends ends it, long before any of the host's deadlines.
TEST_F(HostTest, MisbehavingPhonesAreRefusedOrDroppedWhileAnotherPhoneIsServed) {
  const auto write = [](vexa_phone::PhoneTransport& phone, std::int64_t stream, const Bytes& bytes) {
    ASSERT_TRUE(phone.connection().write(stream, bytes));
  };
  auto old = vexa_phone::test_phone_hello("Viejo");
  old.version = 4;
  const Bytes hello = wire::frame_phone_message(vexa_phone::test_phone_hello("Nuevo"));
  const Bytes long_hello = wire::frame_phone_message(vexa_phone::test_phone_hello(std::string(5000, 'x')));
  // The length of a frame longer than any pairing message, and a start of its body.
  const Bytes long_frame{0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00};
  const std::vector<Misbehaviour> cases = {
      {"garbage: a frame longer than any the host reads",
       [&](auto& phone, auto stream) { write(phone, stream, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}); }, true,
       std::nullopt},
      {"a first message that is not Hello",
       [&](auto& phone, auto stream) { write(phone, stream, wire::frame_phone_message(pm::Ping{7})); }, true,
       std::nullopt},
      {"an old version", [&](auto& phone, auto stream) { write(phone, stream, wire::frame_phone_message(old)); },
       true, wire::EndReason::OldVersion},
      {"a Hello longer than any phone's", [&](auto& phone, auto stream) { write(phone, stream, long_hello); }, true,
       std::nullopt},
      {"after Hello, a frame longer than any pairing message",
       [&](auto& phone, auto stream) {
         write(phone, stream, hello);
         // Once the host answered, the frame meets the pairing phase's bound, not the Hello's.
         vexa_remote_net::QuicRecvStream in(phone.shared_connection(), stream);
         const auto answer = await(vexa_phone::next_host_message(in));
         ASSERT_TRUE(answer && std::holds_alternative<hm::Hello>(*answer));
         write(phone, stream, long_frame);
       },
       true, std::nullopt},
  };
  expect_let_go(cases, 1);
}

// A phone that keeps quiet is let go at the deadline it misses. The host's own deadlines (10 s),
// which no busy machine's stall makes the phone in session miss.
TEST_F(HostTest, SilentPhonesAreLetGoAtTheirDeadlinesWhileAnotherPhoneIsServed) {
  const std::vector<Misbehaviour> cases = {
      {"undecodable frames, then silence",
       [](auto& phone, auto stream) {
         ASSERT_TRUE(phone.connection().write(stream, Bytes{3, 0, 0, 0, 0xEE, 0xEE, 0xEE}));
       },
       true, std::nullopt},
      {"a stream and nothing on it", [](auto&, auto) {}, true, std::nullopt},
      {"no stream at all", [](auto&, auto) {}, false, std::nullopt},
  };
  expect_let_go(cases, 0);
}

TEST_F(HostTest, NewerPhoneVersionIsAnsweredWithThisVersion) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  auto& phone = connect("nuevo");
  auto hello = vexa_phone::test_phone_hello("Nuevo");
  hello.version = 6;
  auto control = await(vexa_phone::PhoneControl::open(*phone.transport, hello));
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ((*control)->host_hello().version, 5);
  EXPECT_FALSE((*control)->host_hello().paired);
}

TEST_F(HostTest, PhoneWithoutCertificateNeverGetsPastTheHandshake) {
  start(config());
  auto& phone = connect("sin", /*certificate=*/false);
  const auto close = closed_by_host(phone);
  EXPECT_EQ(close.kind, CloseInfo::Kind::Transport);
  EXPECT_EQ(close.code, 0x100U + 116U);  // TLS alert certificate_required
  EXPECT_EQ(events_.kinds(), std::vector<std::size_t>{kPairingIdle});
}

TEST_F(HostTest, KnownPhoneMessagesBeforeStart) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");

  // PC VR request: reported, answered Refuse {0}, no desktop session.
  auto& pcvr = connect("vr");
  auto control = await(vexa_phone::PhoneControl::open(*pcvr.transport, vexa_phone::test_phone_hello("Quest")));
  ASSERT_TRUE(control) << control.error();
  ASSERT_TRUE(await((*control)->pair_if_needed(pcvr.identity, code, vexa_remote::SystemRandom::get())));
  ASSERT_TRUE(await((*control)->send(pm::PcvrStart{"ALVR"})));
  const auto refusal = await((*control)->refusal());
  ASSERT_TRUE(refusal) << refusal.error();
  EXPECT_EQ(*refusal, wire::EndReason::Ended);
  const auto request = events_.last<he::PcvrRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->phone_name, "Quest");
  EXPECT_EQ(request->client_name, "ALVR");
  EXPECT_EQ(request->ip, "127.0.0.1");
  EXPECT_EQ(request->platform, wire::PhoneOs::Android);

  // A Ping before Start: let go without an answer.
  auto& early = connect("vr");
  auto second = await(vexa_phone::PhoneControl::open(*early.transport, vexa_phone::test_phone_hello("Quest")));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->host_hello().paired);
  ASSERT_TRUE(await((*second)->send(pm::Ping{1})));
  EXPECT_FALSE(await((*second)->next()));
  EXPECT_EQ(closed_by_host(early).reason, "");
  EXPECT_EQ(events_.count(kPhoneConnected), 0U);
  EXPECT_EQ(events_.count(kPcvrRequest), 1U);
}

TEST_F(HostTest, MotionCaptureLinkCarriesDataBothWaysUntilTheOwnerLetsGo) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  auto& phone = connect("mocap");
  auto opened = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("Pixel")));
  ASSERT_TRUE(opened) << opened.error();
  auto& control = **opened;
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
  ASSERT_TRUE(await(control.pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get())));
  ASSERT_TRUE(await(control.send(pm::MocapStart{})));
  ASSERT_TRUE(run_until([&] { return events_.last<he::MocapStarted>().has_value(); }));
  const auto started = *events_.last<he::MocapStarted>();
  EXPECT_EQ(started.phone_name, "Pixel");
  const auto link = started.link;
  ASSERT_TRUE(link->alive());

  // Phone to owner: MocapData on the stream and raw datagrams.
  ASSERT_TRUE(await(control.send(pm::MocapData{{1, 2, 3}})));
  ASSERT_TRUE(phone.transport->connection().send_datagram(Bytes{9, 8}));
  std::vector<Bytes> received;
  ASSERT_TRUE(run_until([&] {
    if (auto bytes = link->receive(0ms)) received.push_back(*bytes);
    return received.size() == 2;
  }));
  EXPECT_TRUE(std::find(received.begin(), received.end(), Bytes{1, 2, 3}) != received.end());
  EXPECT_TRUE(std::find(received.begin(), received.end(), Bytes{9, 8}) != received.end());

  // Owner to phone: a stream item, and a datagram too large to go as one, which comes on the stream.
  ASSERT_TRUE(link->send({0, {4, 5}}));
  ASSERT_TRUE(link->send({1, Bytes(5000, 7)}));
  const auto first = await(control.next_of<hm::MocapData>());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, (Bytes{4, 5}));
  const auto second = await(control.next_of<hm::MocapData>());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.size(), 5000U);

  link->close_sending();
  const auto refusal = await(control.refusal());
  ASSERT_TRUE(refusal) << refusal.error();
  EXPECT_EQ(*refusal, wire::EndReason::Ended);
  EXPECT_EQ(closed_by_host(phone).reason, "bye");
  EXPECT_FALSE(link->alive());
  EXPECT_FALSE(link->send({0, {1}}));
}

// A phone that sends faster than the owner takes: the host holds a bounded number of its messages
// and bytes, the earliest ones, and drops what comes on top.
TEST_F(HostTest, MotionCaptureMessagesTheOwnerHasNotTakenAreBounded) {
  struct Case {
    const char* what;
    std::size_t messages;
    std::size_t size;  // bytes of each
    std::size_t kept;
  };
  const Case cases[] = {
      {"many small messages", host::kMocapHeldMessages + 40, 8, host::kMocapHeldMessages},
      {"large messages", 24, 64 * 1024, host::kMocapHeldBytes / (64 * 1024)},
  };
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& phone = connect(c.what);
    auto opened = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("Pixel")));
    ASSERT_TRUE(opened) << opened.error();
    auto& control = **opened;
    const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
    ASSERT_TRUE(await(control.pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get())));
    const auto before = events_.count(kMocapStarted);
    ASSERT_TRUE(await(control.send(pm::MocapStart{})));
    ASSERT_TRUE(run_until([&] { return events_.count(kMocapStarted) == before + 1; }));
    const auto link = events_.last<he::MocapStarted>()->link;

    // The owner takes nothing until the phone has said all and ended.
    for (std::size_t i = 0; i < c.messages; ++i) {
      Bytes data(c.size, 0);
      data[0] = static_cast<std::uint8_t>(i);
      data[1] = static_cast<std::uint8_t>(i >> 8);
      ASSERT_TRUE(await(control.send(pm::MocapData{std::move(data)})));
    }
    ASSERT_TRUE(await(control.send(pm::End{})));
    ASSERT_TRUE(run_until([&] { return !link->alive(); }));

    std::size_t taken = 0;
    while (auto bytes = link->receive(0ms)) {
      ASSERT_EQ(bytes->size(), c.size);
      EXPECT_EQ((*bytes)[0] | ((*bytes)[1] << 8), static_cast<int>(taken)) << "in the order sent";
      ++taken;
    }
    EXPECT_EQ(taken, c.kept);
  }
}

TEST_F(HostTest, MotionCaptureLinkThatTheOwnerDropsWithoutClosingStillEnds) {
  auto config = this->config();
  config.pairing_code = "123456";
  // The owner's only reference; the event log keeps the event without its link.
  struct Owner {
    std::mutex mutex;
    std::shared_ptr<host::MocapLink> link;
  };
  auto owner = std::make_shared<Owner>();
  auto started = host::start_host(
      config, platform_,
      [this, owner](host::HostEvent event) {
        if (auto* mocap = std::get_if<he::MocapStarted>(&event)) {
          std::lock_guard lock(owner->mutex);
          owner->link = std::move(mocap->link);
        }
        events_.add(std::move(event));
      },
      clock_);
  ASSERT_TRUE(started) << started.error();
  host_.emplace(std::move(*started));

  auto& phone = connect("mocap");
  auto opened = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("Pixel")));
  ASSERT_TRUE(opened) << opened.error();
  auto& control = **opened;
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
  ASSERT_TRUE(await(control.pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get())));
  ASSERT_TRUE(await(control.send(pm::MocapStart{})));
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(owner->mutex);
    return owner->link != nullptr;
  }));
  {
    std::lock_guard lock(owner->mutex);
    ASSERT_TRUE(owner->link->send({0, {2, 1}}));
    owner->link.reset();
  }

  // What was queued still goes out, then the goodbye.
  const auto last = await(control.next_of<hm::MocapData>());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, (Bytes{2, 1}));
  const auto refusal = await(control.refusal());
  ASSERT_TRUE(refusal) << refusal.error();
  EXPECT_EQ(*refusal, wire::EndReason::Ended);
  EXPECT_EQ(closed_by_host(phone).reason, "bye");
}

TEST_F(HostTest, AMotionCaptureLinkKeptAfterTheHostStoppedIsEndedAndSafeToUse) {
  auto config = this->config();
  config.pairing_code = "123456";
  start(config);
  auto& phone = connect("mocap");
  auto opened = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello("Pixel")));
  ASSERT_TRUE(opened) << opened.error();
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
  ASSERT_TRUE(await((*opened)->pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get())));
  ASSERT_TRUE(await((*opened)->send(pm::MocapStart{})));
  ASSERT_TRUE(run_until([&] { return events_.last<he::MocapStarted>().has_value(); }));
  auto link = events_.last<he::MocapStarted>()->link;
  ASSERT_TRUE(link->alive());

  host_.reset();
  // The host's runtime is gone: every call of the owner's still answers, and touches none of it.
  EXPECT_FALSE(link->alive());
  EXPECT_FALSE(link->send({0, {1}}));
  link->close_sending();
  EXPECT_FALSE(link->receive(0ms));
  link.reset();
}

}  // namespace
}  // namespace vexa_remote_net::testing
