/*
 * Reads and writes the motion-capture settings file as JSON. Parsing walks the top-level object
 * and each camera entry, and a throw of Refused inside any helper turns the whole text into
 * "none". Writing builds the same shape back and refuses non-finite floats. MocapFile puts one
 * mutex around every load, save and read-modify-write. Before a write, it sets aside an existing
 * file that no longer parses, and it writes only when that step succeeds.
 */
#include "mocap/file.h"

#include <cmath>
#include <limits>

#include "vexa/base/json.h"
#include "vexa/base/log.h"

namespace vexaro::mocap {
namespace {

using vexa::json::Json;

constexpr std::string_view kTarget = "vexa_app_lib::mocap";

// Thrown inside parsing only; the file then reads as empty.
struct Refused {};

// The f32 nearest to the number; a number that would round to infinity is out of range.
float f32_of(const Json& value) {
  if (!value.is_number()) throw Refused{};
  const double wide = value.get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half the gap between the largest float and the next power of two.
  constexpr double kHalfUlpAtMax = 0x1p103;
  // Values from kMax up to, but not including, kMax + 2^103 round down to kMax. The tie at exactly
  // kMax + 2^103 rounds to infinity, so it is refused by `>=`.
  if (!std::isfinite(wide) || std::fabs(wide) >= kMax + kHalfUlpAtMax) throw Refused{};
  // For example, kMax + 2^102 is clamped to kMax with its sign kept.
  if (std::fabs(wide) > kMax) return static_cast<float>(std::copysign(kMax, wide));
  return static_cast<float>(wide);
}

template <class T>
T unsigned_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Only values the JSON holds as unsigned integers pass. A negative number, or 300 for a
    // uint8_t, throws.
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  }
  throw Refused{};
}

// An array of exactly `n` elements.
const Json& array_of(const Json& value, std::size_t n) {
  if (!value.is_array() || value.size() != n) throw Refused{};
  return value;
}

SavedCamera camera_of(const Json& entry) {
  if (!entry.is_object()) throw Refused{};
  SavedCamera camera;
  for (const auto& [key, value] : entry.items()) {
    if (key == "colors") {
      // A null field leaves the optional empty. A missing key also leaves exposure and gain at 0.
      if (value.is_null()) continue;
      if (!value.is_array()) throw Refused{};
      std::vector<std::array<float, 6>> rows;
      // The number of rows is not checked on reading; only each row's length of six is.
      for (const auto& row : value) {
        const auto& six = array_of(row, 6);
        std::array<float, 6> out{};
        for (std::size_t i = 0; i < 6; ++i) out[i] = f32_of(six[i]);
        rows.push_back(out);
      }
      camera.colors = std::move(rows);
    } else if (key == "exposure") {
      camera.exposure = unsigned_of<std::uint8_t>(value);
    } else if (key == "gain") {
      camera.gain = unsigned_of<std::uint8_t>(value);
    } else if (key == "focal") {
      if (value.is_null()) continue;
      const auto& three = array_of(value, 3);
      camera.focal = SavedFocal{f32_of(three[0]), unsigned_of<std::uint32_t>(three[1]),
                                unsigned_of<std::uint32_t>(three[2])};
    } else if (key == "tilt") {
      if (value.is_null()) continue;
      const auto& two = array_of(value, 2);
      camera.tilt = std::array<float, 2>{f32_of(two[0]), f32_of(two[1])};
    }
  }
  return camera;
}

Json f32_json(float value) {
  // A NaN or an infinity aborts the whole text, through the catch in mocap_file_text.
  if (!std::isfinite(value)) throw Refused{};
  return vexa::json::from_f32(value);
}

Json camera_json(const SavedCamera& camera) {
  Json out = Json::object();
  if (camera.colors) {
    out["colors"] = Json::array();
    for (const auto& row : *camera.colors) {
      Json line = Json::array();
      for (float value : row) line.push_back(f32_json(value));
      out["colors"].push_back(std::move(line));
    }
  } else {
    out["colors"] = nullptr;
  }
  out["exposure"] = camera.exposure;
  out["gain"] = camera.gain;
  out["focal"] =
      camera.focal
          ? Json::array({f32_json(camera.focal->focal), camera.focal->width, camera.focal->height})
          : Json(nullptr);
  out["tilt"] = camera.tilt
                    ? Json::array({f32_json((*camera.tilt)[0]), f32_json((*camera.tilt)[1])})
                    : Json(nullptr);
  return out;
}

}  // namespace

std::optional<Saved> parse_mocap_file(std::string_view text) {
  const auto parsed = vexa::json::parse_strict(text);
  // Text that is not valid JSON, or that is not an object, is refused without reaching the try
  // block.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  try {
    Saved saved;
    for (const auto& [key, value] : parsed->items()) {
      if (key == "camera") {
        if (value.is_string()) {
          saved.camera = value.get<std::string>();
        } else if (!value.is_null()) {
          // A camera value that is neither a string nor null refuses the whole file.
          return std::nullopt;
        }
      } else if (key == "cameras") {
        if (!value.is_object()) return std::nullopt;
        for (const auto& [name, entry] : value.items())
          saved.cameras.emplace(name, camera_of(entry));
      }
    }
    return saved;
  } catch (const Refused&) {
    return std::nullopt;
  }
}

vexa::Result<std::string> mocap_file_text(const Saved& saved) {
  try {
    Json out = Json::object();
    out["camera"] = saved.camera ? Json(*saved.camera) : Json(nullptr);
    out["cameras"] = Json::object();
    for (const auto& [name, camera] : saved.cameras) out["cameras"][name] = camera_json(camera);
    return vexa::json::pretty(out);
  } catch (const Refused&) {
    return vexa::fail("mocap: un valor no finito no se puede guardar");
  }
}

MocapFile::MocapFile(std::optional<std::filesystem::path> path, vexa::RenameFn rename)
    : path_(std::move(path)), rename_(std::move(rename)) {}

Saved MocapFile::load() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

vexa::Status MocapFile::save(const Saved& saved) {
  std::lock_guard lock(mutex_);
  return save_locked(saved);
}

vexa::Status MocapFile::update(const std::function<void(Saved&)>& edit) {
  std::lock_guard lock(mutex_);
  Saved saved = load_locked();
  edit(saved);
  return save_locked(saved);
}

Saved MocapFile::load_locked() {
  // With no path, no readable text, or text that does not parse, the result is the empty record,
  // so load never fails.
  if (!path_) return {};
  const auto text = vexa::read_file(*path_);
  if (!text) return {};
  return parse_mocap_file(*text).value_or(Saved{});
}

vexa::Status MocapFile::keep_damaged_locked() {
  const auto text = vexa::read_file(*path_);
  // A missing or unreadable file, or one that parses, needs nothing set aside.
  if (!text || parse_mocap_file(*text)) return {};
  return vexa::keep_damaged(*path_, "no es un archivo de cámaras válido", kTarget);
}

vexa::Status MocapFile::save_locked(const Saved& saved) {
  if (!path_) return vexa::fail("mocap: no se encontró la carpeta de datos");
  auto text = mocap_file_text(saved);
  if (!text) return vexa::fail_text(text.error());
  // A damaged file that cannot be set aside blocks the write, so its text is never lost to an
  // overwrite.
  if (auto kept = keep_damaged_locked(); !kept) return kept;
  // A caller-supplied rename becomes the atomic write's last step; otherwise the library's default
  // is used.
  if (rename_) return vexa::write_file_atomic(*path_, *text, vexa::FileMode::Normal, rename_);
  return vexa::write_file_atomic(*path_, *text);
}

}  // namespace vexaro::mocap
