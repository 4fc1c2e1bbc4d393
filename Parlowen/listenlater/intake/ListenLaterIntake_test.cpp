/*
 * Tests ListenLaterIntake by running it on a single ManualExecutor that serves as both the main
 * and the worker executor, so virtual time drives every clean, render, selection capture and share
 * upload. Fake renderer, cleaner, uploader, panel, pasteboard, workspace, alert presenter and
 * announcer record what the intake does to them. Hero images go through a real CurlHttpClient to a
 * loopback server. The fixture builds the intake last, after every dependency it refers to, and
 * `make()` can build a fresh one against the same queue to act as the next start. Each test then
 * checks queue contents, announcements, alerts, toasts and captured log lines.
 */
#include <gtest/gtest.h>

#include <map>

#include "Parlowen/listenlater/queue/QueueService.h"
#include "Parlowen/listenlater/intake/ListenLaterIntake.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/values/Files.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::Url;
using platform::Uuid;
using platform::ui::AnnouncementPriority;
namespace fs = std::filesystem;

// The fixed clock reads kNow, so items the intake creates get it as `createdAt`; kPulledAt is
// different and earlier, which lets tests tell that a pulled record kept its own creation time.
const platform::Date kNow = platform::Date::fromTimeIntervalSinceReferenceDate(700000000);
const platform::Date kPulledAt = platform::Date::fromTimeIntervalSinceReferenceDate(600000000);

// Renders after a second of virtual time; answers per item text, success by
// default. Cancelled, it ends at once with the cancellation, as renderers do.
struct FakeRenderer final : ListenLaterRenderer {
    // Every item handed to `render` is recorded, including ones that later fail or are cancelled,
    // so counts include stopped renders as well as finished ones.
    std::vector<QueueItem> rendered;
    // Keyed by item text: an item whose text matches fails with that error after the one-second
    // sleep.
    std::map<std::string, platform::Error> failures;  // by text
    ListenLaterCache cache;
    explicit FakeRenderer(ListenLaterCache c) : cache(std::move(c)) {}

    // If the sleep reports an error (a cancelled task), that error is returned at once, so a
    // stopped render ends without a result. A successful render answers the cache's "caf" audio
    // URL for the item and 12.5 seconds, which tests compare against the stored item.
    static platform::Task<Result<ListenLaterRenderResult>> run(FakeRenderer* self, QueueItem item) {
        self->rendered.push_back(item);
        if (auto slept = co_await platform::sleepFor(1s); !slept) co_return platform::fail(slept.error());
        if (auto it = self->failures.find(item.text); it != self->failures.end()) co_return platform::fail(it->second);
        co_return ListenLaterRenderResult{self->cache.audioFileURL(item.id, "caf"), 12.5};
    }
    platform::Task<Result<ListenLaterRenderResult>> render(QueueItem item) override { return run(this, std::move(item)); }
};

// Cleans after two seconds of virtual time; answers per URL, "no content" by default.
struct FakeCleaner {
    // Every URL passed to clean, in order; tests use it to prove that no clean happened, or that
    // only one did.
    std::vector<std::string> calls;
    std::map<std::string, CleanedArticle> articles;

    // The sleep's result is ignored, so cleaning always takes two virtual seconds before
    // answering. The test that hands over one id twice relies on this: at 1 s the clean is still
    // running, and at 2 s it ends.
    static platform::Task<Result<CleanedArticle>> run(FakeCleaner* self, std::string url) {
        self->calls.push_back(url);
        (void)co_await platform::sleepFor(2s);
        if (auto it = self->articles.find(url); it != self->articles.end()) co_return it->second;
        // An unknown URL fails with CleanError::noContent, whose description the failure tests
        // compare.
        co_return platform::fail(toError(CleanError::noContent()));
    }
};

// Waits half a second, like the real capture's copy delay, and then answers the given text;
// nullopt means nothing was selected.
platform::Task<std::optional<std::string>> answerSelection(std::optional<std::string> text) {
    (void)co_await platform::sleepFor(500ms);
    co_return text;
}

// The link's path carries the item's id, so a test can tell from the link which item was uploaded.
ShareResult linkFor(const QueueItem& item) {
    return {"x", *Url::parse("https://share.example/s/" + item.id.uuidString()), *Url::parse("https://cdn.example/a.caf")};
}

// Uploads taking their scripted time; the link names the item.
struct FakeShare {
    std::vector<QueueItem> uploads;
    // Durations are taken by call index: with {5s, 1s}, the first upload takes 5 s, the second 1
    // s, and any later one the default 1 s.
    std::vector<platform::Duration> durations;  // per upload in order; 1 s after they run out

    static platform::Task<Result<ShareResult>> run(FakeShare* self, QueueItem item) {
        // The index is read before the push, so `durations[n]` belongs to this upload.
        const std::size_t n = self->uploads.size();
        self->uploads.push_back(item);
        platform::Duration duration = 1s;
        if (n < self->durations.size()) duration = self->durations[n];
        (void)co_await platform::sleepFor(duration);
        // An item without `audioFileURL` fails with missingAudio; this is how tests get the "not
        // rendered yet" failure.
        Result<ShareResult> result = platform::fail(ShareError::missingAudio().toError());
        if (item.audioFileURL) result = linkFor(item);
        co_return result;
    }
};

// Counts across every panel that `makeSharePanel` builds, so a test can check that two shares used
// one panel.
struct PanelLog {
    int made = 0, shows = 0, closes = 0;
};
// Counts its own construction; it holds a reference to the fixture's log, which outlives every
// panel.
struct FakePanel final : ShareProgressPanel {
    PanelLog& log;
    explicit FakePanel(PanelLog& l) : log(l) { ++log.made; }
    void show() override { ++log.shows; }
    void close() override { ++log.closes; }
};

