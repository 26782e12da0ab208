// GCC 12 wrongly reports asio's coroutine frame allocation as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "faulty_platform.h"
#include "host_fixture.h"
#include "vexa/base/log.h"
#include "vexa_phone/media_client.h"
#include "vexa_remote/region.h"
#include "vexa_remote/wire_media.h"
#include "vexa_remote_net/framed.h"
#include "vexa_remote_net/quic_stream.h"

namespace vexa_remote_net::testing {
namespace {

namespace mh = wire::media_header;
namespace region = vexa_remote::region;
using vexa_phone::ChunkRecord;
using vexa_phone::MediaReceiver;
using vexa_phone::StreamReport;

constexpr std::size_t kPhoneDisconnected = 7, kStreamStarted = 8, kError = 9;

// How many of the records `log` kept hold `part`.
std::size_t count_holding(const vexa::log::CaptureSink& log, std::string_view part) {
  const auto records = log.records();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const vexa::log::Record& r) {
    return r.message.find(part) != std::string::npos;
  }));
}

// The names of this process's threads that start with one of the stream prefixes.
std::vector<std::string> stream_threads() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    for (const char* prefix : {"vexa-monitor-", "vexa-captura-", "vexa-nitido-"}) {
      if (name.rfind(std::string(prefix).substr(0, 12), 0) == 0) names.push_back(name);
    }
  }
  closedir(dir);
  return names;
}

class DisplayStreamTest : public HostFixture {
 protected:
  DisplayStreamTest() : HostFixture(&vexa::SystemClock::get()) {}

  ~DisplayStreamTest() override {
    for (auto& media : media_) media->stop();
    media_.clear();
    // Before `faults_` goes: the host's stream threads use it until they end.
    stop_host();
  }

  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  // A phone in a session, with its media side running.
  struct Phone {
    TestPhone* phone = nullptr;
    MediaReceiver* media = nullptr;
    hm::Displays displays;
  };
  Phone session(const std::string& name, std::vector<wire::Codec> codecs = {wire::Codec::H264},
                std::optional<TransportSettings> transport = std::nullopt) {
    auto& phone = connect(name, true, "127.0.0.1", transport.value_or(vexa_phone::phone_transport_settings()));
    enter_session(phone, name, 3, std::move(codecs));
    auto list = next_displays(phone);
    EXPECT_TRUE(list);
    media_.push_back(std::make_unique<MediaReceiver>(*phone.transport, *phone.control, MediaReceiver::Options{}));
    asio::co_spawn(io_, media_.back()->run(), asio::detached);
    return {&phone, media_.back().get(), list.value_or(hm::Displays{})};
  }

  // Adds a virtual monitor of w x h and answers its id.
  std::uint32_t add_monitor(Phone& p, std::uint16_t w, std::uint16_t h) {
    EXPECT_TRUE(await(p.phone->control->send(pm::AddMonitor{w, h, 60})));
    const auto list = next_displays(*p.phone);
    EXPECT_TRUE(list && list->displays.size() >= 2);
    return list ? list->displays.back().id : 0;
  }

  void finish(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await std::move(task);
      done = true;
    }, asio::detached);
    ASSERT_TRUE(run_until([&] { return done; }));
  }

  void send(Phone& p, const wire::PhoneMessage& message) { ASSERT_TRUE(await(p.phone->control->send(message))); }

  static std::size_t video_frames(const StreamReport& report) {
    return static_cast<std::size_t>(std::count_if(report.chunks.begin(), report.chunks.end(),
                                                  [](const ChunkRecord& c) { return c.kind == ChunkRecord::Kind::Video; }));
  }

  const StreamReport* wait_stream(Phone& p, std::uint32_t display, std::size_t chunks) {
    const StreamReport* report = nullptr;
    EXPECT_TRUE(run_until([&] {
      report = p.media->latest(display);
      return report != nullptr && report->chunks.size() >= chunks;
    })) << "display " << display;
    return report;
  }

  std::vector<std::unique_ptr<MediaReceiver>> media_;
  // What a FaultyPlatform's encoders and captures fail with.
  StreamFaults faults_;
};


std::u16string gdi_name(std::uint32_t id) {
  std::u16string name = u"\\\\.\\DISPLAY";
  for (char c : std::to_string(id)) name.push_back(static_cast<char16_t>(c));
  return name;
}


bool covers(const std::vector<wire::Rect>& rects, const wire::Rect& r) {
  // Every pixel of r lies in one of the rectangles (checked on a coarse grid of its corners and
  // centre, enough for the axis-aligned blocks painted here).
  const auto inside = [&](std::uint32_t x, std::uint32_t y) {
    return std::any_of(rects.begin(), rects.end(), [&](const wire::Rect& d) {
      return x >= d.x && x < d.right() && y >= d.y && y < d.bottom();
    });
  };
  return inside(r.x, r.y) && inside(r.right() - 1, r.y) && inside(r.x, r.bottom() - 1) &&
         inside(r.right() - 1, r.bottom() - 1) && inside(r.x + r.w / 2, r.y + r.h / 2);
}

