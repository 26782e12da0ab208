/*
 * Tests that writes go through a temporary sibling that then replaces the target, that reads
 * accept only regular files, and that damaged or oversized stored files are set aside under
 * numbered .damaged names with one log line each. Each test works under a fresh temporary folder
 * whose "files" subfolder the writes must create themselves.
 */
#include "vexa/base/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"

namespace vexa {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so temp_ must stay declared before dir_, which reads
  // its path.
  testing::TempDir temp_{"vexa-atomic-file"};
  // Not made yet: the writes make it.
  std::filesystem::path dir_ = temp_.path() / "files";
};

TEST_F(AtomicFileTest, CreatesFolderAndReplacesTarget) {
  const auto target = dir_ / "a" / "b" / "workspace.json";
  // Folders a and b do not exist yet: the first write makes them, and the second replaces the
  // file.
  ASSERT_TRUE(write_file_atomic(target, "one").has_value());
  ASSERT_TRUE(write_file_atomic(target, "two").has_value());
  EXPECT_EQ(read_file(target).value(), "two");
  // The temporary sibling is the target's name with its extension swapped for .tmp, and a
  // successful write leaves it gone.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "b" / "workspace.tmp"));
}

TEST_F(AtomicFileTest, ReadingAFolderOrAMissingFileIsAnError) {
  std::filesystem::create_directories(dir_ / "folder.json");
  EXPECT_FALSE(read_file(dir_ / "folder.json").has_value());
  EXPECT_FALSE(read_file(dir_ / "missing.json").has_value());
  // An empty file is still a regular file and reads back as an empty string, unlike the two
  // refusals above.
  ASSERT_TRUE(write_file_atomic(dir_ / "empty.json", "").has_value());
  EXPECT_EQ(read_file(dir_ / "empty.json").value(), "");
}

TEST_F(AtomicFileTest, FailedRenameLeavesPreviousFileWhole) {
  const auto target = dir_ / "workspace.json";
  ASSERT_TRUE(write_file_atomic(target, "previous").has_value());
  // The injected rename always fails, so the new content stays in the sibling and the target keeps
  // its old bytes.
  const auto failing = [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::io_error);
  };
  EXPECT_FALSE(write_file_atomic(target, "next", FileMode::Normal, failing).has_value());
  EXPECT_EQ(read_file(target).value(), "previous");
  EXPECT_EQ(read_file(dir_ / "workspace.tmp").value(), "next");
}

