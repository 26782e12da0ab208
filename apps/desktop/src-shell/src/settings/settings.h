#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexa/base/result.h"
#include "webshell/app.h"

// The user's settings, kept in `Store` and mirrored in "workspace.json".
namespace vexaro::settings {

enum class Anchor : std::uint8_t { Screen = 0, Space = 1 };

struct Restore {
  bool universal_control = false;
  std::optional<float> screen_size;
  bool operator==(const Restore&) const = default;
};

struct Settings {
  bool menu_bar = true;
  bool auto_open = true;
  bool follow = false;
  std::optional<Anchor> anchor;
  bool remote = false;
  bool pause_universal_control = true;
  Restore restore;
  std::optional<std::string> pcvr_phone;
  std::vector<std::string> pcvr_granted;
  bool operator==(const Settings&) const = default;
};

// The one-key argument of `set_setting`.
struct MenuBar { bool value; };
struct AutoOpen { bool value; };
struct Follow { bool value; };
struct SetAnchor { Anchor value; };
struct RemoteOn { bool value; };
struct PauseUniversalControl { bool value; };
using Setting = std::variant<MenuBar, AutoOpen, Follow, SetAnchor, RemoteOn, PauseUniversalControl>;

// Reads "workspace.json" text; none when the file must be rejected as a whole.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);
// Missing file, unreadable, not UTF-8 or rejected: the defaults.
[[nodiscard]] Settings load_settings(const std::optional<std::filesystem::path>& file);
// The file's pretty form and the compact form the page gets.
[[nodiscard]] std::string settings_file_text(const Settings& settings);
[[nodiscard]] std::string serialize_settings(const Settings& settings);
// Reads the `setting` argument; the error is the JSON reader's reason.
[[nodiscard]] vexa::Result<Setting> deserialize_setting(std::string_view json_text);
void apply(Settings& settings, const Setting& setting);

// The application's folder in the roaming application-data folder, and a file in it.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();
[[nodiscard]] std::optional<std::filesystem::path> config_file_path(std::string_view file_name);

// Writes a settings file; the product writes through the sibling ".tmp" file.
using FileWriter = std::function<vexa::Status(const std::filesystem::path&, std::string_view)>;

// The settings record behind its lock. Thread: any (internally locked); the lock is also held
// while "workspace.json" is written, so writes never interleave.
class Store {
 public:
  Store(Settings initial, std::optional<std::filesystem::path> file, FileWriter writer = {});

  [[nodiscard]] Settings snapshot() const;
  // Changes the record under the lock, saves it still holding the lock, and returns a copy.
  Settings change(const std::function<void(Settings&)>& edit);

 private:
  void save_locked() const;

  mutable std::mutex mutex_;
  Settings settings_;
  std::optional<std::filesystem::path> file_;
  FileWriter writer_;
};

[[nodiscard]] Settings settings_snapshot(webshell::App& app);
// Sends "vexa://settings" to all windows.
vexa::Status emit_settings(webshell::App& app, Settings settings);

}  // namespace vexaro::settings
