#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Parlowen/dictation/DictationPorts.h"
#include "Parlowen/dictation/FocusSnapshot.h"
#include "Parlowen/services/PasteboardArbiter.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/keystrokes/KeystrokePoster.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

// Puts the finished text of a dictation into the field that had the focus
// when it began: through accessibility when it can (the pasteboard stays
// untouched; never in Chromium-class programs, which ignore such a write, nor
// in LibreOffice, whose Calc may show it and then drop it), otherwise by a
// synthetic paste of the text (the terminal's own chord in a terminal),
// with the clipboard-manager markers, through the
// pasteboard arbiter, after which the user's pasteboard is put back. When the focus has gone elsewhere (or
// into a modal window or dialog), or nothing has the focus, the text goes to
// a callback instead. Should another program take the clipboard over
// before the paste (a copy at the same moment), the text is written once
// more, then handed to the callback rather than pasting another's text.
// Where the pasteboard tells its owner who reads it (Wayland's data-control,
// X11), a paste counts only once the target has read our text: a read by
// any other program (a clipboard manager reads each new clipboard) counts
// for nothing. When another program took the clipboard first, or the target
// did not read it in time, the text goes to the failed-paste callback with
// why, as it does when the keys cannot be posted or the desktop lets us set
// no clipboard to paste from. When nothing read it in time, the callback comes first
// and our text stays on the clipboard a while longer for a late read, so
// that no late reader pastes the user's own clipboard as the words.
// Only text known to be in the field goes to the inserted callback: a paste
// whose read the desktop does not tell is not confirmed, so not told.
// Where the pasteboard answers each reader itself (X11), the user's clipboard
// comes back for every other reader while our text stays lent to the target
// until its paste is through or the user acts (see TargetLoan).
// Main thread only.
class TextInserter : public DictationTextInsertion {
public:
    // How long a paste waits after writing the text before it checks that the
    // clipboard still carries it: clipboard managers take a new selection over
    // within milliseconds of seeing it.
    static constexpr platform::Duration kClipboardSettle = std::chrono::milliseconds(50);
    // Where the pasteboard tells who reads it, how long a paste waits for the
    // target to read the text after the chord, and how often it looks; the
    // pasteboard is put back no earlier than the read.
    static constexpr platform::Duration kPasteReadBound = std::chrono::milliseconds(2000);
    static constexpr platform::Duration kPasteReadPoll = std::chrono::milliseconds(10);
    // After the bound, how long our text stays for a late read before the
    // pasteboard is put back, in full also where the paste then outlasts the
    // arbiter's watchdog.
    static constexpr platform::Duration kLateReadGrace = std::chrono::milliseconds(2000);
    // Where the pasteboard lends our text to the target alone: how long the
    // target may ask nothing before its paste counts as through (a loaded
    // browser was seen to leave 2.2 s between two requests of one paste),
    // and how long a loan stands at most.
    static constexpr platform::Duration kLoanQuiet = std::chrono::milliseconds(3000);
    static constexpr platform::Duration kLoanBound = std::chrono::milliseconds(6000);

    TextInserter(PasteboardArbiter& arbiter, platform::Pasteboard& pasteboard,
                 platform::Accessibility& accessibility, platform::Workspace& workspace,
                 platform::KeystrokePoster& keystrokes);
    ~TextInserter() override;
    TextInserter(const TextInserter&) = delete;
    TextInserter& operator=(const TextInserter&) = delete;

    // How long the pasted text stays before the pasteboard is put back (for
    // every reader but the target, where our text is lent to it): after the
    // keys, and, where nothing is lent, after the target's latest read of a
    // paste that counted.
    platform::Duration restoreDelay() const;
    void setOnNoFocusedField(std::function<void(const std::string&)> callback) override;
    void setOnFocusStolen(std::function<void(const std::string&)> callback) override;
    void setOnPasteFailed(std::function<void(const std::string&, PasteFailure)> callback) override;
    void setOnInserted(std::function<void(const std::string&)> callback) override;

    // Returns at once; the work runs later as one arbiter operation (nothing
    // is queued for empty text). Reroutes are told only through the callbacks.
    void insert(const std::string& text, std::optional<FocusSnapshot> focus) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace parlowen
