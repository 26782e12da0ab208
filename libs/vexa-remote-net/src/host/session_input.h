#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "host/clipboard_pointer_tasks.h"
#include "host/platform_worker.h"
#include "host/wake.h"
#include "vexa_os/host_platform.h"
#include "vexa_remote/wire_media.h"

namespace vexa_remote_net::host {

// The longest text the phone may type or put on the PC clipboard, in UTF-8 bytes: as much as the
// PC's clipboard may send the phone. A longer one is dropped.
inline constexpr std::size_t kPhoneTextMaxBytes = kClipboardMaxBytes;
// The longest frame of the phone's control or input stream that a session holds: a text at the
// limit with its message's header. A longer one carries nothing the host would act on, so it is
// read through without being held.
inline constexpr std::size_t kPhoneFrameKeepBytes = kPhoneTextMaxBytes + 64;
// A text longer than this is typed in pieces of at most this many bytes, off the host's thread.
inline constexpr std::size_t kTypingPieceBytes = 4096;

// `text` (UTF-8) in pieces of at most `max` bytes, none cut inside a character.
[[nodiscard]] std::vector<std::string_view> text_pieces(std::string_view text, std::size_t max);

// The phone's input to the PC during one session. Every injector call of the session goes through
// here, so that the release at the session's end is the last input of the session: once closed,
// nothing more is applied, and a text being typed stops after the piece under way, which the
// release follows.
// Thread: apply, use and close_and_release on the host's; the pieces of a long text on the typist.
class SessionInput : public std::enable_shared_from_this<SessionInput> {
 public:
  // `injector` may be none (nothing is then applied); `typist` must outlive every text it types.
  SessionInput(const asio::any_io_executor& executor, std::unique_ptr<vexa_os::InputInjector> injector,
               PlatformWorker& typist);

  // One event of the phone's input stream; completes once a long text has been typed (or cut
  // short by the session's end).
  asio::awaitable<void> apply(const vexa_remote::wire::InputEvent& event);
  // Runs `use` with the injector (a pointer datagram's move); its answer, or false once closed.
  template <class Use>
  bool use(Use&& use) {
    return open() && use(*injector_);
  }
  // The session's end: nothing is applied any more, and every held key and button is released,
  // at once or right after the piece of text being typed.
  void close_and_release();

 private:
  [[nodiscard]] bool open();
  // On the typist.
  void type_pieces(std::string_view text);

  const asio::any_io_executor executor_;
  const std::unique_ptr<vexa_os::InputInjector> injector_;
  PlatformWorker& typist_;
  Wake typed_;  // the host's thread: a long text is done

  std::mutex mutex_;
  bool closed_ = false;
  bool typing_ = false;        // the typist is in the middle of a piece
  bool release_owed_ = false;  // closed meanwhile: the typist releases after that piece
};

}  // namespace vexa_remote_net::host
