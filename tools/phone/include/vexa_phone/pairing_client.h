#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vexa/base/result.h"
#include "vexa_remote/pairing.h"
#include "vexa_remote/random_source.h"
#include "vexa_remote/wire_control.h"
#include "vexa_remote_net/connection.h"
#include "vexa_remote_net/recv_stream.h"
#include "vexa_remote_net/send_stream.h"

// The phone's side of pairing (SPAKE2 side A): ask for a code, prove the code with the key, check
// the host's proof. Runs on the control stream right after the host's Hello said "not paired".
namespace vexa_phone {

// Gives the code the PC shows, each time one is needed (again after a wrong one); none gives up.
// It may take its time (a person reading the screen): the connection is served meanwhile.
using CodeSource = std::function<asio::awaitable<std::optional<std::string>>()>;

// Gives `code` each time one is asked for.
[[nodiscard]] CodeSource given_code(std::string code);

// The transcript both sides bind their proofs to: the TLS exporter of this connection, the phone's
// certificate fingerprint, the host's.
[[nodiscard]] vexa::Result<vexa_remote::pairing::Transcript> phone_transcript(
    const vexa_remote_net::Connection& connection, std::span<const std::uint8_t> own_certificate);

struct PairingReport {
  int wrong_codes = 0;  // codes the host refused before the end
};

// Tries the host takes with one code it shows: it locks the code at the third wrong one (or after
// kExchangesPerAttempt exchanges), and only a new request brings another code.
inline constexpr int kTriesPerCode = vexa_remote::pairing::kAllowedFailures + 1;

// What the host said of a code, for the person typing them.
struct PairingNote {
  enum class Kind {
    WrongCode,   // the host did not take the code; `tries_left` more are taken with the code on show
    CodeLocked,  // the host did not take the code and takes no more tries of the code on show
    NewCode,     // the host shows a new code, asked for after a locked one
  };
  Kind kind = Kind::WrongCode;
  int tries_left = 0;
};

struct PairingOptions {
  // A locked code is followed by a new request (the host then shows a new code) instead of the end.
  bool new_code_when_locked = false;
  // Hears each note as it happens, before the next code is asked for.
  std::function<void(const PairingNote&)> notes;
};

// Pairs: PairRequest, then for each code PairSpake and PairConfirm, until the host's proof
// matches (success) or the host refuses for good, the code source gives up or the stream fails
// (the failure's text). The tries left are counted from the host's answers since its code went on
// show; a refusal while tries are left is the host's limit for this address, which ends the
// pairing. Thread: the runtime that owns the streams.
asio::awaitable<vexa::Result<PairingReport>> pair_with_host(vexa_remote_net::RecvStream& in,
                                                            vexa_remote_net::SendStream& out,
                                                            const vexa_remote::pairing::Transcript& transcript,
                                                            const CodeSource& codes,
                                                            vexa_remote::RandomSource& random,
                                                            const PairingOptions& options = {});

// The six digits of a code as a person types it: six digits, or three, blanks and three (the PC
// shows "647 227"), with blanks around; none for anything else.
[[nodiscard]] std::optional<std::string> code_digits(std::string_view typed);

// A code typed by a person: asks on `prompt` and reads one line from the descriptor `input`; a
// line that is not a code (code_digits) is answered on `prompt` with what a code is, and asked
// again. None at the end of the input or when it cannot be read. It waits without holding the
// thread, so the connection is served while the person types (a peer that hears nothing for its
// idle timeout closes the connection).
[[nodiscard]] CodeSource typed_code(int input, std::ostream& prompt);

// The next host message that decodes; undecodable frames are skipped. None when the stream ended
// or failed.
asio::awaitable<std::optional<vexa_remote::wire::HostMessage>> next_host_message(vexa_remote_net::RecvStream& in);
// Sends one phone message as one frame.
asio::awaitable<vexa::Status> send_phone_message(vexa_remote_net::SendStream& out,
                                                 const vexa_remote::wire::PhoneMessage& message);

}  // namespace vexa_phone
