/*
 * Runs the monitor layout as a pure state machine: apply_monitor_event hands each event to Apply
 * through std::visit, which edits MonitorModel and appends actions in the order the caller must
 * carry them out. Edits act on the active list, which is the current anchor's list or, with none
 * current, the preferred one's; monitor_cap bounds it by the anchor state and the session's room.
 * A monitor enters live only when the platform answers with DisplayCreated, and it is inserted so
 * that live keeps the active list's order. Each change to the saved lists emits SaveSpace with a
 * full copy of the space. build_monitor_model must come first, because every lookup by key assumes
 * keys that are unique and nonzero.
 */
#include "vexa_render/monitors/monitor_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexa_render::monitors {
namespace {

// Size given to every monitor added by AddRequested or AnchorChosen.
constexpr std::uint32_t kNewWidth = 1280;
constexpr std::uint32_t kNewHeight = 720;
// Capacity of the space anchor; anchor_cap still caps it at kMaxMonitors.
constexpr std::uint64_t kSpaceCapacity = 6;
// Screen capacity is one monitor per this many units of the chosen screen width.
constexpr float kScreenWidthPerMonitor = 1280.0F;

using Actions = std::vector<MonitorAction>;

// Lets std::visit take a set of lambdas as one visitor.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The first pass marks keys of 0 and later repeats of an earlier key, while the first holder keeps
// its key; the second gives each marked entry the lowest unused key, in list order. Example: keys
// [2, 0, 2, 5] mark entries 1 and 2, taken is {2, 5}, and the result is [2, 1, 3, 5].
void repair_keys(std::vector<SavedMonitor>& list) {
  std::vector<bool> marked(list.size(), false);
  std::set<std::uint32_t> taken;
  for (std::size_t i = 0; i < list.size(); ++i) {
    bool repeats = false;
    for (std::size_t j = 0; j < i; ++j) repeats = repeats || list[j].key == list[i].key;
    marked[i] = list[i].key == 0 || repeats;
    if (!marked[i]) taken.insert(list[i].key);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!marked[i]) continue;
    std::uint32_t key = 1;
    while (taken.contains(key)) ++key;
    list[i].key = key;
    taken.insert(key);
  }
}

// Space selects the monitors list, and any other anchor selects the screen list.
std::vector<SavedMonitor>& list_of(MonitorModel& model, Anchor anchor) {
  return anchor == Anchor::Space ? model.space.monitors : model.space.screen;
}

std::vector<SavedMonitor>& active(MonitorModel& model) {
  return list_of(model, active_anchor(model));
}

// Searches only the active list, so a key held only by the other anchor's list is not found.
SavedMonitor* saved_with_key(MonitorModel& model, std::uint32_t key) {
  auto& list = active(model);
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const SavedMonitor& m) { return m.key == key; });
  return found == list.end() ? nullptr : &*found;
}

LiveMonitor* live_with_key(MonitorModel& model, std::uint32_t key) {
  const auto found = std::find_if(model.live.begin(), model.live.end(),
                                  [&](const LiveMonitor& m) { return m.key == key; });
  return found == model.live.end() ? nullptr : &*found;
}

bool is_desktop(const MonitorModel& model) {
  return std::holds_alternative<DesktopState>(model.anchor_state);
}

void save_space_action(const MonitorModel& model, Actions& actions) {
  actions.emplace_back(SaveSpace{model.space});
}

// Emits one RemoveDisplay per live display in live order, then forgets them all.
void remove_all_live(MonitorModel& model, Actions& actions) {
  for (const LiveMonitor& live : model.live) actions.emplace_back(RemoveDisplay{live.display});
  model.live.clear();
}

// A null check function accepts every size.
bool takes_size(const MonitorModel& model, std::uint32_t width, std::uint32_t height) {
  return model.size_fits == nullptr || model.size_fits(width, height);
}

// Live displays of a different previous anchor are removed first. On a real change, or the first
// anchor, the list is trimmed to the cap from its end and refused sizes are dropped. Every saved
// monitor without a live display then gets a CreateDisplay, so calling it with the same anchor
// only asks again for the missing ones.
void switch_anchor(MonitorModel& model, Anchor anchor, Actions& actions) {
  const std::optional<Anchor> before = model.current_anchor;
  if (before && *before != anchor) remove_all_live(model, actions);
  model.current_anchor = anchor;
  auto& list = list_of(model, anchor);
  if (!before || *before != anchor) {
    const std::uint64_t cap = monitor_cap(model);
    const std::size_t saved = list.size();
    // Keeps the first cap entries; for example 5 saved with a cap of 3 leaves 3, and the count
    // check below then emits SaveSpace.
    if (list.size() > cap) list.resize(static_cast<std::size_t>(cap));
    // A size no display can take came from the file; such a monitor never comes to life.
    std::erase_if(list, [&](const SavedMonitor& m) { return !takes_size(model, m.width, m.height); });
    if (list.size() != saved) save_space_action(model, actions);
  }
  for (const SavedMonitor& monitor : list) {
    if (live_with_key(model, monitor.key) == nullptr)
      actions.emplace_back(CreateDisplay{monitor_name(monitor), monitor.key});
  }
}

