/*
 * Tests PosixRunner and create_private_dir by running real programs through sh, sleep and head.
 * run waits for the child and returns its captured standard output, standard error and exit code,
 * or an error. spawn returns a handle whose try_wait, kill and wait let the test control a child
 * that is still running. Each test builds its own runner and needs nothing shared.
 */
#include "vexa/base/process.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/temp_dir.h"

namespace vexa::process {
namespace {

using Args = std::vector<std::string>;

TEST(PosixRunner, RunCapturesBothOutputsAndTheExitCode) {
  PosixRunner runner;
  // printf writes no newline, so the captured text must equal "a b" and "err" exactly.
  const Args args{"-c", "printf 'a b'; printf err >&2; exit 3"};
  auto output = runner.run("sh", args, {});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->out, "a b");
  EXPECT_EQ(output->err, "err");
  EXPECT_EQ(output->exit_code, 3);
}

TEST(PosixRunner, ArgumentsReachTheProgramAsTheyAre) {
  PosixRunner runner;
  // After the script, "sh" becomes $0 and the rest become $1 onward. The trailing empty argument
  // still gives its own "|", and the quotes and %PATH% come back untouched.
  const Args args{"-c", "printf '%s|' \"$@\"", "sh", "two words", "\"q\"", "%PATH%", ""};
  auto output = runner.run("sh", args, {});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, "two words|\"q\"|%PATH%||");
}

TEST(PosixRunner, LargeOutputsOnBothStreamsDoNotBlock) {
  PosixRunner runner;
  // Each stream gets far more than a pipe usually holds, so reading one stream to its end before
  // the other would block. echo adds "end\n", giving 300004.
  const Args args{"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo end"};
  auto output = runner.run("sh", args, {});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out.size(), 300004u);
  EXPECT_EQ(output->err.size(), 300000u);
}

TEST(PosixRunner, WorkingFolderAndClosedInput) {
  const vexa::testing::TempDir temp("vexa-process");
  const auto dir = temp.path() / "runner cwd";
  std::filesystem::create_directories(dir);
  PosixRunner runner;
  // cat must find its input already ended for the output to be just the folder and "done".
  // canonical is needed because pwd prints the resolved path.
  auto output = runner.run("sh", Args{"-c", "pwd; cat; echo done"}, Options{dir, true});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, std::filesystem::canonical(dir).string() + "\ndone\n");
}

TEST(PosixRunner, MissingProgramIsAStartError) {
  PosixRunner runner;
  EXPECT_FALSE(runner.run("vexa-no-such-program", Args{}, {}).has_value());
  EXPECT_FALSE(runner.spawn("vexa-no-such-program", Args{}, {}).has_value());
}

TEST(PosixRunner, SpawnTryWaitKillAndWait) {
  PosixRunner runner;
  auto child = runner.spawn("sleep", Args{"30"}, {});
  ASSERT_TRUE(child.has_value());
  // An empty optional inside a value means the child is still running.
  auto running = (*child)->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  (*child)->kill();
  // Death by signal 9 is reported as 128 plus the signal. The later try_wait shows that the code
  // is kept after wait.
  EXPECT_EQ((*child)->wait().value(), 128 + 9);
  EXPECT_EQ((*child)->try_wait().value(), std::optional<int>(128 + 9));
}

TEST(PosixRunner, SpawnedExitCodeIsKept) {
  PosixRunner runner;
  auto child = runner.spawn("sh", Args{"-c", "exit 22"}, {});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ((*child)->wait().value(), 22);
}

TEST(PrivateDir, OnlyTheOwnerMayEnterAndEachIsNew) {
  const vexa::testing::TempDir temp("vexa-process");
  const auto& parent = temp.path();
  auto a = create_private_dir(parent, "vexa-private-");
  auto b = create_private_dir(parent, "vexa-private-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two calls with the same prefix must still give two different folders.
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vexa::process
