// The glasses half of the workspace: display controls read from a fake control service on
// 127.0.0.1, the page's display-control commands through the dispatcher, the device hooks and the
// tracking poller.

#include "glasses/watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/monitors_fixture.h"
#include "vexa/io/fake_glasses_service.h"

namespace vexaro::watch {
namespace {

using namespace std::chrono_literals;
using monitors::testing::MonitorsTest;
using vexa::io::testing::FakeGlassesService;
using Bytes = std::vector<std::uint8_t>;
using Row = link::ControlValue;
namespace fake = vexa::io::testing;

// A query frame as the glasses expect it: id, length 6, request word, payload 18 00.
Bytes query_frame(std::uint16_t id, std::uint32_t seq) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 6,
          static_cast<std::uint8_t>(0x80 | (seq >> 24)), static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0x18, 0x00};
}

const std::vector<Row> kKnownTable = {
    {0, 5.0f, 0.0f, 8.0f},      {2, 1.0f, 0.0f, 2.0f},  {3, 1.2f, 0.5f, 1.2f},
    {4, 1.0f, 0.5f, 2.0f},      {5, 1.0f, 0.0f, 1.0f},
};

// Keeps frames handed to the link's sender.
class RecordingSender final : public link::FrameSender {
 public:
  void send(tarnu::wire::CommandFrame frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  std::vector<Bytes> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> frames_;
};

class GlassesTest : public MonitorsTest {
 protected:
  // Nothing here may reach the glasses' own address: a port on loopback where nothing listens
  // until a test names its fake service.
  GlassesTest() { use_port(1); }

