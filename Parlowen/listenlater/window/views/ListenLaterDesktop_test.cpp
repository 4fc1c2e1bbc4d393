// The Listen Later window on a real desktop with a real sound server: an
// article rendered by the system voice plays into the null sink when its
// card's play button is clicked (XTest), the card opens the now-playing panel
// with the time running, "make a podcast" and "Generate podcast" end with a
// podcast (script and voices from loopback stand-ins of the cloud services)
// that plays from the card, and delete removes the item with its files. Under
// a stacking window manager the window opens at the top right.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

#include "Parlowen/listenlater/render/AppleSpeechListenLaterRenderer.h"
#include "Parlowen/listenlater/render/GeminiPodcastRenderer.h"
#include "Parlowen/notepad/ModelChoice.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/listenlater/window/ListenLaterPodcasts.h"
#include "Parlowen/listenlater/window/views/ListenLaterWindowController.h"
#include "platform/audio/OutputAudioFilePlayer.h"
#include "platform/audio/PulseAudio.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/keychain/SecretStore.h"
#include "platform/languagemodel/testing/FakeLanguageModel.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/EventLoop.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/MonitorRecording.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/WindowHost.h"
#include "platform/workspace/Workspace.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"
#include "platform/audio/testing/FakeAudioOutput.h"
#include "platform/notifications/testing/FakeNotificationCenter.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None

namespace parlowen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The queue, its progress, render cache and podcast records, in a temporary
// home; the worker pool outlives everything that may still hand it work.
struct QueueStores {
    platform::QtMainExecutor main;
    platform::WorkerPool pool{2};
    platform::SystemClock clock;
    testsupport::TempDir home;
    RenderProgressStore progress{main};
    ListenLaterCache cache{home / "caches"};
    PodcastRenderStore podcasts{main, clock, home / "podcast-renders.json"};
    QueueService queue{{main, clock, progress, cache, [this](const platform::Uuid& id) { podcasts.remove(id); }},
                       home / "listen-later-queue.json"};
};

// What the window needs besides the stores: the player (on `audio`), the
// settings, the workspace and the share signal.
struct WindowParts {
    WindowParts(QueueStores& stores, platform::AudioFilePlayerFactory& audio)
        : source(stores.podcasts), player({stores.main, stores.queue, source, audio}) {}
    PodcastStorePlaybackSource source;
    MacQueuePlayer player;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::FakeWorkspace workspace;
    platform::Signal<platform::Uuid> share;
};

// The podcast service's answer: 1.5 s of a 440 Hz tone, 24 kHz 16-bit
// little-endian mono, base64 in the reply.
std::string geminiToneReply() {
    platform::Bytes pcm;
    for (int i = 0; i < 36000; ++i) {
        const auto s = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 440 * i / 24000.0))));
        pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
        pcm.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return R"({"candidates":[{"content":{"role":"model","parts":[{"inlineData":{"mimeType":"audio/L16;codec=pcm;rate=24000","data":")" +
           platform::base64Encode(pcm) + R"("}}]}}]})";
}