// Members are built in declaration order and `intake` comes last, so `make()` runs only after
// every dependency it binds by reference exists.
class IntakeTest : public ::testing::Test {
protected:
    platform::ManualExecutor main;
    platform::FixedClock clock{kNow};
    RenderProgressStore progress{main};
    testsupport::TempDir home;
    ListenLaterCache cache{home / "caches"};
    // Persists to `queue.json` under the temporary home; the same QueueService outlives a rebuilt
    // intake, which is how the restart tests see earlier items.
    QueueService queue{QueueService::Dependencies{main, clock, progress, cache, {}}, home / "queue.json"};
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    FakeRenderer renderer{cache};
    FakeCleaner cleaner;
    FakeShare share;
    PanelLog panels;
    // Each capture pops the front answer; once the deque is empty, captures answer nullopt.
    std::deque<std::optional<std::string>> selections;
    platform::FakeWorkspace workspace;
    platform::FakePasteboard pasteboard;
    platform::ui::FakeAlertPresenter alerts;
    platform::ui::FakeAnnouncer announcer;
    std::vector<std::string> toasts;
    // Outlives the client, so no kept-alive connection holds up its shutdown.
    testsupport::LoopbackServer server;
    platform::CurlHttpClient http;
    platform::Signal<Uuid> shareRequests;
    // Captures log output so tests can look for exact log lines and levels.
    platform::ScopedLogCapture logs;
    std::unique_ptr<ListenLaterIntake> intake = make();

    std::unique_ptr<ListenLaterIntake> make() {
        // `worker = main` puts renders and hero tasks on the same manual executor, so a single
        // `advance` call moves everything forward together.
        return std::make_unique<ListenLaterIntake>(ListenLaterIntake::Dependencies{
            .main = main, .worker = main, .queue = queue, .preferences = preferences, .renderer = renderer,
            .cleanArticle = [this](std::string url) { return FakeCleaner::run(&cleaner, std::move(url)); },
            .captureSelection =
                [this] {
                    // Takes the next scripted answer, or nullopt when none is left.
                    auto next = selections.empty() ? std::nullopt : selections.front();
                    if (!selections.empty()) selections.pop_front();
                    return answerSelection(next);
                },
            .workspace = workspace, .pasteboard = pasteboard, .alerts = alerts, .announcer = announcer,
            .showToast = [this](const std::string& m) { toasts.push_back(m); }, .http = http, .cache = cache,
            .share = [this](QueueItem item) { return FakeShare::run(&share, std::move(item)); },
            .makeSharePanel = [this] { return std::make_unique<FakePanel>(panels); },
            .shareRequests = shareRequests});
    }

    // Spawns on main and drains every timer, then expects the task to have finished. A task
    // waiting on anything other than virtual time, such as a real HTTP request, would fail this
    // check.
    void run(platform::Task<void> task) {
        auto h = platform::spawn(main, std::move(task));
        main.advanceUntilIdle();
        EXPECT_TRUE(h.done());
    }
    // Looks the id up in the queue as it is now; nullopt once the item has been removed.
    std::optional<QueueItem> item(const Uuid& id) const {
        for (const auto& i : queue.items())
            if (i.id == id) return i;
        return std::nullopt;
    }
    // Also asserts that every announcement was made at high priority.
    std::vector<std::string> announcements() const {
        std::vector<std::string> texts;
        for (const auto& a : announcer.announcements()) {
            EXPECT_EQ(a.priority, AnnouncementPriority::high);
            texts.push_back(a.text);
        }
        return texts;
    }
    // Sets the kokoro voice whatever engine is passed; callers use it only with kokoro.
    void useEngine(ReadAloudEngineKind engine, std::string voice) {
        preferences.readAloudEngine.set(engine);
        preferences.kokoroVoiceIdentifier.set(voice);
    }
    // Builds a record shaped like one the share extension leaves: a random id, `pendingRender`,
    // title "Pulled title", source app "Share sheet", created at kPulledAt. An empty engine means
    // the record names none.
    static QueueItem pulled(std::string text, std::optional<std::string> source, std::string engine = "",
                            std::string voice = "") {
        QueueItem item = QueueItem::create({.id = Uuid::random(), .text = std::move(text), .title = "Pulled title",
                                            .sourceApp = "Share sheet",
                                            .sourceURL = source ? Url::parse(*source) : std::nullopt,
                                            .voiceEngine = std::move(engine), .voiceID = std::move(voice),
                                            .state = QueueItem::State::pendingRender, .createdAt = kPulledAt});
        return item;
    }
};

// ---- engine and voice ----

TEST_F(IntakeTest, EachEngineTakesItsOwnVoiceSettingAndAnUnsetVoiceIsEmpty) {
    // One engine with the preference setter for its own voice, its expected engine text and its
    // expected voice.
    struct Case {
        ReadAloudEngineKind engine;
        std::function<void(PreferencesStore&)> setVoice;
        std::string engineText, voice;
    };
    const std::vector<Case> cases = {
        {ReadAloudEngineKind::appleSpeech, [](auto& p) { p.readAloudVoiceIdentifier.set("com.apple.voice.x"); },
         "appleSpeech", "com.apple.voice.x"},
        {ReadAloudEngineKind::kokoro, [](auto& p) { p.kokoroVoiceIdentifier.set("af_heart"); }, "kokoro", "af_heart"},
        {ReadAloudEngineKind::openai, [](auto& p) { p.openAIVoice.set(OpenAITTSVoice::nova); }, "openai", "nova"},
        {ReadAloudEngineKind::cartesia, [](auto& p) { p.cartesiaVoiceId.set("c-1"); }, "cartesia", "c-1"},
        {ReadAloudEngineKind::elevenlabs, [](auto& p) { p.elevenLabsVoiceId.set("e-1"); }, "elevenlabs", "e-1"},
    };
    for (const auto& c : cases) {
        // Fresh defaults for each case, so a voice set in an earlier case cannot leak into a later
        // one.
        platform::FakeUserDefaults fresh;
        PreferencesStore prefs{fresh, {}};
        prefs.readAloudEngine.set(c.engine);
        // The callbacks are left out (empty std::function values), since the engine and voice
        // lookups read only the preferences.
        ListenLaterIntake::Dependencies deps{
            .main = main, .worker = main, .queue = queue, .preferences = prefs, .renderer = renderer,
            .workspace = workspace, .pasteboard = pasteboard, .alerts = alerts, .announcer = announcer,
            .http = http, .cache = cache, .shareRequests = shareRequests};
        ListenLaterIntake other(deps);
        EXPECT_EQ(other.currentEngine(), c.engineText);
        // Apple Speech and OpenAI have a default voice.
        if (c.engine != ReadAloudEngineKind::openai && c.engine != ReadAloudEngineKind::appleSpeech) {
            EXPECT_EQ(other.currentVoice(), "") << c.engineText;
        }
        // The voice is set after the intake exists, so the lookup must read preferences each time
        // it is called rather than once at construction.
        c.setVoice(prefs);
        EXPECT_EQ(other.currentVoice(), c.voice) << c.engineText;
    }
}

