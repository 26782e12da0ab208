/*
 * Installs the virtual display driver by running the program's own executable elevated, passing it
 * the package folder and, when there is one, the log path. After that it polls until the driver's
 * device opens. Each step is logged and, when the roaming folder resolves, appended to
 * display-driver.log there. Every path except a stop during the wait ends by setting one driver
 * status on the jobs. A confirmed install also queues an AddRequested event behind the Ready
 * status.
 */
#include "monitors/driver_install.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "vexa/base/log.h"
#include "vexa_os/windows/command_line.h"

namespace vexaro::monitors {
namespace {

namespace elevation = vexa_os::windows::elevation;

constexpr std::string_view kTarget = "vexa_app_lib::monitors_windows";
constexpr auto kPollEvery = std::chrono::milliseconds(200);
// At one poll per 200 ms for 20 s, a driver that never appears is checked about 100 times before
// the install is marked Failed.
constexpr auto kGiveUpAfter = std::chrono::seconds(20);

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

void log_driver_step(const std::optional<std::filesystem::path>& log_file, std::string_view text) {
  vexa::log::info(kTarget, "driver de pantallas: {}", text);
  if (!log_file) return;
  std::ofstream out(*log_file, std::ios::app | std::ios::binary);
  if (out) out << text << '\n';
}

void install_display_driver(MonitorJobs& jobs, vexa::Clock& clock, const DriverInstallSetup& setup,
                            std::stop_token stop) {
  std::optional<std::filesystem::path> log_file;
  if (setup.app_data_dir) {
    std::error_code ignored;
    // A folder that cannot be made is ignored here; the log file then just fails to open at each
    // step.
    std::filesystem::create_directories(*setup.app_data_dir, ignored);
    log_file = *setup.app_data_dir / "display-driver.log";
  }
  const auto executable = setup.executable ? setup.executable() : std::nullopt;
  const auto resources = setup.resource_folder ? setup.resource_folder() : std::nullopt;
  if (!executable || !resources) {
    log_driver_step(log_file, "no se encontró la app o su carpeta");
    jobs.set_driver_status(DriverStatus::Failed);
    return;
  }
  const std::filesystem::path package = *resources / "display-driver";
  // Quoted by the command-line rules the helper reads them with, so that any path arrives whole.
  std::string parameters =
      "--display-driver install " + vexa_os::windows::quote_argument(package.string(), true);
  // The log path goes as a second argument, so the elevated helper receives the same file path.
  if (log_file) parameters += " " + vexa_os::windows::quote_argument(log_file->string(), true);

  log_driver_step(log_file, "se pide permiso de administrador para instalarlo");
  const elevation::ElevationOutcome outcome = setup.run_elevated(*executable, parameters);
  std::visit(
      Overloaded{
          [&](const elevation::Exited& exited) {
            if (exited.code != 0) {
              log_driver_step(log_file, fmt::format("la instalación terminó con {}",
                                                    static_cast<std::int32_t>(exited.code)));
              jobs.set_driver_status(DriverStatus::Failed);
              return;
            }
            // The wait starts only after a zero exit; any other code fails at once without
            // polling.
            const vexa::Instant start = clock.now();
            while (!setup.driver_present()) {
              // The give-up check comes before each sleep, so the last check lands just under 20 s
              // after the start.
              if (clock.now() - start >= kGiveUpAfter) {
                log_driver_step(log_file, "se instaló pero no aparece");
                jobs.set_driver_status(DriverStatus::Failed);
                return;
              }
              if (!clock.sleep_for(kPollEvery, stop)) return;
            }
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
            log_driver_step(log_file, fmt::format("instalado; aparece en {} ms", waited.count()));
            jobs.set_driver_status(DriverStatus::Ready);
            // Queued after Ready is stored, so the add runs once the model sees a present driver.
            jobs.submit_event(vexa_render::monitors::AddRequested{});
          },
          [&](const elevation::Declined&) {
            log_driver_step(log_file, "Windows no dio el permiso");
            jobs.set_driver_status(DriverStatus::Declined);
          },
          [&](const elevation::Failed& failed) {
            log_driver_step(log_file, fmt::format("no se pudo pedir el permiso: {}", failed.text));
            jobs.set_driver_status(DriverStatus::Failed);
          },
      },
      outcome);
}

}  // namespace vexaro::monitors
