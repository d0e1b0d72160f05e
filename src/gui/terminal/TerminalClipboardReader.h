// The text of the clipboard or of the X11 selection for a paste into the
// terminal, read without holding the GUI thread. Qt reads another program's
// selection on the GUI thread and waits up to 5 s for each of its answers:
// an owner that hangs (a stopped program that last selected text) would
// stop the whole window for many seconds. On X11 this asks the owner for the
// text and goes on; the answer is taken as an event when it comes, and a
// paste whose text does not come within a short time pastes nothing.
#pragma once

#include <QByteArray>
#include <QClipboard>

#include <chrono>
#include <functional>
#include <optional>

namespace TerminalClipboardReader {

// How long the owner of the text may take to answer, and to send the next
// piece of a long text.
inline constexpr std::chrono::milliseconds kOwnerPatience {2000};
// How long a whole transfer may take, however steadily the owner sends.
inline constexpr std::chrono::milliseconds kTransferLimit {30000};

using Done = std::function<void(const std::optional<QByteArray> &utf8)>;

// Calls `done` once on the GUI thread with the text as UTF-8, or with nothing
// when there is none or its owner did not give it in time. On X11 it comes
// later, from the event loop; elsewhere (Wayland, offscreen) the platform's
// own read answers within this call. GUI thread only.
void read(QClipboard::Mode mode, Done done);

// Reads still waiting for their owner's answer.
int pendingReads();

} // namespace TerminalClipboardReader
