/*
 * Streams one display from its own thread. Stream opens the first hardware encoder that both the
 * phone and the host offer, falling back to PNG tiles. It starts a capture whose callback fills
 * the shared StreamControl record, then loops under that record's mutex: it takes frames when the
 * flow window allows, encodes them, and queues chunks on the media queue. Areas changed by video
 * frames are tracked as tiles. Once quiet, they go to a "vexa-nitido" thread that builds sharp PNG
 * tiles within a byte budget and hands them back through the record, and the loop sends the chosen
 * ones as a TileBatch.
 */
#include "host/display_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "host/recent_bytes.h"
#include "host/session.h"
#include "vexa/base/log.h"
#include "vexa/base/task_pool.h"
#include "vexa/base/thread.h"
#include "vexa_remote/wire_media.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace mh = wire::media_header;
namespace region = vexa_remote::region;
namespace refine = vexa_remote::refine;

// Five seconds: the span each statistics line covers.
constexpr std::uint64_t kStatsWindowUs = 5000000;
// A new encoder starts at no less than 1 Mbit/s; later retargets go no lower than 500 kbit/s.
constexpr std::uint32_t kFirstBitrateFloor = 1000000;
constexpr std::uint32_t kBitrateFloor = 500000;
// Bounds on one sleep of the loop: 100 ms at most, 0.5 ms at least.
constexpr std::uint64_t kMaxWaitUs = 100000;
constexpr std::uint64_t kMinWaitUs = 500;
// Video bytes sent within this 200 ms span are taken off the refine batch's budget.
constexpr std::uint64_t kSharpWindowUs = 200000;
constexpr std::size_t kSharpThreads = 4;  // the refine worker and its helpers, at most

// Saturating difference: since(5, 8) is 0 rather than a wrapped unsigned value.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The refine worker's orders: unbounded, though the stream keeps at most one outstanding.
// Thread: any (internally locked).
class RefineQueue {
 public:
  // After close(), the request is refused, so the caller can tell that no batch will come back.
  bool put(RefineRequest request) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      requests_.push_back(std::move(request));
    }
    ready_.notify_one();
    return true;
  }
  // Blocks until a request or close. Requests queued before close() are still returned; nullopt
  // comes only once the queue is closed and empty, and it ends the worker's loop.
  std::optional<RefineRequest> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !requests_.empty() || closed_; });
    if (requests_.empty()) return std::nullopt;
    auto request = std::move(requests_.front());
    requests_.pop_front();
    return request;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RefineRequest> requests_;
  bool closed_ = false;
};

// The body of "vexa-nitido-{id}": answers each request with the tiles chosen within its budget.
// A batch's tiles are compressed side by side on a few helpers of the same name, which end with it.
void refine_worker_main(const std::shared_ptr<RefineQueue>& queue, const std::shared_ptr<StreamControl>& control,
                        const std::string& name) {
  // A batch can wait, the stream's next frame cannot: with few cores the encoder goes first. The
  // pool's helpers inherit it.
  vexa::lower_current_thread_priority();
  // Helpers beside the worker: eight usable cores give three helpers, two cores give one.
  vexa::TaskPool pool(name, std::min(vexa::usable_cores(), kSharpThreads) - 1);
  while (auto request = queue->next()) {
    const vexa_os::GpuFrame& frame = *request->source_frame;
    // Tiles are built from the frame the request holds, covering both the newly due tiles and the
    // kept ones handed back.
    auto tiles = refine::build_sharp_tiles(request->due_tiles, request->kept, frame.frame_width(),
                                           frame.frame_height(), [&](Rect r) { return frame.read_rgb(r); }, &pool);
    std::vector<std::pair<Rect, std::uint64_t>> costs;
    costs.reserve(tiles.size());
    for (const auto& tile : tiles) costs.emplace_back(tile.rect, tile.png.size());
    // The walk below matches chosen indices only in ascending order. Tiles not chosen go to
    // `keep`, so the stream can offer them again.
    const auto chosen = refine::refine_tiles(costs, request->budget);
    SharpBatch batch;
    batch.requested_at = request->requested_at;
    std::size_t next_chosen = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      if (next_chosen < chosen.size() && chosen[next_chosen] == i) {
        batch.send.push_back(std::move(tiles[i]));
        ++next_chosen;
      } else {
        batch.keep.push_back(std::move(tiles[i]));
      }
    }
    // Only one request is ever outstanding, so at most one batch waits in the record for the loop.
    control->update([&] { control->sharp_batch = std::move(batch); });
  }
}

