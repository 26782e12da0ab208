#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa/base/thread.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/interface_addresses.h"
#include "vexa_remote_net/mdns_service.h"

// A multicast DNS responder for one service: it joins the mDNS group on the chosen interfaces,
// announces the service twice one second apart, answers queries on its own thread, and says
// goodbye (lifetime 0) when it is released. It does not probe for name conflicts.
// Thread: any for the public calls; the answering runs on "vexa-mdns".
namespace vexa_remote_net {

struct MdnsOptions {
  std::uint16_t port = 5353;
  // Interface names to serve; empty: every interface that is up and takes multicast.
  std::vector<std::string> interfaces;
  // Paces the announcements; must outlive the responder. Null: the system clock.
  vexa::Clock* clock = nullptr;
};

class MdnsResponder {
 public:
  // Opens the IPv4 and IPv6 sockets and joins the group; fails when no family works on any
  // interface, with the system's text.
  [[nodiscard]] static vexa::Result<std::unique_ptr<MdnsResponder>> create(MdnsOptions options);
  // Says goodbye on every interface, then stops.
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Starts publishing `registration`; one service per responder.
  [[nodiscard]] vexa::Status register_service(ServiceRegistration registration);

 private:
  struct Link {
    std::string name;
    unsigned index = 0;
    std::vector<IpAddress> addresses;
  };

  MdnsResponder(MdnsOptions options, std::vector<Link> links, UniqueFd v4, UniqueFd v6, UniqueFd wake);
  void run(std::stop_token stop);
  void receive(int fd, bool v6);
  void send_multicast(const Link& link, const dns::Message& message);
  [[nodiscard]] const Link* link_of(unsigned index) const;

  const MdnsOptions options_;
  vexa::Clock& clock_;
  const std::vector<Link> links_;
  const UniqueFd v4_;
  const UniqueFd v6_;
  const UniqueFd wake_;  // an eventfd that ends the worker's wait
  std::optional<MdnsService> service_;  // set once, before the worker starts
  vexa::WorkerHandle worker_;
};

}  // namespace vexa_remote_net