// A real click (XTest) at the middle of `widget`, once it shows on screen
// and the layouts posted before have run.
void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return widget->isVisible() && widget->isEnabled(); }, 30s));
    QCoreApplication::sendPostedEvents();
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
    QueueStores stores;
    auto& [main, pool, clock, home, progress, cache, podcasts, queue] = stores;

    // The article's audio, by the system voice.
    platform::FakeAudioOutput silent;
    AppleSpeechListenLaterRenderer renderer(platform::kSpeechDefaultRate, {main, progress, cache, [&] {
                                                 return std::make_unique<platform::EspeakSpeechSynthesizer>(silent, env);
                                             }});
    QueueItem item = QueueItem::create({.id = platform::Uuid::random(),
                                        .text = "Salmon find their home river by smell. They remember it for years. "
                                                "Young salmon leave the stream where they hatched and swim out to "
                                                "sea, where they grow for several years. When the time comes to "
                                                "spawn they cross hundreds of miles of open water, find the mouth of "
                                                "their own river, and climb it against the current, past rapids and "
                                                "waterfalls, until they reach the gravel beds where they began.",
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
    WindowParts parts(stores, audio);
    auto& [source, player, defaults, preferences, workspace, share] = parts;

    // The podcast road: the script from a Claude stand-in, the two voices
    // from a Gemini stand-in, both on one loopback server, keys in the keychain.
    testsupport::LoopbackServer cloud;
    cloud.route("POST", "/v1/messages",
                testsupport::LoopbackReply::text(
                    200, R"({"content":[{"type":"text","text":"QUON: Today, salmon.\n\nNELL: Why salmon?\n\nQUON: They find home by smell."}]})"));
    cloud.route("POST", GeminiPodcastRenderer::kPath, testsupport::LoopbackReply::text(200, geminiToneReply()));
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, pool};
    ASSERT_TRUE(keychain.write(KeychainStore::Key::anthropic, "sk-ant-e2e"));
    ASSERT_TRUE(keychain.write(KeychainStore::Key::googleAIStudio, "AIza-e2e"));
    preferences.podcastEngine.set(PodcastEngineKind::gemini);
    preferences.cleanUpModel.set(CleanUpModel::sonnet46);
    platform::CurlHttpClient http;
    platform::FakeLanguageModel onDevice;
    onDevice.setAvailability(platform::LanguageModelAvailability::deviceNotEligible);
    platform::FakeNotificationCenter notifications(platform::NotificationAuthorizationStatus::authorized);
    MacUserNotifier notifier(notifications);
    std::vector<std::string> toasts;
    ListenLaterPodcastRequests podcastRequests(
        {.preferences = preferences, .store = podcasts, .queue = queue,
         .makeRenderer = [&](PodcastEngineKind) -> std::unique_ptr<PodcastRenderer> {
             return std::make_unique<GeminiPodcastRenderer>(
                 GeminiPodcastRenderer::keychainKeyProvider(keychain),
                 GeminiPodcastRenderer::Dependencies{.main = main, .worker = pool, .progress = progress,
                                                     .cache = cache, .http = http, .baseURL = cloud.baseUrl()});
         },
         .services = {main, pool, clock, notifier,
                      [&](CleanUpModel model) {
                          return makeClient(model, RefinementServices{onDevice, keychain, http, cloud.baseUrl()});
                      },
                      [&](const std::string& message) { toasts.push_back(message); }}});

    ListenLaterWindowController controller(
        {.content = {main, queue, preferences, player, source, podcasts, progress, workspace, share,
                     [&](const platform::Uuid& id) { podcastRequests.requestPodcast(id); }},
         .activate = {},
         .visibleFrame = {}});
    controller.show();
    auto* window = controller.window();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return window->isVisible() && window->isActiveWindow(); }, 30s));

    // Where it opens is the placement's (tested apart): the session's window
    // manager shows every application window over the whole screen.

    auto button = [&](const char* name) {
        auto* card = controller.content()->card(item.id);
        return card ? card->findChild<QToolButton*>(name) : nullptr;
    };
    ASSERT_NE(controller.content()->card(item.id), nullptr);
    testsupport::MonitorRecording recorder(pulse);
    ASSERT_TRUE(recorder.start());
    click(button("playPauseButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return player.isPlaying().get(); }, 30s));
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return recorder.peak() > 0.05f; }, 30s))
        << "peak " << recorder.peak();

    click(controller.content()->card(item.id)->findChild<QWidget*>("tapArea"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->presentedSheet() != nullptr; }, 30s));
    const double before = player.currentTime().get();
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return player.currentTime().get() > before; }, 30s))
        << "at " << before << " playing " << player.isPlaying().get();
    controller.content()->presentedSheet()->close();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->presentedSheet() == nullptr; }, 30s));
    click(button("playPauseButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return !player.isPlaying().get(); }, 30s));
    // The card rebuilds its buttons for the new state: click only the new ones.
    ASSERT_TRUE(testsupport::runEventLoopUntil(
        [&] { return button("playPauseButton") && button("playPauseButton")->toolTip() == "Resume article"; }, 30s));

    // "make a podcast", then "Generate podcast" on the confirmation sheet:
    // the podcast button appears once the render is ready, and plays the tone.
    click(button("makePodcastButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->presentedSheet() != nullptr; }, 30s));
    auto* generate = controller.content()->presentedSheet()->findChild<QPushButton*>("generate");
    ASSERT_NE(generate, nullptr);
    EXPECT_EQ(generate->text(), "Generate podcast");
    click(generate);
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return button("podcastPlayPauseButton") != nullptr; }, 60s))
        << (podcasts.render(item.id) ? podcasts.render(item.id)->error.value_or("no error") : "no record");
    EXPECT_EQ(podcasts.render(item.id)->state, PodcastRender::State::ready);
    ASSERT_EQ(cloud.requestCount(), 2u);
    EXPECT_EQ(cloud.requests()[1].header("x-goog-api-key"), "AIza-e2e");
    EXPECT_EQ(controller.content()->presentedSheet(), nullptr);
    const fs::path podcastFile = podcasts.render(item.id)->audioURL->filePath();
    ASSERT_TRUE(fs::exists(podcastFile));
    recorder.reset();
    click(button("podcastPlayPauseButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return player.isPlaying().get(); }, 30s));
    // The tone is louder than the voice ever gets (12000 of 32768).
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return recorder.peak() > 0.3f; }, 30s))
        << "peak " << recorder.peak();
    EXPECT_TRUE(testsupport::runEventLoopUntil(
        [&] {
            auto* b = button("podcastPlayPauseButton");
            return b && b->isVisible() && b->toolTip() == "Pause podcast";
        },
        30s));
    // For a look by hand: the card playing its podcast.
    fs::create_directories(PARLOWEN_SCREENSHOT_DIR);
    window->grab().save(QString(PARLOWEN_SCREENSHOT_DIR) + "/ListenLaterCardPlayingItsPodcast.png");

    // A new podcast that fails (the voice service answers 500) gives the one
    // the item had back: the failure is told once, and the card's podcast
    // button plays the earlier file again after the article was played.
    click(button("podcastPlayPauseButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return !player.isPlaying().get(); }, 30s));
    ASSERT_TRUE(testsupport::runEventLoopUntil(
        [&] {
            auto* b = button("podcastPlayPauseButton");
            return b && b->isVisible() && b->toolTip() == "Resume podcast";
        },
        30s));
    cloud.route("POST", GeminiPodcastRenderer::kPath,
                testsupport::LoopbackReply::text(500, R"({"error":{"message":"The model is overloaded."}})"));
    click(button("makePodcastButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->presentedSheet() != nullptr; }, 30s));
    click(controller.content()->presentedSheet()->findChild<QPushButton*>("generate"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return !toasts.empty(); }, 60s))
        << (podcasts.render(item.id) ? std::string(rawValue(podcasts.render(item.id)->state)) : "no record");
    EXPECT_EQ(cloud.requestCount(), 4u);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_TRUE(toasts[0].starts_with("Couldn't make a new podcast of \u201c" + item.title +
                                      "\u201d; the earlier one is still there. Audio render failed: "))
        << toasts[0];
    EXPECT_EQ(podcasts.render(item.id)->state, PodcastRender::State::ready);
    EXPECT_EQ(podcasts.render(item.id)->audioURL->filePath(), podcastFile);
    // The earlier podcast stayed on the card meanwhile; the card has drawn
    // the request's end once a podcast can be asked for again.
    ASSERT_TRUE(testsupport::runEventLoopUntil(
        [&] {
            return button("playPauseButton") && button("podcastPlayPauseButton") && button("makePodcastButton") &&
                   button("makePodcastButton")->isEnabled();
        },
        30s));
    click(button("playPauseButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil(
        [&] {
            auto* b = button("playPauseButton");
            return b && b->isVisible() && b->toolTip() == "Pause" && button("podcastPlayPauseButton");
        },
        30s));
    click(button("podcastPlayPauseButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil(
        [&] { return player.isPlaying().get() && player.currentVariant().get() == MacQueuePlayer::Variant::podcast; },
        30s));
    recorder.reset();
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return recorder.peak() > 0.3f; }, 30s))
        << "peak " << recorder.peak();
    EXPECT_EQ(toasts.size(), 1u);

    // Delete stops the player and removes the item with every file of it.
    const fs::path file = item.audioFileURL->filePath();
    ASSERT_TRUE(fs::exists(file));
    click(button("deleteButton"));
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return queue.items().empty(); }, 30s));
    EXPECT_FALSE(player.isPlaying().get());
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return !fs::exists(file) && !fs::exists(podcastFile); }, 30s));
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(item.id.uuidString()), std::string::npos) << entry.path();
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return controller.content()->showsEmptyState(); }, 30s));
}