class StillDesktopTest : public DisplayStreamTest {
 protected:
  // A session with an added 320 x 180 monitor whose desktop changes only when the test paints.
  void SetUp() override {
    host::HostTimings timings;
    timings.display_check = std::chrono::milliseconds(100);
    timings.stream_clock = stream_clock_;
    start(config(), timings, std::make_shared<FaultyPlatform>(platform_, faults_));
    machine_.graphics().set_animated(false);
    phone_ = session("pixel", codecs_);
    id_ = add_monitor(phone_, 320, 180);
    // Flat, then a few text-like strokes: few colours, as a PNG likes them.
    paint({0, 0, 320, 180}, 0xFF203040);
    for (int i = 0; i < 6; ++i) paint({20 + 40 * i, 30, 24, 6}, 0xFFFFFFFF);
  }

  void paint(vexa_os::facade::RectL rect, std::uint32_t argb) { machine_.graphics().paint(gdi_name(id_), rect, argb); }

  vexa_phone::Picture source() {
    auto image = machine_.graphics().snapshot(gdi_name(id_));
    vexa_phone::Picture picture;
    if (!image) return picture;
    picture.width = static_cast<std::uint16_t>(image->width);
    picture.height = static_cast<std::uint16_t>(image->height);
    for (std::size_t i = 0; i < image->bgra.size(); i += 4) {
      picture.rgb.insert(picture.rgb.end(), {image->bgra[i + 2], image->bgra[i + 1], image->bgra[i]});
    }
    return picture;
  }

  static vexa_phone::Picture crop(const vexa_phone::Picture& p, const wire::Rect& r) {
    vexa_phone::Picture out{r.w, r.h, {}};
    for (std::uint32_t y = r.y; y < r.bottom(); ++y) {
      const auto* row = &p.rgb[(std::size_t{y} * p.width + r.x) * 3];
      out.rgb.insert(out.rgb.end(), row, row + std::size_t{r.w} * 3);
    }
    return out;
  }

  std::vector<wire::Codec> codecs_{wire::Codec::H264};
  const vexa::Clock* stream_clock_ = nullptr;  // none: the system's
  Phone phone_;
  std::uint32_t id_ = 0;
};

TEST_F(StillDesktopTest, KeyFrameShowsTheDesktopThenDirtyRegionsCoverTheChanges) {
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->start, (mh::StreamStart{id_, wire::Codec::H264, 320, 180}));
  ASSERT_TRUE(run_until([&] { return events_.count(kStreamStarted) == 1; }));
  const auto started = events_.last<he::StreamStarted>();
  EXPECT_EQ(started->display, id_);
  EXPECT_EQ(started->width, 320);
  const auto& first = report->chunks.front();
  EXPECT_EQ(first.kind, ChunkRecord::Kind::Video);
  EXPECT_TRUE(first.key);
  EXPECT_TRUE(first.rects.empty());
  ASSERT_NE(first.decoded_us, 0U);
  EXPECT_GE(vexa_phone::psnr(report->picture, source()), 35.0);

  const std::size_t before = report->chunks.size();
  const wire::Rect change{200, 100, 40, 30};
  paint({change.x, change.y, change.x + change.w, change.y + change.h}, 0xFFFF0000);
  ASSERT_TRUE(run_until([&] {
    return std::any_of(report->chunks.begin() + static_cast<long>(before), report->chunks.end(),
                       [](const ChunkRecord& c) { return c.kind == ChunkRecord::Kind::Video; });
  }));
  const auto next = std::find_if(report->chunks.begin() + static_cast<long>(before), report->chunks.end(),
                                 [](const ChunkRecord& c) { return c.kind == ChunkRecord::Kind::Video; });
  EXPECT_FALSE(next->key);
  EXPECT_TRUE(covers(next->rects, change));
  for (std::size_t i = 1; i < report->chunks.size(); ++i) {
    EXPECT_EQ(report->chunks[i].frame, report->chunks[i - 1].frame + 1);
  }
}

TEST_F(StillDesktopTest, SharpTileWorkGivesWayToTheStreamsFrames) {
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  ASSERT_TRUE(run_until([&] { return report->tile_batches > 0; }));
  // Every read and compression of tiles (the worker's and its helpers') runs below the priority of
  // every encode, so that on a busy machine a batch waits for the frames rather than delay them.
  const auto readers = faults_.reader_nices();
  const auto encoders = faults_.encoder_nices();
  ASSERT_FALSE(readers.empty());
  ASSERT_FALSE(encoders.empty());
  const int lowest_reader = *std::min_element(readers.begin(), readers.end());
  const int highest_encoder = *std::max_element(encoders.begin(), encoders.end());
  constexpr int kLowestPriority = 19;  // Linux's highest nice value
  if (highest_encoder < kLowestPriority) {
    EXPECT_GT(lowest_reader, highest_encoder);
  } else {
    // The process already runs at the lowest priority (`nice -n 19`), so nothing can go below its
    // encoders: the readers stay down there with them.
    EXPECT_EQ(lowest_reader, kLowestPriority);
  }
}

