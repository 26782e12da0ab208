/*
 * Table-driven tests of the monitor model. Each Case builds a fresh model, applies one event, and
 * compares the describe() text of the returned actions against an ordered list, then runs an
 * optional check on the changed model. A second test confirms the table uses every MonitorEvent
 * alternative. Separate tests cover what SaveSpace carries, how building repairs keys, the session
 * cap, a holder size predicate and lowest_free_key. The helpers idle, live, with_arrangement,
 * screen_anchor and adding build the common starting states by feeding events in order.
 */
#include "vexa_render/monitors/monitor_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vexa_render::monitors {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a monitor with only its size and key set. pos and size keep their defaults, and the size
// defaults to 1280x720.
SavedMonitor mon(std::uint32_t key, std::uint32_t width = 1280, std::uint32_t height = 720) {
  return SavedMonitor{.width = width, .height = height, .key = key};
}

std::vector<std::uint32_t> keys(const std::vector<SavedMonitor>& list) {
  std::vector<std::uint32_t> out;
  for (const SavedMonitor& m : list) out.push_back(m.key);
  return out;
}

// Turns actions into describe() text, so expectations read like "CreateDisplay(Vexaro 1 1280x720
// #1)".
std::vector<std::string> texts(const std::vector<MonitorAction>& actions) {
  std::vector<std::string> out;
  for (const MonitorAction& a : actions) out.push_back(describe(a));
  return out;
}

// No session, the given space list, the default screen list.
MonitorModel idle(std::vector<SavedMonitor> monitors) {
  // The default screen list goes through build_monitor_model, so its keys come out as 1, 2, 3.
  return build_monitor_model(SavedSpace{std::move(monitors), default_monitors(), false}, true);
}

// A phone session whose monitors all came up: the display of key k is 100 + k.
MonitorModel live(std::vector<SavedMonitor> monitors, std::uint64_t base = 1,
                  std::uint64_t limit = 7) {
  MonitorModel model = idle(std::move(monitors));
  (void)apply_monitor_event(model, SessionStarted{base, limit});
  // Loops over a copy of the list because the events below may change model.space.monitors while
  // the loop runs. Key 1 gets display 101, which the table writes as d101.
  for (const SavedMonitor& m : std::vector<SavedMonitor>(model.space.monitors))
    (void)apply_monitor_event(model, DisplayCreated{m.key, 100 + m.key});
  return model;
}

MonitorModel with_arrangement(MonitorModel model) {
  (void)apply_monitor_event(model, ArrangementChanged{{{101, 0, 0, 1, 1}, {102, 1, 0, 1, 1}}});
  return model;
}

MonitorModel screen_anchor(std::vector<SavedMonitor> screen, float width) {
  // The space list holds a single monitor. AnchorChosen with false picks the screen anchor, and
  // the width then sets its capacity: in the table, 2600 gives 2, 1280 leaves no room beyond one,
  // and NaN still gives 1.
  MonitorModel model = build_monitor_model(SavedSpace{{mon(1)}, std::move(screen), false}, true);
  (void)apply_monitor_event(model, AnchorChosen{false, width});
  return model;
}

// A monitor added during a session whose creation is not answered yet.
MonitorModel adding(MonitorModel model) {
  (void)apply_monitor_event(model, AddRequested{});
  return model;
}

// start is a function so every run begins from a new model. check defaults to doing nothing.
struct Case {
  const char* name;
  std::function<MonitorModel()> start;
  MonitorEvent event;
  std::vector<std::string> actions;
  // Cases that only compare actions leave this out.
  std::function<void(const MonitorModel&)> check = [](const MonitorModel&) {};
};

