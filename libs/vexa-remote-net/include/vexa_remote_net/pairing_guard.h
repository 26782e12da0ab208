#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "vexa/base/clock.h"
#include "vexa_remote_net/socket_address.h"

// The host-wide limit on pairing guesses. Each attempt locks after three failures, but a new
// request brings a new code and a new connection a new attempt; without a limit across them a
// peer on the network could guess codes for as long as it likes.
//
// The limit is kept per peer address (an IPv4 address, or the /64 of an IPv6 address, which one
// machine usually holds whole): at most kProofBudget wrong proofs within kWindow, counted when a
// proof is checked (so parallel connections cannot all be checked against the same budget), and
// at most kOpenAttempts pairing attempts open at once. One address's guesses never refuse a phone
// on another address.
// Thread: any (internally locked).
namespace vexa_remote_net {

class PairingGuard {
 public:
  static constexpr std::size_t kProofBudget = 10;
  static constexpr std::size_t kOpenAttempts = 4;
  static constexpr std::chrono::minutes kWindow{5};

  // The part of an address that the limit counts by: family, then 4 (IPv4) or 8 (IPv6) bytes.
  using PeerKey = std::array<std::uint8_t, 9>;
  [[nodiscard]] static PeerKey key_of(const SocketAddress& peer);

  // One open pairing attempt of an address; gives its place back when dropped.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)), key_(other.key_) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        guard_ = std::exchange(other.guard_, nullptr);
        key_ = other.key_;
      }
      return *this;
    }
    ~Slot() { release(); }

   private:
    friend class PairingGuard;
    Slot(PairingGuard& guard, const PeerKey& key) : guard_(&guard), key_(key) {}
    void release();
    PairingGuard* guard_;
    PeerKey key_;
  };

  // `clock` must outlive the guard; every Slot must be dropped before it.
  explicit PairingGuard(const vexa::Clock& clock) : clock_(clock) {}

  // None while the address already holds kOpenAttempts attempts.
  [[nodiscard]] std::optional<Slot> open_attempt(const SocketAddress& peer);
  // Whether the address may still have a proof checked now.
  [[nodiscard]] bool has_budget(const SocketAddress& peer);
  // Right before a proof is checked: false when the address has used up its budget (the proof
  // must then not be checked); true counts the proof as wrong until `proof_matched`.
  [[nodiscard]] bool admit_proof(const SocketAddress& peer);
  void proof_matched(const SocketAddress& peer);

 private:
  struct Entry {
    std::deque<vexa::Instant> wrong;  // times of the wrong proofs within the window, oldest first
    std::size_t open = 0;             // attempts open now
  };

  Entry& entry(const PeerKey& key, vexa::Instant now);
  void close_attempt(const PeerKey& key);
  void forget_if_idle(const PeerKey& key);

  const vexa::Clock& clock_;
  std::mutex mutex_;
  std::map<PeerKey, Entry> peers_;
};

}  // namespace vexa_remote_net