// ---- the selection ----

TEST_F(IntakeTest, AnEmptyOrBlankSelectionShowsTheToastAndAddsNothing) {
    // No selection at all, and a selection that is only whitespace: both should toast and queue
    // nothing.
    for (std::optional<std::string> selection : {std::optional<std::string>(), std::optional<std::string>(" \n\t \n")}) {
        selections.push_back(selection);
        run(intake->addSelectionToListenLater());
    }
    EXPECT_EQ(toasts, (std::vector<std::string>(2, "Select some text to queue, then try again.")));
    EXPECT_TRUE(queue.items().empty());
    EXPECT_TRUE(renderer.rendered.empty());
}

TEST_F(IntakeTest, TheSelectionBecomesARenderedItemEachTimeItIsAdded) {
    useEngine(ReadAloudEngineKind::kokoro, "af_heart");
    workspace.addApplication({.processIdentifier = 42, .localizedName = "Text Editor"});
    workspace.setFrontmost(42);
    // Leading and trailing whitespace is trimmed, leaving "The same words.", 15 characters, which
    // matches `chars=15` in the log line.
    selections = {"\n  The same words.\n", "\n  The same words.\n"};
    run(intake->addSelectionToListenLater());
    workspace.setFrontmost(std::nullopt);
    run(intake->addSelectionToListenLater());

    const auto items = queue.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].id, items[1].id);
    // The queue lists the newest item first, so `items[1]` is the first add, made while "Text
    // Editor" was frontmost.
    const QueueItem& first = items[1];
    EXPECT_EQ(first.text, "The same words.");
    EXPECT_EQ(first.title, "The same words.");
    EXPECT_EQ(first.sourceApp, "Text Editor");
    EXPECT_EQ(items[0].sourceApp, std::nullopt);  // no frontmost application
    EXPECT_EQ(first.sourceURL, std::nullopt);
    EXPECT_EQ(first.voiceEngine, "kokoro");
    EXPECT_EQ(first.voiceID, "af_heart");
    EXPECT_EQ(first.createdAt, kNow);
    // `ready`, because `run` drained the one-second render as well.
    EXPECT_EQ(first.state, QueueItem::State::ready);
    EXPECT_EQ(first.audioFileURL, cache.audioFileURL(first.id, "caf"));
    EXPECT_EQ(first.durationSec, 12.5);
    EXPECT_EQ(renderer.rendered.size(), 2u);
    // The announcement is the title followed by " ready to listen.", once per add.
    EXPECT_EQ(announcements(), (std::vector<std::string>(2, "The same words. ready to listen.")));
    EXPECT_TRUE(logs->contains("add: " + first.id.uuidString() + " chars=15 engine=kokoro hero=<none>"));
}

// ---- the URL dialog ----

TEST_F(IntakeTest, TheDialogPrefillsOnlyAWebLinkFromThePasteboard) {
    // Pairs of pasteboard text and expected prefill: the text is trimmed and the scheme
    // lower-cased while the host keeps its case; anything that is not http(s) prefills nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  HTTPS://News.example/story \n", "https://News.example/story"},
        {"http://news.example/a?b=1", "http://news.example/a?b=1"},
        {"ftp://files.example/story.txt", ""},
        {"just some words", ""},
    };
    for (const auto& [board, prefill] : cases) {
        pasteboard.writeStringAsAnotherClient(board);
        // Button 1 is Cancel, so each prompt returns nullopt after showing one dialog.
        alerts.answerNext(1);
        EXPECT_EQ(intake->promptForListenLaterURL(), std::nullopt);
        const auto& alert = alerts.shown().back();
        ASSERT_TRUE(alert.textField);
        EXPECT_EQ(alert.textField->text, prefill) << board;
    }
    const auto& alert = alerts.shown().back();
    EXPECT_EQ(alert.messageText, "Add a URL to Listen Later");
    EXPECT_EQ(alert.informativeText, "Parlowen will fetch the page, extract the article, and queue it for listening.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Queue", "Cancel"}));
    // Escape maps to button 1, Cancel.
    EXPECT_EQ(alert.escapeButton, 1u);
    EXPECT_TRUE(alert.textField->editable);
    EXPECT_EQ(alert.textField->placeholder.rfind("https://", 0), 0u);
    EXPECT_EQ(alert.textField->name, "URL") << "the placeholder goes once there is text";
    EXPECT_EQ(alerts.shown().size(), cases.size());  // a cancel shows nothing more
}

TEST_F(IntakeTest, TheDialogRefusesWhatIsNotAWebLink) {
    // Empty, blank, scheme-less, ftp and mailto input are each answered with Queue (button 0);
    // each should produce the refusal alert and no URL.
    for (std::string typed : {"", "   ", "news.example/story", "ftp://files.example/a", "mailto:a@b.example"}) {
        alerts.typeNext(typed);
        alerts.answerNext(0);
        EXPECT_EQ(intake->promptForListenLaterURL(), std::nullopt) << typed;
        const auto& refusal = alerts.shown().back();
        EXPECT_EQ(refusal.messageText, "That doesn't look like a URL");
        EXPECT_EQ(refusal.informativeText,
                  "Paste a full http:// or https:// link to the article you want to listen to.");
        EXPECT_EQ(refusal.buttons, std::vector<std::string>{"OK"});
    }
    // Surrounding whitespace is trimmed before the typed text is parsed.
    alerts.typeNext("  https://news.example/story\n");
    EXPECT_EQ(intake->promptForListenLaterURL(), Url::parse("https://news.example/story"));
}

