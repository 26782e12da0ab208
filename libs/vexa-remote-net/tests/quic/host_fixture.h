#pragma once

// A host started with start_host on its own thread over the emulated PC, and test phones driven
// from the test's thread on their own io_context.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vexa/base/clock.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/windows_layer.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/pairing.h"
#include "vexa_remote/spake2.h"
#include "vexa_remote_net/host.h"
#include "vexa_remote_net/phone_text.h"

namespace vexa_remote_net::testing {

using namespace std::chrono_literals;
namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;
namespace he = host::host_event;

// Only guards a hang.
inline constexpr std::chrono::milliseconds kHostPatience{20000};

// The host's reports, from whichever thread raised them.
class EventLog {
 public:
  void add(host::HostEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  [[nodiscard]] std::vector<host::HostEvent> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::vector<std::size_t> kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    for (const auto& event : events_) out.push_back(event.index());
    return out;
  }
  [[nodiscard]] std::size_t count(std::size_t kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) n += event.index() == kind ? 1 : 0;
    return n;
  }
  template <class Kind>
  [[nodiscard]] std::optional<Kind> last() const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (auto* found = std::get_if<Kind>(&*it)) return *found;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<host::HostEvent> events_;
};

// One test phone with its own lasting certificate.
struct TestPhone {
  std::unique_ptr<vexa_phone::PhoneTransport> transport;
  std::unique_ptr<vexa_phone::PhoneControl> control;
  HostIdentity identity;
};

class HostFixture : public ::testing::Test {
 protected:
  HostFixture() : HostFixture(nullptr) {}
  // The emulated machine runs on `machine_clock` (real time, for streaming), else on the manual
  // clock that the host also uses.
  explicit HostFixture(vexa::Clock* machine_clock) : machine_clock_(machine_clock != nullptr ? *machine_clock : clock_) {
    machine_.process().set_environment("LOCALAPPDATA", (machine_dir_.path() / "local").string());
    machine_.process().set_environment("VEXA_VDA_RENDER", std::nullopt);
    machine_.process().set_environment("COMPUTERNAME", "ESCRITORIO-7");
    machine_.sudovda().install();
    machine_.sudovda().set_appear_delay(0ms);
    platform_ = layer_.prepare_host_process();
  }

  ~HostFixture() override { stop_host(); }

  // Closes the phones and stops the host; its threads have ended when this returns.
  void stop_host() {
    phones_.clear();
    host_.reset();
  }

  [[nodiscard]] host::HostConfig config() const {
    host::HostConfig config;
    config.data_dir = data_.path();
    config.port = 0;
    config.advertise = false;
    return config;
  }

  void start(host::HostConfig config, host::HostTimings timings = {},
             std::shared_ptr<vexa_os::HostPlatform> platform = nullptr) {
    auto started = host::start_host(std::move(config), platform ? platform : platform_,
                                    [this](host::HostEvent event) { events_.add(std::move(event)); },
                                    clock_, timings);
    ASSERT_TRUE(started) << started.error();
    host_.emplace(std::move(*started));
  }

  bool run_until(const std::function<bool()>& done) { return vexa_phone::run_until(io_, done, kHostPatience); }

  // Keeps the log's records at `level` and above from here to the end of the test; once a test.
  // The capture goes after the host, whose threads write in it until they end.
  vexa::log::CaptureSink& capture_log(vexa::log::Level level = vexa::log::Level::Trace) {
    return log_.emplace(level);
  }