  link::GlassesLink& glasses_link() { return app_.state<link::GlassesLink>(); }
  // Points the link at `port` on loopback; the glasses' own address is never used here.
  void use_port(std::uint16_t port) {
    auto config = glasses_link().config_snapshot();
    config.host = "127.0.0.1";
    config.command_port = port;
    glasses_link().set_config(config);
  }
  std::vector<Row> table() {
    std::lock_guard lock(glasses_link().controls->mutex);
    return glasses_link().controls->values;
  }
  void set_table(std::vector<Row> rows) {
    std::lock_guard lock(glasses_link().controls->mutex);
    glasses_link().controls->values = std::move(rows);
  }
  void refresh() {
    EXPECT_EQ(call("refresh_display_controls"), "null");
    glasses_->join_refresh_for_tests();
  }
};

TEST_F(GlassesTest, RefreshSendsEachQueryOnItsOwnConnectionAndFillsTheTable) {
  FakeGlassesService service;
  fake::script_known_glasses(service);
  use_port(service.port());
  EXPECT_EQ(call("list_display_controls"), "[]");
  refresh();

  const std::vector<std::pair<std::uint16_t, std::uint32_t>> expected = {
      {10010, 1}, {10011, 2}, {10270, 2}, {10271, 3}, {10399, 3},
      {10400, 4}, {10396, 4}, {10397, 5}, {10352, 5}};
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(requests[i].frame, query_frame(expected[i].first, expected[i].second)) << i;
  EXPECT_EQ(service.connections(), 9);
  EXPECT_EQ(glasses_link().take_seq(), 6u);
  EXPECT_EQ(clock_.slept(), 9 * 120ms);
  EXPECT_EQ(table(), kKnownTable);
  EXPECT_FALSE(glasses_link().refreshing->load());

  const auto inches = vexa::json::f32_text(std::tan(57.0f * 0.5f * 0.017453292f) * 2.4f / 0.0254f);
  EXPECT_EQ(call("list_display_controls"),
            R"([{"id":"brightness","kind":"level","value":5.0,"min":0.0,"max":8.0,"inches":null},)"
            R"({"id":"colorTemperature","kind":"level","value":1.0,"min":0.0,"max":2.0,"inches":null},)"
            R"({"id":"screenDistance","kind":"meters","value":1.2,"min":0.5,"max":1.2,"inches":)" +
                inches + "},"
            R"({"id":"screenSize","kind":"factor","value":1.0,"min":0.5,"max":2.0,"inches":)" +
                inches + "},"
            R"({"id":"frameRateBoost","kind":"toggle","value":1.0,"min":0.0,"max":1.0,"inches":null}])");
}

struct FaultCase {
  const char* what;
  std::uint16_t id;
  fake::Behaviour behaviour;
  Row row;  // the row of the control that the id belongs to
};

Bytes reply_header(std::uint32_t length, std::size_t body) {
  Bytes out = {0, 0, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.resize(out.size() + body, 0);
  return out;
}

// The queries have the product's time-out: on the fixture's clock, which stands still, it bounds
// each wait of an exchange, so the silent peer's query waits it out once and every other reply
// has that long to come.
TEST_F(GlassesTest, AFailedQueryLeavesItsPartOfTheRowUnknownAndTheRefreshGoesOn) {
  const FaultCase cases[] = {
      {"levels reply of length 3", 10010, fake::RawBytes{reply_header(3, 3)}, {0, 5.0f, {}, {}}},
      {"levels reply of length 65537", 10010, fake::RawBytes{reply_header(65537, 65537)},
       {0, 5.0f, {}, {}}},
      {"levels reply with an empty payload", 10010, fake::RawBytes{reply_header(4, 4)},
       {0, 5.0f, {}, {}}},
      {"levels count 0", 10010, fake::Answer{fake::level_payload(0)}, {0, 5.0f, {}, {}}},
      {"get closed without a reply", 10011, fake::Hangup{}, {0, {}, 0.0f, 8.0f}},
      {"get cut inside the body", 10011, fake::RawBytes{reply_header(8, 2)}, {0, {}, 0.0f, 8.0f}},
      {"get not answered in time", 10400, fake::Silence{}, {3, {}, 0.5f, {}}},
      {"range with one float: max from the value", 10396, fake::Answer{fake::float_payload({0.5f})},
       {4, 1.0f, 0.5f, 1.0f}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGlassesService service;
    fake::script_known_glasses(service);
    service.script(c.id, c.behaviour);
    use_port(service.port());
    refresh();
    EXPECT_EQ(service.requests().size(), 9u);
    std::vector<Row> expected = kKnownTable;
    for (Row& row : expected)
      if (row.control == c.row.control) row = c.row;
    EXPECT_EQ(table(), expected);
    const auto list = *vexa::json::parse_strict(call("list_display_controls"));
    const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& item) {
      return item["id"] == tarnu::wire::kControlKeys[c.row.control];
    });
    EXPECT_EQ(listed, c.row.value && c.row.min && c.row.max);
  }
}

TEST_F(GlassesTest, GlassesThatRefuseTheConnectionLeaveEveryRowUnknown) {
  // A bound socket that does not listen refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  use_port(ntohs(address.sin_port));
  set_table(kKnownTable);

  refresh();
  EXPECT_EQ(table(), (std::vector<Row>{{0, {}, {}, {}}, {2, {}, {}, {}}, {3, {}, {}, {}},
                                       {4, {}, {}, {}}, {5, {}, {}, {}}}));
  EXPECT_EQ(call("list_display_controls"), "[]");
  EXPECT_EQ(clock_.slept(), 9 * 120ms);
  ::close(fd);
}

TEST_F(GlassesTest, ARefreshAskedForWhileOneRunsStartsNothing) {
  FakeGlassesService service;
  fake::script_known_glasses(service);
  service.script(10010, fake::Silence{});
  use_port(service.port());

  EXPECT_EQ(call("refresh_display_controls"), "null");
  ASSERT_TRUE(service.wait_for_requests(1));  // the first query waits for its answer
  EXPECT_EQ(call("refresh_display_controls"), "null");
  EXPECT_EQ(call("refresh_display_controls"), "null");
  service.release_silent();
  glasses_->join_refresh_for_tests();
  EXPECT_EQ(service.connections(), 9);
  EXPECT_EQ(glasses_link().take_seq(), 6u);

  // Once it ended, the next one runs.
  service.script(10010, fake::Answer{fake::level_payload(9)});
  refresh();
  EXPECT_EQ(service.connections(), 18);
  EXPECT_EQ(table(), kKnownTable);
}

TEST_F(GlassesTest, SetClampsSendsTheFrameAndStoresTheValue) {
  set_table(kKnownTable);
  auto sender = std::make_shared<RecordingSender>();
  glasses_link().attach_sender(sender);
  struct SetCase {
    const char* args;
    Row stored;
    Bytes frame;
  };
  // Set ids 10012 (brightness, whole steps) and 10401 (screen distance, a float); the request
  // numbers go on from 1.
  const SetCase cases[] = {
      {R"({"id":"brightness","value":12})", {0, 8.0f, 0.0f, 8.0f},
       {0x27, 0x1C, 0, 0, 0, 8, 0x80, 0, 0, 1, 0x1A, 0x02, 0x08, 0x08}},
      {R"({"id":"brightness","value":-1})", {0, 0.0f, 0.0f, 8.0f},
       {0x27, 0x1C, 0, 0, 0, 8, 0x80, 0, 0, 2, 0x1A, 0x02, 0x08, 0x00}},
      {R"({"id":"brightness","value":3.6})", {0, 3.6f, 0.0f, 8.0f},
       {0x27, 0x1C, 0, 0, 0, 8, 0x80, 0, 0, 3, 0x1A, 0x02, 0x08, 0x04}},
      {R"({"id":"screenDistance","value":0.75})", {3, 0.75f, 0.5f, 1.2f},
       {0x28, 0xA1, 0, 0, 0, 11, 0x80, 0, 0, 4, 0x1A, 0x05, 0x0D, 0x00, 0x00, 0x40, 0x3F}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call("set_display_control", c.args), "null");
    ASSERT_FALSE(sender->frames().empty());
    EXPECT_EQ(sender->frames().back(), c.frame);
    const auto rows = table();
    EXPECT_EQ(*std::find_if(rows.begin(), rows.end(),
                            [&](const Row& row) { return row.control == c.stored.control; }),
              c.stored);
  }
  EXPECT_EQ(sender->frames().size(), std::size(cases));
}

TEST_F(GlassesTest, WithoutASenderTheFrameIsDroppedAndTheValueStored) {
  set_table(kKnownTable);
  EXPECT_EQ(call("set_display_control", R"({"id":"brightness","value":6})"), "null");
  EXPECT_EQ(table()[0], (Row{0, 6.0f, 0.0f, 8.0f}));
  // Nothing was kept for a sender attached later.
  auto sender = std::make_shared<RecordingSender>();
  glasses_link().attach_sender(sender);
  EXPECT_THAT(sender->frames(), ::testing::IsEmpty());
  EXPECT_EQ(glasses_link().take_seq(), 2u);  // the set took number 1
}

TEST_F(GlassesTest, RefusedSetsChangeNothingAndSendNothing) {
  auto sender = std::make_shared<RecordingSender>();
  glasses_link().attach_sender(sender);
  const auto limits = [](const char* id) {
    return "\"" + std::string(id) + ": topes a\u00fan no le\u00eddos de las gafas\"";
  };
  // Before any refresh.
  EXPECT_EQ(call("set_display_control", R"({"id":"brightness","value":1})"), limits("brightness"));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Row> rows = {{0, 5.0f, 0.0f, {}},  {2, 1.0f, 3.0f, 2.0f}, {3, 1.0f, nan, 2.0f},
                                 {4, 1.0f, 0.5f, 2.0f}};
  set_table(rows);
  struct Refusal {
    const char* args;
    std::string reply;
  };
  const Refusal refusals[] = {
      {R"({"id":"contrast","value":1})", R"("control desconocido: contrast")"},
      {R"({"id":"Brightness","value":1})", R"("control desconocido: Brightness")"},
      {R"({"id":"dimmer","value":1})", limits("dimmer")},
      {R"({"id":"brightness","value":1})", limits("brightness")},        // max unknown
      {R"({"id":"colorTemperature","value":1})", limits("colorTemperature")},  // min above max
      {R"({"id":"screenDistance","value":1})", limits("screenDistance")},      // NaN limit
      {R"({"id":"frameRateBoost","value":1})", limits("frameRateBoost")},      // no row
  };
  for (const Refusal& r : refusals) EXPECT_EQ(call("set_display_control", r.args), r.reply) << r.args;
  const auto after = table();
  ASSERT_EQ(after.size(), rows.size());
  EXPECT_EQ(after[0], rows[0]);
  EXPECT_EQ(after[1], rows[1]);
  EXPECT_TRUE(after[2].min && std::isnan(*after[2].min));
  EXPECT_EQ(after[2].value, 1.0f);
  EXPECT_THAT(sender->frames(), ::testing::IsEmpty());
  // Numbers taken by sets whose frame could not be built stay used: three of them.
  EXPECT_EQ(glasses_link().take_seq(), 4u);
}

TEST_F(GlassesTest, ListGivesTheScreenSizeInInchesOnBothScreenRows) {
  set_table({{3, 2.0f, 0.5f, 4.0f}, {4, 1.0f, 0.5f, 2.0f}, {0, 5.0f, 0.0f, {}}});
  EXPECT_EQ(call("list_display_controls"),
            R"([{"id":"screenDistance","kind":"meters","value":2.0,"min":0.5,"max":4.0,"inches":85.50484},)"
            R"({"id":"screenSize","kind":"factor","value":1.0,"min":0.5,"max":2.0,"inches":85.50484}])");
  set_table({{3, 2.0f, 0.5f, 4.0f}, {4, {}, 0.5f, 2.0f}});
  EXPECT_EQ(call("list_display_controls"),
            R"([{"id":"screenDistance","kind":"meters","value":2.0,"min":0.5,"max":4.0,"inches":null}])");
  // A control without a descriptor is not listed.
  set_table({{1, 0.5f, 0.0f, 1.0f}});
  EXPECT_EQ(call("list_display_controls"), "[]");
}

// A device whose tracker has a calibration, so that it has a bias line.
std::shared_ptr<link::GlassesDevice> calibrated_device(vexa::Instant started) {
  auto device = std::make_shared<link::GlassesDevice>();
  device->started = started;
  device->tracker.calibration_id = "cal-1";
  device->tracker.bias_model = tarnu::bias::FixedBias{0.25, -0.5, 1.0};
  return device;
}

TEST_F(GlassesTest, BiasFileNameKeepsOnlyLettersAndDigitsOfTheId) {
  const auto folder = dir_.path() / "device";
  struct NameCase {
    std::optional<std::string> id;
    std::optional<std::string> file;
  };
  const NameCase cases[] = {
      {"AB-12_cd", "sesgo-AB12cd.txt"},
      {"../../etc/passwd", "sesgo-etcpasswd.txt"},
      {"C:\\x y\u00e9", "sesgo-Cxy.txt"},
      {std::nullopt, std::nullopt},
  };
  for (const NameCase& c : cases) {
    std::filesystem::remove_all(folder);
    auto device = calibrated_device(clock_.now());
    device->folder = folder;
    device->id = c.id;
    workspace().write_bias_file(*device);
    std::vector<std::string> files;
    if (std::filesystem::exists(folder))
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path().filename().string());
    if (!c.file) {
      EXPECT_THAT(files, ::testing::IsEmpty());
      continue;
    }
    EXPECT_THAT(files, ::testing::ElementsAre(*c.file));
    EXPECT_EQ(*vexa::read_file(folder / *c.file),
              *tarnu::bias::format_bias_line(device->tracker));
  }
}

