#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "host/deadline.h"
#include "host/host_state.h"
#include "vexa/base/log.h"
#include "vexa_remote_net/framed.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace pm = wire::phone_message;
namespace hm = wire::host_message;

constexpr std::string_view kMocapTarget = "vexa_remote_net::mocap";

// Both queues of one link. The owner's side runs on any thread; the host's on its own. The owner
// may keep the link after the host's io_context is gone, so the link holds nothing of that runtime
// once it has ended: the host's wake-up belongs to the host's task and is reached only through a
// weak pointer posted while the link lives.
class HostMocapLink final : public MocapLink {
 public:
  HostMocapLink(const asio::any_io_executor& executor, std::weak_ptr<Wake> wake)
      : executor_(executor), wake_(std::move(wake)) {}

  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return !from_phone_.empty() || host_done_; });
    if (from_phone_.empty()) return std::nullopt;
    auto bytes = std::move(from_phone_.front());
    from_phone_.pop_front();
    held_bytes_ -= bytes.size();
    return bytes;
  }

  bool send(Item item) override {
    {
      std::lock_guard lock(mutex_);
      if (host_done_) return false;
      to_phone_.push_back(std::move(item));
    }
    poke();
    return true;
  }

  void close_sending() override {
    {
      std::lock_guard lock(mutex_);
      owner_closed_ = true;
    }
    poke();
  }

  bool alive() const override { return alive_.load(); }

  // Host side. What the owner has not taken yet is bounded: a message on top of the bound is
  // dropped, with one log line for the link.
  void from_phone(std::vector<std::uint8_t> bytes) {
    {
      std::lock_guard lock(mutex_);
      if (from_phone_.size() >= kMocapHeldMessages ||
          bytes.size() > kMocapHeldBytes - held_bytes_) {
        if (!dropping_)
          vexa::log::warn(kMocapTarget, "mocap: el teléfono manda más de lo que se lee; se descartan mensajes");
        dropping_ = true;
        return;
      }
      held_bytes_ += bytes.size();
      from_phone_.push_back(std::move(bytes));
    }
    arrived_.notify_all();
  }
  std::optional<Item> next_item() {
    std::lock_guard lock(mutex_);
    if (to_phone_.empty()) return std::nullopt;
    auto item = std::move(to_phone_.front());
    to_phone_.pop_front();
    return item;
  }
  bool owner_closed() {
    std::lock_guard lock(mutex_);
    return owner_closed_ && to_phone_.empty();
  }
  void end() {
    alive_ = false;
    {
      std::lock_guard lock(mutex_);
      host_done_ = true;
      to_phone_.clear();
      executor_.reset();
      wake_.reset();
    }
    arrived_.notify_all();
  }

 private:
  // Under the lock, so that no post starts after end().
  void poke() {
    std::lock_guard lock(mutex_);
    if (!executor_) return;
    asio::post(*executor_, [weak = wake_] {
      if (auto wake = weak.lock()) wake->notify();
    });
  }

  std::optional<asio::any_io_executor> executor_;  // empty once the link ended
  std::weak_ptr<Wake> wake_;                       // the host's loop
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<std::uint8_t>> from_phone_;
  std::size_t held_bytes_ = 0;  // of from_phone_
  bool dropping_ = false;       // the drop was logged
  std::deque<Item> to_phone_;
  bool host_done_ = false;
  bool owner_closed_ = false;
  std::atomic<bool> alive_{true};
};

// The owner's handle on a link. The host keeps the link itself, so the owner's last reference
// going away is seen here: letting go without closing closes the sending end all the same, and the
// phone is told instead of waiting for ever.
class OwnerMocapLink final : public MocapLink {
 public:
  explicit OwnerMocapLink(std::shared_ptr<HostMocapLink> link) : link_(std::move(link)) {}
  ~OwnerMocapLink() override {
    if (link_->alive()) link_->close_sending();
  }
  OwnerMocapLink(const OwnerMocapLink&) = delete;
  OwnerMocapLink& operator=(const OwnerMocapLink&) = delete;

  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) override {
    return link_->receive(timeout);
  }
  bool send(Item item) override { return link_->send(std::move(item)); }
  void close_sending() override { link_->close_sending(); }
  bool alive() const override { return link_->alive(); }

 private:
  std::shared_ptr<HostMocapLink> link_;
};

