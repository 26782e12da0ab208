#pragma once

// Tests that need more of the network than one loopback address run themselves again inside a
// private network namespace, where `lo` carries whatever addresses they need and nothing leaves
// the machine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vexa_remote_net::testing {

// Runs the current test again in a new network namespace with `lo` up, after `setup` (shell
// commands run there as root, without single quotes; may be empty). True in that child, which runs
// the test; false in the parent, which only checks that the child passed.
inline bool in_private_namespace(const std::string& setup = {}) {
  constexpr const char* kChildFlag = "VEXA_NETNS_CHILD";
  if (std::getenv(kChildFlag) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "unshare --net sh -c 'ip link set lo up" + (setup.empty() ? "" : " && " + setup) +
                              " && exec env " + kChildFlag + "=1 \"$0\" --gtest_filter=" + info->test_suite_name() +
                              "." + info->name() + "' " + self;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return false;
}

// Puts each IPv6 address on `lo`, in its /64.
inline std::string with_ipv6_addresses(const std::vector<std::string>& addresses) {
  std::string commands = "true";
  for (const auto& address : addresses) commands += " && ip -6 addr add " + address + "/64 dev lo nodad";
  return commands;
}

// Makes every address of the IPv6 `prefix` ("fd00:9::/64") local: a socket may bind any of them
// without each being added, as a device with many addresses would send from.
inline std::string with_any_address_of(const std::string& prefix) {
  return "ip -6 route add local " + prefix + " dev lo && sysctl -qw net.ipv6.ip_nonlocal_bind=1";
}

}  // namespace vexa_remote_net::testing
