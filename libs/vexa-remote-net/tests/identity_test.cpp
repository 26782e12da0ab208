/*
 * Tests the host's TLS identity: load_or_create_identity makes a self-signed P-256 certificate and
 * a PKCS#8 key in a folder on first use and returns the same pair later. It replaces a missing or
 * unusable half with a fresh pair and keeps the bad files under damaged names. build_server_config
 * is used to check that a pair actually loads, and it refuses a key in SEC1 form or one that is
 * cut short.
 */
#include "vexa_remote_net/identity.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa_remote_net/handles.h"
#include "vexa_remote_net/server_config.h"

namespace vexa_remote_net {
namespace {

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Uses EXPECT rather than ASSERT because fatal gtest assertions need a void function; a failed
// import is recorded and the test goes on with the certificate.
X509Certificate parse(const Bytes& der) {
  gnutls_x509_crt_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
  X509Certificate crt(raw);
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned>(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER), 0);
  return crt;
}

class IdentityTest : public ::testing::Test {
 protected:
  vexa::testing::TempDir folder_{"vexa-remote-net"};
  // The identity folder sits one level below the temporary folder, so each load also has to create
  // it.
  std::filesystem::path dir() const { return folder_.path() / "remote"; }
  std::filesystem::path cert_path() const { return dir() / "identity.der"; }
  std::filesystem::path key_path() const { return dir() / "identity.key"; }
};

TEST_F(IdentityTest, EmptyFolderGetsAP256CertificateNamedVexaroDesk) {
  auto identity = load_or_create_identity(dir());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(read_bytes(cert_path()), identity->cert);
  EXPECT_EQ(read_bytes(key_path()), identity->key);

  X509Certificate crt = parse(identity->cert);
  char name[64] = {};
  std::size_t size = sizeof name;
  unsigned critical = 0;
  ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.get(), 0, name, &size, &critical),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(name, size), "vexaro-desk");
  // The first call overwrote size with the name's length, so size is reset before asking for a
  // second name, which must not exist.
  size = sizeof name;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.get(), 1, name, &size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y), 0);
  GnutlsBytes free_x(x.data), free_y(y.data);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_ECDSA_SHA256);
  // Self-signed: the certificate verifies against itself.
  unsigned status = 0;
  gnutls_x509_crt_t chain[] = {crt.get()};
  // Time checks are off so the certificate's validity dates play no part; a status of 0 means
  // gnutls set no verification failure flags.
  ASSERT_EQ(gnutls_x509_crt_list_verify(chain, 1, chain, 1, nullptr, 0,
                                        GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status),
            0);
  EXPECT_EQ(status, 0u);

  EXPECT_TRUE(build_server_config(*identity)) << "a fresh pair must load";
}

