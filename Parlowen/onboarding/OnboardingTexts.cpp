/*
 * Builds the walkthrough's texts from the user's gestures, dictation engine, read-aloud voice and
 * permission states. Texts that depend on a gesture choose between a held key and a combination
 * through isHold, and keysOf supplies either the key's name or the combination's display string.
 * The overview rows are a static table, and overviewStatus picks each row's status from the states
 * map and an obstacle.
 */
#include "Parlowen/onboarding/OnboardingTexts.h"

namespace parlowen {

namespace {

// Copies the voice's label from its info entry; the voice card uses it as its value.
std::string voiceName(ReadAloudEngineKind voice) { return std::string(info(voice).label); }

// The held key's name, or the combination's text.
std::string keysOf(const Gesture& gesture) {
    // A gesture without a hotkey is taken to carry a combination, which is dereferenced directly.
    if (auto key = gesture.hotkey()) return std::string(displayName(*key));
    return gesture.keyCombo()->displayString();
}

TourBadge badgeFor(const Gesture& gesture, std::string suffix) {
    // The verb comes from isHold alone: a held gesture reads Hold, anything else reads Tap.
    return {gesture, gesture.isHold() ? "Hold" : "Tap", std::move(suffix)};
}

}  // namespace

std::array<SetupCard, 4> setupCards(const Gesture& dictation, const Gesture& readAloud, DictationEngineMode engine,
                                    ReadAloudEngineKind voice) {
    // Only the groq mode selects the cloud card; every other engine mode shows the Speed card.
    const bool cloud = engine == DictationEngineMode::groq;
    return {{
        {"keyboard", "Dictation key", dictation.displayName(),
         dictation.isHold() ? "Hold to talk, release to paste." : "Tap once to start, tap again to insert."},
        {"speaker.wave.2.fill", "Read-aloud key", readAloud.displayName(),
         readAloud.isHold() ? "Select text, hold to read aloud." : "Select text, tap once to start reading."},
        {cloud ? "cloud.fill" : "hare.fill", "Dictation engine", cloud ? "Cloud (Groq)" : "Speed",
         cloud ? "Groq's hosted Whisper — needs a free Groq API key. Best for accented English or noisy rooms."
               : "The on-device recognizer. Switch to Cloud in Preferences for Groq's hosted Whisper."},
        // The same line for every voice, cloud ones included.
        {"waveform", "Read-aloud voice", voiceName(voice), "Free, on-device. Switch to a cloud voice any time."},
    }};
}

std::string tryItNowSubtitle(const Gesture& dictation) {
    // A hold is released to finish and a combination is tapped again; both sentences name the keys
    // through keysOf.
    if (dictation.isHold())
        return "Hold " + keysOf(dictation) + ", say something like 'Hi Quon', then release. Your words appear below.";
    return "Tap " + keysOf(dictation) +
           ", say something like 'Hi Quon', then tap again to insert. Your words appear below.";
}

std::string tryItNowSubtitleWithoutGestures() {
    return "Your desktop has no GlobalShortcuts portal, so your dictation key can't reach Parlowen yet and there's "
           "nothing to try here. KDE Plasma 5.27 and GNOME 48 and later have it.";
}

std::string tourHintWithoutGestures() {
    return "Your desktop has no GlobalShortcuts portal, so this shortcut can't reach Parlowen yet.";
}

TryItGestureRow tryItGestureRow(const Gesture& dictation) {
    if (dictation.isHold()) return {"Hold", keysOf(dictation), "Speak, then release"};
    return {"Tap", keysOf(dictation), "Speak, then tap again"};
}

TourBadge notepadTourBadge(const Gesture& dictation, const Gesture& notepad) {
    constexpr const char* kSuffix = "to open Quon Notepad";
    // A held dictation key wins: the badge shows the dictation gesture with Double-tap and ignores
    // the notepad gesture. Otherwise the notepad's own gesture and its Hold or Tap verb are used.
    if (dictation.isHold()) return {dictation, "Double-tap", kSuffix};
    return badgeFor(notepad, kSuffix);
}

TourBadge readAloudTourBadge(const Gesture& readAloud) { return badgeFor(readAloud, "to read aloud"); }

const std::array<OverviewPermissionRow, 5>& overviewPermissionRows() {
    // Built once on first call and returned by reference. The fifth row has no kind, which
    // overviewStatus turns into its fixed "Only if you use it".
    static const std::array<OverviewPermissionRow, 5> rows = {{
        {PermissionKind::microphone, "mic.fill", "Microphone", "Your desktop may ask the first time you dictate.",
         "Records your voice only while you're holding the dictation key — released, the recording stops "
         "immediately."},
        {PermissionKind::speech, "waveform", "Speech Recognition",
         "No prompt — Parlowen checks that its speech model is installed.",
         "Turns the audio into text on-device using the speech recognizer on your computer. Your voice never leaves "
         "your computer for transcription."},
        {PermissionKind::accessibility, "hand.point.up.left.fill", "Accessibility",
         "Parlowen switches on your desktop's assistive technologies (Settings → Accessibility).",
         "Lets Quon paste the transcribed text at your cursor in whatever app you're in. Nothing else — no reading "
         "other apps' content."},
        {PermissionKind::inputMonitoring, "keyboard", "Input Monitoring",
         "No prompt — Parlowen checks that it can watch for the keys you bind.",
         "Lets Quon detect your hotkey from anywhere on your desktop. Only the specific keys you bind — Quon isn't a "
         "keylogger."},
        {std::nullopt, "note.text", "Documents folder",
         "Nothing asks: a Notepad transcript you save becomes a file in Documents → Parlowen.",
         "Lets Quon write each note you save as a new file there. Nothing else — no reading or changing your other "
         "files."},
    }};
    return rows;
}

bool isGranted(const PermissionStates& states, PermissionKind kind) {
    const auto it = states.find(kind);
    // A missing entry and any state other than granted both give false.
    return it != states.end() && it->second == PermissionState::granted;
}

std::string overviewStatus(const OverviewPermissionRow& row, const PermissionStates& states,
                           PermissionObstacle obstacle) {
    // The checks run in order: the kind-less row first, then a granted entry, which wins even over
    // an obstacle. Only noGlobalShortcutsPortal gives the unavailable text; every other obstacle
    // still gives Will ask.
    if (!row.kind) return "Only if you use it";
    if (isGranted(states, *row.kind)) return "Already granted";
    return obstacle == PermissionObstacle::noGlobalShortcutsPortal ? "Not available on this desktop" : "Will ask";
}

}  // namespace parlowen
