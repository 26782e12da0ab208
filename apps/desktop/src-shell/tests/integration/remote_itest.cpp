// The whole program with a test phone: the page turns the phone link on, the phone asks to pair,
// the page shows the code, the phone pairs with it and the page shows it connected; the page's
// list holds the phone until it is forgotten, after which the host treats it as a stranger.
// Runs under run_itest.sh (network namespace with only loopback, Xvfb, session bus).

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/states.h"
#include "core/windows.h"
#include "page_driver.h"
#include "remote/state.h"
#include "test_program.h"
#include "vexa/base/result.h"
#include "vexa/base/temp_dir.h"
#include "vexa_phone/phone_identity.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_phone/session_client.h"
#include "vexa_remote/pairing.h"
#include "vexa_remote/spake2.h"
#include "webshell/testing_probe.h"

namespace vexaro {
namespace {

using Json = nlohmann::json;
namespace wire = vexa_remote::wire;

// Page helpers besides `until`: `state` polls remote_state until `check` accepts it.
constexpr std::string_view kHelpers = R"js(
const state = async (check, what) => {
  await until(() => window.__VEXA_SHELL__ && document.getElementById('vexa-style'), 'page script');
  for (let i = 0; i < 600; ++i) {
    const value = await window.__VEXA_SHELL__.invoke('remote_state', {});
    if (check(value)) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('timeout: ' + what);
};
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
)js";

// The page driver with the main window's helpers and the screen.
class Driver : public testing::PageDriver {
 public:
  explicit Driver(webshell::App& app)
      : PageDriver(app, std::string(testing::kUntil) + std::string(kHelpers)) {}

  Json eval(std::string_view body) { return PageDriver::eval("main", body); }

  // Waits until the screen's pixel at (x, y) passes `check`: what the page drew has reached the
  // screen. Bounded by the page guard, so that a page that never draws it fails.
  bool screen_shows(int x, int y, const std::function<bool(std::uint32_t)>& check) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kPageGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto pixel = on_loop([x, y] { return webshell::screen_pixel_for_tests(x, y); });
      if (pixel && check(*pixel)) return true;
      (void)eval("await new Promise((r) => setTimeout(r, 50)); return true;");
    }
    return false;
  }

