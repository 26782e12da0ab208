/*
 * Tests pairing a phone with the host over a QUIC link, with both sides running as coroutines on
 * the same `io_` context, one at each end of a bidirectional stream the phone opens. The host side
 * runs `run_pairing` with a `PairingContext` built on `HostPeers` in a temp folder, and
 * `CodeEvents` records what the host reports. The phone takes its codes from a `CodeSource` that
 * first gives a wrong code, then the code the host showed. After both sides finish, the test
 * checks the outcome and counts, that the phone is stored under its certificate fingerprint, and
 * that forgetting it through the folder ends `is_paired` on the running `HostPeers`.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quic_link.h"
#include "vexa/base/temp_dir.h"
#include "vexa_phone/pairing_client.h"
#include "vexa_remote_net/fingerprint.h"
#include "vexa_remote_net/host_peers.h"
#include "vexa_remote_net/pairing_loop.h"
#include "vexa_remote_net/phones.h"
#include "vexa_remote_net/quic_stream.h"

namespace vexa_remote_net {
namespace {

namespace pairing = vexa_remote::pairing;

// Records each host callback so the test can check counts and values after the loop stops.
// `pairing_failed` only increments `ended`.
class CodeEvents final : public PairingEvents {
 public:
  void pairing_code(std::uint64_t, const std::string&, const std::string& shown_code) override {
    shown.push_back(shown_code);
  }
  void paired(std::uint64_t, const std::string& phone_name) override { paired_names.push_back(phone_name); }
  void pairing_failed(std::uint64_t) override { ++ended; }
  void error(const std::string& text) override { errors.push_back(text); }

  std::vector<std::string> shown;
  std::vector<std::string> paired_names;
  std::vector<std::string> errors;
  int ended = 0;
};

using PairingOverQuicTest = testing::QuicLink;

TEST_F(PairingOverQuicTest, TestPhonePairsWithTheReportedCodeIsKnownThenForgotten) {
  vexa::testing::TempDir folder{"vexa-remote-net"};
  vexa::ManualClock clock;
  const auto peers = HostPeers::open(folder.path(), clock);
  CodeEvents events;
  PairingGuard guard(clock);
  PairingContext context{*peers, events, guard, vexa_remote::SystemRandom::get(), std::nullopt};

  auto* phone = connect_pair();
  ASSERT_NE(phone, nullptr);
  const auto stream = phone->connection().open_bidi_stream();
  ASSERT_TRUE(stream);

  // Both sides bind the proofs to the same session and certificates.
  const auto exported = host_->export_keying_material(pairing::kExporterLabel, {}, 32);
  ASSERT_TRUE(exported) << exported.error();
  const auto phone_certificate = host_->peer_certificate();
  ASSERT_TRUE(phone_certificate);
  const Fingerprint phone_fp = certificate_fingerprint(*phone_certificate);
  // The host's transcript combines the exported keying material with the phone's and the host's
  // certificate fingerprints. The check on `phone_transcript` shows the phone derives the same
  // value from its end of the connection.
  const pairing::Transcript host_transcript =
      pairing_transcript(*exported, phone_fp, certificate_fingerprint(host_identity_.cert));
  const auto phone_transcript = vexa_phone::phone_transcript(phone->connection(), phone_identity_.cert);
  ASSERT_TRUE(phone_transcript) << phone_transcript.error();
  EXPECT_EQ(*phone_transcript, host_transcript);

  // The person first mistypes, then types the code as the PC shows it, blank included.
  std::vector<std::string> typed = {"000 00x"};
  // The phone awaits this once per try. The first call yields "000 00x". Later calls yield the
  // last code the host showed with its blanks erased, so "123 456" becomes "123456". If nothing
  // has been shown yet, it yields nullopt.
  const vexa_phone::CodeSource codes = [&]() -> asio::awaitable<std::optional<std::string>> {
    if (!typed.empty()) {
      std::string first = typed.front();
      typed.erase(typed.begin());
      co_return first;
    }
    if (events.shown.empty()) co_return std::nullopt;
    std::string code = events.shown.back();
    std::erase(code, ' ');
    co_return code;
  };
  std::optional<vexa::Result<vexa_phone::PairingReport>> report;
  QuicRecvStream phone_in(phone->shared_connection(), *stream);
  QuicSendStream phone_out(phone->shared_connection(), *stream);
  // The phone's coroutine is spawned first because the host can only accept the stream once the
  // phone's side has reached it.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    report = co_await vexa_phone::pair_with_host(phone_in, phone_out, *phone_transcript, codes,
                                                 vexa_remote::SystemRandom::get());
  }, asio::detached);

  std::optional<std::int64_t> accepted;
  ASSERT_TRUE(run_until([&] { return (accepted = host_->accept_bidi_stream()).has_value(); }));
  std::optional<PairingOutcome> outcome;
  QuicRecvStream host_in(host_, *accepted);
  QuicSendStream host_out(host_, *accepted);
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    outcome = co_await run_pairing(host_in, host_out, "Pixel 8", host_transcript, context, host_->remote_address());
  }, asio::detached);

  // Both coroutines run on `io_`, driven by `run_until`. They write `report` and `outcome` through
  // references to these locals.
  ASSERT_TRUE(run_until([&] { return report.has_value() && outcome.has_value(); }));
  ASSERT_TRUE(*report) << report->error();
  // One wrong code, because only "000 00x" was refused before the shown code matched.
  EXPECT_EQ((*report)->wrong_codes, 1);
  EXPECT_EQ(*outcome, PairingOutcome::Paired);
  ASSERT_EQ(events.shown.size(), 1U);
  // Seven characters: six digits and the blank that the code source strips.
  EXPECT_EQ(events.shown[0].size(), 7U);
  EXPECT_EQ(events.paired_names, (std::vector<std::string>{"Pixel 8"}));
  EXPECT_EQ(events.ended, 1);
  EXPECT_TRUE(events.errors.empty());

  // Known by its certificate's fingerprint, in memory and in the file.
  EXPECT_TRUE(peers->is_paired(phone_fp));
  const auto listed = phones::list_phones(folder.path());
  ASSERT_EQ(listed.size(), 1U);
  // The file keys the phone by the 32-character hex prefix of its fingerprint, the same form
  // `forget_phone` takes.
  EXPECT_EQ(listed[0].fp, hex_prefix(phone_fp, 32));
  EXPECT_EQ(listed[0].name, "Pixel 8");

  // Forgotten from the shell while the host runs: no longer trusted, at once.
  EXPECT_TRUE(phones::forget_phone(folder.path(), hex_prefix(phone_fp, 32)));
  EXPECT_FALSE(peers->is_paired(phone_fp));
  EXPECT_TRUE(phones::read_phones(folder.path() / "phones.json").peers.empty());
}

}  // namespace
}  // namespace vexa_remote_net