TEST_F(IntakeTest, CancelOrEscapeQueuesNothing) {
    // 1 is Cancel and -1 is the escape answer; neither should reach the cleaner.
    for (int answer : {1, -1}) {
        alerts.typeNext("https://news.example/story");
        alerts.answerNext(answer);
        intake->addURLToListenLater();
        main.advanceUntilIdle();
    }
    EXPECT_EQ(alerts.shown().size(), 2u);
    EXPECT_TRUE(cleaner.calls.empty());
    EXPECT_TRUE(queue.items().empty());
}

TEST_F(IntakeTest, AnEnteredArticleIsQueuedAndRenderedWithoutAHeroTaskWhenItHasNoImage) {
    useEngine(ReadAloudEngineKind::kokoro, "af_heart");
    cleaner.articles["https://news.example/story"] = {.title = "A Story", .textContent = "Once upon a time.",
                                                      .siteName = "News"};
    alerts.typeNext("https://news.example/story");
    intake->addURLToListenLater();  // returns before the cleaning
    EXPECT_TRUE(queue.items().empty());
    // Runs the two-second clean and then the one-second render.
    main.advanceUntilIdle();

    ASSERT_EQ(queue.items().size(), 1u);
    const QueueItem item = queue.items()[0];
    EXPECT_EQ(item.text, "Once upon a time.");
    EXPECT_EQ(item.title, "A Story");
    EXPECT_EQ(item.sourceApp, "News");
    EXPECT_EQ(item.sourceURL, Url::parse("https://news.example/story"));
    EXPECT_EQ(item.voiceEngine, "kokoro");
    EXPECT_EQ(item.voiceID, "af_heart");
    EXPECT_EQ(item.heroImageURL, std::nullopt);
    EXPECT_EQ(item.state, QueueItem::State::ready);
    // The article has no image, so no hero request reaches the server.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(announcements(), std::vector<std::string>{"A Story ready to listen."});
    EXPECT_TRUE(logs->contains("listen-later URL queued: "));
    // "Once upon a time." is 17 characters; the hero source is logged only as `<private>`.
    EXPECT_TRUE(logs->contains(" chars=17 hero-src=<private>"));
}

TEST_F(IntakeTest, AnEnteredArticleGetsItsHeroImageBesideTheRender) {
    server.route("GET", "/hero.png", testsupport::LoopbackReply{.headers = {{"Content-Type", "image/png"}},
                                                                .body = "\x89PNG fake"});
    cleaner.articles["https://news.example/story"] = {
        .title = "A Story", .textContent = "Text.", .heroImageURL = Url::parse(server.url("/hero.png"))};
    // `run` finishes the virtual-time work, but the hero download is real HTTP, so the next line
    // polls until the stored item gains its image.
    run(intake->queueArticle(*Url::parse("https://news.example/story")));
    ASSERT_TRUE(main.runUntil([&] { return !queue.items().empty() && queue.items()[0].heroImageURL; }));
    const QueueItem item = queue.items()[0];
    // The image is saved in the cache under the item's id with "png", the extension named by the
    // reply's content type.
    EXPECT_EQ(item.heroImageURL, cache.heroImageURL(item.id, "png"));
    EXPECT_EQ(server.requests()[0].header("Accept"), "image/*,*/*;q=0.8");
}

// The cleaner knows no article for this URL, so it fails with noContent.
TEST_F(IntakeTest, ACleanFailureOnAnEnteredURLShowsTheAlertAndQueuesNothing) {
    run(intake->queueArticle(*Url::parse("https://news.example/gone")));
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "Couldn't queue that article");
    EXPECT_EQ(alerts.shown()[0].informativeText, CleanError::noContent().errorDescription());
    EXPECT_TRUE(queue.items().empty());
    EXPECT_TRUE(announcer.announcements().empty());
}

// ---- pending records ----

TEST_F(IntakeTest, APendingRecordWithTextOrWithoutSourceRendersAsPulledWithItsOwnEngine) {
    useEngine(ReadAloudEngineKind::kokoro, "af_heart");
    // This record has text, so the clean is skipped even though it has a source URL.
    const QueueItem withText = pulled("Text the share sheet kept.", "https://news.example/a");
    // No text and no source: nothing to clean, so it is rendered as it arrived.
    const QueueItem bare = pulled("", std::nullopt, "appleSpeech", "com.apple.voice.y");
    run(intake->processPendingItem(withText));
    run(intake->processPendingItem(bare));

    EXPECT_TRUE(cleaner.calls.empty());
    ASSERT_EQ(renderer.rendered.size(), 2u);
    // A record that already has text keeps its own engine, even when it is empty.
    EXPECT_EQ(renderer.rendered[0].voiceEngine, "");  // its own, even empty
    EXPECT_EQ(renderer.rendered[1].voiceEngine, "appleSpeech");
    QueueItem expected = withText;
    expected.state = QueueItem::State::rendering;
    // The only change from the pulled record is the state, `rendering`.
    EXPECT_EQ(renderer.rendered[0], expected);
    EXPECT_EQ(item(bare.id)->state, QueueItem::State::ready);
    EXPECT_TRUE(logs->contains("ingested + rendering pendingRender item " + withText.id.uuidString() +
                               " (text already populated)"));
    // The in-flight set empties once each item has been handed to its render.
    EXPECT_TRUE(intake->pendingRenderInFlight().empty());
}

