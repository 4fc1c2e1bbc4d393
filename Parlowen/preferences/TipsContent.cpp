/*
 * Defines the fixed list of five tips and builds the badge shown by a tip that has a shortcut.
 * tips() returns a function-local static array that is built once on first call and shared by
 * reference; two of its entries have no shortcut. shortcutBadge reads the current gesture for the
 * shortcut from PreferencesStore on every call, so a rebinding shows up the next time a badge is
 * built, and pairs it with a verb and the text from badgeSuffix.
 */
#include "Parlowen/preferences/TipsContent.h"

#include "Parlowen/services/settings/PreferencesStore.h"

namespace parlowen {

const std::array<Tip, 5>& tips() {
    static const std::array<Tip, 5> list{{
        {"dictate-anywhere", "Dictate into any app",
         "Use the dictation shortcut anywhere — email, Slack, a text editor, your terminal. Quon listens, transcribes, "
         "and pastes at your cursor.",
         TipShortcut::dictate},
        {"open-notepad", "Open the Quon Notepad",
         "The Quon Notepad is a scratch surface for longer thoughts. Dictate, then clean up with one tap before "
         "copying out.",
         TipShortcut::openNotepad},
        {"read-aloud", "Hear text read back",
         "Highlight any text — an article, an email draft, a code comment — and trigger read-aloud. Useful for "
         "proofreading or audio-only review.",
         TipShortcut::readAloud},
        {"writing-tones", "Rewrite with a tone",
         "In the Quon Notepad, tap a tone like Email, Slack, or Concise to restyle what you dictated. Clean-up runs "
         "on the on-device model where the system has one; this desktop has none, so set up a cloud model in AI "
         "Refinement.",
         std::nullopt},
        {"switch-press-style", "Try Hold-to-talk",
         "If tap-to-toggle isn't your style, switch to walkie-talkie mode in Preferences → General → Shortcuts. Hold a key to "
         "record, release to paste.",
         std::nullopt},
    }};
    return list;
}

std::string_view badgeSuffix(TipShortcut shortcut) {
    switch (shortcut) {
        case TipShortcut::dictate: return "to dictate";
        case TipShortcut::readAloud: return "to read aloud";
        case TipShortcut::openNotepad: return "to open Quon Notepad";
    }
    // Reached only for a value outside the three enumerators, which gets an empty view.
    return {};
}

TipBadge shortcutBadge(TipShortcut shortcut, const PreferencesStore& preferences) {
    // dictate and readAloud map to their own gestures; any other value, which is openNotepad, uses
    // the notepad gesture.
    const Gesture gesture = shortcut == TipShortcut::dictate     ? preferences.dictationGesture.get()
                            : shortcut == TipShortcut::readAloud ? preferences.readAloudGesture.get()
                                                                 : preferences.notepadGesture.get();
    // A held-key gesture gets the verb Hold and any other gesture gets Tap; the suffix is copied
    // into a string because the badge owns its text.
    return {gesture.isHold() ? "Hold" : "Tap", gesture, std::string(badgeSuffix(shortcut))};
}

}  // namespace parlowen