const std::vector<Case>& cases() {
  // A static table, built on first use and shared by both table tests.
  static const std::vector<Case> table = {
      {"prefer screen with no anchor current publishes",
       [] { return idle({mon(1)}); },
       PreferAnchor{false},
       {"Publish"},
       [](const MonitorModel& m) { EXPECT_FALSE(m.preferred_anchor); }},
      {"prefer the same anchor is silent", [] { return idle({mon(1)}); }, PreferAnchor{true}, {}},
      {"prefer while an anchor is current is silent",
       [] { return live({mon(1)}); },
       PreferAnchor{false},
       {}},
      {"session start cuts to the phone's room before creating",
       [] {
         // SessionStarted{1, 3} leaves room for two monitors, so keys 3 and 4 are cut. The cut
         // list is saved before any display is created.
         return idle({mon(1), mon(2), mon(3), mon(4)});
       },
       SessionStarted{1, 3},
       {"SaveSpace(#1:1280x720 #2:1280x720)", "CreateDisplay(Vexaro 1 1280x720 #1)",
        "CreateDisplay(Vexaro 2 1280x720 #2)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_EQ(m.current_anchor, Anchor::Space);
         EXPECT_EQ(monitor_cap(m), 2U);
       }},
      {"session start within room creates every monitor",
       [] {
         // Both monitors fit, so nothing is cut and no SaveSpace is emitted. Key 5 keeps its
         // 1920x1080 size.
         return idle({mon(1), mon(5, 1920, 1080)});
       },
       SessionStarted{1, 3},
       {"CreateDisplay(Vexaro 1 1280x720 #1)", "CreateDisplay(Vexaro 5 1920x1080 #5)", "Publish"}},
      {"budget change during a session publishes",
       [] { return live({mon(1)}); },
       BudgetChanged{4},
       {"Publish"},
       [](const MonitorModel& m) { EXPECT_EQ(m.session->limit, 4U); }},
      {"budget change to the same limit is silent",
       [] { return live({mon(1)}, 1, 7); },
       BudgetChanged{7},
       {}},
      {"budget change without a session is silent",
       [] { return idle({mon(1)}); },
       BudgetChanged{4},
       {}},
      {"session end removes the live displays in order",
       [] {
         // Displays are removed in live order. The session, the anchor and the pending arrangement
         // are all cleared.
         return with_arrangement(live({mon(1), mon(2)}));
       },
       SessionEnded{},
       {"RemoveDisplay(d101)", "RemoveDisplay(d102)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_THAT(m.live, IsEmpty());
         EXPECT_FALSE(m.current_anchor);
         EXPECT_FALSE(m.arrangement);
         EXPECT_FALSE(m.session);
       }},
      {"session end with nothing live still publishes",
       [] { return idle({mon(1)}); },
       SessionEnded{},
       {"Publish"}},
      {"screen anchor on an empty list adds one monitor first",
       [] {
         // The screen list is empty, so one monitor with key 1 is added and saved before its
         // display is created. A width of 2600 then gives capacity 2.
         return build_monitor_model(SavedSpace{{mon(1)}, {}, false}, true);
       },
       AnchorChosen{false, 2600.0F},
       {"SaveSpace(#1:1280x720)", "CreateDisplay(Vexaro 1 1280x720 #1)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_EQ(std::get<ScreenState>(m.anchor_state).capacity, 2U);
         EXPECT_EQ(m.current_anchor, Anchor::Screen);
       }},
      {"screen anchor of no width still holds one",
       [] {
         // A NaN width still gives capacity 1, and the screen list is cut to its first monitor.
         return build_monitor_model(SavedSpace{{mon(1)}, {mon(1), mon(2)}, false}, true);
       },
       AnchorChosen{false, std::nanf("")},
       {"SaveSpace(#1:1280x720)", "CreateDisplay(Vexaro 1 1280x720 #1)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_EQ(std::get<ScreenState>(m.anchor_state).capacity, 1U);
         EXPECT_THAT(keys(m.space.screen), ElementsAre(1U));
       }},
      {"space anchor creates the space list",
       [] {
         return idle({mon(1), mon(2)});
       },
       AnchorChosen{true, 0},
       {"CreateDisplay(Vexaro 1 1280x720 #1)", "CreateDisplay(Vexaro 2 1280x720 #2)", "Publish"}},
      {"layout report without a session keeps the places and ends the anchor",
       [] {
         // A space anchor is chosen with no session, and display 7 is created for key 1. The
         // report's entry for display 99 matches nothing and is ignored.
         MonitorModel m = idle({mon(1)});
         (void)apply_monitor_event(m, AnchorChosen{true, 0});
         (void)apply_monitor_event(m, DisplayCreated{1, 7});
         return m;
       },
       LayoutReported{{{7, FloatPair{0.5F, -1.25F}, FloatPair{2, 1}}, {99, FloatPair{1, 1}, {}}}},
       {"SaveSpace(#1:1280x720)", "RemoveDisplay(d7)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_EQ(m.space.monitors[0].pos, (FloatPair{0.5F, -1.25F}));
         EXPECT_EQ(m.space.monitors[0].size, (FloatPair{2, 1}));
         EXPECT_TRUE(std::holds_alternative<DesktopState>(m.anchor_state));
         EXPECT_FALSE(m.current_anchor);
       }},
      {"layout report during a session re-arranges",
       [] {
         return with_arrangement(live({mon(1), mon(2)}));
       },
       LayoutReported{{{101, {}, {}}}},
       {"SaveSpace(#1:1280x720 #2:1280x720)", "ArrangeDisplays(d101 d102)", "Publish"}},
      {"add without a session saves only",
       [] {
         // The new monitor takes the lowest free key, 2, but is appended at the end. With no
         // session only the save and a publish follow.
         return idle({mon(1), mon(3)});
       },
       AddRequested{},
       {"SaveSpace(#1:1280x720 #3:1280x720 #2:1280x720)", "Publish"}},
      {"add to an empty list takes key 1",
       [] { return idle({}); },
       AddRequested{},
       {"SaveSpace(#1:1280x720)", "Publish"}},
      {"add to a full list is silent",
       [] {
         // Six monitors fill the cap that applies with no session, so the add does nothing.
         return idle({mon(1), mon(2), mon(3), mon(4), mon(5), mon(6)});
       },
       AddRequested{},
       {}},
      {"add during a session creates the display",
       [] {
         // During a session the display is requested before the grown list is saved.
         return live({mon(1), mon(2)});
       },
       AddRequested{},
       {"CreateDisplay(Vexaro 3 1280x720 #3)", "SaveSpace(#1:1280x720 #2:1280x720 #3:1280x720)",
        "Publish"}},
      {"add with no room left in the session is silent",
       [] { return live({mon(1)}, 2, 3); },
       AddRequested{},
       {}},
      {"add to a full screen anchor says so",
       [] { return screen_anchor({mon(1)}, 1280.0F); },
       AddRequested{},
       {"ScreenFull"}},
      {"page remove of the last monitor is refused",
       [] { return idle({mon(1)}); },
       RemoveRequested{0, {MonitorRef::Kind::Key, 1}},
       {}},
      {"phone remove of the last monitor on the desktop",
       [] { return live({mon(1)}); },
       RemoveRequested{2, {MonitorRef::Kind::Display, 101}},
       {"RemoveDisplay(d101)", "SaveSpace()", "Publish"},
       [](const MonitorModel& m) { EXPECT_THAT(m.live, IsEmpty()); }},
      {"remove of a live monitor re-arranges the rest",
       [] {
         // Removing d102 leaves only d101 in the arrangement that is sent again.
         return with_arrangement(live({mon(1), mon(2), mon(3)}));
       },
       RemoveRequested{0, {MonitorRef::Kind::Key, 2}},
       {"RemoveDisplay(d102)", "SaveSpace(#1:1280x720 #3:1280x720)", "ArrangeDisplays(d101)",
        "Publish"}},
      {"remove of an unknown key is silent",
       [] {
         return idle({mon(1), mon(2)});
       },
       RemoveRequested{0, {MonitorRef::Kind::Key, 9}},
       {}},
      {"remove of an unknown display is silent",
       [] {
         return live({mon(1), mon(2)});
       },
       RemoveRequested{2, {MonitorRef::Kind::Display, 999}},
       {}},
      {"resize to the same aspect keeps the size",
       [] {
         MonitorModel m = idle({mon(1), mon(2)});
         // The size survives because 1920x1080 keeps the 16:9 ratio of the old 1280x720. The 2:1
         // size value itself plays no part in the check.
         m.space.monitors[0].size = FloatPair{2, 1};
         return m;
       },
       ResizeRequested{1920, 1080, {MonitorRef::Kind::Key, 1}},
       {"SaveSpace(#1:1920x1080 #2:1280x720)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_EQ(m.space.monitors[0].size, (FloatPair{2, 1}));
       }},
      {"resize to another aspect clears the size",
       [] {
         // 1080x1920 changes the ratio from landscape to portrait, so the size is cleared while
         // the position stays.
         MonitorModel m = idle({mon(1)});
         m.space.monitors[0].size = FloatPair{2, 1};
         m.space.monitors[0].pos = FloatPair{3, 4};
         return m;
       },
       ResizeRequested{1080, 1920, {MonitorRef::Kind::Key, 1}},
       {"SaveSpace(#1:1080x1920)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_FALSE(m.space.monitors[0].size);
         EXPECT_EQ(m.space.monitors[0].pos, (FloatPair{3, 4}));
       }},
      {"resize to the same size is silent",
       [] { return idle({mon(1)}); },
       ResizeRequested{1280, 720, {MonitorRef::Kind::Key, 1}},
       {}},
      {"resize of a live monitor changes its display",
       [] {
         // A live monitor is addressed by display id 102 and resized in place. The change is saved
         // after the resize request.
         return live({mon(1), mon(2)});
       },
       ResizeRequested{2560, 1440, {MonitorRef::Kind::Display, 102}},
       {"ResizeDisplay(Vexaro 2 2560x1440 #2 d102)", "SaveSpace(#1:1280x720 #2:2560x1440)",
        "Publish"}},
      {"arrangement during a session arranges",
       [] {
         // Arranging emits no Publish and no SaveSpace.
         return live({mon(1), mon(2)});
       },
       ArrangementChanged{{{102, 1, 2, 3, 4}}},
       {"ArrangeDisplays(d102)"}},
      {"arrangement without a session stays pending",
       [] { return idle({mon(1)}); },
       ArrangementChanged{{{5, 0, 0, 1, 1}}},
       {},
       [](const MonitorModel& m) { EXPECT_EQ(m.arrangement->size(), 1U); }},
      {"positions report saves only",
       [] { return live({mon(1)}); },
       PositionsReported{{{101, FloatPair{1, 2}, {}}}},
       {"SaveSpace(#1:1280x720)"},
       [](const MonitorModel& m) {
         EXPECT_EQ(m.space.monitors[0].pos, (FloatPair{1, 2}));
       }},
      {"guide done saves",
       [] { return idle({mon(1)}); },
       GuideDoneChanged{true},
       {"SaveSpace(#1:1280x720)"},
       [](const MonitorModel& m) { EXPECT_TRUE(m.space.guide_done); }},
      {"a new display replaces a live one",
       [] {
         // Key 2 is already live on d102, so the old display goes, d200 takes its place in both
         // live and the arrangement, and a refresh is scheduled.
         return with_arrangement(live({mon(1), mon(2)}));
       },
       DisplayCreated{2, 200},
       {"RemoveDisplay(d102)", "ScheduleRefresh(d200)"},
       [](const MonitorModel& m) {
         EXPECT_EQ(m.live[1].display, 200U);
         EXPECT_EQ((*m.arrangement)[1].id, 200U);
       }},
      {"a first display goes live in list order",
       [] {
         // Displays for keys 3 and 1 arrive first. Key 2 still lands between them, because live
         // follows list order, not arrival order.
         MonitorModel m = idle({mon(1), mon(2), mon(3)});
         (void)apply_monitor_event(m, SessionStarted{1, 7});
         (void)apply_monitor_event(m, DisplayCreated{3, 103});
         (void)apply_monitor_event(m, DisplayCreated{1, 101});
         return m;
       },
       DisplayCreated{2, 102},
       {"Publish"},
       [](const MonitorModel& m) {
         ASSERT_EQ(m.live.size(), 3U);
         EXPECT_EQ(m.live[0].key, 1U);
         EXPECT_EQ(m.live[1], (LiveMonitor{1280, 720, 2, 102}));
         EXPECT_EQ(m.live[2].key, 3U);
       }},
      {"a display for a monitor no longer there is removed",
       [] { return live({mon(1)}); },
       DisplayCreated{9, 300},
       {"RemoveDisplay(d300)"}},
      {"a display without an anchor current is removed",
       [] { return idle({mon(1)}); },
       DisplayCreated{1, 300},
       {"RemoveDisplay(d300)"}},
      {"a failed re-creation gives the saved monitor its live size back",
       [] {
         // The saved size becomes 1920x1080 while the live display is still 1280x720. A failed
         // re-creation then saves 1280x720 back.
         MonitorModel m = live({mon(1)});
         (void)apply_monitor_event(m, ResizeRequested{1920, 1080, {MonitorRef::Kind::Key, 1}});
         return m;
       },
       DisplayCreated{1, std::nullopt},
       {"SaveSpace(#1:1280x720)", "Publish"}},
      {"a saved monitor whose display could not be made stays saved",
       [] {
         // Key 2's display fails at session start, yet key 2 stays in the saved list.
         MonitorModel m = idle({mon(1), mon(2)});
         (void)apply_monitor_event(m, SessionStarted{1, 7});
         return m;
       },
       DisplayCreated{2, std::nullopt},
       {"Publish"},
       [](const MonitorModel& m) { EXPECT_THAT(keys(m.space.monitors), ElementsAre(1U, 2U)); }},
      {"a monitor added now whose display could not be made is dropped",
       [] { return adding(live({mon(1)})); },
       DisplayCreated{2, std::nullopt},
       {"SaveSpace(#1:1280x720)", "Publish"},
       [](const MonitorModel& m) {
         EXPECT_THAT(keys(m.space.monitors), ElementsAre(1U));
         EXPECT_THAT(m.awaiting_first_display, IsEmpty());
       }},
      {"a resized display schedules a refresh",
       [] {
         // A successful resize moves the live width to the requested 1920.
         MonitorModel m = live({mon(1)});
         (void)apply_monitor_event(m, ResizeRequested{1920, 1080, {MonitorRef::Kind::Key, 1}});
         return m;
       },
       DisplayResized{true, 1},
       {"ScheduleRefresh(d101)"},
       [](const MonitorModel& m) { EXPECT_EQ(m.live[0].width, 1920U); }},
      {"a failed resize re-creates at the new size",
       [] {
         // A failed resize keeps the live width at 1280 and asks for a new display at 1920x1080.
         MonitorModel m = live({mon(1)});
         (void)apply_monitor_event(m, ResizeRequested{1920, 1080, {MonitorRef::Kind::Key, 1}});
         return m;
       },
       DisplayResized{false, 1},
       {"CreateDisplay(Vexaro 1 1920x1080 #1)"},
       [](const MonitorModel& m) { EXPECT_EQ(m.live[0].width, 1280U); }},
      {"a resize answer for a monitor not live is silent",
       [] { return idle({mon(1)}); },
       DisplayResized{true, 1},
       {}},
      {"a refresh re-applies the pending arrangement",
       [] {
         // The stored arrangement for d101 and d102 is sent again.
         return with_arrangement(live({mon(1), mon(2)}));
       },
       RefreshDue{},
       {"ArrangeDisplays(d101 d102)"}},
      {"a refresh with nothing pending is silent", [] { return live({mon(1)}); }, RefreshDue{}, {}},
      {"a refresh in the screen anchor lays out again",
       [] { return screen_anchor({mon(1)}, 2560.0F); },
       RefreshDue{},
       {"Relayout"}},
  };
  return table;
}

