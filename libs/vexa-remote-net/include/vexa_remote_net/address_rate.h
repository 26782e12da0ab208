#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include "vexa_remote_net/peer_keys.h"
#include "vexa_remote_net/socket_address.h"

// How often peers may start something costly (a handshake), per address and per IPv6 /64: a token
// bucket for each, which a start empties by one from both and time fills again. Only addresses
// that started something recently are kept, and at most kMaxKept of them: past that, new ones are
// refused until the kept ones have filled up again.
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
  [[nodiscard]] bool admit(const SocketAddress& peer, Time now);

 private:
  struct Level {
    double tokens = 0;
    Time at{};  // when `tokens` was right
  };
  using PeerKey = vexa_remote_net::PeerKey;

  // The key's tokens now; none when a new key does not fit.
  Level* level(const PeerKey& key, const Bucket& bucket, Time now);
  void sweep(Time now);

  Bucket address_;
  Bucket prefix_;
  std::map<PeerKey, Level> levels_;
  Time next_sweep_{};
};

}  // namespace vexa_remote_net
