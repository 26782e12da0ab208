#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexa_remote/wire_control.h"
#include "vexa_remote_net/interface_addresses.h"
#include "vexa_remote_net/mdns_responder.h"

// How the host makes itself known on the local network: the DNS-SD service "_vexaro-desk._udp"
// with the port of the QUIC endpoint and a TXT record (fp, os, v, addr), and the list of the
// host's reachable addresses that the TXT record and the host's Hello carry.
namespace vexa_remote_net::advertise {

inline constexpr std::string_view kServiceType = "_vexaro-desk._udp";
inline constexpr std::string_view kDomain = "local.";
inline constexpr std::uint16_t kMdnsPort = 5353;
// The `addr` value stays within this many bytes.
inline constexpr std::size_t kMaxAddrLength = 249;

// "address:port" texts: IPv4 first, then "[v6]:port", each family in the given order; loopback
// and link-local addresses are left out.
[[nodiscard]] std::vector<std::string> local_addresses(std::uint16_t port, std::span<const InterfaceAddress> addresses);
// The same for the machine's own interfaces; empty when they cannot be listed.
[[nodiscard]] std::vector<std::string> local_addresses(std::uint16_t port);

// Only ASCII letters, digits and "-" of the host name, then ".local.".
[[nodiscard]] std::string target_host_name(std::string_view host_name);
// The addresses joined with "," while they fit in kMaxAddrLength; the first that does not fit
// ends the list.
[[nodiscard]] std::string addr_value(std::span<const std::string> addresses);
// The TXT entries in their order: fp (first 8 bytes of the certificate's SHA-256 in hex), os, v, addr.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> txt_entries(std::span<const std::uint8_t> certificate_der,
                                                                           vexa_remote::wire::Os os,
                                                                           std::span<const std::string> addresses);

struct Advertisement {
  std::string host_name;                  // the configured name, else the platform's
  std::vector<std::uint8_t> certificate;  // the host certificate, DER
  vexa_remote::wire::Os os = vexa_remote::wire::Os::Windows;
  std::uint16_t port = 0;                 // the QUIC endpoint's bound port
};

// Creates the responder and registers the service. On failure logs a warning "Bonjour: {}"
// (target vexa_remote_net::host) and gives null: the host serves on without advertising.
// `options` chooses the mDNS port and interfaces (tests); the host passes the defaults.
[[nodiscard]] std::unique_ptr<MdnsResponder> advertise_mdns(const Advertisement& advertisement,
                                                            MdnsOptions options = {});

}  // namespace vexa_remote_net::advertise