TEST(MonitorModel, EveryEventGivesItsActionsInOrder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    MonitorModel model = c.start();
    // SCOPED_TRACE names the failing case, because all cases share this one assertion.
    EXPECT_EQ(texts(apply_monitor_event(model, c.event)), c.actions);
    c.check(model);
  }
}

TEST(MonitorModel, TheTableCoversEveryEvent) {
  std::set<std::size_t> seen;
  // Counting distinct variant indices shows that every MonitorEvent alternative appears at least
  // once.
  for (const Case& c : cases()) seen.insert(c.event.index());
  EXPECT_EQ(seen.size(), std::variant_size_v<MonitorEvent>);
}

TEST(MonitorModel, SaveSpaceCarriesBothListsAndTheGuide) {
  // With no session, AddRequested emits SaveSpace first, so front() holds the saved state.
  MonitorModel model = build_monitor_model(SavedSpace{{mon(1)}, {mon(4, 1920, 1080)}, true}, true);
  const auto actions = apply_monitor_event(model, AddRequested{});
  ASSERT_FALSE(actions.empty());
  const auto& saved = std::get<SaveSpace>(actions.front()).space;
  EXPECT_THAT(keys(saved.monitors), ElementsAre(1U, 2U));
  EXPECT_EQ(saved.screen, (std::vector<SavedMonitor>{mon(4, 1920, 1080)}));
  EXPECT_TRUE(saved.guide_done);
}