// A display id is mapped through live to its key; a key must exist in the active list. An unknown
// target gives none, and the callers then ignore the event.
std::optional<std::uint32_t> resolve(MonitorModel& model, const MonitorRef& target) {
  if (target.kind == MonitorRef::Kind::Display) {
    const auto found =
        std::find_if(model.live.begin(), model.live.end(),
                     [&](const LiveMonitor& m) { return m.display == target.value; });
    if (found == model.live.end()) return std::nullopt;
    return found->key;
  }
  if (saved_with_key(model, target.value) == nullptr) return std::nullopt;
  return target.value;
}

// Only entries whose display is live and whose key is in the active list are copied; pos and size
// are replaced outright, so an entry without them clears them.
void copy_entries(MonitorModel& model, const std::vector<LayoutEntry>& entries) {
  for (const LayoutEntry& entry : entries) {
    const auto live = std::find_if(model.live.begin(), model.live.end(), [&](const LiveMonitor& m) {
      return m.display == entry.display;
    });
    if (live == model.live.end()) continue;
    SavedMonitor* saved = saved_with_key(model, live->key);
    if (saved == nullptr) continue;
    saved->pos = entry.pos;
    saved->size = entry.size;
  }
}

// The stored arrangement is sent again only on the desktop with a current anchor.
void arrange_if_pending(const MonitorModel& model, Actions& actions) {
  if (is_desktop(model) && model.current_anchor && model.arrangement)
    actions.emplace_back(ArrangeDisplays{*model.arrangement});
}

// Floor of width / 1280, a negative or not-a-number result counting as 0, and at least 1.
std::uint64_t screen_capacity(float width) {
  // Example: 3000 / 1280 floors to 2; 1000 floors to 0 and 0 is raised to 1; NaN fails both
  // comparisons below and also ends at 1.
  const float ratio = std::floor(width / kScreenWidthPerMonitor);
  std::uint64_t capacity = 0;
  // Keeps the float-to-integer conversion in range for huge or infinite widths.
  if (ratio >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) {
    capacity = std::numeric_limits<std::uint64_t>::max();
  } else if (ratio > 0) {
    capacity = static_cast<std::uint64_t>(ratio);
  }
  return std::max<std::uint64_t>(capacity, 1);
}

// The events, one function each.
struct Apply {
  // The model being edited; actions gathers the answer in order.
  MonitorModel& model;
  Actions actions;

  // Publish only when the preference changes while no anchor is current, since only then does it
  // change the active list.
  void operator()(const PreferAnchor& e) {
    const bool changed = model.preferred_anchor != e.space;
    model.preferred_anchor = e.space;
    if (!model.current_anchor && changed) actions.emplace_back(Publish{});
  }

  // A current anchor is kept, so a new session only creates the displays that are missing.
  void operator()(const SessionStarted& e) {
    model.session = Session{e.base, e.limit};
    const Anchor anchor =
        model.current_anchor.value_or(model.preferred_anchor ? Anchor::Space : Anchor::Screen);
    switch_anchor(model, anchor, actions);
    actions.emplace_back(Publish{});
  }

  // Ignored without a session or when the limit is unchanged; a lower limit removes no live
  // display.
  void operator()(const BudgetChanged& e) {
    if (!model.session || model.session->limit == e.limit) return;
    model.session->limit = e.limit;
    actions.emplace_back(Publish{});
  }

  // The live displays and the current anchor are dropped only on the desktop; other anchor states
  // keep them.
  void operator()(const SessionEnded&) {
    model.session.reset();
    model.arrangement.reset();
    if (is_desktop(model)) {
      remove_all_live(model, actions);
      model.current_anchor.reset();
    }
    actions.emplace_back(Publish{});
  }

