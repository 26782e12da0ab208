/*
 * Emulates a Windows display stack in memory. Adapters own targets (monitors) and numbered
 * sources, active paths join an adapter source to a target, and each source in use holds a mode
 * and a desktop position. Setup methods build this state, and the DXGI classes, the
 * display-settings calls and the display-configuration calls read or change it under mutex_.
 * Virtual monitors are plugged with a delay and join the layout only when a later call runs
 * settle() after the clock passes their time. Each DXGI, settings and configuration call first
 * reports to the call log and fails when the log's enter returns true.
 */
#include "vexa_os/emulated/display_system.h"

#include <algorithm>

#include <fmt/format.h>

#include "windows/wide_text.h"

namespace vexa_os::emulated {
namespace {

// Field mask put on the current-settings mode returned by enum_display_settings, replacing
// whatever mask the stored mode carries.
constexpr std::uint32_t kCurrentFields = facade::kDmBitsPerPel | facade::kDmPelsWidth |
                                         facade::kDmPelsHeight | facade::kDmDisplayFrequency;

// Packs adapter and source into one handle, each offset by one: adapter 0, source 1 gives 0x10002.
// get_dpi_for_monitor reverses this packing.
facade::MonitorHandle monitor_handle(std::size_t adapter, std::uint32_t source) {
  return (static_cast<facade::MonitorHandle>(adapter + 1) << 16) | (source + 1);
}

// Used for the call-log details, which are UTF-8.
std::string narrow(std::u16string_view text) { return windows::utf16_to_utf8(text); }

// An output snapshot: it keeps a copy of the description taken when enum_outputs ran, so later
// layout changes don't show in it.
class EmulatedOutput final : public facade::DxgiOutputPort {
 public:
  EmulatedOutput(CallLog& calls, facade::OutputDesc desc, facade::Luid adapter)
      : calls_(calls), desc_(desc), adapter_(adapter) {}
  std::optional<facade::OutputDesc> get_desc() override {
    // The log detail is the device name up to its first NUL.
    if (calls_.enter(Call::GetDesc, narrow(windows::cut_at_nul(desc_.device_name)))) {
      return std::nullopt;
    }
    return desc_;
  }
  [[nodiscard]] const facade::OutputDesc& desc() const { return desc_; }
  [[nodiscard]] facade::Luid adapter() const { return adapter_; }

 private:
  CallLog& calls_;
  facade::OutputDesc desc_;
  facade::Luid adapter_;  // of the adapter that listed it
};

// Keeps only the DXGI index and asks the display system again on each call, so LUID and outputs
// reflect the state at call time. An index that no longer maps to an adapter makes both methods
// fail.
class EmulatedAdapter final : public facade::DxgiAdapter {
 public:
  EmulatedAdapter(DisplaySystem& system, std::uint32_t index) : system_(system), index_(index) {}
  std::optional<facade::AdapterDesc> get_desc1() override {
    if (system_.calls().enter(Call::GetDesc1, fmt::format("{}", index_))) return std::nullopt;
    const auto luid = system_.enumerated_luid(index_);
    if (!luid) return std::nullopt;
    return facade::AdapterDesc{*luid};
  }
  std::unique_ptr<facade::DxgiOutputPort> enum_outputs(std::uint32_t index) override {
    if (system_.calls().enter(Call::EnumOutputs, fmt::format("{} {}", index_, index))) {
      return nullptr;
    }
    // outputs_of settles pending monitors first. An output index past the end gives nullptr, which
    // ends a caller's enumeration loop.
    const auto outputs = system_.outputs_of(index_);
    const auto luid = system_.enumerated_luid(index_);
    if (!outputs || !luid || index >= outputs->size()) return nullptr;
    // Outputs of an indirect adapter rendering here also get this adapter's LUID, since this
    // adapter lists them.
    return std::make_unique<EmulatedOutput>(system_.calls(), (*outputs)[index].desc, *luid);
  }
  [[nodiscard]] std::uint32_t index() const { return index_; }

 private:
  DisplaySystem& system_;
  std::uint32_t index_;
};

class EmulatedFactory final : public facade::DxgiFactory {
 public:
  explicit EmulatedFactory(DisplaySystem& system) : system_(system) {}
  std::unique_ptr<facade::DxgiAdapter> enum_adapters1(std::uint32_t index) override {
    if (system_.calls().enter(Call::EnumAdapters1, fmt::format("{}", index))) return nullptr;
    // Past the last non-indirect adapter this gives nullptr, ending enumeration.
    if (!system_.enumerated_luid(index)) return nullptr;
    return std::make_unique<EmulatedAdapter>(system_, index);
  }