TEST(MonitorModel, BuildingRepairsEachListByItself) {
  // Zero and repeated keys get the lowest key free in their own list. In the space list {0, 1, 0,
  // 3}, the first 0 becomes 2 and the second becomes 4. The screen list {1, 1} becomes {1, 2},
  // without looking at the space list.
  const MonitorModel model = build_monitor_model(
      SavedSpace{{mon(0), mon(1), mon(0), mon(3)}, {mon(1), mon(1)}, false}, true);
  EXPECT_THAT(keys(model.space.monitors), ElementsAre(2U, 1U, 4U, 3U));
  EXPECT_THAT(keys(model.space.screen), ElementsAre(1U, 2U));
  EXPECT_FALSE(model.session);
  EXPECT_FALSE(model.current_anchor);
  EXPECT_TRUE(std::holds_alternative<DesktopState>(model.anchor_state));
  EXPECT_EQ(&active_list(model), &model.space.monitors);
}

TEST(MonitorModel, DefaultMonitorsTakeKeysOneToThree) {
  // default_space gives both lists three entries with the default key, and building renumbers each
  // list to 1, 2, 3.
  const MonitorModel model = build_monitor_model(default_space(), true);
  EXPECT_THAT(keys(model.space.monitors), ElementsAre(1U, 2U, 3U));
  EXPECT_THAT(keys(model.space.screen), ElementsAre(1U, 2U, 3U));
}

