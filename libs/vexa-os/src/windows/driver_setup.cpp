/*
 * Installs and removes a display driver package kept in a folder, and writes one result line per
 * run to a log. driver_setup_main picks the command from its first argument. An install copies the
 * package files into a fresh private temporary folder, runs the package's install script through a
 * hidden PowerShell, creates a device with the driver's hardware id when none exists, and updates
 * the driver for that id from the copied .inf. An uninstall removes every matching device, then
 * runs the uninstall script. Windows errors are reported as the system's message text, or as a
 * hexadecimal HRESULT when there is none.
 */
#include "vexa_os/windows/driver_setup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "vexa/base/log.h"
#include "vexa_os/windows/command_line.h"
#include "windows/wide_text.h"

namespace vexa_os::windows::driver_setup {
namespace {

constexpr std::string_view kTarget = "vexa_os::windows::driver_setup";
constexpr std::array<std::string_view, 3> kDriverFiles = {"SudoVDA.dll", "SudoVDA.inf",
                                                          "sudovda.cat"};
// Size in bytes of the buffer that each device's hardware-id list is read into: 2048 bytes hold
// 1024 UTF-16 units.
constexpr std::size_t kHardwareIdBuffer = 2048;
// Number of random folder names create_copy_folder tries before it gives up on name collisions.
constexpr int kCreateAttempts = 16;
constexpr std::uint32_t kErrorAlreadyExists = 183;

// Strips only trailing spaces, tabs, CR and LF; leading blanks are kept.
std::string trim_end(std::string text) {
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '\t'))
    text.pop_back();
  return text;
}

// The system's message for a Win32 error, trimmed.
std::string win32_text(facade::DriverSetupApi& api, std::uint32_t code) {
  // The Win32 code is turned into an HRESULT first, so the fallback text shows the HRESULT rather
  // than the raw code.
  const std::uint32_t hresult = facade::hresult_from_win32(code);
  return trim_end(api.system_message(hresult).value_or(fmt::format("0x{:08X}", hresult)));
}

// The Win32 error the file system's error stands for, described as the system describes it.
std::string file_error_text(facade::DriverSetupApi& api, const std::error_code& error) {
  std::uint32_t code = 0;
  // Only these errno values are mapped to Win32 codes, so the text uses the system's wording; any
  // other error keeps the standard library's own message.
  switch (error.value()) {
    case ENOENT: code = 2; break;
    case ENOTDIR: code = 3; break;
    case EACCES:
    case EPERM: code = 5; break;
    case EEXIST: code = kErrorAlreadyExists; break;
    case ENOSPC: code = 112; break;
    default: return error.message();
  }
  return win32_text(api, code);
}