TEST_F(StillDesktopTest, StreamRequestGivesAKeyFrameOfTheUnchangedDesktop) {
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  const std::size_t before = report->chunks.size();
  send(phone_, pm::StreamRequest{id_});
  ASSERT_TRUE(run_until([&] {
    return std::any_of(report->chunks.begin() + static_cast<long>(before), report->chunks.end(),
                       [](const ChunkRecord& c) { return c.kind == ChunkRecord::Kind::Video && c.key; });
  }));
  const auto key = std::find_if(report->chunks.begin() + static_cast<long>(before), report->chunks.end(),
                                [](const ChunkRecord& c) { return c.key; });
  EXPECT_TRUE(key->rects.empty());
}

// The streams run on the test's clock, which stands still until the test moves it: what the
// streams do at a time is then the same on a busy machine as on an idle one.
class DrivenClockTest : public StillDesktopTest {
 protected:
  DrivenClockTest() { stream_clock_ = &clock_; }

  // The streams' clock in microseconds, as the host reads it.
  std::uint64_t now_us() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch()).count());
  }

  std::vector<const ChunkRecord*> chunks_of(const StreamReport& report, ChunkRecord::Kind kind) const {
    std::vector<const ChunkRecord*> out;
    for (const auto& c : report.chunks) {
      if (c.kind == kind) out.push_back(&c);
    }
    return out;
  }

  // Paints `rect` and waits for the video frame that shows it; answers its number, none when it
  // did not come.
  std::optional<std::uint32_t> paint_and_wait(const StreamReport& report, vexa_os::facade::RectL rect,
                                              std::uint32_t argb) {
    const std::size_t before = video_frames(report);
    paint(rect, argb);
    if (!run_until([&] { return video_frames(report) > before; })) return std::nullopt;
    return chunks_of(report, ChunkRecord::Kind::Video).back()->frame;
  }
};

TEST_F(DrivenClockTest, StillTextComesBackAsExactTilesAfter200Ms) {
  // A noise block: every pixel its own colour, so its cell is never tiled.
  const wire::Rect noise{0, 128, 128, 52};
  for (std::uint32_t y = noise.y; y < noise.bottom(); ++y) {
    for (std::uint32_t x = noise.x; x < noise.right(); ++x) {
      paint({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(x + 1),
             static_cast<std::int32_t>(y + 1)},
            0xFF000000u | (x * 7919 + y * 104729) % 0xFFFFFF);
    }
  }
  auto& log = capture_log();
  // The key frame is taken with the clock where it stands, and its cells fall due 200 ms later.
  const std::uint64_t key_at = now_us();
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  const auto tiles_of = [&] { return chunks_of(*report, ChunkRecord::Kind::Tiles); };

  // Not before their 200 ms of quiet. A change in the noise, taken by the stream while the pace
  // holds it back, goes once the clock stands just short of 200 ms; right after sending it, the
  // stream looks for due cells at that time.
  const int delivered = faults_.frames_delivered();
  const std::size_t frames = video_frames(*report);
  paint({10, 140, 11, 141}, 0xFFFFFFFF);
  ASSERT_TRUE(run_until([&] { return faults_.frames_delivered() > delivered; }));
  clock_.advance(200ms - 1us);
  ASSERT_TRUE(run_until([&] { return video_frames(*report) > frames; }));
  EXPECT_EQ(chunks_of(*report, ChunkRecord::Kind::Video).back()->age_us, 199999U);  // taken before the move

  // At 200 ms they come, with the clock standing there: a stream that held them longer never
  // sends them.
  clock_.advance(1us);
  ASSERT_TRUE(run_until([&] { return !tiles_of().empty(); })) << "no sharp tiles after 200 ms of quiet";

  // The rest of the text comes back sharp, within the budget, batch after batch (each collection
  // 200 ms after the last), until the phone's picture equals the desktop outside the noise cells.
  const auto src = source();
  const wire::Rect text{0, 0, 256, 64};
  std::size_t batches_seen = 1;
  ASSERT_TRUE(run_until([&] {
    if (crop(report->picture, text).rgb == crop(src, text).rgb) return true;
    if (tiles_of().size() > batches_seen) {
      batches_seen = tiles_of().size();
      clock_.advance(200ms);
    }
    return false;
  }));
  for (const auto* batch : tiles_of()) {
    for (const auto& r : batch->rects) {
      EXPECT_EQ(region::overlap_area(r, wire::Rect{0, 128, 256, 52}), 0U) << r.x << "," << r.y;
    }
  }
  // Every batch was asked for once the cells had been quiet for 200 ms, not at the look just
  // before.
  std::size_t requests = 0;
  for (const auto& record : log.records()) {
    const auto at = record.message.find(": pedida ");
    if (!record.message.starts_with("tanda nítida ") || at == std::string::npos) continue;
    ++requests;
    EXPECT_GE(std::stoull(record.message.substr(at + 9)), key_at + 200000) << record.message;
  }
  EXPECT_GE(requests, 1U);
}