 private:
  DisplaySystem& system_;
};

}  // namespace

// Recovers emulation data from a facade object by dynamic_cast. Objects from any other
// implementation give nullopt, and so do the two output helpers below.
std::optional<std::uint32_t> emulated_adapter_index(const facade::DxgiAdapter& adapter) {
  const auto* ours = dynamic_cast<const EmulatedAdapter*>(&adapter);
  if (!ours) return std::nullopt;
  return ours->index();
}

std::optional<facade::OutputDesc> emulated_output_desc(const facade::DxgiOutputPort& output) {
  const auto* ours = dynamic_cast<const EmulatedOutput*>(&output);
  if (!ours) return std::nullopt;
  return ours->desc();
}

std::optional<facade::Luid> emulated_output_adapter(const facade::DxgiOutputPort& output) {
  const auto* ours = dynamic_cast<const EmulatedOutput*>(&output);
  if (!ours) return std::nullopt;
  return ours->adapter();
}

DisplaySystem::DisplaySystem(vexa::Clock& clock, CallLog& calls) : clock_(clock), calls_(calls) {}

DisplaySystem::~DisplaySystem() = default;

// Returns the internal index that add_monitor, activate and the other setup calls take. This is
// not the DXGI index, because DXGI numbering skips indirect adapters.
std::size_t DisplaySystem::add_adapter(facade::Luid luid, std::uint32_t sources) {
  std::lock_guard lock(mutex_);
  adapters_.push_back(Adapter{.luid = luid, .source_count = sources});
  return adapters_.size() - 1;
}

// Indirect adapters are never listed by DXGI themselves. Their outputs appear under the adapter
// chosen by render_of.
std::size_t DisplaySystem::add_indirect_adapter(facade::Luid luid, std::uint32_t sources) {
  std::lock_guard lock(mutex_);
  adapters_.push_back(Adapter{.luid = luid, .source_count = sources, .indirect = true});
  return adapters_.size() - 1;
}

bool DisplaySystem::set_render_adapter(facade::Luid indirect, facade::Luid render) {
  // Declared before the lock, so it is destroyed after the lock is released.
  const LayoutNotice notice{*this};
  std::lock_guard lock(mutex_);
  const auto from = adapter_index(indirect);
  const auto to = adapter_index(render);
  // Only an indirect adapter can be redirected, and only onto a non-indirect one. Unknown LUIDs
  // also give false.
  if (!from || !to || !adapters_[*from].indirect || adapters_[*to].indirect) return false;
  adapters_[*from].render = render;
  return true;
}

std::uint32_t DisplaySystem::add_monitor(std::size_t adapter, std::uint32_t target_id,
                                         MonitorSpec monitor) {
  std::lock_guard lock(mutex_);
  // at() throws for an unknown adapter index. A repeated target id is not rejected, and
  // find_target then sees only the first one.
  adapters_.at(adapter).targets.push_back(Target{.id = target_id, .monitor = std::move(monitor)});
  return target_id;
}

void DisplaySystem::activate(std::size_t adapter, std::uint32_t target_id, std::uint32_t source,
                             facade::PointL origin) {
  std::lock_guard lock(mutex_);
  const Target* target = find_target(adapter, target_id);
  // An unknown target is ignored without any error.
  if (!target) return;
  active_.push_back(ActivePath{adapter, source, target_id});
  // The source gets the monitor's registry mode and overwrites any earlier state. Activating a
  // second target on the same source therefore resets its mode and position.
  sources_[{adapter, source}] = SourceState{target->monitor.registry_mode, origin};
}

void DisplaySystem::add_detached_output(std::size_t adapter, std::uint32_t source) {
  std::lock_guard lock(mutex_);
  // A detached source is listed by DXGI as an output not attached to the desktop, but only while
  // it has no active state.
  adapters_.at(adapter).detached_sources.push_back(source);
}

void DisplaySystem::rename_source(std::size_t adapter, std::uint32_t source,
                                  std::u16string name) {
  std::lock_guard lock(mutex_);
  // The new name replaces the DISPLAY number in gdi_name and find_source. Other sources keep their
  // default numbers.
  adapters_.at(adapter).names[source] = std::move(name);
}

std::optional<std::uint32_t> DisplaySystem::plug_virtual(facade::Luid adapter,
                                                         std::uint32_t target_id,
                                                         MonitorSpec monitor,
                                                         std::chrono::nanoseconds delay) {
  std::lock_guard lock(mutex_);
  const auto index = adapter_index(adapter);
  if (!index) return std::nullopt;
  // The monitor stays unavailable and outside every layout until settle() sees appears_at pass.
  // Its placement is copied from new_placement_ now, so later set_new_monitor_placement calls
  // don't affect it.
  adapters_[*index].targets.push_back(Target{
      .id = target_id,
      .monitor = std::move(monitor),
      .available = false,
      .is_virtual = true,
      .appears_at = clock_.now() + delay,
      .placement = new_placement_,
  });
  return target_id;
}

void DisplaySystem::set_layout_listener(std::function<void()> listener) {
  layout_listener_ = std::move(listener);
}

void DisplaySystem::unplug(std::uint32_t target_id) {
  const LayoutNotice notice{*this};
  std::lock_guard lock(mutex_);
  // Drops the target from every adapter, then its paths, then every source no remaining path uses.
  // A source still shared with a clone keeps its state.
  for (auto& adapter : adapters_) {
    std::erase_if(adapter.targets, [&](const Target& t) { return t.id == target_id; });
  }
  std::erase_if(active_, [&](const ActivePath& p) { return p.target == target_id; });
  drop_unused_sources();
}

void DisplaySystem::set_new_monitor_placement(NewMonitorPlacement placement) {
  std::lock_guard lock(mutex_);
  new_placement_ = placement;
}

void DisplaySystem::set_new_monitor_size(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  std::lock_guard lock(mutex_);
  // Applies only to virtual monitors that get a source of their own, through place_on_own_source
  // or apply_supplied. nullopt keeps the registry size.
  new_size_ = size;
}

std::optional<facade::DevMode> DisplaySystem::current_mode(std::u16string_view gdi_name) {
  std::lock_guard lock(mutex_);
  settle();
  const auto key = find_source(gdi_name);
  // Only sources in use have state, so an existing but inactive name also gives nullopt.
  if (!key || !sources_.contains(*key)) return std::nullopt;
  return sources_.at(*key).mode;
}

std::optional<facade::PointL> DisplaySystem::origin(std::u16string_view gdi_name) {
  std::lock_guard lock(mutex_);
  settle();
  const auto key = find_source(gdi_name);
  if (!key || !sources_.contains(*key)) return std::nullopt;
  return sources_.at(*key).position;
}

std::vector<std::u16string> DisplaySystem::sources_of(std::uint32_t target_id) {
  std::lock_guard lock(mutex_);
  settle();
  std::vector<std::u16string> names;
  // Gives one name per active path with this target id. An inactive target gives an empty list.
  for (const auto& path : active_) {
    if (path.target == target_id) names.push_back(gdi_name(path.adapter, path.source));
  }
  return names;
}

// --- DXGI and display settings ---

std::unique_ptr<facade::DxgiFactory> DisplaySystem::create_dxgi_factory1() {
  // The factory reads the live state through this object on each call, so it must not outlive it.
  if (calls_.enter(Call::CreateDxgiFactory1)) return nullptr;
  return std::make_unique<EmulatedFactory>(*this);
}

std::optional<facade::Luid> DisplaySystem::enumerated_luid(std::uint32_t dxgi_index) {
  std::lock_guard lock(mutex_);
  // No settle here, because only targets are delayed. Adapters exist from the moment they are
  // added.
  const auto adapter = dxgi_adapter(dxgi_index);
  if (!adapter) return std::nullopt;
  return adapters_[*adapter].luid;
}

std::optional<std::vector<DisplaySystem::OutputRecord>> DisplaySystem::outputs_of(
    std::uint32_t dxgi_index) {
  std::lock_guard lock(mutex_);
  settle();
  const auto adapter = dxgi_adapter(dxgi_index);
  if (!adapter) return std::nullopt;
  std::vector<OutputRecord> outputs;
  list_outputs(*adapter, outputs);
  // Own outputs come first, then those of indirect adapters rendering here. With adapters [A,
  // indirect B] and no render choice, DXGI index 0 lists A's outputs, then B's.
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    if (adapters_[a].indirect && render_of(a) == adapter) list_outputs(a, outputs);
  }
  return outputs;
}

