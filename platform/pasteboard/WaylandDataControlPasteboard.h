#pragma once

// The general pasteboard on a Wayland compositor's clipboard through the
// data-control protocol (zwlr_data_control_manager_v1; KWin, wlroots-based
// compositors), which serves a client without the keyboard focus, as it
// serves clipboard managers. Qt's Wayland clipboard is lent only to the
// program with the keyboard, which this tray program's panels never take.
//
// The connection to the compositor is this object's own and runs on its own
// thread: the compositor's notices of other programs' copies are handled
// there, and so are other programs' requests for our contents (written to
// their pipes without waiting on a slow reader). The Pasteboard calls are
// made on one thread (the main one) and do not wait on the compositor,
// except a read of another program's data, which waits at most
// kOwnerAnswerBound for that program to write it; a program that did not
// answer in time has the rest of its contents skipped (read as empty).
//
// Counts as QtPasteboard does: our clearContents() adds one, our writes
// after it nothing, each time another program takes the clipboard one; a
// change another program makes is counted as soon as its notice has arrived
// (no event loop needed). Our own contents are one item, written to the
// compositor as one source; a clear goes out only when no write follows it
// within a moment, so no other program sees the clipboard empty in between.
// The selection is ours until another program takes over our latest
// contents, whatever it set before they reached the compositor. Types map
// to mime types as QtPasteboard maps them to formats; plain text is offered
// as "text/plain;charset=utf-8" and "text/plain".
//
// Where the compositor offers version 2 of the protocol, primarySelection()
// is the PRIMARY selection, with the same rules; null otherwise.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/pasteboard/Pasteboard.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform {

class WaylandDataControlPasteboard final : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds kOwnerAnswerBound{1000};

    // How long our contents must stay the selection after a whole read of
    // our text for it to count as delivered (ownTextReads()). Readers lost
    // the text only to a change that came before they had the pipe's end;
    // ones changed a few milliseconds later had it, even on two busy cores.
    static constexpr std::chrono::milliseconds kReadSettle{50};

    // Connects to the Wayland display `env` names (WAYLAND_DISPLAY,
    // XDG_RUNTIME_DIR) and takes the first seat's clipboard. Fails, saying
    // why, where there is no display or the compositor offers no data-control.
    static Result<std::unique_ptr<WaylandDataControlPasteboard>> connect(
        const Environment& env, std::chrono::milliseconds readSettle = kReadSettle);
    ~WaylandDataControlPasteboard() override;
    WaylandDataControlPasteboard(const WaylandDataControlPasteboard&) = delete;
    WaylandDataControlPasteboard& operator=(const WaylandDataControlPasteboard&) = delete;

    std::int64_t changeCount() const override;
    std::size_t itemCount() const override;
    std::vector<std::string> types(std::size_t item) const override;
    std::optional<Bytes> data(std::size_t item, std::string_view type) const override;
    std::optional<std::string> string(std::string_view type = pasteboard_type::plainText) const override;

    std::int64_t clearContents() override;
    void writeObjects(const std::vector<PasteboardItem>& items) override;
    void setData(const Bytes& data, std::string_view type) override;
    // One round trip to the compositor.
    void synchronize() override;
    // Only once the connection to the compositor is lost.
    std::optional<std::string> accessRefusal() const override;
    // Each request for our plain text the compositor passes on, numbered
    // once it is over and its reader was looked for (see below). One counts
    // as delivered once the reader has taken the whole text out of its pipe
    // and these contents are still the selection the settle after: a
    // toolkit that learns of a new owner before it has handled the text
    // drops it (GTK does), so a read followed at once by another program's
    // copy may have pasted nothing.
    std::optional<TextReads> ownTextReads() const override;
    // The protocol does not say who asked: the reader is the process that
    // holds the read end of the pipe our text is written into (the program
    // made it, and holds it until it has read our text to the end, which it
    // sees only once we close our end). It is looked for in /proc on a
    // thread of its own while the text is written, and our end is closed
    // only after that. None is named where no process we may look into
    // holds it, nor where the compositor does: it reads for the X11
    // programs of Xwayland, and does not tell which one asked.
    std::vector<TextRead> ownTextReadsAfter(std::int64_t after) const override;
    Pasteboard* primarySelection() override;

    // Contents another connection of this same process holds (the toolkit's
    // own clipboard, after a copy in one of our windows) are read from it:
    // through the compositor the request would reach that toolkit on the
    // very thread that waits for the answer. `owns` says whether it holds
    // the selection (PRIMARY when its argument is true), `read` hands out a
    // mime type's data.
    struct LocalOwner {
        std::function<bool(bool primary)> owns;
        std::function<std::optional<Bytes>(bool primary, const std::string& mime)> read;
    };
    void setLocalOwner(LocalOwner owner);

    struct Connection;
    struct Selection;

private:
    WaylandDataControlPasteboard(std::shared_ptr<Connection> connection, Selection& selection);
    std::shared_ptr<Connection> connection_;
    Selection* selection_;
    std::unique_ptr<WaylandDataControlPasteboard> primary_;
};

}  // namespace platform
