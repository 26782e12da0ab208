// A running host while its list of paired phones is being written to a slow disk: a session's
// frames keep coming, and a new connection whose address answered a Retry (which the host checks
// against the paired phones' addresses) gets in, until the write ends.

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "held_write.h"
#include "host_fixture.h"
#include "vexa_phone/initial_flood.h"
#include "vexa_phone/media_client.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_remote_net/host_peers.h"
#include "vexa_remote_net/phones.h"

namespace vexa_remote_net::testing {
namespace {

class HostSlowSaveTest : public HostFixture {
 protected:
  // The desktop moves in real time, so that a stream always has a next frame.
  HostSlowSaveTest() : HostFixture(&vexa::SystemClock::get()) {}

  ~HostSlowSaveTest() override {
    if (media_) media_->stop();
    media_.reset();
    stop_host();
  }

  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  // A session of `name` that streams an added monitor: its id.
  std::uint32_t streaming_session(const std::string& name) {
    auto& phone = connect(name);
    enter_session(phone, name);
    EXPECT_TRUE(next_displays(phone));
    media_ = std::make_unique<vexa_phone::MediaReceiver>(*phone.transport, *phone.control,
                                                         vexa_phone::MediaReceiver::Options{});
    asio::co_spawn(io_, media_->run(), asio::detached);
    EXPECT_TRUE(await(phone.control->send(pm::AddMonitor{320, 180, 60})));
    const auto list = next_displays(phone);
    if (!list || list->displays.size() != 2) {
      ADD_FAILURE() << "no monitor was added";
      return 0;
    }
    const std::uint32_t id = list->displays.back().id;
    EXPECT_TRUE(await(phone.control->send(pm::OpenStream{id, 320, 180, 60})));
    return id;
  }

  [[nodiscard]] std::size_t chunks(std::uint32_t display) const {
    const auto* report = media_->latest(display);
    return report != nullptr ? report->chunks.size() : 0;
  }

  std::unique_ptr<vexa_phone::MediaReceiver> media_;
};

TEST_F(HostSlowSaveTest, FramesFlowAndAValidatedInitialIsAnsweredWhileThePhoneListIsWritten) {
  start(config());
  const std::uint32_t display = streaming_session("pixel");
  ASSERT_NE(display, 0U);
  ASSERT_TRUE(run_until([&] { return chunks(display) >= 1; }));

  // From here the host's next write of the list waits on the test.
  const auto held = HeldWrite::create();
  HostPeers::open(data_.path(), clock_)->set_writer_for_tests(held->writer());
  const HeldWrite::ReleaseOnExit release_on_exit{held};

  // A new phone pairs: the host writes the list before it confirms, and that write is held.
  auto& newcomer = connect("tablet", true, "127.0.0.1", vexa_phone::phone_transport_settings(), "127.0.0.3");
  auto control = open_control(newcomer, "tablet");
  ASSERT_TRUE(control);
  const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
  std::optional<vexa::Result<vexa_phone::PairingReport>> paired;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    paired.emplace(co_await control->pair_if_needed(newcomer.identity, code, vexa_remote::SystemRandom::get()));
  }, asio::detached);
  ASSERT_TRUE(run_until([&] { return held->wait_held(std::chrono::milliseconds(0)); }));

  // Two handshakes that never finish take every place 127.0.0.4 has without a Retry, so the next
  // phone from there must answer one first.
  auto flood = vexa_phone::InitialFlood::open(*SocketAddress::parse("127.0.0.1", host_->port()),
                                              {*SocketAddress::parse("127.0.0.4", 0)});
  ASSERT_TRUE(flood) << flood.error();
  ASSERT_TRUE((*flood)->send());
  ASSERT_TRUE((*flood)->send());
  auto& latecomer = connect("otro", true, "127.0.0.1", vexa_phone::phone_transport_settings(), "127.0.0.4");
  ASSERT_EQ(latecomer.transport->connection().state(), ConnectionState::Established)
      << latecomer.transport->connection().error_text();

  const std::size_t before = chunks(display);
  ASSERT_TRUE(run_until([&] { return chunks(display) >= before + 3; })) << "the stream stopped";
  EXPECT_FALSE(paired.has_value()) << "the write was not held all along";

  held->release();
  ASSERT_TRUE(run_until([&] { return paired.has_value(); }));
  ASSERT_TRUE(*paired) << paired->error();
  std::vector<std::string> names;
  for (const auto& peer : phones::read_phones(data_.path() / phones::kFileName).peers) names.push_back(peer.name);
  EXPECT_EQ(names, (std::vector<std::string>{"pixel", "tablet"}));
}

}  // namespace
}  // namespace vexa_remote_net::testing
