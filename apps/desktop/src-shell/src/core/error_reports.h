#pragma once

#include <string_view>

namespace vexaro::crash {

// Where the program reports errors that do not stop it. Thread: any.
class ErrorReports {
 public:
  virtual ~ErrorReports() = default;
  // One message of error level with the text.
  virtual void error_message(std::string_view text) = 0;
};

}  // namespace vexaro::crash
