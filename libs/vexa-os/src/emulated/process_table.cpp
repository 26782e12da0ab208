/*
 * Keeps an emulated machine's running processes, firewall rules and opened targets in a JSON file
 * that any process of the machine may change, and answers tasklist, taskkill, netsh and cmd from
 * it. Each public call goes through locked(). It takes the mutex and an flock on a side file,
 * loads Data from disk, runs one operation and writes the result back only when that operation set
 * changed. Data::load falls back to an empty table when nothing can be read or the file is
 * damaged. WindowsPrograms sends a program to a host tool, to the table's tool emulation, or, for
 * an existing file path, to a new table entry.
 */
#include "vexa_os/emulated/process_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/json.h"
#include "vexa_os/windows/command_line.h"

namespace vexa_os::emulated {
namespace {

using vexa::json::Json;
using vexa::process::Output;

// Pids start at 1000 and grow by 4, so a fresh table's first three processes get 1000, 1004 and
// 1008.
constexpr std::uint32_t kFirstPid = 1000;
// Opening this target through cmd start also starts the three images listed in cmd().
constexpr std::string_view kSteamVrGame = "steam://rungameid/250820";
constexpr std::string_view kLogTarget = "vexa_os::emulated";

// Lowercases ASCII letters only; other bytes, including UTF-8 sequences, pass through unchanged,
// so same() ignores case just for ASCII.
std::string folded(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

bool same(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

// The program's own name: "C:\x\taskkill.exe" and "TASKKILL" both give "taskkill".
std::string tool_name(std::string_view program) {
  std::string name = folded(program);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

Output output(int code, std::string out, std::string err = {}) {
  return Output{code, std::move(out), std::move(err)};
}

// A member of the kind `T`, `fallback` when it is missing; none when it is of another kind.
template <class T>
std::optional<T> member(const Json& object, const char* key, T fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else if (!it->is_number_unsigned() || it->template get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return it->template get<T>();
}

// Calls `take` on each object of the list under `key` (none when missing); false when the list or
// one of its items is not what the table writes, or `take` refuses an item.
template <class F>
bool for_each_object(const Json& object, const char* key, F&& take) {
  const auto it = object.find(key);
  // A missing list is accepted; an empty one calls take zero times and also succeeds.
  if (it == object.end()) return true;
  if (!it->is_array()) return false;
  // all_of stops at the first bad item, so items before it have already been taken.
  return std::all_of(it->begin(), it->end(),
                     [&](const Json& item) { return item.is_object() && take(item); });
}

}  // namespace

// One snapshot of the table file; locked() builds one per call, and changed decides whether it is
// written back.
struct ProcessTable::Data {
  std::uint32_t next_pid = kFirstPid;
  std::vector<RunningProcess> processes;
  std::vector<FirewallRule> rules;
  std::vector<std::string> opened;
  // False after load and set only by operations that alter the table, so read-only calls never
  // rewrite the file.
  bool changed = false;

  // A damaged file is kept beside itself and the table starts as a fresh machine's.
  static Data load(const std::filesystem::path& file) {
    const auto text = vexa::read_stored(file, kLogTarget);
    // Nothing readable means a fresh table: pid 1000 next and no entries.
    if (!text) return {};
    const auto json = vexa::json::parse_strict(*text);
    auto data = json ? from_json(*json) : std::nullopt;
    if (!data) {
      // A parse failure logs the parser's error, while valid JSON of the wrong shape logs the
      // fixed text.
      vexa::keep_damaged(file, json ? "no es una tabla de procesos válida" : json.error(), kLogTarget);
      return {};
    }
    return std::move(*data);
  }

  static std::optional<Data> from_json(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    Data data;
    // A missing next_pid becomes 1000; one that is present but not an unsigned value within 32
    // bits makes the whole file invalid.
    const auto next_pid = member<std::uint32_t>(json, "next_pid", kFirstPid);
    if (!next_pid) return std::nullopt;
    data.next_pid = *next_pid;
    bool valid = for_each_object(json, "processes", [&](const Json& p) {
      auto image = member<std::string>(p, "image", {});
      auto pid = member<std::uint32_t>(p, "pid", 0);
      auto cwd = member<std::string>(p, "cwd", {});
      auto window = member<bool>(p, "window", false);
      // Each member may be absent and takes its fallback, so an empty object becomes an entry with
      // empty image and cwd, pid 0 and no window.
      if (!image || !pid || !cwd || !window) return false;
      data.processes.push_back(RunningProcess{std::move(*image), *pid, std::move(*cwd), *window});
      return true;
    });
    // Short-circuits: rules are not read once processes failed.
    valid = valid && for_each_object(json, "rules", [&](const Json& r) {
      auto name = member<std::string>(r, "name", {});
      auto dir = member<std::string>(r, "dir", {});
      auto program = member<std::string>(r, "program", {});
      auto action = member<std::string>(r, "action", {});
      if (!name || !dir || !program || !action) return false;
      data.rules.push_back(FirewallRule{std::move(*name), std::move(*dir), std::move(*program),
                                        std::move(*action)});
      return true;
    });
    const auto opened = json.find("opened");
    if (opened != json.end()) {
      // opened must be an array of strings; any other item rejects the file.
      if (!opened->is_array()) return std::nullopt;
      for (const Json& o : *opened) {
        if (!o.is_string()) return std::nullopt;
        data.opened.push_back(o.get<std::string>());
      }
    }
    if (!valid) return std::nullopt;
    return data;
  }

  void save(const std::filesystem::path& file) const {
    Json json = Json::object();
    json["next_pid"] = next_pid;
    json["processes"] = Json::array();
    for (const RunningProcess& p : processes) {
      json["processes"].push_back(
          Json{{"image", p.image}, {"pid", p.pid}, {"cwd", p.cwd}, {"window", p.window}});
    }
    json["rules"] = Json::array();
    for (const FirewallRule& r : rules) {
      json["rules"].push_back(
          Json{{"name", r.name}, {"dir", r.dir}, {"program", r.program}, {"action", r.action}});
    }
    // All four members are written even when empty.
    json["opened"] = opened;
    (void)vexa::write_file_atomic(file, vexa::json::pretty(json));
  }

  std::uint32_t start(std::string image, std::string cwd, bool window) {
    // The current pid is taken before the step, so pids are not reused when processes end.
    const std::uint32_t pid = next_pid;
    next_pid += 4;
    processes.push_back(RunningProcess{std::move(image), pid, std::move(cwd), window});
    changed = true;
    return pid;
  }

  // Image names match ignoring ASCII case.
  bool running(std::string_view image) const {
    return std::any_of(processes.begin(), processes.end(),
                       [&](const RunningProcess& p) { return same(p.image, image); });
  }

  // Understands /nh, /fo csv and /fi "imagename eq X"; other flags are ignored, and a /fo or /fi
  // at the end with no value is skipped.
  Output tasklist(std::span<const std::string> args) const {
    bool header = true;
    bool csv = false;
    std::optional<std::string> image_filter;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string flag = folded(args[i]);
      if (flag == "/nh") {
        header = false;
      } else if (flag == "/fo" && i + 1 < args.size()) {
        // Any /fo value other than csv picks the table format; the last /fo wins.
        csv = folded(args[++i]) == "csv";
      } else if (flag == "/fi" && i + 1 < args.size()) {
        const std::string filter = folded(args[++i]);
        // The filter is already folded, so the name after the 13-character prefix is lowercase:
        // "IMAGENAME eq Steam.exe" gives "steam.exe". Filters of another kind are ignored and
        // every process is listed.
        if (filter.starts_with("imagename eq ")) image_filter = filter.substr(13);
      }
    }
    std::vector<const RunningProcess*> rows;
    for (const RunningProcess& p : processes) {
      if (!image_filter || same(p.image, *image_filter)) rows.push_back(&p);
    }
    // No match still exits 0, with one INFO line in place of rows whatever the format.
    if (rows.empty())
      return output(0, "INFO: No tasks are running which match the specified criteria.\r\n");
    std::string out;
    if (csv) {
      if (header) out += "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n";
      for (const RunningProcess* p : rows)
        out += fmt::format("\"{}\",\"{}\",\"Console\",\"1\",\"10,240 K\"\r\n", p->image, p->pid);
    } else {
      out += "\r\n";
      if (header) {
        out += "Image Name                     PID Session Name        Session#    Mem Usage\r\n";
        out += "========================= ======== ================ =========== ============\r\n";
      }
      for (const RunningProcess* p : rows)
        out += fmt::format("{:<25} {:>8} {:<16} {:>11} {:>12}\r\n", p->image, p->pid, "Console",
                           1, "10,240 K");
    }
    return output(0, std::move(out));
  }

  Output taskkill(std::span<const std::string> args) {
    std::optional<std::string> image;
    // /im ignores case, the last one given wins, and a trailing /im with no name does not count.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (same(args[i], "/im")) image = args[i + 1];
    }
    if (!image) return output(1, {}, "ERROR: Invalid syntax.\r\n");
    std::string out;
    // Every process with a matching image is removed, each adding its own SUCCESS line.
    std::erase_if(processes, [&](const RunningProcess& p) {
      if (!same(p.image, *image)) return false;
      out += fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.\r\n",
                         p.image, p.pid);
      return true;
    });
    // Nothing matched: code 128 and the table stays unchanged.
    if (out.empty())
      return output(128, {}, fmt::format("ERROR: The process \"{}\" not found.\r\n", *image));
    changed = true;
    return output(0, std::move(out));
  }

  // netsh advfirewall firewall show|add rule key=value...
  Output netsh(std::span<const std::string> args, bool elevated) {
    // args[2] is the verb and args[3] must be rule; a shorter command gets code 1 with the
    // not-found text on standard output.
    if (args.size() < 4 || !same(args[0], "advfirewall") || !same(args[1], "firewall") ||
        !same(args[3], "rule"))
      return output(1, "The following command was not found.\r\n");
    FirewallRule rule;
    // Only key=value words after the verb and "rule" are read: words without '=' are skipped, keys
    // ignore case, values keep theirs, and a repeated key keeps its last value.
    for (std::size_t i = 4; i < args.size(); ++i) {
      const auto eq = args[i].find('=');
      if (eq == std::string::npos) continue;
      const std::string key = folded(args[i].substr(0, eq));
      std::string value = args[i].substr(eq + 1);
      if (key == "name") rule.name = std::move(value);
      if (key == "dir") rule.dir = std::move(value);
      if (key == "program") rule.program = std::move(value);
      if (key == "action") rule.action = std::move(value);
    }
    if (same(args[2], "show")) {
      std::string out;
      for (const FirewallRule& r : rules) {
        // show compares names exactly, so name=Foo does not list a rule named foo; every rule of
        // the given name is printed.
        if (r.name != rule.name) continue;
        out += fmt::format("\r\nRule Name:                            {}\r\n", r.name);
        out += "----------------------------------------------------------------------\r\n";
        out += fmt::format("Direction:                            {}\r\n",
                           same(r.dir, "in") ? "In" : "Out");
        out += fmt::format("Program:                              {}\r\n", r.program);
        out += fmt::format("Action:                               {}\r\n",
                           same(r.action, "allow") ? "Allow" : "Block");
      }
      if (out.empty()) return output(1, "\r\nNo rules match the specified criteria.\r\n");
      return output(0, out + "Ok.\r\n\r\n");
    }
    if (same(args[2], "add")) {
      // Elevation is checked before the name, so an unelevated add without a name reports
      // elevation.
      if (!elevated)
        return output(1, "The requested operation requires elevation (Run as administrator).\r\n\r\n");
      if (rule.name.empty()) return output(1, "A specified value is not valid.\r\n\r\n");
      // Names are not checked for duplicates; adding one twice keeps both, and show prints both.
      rules.push_back(std::move(rule));
      changed = true;
      return output(0, "Ok.\r\n\r\n");
    }
    // Verbs other than show and add end here.
    return output(1, "The following command was not found.\r\n");
  }

  // cmd /C start ["title"] target
  Output cmd(std::span<const std::string> args) {
    // /c and start ignore case; fewer than three words give code 1 with a path error on standard
    // error.
    if (args.size() < 3 || !same(args[0], "/c") || !same(args[1], "start"))
      return output(1, {}, "The system cannot find the path specified.\r\n");
    std::size_t target = 2;
    // With a list of arguments, an empty one in front is the window title.
    if (args.size() > 3 && args[2].empty()) target = 3;
    // Every target is recorded in order, whether or not it starts anything.
    opened.push_back(args[target]);
    changed = true;
    if (same(args[target], kSteamVrGame)) {
      // Only images not already running are started, so opening the target twice leaves one of
      // each; new ones get the next pids, an empty cwd and a window.
      for (const char* image : {"steam.exe", "vrmonitor.exe", "vrserver.exe"})
        if (!running(image)) start(image, {}, true);
    }
    return output(0, {});
  }
};

// Runs body on a fresh load of the file under both locks and returns its result. Because state is
// reloaded on every call, changes made by another process between calls are always seen.
template <class F>
auto ProcessTable::locked(F&& body) const {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // The state directory is created on each call so the lock file can be opened; a failure only
  // shows up as the open failing.
  std::filesystem::create_directories(file_.parent_path(), ec);
  // Other processes of the machine (an elevated helper) change the same file.
  const int fd = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // When the lock file cannot be opened, the call goes on under the mutex alone.
  if (fd >= 0) (void)::flock(fd, LOCK_EX);
  Data data = Data::load(file_);
  auto result = body(data);
  if (data.changed) data.save(file_);
  // Closing the descriptor releases the flock after the save, so the next holder loads the saved
  // state.
  if (fd >= 0) ::close(fd);
  return result;
}

ProcessTable::ProcessTable(std::filesystem::path state_dir)
    : file_(state_dir / "processes.json"), lock_file_(state_dir / "processes.lock") {}

std::uint32_t ProcessTable::start(std::string image, std::string cwd, bool window) {
  return locked([&](Data& d) { return d.start(std::move(image), std::move(cwd), window); });
}

std::size_t ProcessTable::end(std::string_view image) {
  return locked([&](Data& d) {
    // changed reflects only this call, so ending nothing skips the save.
    const std::size_t ended = std::erase_if(
        d.processes, [&](const RunningProcess& p) { return same(p.image, image); });
    d.changed = ended > 0;
    return ended;
  });
}

std::vector<RunningProcess> ProcessTable::processes() const {
  // Reads also take the file lock and return copies of the lists.
  return locked([](Data& d) { return d.processes; });
}

std::vector<FirewallRule> ProcessTable::rules() const {
  return locked([](Data& d) { return d.rules; });
}

void ProcessTable::add_rule(FirewallRule rule) {
  locked([&](Data& d) {
    d.rules.push_back(std::move(rule));
    d.changed = true;
    // locked needs a body with a result; this 0 is discarded.
    return 0;
  });
}

std::vector<std::string> ProcessTable::opened() const {
  return locked([](Data& d) { return d.opened; });
}

// Matches the lowercased name without .exe, so TASKLIST.EXE and tasklist both reach tasklist;
// other names give nullopt so callers can try elsewhere.
std::optional<Output> ProcessTable::run_tool(std::string_view program,
                                             std::span<const std::string> args, bool elevated) {
  const std::string name = tool_name(program);
  if (name == "tasklist") return locked([&](Data& d) { return d.tasklist(args); });
  if (name == "taskkill") return locked([&](Data& d) { return d.taskkill(args); });
  if (name == "netsh") return locked([&](Data& d) { return d.netsh(args, elevated); });
  if (name == "cmd") return locked([&](Data& d) { return d.cmd(args); });
  return std::nullopt;
}

// Runs each line through run_tool and returns the last command line's result; text with no command
// lines gives a default Output.
Output ProcessTable::run_batch(std::string_view text, bool elevated) {
  Output last;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    // Handles both \n and \r\n line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // @echo off is skipped only as a whole line, in any ASCII case.
    if (line.empty() || same(line, "@echo off")) continue;
    std::vector<std::string> words = windows::split_command_line(line);
    if (words.empty()) continue;
    const std::span<const std::string> args(words.begin() + 1, words.end());
    auto ran = run_tool(words.front(), args, elevated);
    // An unknown program gives 9009 but does not stop the batch; a later line's result replaces
    // it.
    last = ran ? std::move(*ran)
               : output(9009, {},
                        fmt::format("'{}' is not recognized as an internal or external command.\r\n",
                                    words.front()));
  }
  return last;
}

WindowsPrograms::WindowsPrograms(ProcessTable& table, vexa::process::Runner& real)
    : table_(table), real_(real) {}

namespace {

// This machine's program for a Windows program that exists on both.
std::optional<std::string> real_program(std::string_view program) {
  const std::string name = tool_name(program);
  // curl keeps its name; tar runs as bsdtar.
  if (name == "curl") return "curl";
  if (name == "tar") return "bsdtar";
  return std::nullopt;
}

bool is_path(std::string_view program) {
  return program.find('/') != std::string_view::npos ||
         program.find('\\') != std::string_view::npos;
}

vexa::Result<std::string> file_image(std::string_view program) {
  const std::filesystem::path path(program);
  std::error_code ec;
  // Only text with a slash or backslash counts as a path, so a bare name is refused even if the
  // working directory holds such a file.
  if (!is_path(program) || !std::filesystem::is_regular_file(path, ec))
    return vexa::fail("{}: El sistema no puede encontrar el archivo especificado.", program);
  // The table keeps only the file name, so files of the same name in different directories share
  // an image and taskkill ends both.
  return path.filename().string();
}

// A program of the table that runs until taskkill ends it.
class TableChild final : public vexa::process::Child {
 public:
  TableChild(ProcessTable& table, std::uint32_t pid) : table_(table), pid_(pid) {}
  // Polls the table: the child runs while its pid is listed, and once removed it reports exit code
  // 1.
  vexa::Result<std::optional<int>> try_wait() override {
    const auto list = table_.processes();
    const bool alive = std::any_of(list.begin(), list.end(),
                                   [&](const RunningProcess& p) { return p.pid == pid_; });
    return alive ? std::optional<int>() : std::optional<int>(1);
  }
  // wait() never blocks and always fails, so callers must poll try_wait().
  vexa::Result<int> wait() override { return vexa::fail("el proceso sigue en la tabla"); }
  // Does nothing; the entry leaves only through taskkill or ProcessTable::end.
  void kill() override {}