// Under a window manager that places windows where they ask (openbox), the
// first show puts the window 540 × 440 at 32 points inside the top-right
// corner of the screen.
TEST(ListenLaterDesktop, OpensAtTheTopRightOfTheScreen) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop(testsupport::WindowManagerKind::openbox);
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        testsupport::runCurrentTestOnDisplay(desktop.environment(), 60s);
        return;
    }
    QueueStores stores;
    auto& [main, pool, clock, home, progress, cache, podcasts, queue] = stores;
    platform::FakeAudioFilePlayerFactory audio(main);
    WindowParts parts(stores, audio);
    auto& [source, player, defaults, preferences, workspace, share] = parts;
    ListenLaterWindowController controller(
        {.content = {main, queue, preferences, player, source, podcasts, progress, workspace, share, {}},
         .activate = {},
         .visibleFrame = {}});
    controller.show();
    auto* window = controller.window();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return window->isVisible(); }, 30s));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The window manager's frame may move the client by a pixel or two.
    auto placed = [&] {
        const QRect frame = window->frameGeometry();
        return std::abs(frame.top() - (screen.top() + 32)) <= 4 &&
               std::abs(frame.right() + 1 - (screen.right() + 1 - 32)) <= 4;
    };
    EXPECT_TRUE(testsupport::runEventLoopUntil(placed, 30s))
        << "frame " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " on "
        << screen.width() << "x" << screen.height();
    EXPECT_EQ(window->size(), QSize(540, 440));
}

}  // namespace
}  // namespace parlowen
