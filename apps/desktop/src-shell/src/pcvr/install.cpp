#include "pcvr/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "pcvr/unpack.h"
#include "vexa/base/log.h"

namespace vexaro::pcvr {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashChunk = 1048576;
constexpr auto kProgressPeriod = std::chrono::milliseconds(400);

struct HashDeleter {
  void operator()(gnutls_hash_hd_t hash) const { gnutls_hash_deinit(hash, nullptr); }
};
using HashHandle = std::unique_ptr<std::remove_pointer_t<gnutls_hash_hd_t>, HashDeleter>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The archive's paths beside the streamer folders.
struct ArchivePaths {
  fs::path zip;   // the verified archive
  fs::path part;  // the archive while curl.exe writes it
  fs::path scratch;
};

bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The build setting that gives a platform's digest.
std::string_view digest_setting(PhoneOs phone) {
  return phone == PhoneOs::Android ? "VEXARO_PCVR_SHA256_ANDROID" : "VEXARO_PCVR_SHA256_IOS";
}

ArchivePaths archive_paths(const fs::path& parent, const StreamerRelease& release) {
  // Appended, never replace_extension: "20.14.1" must give "20.14.1.zip".
  const std::string v = folder_version(release.version);
  return {parent / (v + ".zip"), parent / (v + ".zip.part"), parent / (v + ".tmp")};
}

// Downloads the archive to `paths.zip`; none on success.
std::optional<FailReason> download(Pcvr& pcvr, PhoneOs phone, const StreamerRelease& release,
                                   const ArchivePaths& paths) {
  const DownloadLimits& limits = pcvr.machine().limits;
  vexa::Clock& clock = *pcvr.machine().clock;
  std::error_code ec;
  fs::remove(paths.part, ec);
  const std::vector<std::string> args{
      "-L", "--fail", "--silent", "--retry", "3",
      "--connect-timeout", fmt::format("{}", limits.connect.count()),
      "--max-time", fmt::format("{}", limits.whole.count()),
      "--retry-max-time", fmt::format("{}", limits.whole.count()),
      "--speed-limit", "1", "--speed-time", fmt::format("{}", limits.stall.count()),
      // The archive's size is known: a server cannot fill the disk, nor move the download off
      // HTTPS with a redirect.
      "--max-filesize", fmt::format("{}", release.size),
      "--proto", "=https", "--proto-redir", "=https",
      "-o", paths.part.string(), release.url};
  auto started = pcvr.machine().programs->spawn("curl.exe", args, {});
  if (!started) return FailReason::Download;

  const auto give_up_at = clock.now() + limits.give_up;
  const std::optional<int> code = watch_child(
      **started, clock, pcvr.stop_token(), kProgressPeriod, limits.failed_looks, [&] {
        if (clock.now() >= give_up_at) return false;
        const auto size = fs::file_size(paths.part, ec);
        const std::uint64_t done = ec ? 0 : static_cast<std::uint64_t>(size);
        // curl refuses only a size announced up front; one that grows past it is cut off here.
        if (done > release.size) return false;
        set_status(pcvr, Downloading{phone, std::min(done, release.size), release.size});
        return true;
      });
  const bool oversized = code == 0 && [&] {
    const auto size = fs::file_size(paths.part, ec);
    return !ec && static_cast<std::uint64_t>(size) > release.size;
  }();
  if (code != 0 || oversized) {
    fs::remove(paths.part, ec);
    return FailReason::Download;
  }
  fs::remove(paths.zip, ec);
  fs::rename(paths.part, paths.zip, ec);
  if (ec) return FailReason::Download;
  if (!verify_streamer_archive(release, paths.zip)) {
    fs::remove(paths.zip, ec);
    return FailReason::Checksum;
  }
  return std::nullopt;
}

// Unpacks the verified archive and moves its streamer root to `target`; none on success.
std::optional<FailReason> place_streamer(Pcvr& pcvr, const StreamerRelease& release,
                                         const ArchivePaths& paths, const fs::path& target) {
  std::error_code ec;
  fs::remove_all(paths.scratch, ec);
  fs::create_directories(paths.scratch, ec);
  if (ec) return FailReason::Extract;
  // The folder is the user's: check the archive again right before it is unpacked.
  if (!verify_streamer_archive(release, paths.zip)) {
    fs::remove(paths.zip, ec);
    return FailReason::Checksum;
  }
  const auto unpacked = unpack_archive(pcvr, paths.zip, paths.scratch);
  if (!unpacked) return unpacked.error();
  const auto root = unpacked_streamer_root(paths.scratch);
  if (!root || !links_stay_inside(unpacked->links, paths.scratch, *root))
    return FailReason::Extract;
  fs::remove_all(target, ec);
  fs::rename(*root, target, ec);
  if (ec) return FailReason::Extract;
  return std::nullopt;
}

}  // namespace