struct MocapLoop {
  bool frame_ready = false;
  framed::FrameResult frame;
  bool reader_stop = false;
};

asio::awaitable<void> frame_reader(std::unique_ptr<QuicRecvStream> in, std::shared_ptr<Wake> link_wake,
                                   std::shared_ptr<MocapLoop> loop, std::shared_ptr<Wake> reader_wake) {
  for (;;) {
    auto frame = co_await framed::read_frame(*in);
    const bool ended = !frame || !frame->has_value();
    loop->frame = std::move(frame);
    loop->frame_ready = true;
    link_wake->notify();
    if (ended) co_return;
    while (loop->frame_ready && !loop->reader_stop) co_await reader_wake->wait();
    if (loop->reader_stop) co_return;
  }
}

asio::awaitable<void> connection_watch(std::shared_ptr<Connection> connection, std::shared_ptr<Wake> link_wake) {
  while (usable(*connection)) {
    co_await connection->changed();
    link_wake->notify();
  }
  link_wake->notify();
}

// Ends the link however the host's task ends, also when the io_context is destroyed under it.
struct EndLink {
  std::shared_ptr<HostMocapLink> link;
  ~EndLink() { link->end(); }
};

}  // namespace

asio::awaitable<void> run_mocap_link(std::shared_ptr<HostState> state, std::shared_ptr<Connection> connection,
                                     std::unique_ptr<QuicRecvStream> in, std::unique_ptr<QuicSendStream> out,
                                     const wire::phone_message::Hello& hello) {
  const auto executor = co_await asio::this_coro::executor;
  auto link_wake = std::make_shared<Wake>(executor);
  auto link = std::make_shared<HostMocapLink>(executor, link_wake);
  const EndLink end_link{link};
  auto loop = std::make_shared<MocapLoop>();
  auto reader_wake = std::make_shared<Wake>(executor);
  state->events(host_event::MocapStarted{hello.name, std::make_shared<OwnerMocapLink>(link),
                                         wire::peer_platform(hello.platform)});
  asio::co_spawn(executor, frame_reader(std::move(in), link_wake, loop, reader_wake), asio::detached);
  asio::co_spawn(executor, connection_watch(connection, link_wake), asio::detached);

  for (bool running = true; running;) {
    bool acted = false;
    if (loop->frame_ready) {
      acted = true;
      auto frame = std::move(loop->frame);
      loop->frame_ready = false;
      reader_wake->notify();
      if (!frame || !frame->has_value()) break;
      auto message = wire::decode_phone_message(**frame);
      if (!message) {
        vexa::log::debug(kMocapTarget, "mocap: un mensaje que no se entiende (más nuevo?): {}", message.error().text());
      } else if (auto* data = std::get_if<pm::MocapData>(&*message)) {
        link->from_phone(std::move(data->data));
      } else if (std::holds_alternative<pm::End>(*message)) {
        break;
      }
    }
    while (auto datagram = connection->receive_datagram()) {
      acted = true;
      link->from_phone(std::move(*datagram));
    }
    if (!usable(*connection)) break;
    while (auto item = link->next_item()) {
      acted = true;
      if (item->kind == 1) {
        const auto sent = connection->send_datagram(item->bytes);
        if (sent || sent.error() == DatagramError::ConnectionLost) continue;
      }
      const wire::HostMessage data = hm::MocapData{std::move(item->bytes)};
      if (!co_await framed::send_host_message(*out, data)) {
        running = false;
        break;
      }
    }
    if (!running) break;
    if (link->owner_closed()) {
      const wire::HostMessage refuse = hm::Refuse{wire::EndReason::Ended};
      if (co_await framed::send_host_message(*out, refuse) && out->finish()) {
        Deadline deadline(executor, state->timings.last_send_wait, [connection] { connection->close(0, "bye"); });
        co_await out->acknowledged();
      }
      break;
    }
    if (!acted) co_await link_wake->wait();
  }

  link->end();
  loop->reader_stop = true;
  reader_wake->notify();
  connection->close(0, "bye");
}

}  // namespace vexa_remote_net::host
