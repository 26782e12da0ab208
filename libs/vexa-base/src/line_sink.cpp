/*
 * Formats each log record as one timestamped line and writes it to an optional queued stream and
 * an optional file, both under one mutex so they get lines in the same order. The file is created
 * for the user alone and, when the next line would pass max_bytes, is renamed with ".1" and
 * started anew. The sink installs itself globally once built and uninstalls itself before closing.
 */
#include "vexa/base/line_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "queued_stream.h"

namespace vexa::log {
namespace {

// The sink's own lines.
constexpr std::string_view kTarget = "vexa::log";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "?";
}

// "2025-06-01T12:34:56.789Z"
std::string utc_text(WallTime time) {
  // Seconds are floored so the millisecond part stays within 0..999 even for times before the
  // epoch.
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     millis.count());
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // Interrupted writes are retried; any other failure, or a write of zero bytes, drops the rest
    // of the text.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::filesystem::path older(const std::filesystem::path& file) {
  std::filesystem::path path = file;
  path += ".1";
  return path;
}

}  // namespace

LineSink::LineSink(Options options, Level level)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock::get()) {
  {
    std::lock_guard lock(mutex_);
    open_locked();
    if (options_.stream_fd >= 0) {
      stream_ = std::make_unique<QueuedStream>(
          options_.stream_fd, options_.stream_queue_bytes, [this](std::uint64_t count) {
            return line(Level::Warn, kTarget,
                        fmt::format("{} líneas no llegaron a la salida de errores", count));
          });
    }
  }
  // Installed only after the file and stream exist, so no record reaches a half-built sink.
  install(this, level);
}

LineSink::~LineSink() {
  // Uninstalled first so no new records come through while the stream and file are closed.
  uninstall(this);
  std::lock_guard lock(mutex_);
  stream_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::string LineSink::line(Level level, std::string_view target, std::string_view message) const {
  return fmt::format("{} {} {}: {}\n", utc_text(clock_.wall_now()), level_text(level),
                     escape_controls(target), escape_controls(message));
}

void LineSink::open_locked() {
  if (!options_.file) return;
  // The log may name the user's phones and files: the user's alone, whoever made them first.
  const std::filesystem::path folder = options_.file->parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  (void)::chmod(folder.c_str(), 0700);
  // The 0600 mode applies only when open creates the file, hence the fchmod below for one that
  // already existed.
  fd_ = ::open(options_.file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  (void)::fchmod(fd_, 0600);
  struct stat info {};
  size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void LineSink::rotate_locked() {
  ::close(fd_);
  fd_ = -1;
  std::error_code error;
  // Replaces any earlier ".1" file, so at most two files are kept.
  std::filesystem::rename(*options_.file, older(*options_.file), error);
  // A file that cannot be moved aside would only grow: the stream goes on alone.
  if (!error) open_locked();
}

void LineSink::write_file_locked(std::string_view text) {
  if (fd_ < 0) return;
  // Requiring size_ > 0 lets a line longer than max_bytes into an empty file instead of rotating
  // on every write; with max_bytes 1000 and 900 already written, a 150-byte line rotates first.
  if (size_ > 0 && size_ + text.size() > options_.max_bytes) rotate_locked();
  if (fd_ < 0) return;
  write_all(fd_, text);
  size_ += text.size();
}

void LineSink::write(Record record) {
  const std::string text = line(record.level, record.target, record.message);
  std::lock_guard lock(mutex_);
  if (stream_) stream_->push(text);
  write_file_locked(text);
}

}  // namespace vexa::log