std::string folder_version(std::string_view version) {
  std::string out(version);
  std::replace(out.begin(), out.end(), '+', '-');
  return out;
}

std::optional<fs::path> streamer_dir(Pcvr& pcvr, PhoneOs phone) {
  const auto local = pcvr.machine().local_app_data();
  if (!local) return std::nullopt;
  return *local / std::string(kAppIdentifier) / "ALVR" /
         folder_version(pcvr.machine().releases.of(phone).version);
}

bool has_dashboard(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder / kDashboardExe, ec);
  return !ec && fs::exists(status);
}

bool verify_streamer_archive(const StreamerRelease& release, const fs::path& file) {
  FdCloser in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return false;
  gnutls_hash_hd_t raw = nullptr;
  if (gnutls_hash_init(&raw, GNUTLS_DIG_SHA256) < 0) return false;
  HashHandle hash(raw);
  std::vector<std::uint8_t> chunk(kHashChunk);
  while (true) {
    const ssize_t n = ::read(in.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (gnutls_hash(hash.get(), chunk.data(), static_cast<std::size_t>(n)) < 0) return false;
  }
  std::array<std::uint8_t, 32> digest{};
  gnutls_hash_output(hash.get(), digest.data());
  std::string hex;
  hex.reserve(64);
  for (const std::uint8_t byte : digest) hex += fmt::format("{:02x}", byte);
  return hex == release.sha256;
}

std::optional<fs::path> find_streamer_root(const fs::path& folder) {
  std::error_code ec;
  // The throwing increment would end the program from the setup thread on a read error.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (has_dashboard(it->path())) return it->path();
  }
  return std::nullopt;
}

std::optional<FailReason> install_streamer(Pcvr& pcvr, PhoneOs phone, const fs::path& target) {
  const StreamerRelease& release = pcvr.machine().releases.of(phone);
  // Without the published digest no archive could pass the check: nothing is downloaded.
  if (!is_digest_text(release.sha256)) {
    vexa::log::warn(kLog,
                    "pc vr: esta compilación no trae el SHA-256 de ALVR {} ({}): no se descarga",
                    release.version, digest_setting(phone));
    return FailReason::Checksum;
  }
  if (!target.has_parent_path()) return FailReason::Extract;
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return FailReason::Extract;
  const ArchivePaths paths = archive_paths(parent, release);

  // A verified archive of an earlier run is used again.
  if (!verify_streamer_archive(release, paths.zip)) {
    if (auto failed = download(pcvr, phone, release, paths)) return failed;
  }
  set_status(pcvr, Starting{phone});

  const auto failed = place_streamer(pcvr, release, paths, target);
  // What an unpack left is never kept: the next install unpacks the archive again.
  fs::remove_all(paths.scratch, ec);
  if (failed) return failed;
  fs::remove(paths.zip, ec);
  return std::nullopt;
}

}  // namespace vexaro::pcvr
