// Desktop sound to the phone through a running host, over QUIC on loopback: the emulated PC's
// speakers play a tone in real time, the test phone decodes the Opus datagrams.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "forwarding_platform.h"
#include "gated_platform.h"
#include "host_fixture.h"
#include "paced_clock.h"
#include "vexa/base/log.h"
#include "vexa_phone/audio_client.h"

namespace vexa_remote_net::testing {
namespace {

constexpr std::size_t kPhoneDisconnected = 7;

// Threads of this process whose (OS) name is `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

class HostAudioTest : public HostFixture {
 protected:
  // `paced`: the speakers play only as the test moves their clock on (paced_), else in real time.
  explicit HostAudioTest(bool paced = false)
      : speakers_clock_(paced ? static_cast<vexa::Clock&>(paced_) : vexa::SystemClock::get()) {
    speakers_.process().set_environment("LOCALAPPDATA", (speakers_dir_.path() / "local").string());
    platform_ = speakers_layer_.prepare_host_process();
  }
  ~HostAudioTest() override {
    // The capture may sleep on the paced clock: it ends only once that lets it go.
    paced_.run_free();
    phones_.clear();
    host_.reset();
  }

  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  TestPhone& session(const std::string& name) {
    auto& phone = connect(name);
    enter_session(phone, name);
    EXPECT_TRUE(next_displays(phone));
    return phone;
  }

  void request_audio(TestPhone& phone, bool on) {
    pm::AudioRequest request;
    if (on) request.codecs = {wire::AudioCodec::Opus};
    ASSERT_TRUE(await(phone.control->send(request)));
  }

  // Control messages up to the answer of a Ping.
  std::vector<wire::HostMessage> messages_until_pong(TestPhone& phone) {
    std::vector<wire::HostMessage> seen;
    EXPECT_TRUE(await(phone.control->send(pm::Ping{++pings_})));
    for (;;) {
      auto message = await(phone.control->next());
      if (!message) break;
      if (std::holds_alternative<hm::Pong>(*message)) break;
      seen.push_back(std::move(*message));
    }
    return seen;
  }

  static std::size_t count_formats(const std::vector<wire::HostMessage>& messages) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const auto& message) {
      return std::holds_alternative<hm::AudioFormat>(message);
    }));
  }

  // The emulated PC whose speakers play on its own clock.
  vexa::testing::TempDir speakers_dir_{"vexa-remote-net"};
  PacedClock paced_;
  vexa::Clock& speakers_clock_;
  vexa_os::emulated::Machine speakers_{speakers_dir_.path() / "state", speakers_clock_};
  vexa_os::facade::WindowsApi speakers_api_ = speakers_.api();
  vexa_os::windows::WindowsLayer speakers_layer_{speakers_api_, {.vda_keep_alive = false}};
  std::uint64_t pings_ = 0;
};

TEST_F(HostAudioTest, PhoneHearsTheTonesOpusPacketsUntilItAsksForSilence) {
  start(config());
  auto& phone = session("pixel");
  request_audio(phone, true);
  const auto format = await(phone.control->next_of<hm::AudioFormat>());
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (hm::AudioFormat{wire::AudioCodec::Opus, 48000, 2, 240}));

  auto listener = vexa_phone::AudioListener::create();
  ASSERT_TRUE(listener) << listener.error();
  auto& connection = phone.transport->connection();
  const auto take_all = [&] {
    while (auto datagram = connection.receive_datagram()) (void)(*listener)->take(*datagram);
  };
  ASSERT_TRUE(run_until([&] {
    take_all();
    return (*listener)->packets().size() >= 300;  // 1.5 s of sound
  }));
  const auto& packets = (*listener)->packets();
  // Sound goes as datagrams, and a host thread held up for some 100 ms drops the oldest on purpose
  // (on a loaded machine it is), so the checks hold for whichever packets arrive: numbers go up
  // and each step of the number is 5 ms of sound.
  for (std::size_t i = 1; i < packets.size(); ++i) {
    ASSERT_GT(packets[i].seq, packets[i - 1].seq) << i;
    ASSERT_EQ(packets[i].time_us - packets[i - 1].time_us, 5000U * (packets[i].seq - packets[i - 1].seq)) << i;
  }
  for (const auto& packet : packets) ASSERT_EQ(packet.samples, 240) << packet.seq;
  const auto tone = (*listener)->tone_hz();
  ASSERT_TRUE(tone);
  EXPECT_NEAR(*tone, vexa_os::emulated::AudioSystem::standard_speakers().tone_hz, 2.0);

  // An empty request stops the sound at once: after AudioStopped no datagram follows.
  request_audio(phone, false);
  ASSERT_TRUE(await(phone.control->next_of<hm::AudioStopped>()));
  (void)messages_until_pong(phone);
  take_all();
  const auto heard = packets.size();
  EXPECT_EQ(threads_named("vexa-sonido"), 0U);
  (void)messages_until_pong(phone);
  take_all();
  EXPECT_EQ((*listener)->packets().size(), heard);
}

