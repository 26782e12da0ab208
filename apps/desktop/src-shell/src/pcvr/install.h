#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pcvr/pcvr.h"

// The streamer release of a platform: its folder and its install.
namespace vexaro::pcvr {

// The folder name of a release: the version with every "+" made "-".
[[nodiscard]] std::string folder_version(std::string_view version);
// %LOCALAPPDATA%\<app>\ALVR\<v>; none without LOCALAPPDATA.
[[nodiscard]] std::optional<std::filesystem::path> streamer_dir(Pcvr& pcvr, PhoneOs phone);
[[nodiscard]] bool has_dashboard(const std::filesystem::path& folder);

// The file's SHA-256, streamed in 1 MiB chunks, equals the release's text exactly.
[[nodiscard]] bool verify_streamer_archive(const StreamerRelease& release,
                                           const std::filesystem::path& file);
// The first entry of `folder`, in listing order, that holds the dashboard; none when the listing
// cannot be opened or read to its end before one is found.
[[nodiscard]] std::optional<std::filesystem::path> find_streamer_root(
    const std::filesystem::path& folder);

// Downloads, checks and unpacks the platform's release into `target`, sending the downloading
// and starting statuses. None on success, else the reason (download, checksum or extract).
[[nodiscard]] std::optional<FailReason> install_streamer(Pcvr& pcvr, PhoneOs phone,
                                                         const std::filesystem::path& target);

}  // namespace vexaro::pcvr