TEST_F(IntakeTest, ACleanedPendingRecordTakesTheArticleAndTheCurrentEngineWhenItHasNone) {
    useEngine(ReadAloudEngineKind::kokoro, "af_heart");
    cleaner.articles["https://news.example/a"] = {.title = "Cleaned", .textContent = "Article text."};
    cleaner.articles["https://news.example/b"] = {.title = "B", .textContent = "B text.", .siteName = "B Site"};
    // Empty text with a source means a clean; the record names no engine, so it takes the current
    // one.
    const QueueItem fromShare = pulled("", "https://news.example/a");
    const QueueItem withEngine = pulled("", "https://news.example/b", "appleSpeech", "com.apple.voice.z");
    run(intake->processPendingItem(fromShare));
    run(intake->processPendingItem(withEngine));

    ASSERT_EQ(renderer.rendered.size(), 2u);
    const QueueItem& a = renderer.rendered[0];
    EXPECT_EQ(a.id, fromShare.id);
    // The pulled record's id and `createdAt` survive the clean.
    EXPECT_EQ(a.createdAt, kPulledAt);
    EXPECT_EQ(a.text, "Article text.");
    EXPECT_EQ(a.title, "Cleaned");
    EXPECT_EQ(a.sourceApp, "Share sheet");  // the article names no site
    // The empty engine is replaced with the current engine, kokoro, and its voice.
    EXPECT_EQ(a.voiceEngine, "kokoro");
    EXPECT_EQ(a.voiceID, "af_heart");
    EXPECT_EQ(a.heroImageURL, std::nullopt);
    EXPECT_EQ(a.state, QueueItem::State::rendering);
    const QueueItem& b = renderer.rendered[1];
    EXPECT_EQ(b.sourceApp, "B Site");
    // A record that names an engine keeps it and its voice even after a clean.
    EXPECT_EQ(b.voiceEngine, "appleSpeech");
    EXPECT_EQ(b.voiceID, "com.apple.voice.z");
    EXPECT_TRUE(logs->contains("ingested + rendering pendingRender item " + fromShare.id.uuidString() + " src="));
}

TEST_F(IntakeTest, APendingRecordWhoseCleanFailsEntersInErrorQuietly) {
    struct Case {
        std::string title, source, expectedTitle;
    };
    for (const auto& c : std::vector<Case>{{"Kept title", "https://gone.example/x", "Kept title"},
                                           {"", "https://gone.example/x", "gone.example"}}) {
        QueueItem record = pulled("", c.source, "kokoro", "v");
        record.title = c.title;
        run(intake->processPendingItem(record));
        const auto stored = item(record.id);
        ASSERT_TRUE(stored);
        // A failed clean stores the record in `error` with the clean's description, without an
        // alert or an announcement.
        EXPECT_EQ(stored->state, QueueItem::State::error);
        EXPECT_EQ(stored->title, c.expectedTitle);
        EXPECT_EQ(stored->text, "");
        EXPECT_EQ(stored->renderError, CleanError::noContent().errorDescription());
        EXPECT_EQ(stored->voiceEngine, "kokoro");
        EXPECT_EQ(stored->createdAt, kPulledAt);
        EXPECT_TRUE(logs->contains("pendingRender clean failed for " + record.id.uuidString(),
                                   platform::LogLevel::error));
    }
    EXPECT_TRUE(renderer.rendered.empty());
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_TRUE(announcer.announcements().empty());
}

TEST_F(IntakeTest, TheSameIdHandedOverDuringItsCleanIsProcessedOnce) {
    cleaner.articles["https://news.example/a"] = {.title = "A", .textContent = "Text."};
    const QueueItem record = pulled("", "https://news.example/a");
    // The clean takes two virtual seconds; after one second the id is still cleaning and in the
    // in-flight set.
    auto first = platform::spawn(main, intake->processPendingItem(record));
    main.advance(1s);  // cleaning
    EXPECT_TRUE(intake->pendingRenderInFlight().contains(record.id));
    // A second hand-over of the same id finishes at once, without starting another clean.
    auto second = platform::spawn(main, intake->processPendingItem(record));
    main.runUntilIdle();
    EXPECT_TRUE(second.done());

    main.advance(1s);  // the clean ends: ingested, the render starts
    EXPECT_TRUE(first.done());
    EXPECT_EQ(item(record.id)->state, QueueItem::State::rendering);
    // The id leaves the in-flight set when the item is ingested, before its render ends.
    EXPECT_TRUE(intake->pendingRenderInFlight().empty());  // before the render ends
    main.advanceUntilIdle();
    EXPECT_EQ(cleaner.calls.size(), 1u);
    EXPECT_EQ(renderer.rendered.size(), 1u);
    EXPECT_EQ(item(record.id)->state, QueueItem::State::ready);
}

TEST_F(IntakeTest, APendingIdAlreadyQueuedIsNotRenderedAgain) {
    // Stored as `ready` in the queue before the intake sees it.
    QueueItem queued = pulled("Already here.", std::nullopt, "kokoro");
    queued.state = QueueItem::State::ready;
    ASSERT_TRUE(queue.ingest(queued));
    // A record with a new id is rendered, which makes the count 1.
    run(intake->processPendingItem(pulled("Other text.", std::nullopt)));  // a different id renders
    QueueItem again = queued;
    again.text = "New text.";
    // Same id with different text: the pending record is skipped, and the stored item stays
    // exactly as it was.
    run(intake->processPendingItem(again));
    EXPECT_EQ(renderer.rendered.size(), 1u);
    EXPECT_EQ(*item(queued.id), queued);
}

// ---- re-render offers ----