TEST_F(HostAudioTest, BackToBackRequestsLeaveOneCaptureAndNoAudioThreadOutlivesTheSession) {
  start(config());
  auto& phone = session("pixel");
  // Both starts wait inside the platform until both requests were handled.
  speakers_.audio().hold_enumerator(true);
  request_audio(phone, true);
  request_audio(phone, true);
  (void)messages_until_pong(phone);  // the phone's side runs on this thread: let it send first
  speakers_.audio().wait_held_callers(2);
  speakers_.audio().hold_enumerator(false);

  ASSERT_TRUE(await(phone.control->next_of<hm::AudioFormat>()));
  ASSERT_TRUE(run_until([&] { return threads_named("vexa-audio") == 0; }));
  EXPECT_EQ(threads_named("vexa-sonido"), 1U);
  EXPECT_EQ(count_formats(messages_until_pong(phone)), 0U);

  // A request while the sound plays restarts it: still one capture, one more AudioFormat.
  request_audio(phone, true);
  ASSERT_TRUE(await(phone.control->next_of<hm::AudioFormat>()));
  ASSERT_TRUE(run_until([&] { return threads_named("vexa-audio") == 0; }));
  EXPECT_EQ(threads_named("vexa-sonido"), 1U);

  // Restarts in a burst while packets flow: each stops a capture whose sink may be sending at that
  // moment, on the host's thread, without waiting for it; one capture is left.
  const std::size_t started = speakers_.audio().streams_started();
  for (int i = 0; i < 10; ++i) request_audio(phone, true);
  (void)messages_until_pong(phone);
  // Every starter has started its capture (so it runs under its name) before it may end.
  ASSERT_TRUE(run_until([&] { return speakers_.audio().streams_started() == started + 10; }));
  ASSERT_TRUE(run_until([&] { return threads_named("vexa-audio") == 0; }));
  EXPECT_EQ(threads_named("vexa-sonido"), 1U);

  ASSERT_TRUE(await(phone.control->end_session()));
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));
  EXPECT_EQ(threads_named("vexa-sonido"), 0U);
  EXPECT_EQ(threads_named("vexa-audio"), 0U);
}

TEST_F(HostAudioTest, SessionEndingWhileTheSoundStartsSendsNoFormatAndLeavesNoThread) {
  start(config());
  auto& phone = session("pixel");
  speakers_.audio().hold_enumerator(true);
  request_audio(phone, true);
  (void)messages_until_pong(phone);  // the phone's side runs on this thread: let it send first
  speakers_.audio().wait_held_callers(1);
  // The session is over for the phone (its Refuse came, with no AudioFormat before it) before the
  // start can go on.
  ASSERT_TRUE(await(phone.control->send(pm::End{})));
  std::vector<wire::HostMessage> last_words;
  for (auto message = await(phone.control->next()); message; message = await(phone.control->next())) {
    last_words.push_back(*message);
  }
  ASSERT_FALSE(last_words.empty());
  EXPECT_TRUE(std::holds_alternative<hm::Refuse>(last_words.back()));
  EXPECT_EQ(count_formats(last_words), 0U);
  speakers_.audio().hold_enumerator(false);
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));
  // The session did not wait for the start; once the start comes back, it drops its capture.
  EXPECT_TRUE(run_until([&] { return threads_named("vexa-audio") == 0; }));
  EXPECT_TRUE(run_until([&] { return threads_named("vexa-sonido") == 0; }));
}

