#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "vexa_remote_net/peer_keys.h"
#include "vexa_remote_net/socket_address.h"

// What the peers hold of something the host keeps few of before it knows them (handshakes under
// way, connections not paired yet), counted per address and per IPv6 /64 (one device may hold
// many addresses of its /64) against a limit for each and a limit in total. When a limit is
// reached, a newcomer takes the place of the oldest entry of whoever holds the most: of its own
// address when that is full, of the address of its /64 that holds the most when the /64 is full,
// else of the device (address, or /64) that holds the most. Holders that never let go are thus the
// ones to go, and a newcomer from elsewhere always finds a place. Within the holder chosen, an
// entry that has not asked to pair goes before one that has; an entry whose code is on show never
// goes.
// Thread-compatible: the owner's thread only.
namespace vexa_remote_net {

class AddressQuota {
 public:
  struct Limits {
    std::size_t per_address = 0;
    std::size_t per_prefix = 0;  // per IPv6 /64
    std::size_t total = 0;
  };

  // One place held; given back when dropped, or taken away when another newcomer needs it (the
  // ticket is then inert).
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : quota_(std::exchange(other.quota_, nullptr)), id_(other.id_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        quota_ = std::exchange(other.quota_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Ticket() { release(); }

    // Its holder asked to pair (and the request passed the pairing limits): it goes after those
    // of the same holder that did not.
    void note_pair_requested();
    // Its holder's code is on show (or no longer): while it is, it never goes.
    void note_code_shown(bool shown);
    // Names the holder when it did not exist yet at take().
    void set_holder(void* holder);

   private:
    friend class AddressQuota;
    Ticket(AddressQuota& quota, std::uint64_t id) : quota_(&quota), id_(id) {}
    void release();
    AddressQuota* quota_;
    std::uint64_t id_;
  };

  struct Taken {
    std::optional<Ticket> ticket;   // none: no place, and none could be freed
    void* evicted = nullptr;  // the holder whose place was taken: the owner lets it go
  };

  // Every Ticket must be dropped before the quota.
  explicit AddressQuota(Limits limits) : limits_(limits) {}

  // A place for `holder` (the owner's name for it, returned when it must go), from `peer`. With
  // `may_evict` false a full pool refuses instead.
  [[nodiscard]] Taken take(const SocketAddress& peer, void* holder, bool may_evict = true) {
    return take(peer_keys_of(peer), holder, may_evict);
  }
  // The same under the keys given: without a prefix, the place counts under the address alone.
  [[nodiscard]] Taken take(const PeerKeys& keys, void* holder, bool may_evict = true);
  // Places held by the address / by its /64 (0 for IPv4).
  [[nodiscard]] std::size_t held(const SocketAddress& peer) const;
  [[nodiscard]] std::size_t held_in_prefix(const SocketAddress& peer) const;
  [[nodiscard]] std::size_t total() const { return entries_.size(); }

 private:
  using Keys = PeerKeys;
  using PeerKey = vexa_remote_net::PeerKey;
  struct Entry {
    Keys keys;
    void* holder = nullptr;
    bool asked = false;
    bool shown = false;
  };

  [[nodiscard]] std::size_t count(const PeerKey& key) const;
  void add(const Keys& keys, int step);
  // The entry to let go so that a newcomer with `keys` fits; none when every candidate is on show.
  [[nodiscard]] std::optional<std::uint64_t> victim(const Keys& keys) const;

  Limits limits_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;  // by id: the oldest first
  std::map<PeerKey, std::size_t> counts_;   // per address and per /64
};

}  // namespace vexa_remote_net
