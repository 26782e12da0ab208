/*
 * Converts between an argument list and one Windows command line: quote_argument escapes a single
 * argument so that the usual Windows parsing rules read it back unchanged, and split_command_line
 * applies those same rules to break a line into arguments.
 */
#include "vexa_os/windows/command_line.h"

namespace vexa_os::windows {

// Quotes only when `always` is set, the argument is empty, or it holds a blank, a newline or a
// quote; any other argument is returned as is.
std::string quote_argument(std::string_view argument, bool always) {
  const bool needs =
      always || argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needs) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of n backslashes before a quote becomes 2n+1, so the quote stays literal; for example
    // a\"b becomes "a\\\"b".
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t count = 0;
        while (i < line.size() && line[i] == '\\') {
          ++count;
          ++i;
        }
        // 2n backslashes before a quote give n, and the quote is left to toggle quoting; 2n+1 give
        // n plus a literal quote, which is consumed here.
        if (i < line.size() && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes, two quotes in a row give one literal quote, and quoting goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i]);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace vexa_os::windows