void DisplaySystem::list_outputs(std::size_t adapter, std::vector<OutputRecord>& outputs) const {
  const Adapter& a = adapters_[adapter];
  for (std::uint32_t s = 0; s < a.source_count; ++s) {
    facade::OutputDesc desc;
    const std::u16string name = gdi_name(adapter, s);
    // Names longer than 31 characters are cut.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 31), desc.device_name.begin());
    desc.monitor = monitor_handle(adapter, s);
    if (const auto it = sources_.find({adapter, s}); it != sources_.end()) {
      const auto& state = it->second;
      // Position (1920,0) with 1280x1024 gives the rectangle {1920,0,3200,1024}.
      desc.desktop_coordinates = {state.position.x, state.position.y,
                                  state.position.x + static_cast<std::int32_t>(state.mode.pels_width),
                                  state.position.y + static_cast<std::int32_t>(state.mode.pels_height)};
      desc.attached_to_desktop = true;
    } else if (std::find(a.detached_sources.begin(), a.detached_sources.end(), s) !=
               a.detached_sources.end()) {
      desc.attached_to_desktop = false;
    } else {
      // A source that is neither active nor marked detached is not an output at all.
      continue;
    }
    outputs.push_back({desc});
  }
}

std::optional<facade::Dpi> DisplaySystem::get_dpi_for_monitor(facade::MonitorHandle monitor) {
  if (calls_.enter(Call::GetDpiForMonitor)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Reverses monitor_handle: 0x10002 gives adapter 0, source 1. A handle of 0 wraps both values to
  // their maximum and matches no path. No settle runs here, so a monitor whose delay has just
  // passed is not counted yet.
  const std::size_t adapter = static_cast<std::size_t>(monitor >> 16) - 1;
  const std::uint32_t source = static_cast<std::uint32_t>(monitor & 0xFFFF) - 1;
  for (const auto& path : active_) {
    if (path.adapter != adapter || path.source != source) continue;
    if (const Target* target = find_target(adapter, path.target)) {
      // Takes the DPI of the first active path's target on that source, the same value on both
      // axes.
      return facade::Dpi{target->monitor.dpi, target->monitor.dpi};
    }
  }
  return std::nullopt;
}

std::optional<facade::DevMode> DisplaySystem::enum_display_settings(std::u16string_view device,
                                                                    std::uint32_t index) {
  if (calls_.enter(Call::EnumDisplaySettings, fmt::format("{} {}", narrow(device), index))) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  settle();
  const auto key = find_source(device);
  if (!key) return std::nullopt;
  const auto state = sources_.find(*key);
  if (state == sources_.end()) return std::nullopt;
  // Current settings come from the source state, not from the monitor's mode list.
  if (index == facade::kEnumCurrentSettings) {
    facade::DevMode mode = state->second.mode;
    mode.fields = kCurrentFields;
    return mode;
  }
  // Other indices walk the mode list of the first target active on this source. nullopt past the
  // end stops the enumeration.
  for (const auto& path : active_) {
    if (path.adapter != key->first || path.source != key->second) continue;
    const Target* target = find_target(path.adapter, path.target);
    if (!target || index >= target->monitor.modes.size()) return std::nullopt;
    return target->monitor.modes[index];
  }
  return std::nullopt;
}

std::int32_t DisplaySystem::change_display_settings_ex(std::u16string_view device,
                                                       const facade::DevMode* mode) {
  const std::string detail =
      mode ? fmt::format("{} {}x{}@{} 0x{:X}", narrow(device), mode->pels_width, mode->pels_height,
                         mode->display_frequency, mode->fields)
           : fmt::format("{} registry", narrow(device));
  if (calls_.enter(Call::ChangeDisplaySettingsEx, detail)) return facade::kDispChangeFailed;
  // A scripted code returns before any lookup, so the layout stays unchanged.
  if (const auto code = calls_.scripted_code(Call::ChangeDisplaySettingsEx)) return *code;
  const LayoutNotice notice{*this};
  std::lock_guard lock(mutex_);
  settle();
  const auto key = find_source(device);
  if (!key || !sources_.contains(*key)) return facade::kDispChangeFailed;
  const Target* target = nullptr;
  // With clones on one source, the first active path's target decides which modes are allowed and
  // which registry mode is restored.
  for (const auto& path : active_) {
    if (path.adapter == key->first && path.source == key->second) {
      target = find_target(path.adapter, path.target);
      break;
    }
  }
  if (!target) return facade::kDispChangeFailed;
  auto& state = sources_[*key];
  // A null mode restores the monitor's registry mode.
  if (!mode) {
    state.mode = target->monitor.registry_mode;
    return facade::kDispChangeSuccessful;
  }
  // Only the flagged fields replace current ones, and bits per pel is never taken. From
  // 1920x1080@60, a request flagging only width 1280 gives 1280x1080@60.
  facade::DevMode next = state.mode;
  if (mode->fields & facade::kDmPelsWidth) next.pels_width = mode->pels_width;
  if (mode->fields & facade::kDmPelsHeight) next.pels_height = mode->pels_height;
  if (mode->fields & facade::kDmDisplayFrequency) next.display_frequency = mode->display_frequency;
  if (next.pels_width == 0 || next.pels_height == 0) return facade::kDispChangeBadMode;
  // A virtual monitor accepts any nonzero size. A physical one needs an exact match in its mode
  // list.
  if (!target->is_virtual) {
    const bool listed = std::any_of(
        target->monitor.modes.begin(), target->monitor.modes.end(), [&](const facade::DevMode& m) {
          return m.pels_width == next.pels_width && m.pels_height == next.pels_height &&
                 m.display_frequency == next.display_frequency;
        });
    if (!listed) return facade::kDispChangeBadMode;
  }
  // The mode belongs to the source, so every target cloned on it follows.
  state.mode = next;
  return facade::kDispChangeSuccessful;
}

// --- display configuration ---

std::optional<facade::BufferSizes> DisplaySystem::get_display_config_buffer_sizes(
    std::uint32_t flags) {
  if (calls_.enter(Call::GetDisplayConfigBufferSizes, fmt::format("0x{:X}", flags))) {
    return std::nullopt;
  }
  // Only the two plain flag values pass. Combinations or extra bits fail.
  if (flags != facade::kQdcAllPaths && flags != facade::kQdcOnlyActivePaths) return std::nullopt;
  std::lock_guard lock(mutex_);
  settle();
  // Counts come from the same build_config that query_display_config uses. Sizes match a query
  // made before the layout changes again.
  const auto config = build_config(flags);
  return facade::BufferSizes{static_cast<std::uint32_t>(config.paths.size()),
                             static_cast<std::uint32_t>(config.modes.size())};
}

std::optional<facade::DisplayConfig> DisplaySystem::query_display_config(
    std::uint32_t flags, facade::BufferSizes capacity) {
  if (calls_.enter(Call::QueryDisplayConfig, fmt::format("0x{:X}", flags))) return std::nullopt;
  if (flags != facade::kQdcAllPaths && flags != facade::kQdcOnlyActivePaths) return std::nullopt;
  std::lock_guard lock(mutex_);
  settle();
  auto config = build_config(flags);
  // The query fails when either count exceeds what the caller made room for.
  if (config.paths.size() > capacity.paths || config.modes.size() > capacity.modes) {
    return std::nullopt;  // ERROR_INSUFFICIENT_BUFFER
  }
  return config;
}

std::optional<facade::DeviceName> DisplaySystem::get_source_name(facade::Luid adapter,
                                                                 std::uint32_t source_id) {
  if (calls_.enter(Call::GetSourceName, fmt::format("{}", source_id))) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto index = adapter_index(adapter);
  // The source only needs to exist on the adapter. It does not need to be active.
  if (!index || source_id >= adapters_[*index].source_count) return std::nullopt;
  // Value-initialized, so the characters after the copied text stay zero.
  facade::DeviceName name{};
  const std::u16string text = gdi_name(*index, source_id);
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 31), name.begin());
  return name;
}

