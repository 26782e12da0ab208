#pragma once

#include <optional>
#include <string>
#include <string_view>

// The client of the hosted error-tracking service. It reports fatal stops once started with a
// DSN that parses; an empty or bad DSN leaves it disabled.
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

// Thread: start-up only; afterwards read-only.
class Reporter {
 public:
  // Never fails: a DSN that does not parse leaves the reporter disabled.
  static Reporter start(std::string_view dsn, std::string_view release);
  [[nodiscard]] bool enabled() const { return dsn_.has_value(); }
  [[nodiscard]] const std::string& release() const { return release_; }

 private:
  std::optional<Dsn> dsn_;
  std::string release_;
};

}  // namespace vexaro::crash