  // The anchor state is set before switch_anchor, so the cap it trims to reflects the new
  // capacity.
  void operator()(const AnchorChosen& e) {
    if (e.space) {
      model.anchor_state = SpaceState{kSpaceCapacity};
    } else {
      model.anchor_state = ScreenState{screen_capacity(e.width)};
    }
    const Anchor anchor = e.space ? Anchor::Space : Anchor::Screen;
    auto& list = list_of(model, anchor);
    // An empty list gets one default monitor, with key 1 since lowest_free_key of an empty list is
    // 1.
    if (list.empty()) {
      list.push_back(
          SavedMonitor{.width = kNewWidth, .height = kNewHeight, .key = lowest_free_key(list)});
      save_space_action(model, actions);
    }
    switch_anchor(model, anchor, actions);
    actions.emplace_back(Publish{});
  }

  // Copies positions, saves and returns to the desktop state; with no session everything live is
  // removed, otherwise a stored arrangement is applied again.
  void operator()(const LayoutReported& e) {
    copy_entries(model, e.entries);
    save_space_action(model, actions);
    model.anchor_state = DesktopState{};
    if (!model.session) {
      remove_all_live(model, actions);
      model.current_anchor.reset();
    } else if (model.current_anchor && model.arrangement) {
      actions.emplace_back(ArrangeDisplays{*model.arrangement});
    }
    actions.emplace_back(Publish{});
  }

  // The new key is the lowest free one. A display is asked for only when an anchor is current, and
  // the key is recorded so that a failed creation may drop it. A full list answers ScreenFull only
  // in the screen state and otherwise does nothing.
  void operator()(const AddRequested&) {
    auto& list = active(model);
    if (list.size() < monitor_cap(model)) {
      const std::uint32_t key = lowest_free_key(list);
      list.push_back(SavedMonitor{.width = kNewWidth, .height = kNewHeight, .key = key});
      if (model.current_anchor) {
        actions.emplace_back(CreateDisplay{monitor_name(list.back()), key});
        model.awaiting_first_display.insert(key);
      }
      save_space_action(model, actions);
      actions.emplace_back(Publish{});
    } else if (std::holds_alternative<ScreenState>(model.anchor_state)) {
      actions.emplace_back(ScreenFull{});
    }
  }

  // Outside the desktop the display is detached before it is removed, and its placement leaves the
  // stored arrangement so a later ArrangeDisplays does not name it.
  void operator()(const RemoveRequested& e) {
    const auto key = resolve(model, e.target);
    if (!key) return;
    auto& list = active(model);
    // The last monitor of a list can be removed only when origin is 2 on the desktop; for example
    // a list of one with origin 0 is left alone.
    if (!(list.size() > 1 || (e.origin == 2 && is_desktop(model)))) return;
    if (const LiveMonitor* live = live_with_key(model, *key)) {
      const std::uint32_t display = live->display;
      if (!is_desktop(model)) actions.emplace_back(DetachDisplay{display});
      actions.emplace_back(RemoveDisplay{display});
      std::erase_if(model.live, [&](const LiveMonitor& m) { return m.key == *key; });
      if (model.arrangement) {
        std::erase_if(*model.arrangement,
                      [&](const DisplayPlacement& p) { return p.id == display; });
      }
    }
    std::erase_if(list, [&](const SavedMonitor& m) { return m.key == *key; });
    model.awaiting_first_display.erase(*key);
    save_space_action(model, actions);
    arrange_if_pending(model, actions);
    actions.emplace_back(Publish{});
  }

  // A refused size, an unknown target or an unchanged size does nothing. The live size changes
  // only when DisplayResized succeeds.
  void operator()(const ResizeRequested& e) {
    if (!takes_size(model, e.width, e.height)) return;
    const auto key = resolve(model, e.target);
    if (!key) return;
    SavedMonitor* saved = saved_with_key(model, *key);
    if (saved == nullptr) return;
    if (saved->width == e.width && saved->height == e.height) return;
    // Aspects are compared by cross-multiplying in 64 bits: 1280x720 to 1920x1080 gives 1382400 on
    // both sides and keeps size, while 1024x768 gives 983040 against 737280 and clears it.
    if (std::uint64_t{saved->width} * e.height != std::uint64_t{saved->height} * e.width)
      saved->size.reset();
    saved->width = e.width;
    saved->height = e.height;
    if (const LiveMonitor* live = live_with_key(model, *key))
      actions.emplace_back(ResizeDisplay{monitor_name(*saved), *key, live->display});
    save_space_action(model, actions);
    actions.emplace_back(Publish{});
  }

  // Stored even when not applied now, so RefreshDue, LayoutReported and removals can apply it
  // later.
  void operator()(const ArrangementChanged& e) {
    model.arrangement = e.placements;
    if (is_desktop(model) && model.current_anchor)
      actions.emplace_back(ArrangeDisplays{e.placements});
  }

