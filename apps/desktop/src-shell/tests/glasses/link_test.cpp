/*
 * Checks a fresh GlassesLink's defaults, the sequence counter's wrap, the one-at-a-time refresh
 * claim and the conditions under which a profile has a screen.
 */
#include "glasses/link.h"

#include <gtest/gtest.h>

namespace vexaro::link {
namespace {

// A new link is disconnected, with no control values, no device and no folder; its default config
// holds five control descriptors.
TEST(GlassesLink, InitialValue) {
  GlassesLink link;
  EXPECT_EQ(link.info->value.model, "One Pro");
  EXPECT_FALSE(link.info->value.connected);
  EXPECT_TRUE(link.controls->values.empty());
  EXPECT_EQ(link.current_device(), nullptr);
  EXPECT_FALSE(link.folder().has_value());
  const LinkConfig config = link.config_snapshot();
  EXPECT_EQ(config.host, "169.254.2.1");
  EXPECT_EQ(config.command_port, 52999);
  EXPECT_EQ(config.screen_id, 10284);
  EXPECT_EQ(config.fov_degrees, 57.0f);
  ASSERT_EQ(config.descriptors.size(), 5u);
  const ControlDescriptor& distance = config.descriptors[2];
  EXPECT_EQ(distance.range_id, 10399);
  EXPECT_FALSE(distance.levels_id.has_value());
  EXPECT_EQ(distance.get_id, 10400);
  EXPECT_EQ(distance.set_id, 10401);
  EXPECT_EQ(distance.kind, ControlKind::Meters);
  EXPECT_EQ(distance.control, 3);
  EXPECT_EQ(config.descriptors[4].kind, ControlKind::Toggle);
  EXPECT_EQ(config.descriptors[4].control, 5);
}

// take_seq returns the current value and advances it, skipping 0 after the wrap: UINT32_MAX is
// handed out, then 1.
TEST(GlassesLink, SequenceSkipsZeroAfterWrap) {
  GlassesLink link;
  EXPECT_EQ(link.take_seq(), 1u);
  EXPECT_EQ(link.take_seq(), 2u);
  link.info->value.seq = UINT32_MAX;
  EXPECT_EQ(link.take_seq(), UINT32_MAX);
  EXPECT_EQ(link.take_seq(), 1u);
}

// A second claim fails until end_refresh releases the first.
TEST(GlassesLink, OnlyOneRefreshClaimsAtATime) {
  GlassesLink link;
  EXPECT_TRUE(link.claim_refresh());
  EXPECT_FALSE(link.claim_refresh());
  link.end_refresh();
  EXPECT_TRUE(link.claim_refresh());
}

// A screen needs three things: not disabled, a non-zero screen_id, and a screen_table entry with 1
// in its second slot.
TEST(ProfileHasScreen, NeedsEnabledIdAndAnEntry) {
  LinkConfig config = default_link_config();
  EXPECT_TRUE(profile_has_screen(config));
  LinkConfig disabled = config;
  disabled.screen_disabled = true;
  LinkConfig no_id = config;
  no_id.screen_id = 0;
  LinkConfig no_entry = config;
  // Changes every 1 in the second slot to 2, so no entry qualifies while the other fields stay
  // valid.
  for (auto& entry : no_entry.screen_table) entry[1] = entry[1] == 1 ? 2 : entry[1];
  for (const auto* c : {&disabled, &no_id, &no_entry}) EXPECT_FALSE(profile_has_screen(*c));
}

}  // namespace
}  // namespace vexaro::link
