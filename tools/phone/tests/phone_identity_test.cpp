#include "vexa_phone/phone_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include <fmt/format.h>

#include "vexa_remote_net/fingerprint.h"

namespace vexa_phone {
namespace {

class PhoneIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("vexa-phone-test-{:08x}{:08x}", random(), random());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_F(PhoneIdentityTest, KeptInItsFolderSoTheNextRunIsTheSamePhone) {
  auto first = load_or_create_phone_identity(dir_);
  ASSERT_TRUE(first) << first.error();
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "phone.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = load_or_create_phone_identity(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(vexa_remote_net::certificate_fingerprint(again->cert),
            vexa_remote_net::certificate_fingerprint(first->cert));
  EXPECT_EQ(again->key, first->key);

  std::filesystem::remove_all(dir_);
  auto other = load_or_create_phone_identity(dir_);
  ASSERT_TRUE(other);
  EXPECT_NE(other->cert, first->cert) << "a new folder is a new phone";
}

}  // namespace
}  // namespace vexa_phone
