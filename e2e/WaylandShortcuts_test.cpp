// The gestures on a Wayland desktop (KDE Plasma, headless) when the desktop
// cannot pass them on. The desktop's shortcut service for programs (the
// portal's back-end) crashes while the gestures are bound: the program says
// so, and once the service is back the gestures work again without a
// restart; the gesture pressed while it comes back never types its letter
// into the user's field, nor while the portal itself restarts. A service
// slow to come back is told while the program waits for it. A desktop
// without the GlobalShortcuts portal at all: the first run's walkthrough
// says what the desktop lacks where it would ask for keys, and is walked to
// its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/WaylandDesktop.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/Process.h"

namespace e2e {
namespace {

constexpr const char* kGesturesOff = "Gestures are off: your desktop's shortcut service didn't answer.";
// The dictation gesture's keys, a combination nobody binds, and what the
// program logs as it binds the gesture and as a dictation starts.
const std::vector<std::uint32_t> kDictationKeyCodes{KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_D};
const std::vector<std::uint32_t> kUnboundKeyCodes{KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_J};
constexpr const char* kDictationBound = "combo-2-1179648 is bound to";
constexpr const char* kDictationStarted = "recording start session=";
// What the walkthrough says where it would ask for keys.
constexpr const char* kLacksPortal = "has no GlobalShortcuts portal";

class WaylandShortcuts : public WaylandRoad {
protected:
    void TearDown() override {
        WaylandRoad::TearDown();
        if (field) field->stop();
        // The next road has the desktop's portals, whatever this one did to them.
        if (desktop) {
            EXPECT_TRUE(desktop->kwin.startPortals());
        }
    }
    // Whether the program shows an element whose name holds `words`.
    bool shows(const std::string& words) {
        shown = testsupport::shownElements(program->pid());
        return std::any_of(shown.begin(), shown.end(),
                           [&](const auto& e) { return e.name.find(words) != std::string::npos; });
    }


    // A Qt program with an empty text field, which has the keyboard.
    ::testing::AssertionResult startField() {
        auto process = testsupport::Process::spawn({PARLOWEN_E2E_QT_FIELD, ""}, desktop->environment,
                                                   {.outputFile = artifactsFolder() / "field.log"});
        if (!process) return ::testing::AssertionFailure() << process.error().description;
        field.emplace(std::move(*process));
        if (testsupport::waitUntil([&] { return testsupport::focusedOn(field->pid(), "text"); }, 30s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the field has no keyboard\n"
                                             << testsupport::describeShown(testsupport::shownElements(field->pid()))
                                             << field->output();
    }

    // The program started with its gestures bound, and the field with the
    // keyboard; the field's text as the accessibility bus reads it.
    std::unique_ptr<testsupport::TextFieldReader> boundBesideAField() {
        EXPECT_TRUE(SettingsFile::afterFirstRun().write(desktop->settingsPath()));
        launch();
        if (HasFatalFailure()) return nullptr;
        EXPECT_TRUE(waitUntilBound(*program, "combo-2-1179648"));
        EXPECT_TRUE(startField());
        if (HasFailure() || !field) return nullptr;
        return testsupport::TextFieldReader::find(field->pid());
    }

    // Whether a dictation started since the gestures were last bound again.
    bool dictationStartedSinceRebound() const {
        const std::string log = program->log();
        const auto rebound = log.rfind("the desktop binds the gestures again");
        return rebound != std::string::npos && log.find(kDictationStarted, rebound) != std::string::npos;
    }

    // The field's text once it has handled every press before: a key the
    // program has not bound (J) is pressed after them and shown.
    std::string fieldAfterEveryPress(testsupport::TextFieldReader& text) {
        EXPECT_TRUE(desktop->kwin.chord(kUnboundKeyCodes));
        std::string held;
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                held = text.text().value_or("");
                return !held.empty() && held.back() == 'J';
            },
            10s));
        return held;
    }

