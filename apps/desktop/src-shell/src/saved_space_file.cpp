/*
 * Loads and saves the monitor workspace's saved space. With no path, an unreadable file or text
 * that does not parse, loading gives the model's default space; saving without a path does
 * nothing.
 */
#include "saved_space_file.h"

#include "vexa/base/atomic_file.h"

namespace vexaro::monitors {

namespace model = vexa_render::monitors;

model::SavedSpace load_saved_space(const std::optional<std::filesystem::path>& file) {
  if (!file) return model::default_space();
  const auto text = vexa::read_file(*file);
  if (!text) return model::default_space();
  return model::parse_saved_space(*text).value_or(model::default_space());
}

void save_space(const std::optional<std::filesystem::path>& file, const model::SavedSpace& space) {
  if (!file) return;
  (void)vexa::write_file_atomic(*file, model::saved_space_text(space));
}

}  // namespace vexaro::monitors
