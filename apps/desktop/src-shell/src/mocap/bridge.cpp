/*
 * Owns the motion-capture file and the context that every session and its tasks borrow, and keeps
 * the list of worker threads those sessions run on. start_session makes a new session current
 * through open_session, then starts its receiving task and its guide, all under workers_mutex_ so
 * that a concurrent stop() either sees the whole session or none of it. The four page commands
 * find the current session through the state lock and act on it through its own locks. Once stop()
 * has run, stopped_ stays true, and every later session is refused.
 */
#include "mocap/bridge.h"

#include <algorithm>

#include "mocap/guide.h"

namespace vexaro::mocap {

MocapBridge::MocapBridge(State& state, vexa::Clock& clock, BridgeSetup setup)
    : file_(std::move(setup.file), std::move(setup.rename)),
      context_{state, clock, clock.now(), std::move(setup.emit), file_} {}

MocapBridge::~MocapBridge() { stop(); }

void MocapBridge::stop() {
  // The list is swapped out under the lock and handled outside it, so the wait for the threads
  // does not hold up a start_session that is blocked on the lock.
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mutex_);
    stopped_ = true;
    workers.swap(workers_);
  }
  // Every worker is asked to stop before any is waited on, so they wind down together rather than
  // one after another.
  for (auto& worker : workers) worker.handle.request_stop();
  // Destroying the handles here is the wait that the header promises.
  workers.clear();
}

bool MocapBridge::spawn_locked(std::string name, std::function<void(std::stop_token)> body,
                               std::vector<Worker>& finished) {
  // Set only after `body` returns, so a worker marked done has nothing left to run when it is
  // joined.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto handle = vexa::WorkerHandle::spawn(std::move(name),
                                          [body = std::move(body), done](std::stop_token stop) {
                                            body(stop);
                                            done->store(true);
                                          });
  // On a failed spawn the list is left as it was, and no ended workers are moved out.
  if (!handle) return false;
  // Still-running workers keep their order at the front, and ended ones gather at the tail. For
  // example, [run, done, run] becomes [run, run, done], and the last one moves into `finished`.
  const auto ended = std::stable_partition(
      workers_.begin(), workers_.end(), [](const Worker& worker) { return !worker.done->load(); });
  finished.insert(finished.end(), std::make_move_iterator(ended),
                  std::make_move_iterator(workers_.end()));
  workers_.erase(ended, workers_.end());
  workers_.push_back(Worker{std::move(*handle), std::move(done)});
  return true;
}

void MocapBridge::start_session(std::string phone_name, std::shared_ptr<MocapLink> link) {
  // Ended workers are joined on leaving, outside the lock.
  std::vector<Worker> finished;
  // Under the lock, so that a session either starts whole before a stop, and is stopped with the
  // others, or not at all.
  std::lock_guard lock(workers_mutex_);
  // Closing the sending side lets the phone go even though no task will ever read from the link.
  if (stopped_) {
    link->close_sending();
    return;
  }
  auto session =
      std::make_shared<MocapSession>(std::move(phone_name), std::move(link), context_.clock.now());
  // The session is current, and the phone has been greeted, before any task runs, so the first
  // guide pass already finds it in `State`.
  open_session(context_, session);
  const bool receiving = spawn_locked(
      "mocap-sesion",
      [this, session](std::stop_token stop) { run_mocap_session(context_, session, stop); },
      finished);
  if (!receiving) {
    // Without its receiving task the session could never end: end it now, and let the phone go.
    session->link().close_sending();
    end_mocap_session(context_, session);
    return;
  }
  // A guide that cannot start leaves the session running without one.
  (void)spawn_locked(
      "mocap", [this, session](std::stop_token stop) { run_mocap_worker(context_, session, stop); },
      finished);
}

std::shared_ptr<MocapSession> MocapBridge::current() {
  std::lock_guard lock(context_.state.mutex);
  return context_.state.session;
}

vexa::json::Json MocapBridge::status() {
  const auto session = current();
  return mocap_status_json(session ? mocap_snapshot(*session) : empty_mocap_status());
}

void MocapBridge::choose_camera(std::string_view name) {
  (void)file_.update([&](Saved& saved) { saved.camera = std::string(name); });
  if (const auto session = current()) reset_session(context_, *session);
}

void MocapBridge::calibrate() {
  const auto session = current();
  if (!session) return;
  // The commands are computed under the session lock but sent after it is released, because
  // sending can take the camera-slot lock, and the two locks are never held together.
  const auto commands = session->with_fields(
      [](SessionFields& fields) { return quorl::station::reset_station(fields.station); });
  send_station_commands(*session, commands);
}

void MocapBridge::camera_moved() {
  const auto session = current();
  if (!session) return;
  // Without a tilt, or with `moved` set, a station at progress 4 makes choose_step answer Ready
  // instead of Learn.
  session->with_fields([](SessionFields& fields) {
    fields.station.tilt.reset();
    fields.moved = true;
  });
}

}  // namespace vexaro::mocap