// A frame taken from the control record for sending.
struct TakenFrame {
  // Shared, so the refine worker can still read it after newer frames have arrived.
  std::shared_ptr<const vexa_os::GpuFrame> frame;
  std::vector<Rect> regions;  // empty: the whole frame
  bool force_key = false;
  std::uint64_t capture = 0;
};

// The stream thread's own state; nothing here is touched by another thread.
class Stream {
 public:
  Stream(std::shared_ptr<PhoneSession> session, std::shared_ptr<SessionFlow> flow,
         std::shared_ptr<StreamControl> control, StreamParams params)
      : session_(std::move(session)),
        flow_(std::move(flow)),
        control_(std::move(control)),
        params_(std::move(params)),
        platform_(session_->host->platform) {}

  // end() runs even when start() failed, so the media queue is always closed.
  void run() {
    if (start()) loop();
    end();
  }

 private:
  bool start();
  void loop();
  TakenFrame take_frame(bool refresh);
  void wait(std::unique_lock<std::mutex>& lock, std::uint64_t now, const FlowWindow& window);
  bool any_tile_due(std::uint64_t now) const;
  bool video_frame(TakenFrame taken, std::uint64_t work);
  bool tiles_frame(TakenFrame taken, std::uint64_t work);
  bool encoder_failure(const std::string& error, bool force_key);
  void refine_request();
  bool sharp_batch(SharpBatch batch);
  bool send(std::vector<std::uint8_t> chunk, std::optional<std::uint64_t> capture, std::uint64_t work);
  void end();

  template <class Action>
  auto with_flow(Action&& action) {
    std::lock_guard lock(flow_->mutex);
    return action(flow_->state);
  }

  const std::shared_ptr<PhoneSession> session_;
  const std::shared_ptr<SessionFlow> flow_;
  const std::shared_ptr<StreamControl> control_;
  const StreamParams params_;
  const std::shared_ptr<vexa_os::HostPlatform> platform_;

  // Stays Tiles, with no encoder, unless start() opens a hardware codec.
  wire::Codec codec_ = wire::Codec::Tiles;
  std::unique_ptr<vexa_os::VideoEncoder> encoder_;
  std::uint32_t bitrate_ = 0;
  // The number of the last chunk sent; video frames and sharp batches share this numbering.
  std::uint32_t counter_ = 0;
  // Set by the first successful send. Until then every frame is forced to a key frame and sent
  // whole.
  bool primed_ = false;
  // False when the phone draws the pointer itself, so the capture leaves it out.
  bool draw_pointer_ = true;
  // Failed encodes in a row; a success resets it to 0.
  std::uint32_t failures_ = 0;
  // Regions of frames taken but not yet sent. An empty vector means the whole frame.
  std::optional<std::vector<Rect>> pending_;
  // Sharp tiles built but not sent. They are handed to the next refine request and dropped once a
  // video frame touches them.
  std::vector<SharpTile> kept_;
  region::TileMap tiles_;
  // The frame the next refine request reads from. A scan is not made before one exists.
  std::shared_ptr<const vexa_os::GpuFrame> last_frame_;
  RecentBytes sent_bytes_{kSharpWindowUs};  // of the VideoFrames, by their work time
  // True while the worker holds a request; it blocks further scans.
  bool refine_outstanding_ = false;
  // Causes of the hold before the frame was taken; each is counted once per frame.
  bool held_by_window_ = false;
  bool held_by_pace_ = false;
  StreamStats stats_;
  vexa::WorkerHandle capture_;
  std::shared_ptr<RefineQueue> refine_queue_;
  std::thread refine_thread_;
};