    std::vector<testsupport::AccessibleElement> shown;
    std::optional<testsupport::Process> field;
};

// The user presses a combination again and again, `pause` apart, from its
// start until stop().
class PressTrain {
public:
    PressTrain(testsupport::KWinSession& kwin, std::vector<std::uint32_t> keys, std::chrono::milliseconds pause)
        : thread_([this, &kwin, keys = std::move(keys), pause] {
              while (!done_) {
                  if (auto pressed = kwin.chord(keys); !pressed) {
                      std::lock_guard lock(mutex_);
                      failure_ = pressed.error().description;
                      return;
                  }
                  ++presses_;
                  std::this_thread::sleep_for(pause);
              }
          }) {}
    ~PressTrain() { stop(); }
    // Returns once the last press has been let go; what went wrong, if anything.
    std::string stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return failure_;
    }
    int presses() const { return presses_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> presses_{0};
    std::mutex mutex_;
    std::string failure_;
    std::thread thread_;
};

TEST_F(WaylandShortcuts, AShortcutServiceThatCrashesIsReportedAndTheGesturesWorkAgainOnceItIsBack) {
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(desktop->settingsPath()));
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntilBound(*program, kNotepadBinding));

    const std::size_t heard = screenReader->heardSoFar();
    ASSERT_TRUE(desktop->kwin.crashPortalBackEnd());
    EXPECT_TRUE(screenReader->met(kGesturesOff, heard, 20s)) << "the program said nothing\n" << program->log();

    ASSERT_TRUE(desktop->kwin.startPortalBackEnd());
    // The user tries the Notepad's gesture until it answers, as one does
    // after the desktop's service came back.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        ASSERT_TRUE(desktop->kwin.chord(kNotepadKeyCodes));
        opened = testsupport::waitUntil([&] { return kwinWindow(*desktop, "Quon Notepad").has_value(); }, 2s);
    }
    EXPECT_TRUE(opened) << "the gesture stayed dead\n" << describeKWinWindows(*desktop) << program->log();
    EXPECT_TRUE(program->running()) << program->log();
}

// The desktop's shortcut service (the portal's back-end) crashes, and the
// desktop starts it again when the program next asks it to bind the
// gestures, as a desktop's bus does. Meanwhile the user presses the
// dictation gesture again and again in a text field: no press types its
// letter into the field, and once the gesture is bound again, presses
// start dictations.
TEST_F(WaylandShortcuts, PressesWhileTheShortcutServiceComesBackTypeNothingIntoTheField) {
    auto text = boundBesideAField();
    ASSERT_TRUE(text) << "the program's gestures were not bound beside a field with the keyboard";
    // The field takes such keys: a combination nobody binds types its letter.
    ASSERT_TRUE(desktop->kwin.chord(kUnboundKeyCodes));
    ASSERT_TRUE(testsupport::waitUntil([&] { return text->text() == "J"; }, 10s))
        << "the field holds \"" << text->text().value_or("(unreadable)") << "\"";
    ASSERT_TRUE(desktop->kwin.chord({KEY_BACKSPACE}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return text->text() == ""; }, 10s));

    const std::size_t bindings = program->logged(kDictationBound);
    ASSERT_TRUE(desktop->kwin.crashPortalBackEnd());
    ASSERT_TRUE(desktop->kwin.startPortalBackEndOnDemand());
    const auto crashed = Clock::now();

    // The user presses the gesture every 50 ms; from a little before the
    // program asks the desktop again (its log says when) until half a second
    // after the gesture is bound again, every 5 ms, so that no moment of the
    // service's return goes without a press.
    std::atomic<bool> dense{false}, done{false};
    std::mutex pressesMutex;
    std::vector<double> pressedAt;
    std::string pressFailure;
    std::thread presser([&] {
        while (!done) {
            auto pressed = desktop->kwin.chord(kDictationKeyCodes);
            {
                std::lock_guard lock(pressesMutex);
                if (!pressed) {
                    pressFailure = pressed.error().description;
                    return;
                }
                pressedAt.push_back(secondsBetween(crashed, Clock::now()));
            }
            std::this_thread::sleep_for(dense ? 5ms : 50ms);
        }
    });
    const std::regex retryIn(R"(shortcut service went away; asking again in ([0-9]+) ms)");
    std::optional<double> denseFrom, backAt, boundAt;
    std::string timeline;
    std::size_t typed = 0;
    for (double at = 0; at < 30 && !(boundAt && at > *boundAt + 0.5); at = secondsBetween(crashed, Clock::now())) {
        std::smatch said;
        const std::string log = program->log();
        if (!denseFrom && std::regex_search(log, said, retryIn)) {
            denseFrom = at + std::stod(said[1]) / 1000 - 0.3;
            timeline += fmt::format("  {:.3f} s: the program asks again in {} ms\n", at, said[1].str());
        }
        if (denseFrom && at >= *denseFrom) dense = true;
        if (!backAt && desktop->kwin.bus().hasOwner(testsupport::KWinSession::kPortalBackEndName)) {
            backAt = at;
            timeline += fmt::format("  {:.3f} s: the service is back\n", at);
        }
        if (!boundAt && program->logged(kDictationBound) > bindings) {
            boundAt = at;
            timeline += fmt::format("  {:.3f} s: the gesture is bound again\n", at);
        }
        if (const auto now = text->text().value_or(""); now.size() != typed) {
            typed = now.size();
            timeline += fmt::format("  {:.3f} s: the field holds \"{}\"\n", at, now);
        }
        std::this_thread::sleep_for(10ms);
    }
    done = true;
    presser.join();
    ASSERT_EQ(pressFailure, "");
    ASSERT_TRUE(backAt && boundAt) << "the gesture was not bound again within 30 s\n" << timeline << program->log();
    EXPECT_EQ(fieldAfterEveryPress(*text), "J") << pressedAt.size() << " presses from the crash on\n" << timeline << program->log();
    // The presses after the gesture was bound again start a dictation (each
    // press starts or ends one), which a busy program may begin a while
    // after the press.
    EXPECT_TRUE(testsupport::waitUntil([&] { return dictationStartedSinceRebound(); }, 10s))
        << "the gesture started no dictation once bound again\n" << timeline << program->log();
    EXPECT_TRUE(program->running()) << program->log();

    const auto inWindow = std::count_if(pressedAt.begin(), pressedAt.end(),
                                        [&](double at) { return at >= *backAt && at <= *boundAt + 0.5; });
    recordFigure("wayland.crash_to_bound", {*boundAt});
    recordFigure("wayland.presses_as_service_returns", {static_cast<double>(inWindow)});
}