TEST_F(GlassesTest, NoFolderOrNoCalibrationWritesNoBiasFile) {
  const auto folder = dir_.path() / "device";
  auto without_folder = calibrated_device(clock_.now());
  without_folder->id = "AB12";
  workspace().write_bias_file(*without_folder);
  auto uncalibrated = std::make_shared<link::GlassesDevice>();
  uncalibrated->id = "AB12";
  uncalibrated->folder = folder;
  workspace().write_bias_file(*uncalibrated);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(GlassesTest, FollowAndRecenterWorkOnTheAttachedDevice) {
  auto device = calibrated_device(clock_.now());
  device->tracker.counter = 7;
  device->tracker.counter_flags = {1, 1, 1, 1, 1};
  device->tracker.filter_flags = {1, 1, 1};
  glasses_link().set_device(device);
  EXPECT_EQ(call("set_setting", R"({"setting":{"follow":true}})"), "null");
  EXPECT_EQ(device->tracker.mode, 3);
  EXPECT_EQ(device->tracker.counter, 0u);
  EXPECT_EQ(device->tracker.counter_flags, (std::array<std::uint8_t, 5>{}));
  EXPECT_EQ(device->tracker.filter_flags, (std::array<std::uint8_t, 3>{1, 1, 1}));  // kept
  EXPECT_EQ(call("set_setting", R"({"setting":{"follow":false}})"), "null");
  EXPECT_EQ(device->tracker.mode, 2);

  // Recentring makes the present orientation straight ahead and rewrites a valid pose.
  device->tracker.orientation = {0.7071068f, 0.0f, 0.7071068f, 0.0f};
  device->tracker.pose = {1, 40.0f, 10.0f, 5.0f, 0.0f};
  tarnu::bias::TrackerState expected = device->tracker;
  tarnu::bias::reset_tracker(expected);
  EXPECT_EQ(call("recenter"), "null");
  EXPECT_EQ(device->tracker.pose, expected.pose);
  EXPECT_EQ(device->tracker.reference, expected.reference);
  EXPECT_EQ(device->tracker.filter_flags, (std::array<std::uint8_t, 3>{}));
}

// The poller over a manual clock, a scripted "main" window and a device whose pose the test
// stamps.
class PollerTest : public ::testing::Test {
 protected:
  PollerTest() {
    (void)app_.create_window(main_window_config());
    device_->started = clock_.now();
    device_->tracker.pose = {1, 10.5f, -2.25f, 0.125f, 0.0f};
  }

  // One sleep and one pass; `fresh` stamps a pose just before.
  void step(bool fresh) {
    clock_.sleep_for(TrackingPoller::kPeriod);
    if (fresh)
      device_->last_pose_ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - device_->started)
              .count());
    poller_.pass();
  }
  std::vector<std::string> named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& event : app_.events_named(name)) out.push_back(event.payload);
    return out;
  }

  vexa::ManualClock clock_;
  webshell::FakeApp app_;
  link::GlassesLink link_;
  std::shared_ptr<link::GlassesDevice> device_ = std::make_shared<link::GlassesDevice>();
  std::optional<bool> shown_ = true;
  int window_checks_ = 0;
  TrackingPoller poller_{app_, link_, clock_, [this] {
                           ++window_checks_;
                           return shown_;
                         }};
};

