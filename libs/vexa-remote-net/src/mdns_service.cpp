/*
 * Builds the DNS-SD records of one service and answers mDNS queries about it.
 * ServiceRegistration::build splits the dotted service type and target into labels, then checks
 * them and the TXT pairs. From that registration, MdnsService derives these records: a PTR from
 * the type to the instance, a PTR listing the type, SRV and TXT for the instance, and A and AAAA
 * for the target from the addresses given on each call. announcement carries all of them, and
 * goodbye carries the same with TTL 0. answer picks the records the questions ask for, drops those
 * the asker already holds, and adds related records as additionals.
 */
#include "vexa_remote_net/mdns_service.h"

#include <algorithm>

namespace vexa_remote_net {
namespace {

// The name under which DNS-SD browsers list all service types.
const dns::Name kServicesName = {"_services", "_dns-sd", "_udp", "local"};

dns::Name split_name(std::string_view text) {
  dns::Name name;
  std::size_t start = 0;
  // Using <= lets the piece after the final dot be taken, and find returning npos is clamped to
  // the size. Example: "_x._tcp.local." gives "_x", "_tcp" and "local", and the empty tail is
  // skipped.
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    // Empty pieces (the trailing root, or a name that was all dropped characters) are not labels.
    if (dot > start) name.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return name;
}

bool asks_for(const dns::Question& question, std::uint16_t type) {
  // An ANY question asks for every type.
  return question.type == type || question.type == dns::type::kAny;
}

bool same_record(const dns::Record& a, const dns::Record& b) {
  // Names are compared with same_name, and data byte for byte.
  return a.type == b.type && dns::same_name(a.name, b.name) && a.data == b.data;
}

// The asker already holds the record with at least half its lifetime left (RFC 6762 §7.1).
bool known_to(const dns::Message& query, const dns::Record& record) {
  return std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& known) {
    // PTR data holds a name, so the two targets are compared with same_name rather than byte for
    // byte.
    if (known.type == dns::type::kPtr && record.type == dns::type::kPtr) {
      const auto target = dns::read_ptr_data(known.data);
      const auto ours = dns::read_ptr_data(record.data);
      // Integer half: with our TTL at 121, a known answer holding 60 seconds or more suppresses
      // the record.
      return known.ttl >= record.ttl / 2 && dns::same_name(known.name, record.name) && target && ours &&
             dns::same_name(*target, *ours);
    }
    return known.ttl >= record.ttl / 2 && same_record(known, record);
  });
}

void add_unique(std::vector<dns::Record>& records, dns::Record record) {
  // Keeps the first copy, so a record asked for by several questions is given once.
  if (std::none_of(records.begin(), records.end(), [&](const dns::Record& r) { return same_record(r, record); }))
    records.push_back(std::move(record));
}

}  // namespace

vexa::Result<ServiceRegistration> ServiceRegistration::build(std::string_view service_type, std::string_view instance,
                                                            std::string_view target, std::uint16_t port,
                                                            std::vector<std::pair<std::string, std::string>> txt) {
  // instance stays a single label even if it contains dots; only the type and the target are
  // split.
  ServiceRegistration registration{.service_type = split_name(service_type),
                                   .instance = std::string(instance),
                                   .target = split_name(target),
                                   .port = port,
                                   .txt = std::move(txt)};
  // A type that was empty or all dots leaves no labels.
  if (registration.service_type.empty()) return vexa::fail("tipo de servicio vacío");
  if (auto ok = dns::check_name(registration.service_type); !ok) return std::unexpected(ok.error());
  dns::Name full = registration.service_type;
  // The instance label is checked together with the type, as part of the full name it will form.
  full.insert(full.begin(), registration.instance);
  if (auto ok = dns::check_name(full); !ok) return std::unexpected(ok.error());
  if (auto ok = dns::check_name(registration.target); !ok) return std::unexpected(ok.error());
  for (const auto& [key, value] : registration.txt) {
    if (key.empty()) return vexa::fail("clave TXT vacía");
    // A TXT string has a one-byte length, so key, '=' and value together may take at most 255
    // bytes. A 10-byte key with a 245-byte value makes 256 and fails.
    if (key.size() + 1 + value.size() > 255) return vexa::fail("la entrada TXT «{}» pasa de 255 bytes", key);
  }
  return registration;
}

MdnsService::MdnsService(ServiceRegistration registration) : registration_(std::move(registration)) {}

// The instance label followed by the labels of the service type.
dns::Name MdnsService::instance_name() const {
  dns::Name name = registration_.service_type;
  name.insert(name.begin(), registration_.instance);
  return name;
}

dns::Record MdnsService::ptr_record() const {
  // The false is the cache-flush bit. The type's PTR name is shared by every instance of that
  // type, so it leaves other hosts' records cached; SRV, TXT and address records set the bit.
  return {registration_.service_type, dns::type::kPtr, false, kServiceRecordTtl, dns::ptr_data(instance_name())};
}

dns::Record MdnsService::services_record() const {
  return {kServicesName, dns::type::kPtr, false, kServiceRecordTtl, dns::ptr_data(registration_.service_type)};
}

