#pragma once

namespace parlowen {

// Why a paste into a field did not count, so its words went to the Notepad.
enum class PasteFailure {
    clipboardTaken,  // another program took the clipboard before the target read our text
    unconfirmed,     // the target did not read our text in time, or the keys could not be posted
    cannotPaste,     // the desktop lets us set no clipboard the target pastes from
};

}  // namespace parlowen
