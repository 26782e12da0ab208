/*
 * Stores paired phones as JSON. parse_phones rejects the whole file on any mistyped field,
 * read_phones sets a damaged file aside and starts empty, and write_phones creates the folder and
 * writes atomically. upsert_peer and remove_peer edit a PeerStore in memory, keyed by hex
 * fingerprint. The folder-level calls use the HostPeers that with_folder passes when there is one,
 * and otherwise the file itself.
 */
#include "vexa_remote_net/phones.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "vexa/base/atomic_file.h"
#include "vexa/base/json.h"
#include "vexa_remote_net/host_peers.h"

namespace vexa_remote_net::phones {
namespace {

using vexa::json::Json;

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative integer that fits in T; floats and negative numbers are wrong kinds.
template <class T>
std::optional<T> unsigned_value(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  // Example: a version of 4294967296 is rejected for std::uint32_t.
  if (number > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(number);
}

// fp and name are required; addrs, os and last_seen are optional, but if present with the wrong
// type they reject the peer.
std::optional<Peer> parse_peer(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Peer peer;
  const Json* fp = member(value, "fp");
  const Json* name = member(value, "name");
  if (fp == nullptr || !fp->is_string() || name == nullptr || !name->is_string()) return std::nullopt;
  peer.fp = fp->get<std::string>();
  peer.name = name->get<std::string>();
  if (const Json* addrs = member(value, "addrs")) {
    if (!addrs->is_array()) return std::nullopt;
    for (const Json& addr : *addrs) {
      if (!addr.is_string()) return std::nullopt;
      peer.addrs.push_back(addr.get<std::string>());
    }
  }
  if (const Json* os = member(value, "os")) {
    if (!os->is_string()) return std::nullopt;
    peer.os = os->get<std::string>();
  }
  if (const Json* last_seen = member(value, "last_seen")) {
    const auto seconds = unsigned_value<std::uint64_t>(*last_seen);
    if (!seconds) return std::nullopt;
    peer.last_seen = *seconds;
  }
  return peer;
}

std::uint64_t unix_seconds(const vexa::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // A clock before the epoch gives 0.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

constexpr std::string_view kLogTarget = "vexa_remote_net::phones";

std::optional<File> parse_phones(std::string_view text) {
  const auto parsed = vexa::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* version = member(*parsed, "version");
  const Json* peers = member(*parsed, "peers");
  if (version == nullptr || peers == nullptr || !peers->is_array()) return std::nullopt;
  File file;
  const auto number = unsigned_value<std::uint32_t>(*version);
  if (!number) return std::nullopt;
  file.version = *number;
  for (const Json& value : *peers) {
    auto peer = parse_peer(value);
    // One bad peer rejects the whole file.
    if (!peer) return std::nullopt;
    file.peers.push_back(std::move(*peer));
  }
  return file;
}

std::string phones_text(const PeerStore& store) {
  Json peers = Json::array();
  for (const Peer& peer : store.peers) {
    Json entry = Json::object();
    entry["fp"] = peer.fp;
    entry["name"] = peer.name;
    entry["addrs"] = peer.addrs;
    entry["os"] = peer.os;
    entry["last_seen"] = peer.last_seen;
    peers.push_back(std::move(entry));
  }
  Json file = Json::object();
  // Always writes version 1, while parsing accepts any unsigned version.
  file["version"] = 1;
  file["peers"] = std::move(peers);
  return vexa::json::pretty(file);
}

PeerStore read_phones(const std::filesystem::path& path) {
  PeerStore store{.path = path, .peers = {}};
  const auto text = vexa::read_stored(path, kLogTarget);
  // A missing or unreadable file gives an empty store that keeps its path.
  if (!text) return store;
  if (auto file = parse_phones(*text)) {
    store.peers = std::move(file->peers);
  } else {
    // The store stays empty, so the next write replaces the set-aside file.
    vexa::keep_damaged(path, "no es una lista de teléfonos válida", kLogTarget);
  }
  return store;
}

vexa::Status write_phones(const PeerStore& store) {
  // A bare file name has no folder to create.
  if (store.path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(store.path.parent_path(), error);
    if (error) return vexa::fail("{}: {}", store.path.parent_path().string(), error.message());
  }
  return vexa::write_file_atomic(store.path, phones_text(store));
}

void upsert_peer(PeerStore& store, const Fingerprint& fingerprint, std::string_view name, std::string_view os,
                 std::span<const std::string> addrs, const vexa::Clock& clock) {
  const std::string fp = hex_prefix(fingerprint, fingerprint.size());
  const std::uint64_t now = unix_seconds(clock);
  const auto found = std::find_if(store.peers.begin(), store.peers.end(), [&](const Peer& p) { return p.fp == fp; });
  if (found == store.peers.end()) {
    store.peers.push_back(Peer{.fp = fp,
                               .name = std::string(name),
                               .addrs = std::vector<std::string>(addrs.begin(), addrs.end()),
                               .os = std::string(os),
                               .last_seen = now});
    return;
  }
  found->name = std::string(name);
  // The name is always replaced; os is replaced only when the new one is non-empty.
  if (!os.empty()) found->os = std::string(os);
  std::vector<std::string> merged(addrs.begin(), addrs.end());
  for (const std::string& old : found->addrs) {
    if (std::find(addrs.begin(), addrs.end(), old) == addrs.end()) merged.push_back(old);
  }
  // New addresses come first, followed by old ones not repeated. Example: old [a,b] and new [c,a]
  // give [c,a,b], and trimming drops from the old end.
  if (merged.size() > kMaxAddresses) merged.resize(kMaxAddresses);
  found->addrs = std::move(merged);
  found->last_seen = now;
}

bool remove_peer(PeerStore& store, const Fingerprint& fingerprint) {
  const std::string fp = hex_prefix(fingerprint, fingerprint.size());
  // Removes every entry with this fingerprint and returns true if there was one.
  return std::erase_if(store.peers, [&](const Peer& p) { return p.fp == fp; }) > 0;
}

std::optional<Fingerprint> parse_phone_id(std::string_view id) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Fingerprint fingerprint{};
  // Needs exactly two hex digits per byte in either case; for example, "0aFF" gives 0x0a, 0xff.
  if (id.size() != 2 * fingerprint.size()) return std::nullopt;
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    const int high = digit(id[2 * i]);
    const int low = digit(id[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    fingerprint[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return fingerprint;
}

std::vector<Peer> list_phones(const std::filesystem::path& data_folder) {
  std::vector<Peer> peers;
  HostPeers::with_folder(data_folder, [&](HostPeers* host) {
    peers = host != nullptr ? host->peers() : read_phones(data_folder / kFileName).peers;
  });
  return peers;
}

bool forget_phone(const std::filesystem::path& data_folder, std::string_view id) {
  const auto fingerprint = parse_phone_id(id);
  if (!fingerprint) return false;
  bool forgotten = false;
  HostPeers::with_folder(data_folder, [&](HostPeers* host) {
    if (host != nullptr) {
      forgotten = host->forget(*fingerprint);
      return;
    }
    PeerStore store = read_phones(data_folder / kFileName);
    // Returns true only if an entry was removed and the write succeeded.
    forgotten = remove_peer(store, *fingerprint) && write_phones(store).has_value();
  });
  return forgotten;
}

vexa::Status set_aside_phones(const std::filesystem::path& data_folder, std::string_view why) {
  vexa::Status done;
  HostPeers::with_folder(data_folder, [&](HostPeers* host) {
    if (host != nullptr) {
      done = host->set_aside(why);
      return;
    }
    const auto path = data_folder / kFileName;
    std::error_code error;
    // symlink_status also counts a dangling symlink. If nothing exists at the path, done stays
    // default-constructed.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
      done = vexa::keep_damaged(path, why, kLogTarget);
  });
  return done;
}

}  // namespace vexa_remote_net::phones