TEST_F(PollerTest, WithoutADeviceNothingIsSent) {
  for (int i = 0; i < 100; ++i) step(false);
  EXPECT_THAT(app_.events(), ::testing::IsEmpty());
  // 100 passes of 33 ms: the window is asked at 0 ms and then every 500 ms at most.
  EXPECT_EQ(window_checks_, 7);
}

TEST_F(PollerTest, SendsTrackingChangesToAllAndPosesToMainOnly) {
  link_.set_device(device_);
  step(false);
  EXPECT_THAT(app_.events(), ::testing::IsEmpty());  // no pose yet: not tracking, no change

  for (int i = 0; i < 3; ++i) step(true);
  EXPECT_THAT(named("vexa://tracking"), ::testing::ElementsAre("true"));
  EXPECT_THAT(named("vexa://pose"), ::testing::ElementsAre("[10.5,-2.25,0.125]", "[10.5,-2.25,0.125]",
                                                         "[10.5,-2.25,0.125]"));
  for (const auto& event : app_.events()) {
    if (event.name == "vexa://pose") {
      EXPECT_EQ(event.target, "main");
    } else {
      EXPECT_EQ(event.target, std::nullopt) << event.name;
    }
  }

  // The pose stops arriving: 500 ms later one change to false, and no pose after it.
  const auto poses = named("vexa://pose").size();
  for (int i = 0; i < 30; ++i) step(false);
  EXPECT_THAT(named("vexa://tracking"), ::testing::ElementsAre("true", "false"));
  // Poses go on until the last one is 500 ms old (15 passes of 33 ms), then stop.
  EXPECT_EQ(named("vexa://pose").size(), poses + 15);
}

