/*
 * Runs monitor work one job at a time on a thread that starts with the first job. Each event goes
 * through the layout model, and the actions it returns are carried out on the virtual display
 * driver. Driver actions feed DisplayCreated or DisplayResized events back into the same run.
 * Arranging, saving and publishing are gathered and done once at the end of the run. The model and
 * driver status live behind the store lock and load on first use. Atomic copies of the list size,
 * cap and session let room_for answer without that lock. Delayed refreshes wait on their own
 * jthreads and come back as RefreshDue jobs.
 */
#include "monitors/jobs.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/events.h"
#include "monitors/saved_space_file.h"
#include "vexa/base/fatal.h"
#include "vexa/base/log.h"
#include "vexa/base/thread.h"
#include "vexa_os/virtual_monitor_limits.h"

namespace vexaro::monitors {
namespace {

namespace model = vexa_render::monitors;
using vexa::json::Json;

constexpr std::string_view kTarget = "vexa_app_lib::monitors_windows";
// Every created monitor is asked for at 60 Hz.
constexpr std::uint8_t kRefreshRate = 60;
// Each ScheduleRefresh action posts RefreshDue after this delay.
constexpr auto kRefreshDelay = std::chrono::milliseconds(300);

// Clamps instead of wrapping: saturated<std::uint16_t>(70000) gives 65535.
template <class T>
T saturated(std::uint64_t value) {
  return static_cast<T>(std::min<std::uint64_t>(value, std::numeric_limits<T>::max()));
}

// The model keeps what the driver makes.
static_assert(model::kMaxMonitors == vexa_os::kMostVirtualMonitors);

std::vector<vexa_os::DisplayPlacement> platform_placements(
    const std::vector<model::DisplayPlacement>& placements) {
  std::vector<vexa_os::DisplayPlacement> out;
  out.reserve(placements.size());
  // Copies each placement field by field into the driver layer's type, keeping the order.
  for (const auto& p : placements) out.push_back({p.id, p.x, p.y, p.w, p.h});
  return out;
}

}  // namespace

MonitorJobs::MonitorJobs(webshell::App& app, vexa_os::windows::WindowsLayer& layer,
                         vexa::Clock& clock, MonitorJobsOptions options)
    : app_(app), layer_(layer), clock_(clock), options_(std::move(options)) {
  // Defaults are filled in so later code calls spawn, is_arm64 and write_layout without checks;
  // the default writer captures the layout path by value.
  if (!options_.spawn) options_.spawn = vexa::spawn_named;
  if (!options_.is_arm64) options_.is_arm64 = [] { return false; };
  if (!options_.write_layout) {
    options_.write_layout = [file = options_.layout_file](const model::SavedSpace& space) {
      save_space(file, space);
    };
  }
}

MonitorJobs::~MonitorJobs() {
  // Queued jobs leave under the lock and are destroyed after it, so their captured promises break
  // without the channel lock held.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(channel_mutex_);
    // closing_ makes run_jobs return at its next wake, even with jobs left, and makes send drop
    // new ones.
    closing_ = true;
    dropped.swap(queue_);
  }
  channel_changed_.notify_all();
  if (executor_.joinable()) executor_.join();
  // The executor is joined first, so no job can schedule a refresh after this list is emptied.
  std::list<Refresh> refreshes;
  {
    std::lock_guard lock(refresh_mutex_);
    refreshes.swap(refreshes_);
  }
  // Each refresh sees its stop and ends before it posts; the jthreads join here.
}

void MonitorJobs::send(Job job) {
  std::lock_guard lock(channel_mutex_);
  // Only the first send spawns. If spawning fails, started_ stays true and receiving_ false, so
  // there is no retry and every later job is dropped.
  if (!started_ && !closing_) {
    started_ = true;
    auto thread = options_.spawn("vexa-monitores", [this] { run_jobs(); });
    if (thread) {
      executor_ = std::move(*thread);
      receiving_ = true;
    }
  }
  // Without a receiver the job is dropped, and with it any reply it carries.
  if (!receiving_ || closing_) return;
  queue_.push_back(std::move(job));
  channel_changed_.notify_one();
}