// The desktop's portal (xdg-desktop-portal) dies and is started again, as a
// desktop restarts it, while its shortcut service goes on; from the moment
// it is gone until half a second after the gesture is bound again, the user
// presses the dictation gesture every 5 ms in a text field. No press types
// its letter into the field, three restarts running, and once the new
// portal has the gesture bound, presses start dictations again.
TEST_F(WaylandShortcuts, PressesThroughARestartOfThePortalTypeNothingIntoTheField) {
    auto text = boundBesideAField();
    ASSERT_TRUE(text) << "the program's gestures were not bound beside a field with the keyboard";

    std::string timeline;
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(fmt::format("restart {}", restart));
        const std::size_t bindings = program->logged(kDictationBound);
        const auto from = Clock::now();
        auto at = [&] { return secondsBetween(from, Clock::now()); };
        ASSERT_TRUE(desktop->kwin.crashPortalFrontEnd());
        timeline += fmt::format("restart {}: {:.3f} s: the portal is gone\n", restart, at());
        PressTrain train(desktop->kwin, kDictationKeyCodes, 5ms);
        ASSERT_TRUE(desktop->kwin.startPortals());
        timeline += fmt::format("restart {}: {:.3f} s: the portal is back\n", restart, at());
        const bool bound = testsupport::waitUntil([&] { return program->logged(kDictationBound) > bindings; }, 30s);
        timeline += fmt::format("restart {}: {:.3f} s: the gesture is bound again\n", restart, at());
        // The user goes on pressing a while after.
        std::this_thread::sleep_for(500ms);
        const std::string failure = train.stop();
        timeline += fmt::format("restart {}: {} presses in {:.3f} s\n", restart, train.presses(), at());
        ASSERT_EQ(failure, "");
        ASSERT_TRUE(bound) << "the gesture was not bound again within 30 s\n" << timeline << program->log();

        ASSERT_EQ(fieldAfterEveryPress(*text), "J") << timeline << program->log();
        ASSERT_TRUE(desktop->kwin.chord({KEY_BACKSPACE}));
        ASSERT_TRUE(testsupport::waitUntil([&] { return text->text() == ""; }, 10s));

        // The presses after the gesture was bound again start a dictation
        // (each press starts or ends one), which a busy program may begin a
        // while after the press.
        EXPECT_TRUE(testsupport::waitUntil([&] { return dictationStartedSinceRebound(); }, 10s))
            << "the gesture started no dictation once bound again\n" << timeline << program->log();
    }
    EXPECT_TRUE(program->running()) << program->log();
}