TEST_F(IntakeTest, AReRenderOfferReplacesTheRecordWithTheCurrentEngine) {
    useEngine(ReadAloudEngineKind::kokoro, "af_heart");
    // A rendered record with audio, a hero image and playback progress, offered for a re-render
    // with the current engine.
    QueueItem old = pulled("Old words.", "https://news.example/a", "appleSpeech", "com.apple.voice.q");
    old.state = QueueItem::State::ready;
    old.heroImageURL = cache.heroImageURL(old.id, "jpg");
    old.audioFileURL = cache.audioFileURL(old.id, "caf");
    old.durationSec = 30;
    old.playedThru = 12;
    old.completedAt = kNow;
    intake->offerRerender(old);

    ASSERT_EQ(queue.items().size(), 1u);
    // The replacement keeps id, text, title, sources, hero image and creation time, takes the
    // current engine and voice, and drops audio, duration, progress and completion.
    QueueItem expected = QueueItem::create({.id = old.id, .text = old.text, .title = old.title,
                                            .sourceApp = old.sourceApp, .sourceURL = old.sourceURL,
                                            .voiceEngine = "kokoro", .voiceID = "af_heart",
                                            .heroImageURL = old.heroImageURL, .state = QueueItem::State::rendering,
                                            .createdAt = old.createdAt});
    // The record is replaced synchronously, before the render runs.
    EXPECT_EQ(queue.items()[0], expected);
    main.advanceUntilIdle();
    ASSERT_EQ(renderer.rendered.size(), 1u);
    EXPECT_EQ(renderer.rendered[0], expected);
    EXPECT_TRUE(logs->contains("upgrading " + old.id.uuidString() + " from appleSpeech → kokoro"));
}

TEST_F(IntakeTest, ARefusedReRenderStartsNoRender) {
    // The queue already holds this id, so the offer is refused: no render starts and the stored
    // item is unchanged.
    QueueItem queued = pulled("Queued words.", std::nullopt, "appleSpeech");
    queued.state = QueueItem::State::ready;
    queued.audioFileURL = cache.audioFileURL(queued.id, "caf");
    ASSERT_TRUE(queue.ingest(queued));
    useEngine(ReadAloudEngineKind::kokoro, "af_heart");
    intake->offerRerender(queued);
    main.advanceUntilIdle();
    EXPECT_TRUE(renderer.rendered.empty());
    EXPECT_EQ(*item(queued.id), queued);
}

// ---- renders ----

TEST_F(IntakeTest, AFailedRenderRecordsTheErrorAndAnnouncesIt) {
    const auto error = toError(ListenLaterRendererError::synthesisFailed("no voice"));
    // Any item whose text is "Broken." fails to render with this error.
    renderer.failures["Broken."] = error;
    QueueItem record = pulled("Broken.", std::nullopt, "appleSpeech");
    record.title = "Broken Title";
    run(intake->processPendingItem(record));
    EXPECT_EQ(item(record.id)->state, QueueItem::State::error);
    EXPECT_EQ(item(record.id)->renderError, "Synthesis failed: no voice");
    // A failure is announced as "Couldn't render <title>. <description>".
    EXPECT_EQ(announcements(), std::vector<std::string>{"Couldn't render Broken Title. Synthesis failed: no voice"});
}

TEST_F(IntakeTest, AnItemDeletedOrReplacedDuringItsRenderIsAnnouncedWithItsTitleAtTheStart) {
    // The offer inserts the record as `rendering` and starts its one-second render; halfway
    // through, the record is removed.
    QueueItem record = pulled("Words.", std::nullopt);
    record.title = "At the start";
    intake->offerRerender(record);
    main.advance(500ms);
    queue.remove(record.id);
    main.advanceUntilIdle();
    // Removing the item mid-render leaves nothing to update; the announcement is still made with
    // the title the item had when its render started.
    EXPECT_TRUE(queue.items().empty());  // the store finds nothing to change

    QueueItem second = pulled("More words.", std::nullopt);
    second.title = "First title";
    intake->offerRerender(second);
    main.advance(500ms);
    queue.remove(second.id);
    // Re-ingested mid-render under a new title: the render result still lands on the item (it
    // becomes `ready`), but the announcement uses the title from the start, "First title".
    QueueItem renamed = second;
    renamed.title = "Renamed";
    renamed.state = QueueItem::State::rendering;
    ASSERT_TRUE(queue.ingest(renamed));
    main.advanceUntilIdle();
    EXPECT_EQ(item(second.id)->state, QueueItem::State::ready);
    EXPECT_EQ(announcements(),
              (std::vector<std::string>{"At the start ready to listen.", "First title ready to listen."}));
}

// ---- quitting during a render, and the next start ----

TEST_F(IntakeTest, AStoppedRenderChangesNothingAndItsItemRendersAgainAtTheNextStart) {
    QueueItem record = pulled("Cut short.", std::nullopt, "appleSpeech");
    intake->offerRerender(record);
    // Halfway through the render's one-second sleep.
    main.advance(500ms);
    ASSERT_TRUE(intake->rendersRunning());

    // Cancelling makes the fake render end at once with the cancellation, leaving its item
    // untouched.
    intake->stopRenders();
    main.advanceUntilIdle();
    EXPECT_FALSE(intake->rendersRunning());
    EXPECT_EQ(item(record.id)->state, QueueItem::State::rendering);
    EXPECT_EQ(item(record.id)->renderError, std::nullopt);
    EXPECT_EQ(item(record.id)->audioFileURL, std::nullopt);
    EXPECT_TRUE(announcements().empty()) << "a quit is no failure to announce";
    EXPECT_TRUE(logs->contains("render stopped: " + record.id.uuidString()));
    // Nothing new starts while the program quits: it waits for the next start too.
    QueueItem late = pulled("Arrived while quitting.", std::nullopt, "appleSpeech");
    intake->offerRerender(late);
    main.advanceUntilIdle();
    EXPECT_EQ(renderer.rendered.size(), 1u);
    EXPECT_EQ(item(late.id)->state, QueueItem::State::rendering);

    // A fresh intake against the same queue acts as the next start: both items left `rendering`
    // have no render behind them.
    intake = make();
    EXPECT_EQ(intake->resumeInterruptedRenders(), 2u);
    main.advanceUntilIdle();
    EXPECT_EQ(item(record.id)->state, QueueItem::State::ready);
    EXPECT_EQ(item(late.id)->state, QueueItem::State::ready);
    // One stopped render plus the two resumed ones.
    EXPECT_EQ(renderer.rendered.size(), 3u);
    EXPECT_EQ(announcements(), std::vector<std::string>(2, "Pulled title ready to listen."));
}

