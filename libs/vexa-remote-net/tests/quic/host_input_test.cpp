// The phone drives the PC through a running host: its input stream and pointer datagrams reach the
// emulated machine's SendInput, the PC clipboard reaches the phone, and held input never outlives
// the session.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "forwarding_platform.h"
#include "gated_platform.h"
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
  vexa::testing::TempDir dir{"vexa-remote-net"};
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
  const vexa_phone::CodeSource codes = vexa_phone::given_code("123456");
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


// The Windows platform whose clipboard access and text typing wait at a gate once the test arms
// one: the host's thread (or whoever types) stays there until the test opens it.
class HeldInputPlatform final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  void hold_clipboard(Gate& gate) { clipboard_gate_ = &gate; }
  void hold_typing(Gate& gate) { typing_gate_ = &gate; }

  std::unique_ptr<vexa_os::ClipboardAccess> clipboard() override {
    if (Gate* gate = clipboard_gate_.load()) gate->pass();
    return ForwardingPlatform::clipboard();
  }
  std::unique_ptr<vexa_os::InputInjector> input() override {
    return std::make_unique<HeldTyping>(ForwardingPlatform::input(), typing_gate_);
  }

 private:
  struct HeldTyping final : vexa_os::InputInjector {
    HeldTyping(std::unique_ptr<vexa_os::InputInjector> inner, std::atomic<Gate*>& gate)
        : inner_(std::move(inner)), gate_(gate) {}
    void pointer_move(std::uint32_t d, float x, float y) override { inner_->pointer_move(d, x, y); }
    void pointer_button(std::uint32_t d, float x, float y, vexa_os::PointerButton b, bool p) override {
      inner_->pointer_button(d, x, y, b, p);
    }
    void pointer_wheel(std::uint32_t d, float x, float y, float dx, float dy, bool f) override {
      inner_->pointer_wheel(d, x, y, dx, dy, f);
    }
    bool send_key(std::uint16_t usage, bool pressed) override { return inner_->send_key(usage, pressed); }
    void type_text(std::string_view text) override {
      if (Gate* gate = gate_.load()) gate->pass();
      inner_->type_text(text);
    }
    void release_all() override { inner_->release_all(); }

    std::unique_ptr<vexa_os::InputInjector> inner_;
    std::atomic<Gate*>& gate_;
  };

  std::atomic<Gate*> clipboard_gate_{nullptr};
  std::atomic<Gate*> typing_gate_{nullptr};
};

// Opened when it goes, so that nothing the test held outlives it.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// Scan codes as the emulated machine keeps them.
constexpr std::uint32_t kLeftControl = 0x1D;
constexpr std::uint32_t kKeyA = 0x1E;

TEST_F(HostInputTest, AKeyThatArrivesWhileTheSessionEndsIsNeverLeftHeld) {
  auto platform = std::make_shared<HeldInputPlatform>(platform_);
  start(config(), {}, platform);
  auto& phone = session("pixel");
  send(ie::Move{display_, 0.5F, 0.5F});
  const auto middle = pointer_after(display_, 0.5F, 0.5F);
  ASSERT_TRUE(run_until([&] { return machine_.input().pointer() == middle; }));

  // A key press whose length the host has read, and whose body comes late.
  const auto key = wire::frame_input_event(ie::Key{0xE0, true});  // left control
  ASSERT_TRUE(await(input_->send_raw(std::span(key).first(4))));
  ASSERT_TRUE(await(phone.control->send(pm::Ping{1})));
  ASSERT_TRUE(await(phone.control->next_of<hm::Pong>()));

  // The host's thread waits in the clipboard while the phone's End, then many other datagrams,
  // then the key's body pile up in its socket: it reads the End in one turn and the body in the
  // next, after the session's end has begun.
  Gate gate;
  OpenAtEnd open{gate};
  platform->hold_clipboard(gate);
  ASSERT_TRUE(await(phone.control->send(pm::Clipboard{"x"})));
  ASSERT_TRUE(run_until([&] { return gate.someone_waits(); }));
  auto& connection = phone.transport->connection();
  const auto sent_after = [&](std::uint64_t before) {
    return run_until([&] { return connection.path_stats().sent_packets > before; });
  };
  std::uint64_t before = connection.path_stats().sent_packets;
  ASSERT_TRUE(await(phone.control->send(pm::End{})));
  ASSERT_TRUE(sent_after(before));
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(host_->port());
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sizes that rise, so the kernel never joins two of them.
  const std::vector<std::uint8_t> junk(80, 0);
  for (std::size_t size = 1; size <= junk.size(); ++size) {
    ASSERT_EQ(::sendto(other, junk.data(), size, 0, reinterpret_cast<const sockaddr*>(&host), sizeof host),
              static_cast<ssize_t>(size));
  }
  ::close(other);
  before = connection.path_stats().sent_packets;
  ASSERT_TRUE(await(input_->send_raw(std::span(key).subspan(4))));
  ASSERT_TRUE(sent_after(before));
  gate.open();

  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));
  // The key never reached the PC after the session's release.
  EXPECT_TRUE(machine_.input().keys().empty());
}