TEST_F(DrivenClockTest, DelayedAcksStepTheBitrateDownAndItRecovers) {
  // The phone acknowledges nothing by itself: each frame's acknowledgement is sent by the test
  // once the clock has moved by the round trip the step asks for.
  finish(phone_.media->set_acking(false));
  send(phone_, pm::OpenStream{id_, 320, 180, 20});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  std::uint32_t shade = 0;
  // One frame: the whole desktop changes `gap` after the last acknowledgement and goes at once;
  // its acknowledgement comes `round_trip` later, and the host has taken it when the Pong comes.
  // Every cell changes again within 200 ms (gap and round trip together, also from one phase to
  // the next), so no sharp tile goes in between.
  const auto frame = [&](std::chrono::microseconds gap, std::chrono::microseconds round_trip) {
    clock_.advance(gap);
    shade = (shade + 0x111111) & 0xFFFFFF;
    const auto number = paint_and_wait(*report, {0, 0, 320, 180}, 0xFF000000u | shade);
    if (!number) return false;
    clock_.advance(round_trip);
    return await(phone_.phone->control->send(pm::FrameAck{id_, *number})) &&
           await(phone_.phone->control->send(pm::Ping{*number})) &&
           await(phone_.phone->control->next_of<hm::Pong>());
  };
  const auto rates_below = [&](std::uint32_t rate) {
    const auto rates = faults_.bitrates();
    return !rates.empty() && rates.back() < rate;
  };

  // Immediate acknowledgements set the base round trip.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(frame(100ms, 0us));
  // 100 ms round trips against a 12.5 ms limit: 15 % steps down to the floor; the encoder
  // follows each step above a tenth.
  for (int i = 0; i < 40 && !rates_below(800000); ++i) ASSERT_TRUE(frame(50ms, 100ms));
  ASSERT_TRUE(rates_below(800000)) << "the bitrate did not step down";
  const auto down = faults_.bitrates();
  for (std::size_t i = 1; i < down.size(); ++i) EXPECT_LT(down[i], down[i - 1]);  // never up under delay
  EXPECT_GE(down.back(), 750000U);

  // Immediate acknowledgements again: the queueing delay fades and the rate climbs back.
  for (int i = 0; i < 200 && faults_.bitrates().size() == down.size(); ++i) ASSERT_TRUE(frame(90ms, 0us));
  ASSERT_GT(faults_.bitrates().size(), down.size()) << "the bitrate did not recover";
  EXPECT_GT(faults_.bitrates()[down.size()], down.back() + down.back() / 10);
}

class TilesOnlyTest : public StillDesktopTest {
 protected:
  TilesOnlyTest() { codecs_ = {wire::Codec::Tiles}; }
};

TEST_F(TilesOnlyTest, PhoneWithoutVideoGetsTheWholeFrameAsOneExactTile) {
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->start->codec, wire::Codec::Tiles);
  EXPECT_EQ(faults_.encoders_opened(), 0);
  const auto& first = report->chunks.front();
  EXPECT_EQ(first.kind, ChunkRecord::Kind::Tiles);
  EXPECT_EQ(first.rects, (std::vector<wire::Rect>{{0, 0, 320, 180}}));
  EXPECT_EQ(report->picture.rgb, source().rgb);

  // A StreamRequest resends the whole frame.
  send(phone_, pm::StreamRequest{id_});
  ASSERT_TRUE(run_until([&] { return report->chunks.size() >= 2; }));
  EXPECT_EQ(report->chunks[1].rects, (std::vector<wire::Rect>{{0, 0, 320, 180}}));
}

class HevcOnlyTest : public StillDesktopTest {
 protected:
  HevcOnlyTest() { codecs_ = {wire::Codec::Hevc}; }
};

TEST_F(HevcOnlyTest, PhoneThatTakesOnlyHevcGetsAnHevcStreamItDecodes) {
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->start, (mh::StreamStart{id_, wire::Codec::Hevc, 320, 180}));
  const auto& first = report->chunks.front();
  EXPECT_EQ(first.kind, ChunkRecord::Kind::Video);
  EXPECT_TRUE(first.key);
  ASSERT_NE(first.decoded_us, 0U);
  EXPECT_GE(vexa_phone::psnr(report->picture, source()), 35.0);
}

class Av1OnlyTest : public StillDesktopTest {
 protected:
  Av1OnlyTest() { codecs_ = {wire::Codec::Av1}; }
};

