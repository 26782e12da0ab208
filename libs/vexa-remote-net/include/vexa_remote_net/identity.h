#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vexa/base/result.h"

// The host's lasting TLS identity and the self-signed certificate generator behind it.
// Thread-compatible.
namespace vexa_remote_net {

using Bytes = std::vector<std::uint8_t>;

struct HostIdentity {
  Bytes key;   // private key, PKCS#8 DER (unencrypted)
  Bytes cert;  // certificate, X.509 DER
};

inline constexpr std::string_view kCertificateFile = "identity.der";
inline constexpr std::string_view kKeyFile = "identity.key";
inline constexpr std::string_view kHostDnsName = "vexaro-desk";

// A fresh ECDSA P-256 key and a certificate signed by it with SHA-256, whose only subject
// alternative name is the DNS name `dns_name`. The other fields are the generator's defaults.
[[nodiscard]] vexa::Result<HostIdentity> generate_self_signed(std::string_view dns_name);

// The host identity: `generate_self_signed("vexaro-desk")`.
[[nodiscard]] vexa::Result<HostIdentity> generate_identity();

// Reads "identity.der" and "identity.key" from `folder`; when either is missing, generates a new
// pair and writes both (the key with owner-only access). When a half is there but does not load
// (unreadable, not a file, damaged, or not the other's match), both halves that are there are kept
// beside themselves as damaged (one log line naming each) and a new pair is made. Whenever a new
// pair is made, the phones paired with the old one are set aside first (phones::set_aside_phones);
// when their list cannot be, no new pair is made and the reason is the failure.
[[nodiscard]] vexa::Result<HostIdentity> load_or_create_identity(
    const std::filesystem::path& folder);

}  // namespace vexa_remote_net
