// The phone drives the PC through a running host: its input stream and pointer datagrams reach the
// emulated machine's SendInput, the PC clipboard reaches the phone, and held input never outlives
// the session.

#include <gtest/gtest.h>

#include <thread>

#include "forwarding_platform.h"
#include "host_fixture.h"
#include "vexa_os/facade/dxgi.h"
#include "vexa_phone/input_client.h"

namespace vexa_remote_net::testing {
namespace {

namespace ie = wire::input_event;
using vexa_os::facade::Input;

constexpr std::size_t kPhoneDisconnected = 7;

class HostInputTest : public HostFixture {
 protected:
  host::HostConfig config() const {
    auto config = HostFixture::config();
    config.pairing_code = "123456";
    return config;
  }

  // A phone in a session with its input stream open; `display_` is the PC's display.
  TestPhone& session(const std::string& name) {
    auto& phone = connect(name);
    enter_session(phone, name);
    const auto list = next_displays(phone);
    EXPECT_TRUE(list && !list->displays.empty());
    if (list && !list->displays.empty()) display_ = list->displays[0].id;
    auto input = vexa_phone::PhoneInput::open(*phone.transport);
    EXPECT_TRUE(input) << (input ? "" : input.error());
    input_ = std::move(*input);
    return phone;
  }

  void send(const wire::InputEvent& event) { ASSERT_TRUE(await(input_->send(event))); }

  // Waits until the machine has seen `count` SendInput batches.
  bool batches_reach(std::size_t count) {
    return run_until([&] { return machine_.input().batches().size() >= count; });
  }

  // Waits until nothing is held down on the machine.
  bool nothing_held() {
    return run_until([&] { return machine_.input().keys().empty() && machine_.input().buttons() == 0; });
  }

  std::uint32_t display_ = 0;
  std::unique_ptr<vexa_phone::PhoneInput> input_;
};

struct Reference {
  std::vector<std::vector<Input>> batches;
  vexa_os::facade::PointL pointer;
};

// What the platform's own injector does with `events`, on a second PC just like the host's.
Reference reference(const std::vector<wire::InputEvent>& events) {
  TempFolder dir;
  vexa::ManualClock clock;
  vexa_os::emulated::Machine machine(dir.path() / "state", clock);
  machine.process().set_environment("LOCALAPPDATA", (dir.path() / "local").string());
  const auto api = machine.api();
  vexa_os::windows::WindowsLayer layer(api, {.vda_keep_alive = false});
  auto injector = layer.prepare_host_process()->input();
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ie::Move>) injector->pointer_move(e.display, e.x, e.y);
          if constexpr (std::is_same_v<E, ie::Button>)
            injector->pointer_button(e.display, e.x, e.y, static_cast<vexa_os::PointerButton>(e.button), e.down);
          if constexpr (std::is_same_v<E, ie::Wheel>) injector->pointer_wheel(e.display, e.x, e.y, e.dx, e.dy, e.fine);
          if constexpr (std::is_same_v<E, ie::Key>) (void)injector->send_key(e.usage, e.down);
          if constexpr (std::is_same_v<E, ie::Text>) injector->type_text(e.text);
          if constexpr (std::is_same_v<E, ie::ReleaseAll>) injector->release_all();
        },
        event);
  }
  return {machine.input().batches(), machine.input().pointer()};
}

vexa_os::facade::PointL pointer_after(std::uint32_t display, float x, float y) {
  return reference({ie::Move{display, x, y}}).pointer;
}

