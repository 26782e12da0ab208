#include "vexa/base/line_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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


// Whatever a message carries, it is one line, and nothing in it can pass for an escape or for
// another record: every character that breaks or reorders a line is written as an escape, a
// backslash is doubled, and bytes that are no UTF-8 are written as bytes.
TEST_F(LineSinkTest, EveryMessageIsEscapedIntoOneLine) {
  struct Case {
    std::string_view what;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain text with letters", "Pixel 8 de Ana ñ € \xf0\x9f\x93\xb1", ""},
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other C0 controls and DEL", std::string_view("\0\x01\x1b[2J\x1f\x7f", 8),
       "\\u{0}\\u{1}\\u{1b}[2J\\u{1f}\\u{7f}"},
      {"C1 controls", "\xc2\x80 \xc2\x85 \xc2\x9f \xc2\xa0", "\\u{80} \\u{85} \\u{9f} \xc2\xa0"},
      {"bidi embeddings and overrides", "a\xe2\x80\xaa" "b\xe2\x80\xae" "c",
       "a\\u{202a}b\\u{202e}c"},
      {"bidi isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},
      {"implicit bidi marks", "a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c" "d",
       "a\\u{200e}b\\u{200f}c\\u{61c}d"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c",
       "a\\u{2028}b\\u{2029}c"},
      {"neighbours of those stay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // The joiner holds emoji sequences together.
      {"neighbours of the marks stay", "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d", ""},
      {"a backslash cannot forge an escape", "ruta\\n \\u{202e}", "ruta\\\\n \\\\u{202e}"},
      {"bytes that are no UTF-8", "a\xff b\xc2 c\xe2\x80", "a\\xff b\\xc2 c\\xe2\\x80"},
      {"overlong forms and surrogates", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
  };
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::vector<std::string> expected;
  {
    LineSink sink({.file = file_, .stream_fd = pipe_fds[1], .clock = &clock_}, Level::Info);
    for (const Case& c : cases) {
      info("vexa::test", "{}", c.in);
      const std::string_view out = c.out.empty() ? c.in : c.out;
      expected.push_back(fmt::format("2025-06-01T12:34:56.789Z INFO vexa::test: {}", out));
    }
  }
  const auto written = lines(file_);
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(written[i], expected[i]) << cases[i].what;
  std::string stream(1 << 16, '\0');
  const ssize_t got = ::read(pipe_fds[0], stream.data(), stream.size());
  ASSERT_GT(got, 0);
  stream.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(stream, read_file(file_).value_or(""));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A folder and a file left readable to others by an older run, or made by someone else's umask,
// are the user's alone once the sink has opened them.
TEST_F(LineSinkTest, TheFolderAndTheFileAreTheUsersAloneWhateverWasThere) {
  const auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    std::filesystem::remove_all(file_.parent_path());
    const mode_t old_mask = ::umask(022);
    if (existed) {
      std::filesystem::create_directories(file_.parent_path());
      ASSERT_TRUE(write_file_atomic(file_, "línea vieja\n").has_value());
      ASSERT_EQ(::chmod(file_.parent_path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    }
    {
      LineSink sink({.file = file_, .stream_fd = -1, .clock = &clock_}, Level::Info);
      info("vexa::test", "nueva");
      EXPECT_EQ(mode(file_.parent_path()), 0700U);
      EXPECT_EQ(mode(file_), 0600U);
    }
    ::umask(old_mask);
    EXPECT_EQ(lines(file_).size(), existed ? 2U : 1U);
  }
}

// What standard error got: the lines of the test's register seen, the lines counted as missed and
// how many counts, and whether the line logged after them came.
struct StreamAccount {
  int seen = 0;
  unsigned long missed = 0;
  int counts = 0;
  bool after_seen = false;
};

StreamAccount account_of(const std::string& stream, std::string_view missed_text) {
  StreamAccount out;
  std::istringstream text(stream.substr(0, stream.rfind('\n') + 1));  // whole lines only
  for (std::string line; std::getline(text, line);) {
    if (line.find(" de un registro que nadie lee ") != std::string::npos) {
      ++out.seen;
      continue;
    }
    if (line.ends_with("INFO vexa::test: después")) {
      out.after_seen = true;
      continue;
    }
    const auto at = line.find(" WARN vexa::log: ");
    if (at == std::string::npos) continue;
    ++out.counts;
    out.missed += std::stoul(line.substr(at + 17));
    EXPECT_TRUE(line.ends_with(missed_text)) << line;
  }
  return out;
}

// Standard error that nobody reads (a full pipe) holds no thread that logs: the file gets every
// line, the stream what it can take, and once the stream takes lines again, a line of its own
// counts those it missed, before the lines that were queued when they were missed; lines logged
// after that reach the stream again.
TEST_F(LineSinkTest, AStreamThatIsNeverReadBlocksNoThreadThatLogs) {
  constexpr int kLines = 5000;
  constexpr std::string_view kMissed = " líneas no llegaron a la salida de errores";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::mutex stream_mutex;
  std::condition_variable stream_grew;
  std::string stream;
  std::thread reader;
  {
    // The writer holds one batch beside the queue, so the stream can hold a pipe and two queues
    // before it misses a line: with a small queue, far fewer than the lines logged.
    LineSink sink({.file = file_,
                   .max_bytes = 64 << 20,
                   .stream_fd = pipe_fds[1],
                   .clock = &clock_,
                   .stream_queue_bytes = 16 * 1024},
                  Level::Info);
    auto logged = std::async(std::launch::async, [] {
      for (int i = 0; i < kLines; ++i)
        info("vexa::test", "línea {:04} de un registro que nadie lee por la salida de errores", i);
    });
    const bool returned = logged.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the logging thread is held by the stream";
    // Someone reads again.
    reader = std::thread([&] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        {
          std::lock_guard lock(stream_mutex);
          stream.append(buffer, static_cast<std::size_t>(got));
        }
        stream_grew.notify_all();
      }
    });
    logged.wait();
    const auto has_count = [&] { return stream.find(kMissed) != std::string::npos; };
    {
      std::unique_lock lock(stream_mutex);
      EXPECT_TRUE(stream_grew.wait_for(lock, std::chrono::minutes(2), has_count))
          << "no count of the missed lines";
    }
    // Every line is accounted for before the sink goes, so the end's bounded flush is not what
    // delivers them.
    const auto told_all = [&](int lines_logged) {
      return [&, lines_logged] {
        const StreamAccount told = account_of(stream, kMissed);
        return static_cast<unsigned long>(told.seen + (told.after_seen ? 1 : 0)) + told.missed ==
               static_cast<unsigned long>(lines_logged);
      };
    };
    {
      std::unique_lock lock(stream_mutex);
      EXPECT_TRUE(stream_grew.wait_for(lock, std::chrono::minutes(2), told_all(kLines))) << stream.size();
    }
    // The stream has taken all it was given, so a line logged now finds the queue empty: it
    // reaches the stream itself, not a count.
    info("vexa::test", "después");
    std::unique_lock lock(stream_mutex);
    EXPECT_TRUE(stream_grew.wait_for(lock, std::chrono::minutes(2), told_all(kLines + 1))) << stream.size();
    EXPECT_TRUE(account_of(stream, kMissed).after_seen) << "a line logged after the recovery was only counted";
  }
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);

  const auto written = lines(file_);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kLines + 1));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(written[i].ends_with(
        fmt::format("línea {:04} de un registro que nadie lee por la salida de errores", i)))
        << written[i];
  }
  EXPECT_TRUE(written.back().ends_with("INFO vexa::test: después")) << written.back();

  // What the stream got: some of the lines in order, counts of the rest, and nothing else.
  const StreamAccount told = account_of(stream, kMissed);
  EXPECT_GE(told.counts, 1);
  EXPECT_GT(told.missed, 0U);
  EXPECT_EQ(static_cast<unsigned long>(told.seen + (told.after_seen ? 1 : 0)) + told.missed,
            static_cast<unsigned long>(kLines + 1));
  int previous = -1;
  std::istringstream text(stream);
  for (std::string line; std::getline(text, line);) {
    const auto at = line.find("línea ");
    if (at == std::string::npos) continue;
    const int number = std::stoi(line.substr(at + std::string_view("línea ").size(), 4));
    EXPECT_GT(number, previous) << line;
    previous = number;
  }
}

// Closing while the stream still takes nothing ends too: the sink gives the queued lines up.
TEST_F(LineSinkTest, ClosingWhileTheStreamTakesNothingEnds) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto closed = std::async(std::launch::async, [&] {
    LineSink sink({.file = file_, .stream_fd = pipe_fds[1], .clock = &clock_}, Level::Info);
    for (int i = 0; i < 2000; ++i)
      info("vexa::test", "línea {} que nadie lee, larga para llenar el tubo", i);
  });
  const bool ended = closed.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the sink's end waits for the stream";
  // Lets a held writer go, so that the test ends either way.
  std::thread drain([&] {
    char buffer[4096];
    while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
  });
  closed.wait();
  ::close(pipe_fds[1]);
  drain.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(lines(file_).size(), 2000U);
}

}  // namespace
}  // namespace vexa::log