bool Stream::start() {
  const std::uint32_t id = params_.display;
  // The display's flow share, but at least 1 Mbit/s for the encoder's opening bitrate.
  bitrate_ = std::max(with_flow([&](FlowState& flow) { return flow_share(flow, id); }), kFirstBitrateFloor);
  for (const auto codec : params_.codecs) {
    // stream_codecs puts Tiles last, so every hardware codec is tried in the phone's order before
    // this point.
    if (codec == wire::Codec::Tiles) break;
    const auto os_codec = static_cast<vexa_os::Codec>(codec);
    auto opened = platform_->open_encoder(os_codec, params_.width, params_.height, params_.fps, bitrate_);
    if (opened) {
      encoder_ = std::move(*opened);
      codec_ = codec;
      break;
    }
    vexa::log::info(kTarget, "sin compresor {}: {}", vexa_os::to_text(os_codec), opened.error());
  }

  // StreamStart is queued on its own task before capture starts, ahead of any frame.
  auto first = wire::encode_media_chunk(mh::StreamStart{id, codec_, params_.width, params_.height}, {});
  asio::co_spawn(session_->executor,
                 media_send_task(session_->connection, std::move(first), control_->media, flow_->clock),
                 asio::detached);

  // Matches the conditions under which pointer_poll_task sends positions.
  draw_pointer_ = !(session_->capabilities.local_pointer && platform_->pointer_source() != nullptr);
  // Runs on the capture's thread and stamps each frame with the flow clock.
  auto sink = std::make_shared<std::function<void(vexa_os::CapturedFrame)>>(
      [control = control_, flow = flow_](vexa_os::CapturedFrame frame) {
        on_captured_frame(*control, std::move(frame), flow->now());
      });
  const vexa_os::CaptureOptions options{params_.width, params_.height, params_.fps, draw_pointer_};
  auto capture = platform_->start_capture(id, options, std::move(sink));
  // On failure, the host reports an error, the phone gets StreamFailed and the media queue is
  // aborted. run() then skips the loop but still calls end().
  if (!capture) {
    session_->host->events(host_event::Error{fmt::format("no se pudo capturar el monitor {}: {}", id, capture.error())});
    session_->control->push(wire::host_message::StreamFailed{id});
    control_->media->abort();
    return false;
  }
  capture_ = std::move(*capture);
  session_->host->events(host_event::StreamStarted{id, params_.width, params_.height, codec_});

  refine_queue_ = std::make_shared<RefineQueue>();
  auto worker = vexa::spawn_named(fmt::format("vexa-nitido-{}", id), [queue = refine_queue_, control = control_, id] {
    refine_worker_main(queue, control, fmt::format("vexa-nitido-{}", id));
  });
  // Without the worker thread the stream still runs. refine_request() then never marks a request
  // outstanding, and no sharp batch is sent.
  if (worker) {
    refine_thread_ = std::move(*worker);
  } else {
    refine_queue_.reset();
  }
  // The first chunk number comes from the flow clock, cut to 32 bits.
  counter_ = static_cast<std::uint32_t>(flow_->now());
  return true;
}