TEST_F(PollerTest, NoPoseWhileMainIsHiddenMinimisedOrSilent) {
  link_.set_device(device_);
  for (std::optional<bool> state : {std::optional<bool>(false), std::optional<bool>()}) {
    shown_ = state;
    for (int i = 0; i < 20; ++i) step(true);  // the change is seen within 500 ms
    const auto poses = named("vexa://pose").size();
    for (int i = 0; i < 30; ++i) step(true);
    EXPECT_EQ(named("vexa://pose").size(), poses);
  }
  // Shown again: a pose within about half a second.
  shown_ = true;
  const auto poses = named("vexa://pose").size();
  int passes = 0;
  while (named("vexa://pose").size() == poses && passes < 100) {
    step(true);
    ++passes;
  }
  EXPECT_LE(passes * TrackingPoller::kPeriod, 533ms);
  EXPECT_THAT(named("vexa://tracking"), ::testing::ElementsAre("true"));
}

TEST_F(PollerTest, ANonFiniteAngleIsSentAsNull) {
  device_->tracker.pose.roll = std::numeric_limits<float>::infinity();
  device_->tracker.pose.yaw = 0.1f;
  link_.set_device(device_);
  step(true);
  EXPECT_THAT(named("vexa://pose"), ::testing::ElementsAre("[0.1,-2.25,null]"));
  // An invalid snapshot sends nothing.
  device_->tracker.pose.valid = 0;
  step(true);
  EXPECT_EQ(named("vexa://pose").size(), 1u);
}

