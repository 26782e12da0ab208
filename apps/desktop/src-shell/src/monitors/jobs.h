#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "monitors/state.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/result.h"
#include "vexa_os/windows/windows_layer.h"
#include "vexa_render/monitors/monitor_model.h"
#include "webshell/app.h"

// The serial monitor job executor "vexa-monitores": it owns the layout model, applies each job's
// event, carries out the model's actions on the virtual display driver and feeds the results back.
namespace vexaro::monitors {

// Starts a named thread; tests substitute one that fails.
using SpawnThread =
    std::function<vexa::Result<std::thread>(std::string name, std::function<void()> body)>;

struct MonitorJobsOptions {
  // "espacio.json"; none when the roaming folder does not resolve.
  std::optional<std::filesystem::path> layout_file;
  // Whether the host is ARM64 (IsWow64Process2).
  std::function<bool()> is_arm64;
  SpawnThread spawn;
  // Writes "espacio.json"; tests count the writes through it.
  std::function<void(const vexa_render::monitors::SavedSpace&)> write_layout;
};

// Why an add made no monitor, besides the driver layer's own texts.
inline constexpr std::string_view kNoRoom = "no cabe otro monitor";
inline constexpr std::string_view kNoSession = "los monitores se crean solo durante una sesión del teléfono";
inline constexpr std::string_view kDriverMissing = "el driver de monitores virtuales no está instalado";

// What an add job made: whether a display was created and is live, and its id; else why not.
struct AddOutcome {
  bool created = false;
  std::uint32_t display = 0;  // meaningful only when created
  std::string failure;        // meaningful only when not created
};

// Thread: any (internally locked). Jobs run one at a time on "vexa-monitores", in the order they
// were sent. The store lock is held for a whole step, driver calls included; the
// `last_published` lock nests inside it, never the other way round. "vexa://monitors" is sent
// with the store lock held, which is safe because sending only queues it for the event loop.
class MonitorJobs {
 public:
  // `app`, `layer` and `clock` are borrowed and must outlive this object.
  MonitorJobs(webshell::App& app, vexa_os::windows::WindowsLayer& layer, vexa::Clock& clock,
              MonitorJobsOptions options);
  // Stops the executor and waits for it and for the delayed refreshes; queued jobs are dropped.
  ~MonitorJobs();
  // The delayed refresh threads kept, and whether all of them have finished.
  [[nodiscard]] std::size_t kept_refreshes_for_tests() const;
  [[nodiscard]] bool refreshes_finished_for_tests() const;
  MonitorJobs(const MonitorJobs&) = delete;
  MonitorJobs& operator=(const MonitorJobs&) = delete;

  // Jobs; each returns at once. The futures are answered after the store lock is released, and
  // break when the executor could not take the job.
  void submit_event(vexa_render::monitors::MonitorEvent event);
  // Answers whether the target existed, not whether the mode change worked.
  [[nodiscard]] std::future<bool> submit_resize(vexa_render::monitors::MonitorRef target,
                                                std::uint32_t width, std::uint32_t height);
  [[nodiscard]] std::future<AddOutcome> submit_add();
  // Runs one event on the calling thread under the store lock.
  AddOutcome run_now(const vexa_render::monitors::MonitorEvent& event);
  // A phone session starts (SessionStarted) or ends (SessionEnded); the room query counts it from
  // the moment it is posted, as the jobs before it cannot change its answer.
  void start_session(std::uint64_t base, std::uint64_t limit);
  void end_session();
  // The phone's room query: whether the active list is below its cap for `limit`, answered on the
  // calling thread from what the jobs left, so it never waits for one (making a monitor holds the
  // store for seconds). A new limit goes to the model as a BudgetChanged job.
  [[nodiscard]] bool room_for(std::uint64_t limit);

  // The state last sent, if one was.
  [[nodiscard]] std::optional<vexa::json::Json> published_state() const;
  // Loads the model when needed and builds the state; not kept as the published one.
  [[nodiscard]] vexa::json::Json load_state();

  // Stores the status and sends the state.
  void set_driver_status(DriverStatus status);
  // Sets installing and sends the state, unless an install runs; true when it set it.
  [[nodiscard]] bool begin_driver_install();
  [[nodiscard]] DriverStatus driver_status();

 private:
  using Job = std::function<void()>;

  void send(Job job);
  void run_jobs();
  void ensure_model_loaded();
  AddOutcome run_monitor_events(vexa_render::monitors::MonitorEvent first);
  void emit_monitors();
  [[nodiscard]] vexa::json::Json build_state();
  void schedule_refresh();

  webshell::App& app_;
  vexa_os::windows::WindowsLayer& layer_;
  vexa::Clock& clock_;
  MonitorJobsOptions options_;

  // The store: the model (none until first use) and the driver status. The model is loaded once,
  // by whichever thread needs it first; only store holders touch it afterwards.
  std::mutex store_mutex_;
  std::once_flag loaded_;
  std::optional<vexa_render::monitors::MonitorModel> model_;
  DriverStatus driver_ = DriverStatus::Missing;

  // What the room query reads without the store, each part in one lock-free word. The model's
  // part is written by store holders after every event; the session's by its posters.
  struct ModelRoom {
    std::uint32_t listed = 0;  // monitors of the active list, saturated
    std::uint32_t cap = 0;     // what the anchor state allows
  };
  struct SessionRoom {
    std::uint8_t on = 0;
    std::uint8_t unused = 0;  // no padding, so that equal values compare equal
    std::uint16_t base = 0;   // saturated
    std::uint32_t limit = 0;  // saturated
  };
  std::atomic<ModelRoom> model_room_{};
  std::mutex session_mutex_;  // a session's post and its part change in the same order
  std::atomic<SessionRoom> session_room_{};
  static_assert(std::atomic<ModelRoom>::is_always_lock_free);
  static_assert(std::atomic<SessionRoom>::is_always_lock_free);
  void publish_model_room();

  mutable std::mutex published_mutex_;
  std::optional<vexa::json::Json> last_published_;

  // The job channel; the executor starts with the first job.
  std::mutex channel_mutex_;
  std::condition_variable channel_changed_;
  std::deque<Job> queue_;
  bool started_ = false;
  bool receiving_ = false;  // the executor runs and takes jobs
  bool closing_ = false;
  std::thread executor_;

  // A delayed refresh; a finished one is joined when the next is scheduled, so that a session of
  // many resizes keeps no thread per resize.
  struct Refresh {
    std::atomic<bool> finished{false};
    std::jthread thread;
  };
  mutable std::mutex refresh_mutex_;
  std::list<Refresh> refreshes_;
};

}  // namespace vexaro::monitors
