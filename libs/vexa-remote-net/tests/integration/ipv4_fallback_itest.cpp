// On a machine without IPv6 the host listens on IPv4 alone and phones still get in.
//
// The test runs itself again inside a private network namespace with only `lo` up and IPv6 turned
// off there. Turning IPv6 off by sysctl still lets IPv6 sockets be made, so the child also refuses
// them outright (EAFNOSUPPORT, as a kernel built without IPv6 answers) before it starts the host.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "netns_child.h"
#include "vexa_phone/phone_transport.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/quic_endpoint.h"

namespace vexa_remote_net {
namespace {

// Only guards a hang.
constexpr std::chrono::milliseconds kPatience{20000};

constexpr std::uint16_t kHostPort = 47820;

bool refuse_ipv6_sockets() {
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args);
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kArch},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, AUDIT_ARCH_X86_64},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kNr},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, SYS_socket},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, kArg0},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, AF_INET6},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Ipv4FallbackTest, HostListensOnIpv4WhenTheMachineHasNoIpv6) {
  if (!testing::in_private_namespace(
          "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
          "net.ipv6.conf.lo.disable_ipv6=1")) {
    return;
  }

  ASSERT_TRUE(refuse_ipv6_sockets());
  ASSERT_LT(::socket(AF_INET6, SOCK_DGRAM, 0), 0);
  ASSERT_EQ(errno, EAFNOSUPPORT);

  asio::io_context io;
  auto identity = generate_identity();
  ASSERT_TRUE(identity);
  auto config = build_server_config(*identity);
  ASSERT_TRUE(config);
  auto endpoint = open_endpoint(io, *config, kHostPort);
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ((*endpoint)->family(), AF_INET);
  EXPECT_EQ((*endpoint)->local_address().to_string(), "0.0.0.0:47820");

  vexa_phone::ClientOptions options;
  auto phone_identity = generate_self_signed("vexaro-phone");
  ASSERT_TRUE(phone_identity);
  options.certificate = *phone_identity;
  auto phone = vexa_phone::PhoneTransport::connect(
      io, *SocketAddress::parse("127.0.0.1", kHostPort), options);
  ASSERT_TRUE(phone) << phone.error();
  std::shared_ptr<Connection> host;
  ASSERT_TRUE(vexa_phone::run_until(
      io,
      [&] {
        if (!host) host = (*endpoint)->accept();
        return host && host->state() == ConnectionState::Established &&
               (*phone)->connection().state() == ConnectionState::Established;
      },
      kPatience));
  EXPECT_EQ(host->remote_address().ip_text(), "127.0.0.1");
  const std::uint8_t ping[] = {1, 2, 3};
  ASSERT_TRUE((*phone)->connection().send_datagram(ping));
  std::optional<Bytes> got;
  ASSERT_TRUE(vexa_phone::run_until(
      io, [&] { return (got = host->receive_datagram()).has_value(); },
      kPatience));
  EXPECT_EQ(got->size(), 3u);
}

}  // namespace
}  // namespace vexa_remote_net
