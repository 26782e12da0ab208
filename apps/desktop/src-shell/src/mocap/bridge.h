#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/states.h"
#include "mocap/file.h"
#include "mocap/session.h"
#include "vexa/base/clock.h"
#include "vexa/base/json.h"
#include "vexa/base/thread.h"

// The motion-capture bridge: starts a session for each phone that opens motion capture, runs its
// tasks, and answers the page's four commands.
namespace vexaro::mocap {

struct BridgeSetup {
  std::optional<std::filesystem::path> file;  // "mocap.json"; none when the folder is unknown
  std::function<void(std::string)> emit;      // sends "vexa://mocap"; must only queue it
  vexa::RenameFn rename;                      // the file's last write step; empty: the system's
};

// Thread: any (internally locked). `state` and `clock` are borrowed and outlive the bridge.
class MocapBridge {
 public:
  MocapBridge(State& state, vexa::Clock& clock, BridgeSetup setup);
  // Stops the sessions' tasks and waits for them; the links are let go with the sessions.
  ~MocapBridge();
  MocapBridge(const MocapBridge&) = delete;
  MocapBridge& operator=(const MocapBridge&) = delete;

  // A phone opened motion capture over `link` (the host's event, on the host's thread): makes
  // its session the current one, greets the phone and starts the receiving task and the guide.
  void start_session(std::string phone_name, std::shared_ptr<MocapLink> link);
  // Stops the sessions' tasks and waits for them. A session that starts afterwards lets its phone
  // go at once.
  void stop();

  [[nodiscard]] vexa::json::Json status();
  void choose_camera(std::string_view name);
  void calibrate();
  void camera_moved();

  [[nodiscard]] MocapContext& context() { return context_; }

 private:
  struct Worker {
    vexa::WorkerHandle handle;
    std::shared_ptr<std::atomic<bool>> done;
  };
  [[nodiscard]] std::shared_ptr<MocapSession> current();
  // Starts a worker under `workers_mutex_`; ended ones move to `finished`, to be joined once the
  // lock is released.
  bool spawn_locked(std::string name, std::function<void(std::stop_token)> body,
                    std::vector<Worker>& finished);

  MocapFile file_;
  MocapContext context_;
  std::mutex workers_mutex_;  // also held while a session starts
  std::vector<Worker> workers_;
  bool stopped_ = false;
};

}  // namespace vexaro::mocap
