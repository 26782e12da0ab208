#include <optional>
#include <string>
#include <system_error>

#include "identity_damage.h"
#include "vexa/base/atomic_file.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/phones.h"

// The host's identity as two files of its data folder, made anew when they do not load.
namespace vexa_remote_net {
namespace {

constexpr std::string_view kLogTarget = "vexa_remote_net::identity";
// An identity file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxIdentityFileBytes = 64 * 1024;

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

vexa::Result<HostIdentity> load_or_create_identity(const std::filesystem::path& folder) {
  const auto cert_path = folder / kCertificateFile;
  const auto key_path = folder / kKeyFile;
  auto cert = vexa::read_file(cert_path, kMaxIdentityFileBytes);
  auto key = vexa::read_file(key_path, kMaxIdentityFileBytes);
  // Why a half that is there cannot serve; none for a half that is fine or simply missing.
  std::optional<std::string> cert_bad;
  std::optional<std::string> key_bad;
  if (cert && key) {
    HostIdentity stored{.key = to_bytes(*key), .cert = to_bytes(*cert)};
    const auto bad = damaged_identity_part(stored);
    if (!bad) return stored;
    if (bad->certificate) cert_bad = bad->why;
    if (bad->key) key_bad = bad->why;
  }
  const auto present = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
  };
  if (!cert && present(cert_path)) cert_bad = cert.error();
  if (!key && present(key_path)) key_bad = key.error();
  if (cert_bad || key_bad) {
    // The phones pair again with a new identity. What was there stays beside it for the user, the
    // good half of the pair too, as the new pair replaces both.
    constexpr std::string_view kOtherHalf = "la otra mitad del par está dañada";
    if (present(cert_path)) vexa::keep_damaged(cert_path, cert_bad.value_or(std::string(kOtherHalf)), kLogTarget);
    if (present(key_path)) vexa::keep_damaged(key_path, key_bad.value_or(std::string(kOtherHalf)), kLogTarget);
  }

  auto identity = generate_identity();
  if (!identity) return identity;
  // The phones paired before know the identity that goes: they pair again. Set aside before the
  // new pair is written, so that a start cut short in between never serves them under it; a list
  // that cannot be moved keeps the host from starting rather than trusting them under it.
  if (auto kept = phones::set_aside_phones(
          folder, "la identidad del equipo es nueva: los teléfonos se emparejan otra vez");
      !kept) {
    return std::unexpected(kept.error());
  }
  // The certificate goes first out of the way and comes back last, so that a present certificate
  // always has its own key beside it: a write cut short anywhere leads to a new pair at the next
  // start rather than to a pair that never loads.
  std::error_code removed;
  std::filesystem::remove(cert_path, removed);
  if (removed) return std::unexpected(removed.message());
  if (auto written = vexa::write_file_atomic(key_path, as_text(identity->key),
                                             vexa::FileMode::Secret);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto written = vexa::write_file_atomic(cert_path, as_text(identity->cert)); !written) {
    return std::unexpected(written.error());
  }
  return identity;
}

}  // namespace vexa_remote_net