std::optional<std::array<char16_t, 128>> DisplaySystem::get_target_device_path(
    facade::Luid adapter, std::uint32_t target_id) {
  if (calls_.enter(Call::GetTargetName, fmt::format("{}", target_id))) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto index = adapter_index(adapter);
  if (!index) return std::nullopt;
  const Target* target = find_target(*index, target_id);
  // A monitor still waiting on its delay has no device path. No settle runs here, so one whose
  // delay has just passed keeps failing until another call settles it.
  if (!target || target->appears_at) return std::nullopt;
  std::array<char16_t, 128> path{};
  const auto& text = target->monitor.device_path;
  // At most 127 of the 128 characters are copied, so the last one stays zero as a terminator.
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 127), path.begin());
  return path;
}

std::int32_t DisplaySystem::set_display_config(std::span<const facade::PathInfo> paths,
                                               std::span<const facade::ModeInfo> modes,
                                               std::uint32_t flags) {
  if (calls_.enter(Call::SetDisplayConfig, fmt::format("0x{:X} {}", flags, paths.size()))) {
    return facade::kErrorGenFailure;
  }
  if (const auto code = calls_.scripted_code(Call::SetDisplayConfig)) return *code;
  const LayoutNotice notice{*this};
  std::lock_guard lock(mutex_);
  settle();
  // Extending is recognized only with exactly these two flags and no paths.
  if (flags == (facade::kSdcApply | facade::kSdcTopologyExtend) && paths.empty()) return extend();
  if ((flags & facade::kSdcApply) && (flags & facade::kSdcUseSuppliedDisplayConfig)) {
    return apply_supplied(paths, modes);
  }
  // Every other flag combination is rejected without touching the layout.
  return facade::kErrorInvalidParameter;
}

