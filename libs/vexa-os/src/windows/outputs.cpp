#include "windows/outputs.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "windows/numeric.h"
#include "windows/vdisplay/vda_channel.h"
#include "windows/wide_text.h"

namespace vexa_os::windows {
namespace {

constexpr std::string_view kDisplayPrefix = R"(\\.\DISPLAY)";

// The number after the prefix: one leading plus sign, then decimal digits only, at most
// 4294967295.
std::optional<std::uint32_t> parse_display_number(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::uint32_t saturate_span(std::int32_t low, std::int32_t high) {
  const std::int64_t span = std::int64_t{high} - low;
  return span > 0 ? static_cast<std::uint32_t>(span) : 0;
}

}  // namespace

std::u16string_view DxgiOutput::name() const { return cut_at_nul(device_name); }

std::uint32_t display_id(std::u16string_view device_name, std::uint32_t adapter_index,
                         std::uint32_t output_index) {
  const std::string text = utf16_to_utf8(cut_at_nul(device_name));
  if (text.size() > kDisplayPrefix.size() && text.starts_with(kDisplayPrefix)) {
    const auto number = parse_display_number(std::string_view(text).substr(kDisplayPrefix.size()));
    if (number && *number >= 1 && *number <= 65535) return *number;
  }
  return fallback_display_id(adapter_index, output_index);
}

std::vector<DxgiOutput> enumerate_outputs(facade::DisplayApi& display) {
  std::vector<DxgiOutput> outputs;
  const auto factory = display.create_dxgi_factory1();
  if (!factory) return outputs;
  for (std::uint32_t a = 0;; ++a) {
    const auto adapter = factory->enum_adapters1(a);
    if (!adapter) break;
    for (std::uint32_t o = 0;; ++o) {
      const auto output = adapter->enum_outputs(o);
      if (!output) break;
      const auto desc = output->get_desc();
      if (!desc || !desc->attached_to_desktop) continue;
      const auto dpi = display.get_dpi_for_monitor(desc->monitor);
      const float scale = dpi && dpi->x != 0 ? static_cast<float>(dpi->x) / 96.0f : 1.0f;
      const auto& r = desc->desktop_coordinates;
      outputs.push_back(DxgiOutput{
          .device_name = desc->device_name,
          .id = display_id(cut_at_nul(desc->device_name), a, o),
          .adapter_index = a,
          .output_index = o,
          .x = r.left,
          .y = r.top,
          .width = saturate_span(r.left, r.right),
          .height = saturate_span(r.top, r.bottom),
          .scale = scale,
      });
    }
  }
  return outputs;
}

const DxgiOutput* find_output(const std::vector<DxgiOutput>& outputs, std::uint32_t id) {
  const auto it = std::find_if(outputs.begin(), outputs.end(),
                               [id](const DxgiOutput& o) { return o.id == id; });
  return it == outputs.end() ? nullptr : &*it;
}

const DxgiOutput* primary_output(const std::vector<DxgiOutput>& outputs) {
  const auto it = std::find_if(outputs.begin(), outputs.end(),
                               [](const DxgiOutput& o) { return o.x == 0 && o.y == 0; });
  return it == outputs.end() ? nullptr : &*it;
}

std::vector<DisplayInfo> displays(facade::DisplayApi& display, vdisplay::VdaChannel& vda) {
  std::vector<DisplayInfo> result;
  const auto outputs = enumerate_outputs(display);
  std::size_t position = 0;
  for (const auto& output : outputs) {
    ++position;
    // One lookup gives both the name and the kind, so a monitor removed meanwhile cannot come
    // out with its own name and kind 0.
    const auto own_name = vda.virtual_monitor_name(output.name());
    std::uint16_t refresh = 60;
    if (const auto mode = display.enum_display_settings(output.name(),
                                                        facade::kEnumCurrentSettings);
        mode && mode->display_frequency >= 2) {
      refresh = static_cast<std::uint16_t>(mode->display_frequency);
    }
    result.push_back(DisplayInfo{
        .id = output.id,
        .name = own_name ? *own_name : fmt::format("Display {}", position),
        .width = output.width,
        .height = output.height,
        .refresh_hz = refresh,
        .kind = static_cast<std::uint8_t>(own_name ? 1 : 0),
        .primary = output.x == 0 && output.y == 0,
        .x = output.x,
        .y = output.y,
        .logical_width = round_to_u32(static_cast<float>(output.width) / output.scale),
        .logical_height = round_to_u32(static_cast<float>(output.height) / output.scale),
    });
  }
  return result;
}

std::uint64_t count_physical_displays(facade::DisplayApi& display, vdisplay::VdaChannel& vda) {
  const auto outputs = enumerate_outputs(display);
  return static_cast<std::uint64_t>(std::count_if(
      outputs.begin(), outputs.end(),
      [&](const DxgiOutput& o) { return !vda.virtual_monitor_name(o.name()).has_value(); }));
}

}  // namespace vexa_os::windows