// The platform's audio starts wait at a gate for as long as the test likes.
class HeldAudioPlatform final : public ForwardingPlatform {
 public:
  HeldAudioPlatform(std::shared_ptr<vexa_os::HostPlatform> inner, Gate& gate)
      : ForwardingPlatform(std::move(inner)), gate_(gate) {}
  vexa::Result<vexa::WorkerHandle> start_audio(vexa_os::AudioSink sink) override {
    gate_.pass();
    return ForwardingPlatform::start_audio(std::move(sink));
  }

 private:
  Gate& gate_;
};

TEST_F(HostAudioTest, HostServesTheNextPhoneWhileAnEndedSessionsSoundIsStillStarting) {
  Gate gate;
  // Opened before the host stops, whatever the checks below say.
  struct Open {
    Gate& gate;
    ~Open() { gate.open(); }
  } open{gate};
  start(config(), {}, std::make_shared<HeldAudioPlatform>(platform_, gate));
  auto& first = session("pixel");
  request_audio(first, true);
  ASSERT_TRUE(run_until([&] { return gate.someone_waits(); }));

  // The session ends while its sound's start hangs in the platform; the host's thread does not
  // wait for that start, so the session is over and the next phone is served.
  ASSERT_TRUE(await(first.control->end_session()));
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));
  auto& second = session("pixel-2");
  ASSERT_TRUE(await(second.control->send(pm::Ping{77})));
  const auto pong = await(second.control->next_of<hm::Pong>());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->value, 77U);

  // Once the start comes back, the capture it got is no longer wanted: it is dropped.
  gate.open();
  ASSERT_TRUE(run_until([&] { return threads_named("vexa-audio") == 0; }));
  EXPECT_EQ(threads_named("vexa-sonido"), 0U);
  EXPECT_EQ(count_formats(messages_until_pong(second)), 0U);
}

// Speakers that make sound only as the test moves their clock on, one 10 ms packet at a time.
class PacedSoundTest : public HostAudioTest {
 protected:
  PacedSoundTest() : HostAudioTest(true) {}
};

TEST_F(PacedSoundTest, SoundLineCountsEveryEncodedPacketAlsoThoseThatCouldNotBeSent) {
  auto& log = capture_log(vexa::log::Level::Info);
  start(config());
  // A phone that takes no datagrams: not one packet can be sent to it.
  auto settings = vexa_phone::phone_transport_settings();
  settings.datagram_receive_buffer = 0;
  auto& phone = connect("pixel", true, "127.0.0.1", settings);
  enter_session(phone, "pixel");
  ASSERT_TRUE(next_displays(phone));
  request_audio(phone, true);
  ASSERT_TRUE(await(phone.control->next_of<hm::AudioFormat>()));
  ASSERT_TRUE(paced_.wait_asleep(1, kHostPatience));  // the capture waits for its first sound

  // Each step plays 10 ms: two Opus packets of 5 ms. The line comes with the first packet made at
  // least 5 s of real time after the window began, so the sound goes on until it has come.
  std::uint64_t steps = 0;
  bool played = true;
  std::optional<unsigned> packets;
  ASSERT_TRUE(run_until([&] {
    played = paced_.step(10ms, kHostPatience);
    if (!played) return true;
    ++steps;
    for (const auto& record : log.records()) {
      unsigned n = 0;
      if (record.target == "vexa_remote_net::host" &&
          std::sscanf(record.message.c_str(), "sonido: %u paquetes mandados en 5 s", &n) == 1) {
        packets = n;
      }
    }
    return packets.has_value();
  }));
  ASSERT_TRUE(played) << "the capture did not take its sound";
  // Every packet made in the window, from its first to the one of the last step that closed it.
  EXPECT_GE(*packets, 2 * steps - 1);
  EXPECT_LE(*packets, 2 * steps);
}

TEST_F(HostAudioTest, CaptureThatCannotStartSaysWhyAndStopsTheSound) {
  auto& log = capture_log(vexa::log::Level::Info);
  start(config());
  auto& phone = session("pixel");
  speakers_.audio().set_default_endpoint(std::nullopt);
  request_audio(phone, true);
  ASSERT_TRUE(await(phone.control->next_of<hm::AudioStopped>()));
  bool said = false;
  for (const auto& record : log.records()) {
    said = said || (record.target == "vexa_remote_net::host" && record.message.starts_with("sin sonido: ") &&
                    record.message.size() > 12);
  }
  EXPECT_TRUE(said);
  EXPECT_EQ(count_formats(messages_until_pong(phone)), 0U);
}

}  // namespace
}  // namespace vexa_remote_net::testing
