#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The long-lived states that belong to the shell for the life of the process.
namespace vexaro {

struct PairingState {
  bool on = false;                     // the host is running
  std::optional<std::string> asking;   // a phone that asks to pair
  std::optional<std::string> code;     // the pairing code on show
  std::vector<std::string> connected;  // the connected phones; the last one is the current phone
  std::optional<std::string> error;    // the last host error
  bool operator==(const PairingState&) const = default;
};

namespace pcvr {

// The phone platform for PC VR, as a byte.
enum class PhoneOs : std::uint8_t { Android = 0, Ios = 1, None = 2 };

enum class SteamVr { Off, Opening, On };
enum class FailReason { Download, Checksum, Extract, Declined, Firewall, SteamVr };

struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};
struct Idle {
  PhoneOs phone = PhoneOs::None;
  bool operator==(const Idle&) const = default;
};
struct NoSteamVr {
  bool operator==(const NoSteamVr&) const = default;
};
struct Downloading {
  PhoneOs phone = PhoneOs::None;
  std::uint64_t done = 0;   // bytes
  std::uint64_t total = 0;  // bytes
  bool operator==(const Downloading&) const = default;
};
struct Starting {
  PhoneOs phone = PhoneOs::None;
  bool operator==(const Starting&) const = default;
};
struct Ready {
  PhoneOs phone = PhoneOs::None;
  std::string version;
  SteamVr steamvr = SteamVr::Off;
  bool playing = false;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  PhoneOs phone = PhoneOs::None;
  FailReason reason = FailReason::Download;
  bool operator==(const Failed&) const = default;
};
using PcvrStatus = std::variant<Unsupported, Idle, NoSteamVr, Downloading, Starting, Ready, Failed>;

struct PcvrInner {
  std::optional<std::string> pending_trust;
  std::optional<PcvrStatus> status;  // none: not computed yet
  bool setup_running = false;
  bool steamvr_launch_requested = false;
  PhoneOs connected_phone = PhoneOs::None;
  // Counts the changes of `status` and `setup_running`, which decide whether the watcher can act.
  std::uint64_t revision = 0;
};

// Thread: any. Whoever changes `status` or `setup_running` calls `changed` under the lock.
struct State {
  std::mutex mutex;
  PcvrInner inner;
  std::condition_variable_any watcher;

  void changed() {
    ++inner.revision;
    watcher.notify_all();
  }
};

}  // namespace pcvr

namespace mocap {

// The current phone's motion-capture session; defined by the motion-capture bridge.
class MocapSession;

// Thread: any.
struct State {
  std::mutex mutex;
  std::shared_ptr<MocapSession> session;
};

}  // namespace mocap

}  // namespace vexaro
