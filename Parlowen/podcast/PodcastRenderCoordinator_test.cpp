/*
 * Tests drive the coordinator with two manual executors, virtual time, a scripted model client, a
 * fake renderer that writes no audio, a temporary store file and a fake notification centre.
 * `settle` runs a request to its end, while `startRendering` stops it inside the renderer's delay
 * so that tests can act mid-request. The tests cover success, each failure message, restoring an
 * earlier ready podcast and its position, cancellation, refusing a second request and the script
 * layout.
 */
#include "Parlowen/podcast/PodcastRenderCoordinator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Parlowen/notepad/ModelChoice.h"
#include "Parlowen/podcast/testing/PodcastFixture.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "Parlowen/services/KeychainStore.h"
#include "platform/keychain/SecretStore.h"
#include "platform/languagemodel/testing/FakeLanguageModel.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/notifications/testing/FakeNotificationCenter.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::Task;
using platform::Uuid;
using State = PodcastRender::State;

// A script model that answers from a list and records what it was asked.
class ScriptedClient final : public RefinementClient {
public:
    // Each call returns the reply at the shared counter's index and then bumps it. `calls` points
    // at the fixture's `modelCalls` so calls are counted across clients, and `.at` throws once
    // calls outnumber replies.
    explicit ScriptedClient(std::vector<Result<std::string>> replies, int* calls) : replies_(std::move(replies)), calls_(calls) {}
    Task<Result<std::string>> refine(std::string text, std::string systemPrompt, double timeout) override {
        return answer(this, std::move(text), std::move(systemPrompt), timeout);
    }
    std::string displayName() const override { return "Scripted"; }
    bool isOnDevice() const override { return false; }

    // Static, so the last request is recorded whichever client instance answered it.
    static inline std::string lastText, lastSystemPrompt;
    static inline double lastTimeout = 0;

private:
    static Task<Result<std::string>> answer(ScriptedClient* self, std::string text, std::string sys, double timeout) {
        lastText = std::move(text);
        lastSystemPrompt = std::move(sys);
        lastTimeout = timeout;
        co_return self->replies_.at((*self->calls_)++);
    }
    std::vector<Result<std::string>> replies_;
    int* calls_;
};

// Takes `delay` of virtual time, records what the store said meanwhile, then
// answers with `result`.
class FakePodcastRenderer final : public PodcastRenderer {
public:
    FakePodcastRenderer(PodcastRenderStore& store, ListenLaterCache cache) : store_(store), cache_(std::move(cache)) {}

    Task<Result<ListenLaterRenderResult>> render(PodcastDialogue dialogue, std::string a, std::string b,
                                                 Uuid itemID) override {
        return run(this, std::move(dialogue), std::move(a), std::move(b), itemID);
    }

    std::optional<platform::Error> failure;
    double duration = 31.5;
    platform::Duration delay = 0ms;
    int calls = 0;
    std::vector<PodcastDialogue> dialogues;
    std::vector<std::pair<std::string, std::string>> voices;
    std::optional<State> stateWhenCalled;

private:
    static Task<Result<ListenLaterRenderResult>> run(FakePodcastRenderer* self, PodcastDialogue dialogue,
                                                     std::string a, std::string b, Uuid itemID) {
        ++self->calls;
        self->dialogues.push_back(std::move(dialogue));
        self->voices.emplace_back(std::move(a), std::move(b));
        // Records the store's state as the renderer starts; the success test expects rendering,
        // which shows the record was updated before the call.
        if (auto r = self->store_.render(itemID)) self->stateWhenCalled = r->state;
        // Stopped while it works, it ends with the cancellation, as renderers do.
        if (self->delay > 0ms)
            if (auto slept = co_await platform::sleepFor(self->delay); !slept) co_return platform::fail(slept.error());
        // The failure is returned only after the delay, so a failing render still holds the record
        // in rendering for the whole delay.
        if (self->failure) co_return platform::fail(*self->failure);
        // Points at the same podcast file path the tests write "earlier audio" to; this fake
        // itself writes no file.
        co_return ListenLaterRenderResult{self->cache_.podcastAudioFileURL(itemID), self->duration};
    }
    PodcastRenderStore& store_;
    ListenLaterCache cache_;
};

