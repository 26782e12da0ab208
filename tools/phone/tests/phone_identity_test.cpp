/*
 * Loads a phone identity twice from one folder and expects the same certificate and key, with the
 * key file owner-only, then deletes the folder and expects a new certificate.
 */
#include "vexa_phone/phone_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vexa/base/temp_dir.h"
#include "vexa_remote_net/fingerprint.h"

namespace vexa_phone {
namespace {

class PhoneIdentityTest : public ::testing::Test {
 protected:
  vexa::testing::TempDir temp_{"vexa-phone-test"};
  // Not made yet: the first load makes it.
  std::filesystem::path dir_ = temp_.path() / "phone";
};

TEST_F(PhoneIdentityTest, KeptInItsFolderSoTheNextRunIsTheSamePhone) {
  auto first = load_or_create_phone_identity(dir_);
  ASSERT_TRUE(first) << first.error();
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "phone.key").c_str(), &info), 0);
  // Masking with 0777 drops file-type bits, so 0600 means only the owner can read and write the
  // key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = load_or_create_phone_identity(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(vexa_remote_net::certificate_fingerprint(again->cert),
            vexa_remote_net::certificate_fingerprint(first->cert));
  EXPECT_EQ(again->key, first->key);

  // With the folder gone, the next load has nothing to read and must create a fresh identity.
  std::filesystem::remove_all(dir_);
  auto other = load_or_create_phone_identity(dir_);
  ASSERT_TRUE(other);
  EXPECT_NE(other->cert, first->cert) << "a new folder is a new phone";
}

}  // namespace
}  // namespace vexa_phone