// --- inner workings (mutex_ held) ---

void DisplaySystem::settle() {
  // Activates delayed monitors whose time has passed and places each one by the placement captured
  // when it was plugged. The other placements only make the monitor available and leave it
  // inactive.
  const auto now = clock_.now();
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    for (auto& target : adapters_[a].targets) {
      if (!target.appears_at || *target.appears_at > now) continue;
      target.appears_at.reset();
      target.available = true;
      if (target.placement == NewMonitorPlacement::OwnDesktop) {
        place_on_own_source(a, target);
      } else if (target.placement == NewMonitorPlacement::ClonePrimary) {
        clone_primary(a, target);
      } else if (target.placement == NewMonitorPlacement::CopyOfAdapterDisplay) {
        const auto shown = std::find_if(active_.begin(), active_.end(),
                                        [&](const ActivePath& p) { return p.adapter == a; });
        // Joins the source shown by this adapter's first active path. An adapter showing nothing
        // leaves the monitor available but inactive.
        if (shown != active_.end()) active_.push_back(ActivePath{a, shown->source, target.id});
      }
    }
  }
}

void DisplaySystem::clone_primary(std::size_t adapter, Target& target) {
  // The primary is the first active path whose source sits at (0,0). Every active path must have
  // source state, or at() throws.
  const auto primary = std::find_if(active_.begin(), active_.end(), [&](const ActivePath& p) {
    const auto& position = sources_.at({p.adapter, p.source}).position;
    return position.x == 0 && position.y == 0;
  });
  // Without a primary the monitor extends the desktop instead. With no free source on another
  // adapter, it stays available but inactive.
  if (primary == active_.end()) {
    place_on_own_source(adapter, target);
  } else if (primary->adapter == adapter) {
    active_.push_back(ActivePath{adapter, primary->source, target.id});
  } else if (const auto source = free_source(adapter)) {
    // Across adapters a copy has a source of its own over the primary's.
    sources_[{adapter, *source}] = sources_.at({primary->adapter, primary->source});
    // The state is copied by value. Later mode changes on one of the two sources do not reach the
    // other.
    active_.push_back(ActivePath{adapter, *source, target.id});
  }
}