// Three turns with blank lines between, laid out as `formatScript` lays them out, so the stored
// script text equals this string.
const char* kScript = "NELL: Today: salmon.\n\nQUON: Wait, why salmon?\n\nNELL: They swim upstream.";

struct CoordinatorFixture : ::testing::Test {
    testsupport::TempDir dir;
    platform::ManualExecutor main;
    platform::ManualExecutor worker;
    // Time moves only when a test calls `advance`, so `renderedAt` can be compared exactly.
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(790'000'000)};
    RenderProgressStore progress{main};
    PodcastRenderStore store{main, clock, dir / "podcast-renders.json"};
    ListenLaterCache cache{dir / "caches"};
    // Removing a queue item also removes its podcast record from the store.
    QueueService queue{{main, clock, progress, cache, [this](const Uuid& id) { store.remove(id); }},
                       dir / "listen-later-queue.json"};
    platform::FakeNotificationCenter center{platform::NotificationAuthorizationStatus::authorized};
    MacUserNotifier notifier{center};
    FakePodcastRenderer renderer{store, cache};
    // Each client gets its own copy of these replies; tests reassign the vector and reset
    // `modelCalls` before the next request.
    std::vector<Result<std::string>> replies{std::string(kScript)};
    int modelCalls = 0;
    int clientsMade = 0;
    std::vector<std::string> toasts;

    // Returns no client for on-device models, as an unavailable model would, and counts every
    // attempt.
    std::unique_ptr<RefinementClient> makeClient(CleanUpModel model) {
        ++clientsMade;
        if (isOnDevice(model)) return nullptr;
        return std::make_unique<ScriptedClient>(replies, &modelCalls);
    }
    // By default this uses the fixture's factory; every toast is collected into `toasts`.
    std::unique_ptr<PodcastRenderCoordinator> coordinator(
        std::function<std::unique_ptr<RefinementClient>(CleanUpModel)> make = {}) {
        if (!make) make = [this](CleanUpModel m) { return makeClient(m); };
        const auto& hosts = PodcastHost::defaultHosts();
        return std::make_unique<PodcastRenderCoordinator>(
            store, queue, PodcastScriptGenerator(hosts.first, hosts.second), renderer,
            PodcastRenderCoordinator::Services{main, worker, clock, notifier, std::move(make),
                                               [this](const std::string& m) { toasts.push_back(m); }});
    }
    // Marks the item's audio ready, then returns the queue's stored copy from `front()`; the tests
    // rely on the item just added being first.
    QueueItem addItem(std::string text, std::string title = "Salmon Runs") {
        auto item = queue.add({.text = std::move(text), .title = std::move(title), .voiceEngine = "appleSpeech",
                               .voiceID = "en"});
        queue.markAudioReady(item.id, cache.audioFileURL(item.id, "caf"), 60);
        return queue.items().front();
    }
    // Runs both executors until nothing is left to do (virtual time moves on demand).
    void settle(platform::JoinHandle<void>& handle) {
        // Runs both executors until both are idle and moves virtual time 1 s only then, so a 60 s
        // renderer delay ends after about 60 rounds. The 1000-round bound stops a stuck request
        // from hanging the test.
        for (int i = 0; i < 1000 && !handle.done(); ++i) {
            main.runUntilIdle();
            worker.runUntilIdle();
            if (!handle.done() && main.readyJobs() == 0 && worker.readyJobs() == 0) main.advance(1s);
        }
        ASSERT_TRUE(handle.done());
    }
    // The default model is not on-device, so the fixture's factory returns a scripted client; the
    // voices are always Puck and Charon.
    void run(PodcastRenderCoordinator& c, Uuid id, CleanUpModel model = CleanUpModel::sonnet46) {
        auto handle = platform::spawn(main, c.render(id, "Puck", "Charon", model));
        settle(handle);
    }
    // An item whose ready podcast (its file there, played to 12 s) is being
    // made again: the new request is held in its minute-long render.
    struct Remake {
        QueueItem item;
        PodcastRender earlier;
        std::unique_ptr<PodcastRenderCoordinator> coordinator;
        platform::JoinHandle<void> running;
    };
    // The first request leaves a ready record. The test writes its audio file itself, since the
    // fake renderer does not, and plays it to 12 s before taking the snapshot. It then resets
    // replies and the counter and starts a second request that waits in a 60 s render.
    Remake remakeWhileRendering() {
        Remake remake{.item = addItem("Salmon.")};
        run(*coordinator(), remake.item.id);
        EXPECT_TRUE(platform::writeFileAtomically(cache.podcastAudioFileURL(remake.item.id).filePath(), "earlier audio"));
        store.updatePlayedThru(remake.item.id, 12);
        remake.earlier = *store.render(remake.item.id);
        replies = {std::string(kScript)};
        modelCalls = 0;
        renderer.delay = 60s;
        remake.coordinator = coordinator();
        remake.running = startRendering(*remake.coordinator, remake.item.id, "Kore", "Fenrir");
        return remake;
    }
    // Starts a request and runs it until its renderer is at work (give the renderer a delay).
    platform::JoinHandle<void> startRendering(PodcastRenderCoordinator& c, Uuid id, std::string hostA,
                                              std::string hostB) {
        // Ten rounds without moving time, so a renderer delay never expires and the request stays
        // in rendering.
        auto handle = platform::spawn(main, c.render(id, std::move(hostA), std::move(hostB), CleanUpModel::sonnet46));
        for (int i = 0; i < 10; ++i) {
            main.runUntilIdle();
            worker.runUntilIdle();
        }
        return handle;
    }
};

