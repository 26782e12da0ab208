/*
 * A fake glasses service for tests. One background thread accepts loopback connections one at a
 * time and answers each with the behaviour scripted for its message id. The recorded requests, the
 * connection count, the script and the sockets held open are shared with the test thread under
 * mutex_, and changed_ wakes wait_for_requests. Silent connections are set aside in held_ rather
 * than waited on, so the loop moves on to the next connection. The destructor signals the wake
 * pipe so serve returns, and only then joins and closes the sockets.
 */
#include "vexa/io/fake_glasses_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <stdexcept>

namespace vexa::io::testing {
namespace {

// The socket is blocking, so this returns false only when the peer closes (recv returns 0) or when
// recv fails.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// It gives up quietly at the first failed send, because the client may already have left.
void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
}

// Only the low `bytes` bytes are written, most significant first. For example, 10011 with 2 bytes
// gives 0x27, 0x1B.
void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// Port 0 lets the system pick a free port, and getsockname reads back the one it chose. The thread
// starts last because serve uses the listener and the pipe.
FakeGlassesService::FakeGlassesService() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake glasses service: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The byte makes wake_[0] readable, which ends serve. Joining before any close keeps the serving
// thread from using a closed descriptor.
FakeGlassesService::~FakeGlassesService() {
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// This replaces any earlier behaviour for the id, and it affects only connections answered after
// the call.
void FakeGlassesService::script(std::uint16_t message_id, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  script_[message_id] = std::move(behaviour);
}

void FakeGlassesService::release_silent() {
  std::lock_guard lock(mutex_);
  for (int fd : held_) ::close(fd);
  held_.clear();
}

std::vector<Request> FakeGlassesService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeGlassesService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// This returns true at once if `count` requests are already recorded. Otherwise the predicate is
// checked again on each notify from answer.
bool FakeGlassesService::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// poll has no timeout. The wake pipe is checked before accept, so once the pipe is signalled,
// waiting connections are left unserved.
void FakeGlassesService::serve() {
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) continue;
    if (waiting[1].revents != 0) return;
    // The accepted socket stays blocking, and the next accept waits until answer is done with this
    // connection.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    answer(fd);
  }
}

// This reads the 6-byte header and then `length` bytes of body. A frame that is cut short, or
// whose length is outside [4, 1 MiB], closes the connection without being recorded, although it
// was still counted in serve.
void FakeGlassesService::answer(int fd) {
  std::uint8_t header[6];
  Request request;
  bool complete = read_exactly(fd, header, sizeof header);
  std::uint32_t length = 0;
  if (complete) {
    // The id is big-endian in bytes 0–1, so 0x27 0x1B gives 10011.
    request.message_id = static_cast<std::uint16_t>((header[0] << 8) | header[1]);
    length = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
             (std::uint32_t{header[4]} << 8) | std::uint32_t{header[5]};
    request.frame.assign(header, header + sizeof header);
    complete = length >= 4 && length <= (1u << 20);
  }
  if (complete) {
    std::vector<std::uint8_t> body(length);
    complete = read_exactly(fd, body.data(), body.size());
    if (complete) {
      // The first 4 body bytes form the word and the rest is the payload. `frame` ends up as the
      // header followed by the whole body.
      request.word = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                     (std::uint32_t{body[2]} << 8) | std::uint32_t{body[3]};
      request.payload.assign(body.begin() + 4, body.end());
      request.frame.insert(request.frame.end(), body.begin(), body.end());
    }
  }
  if (!complete) {
    ::close(fd);
    return;
  }
  // Ids with no script fall back to Hangup.
  Behaviour behaviour = Hangup{};
  {
    std::lock_guard lock(mutex_);
    if (const auto found = script_.find(request.message_id); found != script_.end())
      behaviour = found->second;
  }
  // Recorded before the answer goes out: a client that has its answer finds its request here.
  const std::uint16_t message_id = request.message_id;
  const std::uint32_t word = request.word;
  {
    std::lock_guard lock(mutex_);
    // The fd goes into held_ under the same lock that records the request, so a release_silent
    // call made after wait_for_requests returns will close it.
    if (std::holds_alternative<Silence>(behaviour)) held_.push_back(fd);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
  if (const auto* reply = std::get_if<Answer>(&behaviour)) {
    std::vector<std::uint8_t> out;
    put_be(out, message_id, 2);
    // The length word counts the 4-byte word plus the payload. For example, a 4-byte payload gives
    // 8, and 14 bytes go out in total.
    put_be(out, static_cast<std::uint32_t>(4 + reply->payload.size()), 4);
    put_be(out, word, 4);
    out.insert(out.end(), reply->payload.begin(), reply->payload.end());
    write_all(fd, out);
  } else if (const auto* raw = std::get_if<RawBytes>(&behaviour)) {
    write_all(fd, raw->bytes);
  }
  // A silent connection stays open in held_ until release_silent or the destructor closes it.
  if (!std::holds_alternative<Silence>(behaviour)) ::close(fd);
}

// Three fixed bytes followed by `value`.
std::vector<std::uint8_t> level_payload(std::uint8_t value) {
  return {0x22, 0x02, 0x10, value};
}

// The second byte is 5 per value, so {0.5f, 2.0f} gives 10 and a 12-byte payload in all. Each
// value is written as a byte of field << 3 | 5 (field counting from 1), followed by its bits with
// the low byte first.
std::vector<std::uint8_t> float_payload(std::initializer_list<float> values) {
  std::vector<std::uint8_t> out{0x22, static_cast<std::uint8_t>(values.size() * 5)};
  std::uint8_t field = 1;
  for (float value : values) {
    out.push_back(static_cast<std::uint8_t>((field++ << 3) | 5));
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

// Scripts an Answer for nine message ids. Any other id still gets the default Hangup.
void script_known_glasses(FakeGlassesService& service) {
  service.script(10010, Answer{level_payload(9)});
  service.script(10011, Answer{level_payload(5)});
  service.script(10270, Answer{level_payload(3)});
  service.script(10271, Answer{level_payload(1)});
  service.script(10399, Answer{float_payload({0.5f})});
  service.script(10400, Answer{float_payload({1.2f})});
  service.script(10396, Answer{float_payload({0.5f, 2.0f})});
  service.script(10397, Answer{float_payload({1.0f})});
  service.script(10352, Answer{level_payload(2)});
}

}  // namespace vexa::io::testing