TEST(MonitorModel, CapFollowsThePhonesRoom) {
  struct Row {
    std::uint64_t base, limit, cap;
  };
  // Every row fits limit minus base, floored at zero and capped at six: 2 and 3 give 1, 1 and 100
  // give 6. With no session the cap is 6.
  for (const Row row : {Row{2, 3, 1}, Row{2, 1, 0}, Row{1, 100, 6}, Row{0, 0, 0}}) {
    MonitorModel model = idle({mon(1)});
    (void)apply_monitor_event(model, SessionStarted{row.base, row.limit});
    EXPECT_EQ(monitor_cap(model), row.cap) << row.base << " " << row.limit;
  }
  EXPECT_EQ(monitor_cap(idle({})), 6U);
}

TEST(MonitorModel, ARefusedSessionKeepsNothingLiveAndEveryAddIsRefused) {
  MonitorModel model = idle({mon(1), mon(2)});
  (void)apply_monitor_event(model, SessionStarted{2, 1});
  EXPECT_THAT(apply_monitor_event(model, AddRequested{}), IsEmpty());
  EXPECT_THAT(model.live, IsEmpty());
}

// The holder's limits: here no side above 4000.
bool up_to_4000(std::uint32_t width, std::uint32_t height) {
  // Zero sides are refused as well as sides above 4000.
  return width > 0 && height > 0 && width <= 4000 && height <= 4000;
}