TEST_F(CoordinatorFixture, SuccessStoresScriptAudioAndNotifies) {
    platform::ScopedLogCapture log;
    // Surrounding spaces are trimmed before counting, so the log shows chars=30 and the model gets
    // the wrapped trimmed text.
    auto item = addItem("  Salmon swim upstream to spawn.  ");
    auto c = coordinator();
    run(*c, item.id);

    auto record = store.render(item.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, State::ready);
    EXPECT_EQ(record->scriptText, "NELL: Today: salmon.\n\nQUON: Wait, why salmon?\n\nNELL: They swim upstream.");
    EXPECT_EQ(record->audioURL, cache.podcastAudioFileURL(item.id));
    EXPECT_EQ(record->durationSec, 31.5);
    EXPECT_EQ(record->renderedAt, clock.now());
    EXPECT_EQ(record->hostAVoiceID, "Puck");
    EXPECT_EQ(record->hostBVoiceID, "Charon");
    EXPECT_EQ(record->error, std::nullopt);
    EXPECT_EQ(record->playedThru, 0);
    EXPECT_EQ(renderer.stateWhenCalled, State::rendering);
    EXPECT_EQ(renderer.voices.at(0), (std::pair<std::string, std::string>{"Puck", "Charon"}));
    EXPECT_EQ(ScriptedClient::lastText, PodcastScriptGenerator::wrapArticle("Salmon swim upstream to spawn."));
    EXPECT_EQ(ScriptedClient::lastSystemPrompt, c->scriptGenerator.systemPrompt());
    // The model call receives kScriptTimeout.
    EXPECT_EQ(ScriptedClient::lastTimeout, 180);

    ASSERT_EQ(center.added().size(), 1u);
    EXPECT_EQ(center.added()[0].content.title, "Podcast ready");
    EXPECT_EQ(center.added()[0].content.body, "Salmon Runs");
    // The queue item is untouched.
    EXPECT_EQ(queue.items().front(), item);

    const auto id = item.id.uuidString();
    // Exactly three info lines are logged for a successful request: begin, done with the turn
    // count, and ready with the duration.
    EXPECT_EQ(podcasttest::messagesOf(log, "podcast-coordinator"),
              (std::vector<std::string>{"script gen begin: " + id + " model=claude-sonnet-4-6 chars=30",
                                        "script gen done: " + id + " turns=3",
                                        "podcast ready: " + id + " duration=31.500000s"}));
}

// The second run builds a fresh record, so the position played to 20 s is reset to 0 and
// renderedAt takes the clock advanced by 60 s.
TEST_F(CoordinatorFixture, ASecondSuccessReplacesThePodcastAndResetsThePosition) {
    auto item = addItem("Salmon.");
    run(*coordinator(), item.id);
    store.updatePlayedThru(item.id, 20);
    replies = {std::string("QUON: Again?\n\nNELL: Again.")};
    modelCalls = 0;
    renderer.duration = 9;
    clock.advance(60);
    run(*coordinator(), item.id);
    auto record = store.render(item.id);
    EXPECT_EQ(record->state, State::ready);
    EXPECT_EQ(record->scriptText, "QUON: Again?\n\nNELL: Again.");
    EXPECT_EQ(record->durationSec, 9);
    EXPECT_EQ(record->playedThru, 0);
    EXPECT_EQ(record->renderedAt, clock.now());
}

