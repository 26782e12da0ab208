/*
 * Keeps the user's settings. It parses and writes the settings file's JSON, reads one-key changes
 * sent by the page, and holds the record in a locked Store. load_settings gives Store its first
 * value. Each change then edits the record under the lock, writes the pretty text through the
 * writer and returns a copy, which emit_settings sends to all windows in compact form. to_json and
 * parse_settings use the same keys, so a saved file reads back as an equal Settings.
 */
#include "settings/settings.h"

#include "core/context.h"
#include "core/events.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/env.h"
#include "vexa/base/json.h"

namespace vexaro::settings {
namespace {

using vexa::json::Json;

// Tag for the log lines of read_stored and keep_damaged.
constexpr std::string_view kLogTarget = "vexa_app_lib::settings";

// Every value but Screen writes as "space"; anchor_from reverses this and gives none for any other
// text.
const char* anchor_name(Anchor anchor) { return anchor == Anchor::Screen ? "screen" : "space"; }

std::optional<Anchor> anchor_from(std::string_view text) {
  if (text == "screen") return Anchor::Screen;
  if (text == "space") return Anchor::Space;
  return std::nullopt;
}

Json to_json(const Settings& s) {
  Json restore = Json::object();
  restore["universalControl"] = s.restore.universal_control;
  // An unset size writes as null, which read_restore turns back into an unset size, so the field
  // round-trips.
  restore["screenSize"] = s.restore.screen_size ? vexa::json::from_f32(*s.restore.screen_size)
                                                : Json(nullptr);
  Json out = Json::object();
  out["menuBar"] = s.menu_bar;
  out["autoOpen"] = s.auto_open;
  out["follow"] = s.follow;
  out["anchor"] = s.anchor ? Json(anchor_name(*s.anchor)) : Json(nullptr);
  out["remote"] = s.remote;
  out["pauseUniversalControl"] = s.pause_universal_control;
  out["restore"] = std::move(restore);
  out["pcvrPhone"] = s.pcvr_phone ? Json(*s.pcvr_phone) : Json(nullptr);
  out["pcvrGranted"] = s.pcvr_granted;
  return out;
}

// Fills only the keys that are present and ignores unknown ones. A non-object, or a known key with
// the wrong type, returns false, and that rejects the whole file.
bool read_restore(const Json& value, Restore& restore) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (key == "universalControl") {
      if (!item.is_boolean()) return false;
      restore.universal_control = item.get<bool>();
    } else if (key == "screenSize") {
      if (item.is_null()) {
        restore.screen_size.reset();
      } else if (item.is_number()) {
        restore.screen_size = static_cast<float>(item.get<double>());
      } else {
        return false;
      }
    }
  }
  return true;
}

bool read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

}  // namespace

