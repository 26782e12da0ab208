/*
 * Checks the helpers behind a service advertisement: which interface addresses are offered and in
 * what order, and how the address list is cut to fit one TXT value. It also covers how a host name
 * is reduced to a .local. name and the four TXT entries. Last, advertise_mdns must give up with a
 * logged warning when an interface it was told to use is unusable.
 */
#include "vexa_remote_net/advertise.h"

#include <gtest/gtest.h>

#include "vexa/base/log.h"

namespace vexa_remote_net::advertise {
namespace {

// Every entry is on eth0; only the address varies between entries.
InterfaceAddress entry(const std::string& ip) { return InterfaceAddress{"eth0", 2, 0, *parse_ip(ip)}; }

TEST(LocalAddressesTest, SkipsLoopbackAndLinkLocalAndPutsIpv4First) {
  const std::vector<std::string> expected = {"10.0.0.5:47820", "[2001:db8::7]:47820"};
  const std::vector<InterfaceAddress> orders[] = {
      {entry("10.0.0.5"), entry("127.0.0.1"), entry("169.254.3.4"), entry("fe80::1"), entry("2001:db8::7"), entry("::1")},
      {entry("2001:db8::7"), entry("::1"), entry("fe80::1"), entry("169.254.3.4"), entry("10.0.0.5"), entry("127.0.0.1")},
  };
  // Both orders yield the same list, so IPv4 comes first whatever the system order. The port is
  // appended to each address, with IPv6 in brackets.
  for (const auto& addresses : orders) EXPECT_EQ(local_addresses(47820, addresses), expected);
}

TEST(LocalAddressesTest, KeepsTheSystemOrderWithinEachFamily) {
  const std::vector<InterfaceAddress> addresses = {entry("2001:db8::2"), entry("192.168.1.9"), entry("febf::1"),
                                                   entry("fec0::1"), entry("10.1.2.3"), entry("127.255.0.1")};
  // febf:: is still link-local (fe80::/10); fec0:: is not.
  EXPECT_EQ(local_addresses(1, addresses),
            (std::vector<std::string>{"192.168.1.9:1", "10.1.2.3:1", "[2001:db8::2]:1", "[fec0::1]:1"}));
}

TEST(AddrValueTest, CutsBeforeTheFirstAddressThatDoesNotFit) {
  // 21 characters each: "100.100.100.1xx:47820".
  std::vector<std::string> v4;
  for (int i = 0; i < 14; ++i) v4.push_back(fmt::format("100.100.100.1{:02}:47820", i));
  ASSERT_EQ(v4[0].size(), 21U);
  // 11 addresses of 21 characters with 10 commas make 241; a twelfth would need 263, so the cap
  // lies from 241 up to below 263.
  const std::string four = addr_value(v4);
  EXPECT_EQ(four.size(), 241U);
  EXPECT_EQ(four.substr(four.size() - 21), v4[10]);

  std::vector<std::string> v6(7, "[2001:db8:1111:2222:3333:4444:5555:6666]:47820");
  ASSERT_EQ(v6[0].size(), 46U);
  // Five addresses of 46 characters with 4 commas make 234; a sixth would need 281.
  EXPECT_EQ(addr_value(v6).size(), 234U);

  // A short address after the first that does not fit is not tried.
  std::vector<std::string> mixed(5, v6[0]);
  mixed.push_back(v6[0]);
  mixed.push_back("1.2.3.4:5");
  EXPECT_EQ(addr_value(mixed).size(), 234U);
  // An empty list gives an empty value.
  EXPECT_EQ(addr_value({}), "");
}

TEST(TargetHostNameTest, KeepsOnlyLettersDigitsAndDashes) {
  // Space, underscore and dot are dropped, and ".local." is appended.
  EXPECT_EQ(target_host_name("Mi PC_2.0"), "MiPC20.local.");
  // The accented letters are not ASCII letters and go, leaving "and".
  EXPECT_EQ(target_host_name("ñandú"), "and.local.");
  // With no allowed character left, the label is empty and only ".local." remains.
  EXPECT_EQ(target_host_name("日本"), ".local.");
  EXPECT_EQ(target_host_name("DESKTOP-AB12"), "DESKTOP-AB12.local.");
}

TEST(TxtEntriesTest, FourKeysInOrder) {
  const std::vector<std::uint8_t> certificate = {'a', 'b', 'c'};
  const std::vector<std::string> addresses = {"10.0.0.5:47820", "[2001:db8::7]:47820"};
  const auto txt = txt_entries(certificate, vexa_remote::wire::Os::Windows, addresses);
  ASSERT_EQ(txt.size(), 4U);
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(txt[0], (std::pair<std::string, std::string>{"fp", "ba7816bf8f01cfea"}));
  EXPECT_EQ(txt[1], (std::pair<std::string, std::string>{"os", "Windows"}));
  EXPECT_EQ(txt[2], (std::pair<std::string, std::string>{"v", "1"}));
  // addr is the given list joined with commas, in the given order.
  EXPECT_EQ(txt[3], (std::pair<std::string, std::string>{"addr", "10.0.0.5:47820,[2001:db8::7]:47820"}));
  // The os value follows the enum, and an empty address list does not move it from second place.
  EXPECT_EQ(txt_entries(certificate, vexa_remote::wire::Os::Linux, {})[1].second, "Linux");
}

TEST(AdvertiseTest, UnusableInterfaceIsReportedAsBonjourWarning) {
  vexa::log::CaptureSink sink;
  MdnsOptions options;
  options.interfaces = {"no-such-interface0"};
  const Advertisement advertisement{.host_name = "PC", .certificate = {1, 2, 3}, .os = vexa_remote::wire::Os::Windows,
                                    .port = 47820};
  // A null result means nothing is being advertised.
  EXPECT_EQ(advertise_mdns(advertisement, options), nullptr);
  // The warning goes to the vexa_remote_net::host target, and its text says the interface does not
  // exist or has no addresses.
  EXPECT_TRUE(sink.contains("vexa_remote_net::host", "Bonjour: la interfaz no-such-interface0 no existe o no tiene direcciones"));
}

}  // namespace
}  // namespace vexa_remote_net::advertise
