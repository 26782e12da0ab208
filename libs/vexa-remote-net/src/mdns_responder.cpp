/*
 * Answers multicast DNS for one registered service on a chosen set of interfaces. create gathers
 * the interfaces and their addresses. It then opens one IPv4 and one IPv6 socket on the mDNS port,
 * each joined to the group on every interface, and carries on if at least one family works.
 * register_service stores the service and starts a worker thread running run. run announces twice,
 * then waits in poll on the sockets and an eventfd, and answers each query on the link it arrived
 * on. The destructor writes the eventfd so that run leaves poll, sends goodbyes, and the worker
 * can stop.
 */
#include "vexa_remote_net/mdns_responder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "vexa/base/log.h"

namespace vexa_remote_net {
namespace {

constexpr std::string_view kLog = "vexa_remote_net::mdns_responder";
// Two announcements, kAnnounceGap apart, are sent at start, and none after that.
constexpr int kAnnouncements = 2;
constexpr std::chrono::seconds kAnnounceGap{1};
// Receive buffer size; a datagram larger than this is flagged as truncated and dropped.
constexpr std::size_t kMaxPacket = 9000;

std::string errno_text(std::string_view call) { return fmt::format("{}: {}", call, std::strerror(errno)); }

// Returns setsockopt's result, though most options below are set without checking it.
int set_int(int fd, int level, int option, int value) { return setsockopt(fd, level, option, &value, sizeof value); }

in_addr group_v4() {
  in_addr group{};
  inet_pton(AF_INET, "224.0.0.251", &group);
  return group;
}

in6_addr group_v6() {
  in6_addr group{};
  inet_pton(AF_INET6, "ff02::fb", &group);
  return group;
}

// A socket on the mDNS port of one family that has joined the group on `indexes`; the joins that
// fail are skipped. Fails when the socket cannot be made or no join works.
vexa::Result<UniqueFd> open_socket(bool v6, std::uint16_t port, const std::vector<unsigned>& indexes) {
  // Non-blocking, so receive can drain the socket until recvmsg has nothing left.
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return vexa::fail_text(errno_text("socket"));
  // Other responders on the machine share the port.
  set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
  int joined = 0;
  // The reason reported when indexes is empty and no join was tried; otherwise the last join error
  // replaces it.
  std::string join_error = "ninguna interfaz";
  if (!v6) {
    // Packet info lets receive learn which interface each datagram came in on.
    set_int(fd.get(), IPPROTO_IP, IP_PKTINFO, 1);
    // Only the groups joined here, not every socket's groups on the machine.
    set_int(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0);
    // Loopback is on so that listeners on this machine also see the packets sent.
    set_int(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, 255);
    set_int(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    // Bound to any address on the port, so group traffic on that port arrives here, and so does
    // unicast to the host on that port.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
      return vexa::fail_text(errno_text("bind"));
    for (unsigned index : indexes) {
      ip_mreqn request{};
      request.imr_multiaddr = group_v4();
      // Joins by interface index, the same index that packet info reports and link_of looks up.
      request.imr_ifindex = static_cast<int>(index);
      if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0)
        ++joined;
      else
        join_error = errno_text("IP_ADD_MEMBERSHIP");
    }
  } else {
    // IPv6-only, so this socket does not also take IPv4 traffic on the port that the other socket
    // handles.
    set_int(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
    set_int(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    set_int(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    set_int(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    set_int(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
      return vexa::fail_text(errno_text("bind"));
    for (unsigned index : indexes) {
      ipv6_mreq request{};
      request.ipv6mr_multiaddr = group_v6();
      request.ipv6mr_interface = index;
      if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0)
        ++joined;
      else
        join_error = errno_text("IPV6_JOIN_GROUP");
    }
  }
  // A socket that belongs to no group hears no queries, so it counts as a failure.
  if (joined == 0) return vexa::fail_text(join_error);
  return fd;
}

}  // namespace

vexa::Result<std::unique_ptr<MdnsResponder>> MdnsResponder::create(MdnsOptions options) {
  auto addresses = interface_addresses();
  if (!addresses) return std::unexpected(addresses.error());
  std::map<unsigned, Link> by_index;
  std::vector<unsigned> order;
  for (const InterfaceAddress& entry : *addresses) {
    // With no interfaces named, every interface that is up and can multicast is taken. With names,
    // exactly those interfaces are taken, whatever their flags.
    const bool chosen = options.interfaces.empty()
                            ? (entry.flags & IFF_UP) != 0 && (entry.flags & IFF_MULTICAST) != 0
                            : std::find(options.interfaces.begin(), options.interfaces.end(), entry.interface) !=
                                  options.interfaces.end();
    // Index 0 means the name lookup failed; such an entry can be neither joined nor matched
    // against packet info.
    if (!chosen || entry.index == 0) continue;
    // Addresses are grouped by index, while order keeps the first-seen order of interfaces for the
    // links list.
    auto [it, added] = by_index.try_emplace(entry.index, Link{entry.interface, entry.index, {}});
    if (added) order.push_back(entry.index);
    it->second.addresses.push_back(entry.address);
  }
  // A named interface that gave no usable entry fails the whole creation instead of being skipped.
  for (const std::string& name : options.interfaces) {
    if (std::none_of(by_index.begin(), by_index.end(), [&](const auto& kv) { return kv.second.name == name; }))
      return vexa::fail("la interfaz {} no existe o no tiene direcciones", name);
  }
  if (order.empty()) return vexa::fail("ninguna interfaz activa admite multidifusión");

  auto v4 = open_socket(false, options.port, order);
  auto v6 = open_socket(true, options.port, order);
  // Only a failure of both families is fatal, and then the IPv4 reason is returned. A single
  // missing family is just logged at debug level.
  if (!v4 && !v6) return std::unexpected(v4.error());
  if (!v4) vexa::log::debug(kLog, "mDNS sin IPv4: {}", v4.error());
  if (!v6) vexa::log::debug(kLog, "mDNS sin IPv6: {}", v6.error());
  // Non-blocking eventfd whose only job is to wake run out of poll.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return vexa::fail_text(errno_text("eventfd"));

  std::vector<Link> links;
  // Every index in order has an entry, so operator[] only reaches links that already exist.
  for (unsigned index : order) links.push_back(std::move(by_index[index]));
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(options), std::move(links),
                                                          v4 ? std::move(*v4) : UniqueFd(),
                                                          v6 ? std::move(*v6) : UniqueFd(), std::move(wake)));
}

// clock_ reads options_ after it has been moved in, so options_ must be initialised before clock_.
// A null clock in the options falls back to the system clock.
MdnsResponder::MdnsResponder(MdnsOptions options, std::vector<Link> links, UniqueFd v4, UniqueFd v6, UniqueFd wake)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : vexa::SystemClock::get()),
      links_(std::move(links)),
      v4_(std::move(v4)),
      v6_(std::move(v6)),
      wake_(std::move(wake)) {}

// The wake is written before stop so that a poll blocked with no timeout returns, letting run send
// its goodbyes and end. A failed write is only logged.
MdnsResponder::~MdnsResponder() {
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) vexa::log::debug(kLog, "{}", errno_text("eventfd write"));
  worker_.stop();
}

vexa::Status MdnsResponder::register_service(ServiceRegistration registration) {
  // A responder holds one service only; a second registration fails and names the first.
  if (service_) return vexa::fail("el servicio {} ya está registrado", dns::name_text(service_->instance_name()));
  // Set before the worker starts, because run reads service_ from its first step. It is reset if
  // the thread cannot be made, so a later call can try again.
  service_.emplace(std::move(registration));
  auto worker = vexa::WorkerHandle::spawn("vexa-mdns", [this](std::stop_token stop) { run(std::move(stop)); });
  if (!worker) {
    service_.reset();
    return std::unexpected(worker.error());
  }
  worker_ = std::move(*worker);
  return {};
}

void MdnsResponder::run(std::stop_token stop) {
  int announcements_left = kAnnouncements;
  // Starting at now makes the first announcement go out on the first pass.
  vexa::Instant next_announcement = clock_.now();
  while (!stop.stop_requested()) {
    const vexa::Instant now = clock_.now();
    // Example: the pass at time t sends one and sets the next for t plus one second. The pass at
    // or after that time sends the second, which leaves announcements_left at 0.
    if (announcements_left > 0 && now >= next_announcement) {
      for (const Link& link : links_) send_multicast(link, service_->announcement(link.addresses));
      --announcements_left;
      next_announcement = now + kAnnounceGap;
    }
    // Once both announcements are out, poll waits without a timeout until a packet or the wake
    // arrives.
    int timeout_ms = -1;
    if (announcements_left > 0) {
      // Rounded up so that poll does not wake a fraction early and loop without sending: 400.2 ms
      // left becomes 401. A time already past gives 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_announcement - clock_.now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    }
    // Wake first, then IPv4, then IPv6; the revents checks below follow this order.
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {v4_.get(), POLLIN, 0}, {v6_.get(), POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0) {
      // A signal only restarts the loop; any other poll failure ends it.
      if (errno == EINTR) continue;
      vexa::log::warn(kLog, "{}", errno_text("poll"));
      break;
    }
    // The wake ends the loop before any pending query is read.
    if ((fds[0].revents & POLLIN) != 0) break;
    if ((fds[1].revents & POLLIN) != 0) receive(v4_.get(), false);
    if ((fds[2].revents & POLLIN) != 0) receive(v6_.get(), true);
  }
  // Goodbyes go out however the loop ended: stop, wake or poll failure.
  for (const Link& link : links_) send_multicast(link, service_->goodbye(link.addresses));
}

void MdnsResponder::receive(int fd, bool v6) {
  // One buffer serves every datagram drained in this call.
  std::vector<std::uint8_t> buffer(kMaxPacket);
  for (;;) {
    sockaddr_storage source{};
    iovec part{buffer.data(), buffer.size()};
    // Room for the packet-info control message that was requested when the socket was opened.
    alignas(cmsghdr) char control[256];
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof source;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(fd, &header, MSG_DONTWAIT);
    if (size < 0) return;  // EAGAIN: drained; anything else: the next poll tries again
    // Stays 0 when no packet-info message came. link_of finds no link with index 0, so such a
    // datagram is dropped.
    unsigned index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = static_cast<unsigned>(info.ipi_ifindex);
      } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = info.ipi6_ifindex;
      }
    }
    const Link* link = link_of(index);
    // Datagrams from interfaces outside links_, and truncated ones, are skipped without an answer.
    if (link == nullptr || (header.msg_flags & MSG_TRUNC) != 0) continue;
    const auto query = dns::decode(std::span(buffer.data(), static_cast<std::size_t>(size)));
    if (!query) continue;
    const std::uint16_t source_port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&source)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&source)->sin_port);
    // A one-shot resolver asks from another port and listens only there.
    const bool legacy = source_port != options_.port;
    // Answered with this link's addresses only, so each network sees the host's address on that
    // network.
    const auto response = service_->answer(*query, legacy, link->addresses);
    if (!response) continue;
    // Legacy askers get a unicast reply to their own address and port. All others get the answer
    // multicast on the link the query came in on.
    if (legacy) {
      const auto bytes = dns::encode(*response);
      if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&source),
                   header.msg_namelen) < 0)
        vexa::log::debug(kLog, "{}", errno_text("sendto"));
    } else {
      send_multicast(*link, *response);
    }
  }
}