void Stream::loop() {
  const std::uint32_t id = params_.display;
  StreamControl& c = *control_;
  std::unique_lock lock(c.mutex);
  for (;;) {
    // Checked under the control lock at the top of every pass, including after each wake.
    if (c.stop || !session_->alive.load()) return;
    // Tile streams have nothing to sharpen, and only one refine request may be in flight.
    const bool no_scan = codec_ == wire::Codec::Tiles || refine_outstanding_;
    const std::uint64_t now = flow_->now();
    const FlowWindow window = with_flow([&](FlowState& flow) { return flow_window(flow, id, now); });

    // A refresh resends the latest frame as a key frame even when no new capture has come.
    const bool refresh = !c.frame_ready && window.may_send && c.refresh_requested && c.latest_frame;
    // Priority order: frames first, then a waiting sharp batch, then a refine scan, otherwise
    // sleep.
    if ((c.frame_ready && window.may_send) || refresh) {
      TakenFrame taken = take_frame(refresh);
      // Unlocked while encoding, so the capture callback can keep updating the record.
      lock.unlock();
      const std::uint64_t work = flow_->now();
      const bool going = encoder_ ? video_frame(std::move(taken), work) : tiles_frame(std::move(taken), work);
      if (!going) return;
      lock.lock();
      continue;
    }
    if (c.frame_ready) {
      (window.window_full ? held_by_window_ : held_by_pace_) = true;
      wait(lock, now, window);
      continue;
    }
    if (!window.may_send) {
      wait(lock, now, window);
      continue;
    }
    if (c.sharp_batch) {
      SharpBatch batch = std::move(*c.sharp_batch);
      c.sharp_batch.reset();
      lock.unlock();
      if (!sharp_batch(std::move(batch))) return;
      lock.lock();
      continue;
    }
    // A scan needs the tile map's next due time passed, at least one quiet tile, and a frame to
    // read from.
    if (!no_scan && now >= tiles_.next_due && any_tile_due(now) && last_frame_) {
      lock.unlock();
      refine_request();
      lock.lock();
      continue;
    }
    wait(lock, now, window);
  }
}

TakenFrame Stream::take_frame(bool refresh) {
  StreamControl& c = *control_;
  TakenFrame taken;
  taken.frame = c.latest_frame;
  c.frame_ready = false;
  // A refresh forces a key frame. Otherwise a key frame is forced only before the first send, and
  // dirty regions are used only once primed and when no full frame was flagged.
  const bool r = c.refresh_requested || refresh;
  c.refresh_requested = false;
  if (r) {
    taken.force_key = true;
  } else {
    taken.force_key = !primed_;
    if (!c.full_frame && primed_) taken.regions = std::move(c.dirty_regions);
  }
  c.full_frame = false;
  c.dirty_regions.clear();
  taken.capture = c.captured_at;
  // The flow entry's pointer flag is updated only when the capture draws the pointer.
  if (draw_pointer_) {
    with_flow([&](FlowState& flow) {
      if (auto entry = flow.entries.find(params_.display); entry != flow.entries.end()) {
        entry->second.pointer_here = c.pointer_visible;
      }
    });
  }
  // The time from capture to being taken, added to the window's total and maximum.
  const std::uint64_t wait = since(flow_->now(), taken.capture);
  ++stats_.frames;
  stats_.total_wait += wait;
  stats_.max_wait = std::max(stats_.max_wait, wait);
  stats_.held_by_window += held_by_window_ ? 1 : 0;
  stats_.held_by_pace += held_by_pace_ ? 1 : 0;
  held_by_window_ = held_by_pace_ = false;
  return taken;
}

bool Stream::any_tile_due(std::uint64_t now) const {
  // A tile is due once its stamp is at least kTileQuietUs old.
  return std::any_of(tiles_.tiles.begin(), tiles_.tiles.end(),
                     [&](const auto& tile) { return since(now, tile.second.stamp) >= region::kTileQuietUs; });
}

void Stream::wait(std::unique_lock<std::mutex>& lock, std::uint64_t now, const FlowWindow& window) {
  std::uint64_t t = kMaxWaitUs;
  // Trace: if the next send is 3 ms away and the due time is 10 ms away, t is 3000 µs. The wait is
  // rounded up to whole milliseconds, so 500 µs becomes 1 ms. A notify on `changed` wakes it
  // sooner.
  if (control_->frame_ready && window.next_send) t = std::min(since(*window.next_send, now), kMaxWaitUs);
  if (!refine_outstanding_ && !tiles_.tiles.empty()) {
    // A due tile waits for the next scan anyway, so waking before it would only spin.
    const std::uint64_t due = std::max(region::next_tile_deadline(tiles_).value_or(0), tiles_.next_due);
    t = std::min(t, since(due, now));
  }
  t = std::max(t, kMinWaitUs);
  control_->changed.wait_for(lock, std::chrono::milliseconds((t + 999) / 1000));
}