TEST_F(AtomicFileTest, SecretIsOwnerOnlyEvenOverAnOldSibling) {
  std::filesystem::create_directories(dir_);
  // An older sibling left with mode 0644 must not lend its permissions to a secret written through
  // its place; the key must end up 0600.
  ASSERT_TRUE(write_file_atomic(dir_ / "identity.tmp", "old").has_value());
  ::chmod((dir_ / "identity.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(dir_ / "identity.key", "k", FileMode::Secret).has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "identity.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, ALinkInTheSiblingsPlaceIsReplacedNotWrittenThrough) {
  const auto target = dir_ / "settings.json";
  const auto elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(write_file_atomic(elsewhere, "untouched").has_value());
  // A symlink sits where the temporary sibling goes; the write must replace the link, not follow
  // it and overwrite the file it points to.
  std::filesystem::create_symlink(elsewhere, dir_ / "settings.tmp");
  ASSERT_TRUE(write_file_atomic(target, "new").has_value());
  EXPECT_EQ(read_file(elsewhere).value(), "untouched");
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

TEST_F(AtomicFileTest, ReadingRefusesWhatIsNoRegularFileWithoutWaiting) {
  std::filesystem::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  for (const char* name : {"folder", "fifo"}) {
    SCOPED_TRACE(name);
    const auto read = read_file(dir_ / name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (dir_ / name).string() + ": no es un archivo");
  }
}

TEST_F(AtomicFileTest, ADamagedStoredFileIsKeptBesideItselfWithOneLogLine) {
  const auto file = dir_ / "phones.json";
  ASSERT_TRUE(write_file_atomic(file, "{broken").has_value());
  log::CaptureSink sink;
  // The file is renamed to phones.json.damaged, with exactly one log line under the given target
  // naming both paths and the reason.
  keep_damaged(file, "no es JSON", "vexa::test");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(dir_ / "phones.json.damaged").value(), "{broken");
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].target, "vexa::test");
  EXPECT_EQ(records[0].message, file.string() + " está dañado (no es JSON); se guardó como " +
                                    (dir_ / "phones.json.damaged").string());

  // A missing file is no damage; one that cannot be read is set aside like one that fails to parse.
  EXPECT_FALSE(read_stored(dir_ / "missing.json", "vexa::test"));
  std::filesystem::create_directories(dir_ / "settings.json");
  // A folder in a stored file's place cannot be read, so it is renamed aside too, which makes the
  // second log line.
  EXPECT_FALSE(read_stored(dir_ / "settings.json", "vexa::test"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "settings.json.damaged"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
  EXPECT_EQ(sink.records().size(), 2U);
  ASSERT_TRUE(write_file_atomic(file, "{}").has_value());
  // A readable, well-formed store returns its text and logs nothing.
  EXPECT_EQ(read_stored(file, "vexa::test"), "{}");
}

TEST_F(AtomicFileTest, AStoredFileOverTheBoundIsSetAsideUnread) {
  struct Case {
    std::size_t size;
    bool read;
  };
  // A file of exactly kMaxStoredFileBytes is read; one byte over, or far over, is moved aside
  // unread.
  for (const Case c : {Case{kMaxStoredFileBytes, true}, Case{kMaxStoredFileBytes + 1, false},
                       Case{64 * kMaxStoredFileBytes, false}}) {
    SCOPED_TRACE(c.size);
    // Each case starts with no folder, so a damaged copy left by the last case cannot push this
    // one to a numbered name.
    std::filesystem::remove_all(dir_);
    const auto file = dir_ / "workspace.json";
    ASSERT_TRUE(write_file_atomic(file, std::string(c.size, ' ')).has_value());
    log::CaptureSink sink;
    const auto text = read_stored(file, "vexa::test");
    EXPECT_EQ(text.has_value(), c.read);
    EXPECT_EQ(std::filesystem::exists(file), c.read);
    // Whichever file remains must still hold all c.size bytes: setting a file aside never
    // truncates it.
    EXPECT_EQ(std::filesystem::file_size(c.read ? file : damaged_sibling(file)), c.size);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), c.read ? 0U : 1U);
    if (!c.read) {
      // rfind at 0 only checks that the message starts with this prefix; the reason after it is
      // not fixed by this test.
      EXPECT_EQ(records[0].message.rfind(file.string() + " está dañado (", 0), 0U) << records[0].message;
    }
  }
}

TEST_F(AtomicFileTest, ASecondDamagedFileNeverReplacesTheFirstCopy) {
  const auto file = dir_ / "phones.json";
  // Each damaged copy gets a new name, first plain .damaged, then .2 and .3, so none overwrites an
  // earlier one.
  for (const char* text : {"{first", "{second", "{third"}) {
    ASSERT_TRUE(write_file_atomic(file, text).has_value());
    keep_damaged(file, "no es JSON", "vexa::test");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(dir_ / "phones.json.damaged").value(), "{first");
  EXPECT_EQ(read_file(dir_ / "phones.json.2.damaged").value(), "{second");
  EXPECT_EQ(read_file(dir_ / "phones.json.3.damaged").value(), "{third");
}

TEST(TempSibling, ReplacesTheExtension) {
  EXPECT_EQ(temp_sibling("/x/phones.json"), std::filesystem::path("/x/phones.tmp"));
  // A name with no extension gets .tmp appended.
  EXPECT_EQ(temp_sibling("/x/noext"), std::filesystem::path("/x/noext.tmp"));
}

}  // namespace
}  // namespace vexa
