#include "vexa_phone/phone_identity.h"

#include "vexa/base/atomic_file.h"

namespace vexa_phone {
namespace {

constexpr std::string_view kDnsName = "vexaro-phone";

std::string_view as_text(const vexa_remote_net::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

vexa::Result<HostIdentity> load_or_create_phone_identity(const std::filesystem::path& folder) {
  const auto cert_path = folder / "phone.der";
  const auto key_path = folder / "phone.key";
  auto cert = vexa::read_file(cert_path);
  auto key = vexa::read_file(key_path);
  if (cert && key) {
    return HostIdentity{.key = {key->begin(), key->end()}, .cert = {cert->begin(), cert->end()}};
  }
  auto identity = vexa_remote_net::generate_self_signed(kDnsName);
  if (!identity) return identity;
  if (auto written =
          vexa::write_file_atomic(key_path, as_text(identity->key), vexa::FileMode::Secret);
      !written) {
    return std::unexpected(written.error());
  }
  if (auto written = vexa::write_file_atomic(cert_path, as_text(identity->cert)); !written) {
    return std::unexpected(written.error());
  }
  return identity;
}

}  // namespace vexa_phone