TEST_F(Av1OnlyTest, PhoneWithNoCommonCodecGetsNoStreamAndThePcAnError) {
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  ASSERT_TRUE(run_until([&] { return events_.count(kError) == 1; }));
  EXPECT_EQ(events_.last<he::Error>()->text, "el teléfono no recibe ningún códec de este computador");
  send(phone_, pm::Ping{3});
  ASSERT_TRUE(await(phone_.phone->control->next_of<hm::Pong>()));
  EXPECT_TRUE(phone_.media->streams().empty());
  EXPECT_TRUE(stream_threads().empty());
}

TEST_F(StillDesktopTest, NoHardwareEncoderFallsBackToTiles) {
  faults_.offer_codecs({});
  codecs_ = {wire::Codec::H264, wire::Codec::Tiles};
  auto& other = connect("tiles");
  enter_session(other, "tiles", 3, codecs_);
  // The new session replaced the first one; its monitor went with it.
  auto list = next_displays(other);
  ASSERT_TRUE(list);
  media_.push_back(std::make_unique<MediaReceiver>(*other.transport, *other.control, MediaReceiver::Options{}));
  asio::co_spawn(io_, media_.back()->run(), asio::detached);
  Phone p{&other, media_.back().get(), *list};
  const std::uint32_t id = list->displays.front().id;
  send(p, pm::OpenStream{id, 320, 180, 60});
  const StreamReport* report = wait_stream(p, id, 1);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->start->codec, wire::Codec::Tiles);
  EXPECT_EQ(report->chunks.front().kind, ChunkRecord::Kind::Tiles);
}

TEST_F(StillDesktopTest, CaptureFailureReportsStreamFailedAndLeavesNoFlowBehind) {
  faults_.fail_capture("sin duplicación");
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const auto failed = await(phone_.phone->control->next_of<hm::StreamFailed>());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->display, id_);
  ASSERT_TRUE(run_until([&] { return events_.count(kError) == 1; }));
  EXPECT_EQ(events_.last<he::Error>()->text, fmt::format("no se pudo capturar el monitor {}: sin duplicación", id_));
  // The stream's thread sends the failure on its way out; it must then end on its own.
  EXPECT_TRUE(run_until([] { return stream_threads().empty(); }));
}

TEST_F(StillDesktopTest, EncoderFailuresAreRetriedAsKeyAndRebuildTheEncoder) {
  const auto& log = capture_log(vexa::log::Level::Info);
  faults_.fail_encodes(3);
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->chunks.front().key);
  EXPECT_EQ(count_holding(log, "el compresor no saca cuadros (no salió ningún cuadro a tiempo); se arma de nuevo"),
            2U);
  EXPECT_EQ(faults_.encoders_opened(), 3);
  EXPECT_GE(vexa_phone::psnr(report->picture, source()), 35.0);
}

TEST_F(StillDesktopTest, CloseFinishesTheStreamAndAReopenStartsANewOne) {
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* first = wait_stream(phone_, id_, 1);
  ASSERT_NE(first, nullptr);
  send(phone_, pm::CloseStream{id_});
  ASSERT_TRUE(run_until([&] { return first->finished; }));
  EXPECT_TRUE(first->error.empty()) << first->error;
  send(phone_, pm::OpenStream{id_, 160, 90, 30});
  ASSERT_TRUE(run_until([&] { return phone_.media->latest(id_) != first && phone_.media->latest(id_) != nullptr; }));
  const StreamReport* second = wait_stream(phone_, id_, 1);
  EXPECT_EQ(second->start, (mh::StreamStart{id_, wire::Codec::H264, 160, 90}));
  EXPECT_TRUE(second->chunks.front().key);
}

TEST_F(StillDesktopTest, ResizedDisplayReopensItsStreamAtTheNewSize) {
  send(phone_, pm::OpenStream{id_, 1920, 1080, 60});
  const StreamReport* first = wait_stream(phone_, id_, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->start->width, 320);
  // The display check learns of the added monitor first (the list it sends again), so that it
  // can tell a size change from a new display.
  ASSERT_TRUE(next_displays(*phone_.phone));
  send(phone_, pm::SetResolution{id_, 640, 360});
  ASSERT_TRUE(run_until([&] {
    const auto* latest = phone_.media->latest(id_);
    return latest != first && latest != nullptr && !latest->chunks.empty();
  }));
  EXPECT_EQ(phone_.media->latest(id_)->start, (mh::StreamStart{id_, wire::Codec::H264, 640, 360}));
  EXPECT_TRUE(run_until([&] { return first->finished; }));
}

