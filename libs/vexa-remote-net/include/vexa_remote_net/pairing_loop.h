#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vexa_remote/pairing.h"
#include "vexa_remote/random_source.h"
#include "vexa_remote_net/host_peers.h"
#include "vexa_remote_net/pairing_guard.h"
#include "vexa_remote_net/pairing_turns.h"
#include "vexa_remote_net/recv_stream.h"
#include "vexa_remote_net/send_stream.h"
#include "vexa_remote_net/socket_address.h"

// The host's side of pairing an unknown phone on its control stream, right after the host answered
// the phone's Hello: the code, the SPAKE2 exchange, the confirmation, storing the phone.
namespace vexa_remote_net {

// What the pairing reports to the host's owner (the host turns these into its events). Each report
// names the pairing it comes from: one per connection, numbered from 1 in the order they began.
// Thread: called on the host's runtime thread.
class PairingEvents {
 public:
  virtual ~PairingEvents() = default;
  virtual void pairing_code(std::uint64_t pairing, const std::string& phone_name, const std::string& shown_code) = 0;
  virtual void paired(std::uint64_t pairing, const std::string& phone_name) = 0;
  // The pairing phase of a connection ended (also right after `paired`).
  virtual void pairing_failed(std::uint64_t pairing) = 0;
  virtual void error(const std::string& text) = 0;
};

// What the pairing of every connection shares. Each member must outlive the pairings.
struct PairingContext {
  HostPeers& peers;
  PairingEvents& events;
  PairingGuard& guard;
  vexa_remote::RandomSource& random;
  std::optional<std::string> fixed_code;  // HostConfig's pairing code; the shell never sets one
  // Saves `peers` away from the runtime's thread (the host's is single and must not wait for the
  // disk); none: saves on the calling thread.
  std::function<asio::awaitable<vexa::Status>()> save_peers = {};
  std::atomic<std::uint64_t> next_pairing{1};
  // The page's one code at a time (the shell's host); none: every code counts as shown when it is
  // made (a host without a page).
  PairingTurns* turns = nullptr;
};

// What one connection's pairing tells its connection. Thread: the pairing's runtime.
struct PairingHooks {
  // It asked to pair, and the request passed the pairing limits (at each such request).
  std::function<void()> requested = {};
  // Its code went on show (true, once) or came off it when the pairing ended (false).
  std::function<void(bool)> code_on_show = {};
};

// SPAKE2 exchanges one attempt may run; after them it is locked like one with too many failures,
// until a new request brings a new code. A phone runs one per code it tries.
inline constexpr std::size_t kExchangesPerAttempt = 6;

// The 96-byte transcript: exported keying material, then the phone's and the host's fingerprints.
[[nodiscard]] vexa_remote::pairing::Transcript pairing_transcript(std::span<const std::uint8_t> exported,
                                                                  const Fingerprint& phone, const Fingerprint& host);

enum class PairingOutcome {
  Paired,   // the phone is stored and got the host's proof: the connection goes on as a known phone
  Ended,    // the connection ends
  Refused,  // the phone asked for something else before pairing: the caller answers Refuse {1},
            // makes sure it arrives, and ends the connection
};

// Runs until the phone is paired or the pairing ends. The phone's fingerprint is transcript bytes
// 32 to 63; `peer` is the phone's address, by which the guesses, exchanges and codes shown are
// limited, and which is remembered with the phone once it pairs. A code is made when it goes on
// show, and the phone is sent PairPrompt then; until then its proofs find no attempt and are
// refused unchecked. A request whose turn comes when no code may be shown for it any more, or
// whose place a newcomer took, is answered PairFailed {1}.
// A frame up to the Hello's bound that does not decode (a newer phone's message) is skipped; a
// pairing message longer than any pairing message can be, or a longer frame, ends the pairing.
// Thread: the runtime that owns the streams.
asio::awaitable<PairingOutcome> run_pairing(RecvStream& in, SendStream& out, const std::string& phone_name,
                                            const vexa_remote::pairing::Transcript& transcript,
                                            PairingContext& context, const SocketAddress& peer,
                                            PairingHooks hooks = {});

}  // namespace vexa_remote_net