  // Saves the positions but publishes nothing.
  void operator()(const PositionsReported& e) {
    copy_entries(model, e.entries);
    save_space_action(model, actions);
  }

  void operator()(const GuideDoneChanged& e) {
    model.space.guide_done = e.done;
    save_space_action(model, actions);
  }

  // Four outcomes: a new display for a live key takes over its slot; a first display for a saved
  // key becomes live; a display with nowhere to go is removed; a failure rolls back or drops the
  // monitor.
  void operator()(const DisplayCreated& e) {
    // Erased before anything else, so the key never stays pending whatever the outcome.
    const bool was_new = model.awaiting_first_display.erase(e.key) > 0;
    LiveMonitor* live = live_with_key(model, e.key);
    SavedMonitor* saved = saved_with_key(model, e.key);
    // Replaces the display of a live monitor (after a failed resize). The new id takes the saved
    // size and the old id's placements, the old display is removed, and a refresh is scheduled.
    if (e.display && live != nullptr) {
      if (saved != nullptr) {
        live->width = saved->width;
        live->height = saved->height;
      }
      const std::uint32_t old_display = live->display;
      live->display = *e.display;
      if (!is_desktop(model))
        actions.emplace_back(ReplaceDisplay{live->width, live->height, old_display, *e.display});
      actions.emplace_back(RemoveDisplay{old_display});
      if (model.arrangement) {
        for (DisplayPlacement& p : *model.arrangement)
          if (p.id == old_display) p.id = *e.display;
      }
      actions.emplace_back(ScheduleRefresh{*e.display});
    } else if (e.display && model.current_anchor && saved != nullptr) {
      // Keep `live` in the active list's order.
      std::size_t at = 0;
      for (const SavedMonitor& m : active(model)) {
        if (m.key == e.key) break;
        if (live_with_key(model, m.key) != nullptr) ++at;
      }
      const LiveMonitor added{saved->width, saved->height, e.key, *e.display};
      model.live.insert(model.live.begin() + static_cast<std::ptrdiff_t>(at), added);
      if (!is_desktop(model))
        actions.emplace_back(AttachDisplay{added.width, added.height, added.display, e.key});
      actions.emplace_back(Publish{});
    } else if (e.display) {
      actions.emplace_back(RemoveDisplay{*e.display});
    } else if (live != nullptr) {
      if (saved != nullptr) {
        saved->width = live->width;
        saved->height = live->height;
      }
      save_space_action(model, actions);
      actions.emplace_back(Publish{});
    } else if (was_new) {
      // A monitor added just now that never got a display never reached the saved file.
      std::erase_if(active(model), [&](const SavedMonitor& m) { return m.key == e.key; });
      save_space_action(model, actions);
      actions.emplace_back(Publish{});
    } else {
      // A saved monitor stays saved when its display could not be made this time (no driver
      // yet, a desktop that did not come): the next session tries again.
      actions.emplace_back(Publish{});
    }
  }

  // On success the live monitor takes the saved size and the same id is reported as replaced; on
  // failure a CreateDisplay asks for a new display, whose answer takes the first branch of
  // DisplayCreated.
  void operator()(const DisplayResized& e) {
    LiveMonitor* live = live_with_key(model, e.key);
    SavedMonitor* saved = saved_with_key(model, e.key);
    if (live == nullptr || saved == nullptr) return;
    if (e.ok) {
      live->width = saved->width;
      live->height = saved->height;
      if (!is_desktop(model))
        actions.emplace_back(
            ReplaceDisplay{live->width, live->height, live->display, live->display});
      actions.emplace_back(ScheduleRefresh{live->display});
    } else {
      actions.emplace_back(CreateDisplay{monitor_name(*saved), e.key});
    }
  }

  // On the desktop a refresh only re-applies a pending arrangement; in any other state it asks for
  // a Relayout.
  void operator()(const RefreshDue&) {
    if (is_desktop(model)) {
      arrange_if_pending(model, actions);
    } else {
      actions.emplace_back(Relayout{});
    }
  }
};

}  // namespace

// Both lists are repaired before the model is used, because later lookups find only the first
// monitor with a given key.
MonitorModel build_monitor_model(SavedSpace saved, bool preferred_anchor, SizeCheck size_fits) {
  repair_keys(saved.monitors);
  repair_keys(saved.screen);
  MonitorModel model;
  model.space = std::move(saved);
  model.preferred_anchor = preferred_anchor;
  model.size_fits = size_fits;
  return model;
}