bool Stream::video_frame(TakenFrame taken, std::uint64_t work) {
  const std::uint32_t id = params_.display;
  const std::uint32_t share = with_flow([&](FlowState& flow) { return flow_share(flow, id); });
  const std::uint32_t target = std::max(share, kBitrateFloor);
  const std::uint32_t difference = target > bitrate_ ? target - bitrate_ : bitrate_ - target;
  // The bitrate is retargeted only past a tenth of the current one. At 2,000,000, a target of
  // 2,150,000 leaves it unchanged; a target of 2,300,000 applies.
  if (difference > bitrate_ / 10) {
    encoder_->set_bitrate(target);
    bitrate_ = target;
  }
  stats_.bitrate = bitrate_;

  const std::uint64_t before = flow_->now();
  auto encoded = encoder_->encode_frame(*taken.frame, taken.force_key);
  const std::uint64_t encoded_at = flow_->now();
  const std::uint64_t spent = since(encoded_at, before);
  stats_.total_compress += spent;
  stats_.max_compress = std::max(stats_.max_compress, spent);

  // Merged before the failure check, so a failed frame's regions ride along with the next one. If
  // either side is empty (whole frame), the result is whole.
  if (!pending_) {
    pending_ = taken.regions;
  } else if (!pending_->empty() && !taken.regions.empty()) {
    pending_->insert(pending_->end(), taken.regions.begin(), taken.regions.end());
  } else {
    pending_->clear();
  }
  if (!encoded) return encoder_failure(encoded.error(), taken.force_key);

  // A key frame carries no regions; the whole picture is new.
  std::vector<Rect> regions = encoded->key ? std::vector<Rect>{} : std::move(*pending_);
  const Rect whole{0, 0, params_.width, params_.height};
  region::mark_dirty_tiles(tiles_, regions, whole, work);
  // A whole frame invalidates every kept sharp tile; otherwise only those overlapping a region are
  // dropped.
  if (regions.empty()) {
    kept_.clear();
  } else {
    std::erase_if(kept_, [&](const SharpTile& tile) {
      return std::any_of(regions.begin(), regions.end(),
                         [&](const Rect& r) { return region::overlap_area(tile.rect, r) > 0; });
    });
  }
  sent_bytes_.add(work, encoded->data.size());
  // The age is clamped to what the 32-bit header field holds.
  const std::uint64_t age = std::min<std::uint64_t>(since(flow_->now(), taken.capture), std::numeric_limits<std::uint32_t>::max());
  auto chunk = wire::encode_media_chunk(
      mh::VideoFrame{counter_ + 1, encoded->key, static_cast<std::uint32_t>(age), std::move(regions)}, encoded->data);
  failures_ = 0;
  pending_.reset();
  last_frame_ = std::move(taken.frame);
  ++counter_;
  if (!send(std::move(chunk), taken.capture, work)) return false;
  // Each frame's way through the host, for benchmarks; skipped unless a sink takes trace lines.
  vexa::log::trace(kTarget, "cuadro {} del monitor {}: captado {} tomado {} comprimido {} en cola {} a {} b/s", counter_,
                   id, taken.capture, work, encoded_at, flow_->now(), bitrate_);
  return true;
}

bool Stream::encoder_failure(const std::string& error, bool force_key) {
  const std::uint32_t id = params_.display;
  ++stats_.not_sent;
  if (stats_.last_error != error) stats_.last_error = error;
  log_stream_stats(stats_, id, flow_->now(), *session_);
  // Reopens on the second failure in a row and on each failure after it, until an encode succeeds.
  if (++failures_ >= 2) {
    vexa::log::warn(kTarget, "monitor {}: el compresor no saca cuadros ({}); se arma de nuevo", id, error);
    auto fresh = platform_->open_encoder(static_cast<vexa_os::Codec>(codec_), params_.width, params_.height,
                                         params_.fps, bitrate_);
    if (fresh) encoder_ = std::move(*fresh);
  }
  // Pauses one frame period: 30 fps gives 33,333 µs; 0 or 1 fps gives one second.
  const auto period = std::chrono::microseconds(params_.fps < 2 ? 1000000 : 1000000 / params_.fps);
  std::unique_lock lock(control_->mutex);
  // A stop ends the pause at once, so stopping never waits for a failing encoder.
  control_->changed.wait_for(lock, period, [&] { return control_->stop; });
  // Marks the frame ready again, and keeps a key request, so the next pass retries with the latest
  // frame.
  control_->frame_ready = true;
  control_->refresh_requested = control_->refresh_requested || force_key;
  return true;
}

