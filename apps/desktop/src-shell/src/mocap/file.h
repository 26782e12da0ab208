#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/atomic_file.h"
#include "vexa/base/result.h"

// "mocap.json": the chosen computer camera and what was learned for each camera.
namespace vexaro::mocap {

inline constexpr std::string_view kMocapFileName = "mocap.json";

struct SavedFocal {
  float focal = 0;
  std::uint32_t width = 0;  // the image the focal was measured at, pixels
  std::uint32_t height = 0;
  bool operator==(const SavedFocal&) const = default;
};

struct SavedCamera {
  // Colour thresholds, one row of six per light (six rows when the program writes them).
  std::optional<std::vector<std::array<float, 6>>> colors;
  std::uint8_t exposure = 0;
  std::uint8_t gain = 0;
  std::optional<SavedFocal> focal;
  std::optional<std::array<float, 2>> tilt;
  bool operator==(const SavedCamera&) const = default;
};

struct Saved {
  std::optional<std::string> camera;
  std::map<std::string, SavedCamera> cameras;  // by name, byte-wise
  bool operator==(const Saved&) const = default;
};

// The file's text read strictly; none for anything else than one such object (wrong type or
// length, number out of range, a repeated key, trailing text). Unknown keys are skipped.
[[nodiscard]] std::optional<Saved> parse_mocap_file(std::string_view text);
// Pretty JSON, keys in the record's order, floats in their shortest exact text. A float that is
// not finite has no JSON form and is refused.
[[nodiscard]] vexa::Result<std::string> mocap_file_text(const Saved& saved);

// The one way to "mocap.json": every read and write of the process goes through one object, so a
// read-change-write never interleaves with another. Thread: any (internally locked).
class MocapFile {
 public:
  // `path` none: the roaming folder is unknown; loads give the empty record, saves fail.
  explicit MocapFile(std::optional<std::filesystem::path> path, vexa::RenameFn rename = {});

  // Never fails: an unusable file reads as the empty record.
  [[nodiscard]] Saved load();
  vexa::Status save(const Saved& saved);
  // Load, `edit`, save, under one lock.
  vexa::Status update(const std::function<void(Saved&)>& edit);

  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  Saved load_locked();
  vexa::Status save_locked(const Saved& saved);
  // Sets a file that does not read aside as damaged before it is written over; a file that
  // cannot be set aside is not written over.
  vexa::Status keep_damaged_locked();

  const std::optional<std::filesystem::path> path_;
  const vexa::RenameFn rename_;
  std::mutex mutex_;
};

}  // namespace vexaro::mocap
