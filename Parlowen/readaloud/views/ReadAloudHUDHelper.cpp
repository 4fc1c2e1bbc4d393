// Shows the read-aloud panel on a real display, the way a reading does, for
// the desktop test and for trying the panel by hand:
//
//   read_aloud_hud_helper <screenshot folder>
//
// A worker thread posts a `speaking` snapshot (a sentence with a link mark,
// three voices, the OpenAI voice) over a usage log of 1,234 dictated words, so
// the panel carries the "1,000 words!" chip. Once the panel is up, the helper writes
// one screenshot per mode ("mode-summarizing.png", "mode-loading.png",
// "mode-paused.png", "mode-speaking.png") and "desktop.png", ends in
// `speaking` and prints
//   shown window=<id> x=<x> y=<y> w=<w> h=<h> area=<x>,<y>,<w>,<h> close=<x>,<y> chip=<x>,<y> body=<x>,<y> key=<0|1> engagement=<x>,<y>
// Every action prints "action <name>" ("action setRate 0.75", "action
// setVoice <id>"). `openQuonReport` opens the weekly report, publishes the
// next `speaking` snapshot and prints "report visible=<0|1> stamped=<0|1>
// chip=<0|1>". After `stop` it publishes `hidden` as the coordinator would
// and prints "hidden visible=<0|1>". It runs until it is ended.

#include <QApplication>
#include <QScreen>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "Parlowen/brand/EngagementChipView.h"
#include "Parlowen/brand/QuonReportWindow.h"
#include "Parlowen/readaloud/views/ReadAloudHUDWindow.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/pasteboard/QtPasteboard.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/values/Date.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/LinuxAnnouncer.h"
#include "platform/ui/QtAlertPresenter.h"