// The running poller: glasses attached later are tracked until their pose is old, and one
// detached while tracking is reported as not tracking.
TEST(GlassesThreads, PollerFollowsGlassesAttachedAndDetachedLater) {
  vexa::ManualClock clock;
  webshell::FakeApp app;
  (void)app.create_window(main_window_config());
  link::GlassesLink link;
  TrackingPoller poller(app, link, clock, [] { return std::optional<bool>(true); });
  std::jthread thread([&](std::stop_token stop) { poller.run(std::move(stop)); });
  const auto wait_for_tracking = [&](std::vector<std::string> expected) {
    std::vector<std::string> seen;
    for (int i = 0; i < 30'000 && seen.size() < expected.size(); ++i) {
      seen.clear();
      for (const auto& event : app.events_named("vexa://tracking")) seen.push_back(event.payload);
      if (seen.size() < expected.size()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(seen, expected);
  };

  // A pose stamped in the future stays fresh however fast the manual clock runs.
  const auto attach = [&](std::uint64_t pose_ns) {
    auto device = std::make_shared<link::GlassesDevice>();
    device->started = clock.now();
    device->tracker.pose = {1, 1.0f, 2.0f, 3.0f, 0.0f};
    device->last_pose_ns = pose_ns;
    link.set_device(device);
  };
  attach(1);
  // The manual clock runs as fast as the poller sleeps, so this pose grows old at once.
  wait_for_tracking({"true", "false"});
  EXPECT_FALSE(app.events_named("vexa://pose").empty());

  link.set_device(nullptr);
  attach(std::uint64_t{1} << 62);
  wait_for_tracking({"true", "false", "true"});
  link.set_device(nullptr);
  wait_for_tracking({"true", "false", "true", "false"});
}

// The exit stops a refresh whose query a peer holds: it waits neither for the peer nor for the
// query's time-out.
TEST(GlassesThreads, TheExitEndsARefreshWhoseQueryWaits) {
  FakeGlassesService service;
  service.script(10010, fake::Silence{});
  link::GlassesLink link;
  auto config = link.config_snapshot();
  config.host = "127.0.0.1";
  config.command_port = service.port();
  link.set_config(config);
  vexa::ManualClock clock;
  auto glasses = std::make_unique<Glasses>(link, clock, link::RefreshTiming{.exchange_timeout = 1h});
  EXPECT_EQ(glasses->refresh_display_controls(), nullptr);
  ASSERT_TRUE(service.wait_for_requests(1));
  auto ended = std::async(std::launch::async, [&] { glasses.reset(); });
  // Far below the hour a refresh that waited for its query would take.
  const bool at_once = ended.wait_for(60s) == std::future_status::ready;
  service.release_silent();  // lets a refresh that did not stop end, so the test does too
  EXPECT_TRUE(at_once);
}

TEST(GlassesThreads, PollerAndWatcherEndWhenStopped) {
  vexa::ManualClock clock;
  webshell::FakeApp app;
  link::GlassesLink link;
  Glasses glasses(link, clock);
  std::jthread poller([&](std::stop_token stop) { glasses.poll_tracking(app, stop); });
  std::jthread watcher([&](std::stop_token stop) { glasses.watch_glasses(stop); });
  auto ended = std::async(std::launch::async, [&] {
    poller.request_stop();
    watcher.request_stop();
    poller.join();
    watcher.join();
  });
  // A window check waits at most one second for the event loop, which never answers here.
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace vexaro::watch
