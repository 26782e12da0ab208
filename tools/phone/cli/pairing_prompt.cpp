#include "pairing_prompt.h"

// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "vexa_phone/pairing_client.h"
#include "vexa_remote/random_source.h"

namespace vexa_phone::cli {
namespace {

// The pairing code: `given_code` when there is one, else one typed on standard input. `why` says why it gave
// none when it stops.
CodeSource code_source(const std::optional<std::string>& given_code, std::string& why) {
  if (given_code) {
    return [code = *given_code, given = false, &why]() mutable -> asio::awaitable<std::optional<std::string>> {
      if (given) {
        why = "the PC did not take the code given with --code";
        co_return std::nullopt;
      }
      given = true;
      co_return code;
    };
  }
  return [typed = typed_code(STDIN_FILENO, std::cout), &why]() -> asio::awaitable<std::optional<std::string>> {
    auto code = co_await typed();
    if (!code) why = "standard input closed before a code was typed; pass --code CODE";
    co_return code;
  };
}

}  // namespace

asio::awaitable<bool> pair(PhoneControl& control, const std::optional<std::string>& code,
                           const vexa_remote_net::HostIdentity& identity) {
  std::string why;
  const auto codes = code_source(code, why);
  PairingOptions pairing;
  // A code given with --code is tried once; a person typing codes is asked again.
  const bool typed = !code;
  pairing.new_code_when_locked = typed;
  pairing.notes = [typed](const PairingNote& note) {
    using Kind = PairingNote::Kind;
    switch (note.kind) {
      case Kind::WrongCode:
        std::printf("the PC did not take that code: %d %s left for this code\n", note.tries_left,
                    note.tries_left == 1 ? "try" : "tries");
        break;
      case Kind::CodeLocked:
        std::printf("the PC did not take that code and takes no more tries of it%s\n",
                    typed ? ": a new code is asked for" : "");
        break;
      case Kind::NewCode:
        std::printf("the PC shows a new code\n");
        break;
    }
  };
  const auto paired = co_await control.pair_if_needed(identity, codes, vexa_remote::SystemRandom::get(), pairing);
  if (paired) co_return true;
  if (!why.empty()) {
    std::fprintf(stderr, "pairing stopped: %s\n", why.c_str());
  } else {
    std::fprintf(stderr, "pairing failed: %s\n", paired.error().c_str());
  }
  co_return false;
}

}  // namespace vexa_phone::cli
