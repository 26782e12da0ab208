#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa_remote_net/fingerprint.h"

// The paired phones and their file "phones.json" in the host data folder. Plain functions over a
// `PeerStore` value; thread-compatible. The running host keeps its store in `HostPeers`, which is
// also the folder's only writer while it lives.
namespace vexa_remote_net::phones {

inline constexpr std::string_view kFileName = "phones.json";
// Addresses kept per phone after an update.
inline constexpr std::size_t kMaxAddresses = 12;

struct Peer {
  std::string fp;                  // 64 lower-case hex digits of the client certificate's SHA-256
  std::string name;                // from the phone's Hello
  std::vector<std::string> addrs;  // newest first
  std::string os;
  std::uint64_t last_seen = 0;     // UNIX seconds of the last pairing or session start; 0: unknown
  bool operator==(const Peer&) const = default;
};

// The whole file.
struct File {
  std::uint32_t version = 1;
  std::vector<Peer> peers;  // in the order of first pairing
  bool operator==(const File&) const = default;
};

// The list in memory and the file it came from.
struct PeerStore {
  std::filesystem::path path;
  std::vector<Peer> peers;
};

// The file's text, strictly: nothing for anything but one well-formed `File` (missing required
// keys, wrong kinds or null, repeated keys, trailing text, bad UTF-8). Unknown keys are skipped.
[[nodiscard]] std::optional<File> parse_phones(std::string_view text);
// The text `write_phones` writes: pretty JSON, version 1, no final line break.
[[nodiscard]] std::string phones_text(const PeerStore& store);

// Never fails: any problem reads as an empty list.
[[nodiscard]] PeerStore read_phones(const std::filesystem::path& path);
// Creates the folder, writes the sibling "phones.tmp", renames it over the file. Failure: the
// system's text (a failed rename leaves the temporary file behind).
[[nodiscard]] vexa::Status write_phones(const PeerStore& store);

// Refreshes the phone with this fingerprint, or appends it. An empty `os` keeps the stored one;
// `addrs` go first, the old ones after, at most kMaxAddresses in all. In memory only.
void upsert_peer(PeerStore& store, const Fingerprint& fingerprint, std::string_view name, std::string_view os,
                 std::span<const std::string> addrs, const vexa::Clock& clock);
// Removes every entry of the phone; true when there was one.
bool remove_peer(PeerStore& store, const Fingerprint& fingerprint);

// The id as 32 bytes: exactly 64 hex digits in either case.
[[nodiscard]] std::optional<Fingerprint> parse_phone_id(std::string_view id);

// For the shell. Both go through the running host of `data_folder` when there is one, so that a
// forgotten phone is no longer trusted and is never written back; otherwise they use the file.
[[nodiscard]] std::vector<Peer> list_phones(const std::filesystem::path& data_folder);
// True when the phone was removed and the file written.
bool forget_phone(const std::filesystem::path& data_folder, std::string_view id);

// For a new host identity: the phones of `data_folder` paired with the one before, so they pair
// again. Their file is kept beside itself as damaged (the log names the copy), and a running host
// of the folder lets them go too. Fails when the file is there and cannot be moved.
[[nodiscard]] vexa::Status set_aside_phones(const std::filesystem::path& data_folder, std::string_view why);

}  // namespace vexa_remote_net::phones
