#pragma once

#include <filesystem>
#include <optional>

#include "vexa_render/monitors/saved_space.h"

// "espacio.json" on disk.
namespace vexaro::monitors {

// The saved layout; the defaults when there is no path, no file, or a file that must be ignored.
[[nodiscard]] vexa_render::monitors::SavedSpace load_saved_space(
    const std::optional<std::filesystem::path>& file);
// Writes through the sibling ".tmp" file; a failure leaves the old file and is not reported.
void save_space(const std::optional<std::filesystem::path>& file,
                const vexa_render::monitors::SavedSpace& space);

}  // namespace vexaro::monitors
