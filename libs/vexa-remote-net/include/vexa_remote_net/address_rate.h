#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>

#include "vexa_remote_net/peer_keys.h"
#include "vexa_remote_net/socket_address.h"

// How often peers may start something costly (a handshake), per address and per IPv6 /64: a token
// bucket for each, which a start empties by one from both and time fills again. Only addresses
// that started something recently are kept, at most kMaxKept: a new one past that takes the place
// of the one idle longest, whose bucket has most likely filled up again (a full bucket is the same
// as none). So a full table never refuses anyone, and an address refused for its /64 makes no
// entry of its own: a /64's many addresses cannot fill the table.
// Thread-compatible: the owner's thread only.
namespace vexa_remote_net {

class AddressRate {
 public:
  struct Bucket {
    double burst = 0;       // starts at once after a quiet time
    double per_second = 0;  // the refill
  };
  static constexpr std::size_t kMaxKept = 8192;
  using Time = std::chrono::steady_clock::time_point;

  AddressRate(Bucket per_address, Bucket per_prefix) : address_(per_address), prefix_(per_prefix) {}

  // True when the address and its /64 each have a token left; takes one from both.
  [[nodiscard]] bool admit(const SocketAddress& peer, Time now) { return admit(peer_keys_of(peer), now); }
  // The same under the keys given: without a prefix, only the address's bucket counts.
  [[nodiscard]] bool admit(const PeerKeys& keys, Time now);

  [[nodiscard]] std::size_t kept() const { return levels_.size(); }

 private:
  using PeerKey = vexa_remote_net::PeerKey;
  struct Level {
    double tokens = 0;
    Time at{};                             // when `tokens` was right
    std::list<PeerKey>::iterator in_use;  // its place in `by_use_`
  };

  // The key's tokens now, filled up for the time since its last use; made (full) when new.
  Level& level(const PeerKey& key, const Bucket& bucket, Time now);
  void sweep(Time now);

  Bucket address_;
  Bucket prefix_;
  std::map<PeerKey, Level> levels_;
  std::list<PeerKey> by_use_;  // idle longest first
  Time next_sweep_{};
};

}  // namespace vexa_remote_net
