#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// Logging facade. The target is the module path ("vexa_os::windows::vdisplay"). Until a sink is
// installed the level stays off and no message is ever formatted; the program installs a LineSink.
namespace vexa::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Thread: any; `write` may be called from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Record record) = 0;
};

// Installs `sink` (borrowed; it must outlive its installation) with the most verbose level that
// passes. Passing nullptr uninstalls and turns logging off.
void install(Sink* sink, Level level);
// Uninstalls `sink` when it is the one installed.
void uninstall(const Sink* sink);
[[nodiscard]] bool enabled(Level level);
void write(Level level, std::string_view target, std::string message);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Trace, target, format, std::forward<Args>(args)...);
}

// The text as one line that shows what it holds: the characters that break or turn a line around
// (controls, bidi, line separators) are written as escapes ("\n", "\u{1b}", "\u{202e}"), bytes
// that are no UTF-8 as "\xff", and backslashes doubled, so no escape can be forged. The log's
// sink writes every message so: a text from outside cannot start a record of its own.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Test sink: installs itself for its lifetime and keeps every record.
// Thread: any (internally locked).
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Level level = Level::Trace);
  ~CaptureSink() override;
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  void write(Record record) override;
  [[nodiscard]] std::vector<Record> records() const;
  // True when some record of `target` has exactly `message`.
  [[nodiscard]] bool contains(std::string_view target, std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace vexa::log