void MonitorJobs::run_jobs() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(channel_mutex_);
      // Closing wins even over a non-empty queue.
      channel_changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The job runs outside the channel lock, so send never waits on a running job.
    job();
  }
}

void MonitorJobs::submit_event(model::MonitorEvent event) {
  send([this, event = std::move(event)] {
    std::lock_guard lock(store_mutex_);
    ensure_model_loaded();
    (void)run_monitor_events(event);
  });
}

std::future<bool> MonitorJobs::submit_resize(model::MonitorRef target, std::uint32_t width,
                                             std::uint32_t height) {
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  send([this, reply, target, width, height] {
    // Existence is checked before the resize runs. A Display ref is looked up among the live
    // displays; any other ref is looked up in the active saved list. The resize event runs either
    // way.
    bool existed = false;
    {
      std::lock_guard lock(store_mutex_);
      ensure_model_loaded();
      if (target.kind == model::MonitorRef::Kind::Display) {
        existed =
            std::any_of(model_->live.begin(), model_->live.end(),
                        [&](const model::LiveMonitor& m) { return m.display == target.value; });
      } else {
        const auto& list = model::active_list(*model_);
        existed = std::any_of(list.begin(), list.end(),
                              [&](const model::SavedMonitor& m) { return m.key == target.value; });
      }
      (void)run_monitor_events(model::ResizeRequested{width, height, target});
    }
    reply->set_value(existed);
  });
  return answer;
}

std::future<AddOutcome> MonitorJobs::submit_add() {
  auto reply = std::make_shared<std::promise<AddOutcome>>();
  auto answer = reply->get_future();
  send([this, reply] {
    AddOutcome outcome;
    {
      std::lock_guard lock(store_mutex_);
      ensure_model_loaded();
      outcome = run_monitor_events(model::AddRequested{});
    }
    reply->set_value(outcome);
  });
  return answer;
}

// This skips the queue, so it can run before jobs already sent; it waits only for the store lock.
AddOutcome MonitorJobs::run_now(const model::MonitorEvent& event) {
  std::lock_guard lock(store_mutex_);
  ensure_model_loaded();
  return run_monitor_events(event);
}

void MonitorJobs::start_session(std::uint64_t base, std::uint64_t limit) {
  std::lock_guard lock(session_mutex_);
  submit_event(model::SessionStarted{base, limit});
  // Jobs queued before the start cannot change the answer: the start only cuts the list to the
  // session's cap, and a list at its cap has no room either way.
  session_room_ = SessionRoom{1, 0, saturated<std::uint16_t>(base), saturated<std::uint32_t>(limit)};
}

void MonitorJobs::end_session() {
  std::lock_guard lock(session_mutex_);
  submit_event(model::SessionEnded{});
  // SessionRoom{} has on = 0, so room_for stops narrowing by the session at once.
  session_room_ = SessionRoom{};
}

bool MonitorJobs::room_for(std::uint64_t limit) {
  // Only a first use waits, for the file to be read: a store holder loads before anything else.
  ensure_model_loaded();
  SessionRoom session = session_room_.load();
  // A new limit is swapped in with a compare-exchange, and the thread that wins posts one
  // BudgetChanged. A loser reloads the value and loops only while its own limit still differs.
  while (session.on != 0 && session.limit != saturated<std::uint32_t>(limit)) {
    SessionRoom asked = session;
    asked.limit = saturated<std::uint32_t>(limit);
    if (session_room_.compare_exchange_weak(session, asked)) {
      submit_event(model::BudgetChanged{limit});
      session = asked;
    }
  }
  const ModelRoom listed = model_room_.load();
  std::uint64_t cap = listed.cap;
  // The cap is the anchor cap, narrowed during a session by session_room(base, limit). For
  // example, 2 listed under a cap of 3 leaves room; 3 listed does not.
  if (session.on != 0) cap = std::min(cap, model::session_room(session.base, limit));
  // The driver has no ARM64 build.
  return listed.listed < cap && !options_.is_arm64();
}

std::optional<Json> MonitorJobs::published_state() const {
  std::lock_guard lock(published_mutex_);
  return last_published_;
}

