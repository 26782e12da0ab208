/*
 * Reads and writes the saved monitor space as JSON: a root object holding a "monitors" list, a
 * "screen" list and a "guideDone" flag. Parsing goes from parse_saved_space through read_list and
 * read_monitor down to read_u32 and read_pair, and any bad value at any level makes the whole
 * parse return nullopt rather than a partial space. Writing mirrors this through list_json and
 * pair_json. Defaults come from default_monitors, which gives three 1280x720 entries with their
 * key left at its default.
 */
#include "vexa_render/monitors/saved_space.h"

#include <limits>

#include "vexa/base/json.h"

namespace vexa_render::monitors {
namespace {

using vexa::json::Json;

// An integer written without fraction or exponent, from 0 to 4294967295.
std::optional<std::uint32_t> read_u32(const Json& value) {
  // Fractional and exponent forms fail here, so 1.0 is refused even though its value is whole.
  if (!value.is_number_integer()) return std::nullopt;
  // Large positive values are read as unsigned so that values above the int64 range are still
  // checked, not wrapped.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  const auto number = value.get<std::int64_t>();
  // Negative numbers fail here, so -1 gives nullopt rather than 4294967295.
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Null is absent; otherwise exactly two numbers that fit an f32.
bool read_pair(const Json& value, std::optional<FloatPair>& out) {
  // A null pair clears any earlier value, so "pos": null leaves the monitor with no position.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_array() || value.size() != 2) return false;
  float parts[2];
  std::size_t i = 0;
  for (const auto& entry : value.items()) {
    const Json& item = entry.value();
    if (!item.is_number()) return false;
    const double number = item.get<double>();
    // A number outside the float range fails the parse instead of becoming an infinity after the
    // cast.
    if (number > std::numeric_limits<float>::max() || number < -std::numeric_limits<float>::max())
      return false;
    parts[i++] = static_cast<float>(number);
  }
  out = FloatPair{parts[0], parts[1]};
  return true;
}

std::optional<SavedMonitor> read_monitor(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  SavedMonitor monitor;
  bool has_width = false;
  bool has_height = false;
  // Unknown members are skipped. A missing "key", "pos" or "size" keeps the SavedMonitor default,
  // but width and height must both appear.
  for (const auto& [name, value] : object.items()) {
    bool ok = true;
    if (name == "width" || name == "height" || name == "key") {
      const auto number = read_u32(value);
      ok = number.has_value();
      if (ok && name == "width") {
        monitor.width = *number;
        has_width = true;
      } else if (ok && name == "height") {
        monitor.height = *number;
        has_height = true;
      } else if (ok) {
        monitor.key = *number;
      }
    } else if (name == "pos") {
      ok = read_pair(value, monitor.pos);
    } else if (name == "size") {
      ok = read_pair(value, monitor.size);
    }
    // One bad member rejects the whole monitor, and read_list then rejects the whole list.
    if (!ok) return std::nullopt;
  }
  if (!has_width || !has_height) return std::nullopt;
  return monitor;
}

std::optional<std::vector<SavedMonitor>> read_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SavedMonitor> list;
  for (const auto& entry : value.items()) {
    auto monitor = read_monitor(entry.value());
    if (!monitor) return std::nullopt;
    list.push_back(*monitor);
  }
  return list;
}

Json pair_json(const std::optional<FloatPair>& pair) {
  // An absent pair is written as null, which read_pair reads back as absent.
  if (!pair) return nullptr;
  return Json::array({vexa::json::from_f32(pair->first), vexa::json::from_f32(pair->second)});
}

Json list_json(const std::vector<SavedMonitor>& list) {
  Json out = Json::array();
  for (const SavedMonitor& monitor : list) {
    Json item = Json::object();
    item["width"] = monitor.width;
    item["height"] = monitor.height;
    item["pos"] = pair_json(monitor.pos);
    item["size"] = pair_json(monitor.size);
    item["key"] = monitor.key;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::vector<SavedMonitor> default_monitors() {
  // Key is not set here, so all three entries share the default key.
  return std::vector<SavedMonitor>(3, SavedMonitor{.width = 1280, .height = 720});
}

SavedSpace default_space() {
  return SavedSpace{default_monitors(), default_monitors(), false};
}

std::optional<SavedSpace> parse_saved_space(std::string_view text) {
  const auto parsed = vexa::json::parse_strict(text);
  // Input that is not strict JSON fails, and so does JSON whose root is not an object.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  SavedSpace space;
  // A missing "screen" member leaves three default monitors, while a missing "monitors" member
  // fails the parse below.
  space.screen = default_monitors();
  bool has_monitors = false;
  for (const auto& [name, value] : parsed->items()) {
    if (name == "monitors" || name == "screen") {
      auto list = read_list(value);
      if (!list) return std::nullopt;
      (name == "monitors" ? space.monitors : space.screen) = std::move(*list);
      has_monitors = has_monitors || name == "monitors";
    } else if (name == "guideDone") {
      if (!value.is_boolean()) return std::nullopt;
      space.guide_done = value.get<bool>();
    }
  }
  if (!has_monitors) return std::nullopt;
  return space;
}

std::string saved_space_text(const SavedSpace& space) {
  Json root = Json::object();
  root["monitors"] = list_json(space.monitors);
  root["screen"] = list_json(space.screen);
  root["guideDone"] = space.guide_done;
  // All members are written, including null pos and size, so the output always has both lists and
  // the flag.
  return vexa::json::pretty(root);
}

}  // namespace vexa_render::monitors