TEST_F(HostInputTest, InputStreamMovesClicksScrollsAndTypesOnThePc) {
  start(config());
  session("pixel");
  machine_.input().clear_batches();
  const std::vector<wire::InputEvent> events = {
      ie::Move{display_, 0.5F, 0.25F},
      ie::Button{display_, 0.5F, 0.25F, wire::MouseButton::Left, true},
      ie::Button{display_, 0.5F, 0.25F, wire::MouseButton::Left, false},
      ie::Wheel{display_, 0.5F, 0.25F, 0.0F, -1.5F, false},
      ie::Key{0x04, true},  // A
      ie::Key{0x04, false},
      ie::Text{"Año ñandú €"},
      ie::Move{display_, 0.75F, 0.5F},
      ie::Key{0xE1, true},  // left shift, still held when the stream ends
  };
  for (const auto& event : events) send(event);
  // A Button with index 5 does not decode: it is skipped and the stream goes on.
  auto bad = wire::frame_input_event(ie::Button{display_, 0.1F, 0.1F, wire::MouseButton::Left, true});
  bad[bad.size() - 2] = 5;
  ASSERT_TRUE(await(input_->send_raw(bad)));
  send(ie::Key{0x05, true});  // B
  ASSERT_TRUE(input_->finish());

  // The end of the stream released what was still held.
  auto expected_events = events;
  expected_events.push_back(ie::Key{0x05, true});
  expected_events.push_back(ie::ReleaseAll{});
  const auto expected = reference(expected_events);
  ASSERT_TRUE(batches_reach(expected.batches.size()));
  EXPECT_EQ(machine_.input().batches(), expected.batches);
  EXPECT_TRUE(machine_.input().keys().empty());
  EXPECT_EQ(machine_.input().typed(), u"Año ñandú €");
  EXPECT_NE(machine_.input().vertical_wheel(), 0);
  const auto at = machine_.input().pointer();
  EXPECT_EQ(at, expected.pointer);
  EXPECT_NEAR(at.x, 1440, 1);
  EXPECT_NEAR(at.y, 540, 1);

  // A frame captured now shows the pointer where the phone put it (a 4x4 pointer of one colour,
  // its hot spot at (1, 1)).
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 16; ++i) pixels.insert(pixels.end(), {0x56, 0x34, 0x12, 0xFF});  // B, G, R, A
  machine_.graphics().set_pointer_shape(
      {.type = vexa_os::facade::kPointerShapeColor, .width = 4, .height = 4, .pitch = 16, .hot_spot = {1, 1}}, pixels);
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<vexa_os::CapturedFrame> frame;
  auto sink = std::make_shared<std::function<void(vexa_os::CapturedFrame)>>([&](vexa_os::CapturedFrame captured) {
    std::lock_guard lock(mutex);
    if (!frame && captured.pointer_visible) frame = std::move(captured);
    seen.notify_all();
  });
  {
    auto capture = platform_->start_capture(display_, {.width = 1920, .height = 1080, .fps = 30, .draw_pointer = true},
                                            sink);
    ASSERT_TRUE(capture) << capture.error();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, kHostPatience, [&] { return frame.has_value(); }));
  }
  const std::vector<std::uint8_t> pointer_colour{0x12, 0x34, 0x56};
  const auto pixel = [&](int dx, int dy) {
    return frame->frame->read_rgb({static_cast<std::uint16_t>(at.x + dx), static_cast<std::uint16_t>(at.y + dy), 1, 1});
  };
  EXPECT_EQ(pixel(-1, -1), pointer_colour);
  EXPECT_EQ(pixel(2, 2), pointer_colour);
  EXPECT_NE(pixel(3, 3), pointer_colour);
}

TEST_F(HostInputTest, PointerDatagramsApplyOnlyNewerMovesAndEachSessionStartsAfresh) {
  start(config());
  auto& phone = session("pixel");
  const auto pointer_moves = [&] {
    std::size_t moves = 0;
    for (const auto& batch : machine_.input().batches()) moves += batch.size() == 1 && batch[0].type == 0 ? 1 : 0;
    return moves;
  };
  machine_.input().clear_batches();
  ASSERT_TRUE(input_->move_with(10, display_, 0.25F, 0.25F));
  const auto target_25 = pointer_after(display_, 0.25F, 0.25F);
  ASSERT_TRUE(run_until([&] { return machine_.input().pointer() == target_25; }));
  ASSERT_TRUE(input_->move_with(9, display_, 0.9F, 0.9F));    // older: ignored
  ASSERT_TRUE(input_->move_with(10, display_, 0.9F, 0.9F));   // the same: ignored
  ASSERT_TRUE(input_->move_with(11, display_, 0.5F, 0.5F));
  const auto target_5F = pointer_after(display_, 0.5F, 0.5F);
  ASSERT_TRUE(run_until([&] { return machine_.input().pointer() == target_5F; }));
  EXPECT_EQ(pointer_moves(), 2U);

  // The next session knows no earlier sequence: its first datagram applies, however low.
  ASSERT_TRUE(await(phone.control->end_session()));
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));
  session("pixel-2");
  ASSERT_TRUE(input_->move_with(3, display_, 0.75F, 0.75F));
  const auto target_75 = pointer_after(display_, 0.75F, 0.75F);
  ASSERT_TRUE(run_until([&] { return machine_.input().pointer() == target_75; }));
}

TEST_F(HostInputTest, HeldKeysAndButtonsAreReleasedWhateverEndsTheSession) {
  start(config());
  std::size_t disconnected = 0;
  const std::vector<std::pair<const char*, std::function<void(TestPhone&)>>> endings = {
      {"the phone ends", [&](TestPhone& phone) { ASSERT_TRUE(await(phone.control->end_session())); }},
      {"the phone goes away", [&](TestPhone& phone) { phone.transport->connection().close(0, "adiós"); }},
      {"a newer session takes its place",
       [&](TestPhone&) {
         auto& newer = session("newer");
         ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == disconnected + 1; }));
         EXPECT_TRUE(nothing_held());
         ASSERT_TRUE(await(newer.control->end_session()));
         ++disconnected;
       }},
      {"the host stops", [&](TestPhone&) { host_->stop(); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    auto& phone = session(name);
    send(ie::Key{0xE0, true});  // left control
    send(ie::Button{display_, 0.5F, 0.5F, wire::MouseButton::Right, true});
    ASSERT_TRUE(run_until([&] { return !machine_.input().keys().empty() && machine_.input().buttons() != 0; }));
    end(phone);
    ++disconnected;
    ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == disconnected; }));
    EXPECT_TRUE(nothing_held());
  }
}