// Passes the script's raw output through the UTF-8 and UTF-16 converters and back, so that it can
// be placed inside a UTF-8 message.
std::string lossy_utf8(const std::vector<std::uint8_t>& bytes) {
  return utf16_to_utf8(
      utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::string trimmed(std::string text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

// Lengths must match exactly, and only ASCII letters compare without regard to case: an
// all-capitals spelling of the id matches, but the id followed by any suffix does not.
bool is_driver_id(std::string_view id) {
  if (id.size() != kHardwareId.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(id[i]) != lower(kHardwareId[i])) return false;
  }
  return true;
}

// Whether one of the device's hardware ids is the driver's; a device whose ids cannot be read
// does not match.
bool is_driver_device(facade::DeviceInfoSet& set, const facade::DeviceInfoData& device) {
  std::array<std::uint8_t, kHardwareIdBuffer> buffer{};
  if (!set.get_device_registry_property(device, facade::kSpdrpHardwareId, buffer)) return false;
  // The property is a list of UTF-16 strings separated by NULs; byte pairs are joined
  // little-endian into units, and the zero-filled rest of the buffer yields only empty pieces,
  // which are skipped.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < buffer.size(); i += 2)
    units.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
  std::size_t start = 0;
  while (start < units.size()) {
    // A piece with no terminating NUL ends at the buffer's end; start = end + 1 then passes the
    // size and ends the loop.
    const std::size_t end = std::min(units.find(u'\0', start), units.size());
    if (end > start && is_driver_id(utf16_to_utf8(units.substr(start, end - start)))) return true;
    start = end + 1;
  }
  return false;
}

// A fresh folder in the temporary folder, created by this call alone and private to this user,
// with a name nobody can guess beforehand.
vexa::Result<std::filesystem::path> create_copy_folder(facade::DriverSetupApi& api) {
  const std::filesystem::path temp(utf16_to_utf8(api.temp_path()));
  std::random_device random;
  std::filesystem::path folder;
  // Only a name collision leads to another try, and any other error ends the search at once. When
  // all 16 tries collide, the last name is reported with the already-exists message.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Two draws are combined into a 64-bit salt, which is printed as 16 hex digits.
    const std::uint64_t salt = (std::uint64_t{random()} << 32) | random();
    folder = temp / fmt::format("vexaro-display-driver-{:016x}", salt);
    const auto created = api.create_private_directory(utf8_to_utf16(folder.string()));
    if (created) return folder;
    if (created.error().code != kErrorAlreadyExists)
      return vexa::fail("{}: {}", folder.string(), win32_text(api, created.error().code));
  }
  return vexa::fail("{}: {}", folder.string(), win32_text(api, kErrorAlreadyExists));
}

// Looks for the driver's device among all devices, present or not.
vexa::Result<bool> driver_device_exists(facade::DriverSetupApi& api) {
  auto set = api.all_devices();
  if (!set) return vexa::fail("{}", win32_text(api, set.error().code));
  bool found = false;
  // Enumeration stops at the first index for which no device comes back.
  for (std::uint32_t index = 0;; ++index) {
    const auto device = (*set)->enum_device_info(index);
    if (!device) break;
    // Every device is still checked after a match; a device whose ids cannot be read counts as not
    // matching.
    found = is_driver_device(**set, *device) || found;
  }
  return found;
}

// Creates and registers a device of the .inf's class whose hardware id is the driver's, so that
// the later driver update has a device to apply to.
vexa::Status create_driver_device(facade::DriverSetupApi& api, const std::u16string& inf) {
  const auto inf_class = api.get_inf_class(inf);
  if (!inf_class) return vexa::fail("clase del .inf: {}", win32_text(api, inf_class.error().code));
  auto list = api.create_device_info_list(inf_class->guid);
  if (!list) return vexa::fail("{}", win32_text(api, list.error().code));
  // The list is destroyed when `list` goes, whatever happened.
  facade::DeviceInfoSet& set = **list;
  const auto device = set.create_device_info(inf_class->name, inf_class->guid, std::nullopt,
                                             facade::kDicdGenerateId);
  if (!device) return vexa::fail("crear el dispositivo: {}", win32_text(api, device.error().code));
  // "Root\SudoMaker\SudoVDA" and two NULs: 48 bytes of UTF-16.
  std::vector<std::uint8_t> ids;
  // Each ASCII character becomes one little-endian UTF-16 unit, the character followed by a zero
  // byte; four more zero bytes end both the string and the list.
  for (const char c : kHardwareId) {
    ids.push_back(static_cast<std::uint8_t>(c));
    ids.push_back(0);
  }
  ids.insert(ids.end(), 4, 0);
  if (const auto set_id = set.set_device_registry_property(*device, facade::kSpdrpHardwareId, ids);
      !set_id)
    return vexa::fail("su id: {}", win32_text(api, set_id.error().code));
  if (const auto registered = set.call_class_installer(facade::kDifRegisterDevice, *device);
      !registered)
    return vexa::fail("registrarlo: {}", win32_text(api, registered.error().code));
  return {};
}

// Steps 4 to 11 of an install, in the copy folder.
vexa::Status install_from_copy(facade::DriverSetupApi& api, const std::filesystem::path& folder,
                               const std::filesystem::path& copy) {
  // The files are copied before the script runs, and the script is given the copy's path with
  // -Pkg; any copy failure stops the install and names the file.
  for (const std::string_view name : kDriverFiles) {
    std::error_code error;
    std::filesystem::copy_file(folder / name, copy / name,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) return vexa::fail("{}: {}", name, file_error_text(api, error));
  }
  const std::array<std::string, 2> extra = {"-Pkg", copy.string()};
  if (auto script = run_driver_script(api, folder, "install.ps1", extra); !script) return script;

  const std::u16string inf = utf8_to_utf16((copy / "SudoVDA.inf").string());
  // A device is created only when no matching device exists, present or not, so repeated installs
  // add no duplicates.
  const auto exists = driver_device_exists(api);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto created = create_driver_device(api, inf); !created) return created;
  }
  const auto installed = api.update_driver_for_plug_and_play_devices(
      utf8_to_utf16(kHardwareId), inf, facade::kInstallFlagForce);
  if (!installed)
    return vexa::fail("instalar el driver: {}", win32_text(api, installed.error().code));
  // A true result means Windows asks for a restart; it is logged as a warning, not treated as a
  // failure.
  if (*installed) vexa::log::warn(kTarget, "driver de pantallas: Windows pide reiniciar");
  return {};
}

