#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pairing_prompts.h"
#include "updater_installer.h"
#include "updater_manifest.h"

// The long-lived states that belong to the shell for the life of the process.
namespace vexaro {

// The remote host while it runs; stopping it signals the host and waits for "vexa-host" to end.
class HostHandle {
 public:
  virtual ~HostHandle() = default;
  virtual void stop() = 0;
  // The UDP port the host listens on.
  [[nodiscard]] virtual std::uint16_t port() const = 0;
};

struct PairingState {
  bool on = false;                     // the host is running
  std::optional<std::string> asking;   // a phone that asks to pair
  std::optional<std::string> code;     // the pairing code on show
  std::vector<std::string> connected;  // the connected phones; the last one is the current phone
  std::optional<std::string> error;    // the last host error
  bool operator==(const PairingState&) const = default;
};

// Thread: any. Two parts, each behind its own lock.
struct Remote {
  std::mutex host_mutex;
  std::unique_ptr<HostHandle> host;
  std::mutex pairing_mutex;
  PairingState pairing;
  PairingPrompts prompts;  // under pairing_mutex; `asking` and `code` show the first

  [[nodiscard]] PairingState pairing_snapshot() {
    std::lock_guard lock(pairing_mutex);
    return pairing;
  }
};

// A downloaded and verified update, ready to install.
struct DownloadedUpdate {
  updater::Release update;
  // The verified installer, sealed; shared so that a copy taken under the lock costs nothing.
  std::shared_ptr<updater::PreparedInstaller> installer;
};

// Thread: any.
struct Updates {
  std::mutex mutex;
  std::optional<DownloadedUpdate> ready;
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
};

// Thread: any.
struct State {
  std::mutex mutex;
  PcvrInner inner;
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
