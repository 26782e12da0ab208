#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vexa/base/clock.h"
#include "vexa/base/log.h"

namespace vexa::log {

// The log as people read it: each record one line, "<UTC time> <LEVEL> <target>: <message>", on a
// stream (standard error) and in a file that stays small. Once a line would take the file past
// `max_bytes`, the file becomes "<name>.1" (in place of an older one) and a new file starts, so the
// two together hold at most twice `max_bytes` and one line. Write failures are dropped: a log has
// nowhere to report its own.
// Thread: any (internally locked).
class LineSink final : public Sink {
 public:
  struct Options {
    std::optional<std::filesystem::path> file;  // none: the stream only; its folder is created
    std::uint64_t max_bytes = 1024 * 1024;
    int stream_fd = 2;  // -1: no stream
    Clock* clock = nullptr;  // the time of each line; none: the system's
  };

  // Installs itself with `level` for its lifetime. It must outlive every thread that logs.
  LineSink(Options options, Level level);
  ~LineSink() override;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void write(Record record) override;

 private:
  void open_locked();
  void rotate_locked();

  const Options options_;
  Clock& clock_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the file now
};

}  // namespace vexa::log
