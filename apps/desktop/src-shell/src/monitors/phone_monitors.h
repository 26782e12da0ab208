#pragma once

#include <cstdint>
#include <future>
#include <vector>

#include "monitors/jobs.h"
#include "vexa_os/host_platform.h"
#include "webshell/app.h"

namespace vexaro {

// What the phone's requests and connections need of the monitor workspace: each one an event or
// job of the layout model on "vexa-monitores", so "espacio.json", the page and the live displays
// stay in step whoever asked. Thread: any; every call but room_for returns at once.
class PhoneMonitors {
 public:
  virtual ~PhoneMonitors() = default;
  // Whether one more monitor fits the phone's `limit`; never waits for a running job.
  [[nodiscard]] virtual bool room_for(std::uint64_t limit) = 0;
  // The virtual display driver's device opens.
  [[nodiscard]] virtual bool driver_present() = 0;
  virtual void start_driver_install(webshell::App& app) = 0;
  // A monitor of the model's default size and name; the answer says whether it was made.
  [[nodiscard]] virtual std::future<monitors::AddOutcome> add_monitor() = 0;
  // Answers whether a live monitor had that display id, not whether its mode changed.
  [[nodiscard]] virtual std::future<bool> resize_display(std::uint32_t display, std::uint32_t width,
                                                         std::uint32_t height) = 0;
  // The model decides whether the phone may remove it.
  virtual void remove_display(std::uint32_t display) = 0;
  virtual void arrange_displays(std::vector<vexa_os::DisplayPlacement> placements) = 0;
  // The first phone came: the saved monitors come to life within the phone's limit. `base` is
  // the number of displays that are not ours.
  virtual void session_started(std::uint64_t base, std::uint64_t limit) = 0;
  // The last phone left: the live monitors go.
  virtual void session_ended() = 0;
};

}  // namespace vexaro