TEST_F(StillDesktopTest, HostAnswersWhileAClosedStreamsSharpTileWorkerIsStillBusy) {
  faults_.hold_pixel_reads(true);
  // Let go before the host stops, whatever the checks below say.
  struct Release {
    StreamFaults& faults;
    ~Release() { faults.hold_pixel_reads(false); }
  } release{faults_};
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 1);
  ASSERT_NE(report, nullptr);
  // The still desktop's tiles fall due and the sharp-tile worker starts on them.
  ASSERT_TRUE(run_until([&] { return faults_.pixel_read_waits(); }));
  send(phone_, pm::CloseStream{id_});
  send(phone_, pm::Ping{9});
  const auto pong = await(phone_.phone->control->next_of<hm::Pong>());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->value, 9U);
  EXPECT_TRUE(run_until([&] { return report->finished; }));
  faults_.hold_pixel_reads(false);
  EXPECT_TRUE(run_until([] { return stream_threads().empty(); }));
}

TEST_F(StillDesktopTest, HostAnswersWhileAStreamIsSlowToEndAndReopensTheDisplayOnlyAfterIt) {
  // Let go before the host stops, whatever the checks below say.
  struct Release {
    StreamFaults& faults;
    ~Release() { faults.hold_capture_stops(false); }
  } release{faults_};
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* first = wait_stream(phone_, id_, 1);
  ASSERT_NE(first, nullptr);
  faults_.hold_capture_stops(true);
  send(phone_, pm::CloseStream{id_});
  ASSERT_TRUE(run_until([&] { return faults_.capture_stop_waits(); }));
  // A reopen of the display and a ping while the old stream's capture is still stopping.
  send(phone_, pm::OpenStream{id_, 160, 90, 30});
  send(phone_, pm::Ping{9});
  const auto pong = await(phone_.phone->control->next_of<hm::Pong>());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->value, 9U);
  EXPECT_TRUE(faults_.capture_stop_waits());

  faults_.hold_capture_stops(false);
  EXPECT_TRUE(run_until([&] { return first->finished; }));
  ASSERT_TRUE(run_until([&] {
    const auto* latest = phone_.media->latest(id_);
    return latest != first && latest != nullptr && !latest->chunks.empty();
  }));
  EXPECT_EQ(phone_.media->latest(id_)->start, (mh::StreamStart{id_, wire::Codec::H264, 160, 90}));
  // The new stream's capture started only once the old one had stopped.
  EXPECT_EQ(faults_.overlapping_starts(), 0);
}

TEST_F(StillDesktopTest, SessionEndingWhileAStreamIsSlowToEndLeavesOtherPhonesServed) {
  struct Release {
    StreamFaults& faults;
    ~Release() { faults.hold_capture_stops(false); }
  } release{faults_};
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  ASSERT_NE(wait_stream(phone_, id_, 1), nullptr);
  faults_.hold_capture_stops(true);
  ASSERT_TRUE(await(phone_.phone->control->end_session()));
  ASSERT_TRUE(run_until([&] { return faults_.capture_stop_waits(); }));

  Phone other = session("pixel-2");
  send(other, pm::Ping{5});
  const auto pong = await(other.phone->control->next_of<hm::Pong>());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->value, 5U);
  EXPECT_TRUE(faults_.capture_stop_waits());

  faults_.hold_capture_stops(false);
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) >= 1; }));
  for (auto& media : media_) media->stop();
  media_.clear();
  stop_host();
  // Every stream thread was joined before the host's stop returned.
  EXPECT_TRUE(stream_threads().empty());
}

class MovingDesktopTest : public DisplayStreamTest {
 protected:
  void SetUp() override {
    start(config(), {}, std::make_shared<FaultyPlatform>(platform_, faults_));
    phone_ = session("pixel");
    id_ = add_monitor(phone_, 320, 180);
  }

  // The frame number the desktop shows now, as its barcode says.
  std::uint32_t scene_frame(std::optional<std::uint32_t> display = std::nullopt) {
    auto image = machine_.graphics().snapshot(gdi_name(display.value_or(id_)));
    if (!image) return 0;
    vexa_phone::Picture picture{static_cast<std::uint16_t>(image->width), static_cast<std::uint16_t>(image->height), {}};
    for (std::size_t i = 0; i < image->bgra.size(); i += 4) {
      picture.rgb.insert(picture.rgb.end(), {image->bgra[i + 2], image->bgra[i + 1], image->bgra[i]});
    }
    return vexa_phone::read_barcode(picture).value_or(0);
  }

  // Lets the desktop move on by `frames` captured frames.
  void let_frames_pass(std::uint32_t frames, std::optional<std::uint32_t> display = std::nullopt) {
    const std::uint32_t from = scene_frame(display);
    ASSERT_TRUE(run_until([&] { return scene_frame(display) >= from + frames; }));
  }

  Phone phone_;
  std::uint32_t id_ = 0;
};