// Each active path gets a path entry and a target mode. Each distinct source gets one source mode,
// which clones share. With all paths requested, every inactive source and target pairing is listed
// as well.
facade::DisplayConfig DisplaySystem::build_config(std::uint32_t flags) const {
  facade::DisplayConfig config;
  std::map<SourceKey, std::uint32_t> source_modes;
  for (const auto& path : active_) {
    const facade::Luid luid = adapters_[path.adapter].luid;
    const SourceKey key{path.adapter, path.source};
    const SourceState& state = sources_.at(key);
    // Clones on one source point at the same source-mode index.
    if (!source_modes.contains(key)) {
      source_modes[key] = static_cast<std::uint32_t>(config.modes.size());
      facade::ModeInfo mode;
      mode.info_type = facade::kModeInfoTypeSource;
      mode.id = path.source;
      mode.adapter_id = luid;
      mode.source_mode = {state.mode.pels_width, state.mode.pels_height, 21, state.position};
      config.modes.push_back(mode);
    }
    facade::ModeInfo target_mode;
    target_mode.info_type = facade::kModeInfoTypeTarget;
    target_mode.id = path.target;
    target_mode.adapter_id = luid;
    const auto target_index = static_cast<std::uint32_t>(config.modes.size());
    config.modes.push_back(target_mode);
    facade::PathInfo info;
    info.source_info = {luid, path.source, source_modes[key], 0};
    info.target_info.adapter_id = luid;
    info.target_info.id = path.target;
    info.target_info.mode_info_idx = target_index;
    info.target_info.refresh_numerator = state.mode.display_frequency;
    info.target_info.refresh_denominator = 1;
    info.target_info.target_available = true;
    info.flags = facade::kPathActive;
    config.paths.push_back(info);
  }
  // For example, an adapter with 2 sources and targets 5 and 6, where target 5 is active on source
  // 0, adds (1,5), (0,6) and (1,6).
  if (flags & facade::kQdcAllPaths) {
    for (std::size_t a = 0; a < adapters_.size(); ++a) {
      for (const auto& target : adapters_[a].targets) {
        // Monitors still waiting on their delay are left out entirely.
        if (target.appears_at) continue;
        for (std::uint32_t s = 0; s < adapters_[a].source_count; ++s) {
          const bool active = std::any_of(active_.begin(), active_.end(), [&](const ActivePath& p) {
            return p.adapter == a && p.source == s && p.target == target.id;
          });
          if (active) continue;
          facade::PathInfo info;
          // Inactive paths carry no mode, so their mode index is marked invalid.
          info.source_info = {adapters_[a].luid, s, facade::kModeIdxInvalid, 0};
          info.target_info.adapter_id = adapters_[a].luid;
          info.target_info.id = target.id;
          info.target_info.target_available = target.available;
          config.paths.push_back(info);
        }
      }
    }
  }
  return config;
}

std::u16string DisplaySystem::gdi_name(std::size_t adapter, std::uint32_t source) const {
  if (const auto it = adapters_[adapter].names.find(source); it != adapters_[adapter].names.end()) {
    return it->second;
  }
  // Without a rename, numbering runs over all adapters' sources in order. With adapters of 2 and 3
  // sources, adapter 1 source 0 is DISPLAY3, and indirect adapters count too.
  std::uint32_t number = 1 + source;
  for (std::size_t a = 0; a < adapter; ++a) number += adapters_[a].source_count;
  return windows::utf8_to_utf16(fmt::format(R"(\\.\DISPLAY{})", number));
}