TEST_F(HostInputTest, TextsAndClipboardsFromThePhoneAreBoundedLikeThePcsClipboard) {
  start(config());
  auto& phone = session("pixel");
  constexpr std::size_t kLimit = 1'048'576;
  // Over the limit: nothing typed, and the stream goes on.
  send(ie::Text{std::string(kLimit + 1, 'x')});
  send(ie::Key{0x04, true});
  ASSERT_TRUE(run_until([&] { return machine_.input().keys().contains(kKeyA); }));
  send(ie::Key{0x04, false});
  ASSERT_TRUE(run_until([&] { return machine_.input().keys().empty(); }));
  EXPECT_TRUE(machine_.input().typed().empty());

  // A long text within the limit: typed whole, in pieces that never split a character. (One of
  // exactly 1 MiB takes longer to type on the emulated PC than a test may take under TSan.)
  std::string text;
  while (text.size() < 5 * 4096) text += "a€😀ñ";
  machine_.input().clear_batches();
  send(ie::Text{text});
  // The key comes after the whole text: the host reads it only once the text is typed.
  send(ie::Key{0x04, true});
  const auto expected = reference({ie::Text{text}}).batches;
  ASSERT_EQ(expected.size(), 1U);
  ASSERT_TRUE(run_until([&] { return machine_.input().keys().contains(kKeyA); }));
  auto batches = machine_.input().batches();
  ASSERT_TRUE(!batches.empty() && batches.back().size() == 1 && batches.back()[0].scan == kKeyA);
  batches.pop_back();
  std::vector<Input> typed;
  std::size_t largest = 0;
  for (const auto& batch : batches) {
    typed.insert(typed.end(), batch.begin(), batch.end());
    largest = std::max(largest, batch.size());
  }
  EXPECT_TRUE(typed == expected[0]);  // some 20,000 records: not printed
  EXPECT_LT(largest, expected[0].size() / 4);

  // The clipboard: over the limit it is not set; at the limit it is.
  const auto before = machine_.clipboard().text();
  ASSERT_TRUE(await(phone.control->send(pm::Clipboard{std::string(kLimit + 1, 'c')})));
  ASSERT_TRUE(await(phone.control->send(pm::Ping{1})));
  ASSERT_TRUE(await(phone.control->next_of<hm::Pong>()));
  EXPECT_EQ(machine_.clipboard().text(), before);
  ASSERT_TRUE(await(phone.control->send(pm::Clipboard{std::string(kLimit, 'd')})));
  ASSERT_TRUE(await(phone.control->send(pm::Ping{2})));
  ASSERT_TRUE(await(phone.control->next_of<hm::Pong>()));
  EXPECT_EQ(machine_.clipboard().text(), std::u16string(kLimit, u'd'));
}

// A phone typing for long: the PC it drives holds only the newest of what it was sent, and those
// are what the phone sent last.
TEST_F(HostInputTest, ThePcKeepsOnlyTheNewestInputOfALongSession) {
  start(config());
  session("pixel");
  machine_.input().clear_batches();
  // Two records per character, well over what the PC keeps.
  const std::string text(vexa_os::emulated::InputDevices::kKeptInputs * 3 / 4, 'z');
  send(ie::Text{text});
  send(ie::Key{0x04, true});
  ASSERT_TRUE(run_until([&] { return machine_.input().keys().contains(kKeyA); }));

  auto batches = machine_.input().batches();
  ASSERT_TRUE(!batches.empty() && batches.back().size() == 1 && batches.back()[0].scan == kKeyA);
  batches.pop_back();
  std::vector<Input> kept;
  for (const auto& batch : batches) kept.insert(kept.end(), batch.begin(), batch.end());
  EXPECT_LE(kept.size() + 1, vexa_os::emulated::InputDevices::kKeptInputs);
  EXPECT_GT(kept.size(), vexa_os::emulated::InputDevices::kKeptInputs / 2);
  const auto expected = reference({ie::Text{text}}).batches;
  ASSERT_EQ(expected.size(), 1U);
  ASSERT_LE(kept.size(), expected[0].size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), expected[0].end() - static_cast<std::ptrdiff_t>(kept.size())));
}

TEST_F(HostInputTest, LongTextIsTypedOffTheHostsThreadAndTheEndsReleaseComesLast) {
  auto platform = std::make_shared<HeldInputPlatform>(platform_);
  start(config(), {}, platform);
  auto& phone = session("pixel");
  Gate gate;
  OpenAtEnd open{gate};
  platform->hold_typing(gate);
  machine_.input().clear_batches();
  send(ie::Key{0xE0, true});  // left control, held while the text is typed
  send(ie::Text{std::string(100'000, 'q')});
  send(ie::Key{0x04, true});  // after the text: must not come before it, nor after the end
  ASSERT_TRUE(run_until([&] { return gate.someone_waits(); }));

  // The host answers while the text's first piece is being typed.
  ASSERT_TRUE(await(phone.control->send(pm::Ping{3})));
  const auto pong = await(phone.control->next_of<hm::Pong>());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->value, 3U);
  EXPECT_FALSE(machine_.input().keys().contains(kKeyA));

  // The session ends in the middle of the text: the piece under way is the last one typed, then
  // everything is released, and nothing of the phone's comes after.
  ASSERT_TRUE(await(phone.control->end_session()));
  ASSERT_TRUE(run_until([&] { return events_.count(kPhoneDisconnected) == 1; }));
  gate.open();
  ASSERT_TRUE(run_until([&] { return machine_.input().keys().empty(); }));
  const auto typed = machine_.input().typed().size();
  EXPECT_GT(typed, 0U);
  EXPECT_LT(typed, 100'000U);
  const auto batches = machine_.input().batches();
  ASSERT_FALSE(batches.empty());
  const auto& last = batches.back();
  ASSERT_EQ(last.size(), 1U);
  EXPECT_EQ(last[0].scan, kLeftControl);
  EXPECT_NE(last[0].flags & vexa_os::facade::kKeyEventKeyUp, 0U);
  for (const auto& batch : batches) {
    for (const auto& input : batch) EXPECT_NE(input.scan, kKeyA) << "the key after the text came through";
  }
}

}  // namespace
}  // namespace vexa_remote_net::testing
