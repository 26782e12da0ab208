#include "vexa_remote_net/host_peers.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "vexa/base/atomic_file.h"

namespace vexa_remote_net {
namespace {

// The folders whose host store is open. Its lock is held across a whole shell-side read, change
// and write of a file, and across a host store's first read, so neither can miss the other.
struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::weak_ptr<HostPeers>> open;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// One name per folder, however it is spelt.
std::filesystem::path folder_key(const std::filesystem::path& data_folder) {
  std::error_code error;
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(data_folder, error), error);
  return error ? data_folder.lexically_normal() : key;
}

}  // namespace

HostPeers::HostPeers(phones::PeerStore store, std::filesystem::path key, const vexa::Clock& clock)
    : key_(std::move(key)), clock_(clock), store_(std::move(store)) {
  refresh_known();
}

void HostPeers::refresh_known() {
  known_.clear();
  for (const phones::Peer& peer : store_.peers) {
    for (const std::string& text : peer.addrs) {
      if (const auto address = SocketAddress::parse(text, 0)) known_.insert(peer_keys_of(*address).address);
    }
  }
}

bool HostPeers::knows_address(const SocketAddress& address) const {
  const PeerKey key = peer_keys_of(address).address;
  const std::lock_guard lock(mutex_);
  return known_.contains(key);
}

std::shared_ptr<HostPeers> HostPeers::open(const std::filesystem::path& data_folder, const vexa::Clock& clock) {
  Registry& reg = registry();
  const std::lock_guard lock(reg.mutex);
  std::filesystem::path key = folder_key(data_folder);
  if (auto running = reg.open[key].lock()) return running;
  std::shared_ptr<HostPeers> peers(
      new HostPeers(phones::read_phones(data_folder / phones::kFileName), key, clock));
  reg.open[key] = peers;
  return peers;
}

HostPeers::~HostPeers() {
  Registry& reg = registry();
  const std::lock_guard lock(reg.mutex);
  const auto it = reg.open.find(key_);
  // A newer store for the folder may already stand in this one's place.
  if (it != reg.open.end() && it->second.expired()) reg.open.erase(it);
}

void HostPeers::with_folder(const std::filesystem::path& data_folder, const std::function<void(HostPeers*)>& action) {
  Registry& reg = registry();
  // Declared before the lock: should this be the last owner, the store leaves the registry after
  // the lock is released.
  std::shared_ptr<HostPeers> running;
  const std::lock_guard lock(reg.mutex);
  const auto it = reg.open.find(folder_key(data_folder));
  if (it != reg.open.end()) running = it->second.lock();
  action(running.get());
}

bool HostPeers::is_paired(const Fingerprint& fingerprint) const {
  const std::string fp = hex_prefix(fingerprint, fingerprint.size());
  const std::lock_guard lock(mutex_);
  return std::any_of(store_.peers.begin(), store_.peers.end(), [&](const phones::Peer& p) { return p.fp == fp; });
}

vexa::Status HostPeers::remember(const Fingerprint& fingerprint, std::string_view name) {
  {
    const std::lock_guard lock(mutex_);
    phones::upsert_peer(store_, fingerprint, name, "", {}, clock_);
  }
  return save();
}

void HostPeers::note(const Fingerprint& fingerprint, std::string_view name, const SocketAddress& from) {
  const std::string address = from.ip_text();
  const std::lock_guard lock(mutex_);
  phones::upsert_peer(store_, fingerprint, name, "", {&address, 1}, clock_);
  refresh_known();
}

bool HostPeers::note_address(const Fingerprint& fingerprint, const SocketAddress& from) {
  const std::string fp = hex_prefix(fingerprint, fingerprint.size());
  const std::string address = from.ip_text();
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(store_.peers.begin(), store_.peers.end(), [&](const phones::Peer& p) { return p.fp == fp; });
  if (found == store_.peers.end() || (!found->addrs.empty() && found->addrs.front() == address)) return false;
  std::erase(found->addrs, address);
  found->addrs.insert(found->addrs.begin(), address);
  if (found->addrs.size() > phones::kMaxAddresses) found->addrs.resize(phones::kMaxAddresses);
  refresh_known();
  return true;
}

vexa::Status HostPeers::save() {
  // The copy is taken in this write's turn, so a later save never writes an older list.
  const std::lock_guard writing(write_mutex_);
  phones::PeerStore copy;
  {
    const std::lock_guard lock(mutex_);
    copy = store_;
  }
  return writer_ ? writer_(copy) : phones::write_phones(copy);
}

bool HostPeers::forget(const Fingerprint& fingerprint) {
  {
    const std::lock_guard lock(mutex_);
    if (!phones::remove_peer(store_, fingerprint)) return false;
    refresh_known();
  }
  return save().has_value();
}

vexa::Status HostPeers::set_aside(std::string_view why) {
  // After any write under way, which would otherwise bring the list back.
  const std::lock_guard writing(write_mutex_);
  std::filesystem::path path;
  {
    const std::lock_guard lock(mutex_);
    store_.peers.clear();
    known_.clear();
    path = store_.path;
  }
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return {};
  return vexa::keep_damaged(path, why, "vexa_remote_net::phones");
}

void HostPeers::set_writer_for_tests(Writer writer) {
  const std::lock_guard writing(write_mutex_);
  writer_ = std::move(writer);
}

std::vector<phones::Peer> HostPeers::peers() const {
  const std::lock_guard lock(mutex_);
  return store_.peers;
}

}  // namespace vexa_remote_net
