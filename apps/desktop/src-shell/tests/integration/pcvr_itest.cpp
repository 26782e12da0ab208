// The PC VR card of the real app while the streamer downloads from a loopback release host:
// the page's button starts the setup, the card shows the download with its percentage, and
// the setup ends ready on the emulated PC. Runs under run_itest.sh.

#include <gnutls/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_services.h"
#include "core/platform.h"
#include "core/windows.h"
#include "page_driver.h"
#include "support/pcvr_servers.h"
#include "test_program.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/env.h"
#include "vexa/base/json.h"
#include "webshell/testing_probe.h"

namespace vexaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The PC VR card and its text.
constexpr std::string_view kCard = R"js(
const card = () => document.querySelector('[data-card="pcvr"]');
const cardText = () => card()?.querySelector('[data-text]')?.textContent ?? '';
)js";

// A streamer archive of about 2 MB that zip cannot shrink, so the download takes a while.
std::string make_archive(const fs::path& work) {
  const fs::path tree = work / "tree" / "alvr_streamer_windows";
  std::string filler(2 * 1024 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : filler) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  EXPECT_TRUE(vexa::write_file_atomic(tree / "ALVR Dashboard.exe", "").has_value());
  EXPECT_TRUE(vexa::write_file_atomic(tree / "bin" / "win64" / "driver.dll", filler).has_value());
  vexa::process::PosixRunner runner;
  const std::vector<std::string> args{"--format", "zip", "-cf", (work / "s.zip").string(), "-C",
                                      (work / "tree").string(), "alvr_streamer_windows"};
  auto made = runner.run("bsdtar", args, {});
  EXPECT_TRUE(made && made->exit_code == 0);
  return vexa::read_file(work / "s.zip").value_or("");
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

TEST(PcvrCard, ShowsTheDownloadWithItsPercentage) {
  const fs::path local = vexa::env::local_app_data().value();
  const fs::path work = local / "pcvr-itest";
  // SteamVR on this PC, named in the OpenVR paths file.
  const fs::path steamvr = local / "steam" / "SteamVR";
  ASSERT_TRUE(vexa::write_file_atomic(steamvr / "bin" / "win64" / "vrserver.exe", "").has_value());
  ASSERT_TRUE(vexa::write_file_atomic(local / "openvr" / "openvrpaths.vrpath",
                                      vexa::json::pretty(vexa::json::Json{
                                          {"runtime", {steamvr.string()}}, {"version", 1}}))
                  .has_value());
  const std::string archive = make_archive(work);
  // The archive's end waits until the page has shown the download part way, and its picture is
  // taken.
  std::atomic<bool> part_way_shown = false;
  pcvr::testing::ReleaseServer server(archive, pcvr::testing::ReleaseServer::Mode::Serve, 24,
                                      std::chrono::milliseconds(150),
                                      [&part_way_shown] { return part_way_shown.load(); });

  auto built = testing::build_program();
  ASSERT_TRUE(built.has_value()) << built.error();
  auto& app = (*built)->app();
  testing::PageDriver page(app, std::string(testing::kUntil) + std::string(kCard));

  // The product's PC VR on the emulated PC, with the iPhone release served from loopback.
  auto& services = app.state<Services>();
  const auto pc = platform::Platform::create();
  pcvr::Machine machine = product_pcvr_machine(pc);
  machine.releases.ios.url = server.url();
  machine.releases.ios.sha256 = sha256(archive);
  machine.releases.ios.size = archive.size();
  services.pcvr = std::make_shared<AppPcvr>(std::make_unique<pcvr::Pcvr>(app, std::move(machine)));

  std::thread scenario([&] {
    // The card offers both platforms; the page's own button starts the iPhone setup.
    const auto clicked = page.eval("main", R"js(
      await until(() => card(), 'pc vr card');
      const button = await until(() => [...card().querySelectorAll('button')]
                                     .find((b) => b.textContent === 'iPhone'), 'iPhone button');
      button.click();
      return true;)js");
    EXPECT_EQ(clicked, true) << clicked;
    const auto progress = page.eval("main", R"js(
      return await until(() => {
        const m = cardText().match(/(\d+)\s*%/);
        return m && Number(m[1]) > 0 && Number(m[1]) < 100 && cardText();
      }, 'download percentage');)js");
    EXPECT_TRUE(progress.is_string()) << progress;
    if (const char* shot = std::getenv("VEXARO_SCREENSHOT")) {
      (void)app.center_window(windows::kMain);
      (void)page.eval("main", "await new Promise((r) => setTimeout(r, 300)); return true;");
      auto saved = std::make_shared<std::promise<vexa::Status>>();
      auto done = saved->get_future();
      app.post([shot, saved] { saved->set_value(webshell::save_screen_for_tests(shot)); });
      EXPECT_TRUE(done.get().has_value());
    }
    part_way_shown = true;
    const auto ready = page.eval("main", R"js(
      for (let i = 0; i < 600; ++i) {
        const s = await window.__VEXA_SHELL__.invoke('pcvr_status', {});
        if (s.kind === 'ready' || s.kind === 'failed') return s;
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;)js");
    // A page that gave up answers null, which has no fields to read.
    const Json status = ready.is_object() ? ready : Json::object();
    EXPECT_EQ(status.value("kind", ""), "ready") << ready;
    EXPECT_EQ(status.value("phone", ""), "ios") << ready;
    app.request_exit(0);
  });

  EXPECT_EQ(testing::run_program(**built), 0);
  scenario.join();
}

}  // namespace
}  // namespace vexaro