// Only items left `rendering` with no render behind them: each once, and
// none in another state.
TEST_F(IntakeTest, ItemsLeftRenderingRenderAgainOnceAndOthersAreLeftAlone) {
    // One record in each state, all ingested straight into the queue.
    std::map<QueueItem::State, QueueItem> byState;
    for (auto state : {QueueItem::State::rendering, QueueItem::State::ready, QueueItem::State::error,
                       QueueItem::State::pendingRender, QueueItem::State::archived}) {
        // Putting the state name in the text gives each record distinct text.
        QueueItem record = pulled("Words in " + std::string(rawValue(state)) + ".", std::nullopt, "appleSpeech");
        record.state = state;
        ASSERT_TRUE(queue.ingest(record));
        byState.emplace(state, record);
    }
    const QueueItem& stuck = byState.at(QueueItem::State::rendering);

    // Only the `rendering` record starts; calling again finds its render of this run under way and
    // starts nothing.
    EXPECT_EQ(intake->resumeInterruptedRenders(), 1u);
    EXPECT_EQ(intake->resumeInterruptedRenders(), 0u) << "its render runs already";
    EXPECT_TRUE(logs->contains("render resumed: " + stuck.id.uuidString()));
    main.advanceUntilIdle();
    ASSERT_EQ(renderer.rendered.size(), 1u);
    EXPECT_EQ(renderer.rendered[0].id, stuck.id);
    EXPECT_EQ(item(stuck.id)->state, QueueItem::State::ready);
    for (const auto& [state, record] : byState) {
        if (state != QueueItem::State::rendering) {
            EXPECT_EQ(*item(record.id), record) << rawValue(state);
        }
    }
    // Once its render has ended, the item is `ready`, so there is nothing left to resume.
    EXPECT_EQ(intake->resumeInterruptedRenders(), 0u);
}

// ---- hero images ----

class HeroImageTest : public IntakeTest {
protected:
    // Hero downloads are real HTTP to the loopback server, so this polls for up to 20 s instead of
    // draining virtual time.
    std::optional<Url> download(const std::string& path, const Uuid& id) {
        auto h = platform::spawn(main, intake->downloadHeroImage(Url::parse(server.url(path)), id));
        EXPECT_TRUE(main.runUntil([&] { return h.done(); }, 20s));
        return h.value();
    }
    // Counts every entry in the cache directory, so a failed download that left a file behind
    // would show.
    std::size_t filesInCache() const {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(cache.directory())) ++n;
        return n;
    }
};

TEST_F(HeroImageTest, TheContentTypeNamesTheExtension) {
    // The type is matched without regard to case; a missing or unknown content type still saves,
    // as "jpg".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"image/png", "png"}, {"image/webp", "webp"}, {"IMAGE/GIF", "gif"}, {"image/jpeg", "jpg"},
        {std::nullopt, "jpg"}, {"application/octet-stream", "jpg"}};
    int n = 0;
    for (const auto& [type, extension] : cases) {
        testsupport::LoopbackReply reply{.body = "image bytes"};
        if (type) reply.headers = {{"Content-Type", *type}};
        // Each case gets its own path on the server.
        const std::string path = "/img" + std::to_string(n++);
        server.route("GET", path, reply);
        const Uuid id = Uuid::random();
        auto file = download(path, id);
        ASSERT_TRUE(file) << extension;
        // The file is named "<uuid>-hero.<extension>" directly inside the cache directory, and
        // holds the reply body exactly.
        EXPECT_EQ(file->lastPathComponent(), id.uuidString() + "-hero." + extension);
        EXPECT_EQ(file->filePath().parent_path(), cache.directory());
        EXPECT_EQ(platform::toString(*platform::readFile(file->filePath())), "image bytes");
    }
    // The helper itself returns none for a missing type; the "jpg" above comes from the download
    // path.
    EXPECT_EQ(ListenLaterIntake::heroImageExtension(std::nullopt), std::nullopt);
}

TEST_F(HeroImageTest, NoImageForAnErrorAnEmptyBodyNoURLOrMoreThanTenMegabytes) {
    server.route("GET", "/missing", testsupport::LoopbackReply::text(404, "not here"));
    server.route("GET", "/empty", testsupport::LoopbackReply{.headers = {{"Content-Type", "image/png"}}});
    // One byte over the 10 MiB limit.
    server.route("GET", "/huge", testsupport::LoopbackReply{.headers = {{"Content-Type", "image/png"}},
                                                            .body = std::string(10 * 1024 * 1024 + 1, 'x')});
    // Exactly at the limit, which should be accepted.
    server.route("GET", "/limit", testsupport::LoopbackReply{.headers = {{"Content-Type", "image/png"}},
                                                             .body = std::string(10 * 1024 * 1024, 'x')});
    for (const char* path : {"/missing", "/empty", "/huge"}) EXPECT_EQ(download(path, Uuid::random()), std::nullopt) << path;
    // None of the refused downloads leaves a file behind.
    EXPECT_EQ(filesInCache(), 0u);
    // No URL means no request, so draining the executor is enough.
    auto none = platform::spawn(main, intake->downloadHeroImage(std::nullopt, Uuid::random()));
    main.runUntilIdle();
    EXPECT_EQ(none.value(), std::nullopt);
    // The limit is inclusive: a body of exactly 10 MiB is kept.
    EXPECT_TRUE(download("/limit", Uuid::random()));
    EXPECT_EQ(filesInCache(), 1u);
}

// ---- share links ----

QueueItem rendered(QueueService& queue, const ListenLaterCache& cache, std::string title) {
    // Ready, with an audio URL, so the fake upload succeeds for it.
    QueueItem item = QueueItem::create({.id = Uuid::random(), .text = "t", .title = std::move(title),
                                        .voiceEngine = "appleSpeech", .state = QueueItem::State::ready});
    item.audioFileURL = cache.audioFileURL(item.id, "caf");
    EXPECT_TRUE(queue.ingest(item));
    return item;
}