// Starts from the defaults, so a missing key keeps its default and an unknown key is skipped. Any
// known key with the wrong type, such as {"follow":1}, gives none for the whole text.
std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = vexa::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Settings s;
  for (const auto& [key, value] : parsed->items()) {
    bool ok = true;
    if (key == "menuBar") {
      ok = read_bool(value, s.menu_bar);
    } else if (key == "autoOpen") {
      ok = read_bool(value, s.auto_open);
    } else if (key == "follow") {
      ok = read_bool(value, s.follow);
    } else if (key == "anchor") {
      if (value.is_null()) {
        s.anchor.reset();
      } else {
        // The assignment is the test: unknown text such as "left" stores none in the anchor and
        // leaves ok false.
        ok = value.is_string() && (s.anchor = anchor_from(value.get_ref<const std::string&>()));
      }
    } else if (key == "remote") {
      ok = read_bool(value, s.remote);
    } else if (key == "pauseUniversalControl") {
      ok = read_bool(value, s.pause_universal_control);
    } else if (key == "restore") {
      ok = read_restore(value, s.restore);
    } else if (key == "pcvrPhone") {
      if (value.is_null()) {
        s.pcvr_phone.reset();
      } else {
        ok = value.is_string();
        if (ok) s.pcvr_phone = value.get<std::string>();
      }
    } else if (key == "pcvrGranted") {
      // Rebuilds the list from scratch. A non-array or any non-string item rejects the file, and
      // the loop's first check stops before any item of a non-array is read.
      ok = value.is_array();
      s.pcvr_granted.clear();
      for (const auto& item : value) {
        if (!ok || !item.is_string()) {
          ok = false;
          break;
        }
        s.pcvr_granted.push_back(item.get<std::string>());
      }
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

Settings load_settings(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  auto text = vexa::read_stored(*file, kLogTarget);
  if (!text) return {};
  auto settings = parse_settings(*text);
  if (!settings) {
    // A file that reads but does not parse goes to keep_damaged with this reason, and the defaults
    // take its place.
    vexa::keep_damaged(*file, "no son ajustes válidos", kLogTarget);
    return {};
  }
  return std::move(*settings);
}

std::string settings_file_text(const Settings& settings) {
  return vexa::json::pretty(to_json(settings));
}

std::string serialize_settings(const Settings& settings) {
  return vexa::json::compact(to_json(settings));
}

// Takes exactly one of the six keys the page may set per object. {"follow":true} gives
// Follow{true}, while {"follow":1} fails with "invalid type: 1, expected a boolean".
vexa::Result<Setting> deserialize_setting(std::string_view json_text) {
  auto parsed = vexa::json::parse_strict(json_text);
  if (!parsed) return vexa::fail_text(parsed.error());
  const Json& value = *parsed;
  if (!value.is_object() || value.size() != 1)
    return vexa::fail("invalid type: expected an object with exactly one setting");
  const auto entry = value.begin();
  const std::string& key = entry.key();
  const Json& item = entry.value();
  const auto expect_bool = [&]() -> vexa::Result<bool> {
    if (!item.is_boolean()) return vexa::fail("invalid type: {}, expected a boolean", item.dump());
    return item.get<bool>();
  };
  // Anchor is the one key with a string value, so it is handled before the boolean table.
  if (key == "anchor") {
    if (item.is_string())
      if (auto anchor = anchor_from(item.get_ref<const std::string&>()))
        return SetAnchor{*anchor};
    return vexa::fail("unknown variant {}, expected `screen` or `space`", item.dump());
  }
  // The key picks a constructor before the value is checked, so an unknown key, such as "restore",
  // reports the unknown variant rather than a type error.
  const auto make = [&]() -> std::optional<Setting(*)(bool)> {
    if (key == "menuBar") return [](bool v) -> Setting { return MenuBar{v}; };
    if (key == "autoOpen") return [](bool v) -> Setting { return AutoOpen{v}; };
    if (key == "follow") return [](bool v) -> Setting { return Follow{v}; };
    if (key == "remote") return [](bool v) -> Setting { return RemoteOn{v}; };
    if (key == "pauseUniversalControl")
      return [](bool v) -> Setting { return PauseUniversalControl{v}; };
    return std::nullopt;
  }();
  if (make) {
    auto flag = expect_bool();
    if (!flag) return vexa::fail_text(flag.error());
    return (*make)(*flag);
  }
  return vexa::fail(
      "unknown variant `{}`, expected one of `menuBar`, `autoOpen`, `follow`, `anchor`, "
      "`remote`, `pauseUniversalControl`",
      key);
}

// Only fields the page can set change; restore and the PC VR fields stay. The final else takes the
// last alternative, so a new alternative needs its own branch.
void apply(Settings& settings, const Setting& setting) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, MenuBar>) settings.menu_bar = s.value;
        else if constexpr (std::is_same_v<T, AutoOpen>) settings.auto_open = s.value;
        else if constexpr (std::is_same_v<T, Follow>) settings.follow = s.value;
        else if constexpr (std::is_same_v<T, SetAnchor>) settings.anchor = s.value;
        else if constexpr (std::is_same_v<T, RemoteOn>) settings.remote = s.value;
        else settings.pause_universal_control = s.value;
      },
      setting);
}

// None when the roaming folder is unavailable; config_file_path then gives none too, and loading
// through it gives the defaults while saving does nothing.
std::optional<std::filesystem::path> app_data_dir() {
  auto roaming = vexa::env::roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / kAppIdentifier;
}

std::optional<std::filesystem::path> config_file_path(std::string_view file_name) {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / file_name;
}

Store::Store(Settings initial, std::optional<std::filesystem::path> file, FileWriter writer)
    : settings_(std::move(initial)), file_(std::move(file)), writer_(std::move(writer)) {
  // An empty writer is replaced by an atomic write, so save_locked can always call writer_.
  if (!writer_) {
    writer_ = [](const std::filesystem::path& path, std::string_view bytes) {
      return vexa::write_file_atomic(path, bytes);
    };
  }
}

Settings Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// `edit` runs while the non-recursive lock is held, so it must not call snapshot or change on this
// store.
Settings Store::change(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(settings_);
  save_locked();
  return settings_;
}

void Store::save_locked() const {
  if (!file_) return;
  // A failed save is not reported: the record keeps the change and the page still hears of it.
  (void)writer_(*file_, settings_file_text(settings_));
}

Settings settings_snapshot(webshell::App& app) { return app.state<Store>().snapshot(); }

vexa::Status emit_settings(webshell::App& app, Settings settings) {
  return app.emit_all(events::kSettings, serialize_settings(settings));
}

}  // namespace vexaro::settings