Json MonitorJobs::load_state() {
  std::lock_guard lock(store_mutex_);
  ensure_model_loaded();
  return build_state();
}

void MonitorJobs::set_driver_status(DriverStatus status) {
  std::lock_guard lock(store_mutex_);
  ensure_model_loaded();
  driver_ = status;
  emit_monitors();
}

bool MonitorJobs::begin_driver_install() {
  std::lock_guard lock(store_mutex_);
  ensure_model_loaded();
  if (driver_ == DriverStatus::Installing) return false;
  driver_ = DriverStatus::Installing;
  emit_monitors();
  return true;
}

DriverStatus MonitorJobs::driver_status() {
  std::lock_guard lock(store_mutex_);
  ensure_model_loaded();
  return driver_;
}

void MonitorJobs::ensure_model_loaded() {
  // Threads arriving during the first load wait in call_once until it finishes, then all see the
  // loaded model.
  std::call_once(loaded_, [this] {
    model_ = model::build_monitor_model(load_saved_space(options_.layout_file), true,
                                        vexa_os::virtual_size_fits);
    // The starting status comes only from whether the device opens now.
    driver_ = layer_.open_vda_device() ? DriverStatus::Ready : DriverStatus::Missing;
    publish_model_room();
  });
}

void MonitorJobs::publish_model_room() {
  // Both counts go in one atomic word, so room_for never pairs a size from one event with a cap
  // from another.
  model_room_ = ModelRoom{saturated<std::uint32_t>(model::active_list(*model_).size()),
                          saturated<std::uint32_t>(model::anchor_cap(*model_))};
}

AddOutcome MonitorJobs::run_monitor_events(model::MonitorEvent first) {
  // Events form a queue. Feedback from driver actions is appended and applied after any events
  // already waiting.
  std::deque<model::MonitorEvent> events;
  events.push_back(std::move(first));
  std::optional<std::vector<model::DisplayPlacement>> arrangement;
  std::optional<model::SavedSpace> to_save;
  bool publish = false;
  bool any_created = false;
  std::uint32_t last_created = 0;
  std::string last_failure;  // of the last creation that made nothing

  while (!events.empty()) {
    const model::MonitorEvent event = std::move(events.front());
    events.pop_front();
    auto actions = model::apply_monitor_event(*model_, event);
    // Republished after every event, so room_for sees each step and not only the end of the run.
    publish_model_room();
    for (model::MonitorAction& action : actions) {
      if (const auto* create = std::get_if<model::CreateDisplay>(&action)) {
        std::optional<std::uint32_t> display;
        const auto& spec = create->spec;
        // Every failure branch still posts DisplayCreated with no display, so the model learns
        // that this key's creation failed.
        if (!vexa_os::virtual_size_fits(spec.width, spec.height)) {
          last_failure = fmt::format("el monitor {}x{} es más de lo que se le pide al driver",
                                     spec.width, spec.height);
        } else if (!layer_.open_vda_device()) {
          last_failure = kDriverMissing;
        } else {
          // Starts as the driver-missing failure, so a layer that returns no virtual displays
          // reports that text.
          vexa::Result<vexa_os::AddedMonitor> added = vexa::fail_text(std::string(kDriverMissing));
          if (auto displays = layer_.virtual_displays()) {
            added = displays->add_virtual_monitor(static_cast<std::uint16_t>(spec.width),
                                                  static_cast<std::uint16_t>(spec.height),
                                                  kRefreshRate, spec.name);
          }
          if (added) {
            display = added->id;
            last_created = added->id;
            any_created = true;
          } else {
            vexa::log::warn(kTarget, "monitor {}: {}", spec.name, added.error());
            last_failure = added.error();
          }
        }
        events.emplace_back(model::DisplayCreated{create->key, display});
      } else if (const auto* resize = std::get_if<model::ResizeDisplay>(&action)) {
        bool ok = false;
        if (layer_.open_vda_device()) {
          if (auto displays = layer_.virtual_displays())
            ok = displays->set_virtual_mode(resize->display, resize->spec.width,
                                            resize->spec.height);
        }
        // ok is false when the device will not open or the mode change fails; the model gets the
        // result either way.
        events.emplace_back(model::DisplayResized{ok, resize->key});
      } else if (const auto* remove = std::get_if<model::RemoveDisplay>(&action)) {
        // Removal posts no feedback event.
        if (layer_.open_vda_device()) {
          if (auto displays = layer_.virtual_displays())
            displays->remove_virtual_monitor(remove->display);
        }
      } else if (std::holds_alternative<model::ScheduleRefresh>(action)) {
        schedule_refresh();
      } else if (auto* arrange = std::get_if<model::ArrangeDisplays>(&action)) {
        // Only the last arrangement and the last save of the run are kept; each is applied once
        // after the loop.
        arrangement = std::move(arrange->placements);
      } else if (auto* save = std::get_if<model::SaveSpace>(&action)) {
        to_save = std::move(save->space);
      } else if (std::holds_alternative<model::Publish>(action)) {
        publish = true;
      }
      // Attach, detach, replace, relayout and screen-full belong to the glasses' anchors.
    }
  }

  if (arrangement && layer_.open_vda_device()) {
    if (auto displays = layer_.virtual_displays())
      (void)displays->arrange_displays(platform_placements(*arrangement));
  }
  if (to_save) options_.write_layout(*to_save);
  // The last made display must still be live after all follow-up events. A display made and then
  // removed in the same run counts as not created.
  const bool created = any_created && std::any_of(model_->live.begin(), model_->live.end(),
                                                  [&](const model::LiveMonitor& m) {
                                                    return m.display == last_created;
                                                  });
  if (publish) emit_monitors();
  if (created) return AddOutcome{true, last_created, {}};
  // A run that asked for no display had no room for it, or no phone session to make it in.
  std::string failure = !last_failure.empty()   ? std::move(last_failure)
                        : model_->current_anchor ? std::string(kNoRoom)
                                                 : std::string(kNoSession);
  return AddOutcome{false, last_created, std::move(failure)};
}