TEST(MonitorModel, SizesTheHolderRefusesAreNeitherTakenNorBroughtToLife) {
  const auto checked = [](std::vector<SavedMonitor> monitors) {
    // The third argument is the size predicate, which idle() does not pass.
    return build_monitor_model(SavedSpace{std::move(monitors), default_monitors(), false}, true,
                               up_to_4000);
  };
  const auto checked_live = [&](std::vector<SavedMonitor> monitors) {
    MonitorModel model = checked(std::move(monitors));
    (void)apply_monitor_event(model, SessionStarted{1, 7});
    for (const SavedMonitor& m : std::vector<SavedMonitor>(model.space.monitors))
      (void)apply_monitor_event(model, DisplayCreated{m.key, 100 + m.key});
    return model;
  };
  struct Row {
    const char* name;
    MonitorModel start;
    MonitorEvent event;
    std::vector<std::string> actions;
    std::vector<std::uint32_t> keys_after;
  };
  const Row rows[] = {
      {"a saved monitor too wide is dropped, without a display",
       checked({mon(1), mon(2, 65536, 720), mon(3)}),
       SessionStarted{1, 7},
       {"SaveSpace(#1:1280x720 #3:1280x720)", "CreateDisplay(Vexaro 1 1280x720 #1)",
        "CreateDisplay(Vexaro 3 1280x720 #3)", "Publish"},
       {1, 3}},
      {"the phone's room cuts first, as without limits",
       checked({mon(1), mon(2, 720, 4001), mon(3)}),
       SessionStarted{1, 3},
       {"SaveSpace(#1:1280x720)", "CreateDisplay(Vexaro 1 1280x720 #1)", "Publish"},
       {1}},
      {"a resize of a live display beyond the limits is refused",
       checked_live({mon(1)}),
       ResizeRequested{4001, 720, {MonitorRef::Kind::Display, 101}},
       {},
       {1}},
      {"a resize of a saved monitor beyond the limits is refused",
       checked({mon(1), mon(2)}),
       ResizeRequested{65535, 65535, {MonitorRef::Kind::Key, 2}},
       {},
       {1, 2}},
      {"a resize up to the limits is taken",
       checked_live({mon(1)}),
       ResizeRequested{4000, 4000, {MonitorRef::Kind::Display, 101}},
       {"ResizeDisplay(Vexaro 1 4000x4000 #1 d101)", "SaveSpace(#1:4000x4000)", "Publish"},
       {1}},
      {"without limits every size is taken",
       idle({mon(1), mon(2)}),
       ResizeRequested{65536, 720, {MonitorRef::Kind::Key, 2}},
       {"SaveSpace(#1:1280x720 #2:65536x720)", "Publish"},
       {1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MonitorModel model = row.start;
    EXPECT_EQ(texts(apply_monitor_event(model, row.event)), row.actions);
    EXPECT_EQ(keys(model.space.monitors), row.keys_after);
  }
  // A refused resize leaves the saved size as it was.
  MonitorModel model = checked({mon(1)});
  (void)apply_monitor_event(model, ResizeRequested{8000, 720, {MonitorRef::Kind::Key, 1}});
  EXPECT_EQ(model.space.monitors, (std::vector<SavedMonitor>{mon(1)}));
}

TEST(MonitorModel, LowestFreeKey) {
  // With an empty list the first key is 1. Otherwise it is the smallest positive key not in use,
  // whatever order the keys are in: {2, 1} gives 3.
  EXPECT_EQ(lowest_free_key({}), 1U);
  EXPECT_EQ(lowest_free_key({mon(1), mon(3)}), 2U);
  EXPECT_EQ(lowest_free_key({mon(2), mon(1)}), 3U);
}

}  // namespace
}  // namespace vexa_render::monitors
