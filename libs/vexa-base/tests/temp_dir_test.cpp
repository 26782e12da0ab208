/*
 * Tests vexa::testing::TempDir. A TempDir makes a new empty folder named by its prefix plus six
 * characters, under TMPDIR or a given parent. It removes the folder and its contents when it goes
 * out of scope, without following links out of it. It throws a system_error naming the template
 * when the folder cannot be made. TmpdirSetting swaps TMPDIR for one scope so the default parent
 * can be steered.
 */
#include "vexa/base/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexa/base/atomic_file.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for one scope and puts back what was there.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const fs::path& value) {
    // If TMPDIR was unset, old_ stays empty, so the destructor unsets it instead of setting it to
    // an empty string.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirSetting() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Copying is deleted so that only one object puts back the old value.
  TmpdirSetting(const TmpdirSetting&) = delete;
  TmpdirSetting& operator=(const TmpdirSetting&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(TempDir, EachIsANewEmptyFolderNamedByItsPrefix) {
  const testing::TempDir a("vexa-temp-dir-test");
  const testing::TempDir b("vexa-temp-dir-test");
  EXPECT_NE(a.path(), b.path());
  for (const fs::path& path : {a.path(), b.path()}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_TRUE(fs::equivalent(path.parent_path(), fs::temp_directory_path()));
    // The six dots match the six characters that take the place of XXXXXX in the template.
    EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("vexa-temp-dir-test-......"));
  }
}

TEST(TempDir, SitsUnderTmpdirOrTheGivenParent) {
  const testing::TempDir outer("vexa-temp-dir-test");
  {
    // Inside this scope the default parent is outer, so inner must sit directly in it.
    const TmpdirSetting tmpdir(outer.path());
    const testing::TempDir inner("inner");
    EXPECT_EQ(inner.path().parent_path(), outer.path());
    EXPECT_TRUE(fs::is_directory(inner.path()));
  }
  const testing::TempDir given("given", outer.path() / ".");
  // The parent path still ends in ".", so equal paths would differ; equivalent compares the
  // folders themselves.
  EXPECT_TRUE(fs::equivalent(given.path().parent_path(), outer.path()));
  EXPECT_EQ(given.path().filename().string().rfind("given-", 0), 0U) << given.path();
}

TEST(TempDir, GoesWithEverythingInItButNotWhatALinkPointsTo) {
  const testing::TempDir outer("vexa-temp-dir-test");
  const fs::path kept = outer.path() / "kept.txt";
  ASSERT_TRUE(write_file_atomic(kept, "kept").has_value());
  fs::path gone;
  {
    const testing::TempDir dir("vexa-temp-dir-test", outer.path());
    gone = dir.path();
    ASSERT_TRUE(write_file_atomic(gone / "a" / "b" / "file.txt", "x").has_value());
    // Links back to outer and to kept.txt: a removal that followed them would delete them.
    fs::create_directory_symlink(outer.path(), gone / "a" / "to-outer");
    fs::create_symlink(kept, gone / "to-kept");
  }
  // symlink_status also catches a leftover dangling link named gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_EQ(read_file(kept).value_or(""), "kept");
}

TEST(TempDir, AFolderThatCannotBeMadeThrowsNamingIt) {
  const testing::TempDir outer("vexa-temp-dir-test");
  const fs::path missing = outer.path() / "missing";
  try {
    const testing::TempDir dir("vexa", missing);
    ADD_FAILURE() << "made " << dir.path();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), ::testing::HasSubstr((missing / "vexa-XXXXXX").string()));
  }
  // The missing parent must not be created along the way.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace vexa
