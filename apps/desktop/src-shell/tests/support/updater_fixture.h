#pragma once

#include <httplib.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexa/base/json.h"
#include "vexa/base/temp_dir.h"

extern char** environ;

// What the updater's tests share: a private folder, key pairs and signatures made by the real
// minisign tool, and a loopback HTTP server for the feed and the installer.
namespace vexaro::updater::testing {


inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The installer files this process holds open (the sealed starter's memory files).
inline int open_installer_files() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find("memfd:vexaro-installer") != std::string::npos) ++count;
  }
  return count;
}

// Runs a program from PATH with its output discarded; gives its exit status (-1: not run).
inline int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// A key pair made with `minisign -G` (no password), kept in a folder of its own.
// Thread: thread-compatible.
class MinisignKeys {
 public:
  MinisignKeys() {
    const int made = run_program({"minisign", "-G", "-W", "-p", public_path().string(), "-s",
                                  secret_path().string()});
    if (made != 0) throw std::runtime_error("minisign -G failed");
  }
  [[nodiscard]] std::string public_key_file() const { return read_file(public_path()); }
  // The form of the updater's setting.
  [[nodiscard]] std::string public_key_setting() const { return base64(public_key_file()); }
  // The ".minisig" text that `minisign -S` makes for `data` kept as the file `file_name`:
  // pre-hashed ("ED") by default, legacy ("Ed") with `legacy`. The trusted comment is the tool's
  // own ("timestamp:<t>\tfile:<file_name>", and "\thashed" when pre-hashed) unless given.
  [[nodiscard]] std::string sign(std::string_view data, std::string_view file_name, bool legacy = false,
                                 std::optional<std::string> trusted_comment = std::nullopt) const {
    const auto file = dir_.path() / file_name;
    const auto signature = dir_.path() / "signature.minisig";
    write_file(file, data);
    std::vector<std::string> args{"minisign", "-S", "-s", secret_path().string(), "-m",
                                  file.string(), "-x", signature.string()};
    if (legacy) args.emplace_back("-l");
    if (trusted_comment) {
      args.emplace_back("-t");
      args.push_back(*trusted_comment);
    }
    const int signed_ok = run_program(args);
    std::filesystem::remove(file);
    if (signed_ok != 0) throw std::runtime_error("minisign -S failed");
    return read_file(signature);
  }

 private:
  [[nodiscard]] std::filesystem::path public_path() const { return dir_.path() / "key.pub"; }
  [[nodiscard]] std::filesystem::path secret_path() const { return dir_.path() / "key.sec"; }
  vexa::testing::TempDir dir_{"vexaro-updater"};
};

// Byte `index` of a streamed body.
inline char stream_byte(std::uint64_t index) { return static_cast<char>(index * 7 + (index >> 13)); }
// The first `count` bytes of a streamed body.
inline std::string stream_bytes(std::uint64_t count) {
  std::string bytes(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) bytes[i] = stream_byte(i);
  return bytes;
}

// An HTTP server on 127.0.0.1, port chosen by the system, answering GET from a table of paths.
// Thread: any (internally locked).
class FeedServer {
 public:
  // A body made as it is sent, of stream_byte(0), stream_byte(1)...
  struct Stream {
    std::uint64_t bytes = 0;                 // what is sent
    std::optional<std::uint64_t> announced;  // the Content-Length; none: chunked, no length
    bool trickle = false;                    // one byte every 10 ms
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // a redirect's target
    std::optional<Stream> stream;  // sent instead of `body`
  };

  FeedServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++hits_[request.path];
      accepts_[request.path] = request.get_header_value("Accept");
      const auto found = answers_.find(request.path);
      if (found == answers_.end()) {
        response.status = 404;
        return;
      }
      response.status = found->second.status;
      if (!found->second.location.empty()) response.set_header("Location", found->second.location);
      if (found->second.stream)
        send_stream(request.path, *found->second.stream, response);
      else
        response.set_content(found->second.body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is only heard once the loop runs.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FeedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void serve(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  [[nodiscard]] int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = hits_.find(path);
    return found == hits_.end() ? 0 : found->second;
  }
  [[nodiscard]] std::string accept(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = accepts_.find(path);
    return found == accepts_.end() ? std::string() : found->second;
  }
  // The streamed body's bytes that went out on `path`.
  [[nodiscard]] std::uint64_t sent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = sent_.find(path);
    return found == sent_.end() ? 0 : found->second;
  }
  // Waits until `bytes` of the streamed body went out on `path`.
  void wait_sent(const std::string& path, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sent_[path] >= bytes; });
  }

 private:
  // Streams in pieces of at most 64 KiB, or byte by byte; a piece the client no longer takes ends
  // the answer. A body longer than it announces goes out whole in the first call.
  void send_stream(const std::string& path, Stream stream, httplib::Response& response) {
    auto offset = std::make_shared<std::uint64_t>(0);
    auto send_some = [this, path, stream, offset](httplib::DataSink& sink, bool all) {
      do {
        if (*offset >= stream.bytes) return true;
        const std::uint64_t piece = stream.trickle ? 1 : std::min<std::uint64_t>(stream.bytes - *offset, 65536);
        std::string bytes(piece, '\0');
        for (std::uint64_t i = 0; i < piece; ++i) bytes[i] = stream_byte(*offset + i);
        if (!sink.write(bytes.data(), bytes.size())) return false;
        *offset += piece;
        std::unique_lock lock(mutex_);
        sent_[path] += piece;
        changed_.notify_all();
        if (stream.trickle &&
            changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; }))
          return false;
      } while (all);
      return true;
    };
    if (stream.announced) {
      const bool longer = stream.bytes > *stream.announced;
      response.set_content_provider(
          *stream.announced, "application/octet-stream",
          [send_some, offset, stream, longer](size_t, size_t, httplib::DataSink& sink) {
            // A body shorter than it announced ends the connection once it is out.
            return send_some(sink, longer) && (longer || *offset < stream.bytes);
          });
    } else {
      response.set_chunked_content_provider(
          "application/octet-stream", [send_some, offset, stream](size_t, httplib::DataSink& sink) {
            if (!send_some(sink, false)) return false;
            if (*offset >= stream.bytes) sink.done();
            return true;
          });
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> accepts_;
  std::map<std::string, std::uint64_t> sent_;
};

// The installer's name as the release process gives it, with the version in it.
inline std::string installer_name(std::string_view version) {
  return fmt::format("Vexaro_{}_x64-setup.exe", version);
}

// A release document in the feed's format.
inline std::string manifest(std::string_view version, std::string_view url,
                            std::string_view signature_file) {
  vexa::json::Json document = vexa::json::Json::object();
  document["version"] = version;
  document["notes"] = "Mejoras";
  document["pub_date"] = "2026-12-01T10:00:00Z";
  document["platforms"]["windows-x86_64"]["url"] = url;
  document["platforms"]["windows-x86_64"]["signature"] = base64(signature_file);
  return vexa::json::compact(document);
}

}  // namespace vexaro::updater::testing
