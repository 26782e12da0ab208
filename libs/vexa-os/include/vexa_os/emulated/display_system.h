#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/display_config.h"
#include "vexa_os/facade/dxgi.h"

namespace vexa_os::emulated {

// A monitor plugged into an adapter's target.
struct MonitorSpec {
  std::u16string device_path;            // monitorDevicePath of the target
  std::vector<facade::DevMode> modes;    // as EnumDisplaySettingsW lists them
  facade::DevMode registry_mode;         // the mode saved in the registry
  std::uint32_t dpi = 96;                // effective DPI of its monitor (0 is allowed)
};

// What Windows does with a virtual monitor that the driver announces.
enum class NewMonitorPlacement {
  OwnDesktop,  // extends the desktop on a source of its own at once
  // Shows it as a copy of the primary display: on the primary's adapter it shares the primary's
  // source; on another adapter it gets a source of its own at the primary's origin and mode, which
  // is how Windows shows a copy across adapters.
  ClonePrimary,
  // Shows it as a copy of the first display its own adapter already shows (shares that source);
  // leaves it off when the adapter shows none.
  CopyOfAdapterDisplay,
  Inactive,        // leaves it off until a configuration turns it on
  RefuseSupplied,  // leaves it off and refuses supplied configurations that turn it on
  Never,           // never turns it on
};

// Thread: any (internally locked).
// The emulated display system: adapters with LUIDs, their sources and targets, the active
// display-configuration paths with source positions and modes, and the GDI names of the sources
// ("\\.\DISPLAY1" for the first source of the first adapter, counting on across adapters).
// It answers the DXGI, GDI display-settings and display-configuration calls as Windows would
// where the platform logic depends on it. An indirect display adapter (a virtual display
// driver's) has its own LUID, sources and paths in the display configuration, but DXGI lists no
// adapter for it: its outputs come after those of the adapter that renders it.
class DisplaySystem final : public facade::DisplayApi, public facade::DisplayConfigApi {
 public:
  // `clock` and `calls` are borrowed and must outlive the system.
  DisplaySystem(vexa::Clock& clock, CallLog& calls);
  ~DisplaySystem() override;

  // --- building the machine ---
  // Adds an adapter with `sources` sources; answers its index.
  std::size_t add_adapter(facade::Luid luid, std::uint32_t sources = 4);
  // Adds an indirect display adapter with `sources` sources, rendered by the first adapter that
  // DXGI lists until `set_render_adapter` says otherwise; answers its index.
  std::size_t add_indirect_adapter(facade::Luid luid, std::uint32_t sources);
  // The adapter whose outputs list the indirect adapter's from now on; false when `indirect` is no
  // indirect adapter or `render` no adapter that DXGI lists.
  bool set_render_adapter(facade::Luid indirect, facade::Luid render);
  // Plugs a monitor into a new target of the adapter; answers the target id.
  std::uint32_t add_monitor(std::size_t adapter, std::uint32_t target_id, MonitorSpec monitor);
  // Turns the target on at the source, at its registry mode, with the source's origin at `origin`.
  void activate(std::size_t adapter, std::uint32_t target_id, std::uint32_t source,
                facade::PointL origin);
  // Lists an output on the source that DXGI reports as not attached to the desktop.
  void add_detached_output(std::size_t adapter, std::uint32_t source);
  // Gives a source another GDI name (for ids without a display number).
  void rename_source(std::size_t adapter, std::uint32_t source, std::u16string gdi_name);

  // --- virtual monitors (the driver's side) ---
  // Announces a virtual monitor on the adapter with this LUID after `delay`; answers its target
  // id, or none when no adapter has the LUID.
  std::optional<std::uint32_t> plug_virtual(facade::Luid adapter, std::uint32_t target_id,
                                            MonitorSpec monitor, std::chrono::nanoseconds delay);
  void unplug(std::uint32_t target_id);
  void set_new_monitor_placement(NewMonitorPlacement placement);
  // The size Windows first gives a new virtual monitor, instead of its requested one.
  void set_new_monitor_size(std::optional<std::pair<std::uint32_t, std::uint32_t>> size);
  // Called after every call that may have changed a mode, a position or the set of displays,
  // outside the system's lock (a duplication's wait ends there). Set before the system is used.
  void set_layout_listener(std::function<void()> listener);

  // --- looking at the state ---
  // The current mode of the active source with this GDI name.
  [[nodiscard]] std::optional<facade::DevMode> current_mode(std::u16string_view gdi_name);
  [[nodiscard]] std::optional<facade::PointL> origin(std::u16string_view gdi_name);
  // The GDI names of the sources that show this target, in path order.
  [[nodiscard]] std::vector<std::u16string> sources_of(std::uint32_t target_id);

  // --- facade::DisplayApi ---
  [[nodiscard]] std::unique_ptr<facade::DxgiFactory> create_dxgi_factory1() override;
  [[nodiscard]] std::optional<facade::Dpi> get_dpi_for_monitor(facade::MonitorHandle monitor) override;
  [[nodiscard]] std::optional<facade::DevMode> enum_display_settings(std::u16string_view device,
                                                                     std::uint32_t index) override;
  std::int32_t change_display_settings_ex(std::u16string_view device,
                                          const facade::DevMode* mode) override;

