// Dictation into Debian's Falkon (a Qt WebEngine browser) running as a
// native client of a Wayland desktop (KDE Plasma, headless), on a page of
// the test's own with a textarea that has the caret. The paste keys reach
// it through the desktop's remote-desktop portal. As a Qt program that
// assistive technology follows, Falkon hands each key back to itself late,
// as it does on X11; each dictation's words still land in its textarea
// once, never twice, confirmed by Falkon's own read of the clipboard,
// never in the Notepad, and the user's own clipboard is back afterwards.

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/WaylandDesktop.h"
#include "e2e/Words.h"
#include "platform/pasteboard/WaylandDataControlPasteboard.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

constexpr const char* kSentence = "this is a test of the dictation system";
// The dictation combination of the settings (Super+Shift+D), and the id the program binds it under.
const std::vector<std::uint32_t> kDictationKeys{KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_D};
constexpr const char* kDictationBinding = "combo-2-1179648";
constexpr const char* kNotepad = "Quon Notepad";

// What the program's log says of one dictation's paste (its log from `from` on).
struct Verdict {
    bool given = false;   // the program said whether the target read the words in time
    bool pasted = false;  // it did: the paste counted
    std::optional<long> readMs;  // how long after the paste keys the counted read came
    std::size_t chars = 0;       // how many characters it put on the clipboard
};

Verdict verdictIn(const std::string& log, std::size_t from) {
    constexpr std::string_view kInserted = "insert: chars=";
    constexpr std::string_view kPosted = "postCommandV: posted";
    constexpr std::string_view kPastedInTime = "insert: the target read the pasted text (";
    constexpr std::string_view kRerouted = "; rerouting ";
    Verdict out;
    if (const auto at = log.find(kInserted, from); at != std::string::npos)
        out.chars = std::stoul(log.substr(at + kInserted.size()));
    const auto posted = log.find(kPosted, from);
    const auto pasted = log.find(kPastedInTime, posted == std::string::npos ? from : posted);
    const auto rerouted = log.find(kRerouted, from);
    if (pasted == std::string::npos && rerouted == std::string::npos) return out;
    out.given = true;
    out.pasted = posted != std::string::npos && pasted < rerouted;
    if (out.pasted) out.readMs = std::stol(log.substr(pasted + kPastedInTime.size()));
    return out;
}

// How many characters `text` holds, without the blank space at its end.
std::size_t charsOf(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
                                                  [](unsigned char c) { return (c & 0xc0) != 0x80; }));
}

class WaylandFalkon : public WaylandRoad {
protected:
    void SetUp() override {
        WaylandRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(desktop->settingsPath()));
        launch();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitUntilBound(*program, kDictationBinding));
    }
    void TearDown() override {
        falkon.reset();
        WaylandRoad::TearDown();
    }

    // The user dictates the sentence with the combination into the window in
    // front; the moment the gesture ended.
    Clock::time_point dictate() {
        const auto speech = artifactsFolder() / "speech.wav";
        EXPECT_TRUE(writeSpeech(kSentence, speech));
        EXPECT_TRUE(desktop->kwin.chord(kDictationKeys));
        EXPECT_TRUE(desktop->speakTo(program->pid(), speech)) << program->log();
        EXPECT_TRUE(desktop->kwin.chord(kDictationKeys));
        return Clock::now();
    }

    // What another program that pastes now gets from the clipboard.
    std::string clipboardText() const {
        auto reader = platform::WaylandDataControlPasteboard::connect(desktop->environment);
        if (!reader) return "(" + reader.error().description + ")";
        (*reader)->synchronize();
        return (*reader)->string().value_or("(nothing)");
    }

    bool notepadShown() const {
        const auto shown = testsupport::shownElements(program->pid());
        return std::any_of(shown.begin(), shown.end(), [](const auto& e) { return e.name == kNotepad; });
    }

    // The failures the road has met so far.
    static int failures() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }

    std::unique_ptr<Target> falkon;
};