void append_log_line(const std::filesystem::path& log_file, const std::string& line) {
  // Appends in binary mode, so the line's \n is written as is; a log that cannot be opened is
  // skipped without error.
  std::ofstream out(log_file, std::ios::app | std::ios::binary);
  if (out) out << line;
}

}  // namespace

// Returns 2 when the command or the folder is missing, 0 on success, and 1 on failure or an
// unknown command. An optional third argument sets the log path; otherwise a fixed name in the
// temporary folder is used.
int driver_setup_main(facade::DriverSetupApi& api, std::span<const std::string> args) {
  if (args.size() < 2) return 2;
  const std::string& command = args[0];
  const std::filesystem::path folder(args[1]);
  const std::filesystem::path log_file =
      args.size() >= 3
          ? std::filesystem::path(args[2])
          : std::filesystem::path(utf16_to_utf8(api.temp_path())) / "vexaro-display-driver.log";
  vexa::Status result;
  if (command == "uninstall") {
    result = uninstall_driver_package(api, folder);
  } else if (command == "install") {
    result = install_driver_package(api, folder);
  } else {
    result = vexa::fail("no sé hacer {}", command);
  }
  append_log_line(log_file, result ? fmt::format("{}: listo\n", command)
                                   : fmt::format("{}: {}\n", command, result.error()));
  return result ? 0 : 1;
}

vexa::Status install_driver_package(facade::DriverSetupApi& api,
                                    const std::filesystem::path& folder) {
  const auto copy = create_copy_folder(api);
  if (!copy) return std::unexpected(copy.error());
  vexa::Status result = install_from_copy(api, folder, *copy);
  // Plug and Play keeps its own copy in the driver store.
  std::error_code ignored;
  // Removal errors are ignored, so the install's own result is the one returned.
  std::filesystem::remove_all(*copy, ignored);
  return result;
}

vexa::Status uninstall_driver_package(facade::DriverSetupApi& api,
                                      const std::filesystem::path& folder) {
  auto set = api.all_devices();
  // When the devices cannot be listed, the uninstall script still runs, but its result is
  // discarded and the listing error is returned.
  if (!set) {
    const std::string error = win32_text(api, set.error().code);
    (void)run_driver_script(api, folder, "uninstall.ps1", {});
    return vexa::fail("{}", error);
  }
  std::vector<std::string> failures;
  for (std::uint32_t index = 0;; ++index) {
    const auto device = (*set)->enum_device_info(index);
    if (!device) break;
    if (!is_driver_device(**set, *device)) continue;
    // A failure on one device is recorded and the loop goes on, so every matching device gets its
    // attempt.
    const auto removed = api.di_uninstall_device(**set, *device, 0);
    if (!removed) {
      failures.push_back(win32_text(api, removed.error().code));
    } else if (*removed) {
      vexa::log::warn(kTarget,
                      "driver de pantallas: Windows pide reiniciar para quitarlo del todo");
    }
  }
  set->reset();
  vexa::Status script = run_driver_script(api, folder, "uninstall.ps1", {});
  // Device failures take precedence over the script's result, and all their messages are joined
  // with "; ".
  if (!failures.empty()) return vexa::fail("quitar el dispositivo: {}", fmt::join(failures, "; "));
  return script;
}

vexa::Status run_driver_script(facade::DriverSetupApi& api, const std::filesystem::path& folder,
                               std::string_view script, std::span<const std::string> extra) {
  // Runs the script without profiles or prompts and with the execution policy bypassed; each
  // argument goes through quote_argument, so paths with spaces stay whole.
  std::vector<std::string> args = {"powershell.exe",          "-NoProfile", "-NonInteractive",
                                   "-ExecutionPolicy",        "Bypass",     "-File",
                                   (folder / script).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string command_line;
  for (const std::string& arg : args) {
    if (!command_line.empty()) command_line.push_back(' ');
    command_line += quote_argument(arg);
  }
  const auto run = api.run_hidden(utf8_to_utf16(command_line));
  if (!run) return vexa::fail("no se pudo abrir PowerShell: {}", win32_text(api, run.error().code));
  // A nonzero exit code fails with the script's name followed by its trimmed standard output and
  // then its standard error.
  if (run->exit_code != 0) {
    return vexa::fail("{}: {} {}", script, trimmed(lossy_utf8(run->out)),
                      trimmed(lossy_utf8(run->err)));
  }
  return {};
}

}  // namespace vexa_os::windows::driver_setup