  // --- facade::DisplayConfigApi ---
  [[nodiscard]] std::optional<facade::BufferSizes> get_display_config_buffer_sizes(
      std::uint32_t flags) override;
  [[nodiscard]] std::optional<facade::DisplayConfig> query_display_config(
      std::uint32_t flags, facade::BufferSizes capacity) override;
  [[nodiscard]] std::optional<facade::DeviceName> get_source_name(facade::Luid adapter,
                                                                  std::uint32_t source_id) override;
  [[nodiscard]] std::optional<std::array<char16_t, 128>> get_target_device_path(
      facade::Luid adapter, std::uint32_t target_id) override;
  std::int32_t set_display_config(std::span<const facade::PathInfo> paths,
                                  std::span<const facade::ModeInfo> modes,
                                  std::uint32_t flags) override;

  // The outputs DXGI lists for the adapter at `dxgi_index` of its enumeration, for the factory
  // objects: the adapter's own, then those of the indirect adapters it renders.
  struct OutputRecord {
    facade::OutputDesc desc;
  };
  [[nodiscard]] std::optional<std::vector<OutputRecord>> outputs_of(std::uint32_t dxgi_index);
  // The LUID of the adapter at `dxgi_index` of DXGI's enumeration.
  [[nodiscard]] std::optional<facade::Luid> enumerated_luid(std::uint32_t dxgi_index);
  [[nodiscard]] CallLog& calls() { return calls_; }

 private:
  struct Target {
    std::uint32_t id = 0;
    MonitorSpec monitor;
    bool available = true;
    bool is_virtual = false;
    std::optional<vexa::Instant> appears_at;  // announced later by the driver
    NewMonitorPlacement placement = NewMonitorPlacement::OwnDesktop;
  };
  struct Adapter {
    facade::Luid luid;
    std::uint32_t source_count = 0;
    std::vector<Target> targets;
    std::vector<std::uint32_t> detached_sources;
    std::map<std::uint32_t, std::u16string> names;  // renamed sources
    bool indirect = false;               // DXGI lists no adapter for it
    std::optional<facade::Luid> render;  // an indirect adapter's chosen render adapter
  };
  struct ActivePath {
    std::size_t adapter = 0;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
  };
  struct SourceState {
    facade::DevMode mode;
    facade::PointL position;
  };
  using SourceKey = std::pair<std::size_t, std::uint32_t>;

  void settle();  // announces the virtual monitors whose time has come
  [[nodiscard]] facade::DisplayConfig build_config(std::uint32_t flags) const;
  [[nodiscard]] std::u16string gdi_name(std::size_t adapter, std::uint32_t source) const;
  [[nodiscard]] std::optional<SourceKey> find_source(std::u16string_view gdi_name) const;
  [[nodiscard]] Target* find_target(std::size_t adapter, std::uint32_t id);
  [[nodiscard]] const Target* find_target(std::size_t adapter, std::uint32_t id) const;
  [[nodiscard]] std::optional<std::size_t> adapter_index(facade::Luid luid) const;
  // The adapter at `dxgi_index` of DXGI's enumeration, which skips the indirect adapters.
  [[nodiscard]] std::optional<std::size_t> dxgi_adapter(std::uint32_t dxgi_index) const;
  // The adapter whose outputs list the indirect adapter's; none while DXGI lists no adapter.
  [[nodiscard]] std::optional<std::size_t> render_of(std::size_t indirect) const;
  void list_outputs(std::size_t adapter, std::vector<OutputRecord>& outputs) const;
  [[nodiscard]] std::optional<std::uint32_t> free_source(std::size_t adapter) const;
  [[nodiscard]] std::int32_t right_edge() const;
  // True when an earlier active path has the same source: this path shows a copy.
  [[nodiscard]] bool copies_earlier(std::size_t path_index) const;
  // True when an earlier active path of another adapter has a source at the same origin: this
  // path shows a copy across adapters.
  [[nodiscard]] bool clones_earlier(std::size_t path_index) const;
  void place_on_own_source(std::size_t adapter, Target& target);
  void clone_primary(std::size_t adapter, Target& target);
  void drop_unused_sources();
  std::int32_t extend();
  std::int32_t apply_supplied(std::span<const facade::PathInfo> paths,
                              std::span<const facade::ModeInfo> modes);

  // Tells the layout listener once the lock taken after it is released.
  struct LayoutNotice {
    ~LayoutNotice() {
      if (system.layout_listener_) system.layout_listener_();
    }
    DisplaySystem& system;
  };

  vexa::Clock& clock_;
  CallLog& calls_;
  std::function<void()> layout_listener_;
  mutable std::mutex mutex_;
  std::vector<Adapter> adapters_;
  std::vector<ActivePath> active_;
  std::map<SourceKey, SourceState> sources_;
  NewMonitorPlacement new_placement_ = NewMonitorPlacement::OwnDesktop;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> new_size_;
};

// Which adapter index a DXGI adapter object of an emulated display system stands for, and the
// description of an output object and the LUID of the adapter that listed it; none for objects of
// another origin. The emulated GPU uses them to make devices and duplications on the objects the
// display system handed out.
[[nodiscard]] std::optional<std::uint32_t> emulated_adapter_index(const facade::DxgiAdapter& adapter);
[[nodiscard]] std::optional<facade::OutputDesc> emulated_output_desc(
    const facade::DxgiOutputPort& output);
[[nodiscard]] std::optional<facade::Luid> emulated_output_adapter(
    const facade::DxgiOutputPort& output);

}  // namespace vexa_os::emulated