  void screenshot(const std::string& name) {
    const char* dir = std::getenv("VEXARO_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    const auto file = std::filesystem::path(dir) / name;
    const auto saved = on_loop([file] { return webshell::save_screen_for_tests(file); });
    EXPECT_TRUE(saved.has_value()) << saved.error();
  }
};

// The dot of the "wants to connect" pill above the pairing code, in the main window at the
// screen's origin, is amber only while the code is on screen.
constexpr int kPillX = 117;
constexpr int kPillY = 178;
bool amber(std::uint32_t pixel) {
  const auto r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  return r > 180 && g > 100 && g < 200 && b < 110;
}

std::string digits(const std::string& text) {
  std::string out;
  for (const char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The phone's side, driven on the scenario's thread.
class TestPhone {
 public:
  // `from`: the loopback address it sends from. `shared`: a loop the phone shares with others, which
  // must outlive it; none: a loop of its own.
  TestPhone(std::filesystem::path folder, std::uint16_t port, const std::string& from = "127.0.0.1",
            asio::io_context* shared = nullptr)
      : own_io_(shared == nullptr ? std::make_unique<asio::io_context>() : nullptr),
        io_(shared == nullptr ? *own_io_ : *shared) {
    auto identity = vexa_phone::load_or_create_phone_identity(folder);
    EXPECT_TRUE(identity);
    identity_ = *identity;
    vexa_phone::ClientOptions options;
    options.certificate = identity_;
    options.local = *vexa_remote_net::SocketAddress::parse(from, 0);
    auto address = vexa_remote_net::SocketAddress::parse("127.0.0.1", port);
    auto transport = vexa_phone::PhoneTransport::connect(io_, *address, options);
    EXPECT_TRUE(transport);
    if (!transport) return;
    transport_ = std::move(*transport);
    auto& connection = transport_->connection();
    EXPECT_TRUE(run_until(
        [&] { return connection.state() != vexa_remote_net::ConnectionState::Handshaking; }));
    auto control =
        await(vexa_phone::PhoneControl::open(*transport_, vexa_phone::test_phone_hello("Pixel 8")));
    EXPECT_TRUE(control) << (control ? "" : control.error());
    if (control) control_ = std::move(*control);
  }

  bool run_until(const std::function<bool()>& done) {
    return vexa_phone::run_until(io_, done, std::chrono::milliseconds(30000));
  }
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        asio::detached);
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    if (!result) throw std::runtime_error("the phone's task did not end");
    return std::move(*result);
  }

  vexa_phone::PhoneControl* control() { return control_.get(); }
  // Closes the connection, so that the PC's page moves on to the next phone at once.
  void hang_up() {
    auto& connection = transport_->connection();
    connection.close(0, "");
    EXPECT_TRUE(run_until([&] { return connection.state() != vexa_remote_net::ConnectionState::Established; }));
  }
  const vexa_remote_net::HostIdentity& identity() const { return identity_; }
  vexa_remote_net::ConnectionState state() { return transport_->connection().state(); }

 private:
  std::unique_ptr<asio::io_context> own_io_;
  asio::io_context& io_;
  vexa_remote_net::HostIdentity identity_;
  std::unique_ptr<vexa_phone::PhoneTransport> transport_;
  std::unique_ptr<vexa_phone::PhoneControl> control_;
};

void run_scenario(webshell::App& app, const std::filesystem::path& dir) {
  Driver driver(app);
  // The page turns the phone link on by itself; the host runs.
  const auto on = driver.eval("return await state((s) => s.on, 'link on');");
  EXPECT_EQ(on, Json::parse(R"({"on":true,"asking":null,"code":null,"connected":[],"error":null})"));
  const auto port = driver.on_loop([&]() -> std::uint16_t {
    auto& remote = app.state<Remote>();
    std::lock_guard lock(remote.host_mutex);
    return remote.host ? remote.host->port() : 0;
  });
  EXPECT_EQ(port, 47820);
  if (::testing::Test::HasFailure()) return;

  TestPhone phone(dir / "phone", port);
  ASSERT_NE(phone.control(), nullptr);
  EXPECT_FALSE(phone.control()->host_hello().paired);

  // The phone asks; the code the page is told is the code it shows.
  std::string shown;
  std::string asked_code;
  const vexa_phone::CodeSource codes = [&]() -> asio::awaitable<std::optional<std::string>> {
    const auto asked = driver.eval("return await state((s) => s.code, 'pairing code');");
    if (!asked.is_object() || !asked["code"].is_string()) co_return std::nullopt;
    EXPECT_EQ(asked["asking"], "Pixel 8");
    const std::string code = asked["code"];
    asked_code = code;
    const auto page = driver.eval(R"js(
      const view = await until(() => document.querySelector('[data-phone="code"]'), 'code view');
      await painted();
      return view.textContent;)js");
    shown = page.is_string() ? page.get<std::string>() : page.dump();
    EXPECT_TRUE(driver.screen_shows(kPillX, kPillY, amber));
    driver.screenshot("remote-pairing-code.png");
    co_return digits(code);
  };
  const auto paired = phone.await(phone.control()->pair_if_needed(
      phone.identity(), codes, vexa_remote::SystemRandom::get()));
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_TRUE(asked_code.size() == 7 && asked_code[3] == ' ' && digits(asked_code).size() == 6)
      << asked_code;
  EXPECT_NE(digits(shown).find(digits(asked_code)), std::string::npos) << shown;
  const auto after = driver.eval("return await state((s) => !s.code, 'code gone');");
  EXPECT_EQ(after["asking"], nullptr);

  ASSERT_TRUE(phone.await(phone.control()->send(wire::phone_message::Start{3})));
  ASSERT_TRUE(phone.await(phone.control()->next_of<wire::host_message::Displays>()));
  const auto connected = driver.eval("return await state((s) => s.connected.length > 0, 'connected');");
  EXPECT_EQ(connected["connected"], Json::parse(R"(["Pixel 8"])"));
  const auto page = driver.eval(R"js(
    const view = await until(() => document.querySelector('[data-phone="connected"]'), 'connected view');
    await painted();
    return view.textContent;)js");
  EXPECT_NE(page.dump().find("Pixel 8"), std::string::npos) << page;
  EXPECT_TRUE(driver.screen_shows(kPillX, kPillY, [](std::uint32_t p) { return !amber(p); }));
  driver.screenshot("remote-connected.png");

  const auto phones =
      driver.eval("return await window.__VEXA_SHELL__.invoke('remote_phones', {});");
  ASSERT_TRUE(phones.is_array() && phones.size() == 1) << phones;
  EXPECT_EQ(phones[0]["name"], "Pixel 8");
  const std::string id = phones[0]["id"];
  EXPECT_EQ(id.size(), 64U);

  const auto ended = phone.await(phone.control()->end_session());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, wire::EndReason{0});