bool Stream::tiles_frame(TakenFrame taken, std::uint64_t work) {
  std::vector<Rect> regions = taken.regions;
  // No regions means the whole frame goes as one tile.
  if (regions.empty()) regions.push_back(Rect{0, 0, params_.width, params_.height});
  auto chunk = encode_tile_batch(*taken.frame, regions, counter_ + 1);
  last_frame_ = std::move(taken.frame);
  ++counter_;
  return send(std::move(chunk), taken.capture, work);
}

void Stream::refine_request() {
  const std::uint32_t id = params_.display;
  const std::uint64_t now = flow_->now();
  auto due = region::collect_tiles(tiles_, now);
  const std::uint64_t recent = sent_bytes_.within(now);
  const std::uint64_t share = with_flow([&](FlowState& flow) { return flow_share(flow, id); });
  // share / 40 is the bytes the share carries in 200 ms (bits / 8 × 0.2). At 8 Mbit/s that is
  // 200,000; with 150,000 bytes already sent the budget is 50,000, and 0 once sent exceeds the
  // allowance.
  const std::uint64_t allowance = share / 40;
  ++stats_.sharp_batches;
  RefineRequest request{std::move(due), std::move(kept_), last_frame_, allowance > recent ? allowance - recent : 0, now};
  // Cleared after the move, so kept_ holds nothing whatever the moved-from vector held.
  kept_.clear();
  // Outstanding only when the worker exists and the queue took the request.
  refine_outstanding_ = refine_queue_ != nullptr && refine_queue_->put(std::move(request));
}

bool Stream::sharp_batch(SharpBatch batch) {
  // A tile is stale when its cell was stamped after the request was made.
  const auto changed_since = [&](const Rect& rect) {
    const auto* entry = tiles_.lookup(region::tile_key(rect));
    return entry != nullptr && entry->stamp > batch.requested_at;
  };
  for (auto& tile : batch.keep) {
    if (changed_since(tile.rect)) continue;
    const auto key = region::tile_key(tile.rect);
    // A cell marked since keeps that part too, and its own due time.
    if (const auto* entry = tiles_.lookup(key)) {
      // Kept tiles go back into the map. A cell already marked is widened to cover both and keeps
      // its own stamp; a new cell gets stamp 0, so it is due at the next scan.
      tiles_.insert(key, {region::bounding_union(entry->rect, tile.rect), entry->stamp});
    } else {
      tiles_.insert(key, {tile.rect, 0});
    }
    kept_.push_back(std::move(tile));
  }
  std::erase_if(batch.send, [&](const SharpTile& tile) { return changed_since(tile.rect); });
  // Cleared even when nothing is sent, so scanning can resume.
  refine_outstanding_ = false;
  if (batch.send.empty()) return true;

  // Pre-incremented, so the header and send()'s flow record use the same number.
  ++counter_;
  mh::TileBatch header{counter_, {}};
  std::vector<std::uint8_t> payload;
  for (const auto& tile : batch.send) {
    header.tiles.push_back({tile.rect, static_cast<std::uint32_t>(tile.png.size())});
    payload.insert(payload.end(), tile.png.begin(), tile.png.end());
  }
  const std::uint64_t queued = flow_->now();
  // Each batch's way from its request, for benchmarks; skipped unless a sink takes trace lines.
  // Written before the batch goes, so that it is there once the phone has the batch.
  vexa::log::trace(kTarget, "tanda nítida {} del monitor {}: pedida {} en cola {}", counter_, params_.display,
                   batch.requested_at, queued);
  // A batch has no capture time, so none is recorded.
  return send(wire::encode_media_chunk(header, payload), std::nullopt, queued);
}

