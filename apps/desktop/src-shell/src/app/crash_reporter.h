#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_reports.h"
#include "vexa/base/fatal.h"

// The client of the hosted error-tracking service. It reports fatal stops and error messages once
// started with a DSN that parses; an empty or bad DSN leaves it disabled.
namespace vexaro::crash {

// The project's key, ingest host and numeric project id out of "https://KEY@HOST/ID".
struct Dsn {
  std::string public_key;  // 32 lowercase hexadecimal digits
  std::string host;
  std::string project_id;
};

[[nodiscard]] std::optional<Dsn> parse_dsn(std::string_view text);

// Left empty until the project has a hosted error tracker.
inline constexpr std::string_view kDsn = "";
inline constexpr std::string_view kRelease = "0.1.0";

// The client, a stand-in without a network: this build has no service to send to, so an enabled
// client keeps the last messages it would send, each cut to a bounded size. Installed with
// report_fatal_stops, it hears of the process's fatal stops until it ends.
// Thread: any (internally locked).
class Reporter final : public ErrorReports, public vexa::FatalReports {
 public:
  static constexpr std::size_t kKeptMessages = 16;
  static constexpr std::size_t kMessageBytes = 8192;

  // Never fails: a DSN that does not parse leaves the reporter disabled.
  static std::shared_ptr<Reporter> start(std::string_view dsn, std::string_view release);
  [[nodiscard]] bool enabled() const { return dsn_.has_value(); }
  [[nodiscard]] const std::string& release() const { return release_; }

  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // From now until this client ends, every fatal stop of the process comes to fatal_stop, an
  // exception that nobody catches included.
  void report_fatal_stops();

  // Dropped while disabled.
  void error_message(std::string_view text) override;
  // As an error message: the client would send it before the process ends. Dropped while disabled.
  void fatal_stop(std::string_view text) noexcept override;
  // What an enabled client holds for the service, oldest first.
  [[nodiscard]] std::vector<std::string> pending() const;

 private:
  Reporter(std::optional<Dsn> dsn, std::string release);

  const std::optional<Dsn> dsn_;
  const std::string release_;
  mutable std::mutex mutex_;
  std::deque<std::string> pending_;
};

}  // namespace vexaro::crash