  const auto forgotten = driver.eval(
      "return await window.__VEXA_SHELL__.invoke('remote_forget', {id: '" + id + "'});");
  EXPECT_EQ(forgotten, Json::array());

  // The same phone again: not paired, and its session request is refused at once.
  TestPhone again(dir / "phone", port);
  ASSERT_NE(again.control(), nullptr);
  EXPECT_FALSE(again.control()->host_hello().paired);
  ASSERT_TRUE(again.await(again.control()->send(wire::phone_message::Start{3})));
  const auto refusal = again.await(again.control()->refusal());
  ASSERT_TRUE(refusal) << refusal.error();
  EXPECT_EQ(*refusal, wire::EndReason::NotPaired);
  // The host tells the page that the first phone left; the stranger never joins the list.
  const auto left = driver.eval("return await state((s) => s.connected.length === 0, 'left');");
  EXPECT_EQ(left["connected"], Json::array());
}

// The phone sends wrong codes until the host refuses it: a request, then an exchange and a wrong
// proof, again and again. The wrong proofs the host checked.
std::size_t guess_wrong(TestPhone& phone) {
  namespace pm = wire::phone_message;
  namespace hm = wire::host_message;
  const auto ask = [&](const wire::PhoneMessage& message) -> std::optional<wire::HostMessage> {
    if (!phone.await(phone.control()->send(message))) return std::nullopt;
    return phone.await(phone.control()->next());
  };
  const std::vector<std::uint8_t> wrong_code{'6', '5', '4', '3', '2', '1'};
  std::size_t checked = 0;
  for (bool has_code = false;;) {
    if (!has_code) {
      const auto answer = ask(pm::PairRequest{});
      if (!answer || !std::holds_alternative<hm::PairPrompt>(*answer)) return checked;
      has_code = true;
    }
    const auto side_a = vexa_remote::spake2::Spake2::start(vexa_remote::spake2::Side::A, wrong_code,
                                                           vexa_remote::pairing::kPhoneIdentity,
                                                           vexa_remote::pairing::kHostIdentity,
                                                           vexa_remote::SystemRandom::get());
    const auto exchanged =
        ask(pm::PairSpake{std::vector<std::uint8_t>(side_a.message().begin(), side_a.message().end())});
    if (!exchanged) return checked;
    if (!std::holds_alternative<hm::PairSpake>(*exchanged)) {
      has_code = false;  // locked or out of budget: ask again
      continue;
    }
    const auto proof = ask(pm::PairConfirm{});
    if (!proof || !std::holds_alternative<hm::PairFailed>(*proof)) return checked;
    ++checked;
  }
}