TEST_F(IntakeTest, TheObserverIsRegisteredOnceAndARequestGivesOneUploadAndOneOutcome) {
    const QueueItem item = rendered(queue, cache, "Shared Story");
    intake->registerShareObserver();
    // A second registration must not add a second subscriber, or one request would upload twice.
    intake->registerShareObserver();  // the window opened twice
    EXPECT_EQ(shareRequests.subscriberCount(), 1u);
    shareRequests.send(item.id);
    // The request is handled in a task on main, so nothing happens until that executor runs.
    EXPECT_TRUE(share.uploads.empty());  // a main-thread task does it
    // Running without advancing time shows the panel; the one-second upload is still pending.
    main.runUntilIdle();
    EXPECT_EQ(panels.shows, 1);
    main.advanceUntilIdle();

    ASSERT_EQ(share.uploads.size(), 1u);
    EXPECT_EQ(share.uploads[0], item);
    EXPECT_EQ(panels.closes, 1);
    ASSERT_EQ(alerts.shown().size(), 1u);
    const auto& ready = alerts.shown()[0];
    EXPECT_EQ(ready.messageText, "Share link ready");
    EXPECT_EQ(ready.informativeText,
              "Anyone with this link can listen to Shared Story in their browser. Personal-use only — Parlowen "
              "doesn't host or index the content.");
    EXPECT_EQ(ready.buttons, (std::vector<std::string>{"Copy link", "Open in browser", "Done"}));
    // Escape maps to Done, the third button.
    EXPECT_EQ(ready.escapeButton, 2u);
    ASSERT_TRUE(ready.textField);
    EXPECT_FALSE(ready.textField->editable);
    // The link is shown in a read-only field.
    EXPECT_EQ(ready.textField->text, "https://share.example/s/" + item.id.uuidString());
}

TEST_F(IntakeTest, AnUnknownIdShowsNothing) {
    intake->registerShareObserver();
    // An id the queue does not hold builds no panel and uploads nothing.
    shareRequests.send(Uuid::random());
    main.advanceUntilIdle();
    EXPECT_EQ(panels.made, 0);
    EXPECT_TRUE(share.uploads.empty());
    EXPECT_TRUE(alerts.shown().empty());
}

TEST_F(IntakeTest, AnUnrenderedItemShowsThePanelThenTheFailure) {
    QueueItem item = pulled("t", std::nullopt);
    item.state = QueueItem::State::rendering;
    ASSERT_TRUE(queue.ingest(item));
    // The panel appears synchronously; the upload then fails with missingAudio, which closes the
    // panel and shows the failure alert.
    intake->shareQueueItem(item.id);
    EXPECT_TRUE(intake->sharePanelShown());
    main.advanceUntilIdle();
    EXPECT_FALSE(intake->sharePanelShown());
    EXPECT_EQ(panels.closes, 1);
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "Couldn't generate share link");
    EXPECT_EQ(alerts.shown()[0].informativeText,
              "This item doesn't have rendered audio yet. Wait for it to finish, then try again.");
}

TEST_F(IntakeTest, TwoUploadsShareOnePanelAndTheFirstToFinishClosesIt) {
    const QueueItem slow = rendered(queue, cache, "Slow");
    const QueueItem fast = rendered(queue, cache, "Fast");
    // Slow takes 5 s and fast 1 s; answering Done (button 2) keeps the ready alerts from copying
    // or opening anything.
    share.durations = {5s, 1s};
    alerts.setDefaultAnswer(2);
    intake->shareQueueItem(slow.id);
    // The second share reuses the panel that is already shown, so only one is made.
    intake->shareQueueItem(fast.id);
    EXPECT_EQ(panels.made, 1);
    // Fast finishes first, closes the shared panel and shows its alert while slow is still
    // uploading.
    main.advance(1s);
    EXPECT_FALSE(intake->sharePanelShown());
    EXPECT_EQ(panels.closes, 1);
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_NE(alerts.shown()[0].informativeText.find("Fast"), std::string::npos);
    // Slow finishes and shows its own alert; the panel is already gone, so there is no second
    // close.
    main.advance(4s);
    EXPECT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(panels.closes, 1);
    EXPECT_EQ(panels.made, 1);
}

TEST_F(IntakeTest, CopyLinkLeavesOnePlainTextItemAndOpenGoesToTheBrowser) {
    const QueueItem item = rendered(queue, cache, "T");
    const std::string link = "https://share.example/s/" + item.id.uuidString();
    // Two items, one HTML and one plain text, so the test can check that copying replaces them
    // all.
    pasteboard.writeObjects({platform::PasteboardItem{{{"public.html", platform::toBytes("<b>old</b>")}}},
                             platform::PasteboardItem{{{"public.utf8-plain-text", platform::toBytes("old")}}}});
    alerts.answerNext(0);
    run(intake->performShare(item));
    // Copy leaves one item holding only plain text: the link.
    ASSERT_EQ(pasteboard.itemCount(), 1u);
    EXPECT_EQ(pasteboard.types(0), std::vector<std::string>{"public.utf8-plain-text"});
    EXPECT_EQ(pasteboard.string(), link);
    EXPECT_TRUE(workspace.openedURLs().empty());

    // Button 1 opens the link in the browser.
    alerts.answerNext(1);
    run(intake->performShare(item));
    EXPECT_EQ(workspace.openedURLs(), std::vector<std::string>{link});
    // Button 2, Done, neither opens nor copies anything: the opened count stays at 1 and the
    // pasteboard still holds the link.
    alerts.answerNext(2);
    run(intake->performShare(item));
    EXPECT_EQ(workspace.openedURLs().size(), 1u);
    EXPECT_EQ(pasteboard.string(), link);
}

}  // namespace
}  // namespace parlowen
