/*
 * Tests WindowsClipboard against the emulated PC's clipboard. take_text reports, once each, text
 * that others copied after the object was created, converted from UTF-16 to UTF-8. set_text writes
 * text that the same object does not report back to itself. The cases cover a clipboard held open
 * elsewhere, changes with no text, failed calls that must still close the clipboard, unpaired
 * surrogates and a failed allocation.
 */
#include "windows/clipboard/windows_clipboard.h"

#include <gtest/gtest.h>

#include "emulated_pc.h"

namespace vexa_os::windows::clipboard {
namespace {

using emulated::Call;

// pc is declared first, so it is built before api and board are taken from it; the object under
// test and the test's own handle then reach the same emulated clipboard.
class ClipboardTest : public ::testing::Test {
 protected:
  testing::EmulatedPc pc;
  facade::WindowsApi api = pc.machine.api();
  emulated::Clipboard& board = pc.machine.clipboard();
};

TEST_F(ClipboardTest, ReportsOnlyChangesSinceCreation) {
  // Text copied before construction never counts as news to the object.
  board.copy_text_elsewhere(u"before");
  WindowsClipboard clipboard(api.clipboard);
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
  board.copy_text_elsewhere(u"ma\u00F1ana \U0001F600");
  // ñ (U+00F1) becomes two UTF-8 bytes, and the emoji, a surrogate pair in UTF-16, becomes four.
  EXPECT_EQ(clipboard.take_text(), "ma\xC3\xB1" "ana \xF0\x9F\x98\x80");
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
  EXPECT_FALSE(board.is_open());
}

TEST_F(ClipboardTest, OwnWriteIsNotEchoedButTheNextChangeIsReportedOnce) {
  WindowsClipboard clipboard(api.clipboard);
  WindowsClipboard other(api.clipboard);
  clipboard.set_text("desde el tel\xC3\xA9" "fono");
  EXPECT_EQ(board.text(), u"desde el tel\u00E9fono");
  EXPECT_FALSE(board.is_open());
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
  // Another object keeps its own number, so it does see the write.
  EXPECT_EQ(other.take_text(), "desde el tel\xC3\xA9" "fono");

  board.copy_text_elsewhere(u"otra");
  EXPECT_EQ(clipboard.take_text(), "otra");
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
}

TEST_F(ClipboardTest, ChangeSeenWhileBusyIsNotLost) {
  WindowsClipboard clipboard(api.clipboard);
  board.copy_text_elsewhere(u"ocupado");
  board.hold_open_elsewhere(true);
  // While another program holds the clipboard open, nothing is read, but the change stays pending
  // for the next call.
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
  board.hold_open_elsewhere(false);
  EXPECT_EQ(clipboard.take_text(), "ocupado");
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
}

TEST_F(ClipboardTest, ChangeWithoutTextIsConsumed) {
  WindowsClipboard clipboard(api.clipboard);
  board.copy_other_elsewhere();
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
  EXPECT_FALSE(board.is_open());
  // A change without text is consumed by the first call, so the second opens nothing.
  const auto opens = pc.machine.calls().count(Call::OpenClipboard);
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
  EXPECT_EQ(pc.machine.calls().count(Call::OpenClipboard), opens);  // not looked at again

  board.copy_text_elsewhere(u"");
  // Empty text is still text: it comes back as "" rather than nullopt.
  EXPECT_EQ(clipboard.take_text(), "");
}

TEST_F(ClipboardTest, FailedReadsCloseTheClipboard) {
  WindowsClipboard clipboard(api.clipboard);
  board.copy_text_elsewhere(u"x");
  // Even when GlobalLock fails, the clipboard is closed exactly once.
  pc.machine.calls().fail(Call::GlobalLock);
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
  EXPECT_FALSE(board.is_open());
  EXPECT_EQ(pc.machine.calls().count(Call::CloseClipboard), 1u);
}

TEST_F(ClipboardTest, UnpairedSurrogateBecomesReplacement) {
  WindowsClipboard clipboard(api.clipboard);
  // A lone high surrogate is replaced with U+FFFD, which is EF BF BD in UTF-8.
  board.copy_text_elsewhere(std::u16string(u"a") + char16_t{0xD800} + u"b");
  EXPECT_EQ(clipboard.take_text(), "a\xEF\xBF\xBD" "b");
}

TEST_F(ClipboardTest, SetTextWhileBusyChangesNothing) {
  WindowsClipboard clipboard(api.clipboard);
  board.copy_text_elsewhere(u"kept");
  board.hold_open_elsewhere(true);
  clipboard.set_text("lost");
  board.hold_open_elsewhere(false);
  EXPECT_EQ(board.text(), u"kept");
  // The object's number did not move, so the earlier change is still news.
  EXPECT_EQ(clipboard.take_text(), "kept");
}

TEST_F(ClipboardTest, FailedAllocationLeavesTheClipboardEmpty) {
  WindowsClipboard clipboard(api.clipboard);
  board.copy_text_elsewhere(u"old");
  EXPECT_EQ(clipboard.take_text(), "old");
  // When GlobalAlloc fails, set_text leaves the board with no text at all, and no change is
  // reported afterwards.
  pc.machine.calls().fail(Call::GlobalAlloc);
  clipboard.set_text("new");
  EXPECT_EQ(board.text(), std::nullopt);
  EXPECT_FALSE(board.is_open());
  EXPECT_EQ(clipboard.take_text(), std::nullopt);
}

}  // namespace
}  // namespace vexa_os::windows::clipboard