// A hundred wrong codes from ten addresses pause pairing while a phone is in its session: the page
// says so in the connected view and offers its retry, which ends the pause in the running host. The
// phone keeps that very session, and a new phone pairs with the code the page then shows.
void run_pause_scenario(webshell::App& app, const std::filesystem::path& dir) {
  namespace pm = wire::phone_message;
  namespace hm = wire::host_message;
  Driver driver(app);
  (void)driver.eval("return await state((s) => s.on, 'link on');");
  const auto port = driver.on_loop([&]() -> std::uint16_t {
    auto& remote = app.state<Remote>();
    std::lock_guard lock(remote.host_mutex);
    return remote.host ? remote.host->port() : 0;
  });
  ASSERT_NE(port, 0);

  // Every phone on one loop, which also runs while the page is waited for, so that the phone in
  // its session answers the host all along. Each phone lives to the end, its handlers with it.
  asio::io_context io;
  std::vector<std::unique_ptr<TestPhone>> phones;
  const auto phone_from = [&](const std::string& name, const std::string& from) -> TestPhone& {
    phones.push_back(std::make_unique<TestPhone>(dir / name, port, from, &io));
    return *phones.back();
  };
  const auto page = [&](std::string_view body) {
    auto answer = std::async(std::launch::async, [&driver, body] { return driver.eval(body); });
    EXPECT_TRUE(vexa_phone::run_until(
        io, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        testing::kPageGuard));
    return answer.get();
  };
  // Runs inside the phones' loop: the page's answer comes at once, as a code is on show.
  const vexa_phone::CodeSource page_code = [&]() -> asio::awaitable<std::optional<std::string>> {
    const auto asked = driver.eval("return await state((s) => s.code, 'pairing code');");
    if (!asked.is_object() || !asked["code"].is_string()) co_return std::nullopt;
    co_return digits(asked["code"].get<std::string>());
  };

  TestPhone& using_phone = phone_from("en-uso", "127.0.0.40");
  ASSERT_NE(using_phone.control(), nullptr);
  const auto first = using_phone.await(
      using_phone.control()->pair_if_needed(using_phone.identity(), page_code, vexa_remote::SystemRandom::get()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(using_phone.await(using_phone.control()->send(pm::Start{3})));
  ASSERT_TRUE(using_phone.await(using_phone.control()->next_of<hm::Displays>()));
  (void)page("return await state((s) => s.connected.length > 0, 'connected');");
  // The session's control stream answers a ping: the host's session loop is the one that answers.
  const auto answered = [&](std::uint64_t value) {
    if (!using_phone.await(using_phone.control()->send(pm::Ping{value}))) return false;
    const auto pong = using_phone.await(using_phone.control()->next_of<hm::Pong>());
    return pong && pong->value == value;
  };
  ASSERT_TRUE(answered(1));

  std::size_t checked = 0;
  for (int n = 2; n < 12; ++n) {
    TestPhone& guesser = phone_from("adivino-" + std::to_string(n), "127.0.0." + std::to_string(n));
    ASSERT_NE(guesser.control(), nullptr);
    checked += guess_wrong(guesser);
    guesser.hang_up();
  }
  EXPECT_EQ(checked, 100U);

  const auto paused = page("return await state((s) => s.error, 'pairing paused');");
  EXPECT_EQ(paused["on"], true);
  EXPECT_EQ(paused["connected"], Json::parse(R"(["Pixel 8"])"));
  const auto shown = page(R"js(
    const line = await until(() => document.querySelector('[data-phone="connected"] [data-status="error"]'),
                             'the error line in the connected view');
    await painted();
    return [...line.querySelectorAll('span, button')].map((e) => e.textContent);)js");
  EXPECT_EQ(shown, Json::parse(R"(["Pairing is paused: too many wrong codes were tried. Try again to let a new phone pair.",
                                   "Try again"])")) << shown;
  driver.screenshot("remote-pairing-paused.png");

  // The person goes to another window and back: the page hears the focus, and the pause stays.
  // The state is asked after the page's focus handler ran, so a retry it started would show in the
  // answer.
  (void)page(R"js(
    window.__focuses = 0;
    window.__blurs = 0;
    window.addEventListener('focus', () => { window.__focuses += 1; });
    window.addEventListener('blur', () => { window.__blurs += 1; });
    return true;)js");
  (void)driver.on_loop([&] {
    (void)app.show_window(windows::kPopover);
    return app.focus_window(windows::kPopover).has_value();
  });
  ASSERT_EQ(page("return await until(() => window.__blurs > 0, 'the window left');"), Json(true));
  (void)driver.on_loop([&] {
    windows::show_main_window(app);
    return true;
  });
  const auto after_focus = page(R"js(
    await until(() => window.__focuses > 0, 'a focus of the window');
    await painted();
    const line = document.querySelector('[data-status="error"] span');
    return [await window.__VEXA_SHELL__.invoke('remote_state', {}), line ? line.textContent : null];)js");
  ASSERT_TRUE(after_focus.is_array()) << after_focus;
  EXPECT_EQ(after_focus[0]["on"], true) << after_focus;
  EXPECT_EQ(after_focus[0]["error"], paused["error"]) << after_focus;
  EXPECT_EQ(after_focus[1], shown[0]) << after_focus;

  // Refused meanwhile, with the right code too.
  TestPhone& refused = phone_from("rechazado", "127.0.0.20");
  ASSERT_NE(refused.control(), nullptr);
  EXPECT_FALSE(refused.await(refused.control()->pair_if_needed(refused.identity(), vexa_phone::given_code("000000"),
                                                              vexa_remote::SystemRandom::get())));

  (void)page(R"js(
    const line = await until(() => document.querySelector('[data-status="error"]'), 'the error line');
    line.querySelector('button').click();
    return true;)js");
  const auto open_again = page("return await state((s) => s.on && !s.error, 'pairing open again');");
  EXPECT_EQ(open_again["connected"], Json::parse(R"(["Pixel 8"])")) << open_again;
  EXPECT_EQ(page(R"js(
    await until(() => document.querySelector('[data-phone="connected"]') && !document.querySelector('[data-status]'),
                'the connected view without the pause');
    return true;)js"), Json(true));
  // The same session: its connection never closed, and its loop still answers.
  EXPECT_EQ(using_phone.state(), vexa_remote_net::ConnectionState::Established);
  EXPECT_TRUE(answered(2)) << "the phone's session ended with the pause";

  TestPhone& fresh = phone_from("nuevo", "127.0.0.30");
  ASSERT_NE(fresh.control(), nullptr);
  const auto paired =
      fresh.await(fresh.control()->pair_if_needed(fresh.identity(), page_code, vexa_remote::SystemRandom::get()));
  EXPECT_TRUE(paired) << (paired ? "" : paired.error());

  EXPECT_EQ(using_phone.state(), vexa_remote_net::ConnectionState::Established);
  EXPECT_TRUE(answered(3));
  const auto last = page("return await state((s) => !s.code, 'code gone');");
  EXPECT_EQ(last["connected"], Json::parse(R"(["Pixel 8"])")) << last;
}

// The program on its own loop, the scenario on a thread of its own; the program's exit code.
int run_with_program(void (*scenario)(webshell::App&, const std::filesystem::path&)) {
  const vexa::testing::TempDir temp("vexaro-remote");
  const std::filesystem::path& dir = temp.path();
  ::setenv("VEXA_HOST_DIR", (dir / "remote").c_str(), 1);

  auto built = testing::build_program();
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  if (!built) return -1;
  auto& app = (*built)->app();
  std::thread driver([&] {
    // A phone's task that never ends throws: the scenario fails, and the program still quits.
    try {
      scenario(app, dir);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    app.request_exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  const int code = testing::run_program(**built);
  driver.join();
  return code;
}

TEST(RemoteApp, WrongCodesPausePairingUntilThePagesRetry) { EXPECT_EQ(run_with_program(run_pause_scenario), 0); }

TEST(RemoteApp, APhonePairsWithTheCodeOnThePageAndIsRefusedOnceForgotten) {
  EXPECT_EQ(run_with_program(run_scenario), 0);
}

}  // namespace
}  // namespace vexaro
