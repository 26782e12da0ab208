#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa_remote_net/fingerprint.h"
#include "vexa_remote_net/peer_keys.h"
#include "vexa_remote_net/phones.h"
#include "vexa_remote_net/socket_address.h"

// The running host's paired phones. While one lives for a data folder it is that folder's only
// writer of "phones.json" in this process: the shell's list and forget come through it (see
// `phones::list_phones` / `phones::forget_phone`), so a forget takes effect in the host at once and
// no two writers share "phones.tmp". With no host running the shell uses the file, under the same
// process-wide lock that opening a host store takes.
namespace vexa_remote_net {

// Thread: any (internally locked). Asking and changing the list in memory never waits for the
// disk: writes of the file go one at a time, each from a copy of the list taken in its turn.
class HostPeers {
 public:
  // Reads the folder's file and registers the store; a store already open for the folder is shared
  // (and keeps its own clock). `clock` must outlive the store.
  [[nodiscard]] static std::shared_ptr<HostPeers> open(const std::filesystem::path& data_folder,
                                                       const vexa::Clock& clock);
  ~HostPeers();
  HostPeers(const HostPeers&) = delete;
  HostPeers& operator=(const HostPeers&) = delete;

  // Runs `action` while no host store can open or close for the folder and no other writer of its
  // file runs: with the folder's store, or with null when no host runs on it.
  static void with_folder(const std::filesystem::path& data_folder, const std::function<void(HostPeers*)>& action);

  [[nodiscard]] bool is_paired(const Fingerprint& fingerprint) const;
  // Whether a paired phone has connected from this address (its port aside).
  [[nodiscard]] bool knows_address(const SocketAddress& address) const;
  // Refresh or add the phone (empty os, no addresses) and save.
  [[nodiscard]] vexa::Status remember(const Fingerprint& fingerprint, std::string_view name);
  // Pairing and session start, for a caller whose thread must not wait for the disk: refresh or
  // add the phone (empty os), with the address it came from first among its addresses, in memory;
  // then a save of the list as it is when the save runs (so saves never go back in time).
  void note(const Fingerprint& fingerprint, std::string_view name, const SocketAddress& from);
  [[nodiscard]] vexa::Status save();
  // A paired phone's other uses of a connection: its address goes first among its addresses.
  // True when that changed the list (which then wants a save).
  bool note_address(const Fingerprint& fingerprint, const SocketAddress& from);
  // Removes the phone and saves; true when it was there and the save worked.
  bool forget(const Fingerprint& fingerprint);
  [[nodiscard]] std::vector<phones::Peer> peers() const;
  // Lets every phone go and keeps the file beside itself as damaged (see phones::set_aside_phones).
  [[nodiscard]] vexa::Status set_aside(std::string_view why);

  // What writes the file from then on (none: phones::write_phones), so that a test can hold a
  // write; called in the write's turn, with the list unlocked.
  using Writer = std::function<vexa::Status(const phones::PeerStore&)>;
  void set_writer_for_tests(Writer writer);

 private:
  HostPeers(phones::PeerStore store, std::filesystem::path key, const vexa::Clock& clock);
  // After every change of `store_`; with `mutex_` held.
  void refresh_known();

  const std::filesystem::path key_;  // the registry's name for the folder
  const vexa::Clock& clock_;
  // Held through each write of the file (its fsync included) and taken before `mutex_`, never
  // while `mutex_` is held.
  std::mutex write_mutex_;
  Writer writer_;
  // Held only for a look at the list or a change of it in memory.
  mutable std::mutex mutex_;
  phones::PeerStore store_;
  std::set<PeerKey> known_;  // the addresses of `store_`'s phones
};

}  // namespace vexa_remote_net