TEST_F(CoordinatorFixture, EachFailureEndsInErrorWithItsMessage) {
    struct Case {
        const char* name;
        std::string text;
        bool deleteItem;
        CleanUpModel model;
        std::vector<Result<std::string>> replies;
        std::optional<platform::Error> renderFailure;
        std::string message;
        int modelCalls;
        bool keepsScript;
    };
    // Each case fails at a different step; the expected model call counts show where the request
    // stopped (0 before any client call).
    const std::vector<Case> cases = {
        {"deleted item", "Salmon.", true, CleanUpModel::sonnet46, {}, {}, "Queue item no longer exists", 0, false},
        {"blank text", " \n\t ", false, CleanUpModel::sonnet46, {}, {}, "Item has no article text to convert", 0, false},
        {"on-device model unavailable", "Salmon.", false, CleanUpModel::appleIntelligence, {}, {},
         "Selected script-generation model isn't available on this system", 0, false},
        {"no turns", "Salmon.", false, CleanUpModel::opus47, {std::string("Just prose.")}, {},
         "Script generation failed: Script LLM output had no recognizable speaker turns", 1, false},
        {"model error", "Salmon.", false, CleanUpModel::opus47,
         {platform::fail(platform::Error::make("claude", 1, "http", "HTTP 529: overloaded"))}, {},
         "Script generation failed: Script LLM error: HTTP 529: overloaded", 1, false},
        {"renderer failure", "Salmon.", false, CleanUpModel::sonnet46, {std::string(kScript)},
         toError(ListenLaterRendererError::engineUnavailable("Kokoro cannot start here")),
         "Audio render failed: Engine unavailable: Kokoro cannot start here", 1, true},
    };
    // The real factory: on Linux the system language model is never available.
    platform::FakeLanguageModel languageModel;
    // With the device marked not eligible, the real factory gives no client for the on-device
    // model.
    languageModel.setAvailability(platform::LanguageModelAvailability::deviceNotEligible);
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, main};
    platform::FakeHttpClient http;
    RefinementServices services{languageModel, keychain, http};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedLogCapture log;
        auto item = addItem(c.text);
        if (c.deleteItem) queue.remove(item.id);
        replies = c.replies;
        modelCalls = 0;
        renderer.failure = c.renderFailure;
        std::function<std::unique_ptr<RefinementClient>(CleanUpModel)> make;
        // Only the on-device case uses the real factory; the other cases keep the fixture's
        // scripted one.
        if (isOnDevice(c.model)) make = [&](CleanUpModel m) { return parlowen::makeClient(m, services); };
        run(*coordinator(std::move(make)), item.id, c.model);

        auto record = store.render(item.id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, State::error);
        EXPECT_EQ(record->error, c.message);
        EXPECT_EQ(record->hostAVoiceID, "Puck");
        // Only a renderer failure keeps a script, since the script is stored before rendering
        // starts.
        EXPECT_EQ(record->scriptText.has_value(), c.keepsScript);
        EXPECT_EQ(modelCalls, c.modelCalls);
        EXPECT_TRUE(log->contains("podcast failed: " + item.id.uuidString() + " " + c.message, platform::LogLevel::error));
        if (!c.deleteItem) {
            EXPECT_EQ(queue.items().front(), item);
        }
    }
    EXPECT_TRUE(center.added().empty());
    // No item here had a ready podcast before, so every failure stands in its record and nothing
    // is toasted.
    EXPECT_TRUE(toasts.empty()) << "the record tells a first failure";
}