 private:
  ProcessTable& table_;
  std::uint32_t pid_;
};

}  // namespace

// Tries a host program, then a table tool, then an existing file. A tool runs to its end at once
// and returns as an already-ended child with its code. Tools run here are not elevated, so netsh
// add rule always exits 1.
vexa::Result<std::unique_ptr<vexa::process::Child>> WindowsPrograms::spawn(
    std::string_view program, std::span<const std::string> args,
    const vexa::process::Options& options) {
  if (const auto real = real_program(program)) return real_.spawn(*real, args, options);
  if (auto ran = table_.run_tool(program, args, false))
    return vexa::process::ended_child(ran->exit_code);
  auto image = file_image(program);
  if (!image) return std::unexpected(image.error());
  const std::uint32_t pid = table_.start(
      *image, options.cwd ? options.cwd->string() : std::string(), !options.no_window);
  return std::unique_ptr<vexa::process::Child>(std::make_unique<TableChild>(table_, pid));
}

// Same routing as spawn, except that an existing program file is not started and an error is
// returned instead.
vexa::Result<vexa::process::Output> WindowsPrograms::run(std::string_view program,
                                                         std::span<const std::string> args,
                                                         const vexa::process::Options& options) {
  if (const auto real = real_program(program)) return real_.run(*real, args, options);
  if (auto ran = table_.run_tool(program, args, false)) return std::move(*ran);
  auto image = file_image(program);
  if (!image) return std::unexpected(image.error());
  return vexa::fail("{}: la tabla de procesos no espera programas", program);
}

}  // namespace vexa_os::emulated