TEST_F(MovingDesktopTest, WindowHoldsBackChunksUntilAcksResumeAndHiddenSendsNothing) {
  finish(phone_.media->set_acking(false));
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  const StreamReport* report = wait_stream(phone_, id_, 4);
  ASSERT_NE(report, nullptr);
  let_frames_pass(20);
  EXPECT_EQ(report->chunks.size(), 4U);  // the window of an unknown base delay at 60 fps

  finish(phone_.media->set_acking(true));
  ASSERT_TRUE(run_until([&] { return report->chunks.size() >= 10; }));
  // The barcode on the phone follows the desktop's frames.
  const auto& last = report->chunks.back();
  ASSERT_TRUE(last.barcode.has_value());
  EXPECT_LE(*last.barcode, scene_frame());

  send(phone_, pm::StreamMode{id_, wire::ViewMode::Hidden});
  send(phone_, pm::Ping{1});
  ASSERT_TRUE(await(phone_.phone->control->next_of<hm::Pong>()));
  // Hidden has taken effect: no desktop frame drawn from now on may reach the phone.
  const std::uint32_t hidden_from = scene_frame();
  const auto newer = [&](std::uint32_t frame) {
    return std::any_of(report->chunks.begin(), report->chunks.end(),
                       [&](const ChunkRecord& c) { return c.barcode.value_or(0) > frame; });
  };
  let_frames_pass(20);
  EXPECT_FALSE(newer(hidden_from));
  const std::uint32_t shown_from = scene_frame();
  send(phone_, pm::StreamMode{id_, wire::ViewMode::Visible});
  ASSERT_TRUE(run_until([&] { return newer(shown_from); }));  // the newest frame, not an old one
}

class HighRateTest : public MovingDesktopTest {
 protected:
  // Key frames at a high rate are large, so a phone that stops reading soon fills every buffer
  // between it and the stream thread.
  void SetUp() override {
    auto high = config();
    high.initial_bitrate = 40000000;
    start(high);
  }
};

TEST_F(HighRateTest, PhoneThatStopsReadingNeverBlocksCloseOrEnd) {
  // A phone with a small stream window: its unread bytes stop the host's writes quickly.
  auto settings = vexa_phone::phone_transport_settings();
  settings.stream_window = 0x4000;
  auto& slow = connect("slow", true, "127.0.0.1", settings);
  enter_session(slow, "slow", 3);
  auto list = next_displays(slow);
  ASSERT_TRUE(list);
  media_.push_back(std::make_unique<MediaReceiver>(*slow.transport, *slow.control, MediaReceiver::Options{}));
  asio::co_spawn(io_, media_.back()->run(), asio::detached);
  MediaReceiver& media = *media_.back();
  const std::uint32_t id = list->displays.front().id;

  Phone p{&slow, &media, *list};
  send(p, pm::OpenStream{id, 640, 360, 60});
  ASSERT_NE(wait_stream(p, id, 1), nullptr);
  media.set_reading(false);
  // Each request opens the window again, so the chunks pile up in the host's queue.
  for (int i = 0; i < 40; ++i) {
    send(p, pm::StreamRequest{id});
    let_frames_pass(1, id);
  }
  send(p, pm::CloseStream{id});
  send(p, pm::OpenStream{id, 640, 360, 60});
  for (int i = 0; i < 10; ++i) send(p, pm::StreamRequest{id});
  const auto ended = await(slow.control->end_session());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(run_until([] { return stream_threads().empty(); }));
}

TEST_F(MovingDesktopTest, TwoDisplaysStreamAtOnce) {
  const std::uint32_t physical = phone_.displays.displays.front().id;
  send(phone_, pm::OpenStream{id_, 320, 180, 60});
  send(phone_, pm::OpenStream{physical, 480, 270, 60});
  ASSERT_NE(wait_stream(phone_, id_, 10), nullptr);
  const StreamReport* big = wait_stream(phone_, physical, 10);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->start, (mh::StreamStart{physical, wire::Codec::H264, 480, 270}));
  EXPECT_NE(phone_.media->latest(id_)->stream, big->stream);
  const auto ended = await(phone_.phone->control->end_session());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(run_until([] { return stream_threads().empty(); }));
}


// A phone that lets the host keep only a few unidirectional streams open, reading the host's media
// streams by hand: the test decides when the phone reads a stream to its end and so gives the host
// its slot back.
class StreamCreditTest : public DisplayStreamTest {
 protected:
  void SetUp() override {
    start(config(), {}, std::make_shared<FaultyPlatform>(platform_, faults_));
    machine_.graphics().set_animated(false);
  }
  ~StreamCreditTest() override { faults_.hold_captures(false); }

  void enter(std::uint64_t streams) {
    auto settings = vexa_phone::phone_transport_settings();
    settings.max_streams_uni = streams;
    phone_ = &connect("pixel", true, "127.0.0.1", settings);
    enter_session(*phone_, "pixel");
    const auto list = next_displays(*phone_);
    ASSERT_TRUE(list && !list->displays.empty());
    display_ = list->displays.front().id;
  }

  void send(const wire::PhoneMessage& message) { ASSERT_TRUE(await(phone_->control->send(message))); }
  void ping() {
    send(pm::Ping{++pings_});
    ASSERT_TRUE(await(phone_->control->next_of<hm::Pong>()));
  }

