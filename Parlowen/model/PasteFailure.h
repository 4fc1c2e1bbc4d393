#pragma once

namespace parlowen {

// Why a paste into a field did not count, so its words went to the Notepad.
enum class PasteFailure {
    clipboardTaken,  // another program took the clipboard before the target read our text
    unconfirmed,     // the keys could not be posted, or the paste ran out of its time before they went out
    unread,          // the keys went out but the target was not seen reading our text in time: the
                     // words may be in the field all the same
    cannotPaste,     // the desktop lets us set no clipboard the target pastes from
    unproven,        // the target read our text, but that read does not show the words went in (a
                     // browser's page reads the clipboard on every paste, field or not)
    keyHeld,         // a key the user held down (one a synthetic release cannot lift) kept the keys from
                     // going out: nothing was pasted
};

}  // namespace parlowen
