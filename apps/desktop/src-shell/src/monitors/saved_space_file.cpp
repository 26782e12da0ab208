/*
 * Reads and writes the saved monitor layout file; every read failure falls back to the model's
 * default space, and a failed write is not reported to the caller.
 */
#include "monitors/saved_space_file.h"

#include "vexa/base/atomic_file.h"

namespace vexaro::monitors {

namespace model = vexa_render::monitors;

model::SavedSpace load_saved_space(const std::optional<std::filesystem::path>& file) {
  if (!file) return model::default_space();
  constexpr std::string_view kLogTarget = "vexa_app_lib::monitors_windows";
  const auto text = vexa::read_stored(*file, kLogTarget);
  if (!text) return model::default_space();
  auto space = model::parse_saved_space(*text);
  // A file that was read but does not parse is set aside by keep_damaged before the defaults are
  // returned.
  if (!space) {
    vexa::keep_damaged(*file, "no es un juego de monitores válido", kLogTarget);
    return model::default_space();
  }
  return std::move(*space);
}

void save_space(const std::optional<std::filesystem::path>& file, const model::SavedSpace& space) {
  if (!file) return;
  (void)vexa::write_file_atomic(*file, model::saved_space_text(space));
}

}  // namespace vexaro::monitors