bool Stream::send(std::vector<std::uint8_t> chunk, std::optional<std::uint64_t> capture, std::uint64_t work) {
  // In flight before the phone can see it: an acknowledgement that overtook the record would
  // find no round trip.
  with_flow([&](FlowState& flow) { record_sent(flow, params_.display, counter_, work, capture); });
  // A refused chunk ends the stream.
  if (!control_->media->put(std::move(chunk))) return false;
  log_stream_stats(stats_, params_.display, work, *session_);
  primed_ = true;
  return true;
}

void Stream::end() {
  // Capture is released first, so no callback touches the record while the stream shuts down.
  capture_ = vexa::WorkerHandle{};
  control_->media->close();
  // Closing the queue ends the worker's loop; the join may wait for the batch in hand.
  if (refine_queue_) refine_queue_->close();
  // Nobody waits for this thread on the host's thread, so it may wait for the batch in hand.
  if (refine_thread_.joinable()) refine_thread_.join();
  std::lock_guard lock(control_->mutex);
  // Under the control lock, so that a stop that comes with a new stream of the display either
  // finds the entry gone or keeps it for that stream.
  if (!control_->stop) with_flow([&](FlowState& flow) { flow.entries.erase(params_.display); });
}

}  // namespace

std::uint64_t now_us(const vexa::Clock& clock) {
  // Microseconds since the clock's own epoch.
  const auto since_origin = clock.now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_origin).count());
}

std::optional<std::string> take_stream_stats_line(StreamStats& stats, std::uint32_t display, std::uint64_t now) {
  // The first call opens the window.
  if (stats.window_start == 0) stats.window_start = now;
  // With no frames, no line is made and the counters go on accumulating.
  if (since(now, stats.window_start) < kStatsWindowUs || stats.frames == 0) return std::nullopt;
  const double frames = stats.frames;
  auto line = fmt::format(
      "monitor {}: {:.1f} Mb/s · {} cuadros · espera {:.1f} ms (máx {:.1f}) · comprime {:.1f} ms (máx {:.1f}) · "
      "frenados por la ventana {}, por el ritmo {} · tandas nítidas {} · no salieron {}{}",
      display, stats.bitrate / 1e6, stats.frames, static_cast<double>(stats.total_wait) / frames / 1000,
      static_cast<double>(stats.max_wait) / 1000, static_cast<double>(stats.total_compress) / frames / 1000,
      static_cast<double>(stats.max_compress) / 1000, stats.held_by_window, stats.held_by_pace, stats.sharp_batches,
      stats.not_sent, stats.not_sent > 0 ? fmt::format(" ({})", stats.last_error) : std::string());
  // Everything is reset, then a new window starts at `now`.
  stats = StreamStats{};
  stats.window_start = now;
  return line;
}

void log_stream_stats(StreamStats& stats, std::uint32_t display, std::uint64_t now, PhoneSession& session) {
  const auto line = take_stream_stats_line(stats, display, now);
  if (!line || !vexa::log::enabled(vexa::log::Level::Info)) return;
  vexa::log::info(kTarget, "{}", *line);
  // Path statistics are read on the session's executor, not on the stream thread.
  asio::post(session.executor, [connection = session.connection] {
    const auto path = connection->path_stats();
    vexa::log::info(kTarget, "conexión: ida y vuelta {} ms · ventana {} KB · eventos de congestión {} · perdidos {} de {} paquetes",
                    std::chrono::duration_cast<std::chrono::milliseconds>(path.rtt).count(), path.cwnd / 1024,
                    path.congestion_events, path.lost_packets, path.sent_packets);
  });
}

void stop_display_stream(StreamHandle& handle) {
  // The stop flag is set through update() before the media queue is cancelled.
  handle.control->update([&] { handle.control->stop = true; });
  handle.control->media->cancel();
}

