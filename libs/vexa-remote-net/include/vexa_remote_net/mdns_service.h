#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexa/base/result.h"
#include "vexa_remote_net/dns_message.h"
#include "vexa_remote_net/interface_addresses.h"

// One DNS-SD service as multicast DNS publishes it (RFC 6763 over RFC 6762): which records it has,
// what a query gets, what goes out when it starts and when it ends. No sockets. Thread-compatible.
namespace vexa_remote_net {

inline constexpr std::uint32_t kHostRecordTtl = 120;     // A and AAAA, seconds
inline constexpr std::uint32_t kServiceRecordTtl = 4500;  // PTR, SRV, TXT
// Answers to legacy (one-shot) resolvers carry at most this.
inline constexpr std::uint32_t kLegacyTtl = 10;

struct ServiceRegistration {
  dns::Name service_type;  // "_x._udp.local"
  std::string instance;    // one label, any bytes
  dns::Name target;        // the host name of the SRV record
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order

  // From texts such as "_vexaro-desk._udp.local." and "MiPC20.local."; the instance name is one
  // label as it is. Fails when a name or a TXT entry cannot be written in DNS.
  [[nodiscard]] static vexa::Result<ServiceRegistration> build(std::string_view service_type,
                                                               std::string_view instance, std::string_view target,
                                                               std::uint16_t port,
                                                               std::vector<std::pair<std::string, std::string>> txt);
};

class MdnsService {
 public:
  explicit MdnsService(ServiceRegistration registration);

  [[nodiscard]] const ServiceRegistration& registration() const { return registration_; }
  [[nodiscard]] dns::Name instance_name() const;

  // Every record, sent unasked when the service starts. `addresses` are those of the interface the
  // message leaves on; they answer for the target host name.
  [[nodiscard]] dns::Message announcement(std::span<const IpAddress> addresses) const;
  // Every record with lifetime 0: the service is gone.
  [[nodiscard]] dns::Message goodbye(std::span<const IpAddress> addresses) const;
  // The response to a query, or nothing when no question is ours or every answer is already known
  // to the asker. `legacy`: the query came from a port other than the mDNS port, so the answer
  // repeats its id and questions and is sent back to it alone.
  [[nodiscard]] std::optional<dns::Message> answer(const dns::Message& query, bool legacy,
                                                   std::span<const IpAddress> addresses) const;

 private:
  [[nodiscard]] dns::Record ptr_record() const;
  [[nodiscard]] dns::Record services_record() const;
  [[nodiscard]] dns::Record srv_record() const;
  [[nodiscard]] dns::Record txt_record() const;
  [[nodiscard]] std::vector<dns::Record> address_records(std::span<const IpAddress> addresses, bool v6) const;
  [[nodiscard]] dns::Message all_records(std::span<const IpAddress> addresses) const;

  ServiceRegistration registration_;
};

}  // namespace vexa_remote_net