namespace {

using namespace parlowen;
using Mode = ReadAloudUIState::Mode;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void settleFor(std::chrono::milliseconds time) { testsupport::pumpUntil([] { return false; }, time); }

ReadAloudUIState reading(Mode mode) {
    ReadAloudUIState s;
    s.mode = mode;
    s.sentenceIndex = 2;
    s.totalSentences = 9;
    s.currentText = "The full write-up is on the project page, example.com, with the figures.";
    s.currentMarks = {SpeechMark{SpeechMark::Kind::link, "example.com", "https://example.com/write-up?id=42", {44, 55}}};
    s.voiceName = "Nova";
    s.voiceIdentifier = "nova";
    s.availableVoices = {{"alloy", "Alloy"}, {"nova", "Nova"}, {"sage", "Sage"}};
    s.rate = 0.5f;
    s.activeEngine = ReadAloudEngineKind::openai;
    s.kokoroInitializing = false;
    return s;
}

QPoint centre(QWidget* w) { return w ? w->mapToGlobal(w->rect().center()) : QPoint(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <screenshot folder>\n", argv[0]);
        return 64;
    }
    const std::filesystem::path shots = argv[1];
    std::filesystem::create_directories(shots);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::QtMainExecutor main;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences(defaults, PreferencesStore::Dependencies{});
    platform::QtPasteboard pasteboard;
    platform::ui::QtAlertPresenter alerts;
    platform::ui::LinuxAnnouncer announcer(platform::Logger("com.kelvatrum.Parlowen", "hud.readaloud"));

    ReadAloudHUD* hudPointer = nullptr;
    ReadAloudHUD::Actions actions;
    auto report = [](const char* name) { return [name] { say(std::string("action ") + name); }; };
    actions.togglePause = report("togglePause");
    actions.skipBack15s = report("skipBack15s");
    actions.skipBackParagraph = report("skipBackParagraph");
    actions.skipBackSentence = report("skipBackSentence");
    actions.skipForwardSentence = report("skipForwardSentence");
    actions.skipForwardParagraph = report("skipForwardParagraph");
    actions.skipForward30s = report("skipForward30s");
    // The weekly report's chip, as the application offers it.
    platform::SystemClock clock;
    // Beside the screenshots, started afresh each run.
    std::filesystem::remove(shots / "usage.json");
    UsageLog usage(UsageLog::Dependencies{main, main, clock, platform::text::TimeZone::utc()}, shots / "usage.json");
    std::string words;
    for (int i = 0; i < 1234; ++i) words += "word ";
    usage.recordDictation(words);
    QuonReportOpener reports(usage, preferences, QuonReportDependencies{.main = main, .clock = clock, .locale = "en_US"});
    actions.chipProvider = [&] { return engagementChipFor(usage, preferences.lastQuonReportOpenedAt(), clock.now()); };
    actions.openQuonReport = [&] {
        say("action openQuonReport");
        reports.openQuonReport();
        hudPointer->update(reading(Mode::speaking));
        main.post([&] {
            auto* chip = qtWindowOf(*hudPointer).content().findChild<QWidget*>(QStringLiteral("engagementChip"));
            auto* shown = reports.isBuilt() ? reports.quonReportWindowController().window() : nullptr;
            say(fmt::format("report visible={} stamped={} chip={}", shown && shown->isVisible() ? 1 : 0,
                            preferences.lastQuonReportOpenedAt().has_value() ? 1 : 0,
                            chip && chip->isVisible() ? 1 : 0));
        });
    };
    actions.setRate = [](float rate) { say(fmt::format("action setRate {:.2f}", rate)); };
    actions.setVoice = [](const std::string& id) { say("action setVoice " + id); };
    actions.stop = [&] {
        say("action stop");
        // What the read-aloud coordinator publishes once the reading has stopped.
        hudPointer->update(reading(Mode::hidden));
        main.post([&] { say(std::string("hidden visible=") + (hudPointer->panel().isVisible() ? "1" : "0")); });
    };

    auto chipView = [](const EngagementChip& chip, QColor accent, std::function<void()> onTap,
                       QWidget* parent) -> QWidget* {
        return new EngagementChipView(chip, accent, std::move(onTap), parent);
    };
    ReadAloudHUDContent::Dependencies deps{pasteboard, main, alerts, chipView, {}};
    ReadAloudHUD hud(actions, preferences, main, announcer, qtReadAloudHUDPanel(deps));
    hudPointer = &hud;
    ReadAloudHUDWindow& window = qtWindowOf(hud);

    // The coordinator's snapshots may come from any thread.
    std::thread([&hud] { hud.update(reading(Mode::speaking)); }).join();
    testsupport::pumpUntil([&] { return window.isVisible(); }, std::chrono::seconds(5));
    settleFor(std::chrono::milliseconds(1200));

    for (Mode mode : {Mode::summarizing, Mode::loading, Mode::paused, Mode::speaking}) {
        hud.update(reading(mode));
        settleFor(std::chrono::milliseconds(150));
        window.panel().grab().save(
            QString::fromStdString((shots / (std::string("mode-") + ReadAloudHUD::caseName(mode) + ".png")).string()),
            "PNG");
    }
    if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(QString::fromStdString((shots / "desktop.png").string()), "PNG");

    auto& content = window.content();
    const QRect g = window.panel().frameGeometry();
    const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry() : QRect();
    const QPoint close = centre(content.findChild<QWidget*>(QStringLiteral("closeButton")));
    const auto chips = content.markChips();
    const QPoint chip = centre(chips.empty() ? nullptr : chips.front());
    const QPoint body = centre(content.findChild<QWidget*>(QStringLiteral("sentence")));
    // The chip is the only child of its host (a cast would not tell it from the other buttons).
    auto* chipHost = content.findChild<QWidget*>(QStringLiteral("engagementChip"));
    const auto chipViews = chipHost ? chipHost->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly) : QList<QWidget*>();
    const QPoint engagement = centre(chipHost && chipHost->isVisible() && !chipViews.empty() ? chipViews.front() : nullptr);
    say(fmt::format("shown window={} x={} y={} w={} h={} area={},{},{},{} close={},{} chip={},{} body={},{} key={} "
                    "engagement={},{}",
                    window.panel().winId(), g.x(), g.y(), g.width(), g.height(), area.x(), area.y(), area.width(),
                    area.height(), close.x(), close.y(), chip.x(), chip.y(), body.x(), body.y(),
                    window.panel().isActiveWindow() ? 1 : 0, engagement.x(), engagement.y()));
    return app.exec();
}