Json MonitorJobs::build_state() {
  // Installing is left alone. Otherwise an open device means Ready, and a closed device turns only
  // Ready into Missing, so Failed or Declined stays until the device opens.
  if (driver_ != DriverStatus::Installing) {
    if (layer_.open_vda_device()) {
      driver_ = DriverStatus::Ready;
    } else if (driver_ == DriverStatus::Ready) {
      driver_ = DriverStatus::Missing;
    }
  }
  return build_monitors_state(*model_, driver_, options_.is_arm64);
}

void MonitorJobs::emit_monitors() {
  // build_state may change driver_, so every caller holds the store lock.
  Json state = build_state();
  {
    std::lock_guard lock(published_mutex_);
    last_published_ = state;
  }
  // Sending only queues the event for the event loop, so holding the store lock here cannot wait
  // on a command that waits for the store.
  (void)app_.emit_all(events::kMonitors, vexa::json::compact(state));
}

void MonitorJobs::schedule_refresh() {
  std::lock_guard lock(refresh_mutex_);
  // Destroying a finished entry joins a thread that has already left its body, so the join does
  // not wait on a sleep.
  refreshes_.remove_if([](const Refresh& refresh) { return refresh.finished.load(); });
  Refresh& refresh = refreshes_.emplace_back();
  try {
    // The entry is captured by reference; std::list keeps it at one address until it is removed.
    refresh.thread = std::jthread([this, &refresh](std::stop_token stop) {
      // A stop cuts the sleep short and skips the RefreshDue post, but the entry is still marked
      // finished.
      if (clock_.sleep_for(kRefreshDelay, stop)) submit_event(model::RefreshDue{});
      refresh.finished = true;
    });
  } catch (const std::system_error&) {
    vexa::fatal("no se pudo iniciar el refresco de los monitores");
  }
}

std::size_t MonitorJobs::kept_refreshes_for_tests() const {
  std::lock_guard lock(refresh_mutex_);
  return refreshes_.size();
}

bool MonitorJobs::refreshes_finished_for_tests() const {
  std::lock_guard lock(refresh_mutex_);
  return std::all_of(refreshes_.begin(), refreshes_.end(),
                     [](const Refresh& refresh) { return refresh.finished.load(); });
}

}  // namespace vexaro::monitors
