// Inside a private network namespace (multicast_netns.sh): the host's mDNS advertisement on lo,
// seen by our own one-shot query and by an independent browser (python3-zeroconf).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexa/base/log.h"
#include "vexa_remote_net/advertise.h"
#include "vexa_remote_net/dns_message.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/interface_addresses.h"

namespace vexa_remote_net {
namespace {

using advertise::Advertisement;

// The fp TXT value expected in both tests comes from these bytes; changing them changes every fp
// string below.
const std::vector<std::uint8_t> kCertificate = {'a', 'b', 'c'};  // fp ba7816bf8f01cfea
// How long the responder's answer may take; only guards a hang.
constexpr int kPatienceMs = 20000;

// Refuses to run anywhere but in a namespace whose only interface is lo: nothing here may reach
// another network.
class MdnsNetnsTest : public ::testing::Test {
 protected:
  // An ASSERT here stops the test before its body if any interface other than lo exists.
  void SetUp() override {
    const auto addresses = interface_addresses();
    ASSERT_TRUE(addresses) << addresses.error();
    for (const auto& entry : *addresses) ASSERT_EQ(entry.interface, "lo") << "not in a private namespace";
  }
  void one_shot_query();
  static MdnsOptions lo_only() {
    MdnsOptions options;
    options.interfaces = {"lo"};
    return options;
  }
};

TEST_F(MdnsNetnsTest, LocalAddressesFromTheSystem) {
  // Both addresses are expected on lo inside the namespace, the only interface SetUp allows; IPv4
  // is written addr:port and IPv6 in brackets.
  EXPECT_EQ(advertise::local_addresses(47820),
            (std::vector<std::string>{"10.0.0.5:47820", "[2001:db8::7]:47820"}));
}

// A one-shot query from an ordinary port: the answer comes back to that port. A second start after
// a stop advertises again.
TEST_F(MdnsNetnsTest, AnswersAOneShotQueryAfterEachStart) {
  // The responder is destroyed when one_shot_query returns, so the second round checks a new
  // advertisement after the first one has stopped.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    one_shot_query();
  }
}

void MdnsNetnsTest::one_shot_query() {
  // The instance keeps the name as given, while the SRV target expected below drops the space,
  // underscore and dot: Mi PC_2.0 becomes MiPC20.
  const Advertisement host{.host_name = "Mi PC_2.0", .certificate = kCertificate, .os = vexa_remote::wire::Os::Windows,
                           .port = 47820};
  const auto responder = advertise::advertise_mdns(host, lo_only());
  ASSERT_NE(responder, nullptr);

  // Bound to loopback on a port the kernel picks rather than 5353, which makes this a one-shot
  // query whose answer comes straight back to this socket and echoes the id.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  in_addr interface{};
  interface.s_addr = htonl(INADDR_LOOPBACK);
  // Multicast from this socket leaves through loopback, the only interface in the namespace.
  ASSERT_EQ(setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface), 0);

  dns::Message query;
  query.id = 0x4242;
  query.questions.push_back({{"_vexaro-desk", "_udp", "local"}, dns::type::kPtr, false});
  const auto bytes = dns::encode(query);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  ASSERT_GT(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group), 0);

  pollfd wait{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, kPatienceMs), 1) << "no answer";
  // Large enough for an mDNS message of up to 9000 bytes.
  std::vector<std::uint8_t> buffer(9000);
  const ssize_t size = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  ASSERT_GT(size, 0);
  const auto answer = dns::decode(std::span(buffer.data(), static_cast<std::size_t>(size)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 0x4242);
  // The PTR record is the only answer; SRV and TXT are expected among the additional records.
  ASSERT_EQ(answer->answers.size(), 1U);
  EXPECT_EQ(*dns::read_ptr_data(answer->answers[0].data), (dns::Name{"Mi PC_2.0", "_vexaro-desk", "_udp", "local"}));
  bool saw_srv = false;
  bool saw_txt = false;
  for (const auto& record : answer->additionals) {
    if (record.type == dns::type::kSrv) {
      saw_srv = true;
      EXPECT_EQ(record.data, dns::srv_data(0, 0, 47820, {"MiPC20", "local"}));
    }
    if (record.type == dns::type::kTxt) {
      saw_txt = true;
      EXPECT_EQ(*dns::read_txt_data(record.data),
                (std::vector<std::string>{"fp=ba7816bf8f01cfea", "os=Windows", "v=1",
                                          "addr=10.0.0.5:47820,[2001:db8::7]:47820"}));
    }
  }
  EXPECT_TRUE(saw_srv && saw_txt);
}

// Python browser run as a child process: it prints one resolved line with name, port, server and
// TXT entries joined by semicolons, then waits for the service to be removed and prints removed.
// Each wait that runs out prints a timeout line and exits with 1.
constexpr const char* kBrowser = R"PY(
import sys, threading
from zeroconf import Zeroconf, ServiceBrowser, ServiceStateChange, IPVersion
T = "_vexaro-desk._udp.local."
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
added, removed, names = threading.Event(), threading.Event(), []
def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        names.append(name); added.set()
    elif state_change is ServiceStateChange.Removed:
        removed.set()
browser = ServiceBrowser(zc, T, handlers=[changed])
if not added.wait(15):
    print("timeout: not found", flush=True); sys.exit(1)
info = zc.get_service_info(T, names[0], timeout=5000)
if info is None:
    print("timeout: not resolved", flush=True); sys.exit(1)
raw, txt = info.text, []
while raw:
    txt.append(raw[1:1 + raw[0]].decode()); raw = raw[1 + raw[0]:]
print("resolved|%s|%d|%s|%s" % (names[0], info.port, info.server, ";".join(txt)), flush=True)
if not removed.wait(15):
    print("timeout: not removed", flush=True); sys.exit(1)
print("removed", flush=True)
browser.cancel(); zc.close()
)PY";

// Returns "<end>" once the browser has exited or closed its output, so an early exit fails the
// comparison with a readable value; the trailing newline is dropped.
std::string read_line(FILE* pipe) {
  char buffer[1024];
  if (fgets(buffer, sizeof buffer, pipe) == nullptr) return "<end>";
  std::string line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST_F(MdnsNetnsTest, ZeroconfBrowserResolvesTheServiceAndSeesItGo) {
  const Advertisement host{.host_name = "Vexaro PC-1", .certificate = kCertificate, .os = vexa_remote::wire::Os::Windows,
                           .port = 47821};
  auto responder = advertise::advertise_mdns(host, lo_only());
  ASSERT_NE(responder, nullptr);

  // The script goes inside single quotes for the shell, so it must contain none itself.
  const std::string command = fmt::format("/usr/bin/python3 -c '{}'", kBrowser);
  // With pclose as the deleter, the test waits for the browser to exit when the pointer goes away.
  std::unique_ptr<FILE, int (*)(FILE*)> browser(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(browser);
  EXPECT_EQ(read_line(browser.get()),
            "resolved|Vexaro PC-1._vexaro-desk._udp.local.|47821|VexaroPC-1.local.|"
            "fp=ba7816bf8f01cfea;os=Windows;v=1;addr=10.0.0.5:47821,[2001:db8::7]:47821");
  responder.reset();  // the host stops
  // The browser's second line only comes once it has seen the service removed after the responder
  // was destroyed.
  EXPECT_EQ(read_line(browser.get()), "removed");
}

}  // namespace
}  // namespace vexa_remote_net