  // Runs a phone-side coroutine to its end.
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    if (!result) throw std::runtime_error("the phone's task did not end");
    return std::move(*result);
  }

  // A phone whose QUIC handshake with the host is done; `name` picks its certificate folder, and
  // `local_ip` (when given) the address it sends from.
  TestPhone& connect(const std::string& name, bool certificate = true,
                     const std::string& host_ip = "127.0.0.1",
                     vexa_remote_net::TransportSettings settings = vexa_phone::phone_transport_settings(),
                     const std::string& local_ip = "") {
    TestPhone phone;
    auto identity = vexa_phone::load_or_create_phone_identity(phones_dir_.path() / name);
    EXPECT_TRUE(identity);
    phone.identity = *identity;
    vexa_phone::ClientOptions options;
    options.transport = settings;
    if (!local_ip.empty()) options.local = *SocketAddress::parse(local_ip, 0);
    if (certificate) options.certificate = phone.identity;
    auto address = SocketAddress::parse(host_ip, host_->port());
    auto transport = vexa_phone::PhoneTransport::connect(io_, *address, options);
    EXPECT_TRUE(transport) << (transport ? "" : transport.error());
    phone.transport = std::move(*transport);
    auto& connection = phone.transport->connection();
    EXPECT_TRUE(run_until([&] { return connection.state() != ConnectionState::Handshaking; }));
    phones_.push_back(std::make_unique<TestPhone>(std::move(phone)));
    return *phones_.back();
  }

  // Hello, pairing with the code the host reports when needed, and Start: a running session.
  void enter_session(TestPhone& phone, const std::string& name, std::uint8_t limit = 3,
                     std::vector<wire::Codec> codecs = {wire::Codec::H264}) {
    auto hello = vexa_phone::test_phone_hello(name);
    hello.codecs = std::move(codecs);
    auto control = await(vexa_phone::PhoneControl::open(*phone.transport, std::move(hello)));
    ASSERT_TRUE(control) << control.error();
    phone.control = std::move(*control);
    // The code shown for this phone (under its name as the host shows it): other phones may be
    // asking for codes at the same time.
    const vexa_phone::CodeSource codes = [this, shown_name = bounded_phone_text(name)]() -> asio::awaitable<std::optional<std::string>> {
      const auto events = events_.all();
      for (auto event = events.rbegin(); event != events.rend(); ++event) {
        const auto* shown = std::get_if<he::PairingCode>(&*event);
        if (shown == nullptr || shown->phone_name != shown_name) continue;
        std::string code = shown->code;
        std::erase(code, ' ');
        co_return code;
      }
      co_return std::nullopt;
    };
    auto paired = await(phone.control->pair_if_needed(phone.identity, codes, vexa_remote::SystemRandom::get()));
    ASSERT_TRUE(paired) << paired.error();
    ASSERT_TRUE(await(phone.control->send(pm::Start{limit})));
  }

  // A phone that said Hello and waits for the host's next word.
  std::unique_ptr<vexa_phone::PhoneControl> open_control(TestPhone& phone, std::string name) {
    auto control = await(vexa_phone::PhoneControl::open(*phone.transport, vexa_phone::test_phone_hello(std::move(name))));
    EXPECT_TRUE(control) << (control ? "" : control.error());
    return control ? std::move(*control) : nullptr;
  }

  // Sends `message` and reads the host's answer.
  std::optional<wire::HostMessage> ask(vexa_phone::PhoneControl& control, const wire::PhoneMessage& message) {
    if (!await(control.send(message))) return std::nullopt;
    return await(control.next());
  }

  // A well-formed SPAKE2 message of the phone's side, for a code the host never shows.
  static pm::PairSpake spake_message() {
    const std::vector<std::uint8_t> code{'6', '5', '4', '3', '2', '1'};
    const auto side_a = vexa_remote::spake2::Spake2::start(
        vexa_remote::spake2::Side::A, code, vexa_remote::pairing::kPhoneIdentity,
        vexa_remote::pairing::kHostIdentity, vexa_remote::SystemRandom::get());
    return pm::PairSpake{std::vector<std::uint8_t>(side_a.message().begin(), side_a.message().end())};
  }

  [[nodiscard]] std::optional<hm::Displays> next_displays(TestPhone& phone) {
    return await(phone.control->next_of<hm::Displays>());
  }

  // Waits until the host closed the phone's connection; its close as the phone saw it.
  CloseInfo closed_by_host(TestPhone& phone) {
    auto& connection = phone.transport->connection();
    EXPECT_TRUE(run_until([&] {
      return connection.state() == ConnectionState::Draining || connection.state() == ConnectionState::Closed;
    }));
    return connection.close_info();
  }

  // First, so that it goes last, after every thread that writes in it.
  std::optional<vexa::log::CaptureSink> log_;
  vexa::ManualClock clock_;
  vexa::Clock& machine_clock_;
  vexa::testing::TempDir data_{"vexa-remote-net"};
  vexa::testing::TempDir phones_dir_{"vexa-remote-net"};
  vexa::testing::TempDir machine_dir_{"vexa-remote-net"};
  vexa_os::emulated::Machine machine_{machine_dir_.path() / "state", machine_clock_};
  vexa_os::facade::WindowsApi api_ = machine_.api();
  vexa_os::windows::WindowsLayer layer_{api_, {.vda_keep_alive = false}};
  std::shared_ptr<vexa_os::HostPlatform> platform_;
  EventLog events_;
  asio::io_context io_;
  std::vector<std::unique_ptr<TestPhone>> phones_;
  std::optional<host::HostHandle> host_;
};

}  // namespace vexa_remote_net::testing