// More dictations than most roads: a paste that lands twice does so now
// and then, not every time.
TEST_F(WaylandFalkon, FalkonsOwnReadConfirmsEachPasteAndTheWordsLandInItsTextareaOnce) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::falkon));
    constexpr int kDictations = 6;
    // On a busy machine KWin now and then shows Falkon's window without the
    // keyboard: the user clicks into it. A start that shows nothing the
    // user can use, the user makes again.
    const auto clickInto = [&](const std::string& title) {
        const auto shown = desktop->kwin.workspace();
        if (!shown) return false;
        for (const auto& w : shown->windows) {
            if (!w.caption.starts_with(title) || w.frame.size() != 4) continue;
            std::cout << "Falkon's window \"" << w.caption << "\" came up without the keyboard: clicked into it\n";
            return bool(desktop->kwin.click(w.frame[0] + w.frame[2] / 2, w.frame[1] + w.frame[3] / 2));
        }
        return false;
    };
    auto started = Target::startFalkonOnWayland(desktop->environment, {}, clickInto);
    if (!started) {
        std::cout << "Falkon's first start came to nothing: " << started.error().description << "\n";
        started = Target::startFalkonOnWayland(desktop->environment, {}, clickInto);
    }
    ASSERT_TRUE(started) << started.error().description << "\n" << describeKWinWindows(*desktop);
    falkon = std::move(*started);

    int once = 0, twice = 0, confirmed = 0;
    std::vector<double> readMs, toVerdict;
    for (int round = 1; round <= kDictations; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        // The user's own copy, which the program borrows the clipboard from.
        const std::string own = "the user's own clipboard " + std::to_string(round);
        auto user = platform::WaylandDataControlPasteboard::connect(desktop->environment);
        ASSERT_TRUE(user) << user.error().description;
        (*user)->clearContents();
        (*user)->setString(own);
        ASSERT_TRUE(testsupport::waitUntil([&] { return falkon->caretInField() == true; }, 10s))
            << "the page's textarea does not have the caret";
        const std::string earlier = falkon->text().value_or("");
        const std::size_t logFrom = program->log().size();

        const int failuresBefore = failures();
        const auto ended = dictate();
        if (failures() > failuresBefore) return;
        Verdict verdict;
        ASSERT_TRUE(testsupport::waitUntil([&] { return (verdict = verdictIn(program->log(), logFrom)).given; }, 30s))
            << "the program neither counted nor rerouted the paste\n" << program->log().substr(logFrom);
        toVerdict.push_back(secondsBetween(ended, Clock::now()));
        std::string first = earlier;
        testsupport::waitUntil([&] { return (first = falkon->text().value_or(earlier)) != earlier; }, 10s);
        const std::string text = falkon->settledText(first);
        ASSERT_TRUE(text.starts_with(earlier)) << "the textarea's earlier text changed: \"" << text << "\"";
        const std::string got = text.substr(earlier.size());
        const std::size_t chars = charsOf(got);
        const bool inOnce = verdict.chars > 0 && chars == verdict.chars;
        const bool inTwice = verdict.chars > 0 && chars >= 2 * verdict.chars;
        once += inOnce;
        twice += inTwice;
        confirmed += verdict.pasted;
        if (verdict.readMs) readMs.push_back(static_cast<double>(*verdict.readMs));
        std::cout << "dictation " << round << ": " << (verdict.pasted ? "confirmed" : "not confirmed")
                  << (verdict.readMs ? " by a read " + std::to_string(*verdict.readMs) + " ms after the paste keys"
                                     : std::string())
                  << "; the textarea got " << chars << " characters for the " << verdict.chars << " pasted"
                  << (inTwice ? " (twice)" : "") << ": \"" << got << "\"\n";

        EXPECT_TRUE(verdict.pasted) << "Falkon's read did not confirm the paste\n" << program->log().substr(logFrom);
        EXPECT_TRUE(inOnce) << "the textarea got \"" << got << "\", not the " << verdict.chars
                            << " characters pasted once";
        const auto landed = landedWhole(kSentence, got);
        EXPECT_TRUE(landed) << "the textarea did not get the words said once, in order\n"
                            << program->log().substr(logFrom);
        noteWords("wayland falkon dictation " + std::to_string(round), landed);
        EXPECT_EQ(got.find("the user's own"), std::string::npos) << "Falkon pasted the user's own clipboard";
        EXPECT_FALSE(notepadShown()) << "the Notepad opened for a paste that landed";
        std::string held;
        EXPECT_TRUE(testsupport::waitUntil([&] { return (held = clipboardText()) == own; }, 10s))
            << "the clipboard holds \"" << held << "\" instead of \"" << own << "\"";
        if (HasFatalFailure()) return;
    }
    std::cout << "dictations " << kDictations << ": in the textarea once " << once << ", twice " << twice
              << ", confirmed by Falkon's read " << confirmed << "; ms from the keys to its read:";
    for (double ms : readMs) std::cout << " " << ms;
    std::cout << "\n";
    recordFigure("wayland_falkon.in_target_once", {static_cast<double>(once)});
    recordFigure("wayland_falkon.twice", {static_cast<double>(twice)});
    recordFigure("wayland_falkon.confirmed", {static_cast<double>(confirmed)});
    recordFigure("wayland_falkon.keys_to_read", readMs);
    recordFigure("wayland_falkon.to_verdict", toVerdict);
    EXPECT_TRUE(falkon->caretInField() == true) << "Falkon lost the keyboard";
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e
