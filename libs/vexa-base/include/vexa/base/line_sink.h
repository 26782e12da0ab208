#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vexa/base/clock.h"
#include "vexa/base/log.h"

namespace vexa::log {

class QueuedStream;

// The log as people read it: each record one line, "<UTC time> <LEVEL> <target>: <message>", on a
// stream (standard error) and in a file that stays small. Target and message are escaped
// (escape_controls), so whatever they carry, a record is one line. Once a line would take the file
// past `max_bytes`, the file becomes "<name>.1" (in place of an older one) and a new file starts,
// so the two together hold at most twice `max_bytes` and one line. The file and its folder are the
// user's alone (0600, 0700), whatever they were before.
// The file gets every line. The stream is written by a thread of the sink's own, so a stream that
// takes nothing never holds a thread that logs: lines that find `stream_queue_bytes` waiting are
// dropped, and their count goes to the stream as a line of its own once it takes lines again.
// Write failures are dropped: a log has nowhere to report its own.
// Thread: any (internally locked).
class LineSink final : public Sink {
 public:
  struct Options {
    std::optional<std::filesystem::path> file;  // none: the stream only; its folder is created
    std::uint64_t max_bytes = 1024 * 1024;
    int stream_fd = 2;  // -1: no stream
    Clock* clock = nullptr;  // the time of each line; none: the system's
    std::size_t stream_queue_bytes = 256 * 1024;
  };

  // Installs itself with `level` for its lifetime. It must outlive every thread that logs. Its end
  // waits at most QueuedStream::kFlushWait for the stream to take the lines still queued.
  LineSink(Options options, Level level);
  ~LineSink() override;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void write(Record record) override;

 private:
  [[nodiscard]] std::string line(Level level, std::string_view target,
                                 std::string_view message) const;
  void open_locked();
  void rotate_locked();
  void write_file_locked(std::string_view line);

  const Options options_;
  Clock& clock_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the file now
  // Last, so that it ends (and flushes) while the rest is whole.
  std::unique_ptr<QueuedStream> stream_;
};

}  // namespace vexa::log
