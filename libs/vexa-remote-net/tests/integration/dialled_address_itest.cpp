// A phone gets in by whichever of the PC's addresses it dialled, not only by the one the system
// would answer from: a PC has several on one network (127/8 on loopback, a second IPv6 address).
//
// The test runs itself again inside a private network namespace whose `lo` owns 127/8, ::1 and
// fd00::2. The phones send from 127.0.0.1 and ::1.
#include <gtest/gtest.h>

#include <string>

#include "host_fixture.h"
#include "netns_child.h"

namespace vexa_remote_net::testing {
namespace {

constexpr std::size_t kPaired = 3;

class DialledAddressTest : public HostFixture {};

TEST_F(DialledAddressTest, PhonesPairAndStartWhicheverAddressOfThePcTheyDial) {
  if (!in_private_namespace("ip -6 addr add fd00::2/128 dev lo nodad")) return;

  start(config());
  struct Case {
    const char* dialled;
    const char* from;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.2", "127.0.0.1"}, {"fd00::2", "::1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " dials " + c.dialled);
    const std::string name = "telefono-" + std::to_string(++n);
    auto& phone = connect(name, true, c.dialled, vexa_phone::phone_transport_settings(), c.from);
    const auto& connection = phone.transport->connection();
    ASSERT_EQ(connection.state(), ConnectionState::Established) << connection.error_text();
    enter_session(phone, name);
    ASSERT_TRUE(next_displays(phone).has_value());
    const auto connected = events_.last<he::PhoneConnected>();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->phone_name, name);
    EXPECT_EQ(connected->ip, c.from);
  }
  EXPECT_EQ(events_.count(kPaired), 3u);
}

}  // namespace
}  // namespace vexa_remote_net::testing