StreamSize stream_size(std::uint32_t dw, std::uint32_t dh, std::uint16_t width, std::uint16_t height) {
  std::uint32_t w = width;
  std::uint32_t h = height;
  // Swaps the requested sides to match the display's orientation.
  if ((dw < dh) != (w < h)) std::swap(w, h);
  const double tw = std::clamp<std::uint32_t>(w, 64, 4096);
  const double th = std::clamp<std::uint32_t>(h, 64, 4096);
  // The scale never exceeds 1, so the stream is never larger than the display. A 2560×1440 display
  // asked for 1280×720 gives 0.5, so 1280×720.
  const double scale = std::min({tw / std::max<std::uint32_t>(dw, 1), th / std::max<std::uint32_t>(dh, 1), 1.0});
  const auto side = [scale](std::uint32_t d) {
    const double scaled = std::clamp(std::round(d * scale), 0.0, double{std::numeric_limits<std::uint32_t>::max()});
    // Rounded down to even, at least 2. For 1366×768 at 0.5, 683 becomes 682 and 384 stays.
    const std::uint32_t even = static_cast<std::uint32_t>(scaled) & ~1u;
    return even < 3 ? 2u : even;
  };
  return {side(dw), side(dh)};
}

std::uint8_t stream_fps(std::uint8_t rate) { return static_cast<std::uint8_t>(std::clamp<std::uint8_t>(rate, 1, 120)); }

// Keeps the phone's order among codecs the hardware has, and puts Tiles last if the phone offered
// it.
std::vector<wire::Codec> stream_codecs(std::span<const wire::Codec> phone, std::span<const vexa_os::Codec> hardware) {
  std::vector<wire::Codec> out;
  bool tiles = false;
  for (const auto codec : phone) {
    if (codec == wire::Codec::Tiles) {
      tiles = true;
      continue;
    }
    const auto os_codec = static_cast<vexa_os::Codec>(codec);
    if (std::find(hardware.begin(), hardware.end(), os_codec) != hardware.end()) out.push_back(codec);
  }
  if (tiles) out.push_back(wire::Codec::Tiles);
  return out;
}

void monitor_stream_main(std::shared_ptr<PhoneSession> session, std::shared_ptr<SessionFlow> flow,
                         std::shared_ptr<StreamControl> control, StreamParams params) {
  Stream(std::move(session), std::move(flow), std::move(control), std::move(params)).run();
}

void on_captured_frame(StreamControl& control, vexa_os::CapturedFrame frame, std::uint64_t now) {
  control.update([&] {
    control.latest_frame = std::move(frame.frame);
    // Clamped at 0 rather than wrapping.
    control.captured_at = now > frame.captured_at_us ? now - frame.captured_at_us : 0;
    control.pointer_visible = frame.pointer_visible;
    control.frame_ready = true;
    for (const auto& r : frame.dirty_rects) region::merge_dirty_rect(control.dirty_regions, r);
    // A frame with no dirty rectangles marks the whole frame as changed.
    if (frame.dirty_rects.empty()) control.full_frame = true;
  });
}

std::vector<std::uint8_t> encode_tile_batch(const vexa_os::GpuFrame& frame, std::span<const Rect> rects,
                                            std::uint32_t number) {
  const std::uint32_t fw = frame.frame_width();
  const std::uint32_t fh = frame.frame_height();
  mh::TileBatch header{number, {}};
  std::vector<std::uint8_t> payload;
  for (const Rect& r : rects) {
    // Rectangles starting outside the frame are skipped, and the rest are clipped. In a 1920-wide
    // frame, x = 1900 with a right edge of 2000 gives width 20.
    if (r.x >= fw || r.y >= fh) continue;
    const Rect clipped{r.x, r.y, static_cast<std::uint16_t>(std::min(fw, r.right()) - r.x),
                       static_cast<std::uint16_t>(std::min(fh, r.bottom()) - r.y)};
    if (clipped.empty()) continue;
    const auto png = refine::encode_png(frame.read_rgb(clipped), clipped.w, clipped.h);
    header.tiles.push_back({clipped, static_cast<std::uint32_t>(png.size())});
    payload.insert(payload.end(), png.begin(), png.end());
  }
  return wire::encode_media_chunk(header, payload);
}

}  // namespace vexa_remote_net::host