// The message is encoded once and sent on each open family. A failure is logged at debug level and
// does not stop the other family.
void MdnsResponder::send_multicast(const Link& link, const dns::Message& message) {
  const auto bytes = dns::encode(message);
  if (v4_) {
    ip_mreqn interface{};
    interface.imr_ifindex = static_cast<int>(link.index);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(options_.port);
    group.sin_addr = group_v4();
    // The outgoing interface is set before every send, so the datagram leaves through this link
    // and not by the default route.
    if (setsockopt(v4_.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0 ||
        ::sendto(v4_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0)
      vexa::log::debug(kLog, "mDNS IPv4 en {}: {}", link.name, std::strerror(errno));
  }
  if (v6_) {
    const int index = static_cast<int>(link.index);
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(options_.port);
    group.sin6_addr = group_v6();
    // The scope id ties the link-local group address to this link, alongside IPV6_MULTICAST_IF.
    group.sin6_scope_id = link.index;
    if (setsockopt(v6_.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
        ::sendto(v6_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0)
      vexa::log::debug(kLog, "mDNS IPv6 en {}: {}", link.name, std::strerror(errno));
  }
}

// Linear search over links_. It returns null for an index not among them, which includes 0.
const MdnsResponder::Link* MdnsResponder::link_of(unsigned index) const {
  const auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.index == index; });
  return it == links_.end() ? nullptr : &*it;
}

}  // namespace vexa_remote_net
