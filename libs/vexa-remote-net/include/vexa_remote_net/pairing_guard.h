#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "vexa/base/clock.h"
#include "vexa_remote_net/peer_keys.h"
#include "vexa_remote_net/socket_address.h"

// The host-wide limits on pairing. Each attempt locks after three failures, but a new request
// brings a new code and a new connection a new attempt; without limits across them a peer on the
// network could guess codes for as long as it likes, keep the host's thread busy with SPAKE2
// exchanges, or put a code before the user (raising the main window) as often as it likes.
//
// The host as a whole checks at most kHostWrongCodes wrong proofs; then it pairs nobody until a
// person acts: ending the pause (which leaves the host and its sessions running), turning the
// phone link off and on (a new host, a new guard) or pairing a phone, each of which starts the
// count afresh. That pause is reported once, so that the page can say so and offer the way out.
// Below that bound each limit is kept per peer address, for fairness: wrong proofs, counted when a
// proof is checked (so parallel connections cannot all be checked against the same budget),
// exchanges run and codes shown (a code counts when it goes on show, not when a request for it
// waits or is refused), each within kWindow, and attempts open at once. The window
// is no longer than the pairing deadline, so nothing an attacker spends outlasts it by more. An
// IPv6 address also counts towards its /64, which a home network usually shares whole, with
// kPrefixShare times each budget. Of a /64's budget the last kPrefixReserve address budgets are
// kept for its addresses that have not used that budget yet, one use each: one device that takes
// several addresses in the /64 spends the rest, never the use another device needs for its first,
// right, code, and the /64 still never goes past its bound. One address's use never refuses a phone
// on another /64.
//
// A code goes on show only for a request that every budget its pairing needs still has room for
// (codes, exchanges and wrong proofs): a code that cannot be tried is never put before the user.
// When a request is refused because its network (an IPv4 address, or an IPv6 /64 that has no use
// left even for its addresses that have used none) shuts out every new phone, that is reported with
// the wall-clock time the budgets refill, each later time once, so that the page can say so.
// Thread: any (internally locked).
namespace vexa_remote_net {

class PairingGuard {
 public:
  static constexpr std::size_t kProofBudget = 10;
  static constexpr std::size_t kExchangeBudget = 30;
  static constexpr std::size_t kPromptBudget = 20;
  static constexpr std::size_t kOpenAttempts = 4;
  static constexpr std::size_t kPrefixShare = 4;
  static constexpr std::size_t kPrefixReserve = 1;
  // Wrong codes checked host-wide before a person acts (ends the pause, turns the phone link off
  // and on, or pairs a phone); a new host run starts from none.
  static constexpr std::size_t kHostWrongCodes = 100;
  static constexpr std::chrono::seconds kWindow{120};

  using PeerKey = vexa_remote_net::PeerKey;
  static constexpr std::uint8_t kPrefix = kPrefixKey;
  // The keys an address counts under: its own and, for IPv6, its /64.
  using Keys = PeerKeys;
  [[nodiscard]] static Keys keys_of(const SocketAddress& peer) { return peer_keys_of(peer); }

