#include "vexa/base/line_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/temp_dir.h"

namespace vexa::log {
namespace {

using namespace std::chrono_literals;

class LineSinkTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines(const std::filesystem::path& file) const {
    std::istringstream text(read_file(file).value_or(""));
    std::vector<std::string> out;
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }

  vexa::testing::TempDir dir_{"vexa-line-sink"};
  std::filesystem::path file_ = dir_.path() / "logs" / "vexaro.log";
  // 2025-06-01 12:34:56.789 UTC.
  ManualClock clock_{WallTime{std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}} + 12h +
                     34min + 56s + 789ms};
};

TEST_F(LineSinkTest, WritesInfoAndAboveWithTimeLevelAndTargetToTheStreamAndTheFile) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  {
    LineSink sink({.file = file_, .stream_fd = pipe_fds[1], .clock = &clock_}, Level::Info);
    warn("vexa_app_lib::settings", "{} está dañado", "/a/workspace.json");
    debug("vexa_app_lib::settings", "no se ve");
    clock_.advance(1001ms);
    info("vexa_remote_net::host", "escritorio remoto: {}", 47820);
    error("vexa_app_lib::pcvr", "pc vr: falló");
  }
  const std::vector<std::string> expected = {
      "2025-06-01T12:34:56.789Z WARN vexa_app_lib::settings: /a/workspace.json está dañado",
      "2025-06-01T12:34:57.790Z INFO vexa_remote_net::host: escritorio remoto: 47820",
      "2025-06-01T12:34:57.790Z ERROR vexa_app_lib::pcvr: pc vr: falló",
  };
  EXPECT_EQ(lines(file_), expected);
  char buffer[1024];
  const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
            expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Only the user reads it; once the sink is gone, nothing is logged.
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_FALSE(enabled(Level::Error));
}

// However much is logged, the file and its one older copy stay within twice the limit, and
// together they hold the newest lines in order.
TEST_F(LineSinkTest, RotationKeepsTheFilesBounded) {
  constexpr std::uint64_t kLimit = 2000;
  const auto older = file_.string() + ".1";
  for (const int run : {0, 1}) {  // the second run starts over the first run's files
    SCOPED_TRACE(run);
    LineSink sink({.file = file_, .max_bytes = kLimit, .stream_fd = -1, .clock = &clock_},
                  Level::Info);
    for (int i = 0; i < 500; ++i) info("vexa::test", "línea {} de {}", i, run);
    ASSERT_TRUE(std::filesystem::exists(older));
    EXPECT_LE(std::filesystem::file_size(file_), kLimit);
    EXPECT_LE(std::filesystem::file_size(older), kLimit);
    std::vector<std::string> kept = lines(older);
    const auto current = lines(file_);
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_GT(kept.size(), 20U);
    for (std::size_t back = 1; back <= kept.size(); ++back) {
      const std::string suffix = fmt::format("línea {} de {}", 500 - back, run);
      ASSERT_TRUE(kept[kept.size() - back].ends_with(suffix)) << kept[kept.size() - back];
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()),
                          std::filesystem::directory_iterator{}),
            2);
}

}  // namespace
}  // namespace vexa::log
