// A motion-capture session between the bridge and the test phone, over the real host on QUIC
// loopback. The host's event starts the session on the host's thread, as the shell's handler does.

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <thread>

#include "host_fixture.h"
#include "mocap/bridge.h"
#include "support/mocap_fakes.h"
#include "vexa/base/temp_dir.h"
#include "vexa_phone/mocap_client.h"

namespace vexaro::mocap {
namespace {

namespace msg = tarnu::mocap;
namespace host = vexa_remote_net::host;
using namespace std::chrono_literals;

constexpr std::string_view kEmpty =
    R"({"phone":null,"permission":"","camera":null,"cameras":[],"fixedExposure":false,"step":null,)"
    R"("views":0,"fps":0,"seeing":false})";

std::string session_status(std::string_view phone, int views) {
  return fmt::format(
      R"({{"phone":"{}","permission":"granted","camera":null,"cameras":[],"fixedExposure":false,)"
      R"("step":"camera","views":{},"fps":0,"seeing":false}})",
      phone, views);
}

class MocapOverQuic : public vexa_remote_net::testing::HostFixture {
 protected:
  MocapOverQuic() {
    auto config = this->config();
    config.pairing_code = "123456";
    auto started = host::start_host(
        config, platform_,
        [this](host::HostEvent event) {
          if (auto* mocap = std::get_if<host::host_event::MocapStarted>(&event)) {
            bridge_->start_session(mocap->phone_name, std::move(mocap->link));
          }
          events_.add(std::move(event));
        },
        clock_);
    EXPECT_TRUE(started) << started.error();
    if (started) host_.emplace(std::move(*started));
  }
  // The sessions let go of their links while the host still runs.
  ~MocapOverQuic() override {
    bridge_.reset();
    state_.session.reset();
  }

  // A known phone that has started motion capture and read the PC's first three messages.
  vexa_phone::PhoneControl& start_mocap(const std::string& folder, const std::string& name) {
    auto& phone = connect(folder);
    auto opened =
        await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello(name)));
    if (!opened) throw std::runtime_error(opened.error());
    phone.control = std::move(*opened);
    const vexa_phone::CodeSource code = vexa_phone::given_code("123456");
    EXPECT_TRUE(await(
        phone.control->pair_if_needed(phone.identity, code, vexa_remote::SystemRandom::get())));
    EXPECT_TRUE(await(vexa_phone::start_mocap(*phone.control)));
    std::vector<msg::MocapMessage> first;
    for (int i = 0; i < 3; ++i) first.push_back(next(*phone.control));
    EXPECT_EQ(first, (std::vector<msg::MocapMessage>{msg::Hello{1, "es", "PC"}, msg::SessionMode{1},
                                                     msg::GuideStep{0}}));
    return *phone.control;
  }
  msg::MocapMessage next(vexa_phone::PhoneControl& control) {
    auto incoming = await(vexa_phone::next_mocap(control));
    auto* message = std::get_if<msg::MocapMessage>(&incoming);
    if (message == nullptr) throw std::runtime_error("the PC ended motion capture");
    return *message;
  }
  // A clock ping and its answer; what the phone sent before it has been taken in by then.
  msg::ClockAnswer ping(vexa_phone::PhoneControl& control, std::array<std::uint8_t, 8> probe) {
    EXPECT_TRUE(await(vexa_phone::send_mocap(control, msg::ClockProbe{probe})));
    const auto answer = next(control);
    if (!std::holds_alternative<msg::ClockAnswer>(answer))
      throw std::runtime_error("no clock answer");
    return std::get<msg::ClockAnswer>(answer);
  }
  std::weak_ptr<MocapSession> current() {
    std::lock_guard lock(state_.mutex);
    return state_.session;
  }
  // Waits until nothing holds the session any more: its task and its guide have ended.
  bool released(const std::weak_ptr<MocapSession>& session) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!session.expired()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      steps_.grant(1);
      std::this_thread::yield();
    }
    return true;
  }
  void end(vexa_phone::PhoneControl& control, std::size_t phone_index) {
    EXPECT_TRUE(await(vexa_phone::end_mocap(control)));
    EXPECT_EQ(closed_by_host(*phones_.at(phone_index)).reason, "bye");
  }

  State state_;
  testing::StepClock steps_;
  testing::Emitted emitted_;
  vexa::testing::TempDir dir_{"vexaro-mocap"};
  std::optional<MocapBridge> bridge_{std::in_place, state_, steps_,
                                     BridgeSetup{dir_.path() / "mocap.json", emitted_.sink(), {}}};
};

TEST_F(MocapOverQuic, SessionOpensAnswersPingsTakesInReportsAndEndsOnBothSides) {
  auto& phone = start_mocap("pixel", "Pixel 8");
  EXPECT_EQ(emitted_.wait(1), std::vector<std::string>{session_status("Pixel 8", 0)});
  const auto session = current();

  steps_.advance(5ms);
  const std::array<std::uint8_t, 8> probe{0, 0, 0xC0, 0x7F, 1, 2, 3, 4};
  const auto answer = ping(phone, probe);
  EXPECT_EQ(answer.probe, probe);
  EXPECT_EQ(answer.received_us, 5000U);
  EXPECT_EQ(answer.sent_us, 5000U);

  EXPECT_TRUE(await(vexa_phone::send_mocap(phone, msg::ControllerOffer{})));
  EXPECT_TRUE(await(vexa_phone::send_mocap(phone, msg::ControllerState{1, 2})));
  EXPECT_TRUE(await(vexa_phone::send_mocap(phone, msg::CameraReport{.views = 3})));
  (void)ping(phone, {});
  const auto fields = session.lock()->with_fields([](SessionFields& s) { return s; });
  EXPECT_TRUE(fields.controller_link_offered);
  EXPECT_EQ(fields.controller_state, 2);
  EXPECT_EQ(fields.views, 3);
  // The guide's next pass shows the photos.
  steps_.grant(1);
  EXPECT_EQ(emitted_.wait(2).back(), session_status("Pixel 8", 3));

  end(phone, 0);
  EXPECT_EQ(emitted_.wait(3).back(), kEmpty);
  EXPECT_TRUE(released(session));
  EXPECT_TRUE(current().expired());
  EXPECT_EQ(emitted_.all().size(), 3U);
}

TEST_F(MocapOverQuic, ASecondPhonesSessionReplacesTheFirst) {
  auto& first = start_mocap("pixel", "Pixel 8");
  const auto first_session = current();
  auto& second = start_mocap("galaxy", "Galaxy S24");
  EXPECT_EQ(current().lock()->phone(), "Galaxy S24");

  // The first phone keeps its own session until it ends it.
  EXPECT_EQ(ping(first, {1}).probe[0], 1);
  end(first, 0);
  ASSERT_TRUE(released(first_session));
  EXPECT_EQ(current().lock()->phone(), "Galaxy S24");
  EXPECT_EQ(bridge_->status(), vexa::json::parse_strict(session_status("Galaxy S24", 0)).value());
  for (const auto& payload : emitted_.all()) EXPECT_NE(payload, kEmpty);

  EXPECT_EQ(ping(second, {2}).probe[0], 2);
  end(second, 1);
  EXPECT_EQ(emitted_.wait(3).back(), kEmpty);
  EXPECT_TRUE(current().expired());
}

}  // namespace
}  // namespace vexaro::mocap