  // One open pairing attempt of an address; gives its place back when dropped.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)), keys_(other.keys_) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        guard_ = std::exchange(other.guard_, nullptr);
        keys_ = other.keys_;
      }
      return *this;
    }
    ~Slot() { release(); }

   private:
    friend class PairingGuard;
    Slot(PairingGuard& guard, const Keys& keys) : guard_(&guard), keys_(keys) {}
    void release();
    PairingGuard* guard_;
    Keys keys_;
  };

  // `clock` must outlive the guard; every Slot must be dropped before it. `paused` runs once, with
  // no lock held, when the host's wrong proofs are spent; `held`, with no lock held, when a request
  // is refused because its network is shut out until the time it is given.
  explicit PairingGuard(const vexa::Clock& clock, std::function<void()> paused = {},
                        std::function<void(vexa::WallTime)> held = {})
      : clock_(clock), paused_(std::move(paused)), held_(std::move(held)) {}

  // None while the address (or its /64) already holds its share of open attempts.
  [[nodiscard]] std::optional<Slot> open_attempt(const SocketAddress& peer);
  // Whether the address may still have a proof checked now.
  [[nodiscard]] bool has_budget(const SocketAddress& peer);
  // Right before a proof is checked: false when the address or the host has used up its budget
  // (the proof must then not be checked); true counts the proof as wrong until `proof_matched`,
  // which starts the host's count afresh, or `proof_failed`, which reports the pause when that
  // proof was the host's last.
  [[nodiscard]] bool admit_proof(const SocketAddress& peer);
  void proof_matched(const SocketAddress& peer);
  void proof_failed();
  // Right before an exchange runs: false when the address has used up that budget, or the host its
  // wrong proofs (nothing must then be done for it); true counts it.
  [[nodiscard]] bool admit_exchange(const SocketAddress& peer);
  // Right before a code is shown: false when the address has used up its codes, or has no exchange
  // or wrong proof left to try one with, or the host has used its wrong proofs; true counts it.
  [[nodiscard]] bool admit_prompt(const SocketAddress& peer);
  // Whether a code could be shown for the address now; counts nothing (a request that waits).
  [[nodiscard]] bool may_prompt(const SocketAddress& peer);
  // The host checks no more proofs until a person acts.
  [[nodiscard]] bool paused();
  // A person ended the pause (or acted before it came): the host's count starts afresh, and a
  // later pause is reported again. The addresses' own budgets stay as they are. True when the
  // host was paused.
  bool end_pause();

 private:
  enum Use : std::size_t { kProofs, kExchanges, kPrompts, kUses };
  static constexpr std::array<std::size_t, kUses> kBudgets{kProofBudget, kExchangeBudget, kPromptBudget};

  struct Entry {
    std::array<std::deque<vexa::Instant>, kUses> used;  // times within the window, oldest first
    std::size_t open = 0;                               // attempts open now
  };

  // Budgets and open attempts allowed under `key`.
  static std::size_t share(const PeerKey& key, std::size_t per_address) {
    return key[0] == kPrefix ? per_address * kPrefixShare : per_address;
  }
  // False once the host has checked its wrong proofs.
  [[nodiscard]] bool host_left() const { return wrong_proofs_ < kHostWrongCodes; }
  Entry& entry(const PeerKey& key, vexa::Instant now);
  bool left(const Keys& keys, Use use, vexa::Instant now);
  // Every budget a code's pairing needs has room.
  bool may_pair(const Keys& keys, vexa::Instant now);
  bool admit(const SocketAddress& peer, Use use);
  // A code for the address, counted when `count`; a refusal may report its network held.
  bool prompt(const SocketAddress& peer, bool count);
  // When the network of a refused request shuts out every new phone and refills later than last
  // reported: that time on the wall clock.
  std::optional<vexa::WallTime> newly_held(const Keys& keys, vexa::Instant now);
  // Whether the address may use `use` now; counts nothing.
  bool peek(const SocketAddress& peer, Use use);
  void close_attempt(const Keys& keys);
  void forget_if_idle(const PeerKey& key);
  // Drops every entry whose times have all aged out; at most once a minute, so that the addresses
  // of peers that never come back are not kept.
  void sweep(vexa::Instant now);

  const vexa::Clock& clock_;
  const std::function<void()> paused_;
  const std::function<void(vexa::WallTime)> held_;
  std::mutex mutex_;
  std::map<PeerKey, Entry> peers_;
  std::size_t wrong_proofs_ = 0;  // host-wide, since the start, the last pairing or end_pause
  bool pause_reported_ = false;
  vexa::Instant held_reported_{};  // the latest refill reported
  vexa::Instant next_sweep_{};
};

}  // namespace vexa_remote_net