// The desktop's shortcut service crashed before the program started, and the
// desktop brings it back when the program asks for its gestures, slowly (9 s,
// a loaded machine). While the program waits for it the gestures cannot
// work, which it says; once the service answers, they do.
TEST_F(WaylandShortcuts, AShortcutServiceSlowToComeBackIsToldAndTheGesturesWorkOnceItAnswers) {
    const std::string notepadBound = std::string(kNotepadBinding) + " is bound to";
    ASSERT_TRUE(desktop->kwin.crashPortalBackEnd());
    ASSERT_TRUE(desktop->kwin.startPortalBackEndOnDemand(9s));
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(desktop->settingsPath()));
    launch();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(screenReader->met(kGesturesOff, 0, 20s)) << "the program said nothing\n"
                                                          << screenReader->describeHeard() << program->log();
    ASSERT_TRUE(waitUntilBound(*program, kNotepadBinding));
    // Said while it waited, not once the service had answered.
    const std::string log = program->log();
    EXPECT_LT(log.find(std::string("toast shown: ") + kGesturesOff), log.find(notepadBound)) << log;

    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        ASSERT_TRUE(desktop->kwin.chord(kNotepadKeyCodes));
        opened = testsupport::waitUntil([&] { return kwinWindow(*desktop, "Quon Notepad").has_value(); }, 2s);
    }
    EXPECT_TRUE(opened) << "the gesture stayed dead\n" << describeKWinWindows(*desktop) << program->log();
    EXPECT_TRUE(program->running()) << program->log();
}

TEST_F(WaylandShortcuts, WithoutTheShortcutsPortalTheWalkthroughSaysSoAndReachesItsEnd) {
    ASSERT_TRUE(desktop->kwin.stopPortals());
    // A brand-new profile: the walkthrough opens by itself.
    std::error_code ec;
    std::filesystem::remove(desktop->settingsPath(), ec);
    launch();
    if (HasFatalFailure()) return;
    auto reach = [&](int number) {
        const std::string caption = "Step " + std::to_string(number) + " of 10";
        return testsupport::waitUntil([&] { return shows(caption); }, 30s);
    };
    auto press = [&](const std::string& button) {
        auto pressed = pressButton(program->pid(), button);
        return pressed ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << pressed.error().description;
    };
    auto where = [&] { return testsupport::describeShown(shown) + program->log(); };

    ASSERT_TRUE(reach(1)) << where();
    ASSERT_TRUE(press("Get started"));
    ASSERT_TRUE(reach(2)) << where();
    EXPECT_TRUE(shows("Not available on this desktop")) << "the overview still says key monitoring will be asked\n"
                                                        << where();
    ASSERT_TRUE(press("Got it \u2014 let's set things up"));
    // This desktop has the microphone and the speech model: the accessibility step follows.
    ASSERT_TRUE(reach(4)) << where();
    EXPECT_TRUE(shows(kLacksPortal)) << where();
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::findShown(shown, "Continue", "push button"); }, 10s))
        << "no way on from the accessibility step\n" << where();
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(reach(5)) << where();
    ASSERT_TRUE(press("Continue"));

    // "Try it now" and the Notepad and read-aloud tours ask for no key.
    for (int number : {6, 7, 8}) {
        ASSERT_TRUE(reach(number)) << where();
        EXPECT_TRUE(shows(kLacksPortal)) << "step " << number << "\n" << where();
        EXPECT_FALSE(shows("Try the shortcut")) << "step " << number;
        ASSERT_TRUE(press("Continue")) << "step " << number;
    }
    ASSERT_TRUE(reach(9)) << where();
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(reach(10)) << where();
    ASSERT_TRUE(press("Finish"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !kwinWindow(*desktop, "Welcome to Parlowen").has_value(); }, 10s))
        << "the walkthrough stayed open\n" << describeKWinWindows(*desktop);

    // Finishing is remembered.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return SettingsFile::stored(desktop->settingsPath(), "hasCompletedFirstRun") == "true"; }, 10s))
        << "not remembered in " << desktop->settingsPath();
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e
