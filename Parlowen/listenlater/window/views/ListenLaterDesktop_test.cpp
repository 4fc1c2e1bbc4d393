// The Listen Later window on a real desktop with a real sound server: an
// article rendered by the system voice plays into the null sink when its
// card's play button is clicked (XTest), the card opens the now-playing panel with
// the time running, and delete removes the item with its file.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <QToolButton>

#include "Parlowen/listenlater/render/AppleSpeechListenLaterRenderer.h"
#include "Parlowen/listenlater/window/ListenLaterPodcasts.h"
#include "Parlowen/listenlater/window/views/ListenLaterWindowController.h"
#include "platform/audio/OutputAudioFilePlayer.h"
#include "platform/audio/PulseAudio.h"
#include "platform/defaults/InMemoryUserDefaults.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/EventLoop.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/WindowHost.h"
#include "platform/x11/Workspace.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None

namespace parlowen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records the default source: the fixture's null sink's monitor.
class Recorder {
public:
    explicit Recorder(platform::PulseAudio& pulse) : input_(pulse.makeInputEngine()) {
        const auto format = input_->inputFormat();
        input_->installTap(1024, format, [this](const platform::PcmBuffer& b) {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < b.frameLength(); ++i) peak_ = std::max(peak_, std::abs(b.floatChannel(0)[i]));
        });
    }
    ~Recorder() { input_->stop(); }
    platform::Status start() { return input_->start(); }
    float peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    std::unique_ptr<platform::AudioInputEngine> input_;
    mutable std::mutex mutex_;
    float peak_ = 0;
};

void click(QWidget* widget) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    XTestFakeMotionEvent(display, -1, at.x(), at.y(), 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    XCloseDisplay(display);
}

TEST(ListenLaterDesktop, PlaysOpensThePanelAndDeletesWithTheFile) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        testsupport::PulseAudioServer pulse;
        PARLOWEN_REQUIRE_OR_SKIP(pulse.start());
        testsupport::runCurrentTestOnDisplay(pulse.joinedTo(desktop.environment()), 150s);
        return;
    }
    const platform::Environment env = platform::Environment::fromProcess();
    platform::QtMainExecutor main;
    platform::WorkerPool pool(2);
    platform::SystemClock clock;
    testsupport::TempDir home;
    RenderProgressStore progress(main);
    ListenLaterCache cache(home / "caches");
    PodcastRenderStore podcasts(main, clock, home / "podcast-renders.json");
    QueueService queue({main, clock, progress, cache, [&](const platform::Uuid& id) { podcasts.remove(id); }},
                       home / "listen-later-queue.json");

    // The article's audio, by the system voice.
    platform::FakeAudioOutput silent;
    AppleSpeechListenLaterRenderer renderer(platform::kSpeechDefaultRate, {main, progress, cache, [&] {
                                                 return std::make_unique<platform::EspeakSpeechSynthesizer>(silent, env);
                                             }});
    QueueItem item = QueueItem::create({.id = platform::Uuid::random(),
                                        .text = "Salmon find their home river by smell. They remember it for years.",
                                        .title = "How salmon find home", .sourceApp = "Firefox",
                                        .voiceEngine = "appleSpeech", .voiceID = "en", .state = QueueItem::State::ready,
                                        .createdAt = clock.now()});
    auto rendered = platform::spawn(pool, renderer.render(item));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return rendered.done(); }, 60s));
    ASSERT_TRUE(rendered.value()) << rendered.value().error().description;
    item.audioFileURL = rendered.value()->fileURL;
    item.durationSec = rendered.value()->durationSec;
    ASSERT_TRUE(queue.ingest(item));

    platform::PulseAudio pulse(env);
    platform::OutputAudioFilePlayerFactory audio(pulse);
    PodcastStorePlaybackSource source(podcasts);
    MacQueuePlayer player({main, queue, source, audio});
    platform::InMemoryUserDefaults defaults;
    PreferencesStore preferences(defaults, {});
    platform::ScriptedWorkspace workspace;
    platform::Signal<platform::Uuid> share;
    ListenLaterWindowController controller({.content = {main, queue, preferences, player, source, podcasts, progress,
                                                        workspace, share, {}},
                                            .activate = {},
                                            .visibleFrame = {}});
    controller.show();
    auto* window = controller.window();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return window->isVisible() && window->isActiveWindow(); }, 10s));

    // Where it opens is the placement's (tested apart): the session's window
    // manager shows every application window over the whole screen.

    auto* card = controller.content()->card(item.id);
    ASSERT_NE(card, nullptr);
    Recorder recorder(pulse);
    ASSERT_TRUE(recorder.start());
    click(card->findChild<QToolButton*>("playPauseButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return player.isPlaying().get(); }, 10s));
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return recorder.peak() > 0.05f; }, 10s))
        << "peak " << recorder.peak();

    click(card->findChild<QWidget*>("tapArea"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->presentedSheet() != nullptr; }, 10s));
    const double before = player.currentTime().get();
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return player.currentTime().get() > before; }, 10s));
    controller.content()->presentedSheet()->close();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->presentedSheet() == nullptr; }, 10s));

    const fs::path file = item.audioFileURL->filePath();
    ASSERT_TRUE(fs::exists(file));
    click(controller.content()->card(item.id)->findChild<QToolButton*>("deleteButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return queue.items().empty(); }, 10s));
    EXPECT_FALSE(player.isPlaying().get());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->showsEmptyState(); }, 10s));
}

}  // namespace
}  // namespace parlowen