TEST_F(IdentityTest, PrivateKeyIsOwnerOnly) {
  ASSERT_TRUE(load_or_create_identity(dir()));
  struct stat info {};
  ASSERT_EQ(::stat(key_path().c_str(), &info), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, SecondLoadReturnsTheSamePairWithoutRewriting) {
  auto first = load_or_create_identity(dir());
  ASSERT_TRUE(first);
  struct stat before {};
  ASSERT_EQ(::stat(cert_path().c_str(), &before), 0);
  auto second = load_or_create_identity(dir());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cert, first->cert);
  EXPECT_EQ(second->key, first->key);
  struct stat after {};
  ASSERT_EQ(::stat(cert_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a rewrite renames a new file over the old one";
}

TEST_F(IdentityTest, AHalfPairIsReplacedByAWorkingNewPair) {
  auto original = load_or_create_identity(dir());
  ASSERT_TRUE(original);
  // The key is removed first, then the certificate; original becomes each new pair, so the second
  // round compares against the pair the first round made.
  for (const auto& missing : {key_path(), cert_path()}) {
    std::filesystem::remove(missing);
    auto renewed = load_or_create_identity(dir());
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(renewed->cert, original->cert) << missing;
    EXPECT_EQ(read_bytes(cert_path()), renewed->cert);
    EXPECT_EQ(read_bytes(key_path()), renewed->key);
    EXPECT_TRUE(build_server_config(*renewed)) << missing;
    original = renewed;
  }
}

// A pair that is there but does not load: whatever is in the bad file's place (bytes, a folder, a
// FIFO) is kept beside it, so is the good half that the new pair replaces, each named in one log
// line, and a new working pair takes their place (the phones pair again).
TEST_F(IdentityTest, ADamagedPairIsSetAsideWholeNamedAndReplaced) {
  enum class Bad { CertificateBytes, KeyBytes, ForeignKey, CertificateFolder, KeyFifo };
  struct Case {
    const char* name;
    Bad bad;
  };
  for (const Case c : {Case{"certificate", Bad::CertificateBytes}, Case{"key", Bad::KeyBytes},
                       Case{"foreign key", Bad::ForeignKey}, Case{"certificate is a folder", Bad::CertificateFolder},
                       Case{"key is a FIFO", Bad::KeyFifo}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and a fresh pair, so files kept by the previous case
    // do not carry over.
    std::filesystem::remove_all(dir());
    auto original = load_or_create_identity(dir());
    ASSERT_TRUE(original);
    // A second valid pair whose key does not belong to the first certificate, used by the
    // ForeignKey case.
    auto other = generate_identity();
    ASSERT_TRUE(other);
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    switch (c.bad) {
      case Bad::CertificateBytes: write_bytes(cert_path(), garbage); break;
      case Bad::KeyBytes: write_bytes(key_path(), garbage); break;
      case Bad::ForeignKey: write_bytes(key_path(), other->key); break;
      case Bad::CertificateFolder:
        std::filesystem::remove(cert_path());
        std::filesystem::create_directories(cert_path() / "inside");
        break;
      case Bad::KeyFifo:
        std::filesystem::remove(key_path());
        // The FIFO gets the same 0600 mode a key file has, so only its file type is wrong.
        ASSERT_EQ(::mkfifo(key_path().c_str(), 0600), 0);
        break;
    }

    vexa::log::CaptureSink sink;
    auto loaded = load_or_create_identity(dir());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(build_server_config(*loaded));
    EXPECT_NE(loaded->cert, original->cert);
    EXPECT_EQ(read_bytes(cert_path()), loaded->cert);
    EXPECT_EQ(read_bytes(key_path()), loaded->key);

    // What was there before, kept under the damaged names.
    const auto cert_kept = vexa::damaged_sibling(cert_path());
    const auto key_kept = vexa::damaged_sibling(key_path());
    // The half that was not damaged is still set aside, so each damaged name holds exactly what
    // was at its path before the load.
    if (c.bad == Bad::CertificateFolder) {
      EXPECT_TRUE(std::filesystem::is_directory(cert_kept / "inside"));
    } else {
      EXPECT_EQ(read_bytes(cert_kept), c.bad == Bad::CertificateBytes ? garbage : original->cert);
    }
    if (c.bad == Bad::KeyFifo) {
      EXPECT_TRUE(std::filesystem::is_fifo(key_kept));
    } else {
      EXPECT_EQ(read_bytes(key_kept),
                c.bad == Bad::KeyBytes ? garbage : c.bad == Bad::ForeignKey ? other->key : original->key);
    }
    std::vector<std::string> named;
    for (const auto& record : sink.records()) {
      EXPECT_EQ(record.target, "vexa_remote_net::identity");
      // Each record is expected to begin with the path followed by this marker; without the marker
      // find gives npos and the whole message is kept, which fails the comparison.
      named.push_back(record.message.substr(0, record.message.find(" está dañado (")));
    }
    // Sorted because the test does not fix the order of the two lines; the expected list has one
    // entry per file, so a missing or extra record also fails.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{cert_path().string(), key_path().string()}));
  }
}

TEST_F(IdentityTest, KeyThatIsNotPkcs8IsRefused) {
  auto identity = generate_identity();
  ASSERT_TRUE(identity);
  // The same key in its SEC1 form: a TLS library would take it, the host must not.
  gnutls_x509_privkey_t raw = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&raw), 0);
  X509PrivateKey key(raw);
  const gnutls_datum_t pkcs8{identity->key.data(), static_cast<unsigned>(identity->key.size())};
  // The test's key is PKCS#8 without encryption; export2 to DER then yields the same key in SEC1
  // form.
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key.get(), &pkcs8, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);
  gnutls_datum_t sec1{};
  ASSERT_EQ(gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_DER, &sec1), 0);
  GnutlsBytes owned(sec1.data);
  HostIdentity damaged{.key = Bytes(sec1.data, sec1.data + sec1.size), .cert = identity->cert};
  auto config = build_server_config(damaged);
  ASSERT_FALSE(config);
  EXPECT_FALSE(config.error().empty());

  // Only the first 40 bytes of a good key: a truncated file must be refused as well.
  HostIdentity torn{.key = Bytes(identity->key.begin(), identity->key.begin() + 40),
                    .cert = identity->cert};
  EXPECT_FALSE(build_server_config(torn));
}

TEST_F(IdentityTest, FolderThatCannotBeMadeIsAnError) {
  // A regular file named blocker stands where a folder is needed, so the remote folder below it
  // cannot be created.
  write_bytes(folder_.path() / "blocker", Bytes{1});
  auto identity = load_or_create_identity(folder_.path() / "blocker" / "remote");
  ASSERT_FALSE(identity);
  EXPECT_FALSE(identity.error().empty());
}

}  // namespace
}  // namespace vexa_remote_net