dns::Record MdnsService::srv_record() const {
  return {instance_name(), dns::type::kSrv, true, kServiceRecordTtl,
          dns::srv_data(0, 0, registration_.port, registration_.target)};
}

dns::Record MdnsService::txt_record() const {
  std::vector<std::string> strings;
  // Each pair becomes one key=value string, in registration order.
  for (const auto& [key, value] : registration_.txt) strings.push_back(key + "=" + value);
  return {instance_name(), dns::type::kTxt, true, kServiceRecordTtl, dns::txt_data(strings)};
}

std::vector<dns::Record> MdnsService::address_records(std::span<const IpAddress> addresses, bool v6) const {
  std::vector<dns::Record> records;
  for (const IpAddress& address : addresses) {
    // Only addresses of the requested family are used; 4 or 16 bytes are copied to match.
    if (address.v6 != v6) continue;
    records.push_back({registration_.target, v6 ? dns::type::kAaaa : dns::type::kA, true, kHostRecordTtl,
                       std::vector<std::uint8_t>(address.bytes.begin(), address.bytes.begin() + (v6 ? 16 : 4))});
  }
  return records;
}

dns::Message MdnsService::all_records(std::span<const IpAddress> addresses) const {
  dns::Message message;
  message.flags = dns::kResponseFlags;
  // Order: service PTR, type listing, SRV, TXT, then all IPv4 and after them all IPv6 addresses.
  message.answers = {ptr_record(), services_record(), srv_record(), txt_record()};
  for (bool v6 : {false, true}) {
    for (auto& record : address_records(addresses, v6)) message.answers.push_back(std::move(record));
  }
  return message;
}

dns::Message MdnsService::announcement(std::span<const IpAddress> addresses) const { return all_records(addresses); }

dns::Message MdnsService::goodbye(std::span<const IpAddress> addresses) const {
  dns::Message message = all_records(addresses);
  // TTL 0 tells caches to drop each record at once.
  for (auto& record : message.answers) record.ttl = 0;
  return message;
}

std::optional<dns::Message> MdnsService::answer(const dns::Message& query, bool legacy,
                                                std::span<const IpAddress> addresses) const {
  // Responses heard on the group are ignored; only queries get an answer.
  if (query.is_response()) return std::nullopt;
  dns::Message response;
  response.flags = dns::kResponseFlags;
  std::vector<dns::Record> extra;
  const dns::Name instance = instance_name();
  for (const dns::Question& question : query.questions) {
    // A browse for the type is answered with the PTR, and SRV, TXT and the addresses are supplied
    // as extras so the asker need not ask again.
    if (dns::same_name(question.name, registration_.service_type) && asks_for(question, dns::type::kPtr)) {
      add_unique(response.answers, ptr_record());
      add_unique(extra, srv_record());
      add_unique(extra, txt_record());
      for (auto& r : address_records(addresses, false)) add_unique(extra, std::move(r));
      for (auto& r : address_records(addresses, true)) add_unique(extra, std::move(r));
    } else if (dns::same_name(question.name, kServicesName) && asks_for(question, dns::type::kPtr)) {
      add_unique(response.answers, services_record());
    } else if (dns::same_name(question.name, instance)) {
      if (asks_for(question, dns::type::kSrv)) add_unique(response.answers, srv_record());
      if (asks_for(question, dns::type::kTxt)) add_unique(response.answers, txt_record());
      for (auto& r : address_records(addresses, false)) add_unique(extra, std::move(r));
      for (auto& r : address_records(addresses, true)) add_unique(extra, std::move(r));
    } else if (dns::same_name(question.name, registration_.target)) {
      if (asks_for(question, dns::type::kA))
        for (auto& r : address_records(addresses, false)) add_unique(response.answers, std::move(r));
      if (asks_for(question, dns::type::kAaaa))
        for (auto& r : address_records(addresses, true)) add_unique(response.answers, std::move(r));
    }
  }
  // Known-answer suppression applies to answers only. When no answer is left, the whole reply is
  // dropped, extras included.
  std::erase_if(response.answers, [&](const dns::Record& r) { return known_to(query, r); });
  if (response.answers.empty()) return std::nullopt;
  // An extra that is already among the answers is not repeated as an additional.
  for (auto& record : extra) {
    const bool already = std::any_of(response.answers.begin(), response.answers.end(),
                                     [&](const dns::Record& r) { return same_record(r, record); });
    if (!already) response.additionals.push_back(std::move(record));
  }
  // A legacy reply echoes the query id and its questions and clears the unicast-response bits. It
  // also clears cache-flush on every record and caps each TTL at kLegacyTtl, giving an ordinary
  // DNS reply.
  if (legacy) {
    response.id = query.id;
    response.questions = query.questions;
    for (auto& q : response.questions) q.unicast_response = false;
    for (auto* section : {&response.answers, &response.additionals}) {
      for (auto& record : *section) {
        record.cache_flush = false;
        record.ttl = std::min(record.ttl, kLegacyTtl);
      }
    }
  }
  return response;
}

}  // namespace vexa_remote_net