std::optional<DisplaySystem::SourceKey> DisplaySystem::find_source(
    std::u16string_view name) const {
  // Cutting at NUL lets fixed-size buffers compare by content. The scan builds each source's name
  // until one matches.
  const std::u16string_view wanted = windows::cut_at_nul(name);
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    for (std::uint32_t s = 0; s < adapters_[a].source_count; ++s) {
      if (gdi_name(a, s) == wanted) return SourceKey{a, s};
    }
  }
  return std::nullopt;
}

DisplaySystem::Target* DisplaySystem::find_target(std::size_t adapter, std::uint32_t id) {
  auto& targets = adapters_[adapter].targets;
  const auto it = std::find_if(targets.begin(), targets.end(),
                               [id](const Target& t) { return t.id == id; });
  // The pointer is into the adapter's target vector. Any push_back or erase on that vector makes
  // it dangle.
  return it == targets.end() ? nullptr : &*it;
}

const DisplaySystem::Target* DisplaySystem::find_target(std::size_t adapter,
                                                        std::uint32_t id) const {
  return const_cast<DisplaySystem*>(this)->find_target(adapter, id);
}

std::optional<std::size_t> DisplaySystem::adapter_index(facade::Luid luid) const {
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    if (adapters_[a].luid == luid) return a;
  }
  return std::nullopt;
}

// Counts only non-indirect adapters. With adapters [A, indirect B, C], DXGI index 1 is internal
// index 2.
std::optional<std::size_t> DisplaySystem::dxgi_adapter(std::uint32_t dxgi_index) const {
  std::uint32_t listed = 0;
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    if (adapters_[a].indirect) continue;
    if (listed++ == dxgi_index) return a;
  }
  return std::nullopt;
}

std::optional<std::size_t> DisplaySystem::render_of(std::size_t indirect) const {
  // Without a choice of its own the driver renders on the first adapter DXGI lists.
  if (const auto& chosen = adapters_[indirect].render) return adapter_index(*chosen);
  // This is nullopt when every adapter is indirect, and then no DXGI output list includes this
  // adapter's sources.
  return dxgi_adapter(0);
}

// Returns the lowest source without state. Detached or never-used sources count as free.
std::optional<std::uint32_t> DisplaySystem::free_source(std::size_t adapter) const {
  for (std::uint32_t s = 0; s < adapters_[adapter].source_count; ++s) {
    if (!sources_.contains({adapter, s})) return s;
  }
  return std::nullopt;
}

// Gives the largest x plus width over all sources, or 0 with none. Sources at 0 with width 1920
// and at 1920 with width 1280 give 3200. Heights and y are ignored.
std::int32_t DisplaySystem::right_edge() const {
  std::int32_t edge = 0;
  for (const auto& [key, state] : sources_) {
    edge = std::max(edge, state.position.x + static_cast<std::int32_t>(state.mode.pels_width));
  }
  return edge;
}

// True for the second and later paths sharing one adapter source, the same-adapter clones.
bool DisplaySystem::copies_earlier(std::size_t index) const {
  const auto& path = active_[index];
  for (std::size_t i = 0; i < index; ++i) {
    if (active_[i].adapter == path.adapter && active_[i].source == path.source) {
      return true;
    }
  }
  return false;
}

// True when an earlier path on another adapter sits at the same position, as a cross-adapter copy
// from clone_primary does.
bool DisplaySystem::clones_earlier(std::size_t index) const {
  const auto& path = active_[index];
  const auto& at = sources_.at({path.adapter, path.source}).position;
  for (std::size_t i = 0; i < index; ++i) {
    if (active_[i].adapter == path.adapter) continue;
    const auto& other = sources_.at({active_[i].adapter, active_[i].source}).position;
    if (other.x == at.x && other.y == at.y) return true;
  }
  return false;
}

void DisplaySystem::place_on_own_source(std::size_t adapter, Target& target) {
  const auto source = free_source(adapter);
  if (!source) return;
  facade::DevMode mode = target.monitor.registry_mode;
  // Only virtual monitors take the override size.
  if (target.is_virtual && new_size_) {
    mode.pels_width = new_size_->first;
    mode.pels_height = new_size_->second;
  }
  // New desktops are put right of everything, top-aligned at y 0.
  const facade::PointL position{right_edge(), 0};
  sources_[{adapter, *source}] = SourceState{mode, position};
  active_.push_back(ActivePath{adapter, *source, target.id});
}

void DisplaySystem::drop_unused_sources() {
  // Removes state of every source that no active path uses any more.
  std::erase_if(sources_, [&](const auto& entry) {
    return std::none_of(active_.begin(), active_.end(), [&](const ActivePath& p) {
      return p.adapter == entry.first.first && p.source == entry.first.second;
    });
  });
}