  // The next stream the host opens.
  std::int64_t next_stream() {
    auto& connection = phone_->transport->connection();
    std::optional<std::int64_t> id;
    EXPECT_TRUE(run_until([&] { return (id = connection.accept_uni_stream()).has_value(); }));
    return id.value_or(-1);
  }

  // The stream's next chunk; none at its end or when the host reset it.
  std::optional<wire::MediaChunk> next_chunk(std::int64_t stream) {
    QuicRecvStream in(phone_->transport->shared_connection(), stream);
    auto frame = await(framed::read_frame(in));
    if (!frame || !*frame) return std::nullopt;
    auto chunk = wire::decode_media_chunk(**frame);
    EXPECT_TRUE(chunk);
    return chunk ? std::optional<wire::MediaChunk>(std::move(*chunk)) : std::nullopt;
  }

  // Reads the stream to its end: Finished, or Reset when the host reset it.
  StreamReadState drain(std::int64_t stream) {
    while (next_chunk(stream)) {
    }
    return phone_->transport->connection().read_state(stream);
  }

  // True when the stream starts the display and its first frame is a key frame.
  bool streams_display(std::int64_t stream) {
    const auto start = next_chunk(stream);
    const auto* header = start ? std::get_if<mh::StreamStart>(&start->header) : nullptr;
    if (header == nullptr || header->display != display_) return false;
    const auto first = next_chunk(stream);
    const auto* video = first ? std::get_if<mh::VideoFrame>(&first->header) : nullptr;
    return video != nullptr && video->key;
  }

  // The next stream of the display that carries frames; streams the host reset on the way (those
  // of failed captures) are read to their end and passed over.
  std::int64_t next_streaming() {
    for (;;) {
      const std::int64_t stream = next_stream();
      if (stream < 0) return stream;
      const auto start = next_chunk(stream);
      if (!start) continue;
      EXPECT_TRUE(std::holds_alternative<mh::StreamStart>(start->header));
      if (const auto first = next_chunk(stream)) {
        EXPECT_TRUE(std::holds_alternative<mh::VideoFrame>(first->header));
        return stream;
      }
    }
  }

  TestPhone* phone_ = nullptr;
  std::uint32_t display_ = 0;
  std::uint64_t pings_ = 0;
};

TEST_F(StreamCreditTest, ReopenWaitsForThePhonesStreamCreditAndThenStreams) {
  machine_.graphics().set_animated(true);
  enter(1);
  send(pm::OpenStream{display_, 320, 180, 30});
  const std::int64_t first = next_stream();
  ASSERT_TRUE(streams_display(first));
  // More frames come that the phone leaves unread, so the first stream keeps the phone's only slot
  // until the phone reads it to its end.
  auto& connection = phone_->transport->connection();
  ASSERT_TRUE(run_until([&] { return connection.readable(first) > 0; }));
  send(pm::CloseStream{display_});
  send(pm::OpenStream{display_, 320, 180, 30});
  ASSERT_TRUE(run_until([&] { return events_.count(kStreamStarted) == 2; }));
  // The new stream's sender was started before its start was reported, and has found no room.
  ping();
  EXPECT_FALSE(connection.accept_uni_stream());
  EXPECT_EQ(drain(first), StreamReadState::Finished);
  EXPECT_TRUE(streams_display(next_stream()));
}

TEST_F(StreamCreditTest, StreamOfAFailedCaptureIsResetSoThePhoneGetsItsSlotBack) {
  enter(1);
  faults_.fail_capture("sin duplicación");
  faults_.hold_captures(true);
  send(pm::OpenStream{display_, 320, 180, 30});
  const std::int64_t failed = next_stream();
  const auto start = next_chunk(failed);
  ASSERT_TRUE(start && std::holds_alternative<mh::StreamStart>(start->header));
  faults_.hold_captures(false);
  ASSERT_TRUE(await(phone_->control->next_of<hm::StreamFailed>()));
  EXPECT_EQ(drain(failed), StreamReadState::Reset);

  faults_.fail_capture(std::nullopt);
  send(pm::OpenStream{display_, 320, 180, 30});
  EXPECT_TRUE(streams_display(next_stream()));
}

TEST_F(StreamCreditTest, PhoneWithTwoSlotsStreamsEveryReopenAfterFailedCaptures) {
  enter(2);
  faults_.fail_capture("sin duplicación");
  for (int i = 0; i < 5; ++i) {
    send(pm::OpenStream{display_, 320, 180, 30});
    ASSERT_TRUE(await(phone_->control->next_of<hm::StreamFailed>())) << i;
  }
  faults_.fail_capture(std::nullopt);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    send(pm::OpenStream{display_, 320, 180, 30});
    const std::int64_t stream = next_streaming();
    ASSERT_GE(stream, 0);
    send(pm::CloseStream{display_});
    ASSERT_EQ(drain(stream), StreamReadState::Finished);
  }
}

}  // namespace
}  // namespace vexa_remote_net::testing
