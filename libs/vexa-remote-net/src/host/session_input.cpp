/*
 * Applies the phone's input events through one injector so that the release at the session's end
 * comes last. Short events run inline, while a long text is cut by text_pieces and typed on the
 * typist as apply awaits typed_. Flags under mutex_ decide whether close_and_release releases at
 * once or leaves the release to the typist after its current piece.
 */
#include "host/session_input.h"

#include <utility>
#include <variant>

#include <asio/post.hpp>

#include "host/input_tasks.h"

namespace vexa_remote_net::host {
namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string_view> text_pieces(std::string_view text, std::size_t max) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    // With max 4, "abcé" (é being C3 A9) starts at cut 4, which is a continuation byte, so it
    // backs off to 3 and yields "abc" and then "é".
    std::size_t cut = std::min(max, text.size());
    while (cut < text.size() && cut > 0 && continuation_byte(text[cut])) --cut;
    if (cut == 0) cut = std::min(max, text.size());  // not UTF-8 after all: cut where it falls
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return pieces;
}

SessionInput::SessionInput(const asio::any_io_executor& executor, std::unique_ptr<vexa_os::InputInjector> injector,
                           PlatformWorker& typist)
    : executor_(executor), injector_(std::move(injector)), typist_(typist), typed_(executor) {}

bool SessionInput::open() {
  std::lock_guard lock(mutex_);
  return !closed_ && injector_ != nullptr;
}

asio::awaitable<void> SessionInput::apply(const vexa_remote::wire::InputEvent& event) {
  const auto* text = std::get_if<vexa_remote::wire::input_event::Text>(&event);
  // An over-long text is dropped before the open check.
  if (text != nullptr && text->text.size() > kPhoneTextMaxBytes) co_return;
  if (!open()) co_return;
  if (text == nullptr || text->text.size() <= kTypingPieceBytes) {
    apply_input_event(*injector_, event);
    co_return;
  }
  // Typing a long text takes long: the typist does it piece by piece, and this task reads the
  // phone's next event only afterwards, so the events keep their order.
  typist_.post([self = shared_from_this(), typed = text->text] {
    // The notify is posted through the host's executor, since typed_ is used only on that thread.
    self->type_pieces(typed);
    asio::post(self->executor_, [self] { self->typed_.notify(); });
  });
  co_await typed_.wait();
}

void SessionInput::close_and_release() {
  bool release_now = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // If a piece is under way, the typist owes the release and makes it after that piece.
    release_now = !typing_;
    release_owed_ = typing_;
  }
  if (release_now && injector_) injector_->release_all();
}

void SessionInput::type_pieces(std::string_view text) {
  for (const auto piece : text_pieces(text, kTypingPieceBytes)) {
    {
      std::lock_guard lock(mutex_);
      // Closing between pieces stops the text here, so the release already made stays last.
      if (closed_) return;
      typing_ = true;
    }
    injector_->type_text(piece);
    bool owed = false;
    {
      std::lock_guard lock(mutex_);
      typing_ = false;
      owed = std::exchange(release_owed_, false);
    }
    if (owed) {
      injector_->release_all();
      return;
    }
  }
}

}  // namespace vexa_remote_net::host
