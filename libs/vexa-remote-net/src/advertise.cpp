/*
 * Builds what the host announces over mDNS. It lists the host's reachable interface addresses as
 * host:port texts, IPv4 first, leaving out loopback and link-local. It makes a .local. target name
 * from the host name's letters, digits and hyphens. It builds TXT entries with a shortened
 * certificate fingerprint, the OS and an address list cut to kMaxAddrLength. advertise_mdns ties
 * these into one registered service, or logs a warning and returns null when any step fails.
 */
#include "vexa_remote_net/advertise.h"

#include <algorithm>

#include "vexa/base/log.h"
#include "vexa_remote_net/fingerprint.h"

namespace vexa_remote_net::advertise {
namespace {

constexpr std::string_view kLog = "vexa_remote_net::host";

bool is_loopback_or_link_local(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return b[0] == 127 || (b[0] == 169 && b[1] == 254);
  const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return loopback || link_local;
}

std::string_view os_text(vexa_remote::wire::Os os) {
  switch (os) {
    case vexa_remote::wire::Os::Mac:
      return "Mac";
    case vexa_remote::wire::Os::Windows:
      return "Windows";
    case vexa_remote::wire::Os::Linux:
      return "Linux";
  }
  // A value outside the enum's cases is announced as Windows.
  return "Windows";
}

}  // namespace

std::vector<std::string> local_addresses(std::uint16_t port, std::span<const InterfaceAddress> addresses) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const InterfaceAddress& entry : addresses) {
    if (is_loopback_or_link_local(entry.address)) continue;
    if (entry.address.v6)
      v6.push_back(fmt::format("[{}]:{}", ip_text(entry.address), port));
    else
      v4.push_back(fmt::format("{}:{}", ip_text(entry.address), port));
  }
  // IPv4 texts come before IPv6 ones, so when addr_value cuts the list, the IPv4 addresses are the
  // ones kept.
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::vector<std::string> local_addresses(std::uint16_t port) {
  const auto addresses = interface_addresses();
  // When the interfaces cannot be listed, the advertisement still goes out, with an empty address
  // list.
  if (!addresses) return {};
  return local_addresses(port, *addresses);
}

std::string target_host_name(std::string_view host_name) {
  std::string target;
  for (char c : host_name) {
    // Every other character is dropped; for example, "My Desk.01" becomes "MyDesk01.local.".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') target.push_back(c);
  }
  return target + ".local.";
}

std::string addr_value(std::span<const std::string> addresses) {
  std::string value;
  for (const std::string& address : addresses) {
    // Stops at the first address that does not fit, so the value is a leading run of the list;
    // later, shorter addresses are not tried.
    if (value.size() + address.size() > kMaxAddrLength) break;
    if (!value.empty()) value.push_back(',');
    value += address;
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> txt_entries(std::span<const std::uint8_t> certificate_der,
                                                             vexa_remote::wire::Os os,
                                                             std::span<const std::string> addresses) {
  const Fingerprint digest = certificate_fingerprint(certificate_der);
  // fp carries hex_prefix(digest, 8) of the certificate fingerprint, not the whole digest.
  return {{"fp", hex_prefix(digest, 8)}, {"os", std::string(os_text(os))}, {"v", "1"}, {"addr", addr_value(addresses)}};
}

std::unique_ptr<MdnsResponder> advertise_mdns(const Advertisement& advertisement, MdnsOptions options) {
  auto responder = MdnsResponder::create(std::move(options));
  if (!responder) {
    vexa::log::warn(kLog, "Bonjour: {}", responder.error());
    return nullptr;
  }
  // The addresses are read once, here; this call does not re-announce interfaces that change
  // later.
  const auto addresses = local_addresses(advertisement.port);
  auto registration = ServiceRegistration::build(
      fmt::format("{}.{}", kServiceType, kDomain), advertisement.host_name, target_host_name(advertisement.host_name),
      advertisement.port, txt_entries(advertisement.certificate, advertisement.os, addresses));
  if (!registration) {
    vexa::log::warn(kLog, "Bonjour: {}", registration.error());
    return nullptr;
  }
  // Each failing step logs its text and returns null, so a caller gets either a responder with the
  // service registered or nothing.
  if (auto registered = (*responder)->register_service(std::move(*registration)); !registered) {
    vexa::log::warn(kLog, "Bonjour: {}", registered.error());
    return nullptr;
  }
  return std::move(*responder);
}

}  // namespace vexa_remote_net::advertise
