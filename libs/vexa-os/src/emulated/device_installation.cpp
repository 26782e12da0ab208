/*
 * Emulates the SetupAPI and process calls a driver installer makes, over a device tree kept as a
 * JSON file in the state directory. Every change reloads the file, edits the list and writes it
 * back under the mutex, so each call sees what earlier ones stored. A missing or damaged file
 * reads as a standard set of devices. Device information sets snapshot the tree when opened;
 * devices created in a set join the tree only when the class installer registers them. Each
 * emulated call first enters the call log, which can make it fail with a scripted error.
 */
#include "vexa_os/emulated/device_installation.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "emulated/system_messages.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/env.h"
#include "vexa/base/json.h"
#include "vexa_os/windows/command_line.h"
#include "windows/wide_text.h"

namespace vexa_os::emulated {
namespace {

using vexa::json::Json;

constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorNoSuchDevinst = 0xE000020B;
constexpr std::uint32_t kErrorNoCompatDrivers = 0xE0000228;
constexpr std::size_t kClassNameChars = 32;
constexpr std::string_view kSudoVdaId = "Root\\SudoMaker\\SudoVDA";

// Lower-cases ASCII only, so comparisons of ids and keys ignore case without depending on the
// locale; other bytes, UTF-8 included, pass through unchanged.
std::string folded(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

facade::Win32Error win32(std::uint32_t code) {
  return facade::Win32Error{code};
}

// The error the call answers when the test made it fail: a scripted code, else access denied.
facade::Win32Error injected(CallLog& calls, Call call) {
  // A scripted code wins over the default, cast to the width of a Win32 code.
  const auto code = calls.scripted_code(call);
  return win32(code ? static_cast<std::uint32_t>(*code) : facade::kErrorAccessDenied);
}

// A PC's usual devices; one has no hardware ids, as some software devices do.
std::vector<InstalledDevice> standard_devices() {
  return {
      {"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F310DE&REV_A1\\4&2283F625&0&0019",
       "Display",
       {"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F310DE&REV_A1", "PCI\\VEN_10DE&DEV_2684"},
       "oem12.inf"},
      {"DISPLAY\\GSM5B7F\\5&2A8F0E1&0&UID4352", "Monitor", {"MONITOR\\GSM5B7F"}, "monitor.inf"},
      {"HID\\VID_046D&PID_C52B&MI_00\\7&1E3A1B2C&0&0000",
       "Mouse",
       {"HID\\VID_046D&PID_C52B&MI_00", "HID_DEVICE_SYSTEM_MOUSE"},
       "msmouse.inf"},
      {"SWD\\MSRRAS\\MS_AGILEVPNMINIPORT", "Net", {}, "netavpna.inf"},
  };
}

std::optional<std::string> read_text(std::u16string_view path) {
  // The UTF-16 path is converted to UTF-8 for reading; a read failure becomes nullopt, which
  // callers answer as file not found.
  const auto text = vexa::read_file(windows::utf16_to_utf8(path));
  if (!text) return std::nullopt;
  return *text;
}

// The value of "Key=value" in an INF's text, any case for the key.
std::optional<std::string> inf_value(const std::string& text, std::string_view key) {
  // Scans line by line and skips lines without '='. Key and value are trimmed of spaces, tabs and
  // carriage returns, and the first matching key wins, whatever section it is in. For example, "
  // class = Display\r" with key "Class" gives "Display".
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at the text's end; start then passes the size and the
    // loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto trim = [](std::string s) {
      const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
      while (!s.empty() && blank(s.back())) s.pop_back();
      std::size_t i = 0;
      while (i < s.size() && blank(s[i])) ++i;
      return s.substr(i);
    };
    if (folded(trim(line.substr(0, eq))) == folded(key)) return trim(line.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<facade::Guid> parse_guid(std::string text) {
  // Braces are optional: a 38-character braced form is cut to its 36 inner characters.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes must sit at 8, 13, 18 and 23, as in 8-4-4-4-12, which leaves 32 hex digits, that is
    // 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    hex.push_back(text[i]);
  }
  const auto byte = [&](std::size_t at) {
    // Each byte is two hex digits of the dash-free text; every digit was checked above, so stoul
    // never meets a non-hex character.
    return static_cast<std::uint8_t>(std::stoul(hex.substr(at * 2, 2), nullptr, 16));
  };
  // Data1, Data2 and Data3 are stored little-endian.
  return facade::Guid{byte(3), byte(2), byte(1),  byte(0),  byte(5),  byte(4),  byte(7),  byte(6),
                      byte(8), byte(9), byte(10), byte(11), byte(12), byte(13), byte(14), byte(15)};
}

// Builds a REG_MULTI_SZ-style value: each id in UTF-16LE with a two-byte terminator, then one more
// terminator for the list. For {"A","BC"} that is A,0,0,0,B,0,C,0,0,0,0,0, 12 bytes; an empty list
// gives 2 zero bytes.
std::vector<std::uint8_t> multi_string(const std::vector<std::string>& ids) {
  std::vector<std::uint8_t> bytes;
  for (const std::string& id : ids) {
    for (const char16_t unit : windows::utf8_to_utf16(id)) {
      bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.insert(bytes.end(), 2, 0);
  }
  bytes.insert(bytes.end(), 2, 0);
  return bytes;
}

std::vector<std::string> split_multi_string(std::span<const std::uint8_t> data) {
  std::u16string units;
  // Pairs bytes little-endian into UTF-16 units; an odd trailing byte is dropped.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < units.size()) {
    const std::size_t end = std::min(units.find(u'\0', start), units.size());
    // An empty string marks the list's end, so anything after a double terminator is ignored; data
    // without a final terminator still yields its last id.
    if (end == start) break;
    ids.push_back(windows::utf16_to_utf8(units.substr(start, end - start)));
    start = end + 1;
  }
  return ids;
}

bool has_id(const InstalledDevice& device, std::string_view id) {
  // The id matches when it equals any of the device's hardware ids, case ignored.
  return std::any_of(device.hardware_ids.begin(), device.hardware_ids.end(),
                     [&](const std::string& own) { return folded(own) == folded(id); });
}

// One device information set: the tree's devices when it was opened, then those created in it.
class DeviceSet final : public facade::DeviceInfoSet {
 public:
  // `created` marks an element made by create_device_info in this set, the only kind the class
  // installer registers.
  struct Element {
    InstalledDevice device;
    bool created = false;
  };

  DeviceSet(DeviceInstallation& owner, std::vector<Element> elements)
      : owner_(owner), elements_(std::move(elements)) {}

  // DeviceInfoData carries an index into this set's elements; an index past the end gives null.
  [[nodiscard]] const Element* element(const facade::DeviceInfoData& device) const {
    return device.index < elements_.size() ? &elements_[device.index] : nullptr;
  }

  facade::Win32Result<facade::DeviceInfoData> enum_device_info(std::uint32_t index) override {
    if (owner_.calls().enter(Call::SetupDiEnumDeviceInfo, std::to_string(index)))
      return std::unexpected(injected(owner_.calls(), Call::SetupDiEnumDeviceInfo));
    // Enumeration ends with the no-more-items error once index reaches the element count.
    if (index >= elements_.size()) return std::unexpected(win32(facade::kErrorNoMoreItems));
    return facade::DeviceInfoData{index};
  }

  facade::Win32Result<void> get_device_registry_property(const facade::DeviceInfoData& device,
                                                         std::uint32_t property,
                                                         std::span<std::uint8_t> buffer) override {
    const Element* found = element(device);
    // An out-of-range device is still logged, with an empty instance, before it is rejected.
    if (owner_.calls().enter(Call::SetupDiGetDeviceRegistryProperty,
                             found != nullptr ? found->device.instance : std::string()))
      return std::unexpected(injected(owner_.calls(), Call::SetupDiGetDeviceRegistryProperty));
    // Only the hardware-id property is emulated; any other property, like an unknown device, is an
    // invalid parameter.
    if (found == nullptr || property != facade::kSpdrpHardwareId)
      return std::unexpected(win32(kErrorInvalidParameter));
    // A device with no hardware ids, like the standard software device, answers invalid data
    // rather than an empty list.
    if (found->device.hardware_ids.empty()) return std::unexpected(win32(kErrorInvalidData));
    const auto bytes = multi_string(found->device.hardware_ids);
    // The buffer must hold the whole multi-string, both kinds of terminator included; nothing is
    // copied when it is too small.
    if (bytes.size() > buffer.size())
      return std::unexpected(win32(static_cast<std::uint32_t>(facade::kErrorInsufficientBuffer)));
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return {};
  }

  facade::Win32Result<facade::DeviceInfoData> create_device_info(
      std::u16string_view device_name, const facade::Guid&, const std::optional<std::u16string>&,
      std::uint32_t flags) override {
    const std::string name = windows::utf16_to_utf8(device_name);
    if (owner_.calls().enter(Call::SetupDiCreateDeviceInfo, name))
      return std::unexpected(injected(owner_.calls(), Call::SetupDiCreateDeviceInfo));
    // Only generated ids are accepted, and the instance number is then chosen here.
    if (flags != facade::kDicdGenerateId) return std::unexpected(win32(kErrorInvalidParameter));
    // The number is how many tree devices already sit under ROOT\<name>\, case ignored. With two
    // such devices, name "Display" gives "ROOT\DISPLAY\0002".
    std::size_t number = 0;
    const std::string prefix = "ROOT\\" + folded(name) + "\\";
    for (const InstalledDevice& device : owner_.devices())
      if (folded(device.instance).starts_with(folded(prefix))) ++number;
    Element created;
    created.device.instance = fmt::format("ROOT\\{}\\{:04}", name, number);
    // The instance id is upper-cased in ASCII, while class_name keeps the name as given.
    std::transform(created.device.instance.begin(), created.device.instance.end(),
                   created.device.instance.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    created.device.class_name = name;
    created.created = true;
    elements_.push_back(std::move(created));
    // The new element's index serves as its DeviceInfoData.
    return facade::DeviceInfoData{static_cast<std::uint32_t>(elements_.size() - 1)};
  }

  facade::Win32Result<void> set_device_registry_property(
      const facade::DeviceInfoData& device, std::uint32_t property,
      std::span<const std::uint8_t> data) override {
    // The call log records the data's byte count.
    if (owner_.calls().enter(Call::SetupDiSetDeviceRegistryProperty, std::to_string(data.size())))
      return std::unexpected(injected(owner_.calls(), Call::SetupDiSetDeviceRegistryProperty));
    if (device.index >= elements_.size() || property != facade::kSpdrpHardwareId)
      return std::unexpected(win32(kErrorInvalidParameter));
    // The bytes replace the element's hardware ids in this set only; the stored tree changes only
    // when the device is registered.
    elements_[device.index].device.hardware_ids = split_multi_string(data);
    return {};
  }

  facade::Win32Result<void> call_class_installer(std::uint32_t function,
                                                 const facade::DeviceInfoData& device) override {
    if (owner_.calls().enter(Call::SetupDiCallClassInstaller, fmt::format("0x{:X}", function)))
      return std::unexpected(injected(owner_.calls(), Call::SetupDiCallClassInstaller));
    // Only DIF_REGISTERDEVICE on an element created in this set is accepted; devices read from the
    // tree cannot be registered again.
    if (device.index >= elements_.size() || function != facade::kDifRegisterDevice ||
        !elements_[device.index].created)
      return std::unexpected(win32(kErrorInvalidParameter));
    // Registration appends the element's device, with the hardware ids set so far, to the stored
    // tree.
    return owner_.register_device(elements_[device.index].device);
  }

 private:
  DeviceInstallation& owner_;
  std::vector<Element> elements_;
};

}  // namespace

// The tree lives in devices.json under state_dir; sudovda and calls are held by reference.
DeviceInstallation::DeviceInstallation(std::filesystem::path state_dir, SudoVda& sudovda,
                                       CallLog& calls)
    : file_(std::move(state_dir) / "devices.json"), sudovda_(sudovda), calls_(calls) {}

std::vector<InstalledDevice> DeviceInstallation::load() const {
  constexpr std::string_view kLogTarget = "vexa_os::emulated";
  // No stored file means a fresh machine's devices.
  const auto text = vexa::read_stored(file_, kLogTarget);
  if (!text) return standard_devices();
  const auto parsed = vexa::json::parse_strict(*text);
  std::vector<InstalledDevice> devices;
  // Each entry must be an object whose only keys are instance, class and hardwareIds (strings) and
  // driver (string or null). Any other key or type makes the whole file invalid; keys that are
  // missing leave their fields empty.
  bool valid = parsed && parsed->is_array();
  for (std::size_t i = 0; valid && i < parsed->size(); ++i) {
    const Json& entry = (*parsed)[i];
    valid = entry.is_object();
    InstalledDevice device;
    for (auto field = entry.begin(); valid && field != entry.end(); ++field) {
      const std::string& name = field.key();
      const Json& value = field.value();
      if (name == "instance" && value.is_string()) {
        device.instance = value.get<std::string>();
      } else if (name == "class" && value.is_string()) {
        device.class_name = value.get<std::string>();
      } else if (name == "hardwareIds" && value.is_array()) {
        for (const auto& id : value) {
          valid = valid && id.is_string();
          if (valid) device.hardware_ids.push_back(id.get<std::string>());
        }
      } else if (name == "driver" && (value.is_string() || value.is_null())) {
        if (value.is_string()) device.driver = value.get<std::string>();
      } else {
        valid = false;
      }
    }
    // A device is pushed even when its entry was invalid, but the list is then discarded below.
    devices.push_back(std::move(device));
  }
  if (!valid) {
    // A fresh machine's devices, as if the file had never been written.
    vexa::keep_damaged(file_, parsed ? "no es una lista de dispositivos válida" : parsed.error(), kLogTarget);
    return standard_devices();
  }
  return devices;
}

void DeviceInstallation::store(const std::vector<InstalledDevice>& devices) const {
  Json out = Json::array();
  for (const InstalledDevice& device : devices) {
    Json item = Json::object();
    item["instance"] = device.instance;
    item["class"] = device.class_name;
    item["hardwareIds"] = device.hardware_ids;
    // A device without a driver stores null, which load() reads back as no driver.
    item["driver"] = device.driver ? Json(*device.driver) : Json(nullptr);
    out.push_back(std::move(item));
  }
  (void)vexa::write_file_atomic(file_, vexa::json::pretty(out));
}

std::vector<InstalledDevice> DeviceInstallation::devices() const {
  // Each read loads the file afresh; the mutex keeps it from interleaving with a store.
  std::lock_guard lock(mutex_);
  return load();
}

void DeviceInstallation::add_device(InstalledDevice device) {
  std::lock_guard lock(mutex_);
  // Load, append and store happen under one lock, so concurrent additions are not lost.
  auto devices = load();
  devices.push_back(std::move(device));
  store(devices);
}

void DeviceInstallation::set_reboot_required(bool required) {
  std::lock_guard lock(mutex_);
  reboot_required_ = required;
}

std::u16string DeviceInstallation::temp_path() {
  return windows::utf8_to_utf16(vexa::env::temp_dir().string());
}

facade::Win32Result<void> DeviceInstallation::create_private_directory(std::u16string_view path) {
  const std::string target = windows::utf16_to_utf8(path);
  if (calls_.enter(Call::CreateDirectory, target))
    return std::unexpected(injected(calls_, Call::CreateDirectory));
  // Mode 0700 gives the directory to its owner only; a failure is mapped from errno to a Win32
  // error by win32_error_from_errno.
  if (::mkdir(target.c_str(), 0700) != 0)
    return std::unexpected(win32(win32_error_from_errno(errno)));
  return {};
}

facade::Win32Result<std::unique_ptr<facade::DeviceInfoSet>> DeviceInstallation::all_devices() {
  if (calls_.enter(Call::SetupDiGetClassDevs))
    return std::unexpected(injected(calls_, Call::SetupDiGetClassDevs));
  std::vector<DeviceSet::Element> elements;
  // The set takes the tree as it is now; later changes to the file do not show in it.
  for (InstalledDevice& device : devices()) elements.push_back({std::move(device), false});
  return std::unique_ptr<facade::DeviceInfoSet>(
      std::make_unique<DeviceSet>(*this, std::move(elements)));
}

facade::Win32Result<facade::InfClass> DeviceInstallation::get_inf_class(
    std::u16string_view inf_path) {
  if (calls_.enter(Call::SetupDiGetInfClass, windows::utf16_to_utf8(inf_path)))
    return std::unexpected(injected(calls_, Call::SetupDiGetInfClass));
  const auto text = read_text(inf_path);
  if (!text) return std::unexpected(win32(facade::kErrorFileNotFound));
  // Both Class and ClassGuid must be present and the GUID well formed, else the answer is invalid
  // data.
  const auto name = inf_value(*text, "Class");
  const auto guid_text = inf_value(*text, "ClassGuid");
  const auto guid = guid_text ? parse_guid(*guid_text) : std::nullopt;
  if (!name || !guid) return std::unexpected(win32(kErrorInvalidData));
  // The name plus its terminator must fit in kClassNameChars characters, so 31 is the longest name
  // accepted.
  if (name->size() >= kClassNameChars)
    return std::unexpected(win32(static_cast<std::uint32_t>(facade::kErrorInsufficientBuffer)));
  return facade::InfClass{*guid, windows::utf8_to_utf16(*name)};
}

facade::Win32Result<std::unique_ptr<facade::DeviceInfoSet>>
DeviceInstallation::create_device_info_list(const facade::Guid&) {
  if (calls_.enter(Call::SetupDiCreateDeviceInfoList))
    return std::unexpected(injected(calls_, Call::SetupDiCreateDeviceInfoList));
  // An empty set, whose elements come only from create_device_info.
  return std::unique_ptr<facade::DeviceInfoSet>(
      std::make_unique<DeviceSet>(*this, std::vector<DeviceSet::Element>{}));
}

facade::Win32Result<void> DeviceInstallation::register_device(InstalledDevice device) {
  std::lock_guard lock(mutex_);
  auto devices = load();
  devices.push_back(std::move(device));
  store(devices);
  return {};
}

facade::Win32Result<bool> DeviceInstallation::update_driver_for_plug_and_play_devices(
    std::u16string_view hardware_id, std::u16string_view inf_path, std::uint32_t) {
  const std::string id = windows::utf16_to_utf8(hardware_id);
  if (calls_.enter(Call::UpdateDriverForPlugAndPlayDevices, id))
    return std::unexpected(injected(calls_, Call::UpdateDriverForPlugAndPlayDevices));
  const auto text = read_text(inf_path);
  if (!text) return std::unexpected(win32(facade::kErrorFileNotFound));
  // The INF is accepted when its text contains the hardware id anywhere, case ignored; otherwise
  // the answer is no compatible drivers.
  if (folded(*text).find(folded(id)) == std::string::npos)
    return std::unexpected(win32(kErrorNoCompatDrivers));
  std::lock_guard lock(mutex_);
  auto devices = load();
  bool matched = false;
  // Matching devices record only the INF's file name, not its directory.
  const std::string inf_name =
      std::filesystem::path(windows::utf16_to_utf8(inf_path)).filename().string();
  // Every device carrying the id gets the driver, not only the first.
  for (InstalledDevice& device : devices) {
    if (!has_id(device, id)) continue;
    device.driver = inf_name;
    matched = true;
  }
  // Nothing is stored when no device carries the id.
  if (!matched) return std::unexpected(win32(kErrorNoSuchDevinst));
  store(devices);
  // Updating the kSudoVdaId device also installs the SudoVda emulation.
  if (folded(id) == folded(kSudoVdaId)) sudovda_.install();
  // The answer is whether a reboot is required, as last set by set_reboot_required().
  return reboot_required_;
}

facade::Win32Result<bool> DeviceInstallation::di_uninstall_device(
    facade::DeviceInfoSet& set, const facade::DeviceInfoData& device, std::uint32_t) {
  // The set must be a DeviceSet from this installation; the element is looked up by index in its
  // snapshot.
  const auto* element = static_cast<DeviceSet&>(set).element(device);
  if (calls_.enter(Call::DiUninstallDevice, element != nullptr ? element->device.instance : ""))
    return std::unexpected(injected(calls_, Call::DiUninstallDevice));
  if (element == nullptr) return std::unexpected(win32(kErrorInvalidParameter));
  std::lock_guard lock(mutex_);
  auto devices = load();
  const auto before = devices.size();
  // Removes every stored device whose instance id equals the element's exactly, case included.
  std::erase_if(devices,
                [&](const InstalledDevice& d) { return d.instance == element->device.instance; });
  // A device already gone from the tree, though still in the set's snapshot, answers not found.
  if (devices.size() == before) return std::unexpected(win32(kErrorNotFound));
  store(devices);
  // After any removal, SudoVda is uninstalled when no remaining device carries kSudoVdaId.
  if (std::none_of(devices.begin(), devices.end(),
                   [](const InstalledDevice& d) { return has_id(d, kSudoVdaId); }))
    sudovda_.uninstall();
  return reboot_required_;
}

facade::Win32Result<facade::ConsoleRun> DeviceInstallation::run_hidden(
    std::u16string_view command_line) {
  const std::string line = windows::utf16_to_utf8(command_line);
  if (calls_.enter(Call::CreateProcess, line))
    return std::unexpected(injected(calls_, Call::CreateProcess));
  // Only PowerShell runs. The program is the first argument's file name after any backslash or
  // slash, case ignored, with or without .exe; anything else answers file not found.
  std::vector<std::string> args = windows::split_command_line(line);
  if (args.empty()) return std::unexpected(win32(kErrorInvalidParameter));
  const std::string& first = args.front();
  const std::size_t slash = first.find_last_of("\\/");
  const std::string program = folded(slash == std::string::npos ? first : first.substr(slash + 1));
  if (program != "powershell.exe" && program != "powershell")
    return std::unexpected(win32(facade::kErrorFileNotFound));
  // The whole argument list, program included, goes to the emulated PowerShell.
  return powershell_.run(std::move(args));
}

std::optional<std::string> DeviceInstallation::system_message(std::uint32_t hresult) {
  // The message text for the given code comes from win32_message.
  return win32_message(hresult);
}

}  // namespace vexa_os::emulated