// std::visit gets apply as an lvalue, so the handler appends to this object's actions, which are
// then moved out.
std::vector<MonitorAction> apply_monitor_event(MonitorModel& model, const MonitorEvent& event) {
  Apply apply{model, {}};
  std::visit(apply, event);
  return std::move(apply.actions);
}

Anchor active_anchor(const MonitorModel& model) {
  if (model.current_anchor) return *model.current_anchor;
  return model.preferred_anchor ? Anchor::Space : Anchor::Screen;
}

const std::vector<SavedMonitor>& active_list(const MonitorModel& model) {
  return active_anchor(model) == Anchor::Space ? model.space.monitors : model.space.screen;
}

// The desktop state allows the full kMaxMonitors; the other states are capped at it.
std::uint64_t anchor_cap(const MonitorModel& model) {
  return std::visit(
      Overloaded{
          [](const ScreenState& s) { return std::min<std::uint64_t>(s.capacity, kMaxMonitors); },
          [](const SpaceState& s) { return std::min<std::uint64_t>(s.capacity, kMaxMonitors); },
          [](const DesktopState&) { return std::uint64_t{kMaxMonitors}; }},
      model.anchor_state);
}

// Example: base 2 and limit 5 leave 3; base 5 and limit 3 leave 0 rather than wrapping.
std::uint64_t session_room(std::uint64_t base, std::uint64_t limit) {
  return limit >= base ? limit - base : 0;
}

// Example: a space state allowing 6 with a session room of 3 gives 3; with no session only the
// anchor cap counts.
std::uint64_t monitor_cap(const MonitorModel& model) {
  const std::uint64_t cap = anchor_cap(model);
  if (!model.session) return cap;
  return std::min(cap, session_room(model.session->base, model.session->limit));
}

// Tries 1, 2, … until a key is unused; keys [1, 2, 4] give 3.
std::uint32_t lowest_free_key(const std::vector<SavedMonitor>& list) {
  std::uint32_t key = 1;
  while (std::any_of(list.begin(), list.end(), [&](const SavedMonitor& m) { return m.key == key; }))
    ++key;
  return key;
}

MonitorSpec monitor_name(const SavedMonitor& monitor) {
  return MonitorSpec{fmt::format("Vexaro {}", monitor.key), monitor.width, monitor.height, 1};
}

// One format per action; display ids print with a "d" prefix and keys with "#".
std::string describe(const MonitorAction& action) {
  return std::visit(
      Overloaded{
          [](const CreateDisplay& a) {
            return fmt::format("CreateDisplay({} {}x{} #{})", a.spec.name, a.spec.width,
                               a.spec.height, a.key);
          },
          [](const ResizeDisplay& a) {
            return fmt::format("ResizeDisplay({} {}x{} #{} d{})", a.spec.name, a.spec.width,
                               a.spec.height, a.key, a.display);
          },
          [](const RemoveDisplay& a) { return fmt::format("RemoveDisplay(d{})", a.display); },
          [](const AttachDisplay& a) {
            return fmt::format("AttachDisplay({}x{} d{} #{})", a.width, a.height, a.display, a.key);
          },
          [](const DetachDisplay& a) { return fmt::format("DetachDisplay(d{})", a.display); },
          [](const ReplaceDisplay& a) {
            return fmt::format("ReplaceDisplay({}x{} d{} d{})", a.width, a.height, a.old_display,
                               a.new_display);
          },
          [](const ScheduleRefresh& a) { return fmt::format("ScheduleRefresh(d{})", a.display); },
          [](const Relayout&) { return std::string("Relayout"); },
          [](const ArrangeDisplays& a) {
            std::string ids;
            for (const DisplayPlacement& p : a.placements) ids += fmt::format(" d{}", p.id);
            // Each id adds a leading blank, and the first is cut off: ids 4 and 7 give
            // "ArrangeDisplays(d4 d7)".
            return fmt::format("ArrangeDisplays({})", ids.empty() ? ids : ids.substr(1));
          },
          [](const SaveSpace& a) {
            // Lists only the space anchor's monitors, not the screen list.
            std::string keys;
            for (const SavedMonitor& m : a.space.monitors)
              keys += fmt::format(" #{}:{}x{}", m.key, m.width, m.height);
            return fmt::format("SaveSpace({})", keys.empty() ? keys : keys.substr(1));
          },
          [](const Publish&) { return std::string("Publish"); },
          [](const ScreenFull&) { return std::string("ScreenFull"); },
      },
      action);
}

}  // namespace vexa_render::monitors
