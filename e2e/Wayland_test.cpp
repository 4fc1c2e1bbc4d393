// Dictation on a Wayland desktop (KDE Plasma, headless): the gestures come
// through the desktop's global shortcuts, the words land in Wayland-native
// fields, a Qt line edit and a GTK entry. A hold has no trigger the desktop
// can take from the program (a modifier alone); the user gives it one in
// the desktop's shortcut settings and holds that. The combination is the
// one the program asks for, pressed twice. One KWin session serves every
// road: it is the slowest part to start.

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>


#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/WaylandDesktop.h"
#include "e2e/Words.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

constexpr const char* kSentence = "this is a test of the dictation system";
// What the user picks in the desktop's settings for the hold: Ctrl+Alt+J
// (Qt's key code with its modifier bits).
constexpr int kHoldTriggerQtKeys = 0x04000000 | 0x08000000 | 0x4A;
const std::vector<std::uint32_t> kHoldTriggerKeys{KEY_LEFTCTRL, KEY_LEFTALT, KEY_J};
// The dictation combination of the settings (Super+Shift+D): Shift, Super and D.
const std::vector<std::uint32_t> kDictationComboKeys{KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_D};

enum class GestureKind { pressTwice, hold };
enum class FieldKind { qt, gtk };

struct Road {
    FieldKind field;
    GestureKind gesture;
};

std::string roadName(const Road& road) {
    return std::string(road.field == FieldKind::qt ? "qt" : "gtk") +
           (road.gesture == GestureKind::hold ? "_hold" : "_pressTwice");
}
void PrintTo(const Road& road, std::ostream* out) { *out << roadName(road); }

WaylandDesktop* g_desktop = nullptr;
platform::Status g_started = platform::ok();

class WaylandDictation : public ::testing::TestWithParam<Road> {
protected:
    static void SetUpTestSuite() {
        auto desktop = sharedWaylandDesktop();
        g_started = desktop ? platform::ok() : platform::fail(desktop.error());
        g_desktop = desktop ? *desktop : nullptr;
    }

    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(g_started);
        auto& d = *g_desktop;
        auto settings = SettingsFile::afterFirstRun();
        if (hold()) settings.json("dictationGesture", gestures::kHoldRightOption);
        settingsPath = std::filesystem::path(d.environment.value("XDG_CONFIG_HOME")) / "com.kelvatrum.Parlowen" /
                       "defaults.json";
        ASSERT_TRUE(settings.write(settingsPath));
        ASSERT_TRUE(writeSpeech(kSentence, speech));
        auto started = Program::start(d.environment);
        ASSERT_TRUE(started) << started.error().description;
        program.emplace(std::move(*started));
        const std::string bound = hold() ? "hold-rightOption is bound to" : "combo-2-1179648 is bound to";
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return program->log().find(bound) != std::string::npos || !program->running(); }, 60s) &&
                    program->running())
            << "the desktop did not bind the dictation gesture\n" << program->log();
        if (hold()) {
            ASSERT_TRUE(d.kwin.assignGlobalShortcut("parlowen", "hold-rightOption", kHoldTriggerQtKeys));
        }
    }
    void TearDown() override {
        if (program) program->terminate();
        field.reset();
        if (target) target->stop();
    }

    bool hold() const { return GetParam().gesture == GestureKind::hold; }
    void press(bool down) {
        auto& kwin = g_desktop->kwin;
        if (hold()) {
            if (down)
                for (auto key : kHoldTriggerKeys) ASSERT_TRUE(kwin.key(key, true));
            else
                for (auto it = kHoldTriggerKeys.rbegin(); it != kHoldTriggerKeys.rend(); ++it)
                    ASSERT_TRUE(kwin.key(*it, false));
        } else {
            ASSERT_TRUE(kwin.chord(kDictationComboKeys));
        }
    }

    // The field's program, started on the desktop; KWin gives its new
    // window the keyboard.
    void startField() {
        const auto& env = g_desktop->environment;
        std::vector<std::string> argv =
            GetParam().field == FieldKind::qt
                ? std::vector<std::string>{PARLOWEN_E2E_QT_FIELD, ""}
                : std::vector<std::string>{"zenity", "--entry", "--title=GTK entry", "--text=A GTK entry",
                                           "--width=700"};
        auto process = testsupport::Process::spawn(argv, env, {.outputFile = artifactsFolder() / "field.log"});
        ASSERT_TRUE(process) << process.error().description;
        target.emplace(std::move(*process));
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return (field = testsupport::TextFieldReader::find(target->pid())) != nullptr; }, 30s))
            << "the field is not on the accessibility bus\n" << target->output();
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::focusedOn(target->pid(), "text"); }, 15s))
            << "the field did not get the keyboard";
    }

    std::filesystem::path settingsPath;
    std::optional<Program> program;
    std::optional<testsupport::Process> target;
    std::unique_ptr<testsupport::TextFieldReader> field;
    std::filesystem::path speech = artifactsFolder() / "speech.wav";
};

TEST_P(WaylandDictation, TheGestureFromTheDesktopDictatesIntoTheField) {
    startField();
    if (HasFatalFailure()) return;
    const std::string before = field->text().value_or("");

    press(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(g_desktop->speakTo(program->pid(), speech)) << program->log();
    EXPECT_EQ(field->text(), before) << "the field changed before the gesture ended";
    press(false);
    if (HasFatalFailure()) return;
    const auto ended = Clock::now();

    std::string text = before;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            text = field->text().value_or(before);
            return text != before;
        },
        30s))
        << "no text arrived in the field\n" << program->log();
    const double delay = secondsBetween(ended, Clock::now());
    // The rest of the text, until the field has stayed the same for a second.
    auto changed = Clock::now();
    testsupport::waitUntil(
        [&] {
            const auto now = field->text().value_or(text);
            if (now != text) text = now, changed = Clock::now();
            return Clock::now() - changed >= 1s;
        },
        20s);
    ASSERT_TRUE(text.starts_with(before)) << "the field's earlier text changed: \"" << text << "\"";
    const std::string inserted = text.substr(before.size());
    // The sentence starts with neither: one in front of it is the gesture's own key.
    const auto start = inserted.find_first_not_of(' ');
    EXPECT_TRUE(start == std::string::npos || std::string("dDjJ").find(inserted[start]) == std::string::npos)
        << "the gesture's key reached the field: \"" << inserted << "\"";
    const auto landed = landedWhole(kSentence, inserted);
    EXPECT_TRUE(landed) << "the field did not get the sentence said\n" << program->log();
    noteWords("wayland_dictation", landed);
    recordFigure("wayland_gesture_to_text." + roadName(GetParam()), {delay});
    EXPECT_TRUE(program->running()) << program->log();
}

INSTANTIATE_TEST_SUITE_P(Roads, WaylandDictation,
                         ::testing::Values(Road{FieldKind::qt, GestureKind::hold},
                                           Road{FieldKind::gtk, GestureKind::hold},
                                           Road{FieldKind::qt, GestureKind::pressTwice},
                                           Road{FieldKind::gtk, GestureKind::pressTwice}),
                         [](const auto& info) { return roadName(info.param); });

}  // namespace
}  // namespace e2e
