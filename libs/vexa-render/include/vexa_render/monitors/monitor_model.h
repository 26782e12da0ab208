#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vexa_render/monitors/saved_space.h"

// The monitor layout model: the user's saved monitor lists and which of them exist as virtual
// displays. A pure state machine: each event changes the model and answers, in order, what the
// caller must do on the platform. It does no input or output.
namespace vexa_render::monitors {

// The most monitors one list may hold.
inline constexpr std::size_t kMaxMonitors = 6;

// Whether a virtual display of that size can be made: the holder gives the platform's limits.
using SizeCheck = bool (*)(std::uint32_t width, std::uint32_t height);

// A monitor that exists as a virtual display.
struct LiveMonitor {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t key = 0;      // the saved monitor's key
  std::uint32_t display = 0;  // the platform's display id
  friend bool operator==(const LiveMonitor&, const LiveMonitor&) = default;
};

// 20 bytes as the phone sends them: a display id, then centre and size on the phone's plane. The
// model reads and rewrites only the id.
struct DisplayPlacement {
  std::uint32_t id = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  friend bool operator==(const DisplayPlacement&, const DisplayPlacement&) = default;
};

struct LayoutEntry {
  std::uint32_t display = 0;
  std::optional<FloatPair> pos;
  std::optional<FloatPair> size;
  friend bool operator==(const LayoutEntry&, const LayoutEntry&) = default;
};

// The target of a remove or resize: a saved monitor's key, or a display id.
struct MonitorRef {
  enum class Kind : std::uint8_t { Key = 0, Display = 1 };
  Kind kind = Kind::Key;
  std::uint32_t value = 0;
  friend bool operator==(const MonitorRef&, const MonitorRef&) = default;
};

// What a virtual display is created or resized to. The name is "Vexaro {key}".
struct MonitorSpec {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t flag = 1;  // always 1; nothing on this platform reads it
  friend bool operator==(const MonitorSpec&, const MonitorSpec&) = default;
};

// --- Events, in their variant order ------------------------------------------------------------

struct PreferAnchor {
  bool space = true;
};
struct SessionStarted {
  std::uint64_t base = 0;
  std::uint64_t limit = 0;
};
struct BudgetChanged {
  std::uint64_t limit = 0;
};
struct SessionEnded {};
struct AnchorChosen {
  bool space = true;
  float width = 0;
};
struct LayoutReported {
  std::vector<LayoutEntry> entries;
};
struct AddRequested {};
struct RemoveRequested {
  std::uint8_t origin = 0;
  MonitorRef target;
};
struct ResizeRequested {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MonitorRef target;
};
struct ArrangementChanged {
  std::vector<DisplayPlacement> placements;
};
struct PositionsReported {
  std::vector<LayoutEntry> entries;
};
struct GuideDoneChanged {
  bool done = false;
};
struct DisplayCreated {
  std::uint32_t key = 0;
  std::optional<std::uint32_t> display;
};
struct DisplayResized {
  bool ok = false;
  std::uint32_t key = 0;
};
struct RefreshDue {};

using MonitorEvent =
    std::variant<PreferAnchor, SessionStarted, BudgetChanged, SessionEnded, AnchorChosen,
                 LayoutReported, AddRequested, RemoveRequested, ResizeRequested, ArrangementChanged,
                 PositionsReported, GuideDoneChanged, DisplayCreated, DisplayResized, RefreshDue>;

// --- Actions, in their variant order -----------------------------------------------------------

struct CreateDisplay {
  MonitorSpec spec;
  std::uint32_t key = 0;
};
struct ResizeDisplay {
  MonitorSpec spec;
  std::uint32_t key = 0;
  std::uint32_t display = 0;
};
struct RemoveDisplay {
  std::uint32_t display = 0;
};
struct AttachDisplay {
  std::uint32_t width = 0, height = 0, display = 0, key = 0;
};
struct DetachDisplay {
  std::uint32_t display = 0;
};
struct ReplaceDisplay {
  std::uint32_t width = 0, height = 0, old_display = 0, new_display = 0;
};
struct ScheduleRefresh {
  std::uint32_t display = 0;
};
struct Relayout {};
struct ArrangeDisplays {
  std::vector<DisplayPlacement> placements;
};
struct SaveSpace {
  SavedSpace space;
};
struct Publish {};
struct ScreenFull {};

using MonitorAction = std::variant<CreateDisplay, ResizeDisplay, RemoveDisplay, AttachDisplay,
                                   DetachDisplay, ReplaceDisplay, ScheduleRefresh, Relayout,
                                   ArrangeDisplays, SaveSpace, Publish, ScreenFull>;

// A short text of an action, for logs and test failures: "CreateDisplay(Vexaro 2 1280x720 #2)".
[[nodiscard]] std::string describe(const MonitorAction& action);

enum class Anchor : std::uint8_t { Screen, Space };

// The glasses anchor state. Desktop (no capacity) is the only state on this platform.
struct ScreenState {
  std::uint64_t capacity = 0;
};
struct SpaceState {
  std::uint64_t capacity = 0;
};
struct DesktopState {};
using AnchorState = std::variant<ScreenState, SpaceState, DesktopState>;

struct Session {
  std::uint64_t base = 0;   // displays other than ours when the session started
  std::uint64_t limit = 0;  // how many displays the phone takes in all
};

// Thread: thread-compatible; its holder serialises every call.
struct MonitorModel {
  std::optional<Session> session;
  SavedSpace space;
  std::vector<LiveMonitor> live;                             // in the order of the active list
  std::optional<std::vector<DisplayPlacement>> arrangement;  // last one from the phone
  AnchorState anchor_state = DesktopState{};
  bool preferred_anchor = true;  // true: space
  std::optional<Anchor> current_anchor;
  // Keys added while an anchor was current whose first display is not answered yet: the only
  // monitors that a failed creation may drop, as they never reached the saved file.
  std::set<std::uint32_t> awaiting_first_display;
  // Sizes it refuses to take and to bring to life; none: every size.
  SizeCheck size_fits = nullptr;
};

// Repairs the keys of both lists (0 and repeats get the lowest free keys) and starts with no
// session, nothing live and no current anchor. A resize to a size that `size_fits` refuses does
// nothing, and a saved monitor of such a size is dropped when its list comes to life.
[[nodiscard]] MonitorModel build_monitor_model(SavedSpace saved, bool preferred_anchor,
                                               SizeCheck size_fits = nullptr);
// Changes the model and returns what the caller must do, in order. Never fails.
[[nodiscard]] std::vector<MonitorAction> apply_monitor_event(MonitorModel& model,
                                                             const MonitorEvent& event);

// The list edits act on: space's while it is current, or while none is and space is preferred.
[[nodiscard]] Anchor active_anchor(const MonitorModel& model);
[[nodiscard]] const std::vector<SavedMonitor>& active_list(const MonitorModel& model);
// How many monitors the active list may hold now.
[[nodiscard]] std::uint64_t monitor_cap(const MonitorModel& model);
// The same before a phone session's room is counted: what the anchor state allows.
[[nodiscard]] std::uint64_t anchor_cap(const MonitorModel& model);
// How many monitors a session leaves room for: `limit` minus `base`, or 0 when the limit is lower.
[[nodiscard]] std::uint64_t session_room(std::uint64_t base, std::uint64_t limit);
// The smallest key of at least 1 that no monitor of the list has.
[[nodiscard]] std::uint32_t lowest_free_key(const std::vector<SavedMonitor>& list);
[[nodiscard]] MonitorSpec monitor_name(const SavedMonitor& monitor);

}  // namespace vexa_render::monitors