TEST_F(HostInputTest, PcClipboardReachesThePhoneUnlessItIsTooLong) {
  start(config());
  auto& phone = session("pixel");
  machine_.clipboard().copy_text_elsewhere(u"copiado en el PC");
  auto text = await(phone.control->next_of<hm::Clipboard>());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "copiado en el PC");

  // 1 MiB of UTF-8 goes; one byte more does not, and the next change that fits goes again.
  std::u16string longest(1'048'576 - 2, u'a');
  longest += u'ñ';
  const auto reads = machine_.calls().count(vexa_os::emulated::Call::GetClipboardData);
  machine_.clipboard().copy_text_elsewhere(longest + u"b");
  ASSERT_TRUE(run_until([&] { return machine_.calls().count(vexa_os::emulated::Call::GetClipboardData) > reads; }));
  machine_.clipboard().copy_text_elsewhere(longest);
  text = await(phone.control->next_of<hm::Clipboard>());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.size(), 1'048'576U);

  // The phone's text reaches the PC clipboard, and comes back at the next check.
  ASSERT_TRUE(await(phone.control->send(pm::Clipboard{"del teléfono"})));
  text = await(phone.control->next_of<hm::Clipboard>());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "del teléfono");
  EXPECT_EQ(machine_.clipboard().text(), u"del teléfono");
}

// The Windows platform with a pointer source, which Windows itself never has: a fixed pointer.
class PlatformWithPointer final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  std::unique_ptr<vexa_os::PointerSource> pointer_source() override { return std::make_unique<FixedPointer>(); }

 private:
  struct FixedPointer final : vexa_os::PointerSource {
    std::optional<vexa_os::PointerImage> shape() override {
      vexa_os::PointerImage image;
      image.id = 7;
      image.bytes = {1, 2, 3};
      return image;
    }
    std::optional<vexa_os::PointerPosition> position() override { return vexa_os::PointerPosition{1, 0.5F, 0.25F}; }
  };
};

TEST_F(HostInputTest, PhoneThatDrawsThePointerGetsItsShapeOnceAndItsPositionWithAcks) {
  start(config(), {}, std::make_shared<PlatformWithPointer>(platform_));
  auto& phone = connect("pixel");
  auto hello = vexa_phone::test_phone_hello("pixel");
  hello.local_pointer = true;
  auto control = await(vexa_phone::PhoneControl::open(*phone.transport, hello));
  ASSERT_TRUE(control) << control.error();
  phone.control = std::move(*control);
  const vexa_phone::CodeSource codes = [] { return std::optional<std::string>("123456"); };
  ASSERT_TRUE(await(phone.control->pair_if_needed(phone.identity, codes, vexa_remote::SystemRandom::get())));
  ASSERT_TRUE(await(phone.control->send(pm::Start{3})));
  const auto shape = await(phone.control->next_of<hm::PointerShape>());
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->id, 7U);
  EXPECT_EQ(shape->pixels, (std::vector<std::uint8_t>{1, 2, 3}));

  // The still pointer is reported twice (seq 1, 2), then again only when the host acknowledges the
  // phone's own pointer datagram.
  auto& connection = phone.transport->connection();
  std::vector<wire::host_datagram::Pointer> reports;
  const auto take = [&] {
    while (auto bytes = connection.receive_datagram()) {
      const auto datagram = wire::decode_host_datagram(*bytes);
      ASSERT_TRUE(datagram);
      reports.push_back(std::get<wire::host_datagram::Pointer>(*datagram));
    }
  };
  ASSERT_TRUE(run_until([&] {
    take();
    return reports.size() >= 2;
  }));
  auto input = vexa_phone::PhoneInput::open(*phone.transport);
  ASSERT_TRUE(input);
  ASSERT_TRUE((*input)->move_with(42, 1, 0.5F, 0.25F));
  ASSERT_TRUE(run_until([&] {
    take();
    return !reports.empty() && reports.back().ack == 42;
  }));
  using P = wire::host_datagram::Pointer;
  ASSERT_GE(reports.size(), 3U);
  EXPECT_EQ(std::vector<P>(reports.begin(), reports.begin() + 3),
            (std::vector<P>{{1, 1, 0.5F, 0.25F, 0}, {2, 1, 0.5F, 0.25F, 0}, {3, 1, 0.5F, 0.25F, 42}}));
  // The acknowledgement is a change, so its one repeat may already have come with it.
  ASSERT_LE(reports.size(), 4U);
  if (reports.size() == 4) {
    EXPECT_EQ(reports[3], (P{4, 1, 0.5F, 0.25F, 42}));
  }
  // Once the shape's id was sent, it is not sent again within the session.
  ASSERT_TRUE(await(phone.control->send(pm::Ping{5})));
  bool again = false;
  for (auto message = await(phone.control->next()); message && !std::holds_alternative<hm::Pong>(*message);
       message = await(phone.control->next())) {
    again = again || std::holds_alternative<hm::PointerShape>(*message);
  }
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace vexa_remote_net::testing