// A request for an item that has a podcast fails, at any step: the earlier
// podcast, whose file the renderers keep, comes back as it was (playable,
// with its position), and the failure is told once as a toast rather than
// standing in the record. Without the file there is nothing to give back.
TEST_F(CoordinatorFixture, AFailedRequestGivesBackTheEarlierPodcastWhileItsFileIsThere) {
    struct Case {
        const char* name;
        CleanUpModel model;
        std::vector<Result<std::string>> replies;
        std::optional<platform::Error> renderFailure;
        std::string message;
    };
    const Case cases[] = {
        {"script model unavailable", CleanUpModel::appleIntelligence, {}, {},
         "Selected script-generation model isn't available on this system"},
        {"no turns", CleanUpModel::sonnet46, {std::string("Just prose.")}, {},
         "Script generation failed: Script LLM output had no recognizable speaker turns"},
        {"renderer failure", CleanUpModel::sonnet46, {std::string(kScript)},
         toError(ListenLaterRendererError::synthesisFailed("boom")), "Audio render failed: Synthesis failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = addItem("Salmon.");
        replies = {std::string(kScript)};
        modelCalls = 0;
        renderer.failure.reset();
        run(*coordinator(), item.id);
        // Without a file at the record's audio path, `failKeeping` would fall back to an error
        // record.
        ASSERT_TRUE(platform::writeFileAtomically(cache.podcastAudioFileURL(item.id).filePath(), "earlier audio"));
        store.updatePlayedThru(item.id, 12);
        const PodcastRender earlier = *store.render(item.id);
        ASSERT_EQ(earlier.state, State::ready);

        platform::ScopedLogCapture log;
        toasts.clear();
        replies = c.replies;
        modelCalls = 0;
        renderer.failure = c.renderFailure;
        // Moving the clock makes any newly written record differ from `earlier`, so the equality
        // check below shows the old record itself came back.
        clock.advance(60);
        run(*coordinator(), item.id, c.model);

        EXPECT_EQ(store.render(item.id), earlier);
        EXPECT_EQ(toasts, std::vector<std::string>{
                              "Couldn't make a new podcast of \u201cSalmon Runs\u201d; the earlier one is still there. " +
                              c.message});
        EXPECT_TRUE(
            log->contains("podcast failed: " + item.id.uuidString() + " " + c.message, platform::LogLevel::error));
        // Written to the file too: the next launch finds the podcast ready.
        PodcastRenderStore reloaded{main, clock, dir / "podcast-renders.json"};
        EXPECT_EQ(reloaded.render(item.id), earlier);
    }

    // The earlier file is gone: the failure stands in the record as for a first request.
    auto item = addItem("Salmon.");
    replies = {std::string(kScript)};
    modelCalls = 0;
    renderer.failure.reset();
    // This item's podcast file was never written, so the later failure cannot restore it.
    run(*coordinator(), item.id);
    toasts.clear();
    renderer.failure = toError(ListenLaterRendererError::synthesisFailed("boom"));
    modelCalls = 0;
    run(*coordinator(), item.id);
    EXPECT_EQ(store.render(item.id)->state, State::error);
    EXPECT_EQ(store.render(item.id)->error, "Audio render failed: Synthesis failed: boom");
    EXPECT_TRUE(toasts.empty());
}

// The earlier podcast is played while the new one is made: a failed request
// gives it back where the user left it, not where it was when the request began.
TEST_F(CoordinatorFixture, AFailedRequestGivesTheEarlierPodcastBackWhereItWasPlayedToMeanwhile) {
    auto remake = remakeWhileRendering();
    const Uuid item = remake.item.id;
    ASSERT_EQ(store.render(item)->state, State::rendering);
    // Set after the request started; the fake renderer reads `failure` only once its delay ends.
    renderer.failure = toError(ListenLaterRendererError::synthesisFailed("boom"));  // when its minute is up
    // While the record is rendering, the store keeps this position for the earlier podcast rather
    // than the in-flight record, and `failKeeping` reads it back through `earlierPodcast`.
    store.updatePlayedThru(item, 20);
    EXPECT_EQ(store.render(item)->playedThru, 0) << "the request's own record took the earlier one's position";
    settle(remake.running);

    const auto kept = store.render(item);
    EXPECT_EQ(kept->state, State::ready);
    EXPECT_EQ(kept->playedThru, 20);
    PodcastRenderStore reloaded{main, clock, dir / "podcast-renders.json"};
    EXPECT_EQ(reloaded.render(item)->playedThru, 20);
}

// The program ends while a new podcast of an item is being made (the
// renderer writes beside the earlier file): at the next start the earlier
// podcast is there to play, with its position, rather than an error.
TEST_F(CoordinatorFixture, AQuitWhileANewPodcastIsMadeKeepsTheEarlierOneForTheNextStart) {
    auto remake = remakeWhileRendering();
    ASSERT_EQ(store.render(remake.item.id)->state, State::rendering);

    // What the next start reads.
    PodcastRenderStore nextStart{main, clock, dir / "podcast-renders.json"};
    EXPECT_EQ(nextStart.render(remake.item.id), remake.earlier);
    // Cancelling and settling lets the coroutine finish before the fixture is torn down.
    remake.running.cancel();
    settle(remake.running);
}

// Quitting stops a request part way: it writes nothing more and tells
// nothing; the record stays under way for the next start to settle.
TEST_F(CoordinatorFixture, AStoppedRequestLeavesItsRecordForTheNextStart) {
    auto remake = remakeWhileRendering();
    const Uuid item = remake.item.id;
    ASSERT_EQ(store.render(item)->state, State::rendering);
    platform::ScopedLogCapture log;
    // Cancelling makes the renderer's sleep fail; with a stop requested, the coordinator takes the
    // stopped path.
    remake.running.cancel();
    settle(remake.running);

    EXPECT_EQ(store.render(item)->state, State::rendering);
    EXPECT_TRUE(toasts.empty());
    EXPECT_FALSE(log->contains("podcast failed"));
    EXPECT_TRUE(log->contains("podcast stopped: " + item.uuidString()));
    PodcastRenderStore nextStart{main, clock, dir / "podcast-renders.json"};
    EXPECT_EQ(nextStart.render(item), remake.earlier);
}

// The subscription sees generatingScript and then error, and no client is made, which shows the
// record is written before the item lookup and the lookup happens before client creation.
TEST_F(CoordinatorFixture, TheRecordExistsBeforeTheLookup) {
    const Uuid missing = Uuid::random();
    std::vector<State> seen;
    auto sub = store.rendersStream().subscribe([&](const PodcastRenderStore::Renders& renders) {
        if (auto it = renders.find(missing.uuidString()); it != renders.end()) seen.push_back(it->second.state);
    });
    run(*coordinator(), missing);
    EXPECT_EQ(seen, (std::vector<State>{State::generatingScript, State::error}));
    EXPECT_EQ(clientsMade, 0);
}

TEST_F(CoordinatorFixture, ASecondRequestWhileOneRunsIsRefused) {
    platform::ScopedLogCapture log;
    auto item = addItem("Salmon.");
    renderer.delay = 5s;
    auto first = coordinator();
    auto running = startRendering(*first, item.id, "Puck", "Charon");
    ASSERT_EQ(store.render(item.id)->state, State::rendering);

    auto second = coordinator();
    // The refusal completes within one main-executor pass; no worker round is needed.
    auto refused = platform::spawn(main, second->render(item.id, "Kore", "Fenrir", CleanUpModel::opus47));
    main.runUntilIdle();
    ASSERT_TRUE(refused.done());
    // The refused request's voices never reach the record.
    EXPECT_EQ(store.render(item.id)->hostAVoiceID, "Puck");
    EXPECT_EQ(store.render(item.id)->state, State::rendering);
    EXPECT_TRUE(log->contains("podcast refused: " + item.id.uuidString()));

    settle(running);
    EXPECT_EQ(store.render(item.id)->state, State::ready);
    // One render and one model call show the refused request did no work.
    EXPECT_EQ(renderer.calls, 1);
    EXPECT_EQ(modelCalls, 1);
}

TEST(PodcastRenderCoordinatorFormat, LabelledLinesWithAnEmptyLineBetween) {
    const auto& [a, b] = PodcastHost::defaultHosts();
    // No turns give an empty string; the same role twice in a row still gives separate labelled
    // paragraphs.
    EXPECT_EQ(PodcastRenderCoordinator::formatScript({a, b, {}}), "");
    EXPECT_EQ(PodcastRenderCoordinator::formatScript(
                  {a, b, {{PodcastHostRole::a, "Hi."}, {PodcastHostRole::a, "Me again."}, {PodcastHostRole::b, "Yes."}}}),
              "QUON: Hi.\n\nQUON: Me again.\n\nNELL: Yes.");
}

}  // namespace
}  // namespace parlowen
