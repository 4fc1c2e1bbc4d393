/*
 * Maps permission kinds, states and obstacles to the strings the Permissions tab and the
 * pre-screen show. Obstacle text comes first: expectationText and primaryLabel both ask
 * obstacleText and, when it returns a value, show its note or action label in place of the
 * per-kind text. Every switch lists each enumerator it handles and falls back to an empty string,
 * or no value, for anything else.
 */
#include "Parlowen/preferences/PermissionTexts.h"

namespace parlowen {

// Also the base of the pre-screen heading.
std::string title(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "Microphone";
        case PermissionKind::speech: return "Speech Recognition";
        case PermissionKind::accessibility: return "Accessibility";
        case PermissionKind::inputMonitoring: return "Input Monitoring";
    }
    return {};
}

std::string permissionExplanation(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "Capture your voice for transcription.";
        case PermissionKind::speech: return "Convert captured audio into text using on-device speech recognition.";
        case PermissionKind::accessibility: return "Paste the transcribed text at your cursor in the active app.";
        case PermissionKind::inputMonitoring: return "Detect the hold-to-talk hotkey from anywhere in the system.";
    }
    return {};
}

// `none` gives no value. The missing-portal case offers no action label, while the refused-service
// case offers "Try Again".
std::optional<PermissionObstacleText> obstacleText(PermissionObstacle obstacle) {
    switch (obstacle) {
        case PermissionObstacle::none: break;
        case PermissionObstacle::noGlobalShortcutsPortal:
            return PermissionObstacleText{
                "Your desktop has no GlobalShortcuts portal, which Wayland apps need to notice keys pressed anywhere, "
                "and no setting adds it. KDE Plasma 5.27 and GNOME 48 and later have it. Until then, use Parlowen "
                "from its tray icon and its windows.",
                std::nullopt};
        case PermissionObstacle::shortcutServiceRefused:
            return PermissionObstacleText{
                "Your desktop's shortcut service (its GlobalShortcuts portal) isn't answering, so your gestures "
                "aren't bound and their keys reach the app in front. Parlowen binds them again as soon as it "
                "answers.",
                "Try Again"};
    }
    return std::nullopt;
}

std::string PermissionPreScreenText::headerSymbol(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "mic.fill";
        case PermissionKind::speech: return "waveform";
        case PermissionKind::accessibility: return "hand.point.up.left.fill";
        case PermissionKind::inputMonitoring: return "keyboard";
    }
    return {};
}

// For microphone this gives "Microphone — heads up".
std::string PermissionPreScreenText::heading(PermissionKind kind) { return title(kind) + " — heads up"; }

std::string PermissionPreScreenText::subtitle() {
    return "Your desktop may ask for permission. Here's what's coming.";
}

std::string PermissionPreScreenText::whyText(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone:
            return "Records your voice only while you're holding the dictation key. The instant you release the key, "
                   "recording stops.";
        case PermissionKind::speech:
            return "Turns the audio into text on-device using the speech recognizer on your computer. Your voice "
                   "never leaves your computer for transcription.";
        case PermissionKind::accessibility:
            return "Lets Quon paste the transcribed text at your cursor in whatever app you're typing in. That's it — "
                   "no reading other apps' content.";
        case PermissionKind::inputMonitoring:
            return "Lets Quon detect the specific hotkey you bound, from anywhere on your desktop. Only the keys you bind, "
                   "not everything you type.";
    }
    return {};
}

std::string PermissionPreScreenText::doesntText(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone:
            return "Parlowen never records when the hotkey isn't held, never streams audio anywhere, and never stores "
                   "recordings to disk.";
        case PermissionKind::speech:
            return "On-device transcription only — your audio doesn't leave the computer. The cloud-AI rewrites in the "
                   "Notepad use text, never the original recording.";
        case PermissionKind::accessibility:
            return "Parlowen doesn't read your screen, snoop other apps' contents, or click things on your behalf. It "
                   "only pastes at the cursor.";
        case PermissionKind::inputMonitoring:
            return "Parlowen isn't a keylogger. The CGEventTap watches only for the modifier keys + combos you've "
                   "assigned — every other keystroke is ignored.";
    }
    return {};
}

// An obstacle's note replaces the per-kind text. Otherwise each kind except accessibility has one
// text for denied and another for every other state: speech when denied asks for the model
// package, and otherwise says there is no prompt.
std::string PermissionPreScreenText::expectationText(PermissionKind kind, PermissionState state,
                                                     PermissionObstacle obstacle) {
    if (auto blocked = obstacleText(obstacle)) return blocked->note;
    // What this desktop does: assistive technologies are switched on by the
    // request itself, speech needs its model installed, and the keys need a
    // display that lets them be watched.
    switch (kind) {
        case PermissionKind::accessibility:
            return "Parlowen switches on your desktop's assistive technologies (Settings → Accessibility). Nothing "
                   "else to flip.";
        case PermissionKind::speech:
            if (state == PermissionState::denied)
                return "Install the speech model (the pocketsphinx-en-us package). Parlowen will detect the change "
                       "automatically.";
            return "No prompt here: Parlowen checks that its speech model is installed and loads it. Nothing to click.";
        case PermissionKind::inputMonitoring:
            if (state == PermissionState::denied)
                return "Parlowen can't watch for your keys on this display (an X11 session lets it). Parlowen will "
                       "detect the change automatically.";
            return "No prompt here: Parlowen checks that it can watch for the keys you bind. Nothing to click.";
        case PermissionKind::microphone:
            if (state == PermissionState::denied)
                return "Your desktop's Settings open at Privacy → Microphone. Flip the switch on. Parlowen will detect "
                       "the change automatically.";
            return "Your desktop may ask whether Parlowen can use the microphone. Click Allow.";
    }
    return {};
}

// An obstacle without an action label shows "Got it", the refused-service one "Try Again"; without
// an obstacle, unknown and notDetermined share "Show me the prompt".
std::string PermissionPreScreenText::primaryLabel(PermissionState state, PermissionObstacle obstacle) {
    if (auto blocked = obstacleText(obstacle)) return blocked->actionLabel.value_or("Got it");
    switch (state) {
        case PermissionState::granted: return "Got it";
        case PermissionState::denied: return "Open Settings";
        case PermissionState::unknown:
        case PermissionState::notDetermined: return "Show me the prompt";
    }
    return {};
}

}  // namespace parlowen