// Gives every eligible monitor its own place on the desktop. Monitors with no path get a new
// source. Same-source clones move to a new source, and cross-adapter copies are shifted right.
std::int32_t DisplaySystem::extend() {
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    for (auto& target : adapters_[a].targets) {
      if (!target.available || target.appears_at ||
          target.placement == NewMonitorPlacement::Never) {
        continue;
      }
      const auto path = std::find_if(active_.begin(), active_.end(), [&](const ActivePath& p) {
        return p.adapter == a && p.target == target.id;
      });
      // Computed before the check and used only when a path was found.
      const auto index = static_cast<std::size_t>(path - active_.begin());
      if (path == active_.end()) {
        place_on_own_source(a, target);
      } else if (copies_earlier(index)) {
        // The earlier path keeps the shared source's state, so free_source picks a different
        // source.
        active_.erase(path);
        place_on_own_source(a, target);
      } else if (clones_earlier(index)) {
        // Two 1920-wide sources both at x 0 give a right edge of 1920, so the clone moves to
        // (1920,0).
        sources_.at({a, path->source}).position = facade::PointL{right_edge(), 0};
      }
    }
  }
  return facade::kErrorSuccess;
}

std::int32_t DisplaySystem::apply_supplied(std::span<const facade::PathInfo> paths,
                                           std::span<const facade::ModeInfo> modes) {
  // Builds into new containers, so an invalid path returns before active_ or sources_ change.
  // Sources and paths the caller leaves out are dropped by the final assignment.
  std::vector<ActivePath> next_active;
  std::map<SourceKey, SourceState> next_sources;
  std::vector<std::pair<SourceKey, const Target*>> unplaced;
  for (const auto& path : paths) {
    // Paths not flagged active are ignored.
    if (!(path.flags & facade::kPathActive)) continue;
    const auto a = adapter_index(path.source_info.adapter_id);
    if (!a || path.source_info.id >= adapters_[*a].source_count) return facade::kErrorInvalidParameter;
    const Target* target = find_target(*a, path.target_info.id);
    if (!target || !target->available || target->appears_at ||
        target->placement == NewMonitorPlacement::Never) {
      return facade::kErrorInvalidParameter;
    }
    // Checks whether the target already had a path on this adapter that was not a clone of an
    // earlier one.
    const bool had_own_source = std::any_of(active_.begin(), active_.end(), [&](const ActivePath& p) {
      return p.adapter == *a && p.target == target->id &&
             !copies_earlier(static_cast<std::size_t>(&p - active_.data()));
    });
    // A RefuseSupplied monitor may only keep a source it already had on its own.
    if (target->placement == NewMonitorPlacement::RefuseSupplied && !had_own_source) {
      return facade::kErrorInvalidParameter;
    }
    const bool repeated = std::any_of(next_active.begin(), next_active.end(), [&](const ActivePath& p) {
      return p.adapter == *a && p.target == target->id;
    });
    // The same target may appear only once per adapter.
    if (repeated) return facade::kErrorInvalidParameter;

    const SourceKey key{*a, path.source_info.id};
    next_active.push_back(ActivePath{*a, path.source_info.id, target->id});
    // The first path naming a source decides its state. Later paths on it become clones.
    if (next_sources.contains(key)) continue;
    const std::uint32_t index = path.source_info.mode_info_idx;
    const auto existing = sources_.find(key);
    if (existing != sources_.end()) {
      next_sources[key] = existing->second;
      // An existing source keeps its mode. A valid source-mode entry only moves it.
      if (index < modes.size() && modes[index].info_type == facade::kModeInfoTypeSource) {
        next_sources[key].position = modes[index].source_mode.position;
      }
    } else if (index < modes.size() && modes[index].info_type == facade::kModeInfoTypeSource) {
      // A new source takes the monitor's registry mode. Only the position of the supplied mode is
      // used, and its size is ignored.
      next_sources[key] = SourceState{target->monitor.registry_mode, modes[index].source_mode.position};
    } else {
      // Sources with no usable mode entry are placed after all paths are read.
      unplaced.emplace_back(key, target);
    }
  }
  // Each unplaced source goes right of everything placed so far, including earlier unplaced ones.
  // One 1920-wide source at 0 puts the first at 1920, and a 1280-wide one there puts the next at
  // 3200.
  for (const auto& [key, target] : unplaced) {
    std::int32_t edge = 0;
    for (const auto& [k, state] : next_sources) {
      edge = std::max(edge, state.position.x + static_cast<std::int32_t>(state.mode.pels_width));
    }
    facade::DevMode mode = target->monitor.registry_mode;
    if (target->is_virtual && new_size_) {
      mode.pels_width = new_size_->first;
      mode.pels_height = new_size_->second;
    }
    next_sources[key] = SourceState{mode, facade::PointL{edge, 0}};
  }
  active_ = std::move(next_active);
  sources_ = std::move(next_sources);
  return facade::kErrorSuccess;
}

}  // namespace vexa_os::emulated
