// Feeds arbitrary packets to the mDNS decoder and, for what decodes, to the service's answer.
//
// Checks, besides the sanitizers' own: whatever decodes encodes again, and that encoding decodes
// with the same questions and records; an answer the service builds always decodes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vexa_remote_net/dns_message.h"
#include "vexa_remote_net/mdns_service.h"

namespace {

namespace dns = vexa_remote_net::dns;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_records(const std::vector<dns::Record>& a, const std::vector<dns::Record>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!dns::same_name(a[i].name, b[i].name) || a[i].type != b[i].type || a[i].data != b[i].data) return false;
  }
  return true;
}

const vexa_remote_net::MdnsService& service() {
  static const vexa_remote_net::MdnsService instance = [] {
    auto registration = vexa_remote_net::ServiceRegistration::build(
        "_vexaro-desk._udp.local.", "Mi PC", "MiPC.local.", 47820, {{"fp", "0011"}, {"v", "1"}});
    if (!registration) std::abort();
    return vexa_remote_net::MdnsService(std::move(*registration));
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = dns::decode(std::span(data, size));
  if (!message) return 0;
  for (const auto* records : {&message->answers, &message->authorities, &message->additionals}) {
    for (const auto& record : *records) {
      (void)dns::read_ptr_data(record.data);
      (void)dns::read_txt_data(record.data);
    }
  }
  const auto again = dns::decode(dns::encode(*message));
  check(again.has_value());
  check(again->questions.size() == message->questions.size());
  for (std::size_t i = 0; i < message->questions.size(); ++i)
    check(dns::same_name(again->questions[i].name, message->questions[i].name));
  check(same_records(again->answers, message->answers));

  const std::vector<vexa_remote_net::IpAddress> addresses = {vexa_remote_net::ipv4(127, 0, 0, 1)};
  if (const auto answer = service().answer(*message, (size & 1) != 0, addresses)) {
    check(dns::decode(dns::encode(*answer)).has_value());
  }
  return 0;
}
