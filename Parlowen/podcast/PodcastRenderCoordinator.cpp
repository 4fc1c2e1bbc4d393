/*
 * Runs one podcast request as a coroutine on the main executor: it checks the item's existing
 * render record, writes a fresh record, finds the queue item, gets a script-model client,
 * generates the dialogue on the worker executor and has the renderer speak it. Each step moves the
 * record in the render store through generatingScript, rendering and then ready or error. Model
 * calls made during generation hop back to the main executor through `askClient`. Failures go
 * through `failKeeping`, which puts back a ready podcast whose file still exists. A request
 * stopped part way only logs, so its record stays under way.
 */
#include "Parlowen/podcast/PodcastRenderCoordinator.h"

#include "platform/text/Unicode.h"

namespace parlowen {

namespace {

// Built once on first use; every coordinator message shares the "podcast-coordinator" category,
// which the tests filter on.
const platform::Logger& coordinatorLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "podcast-coordinator");
    return log;
}

// The generator's model call: the client answers on the main executor.
platform::Task<platform::Result<std::string>> askClient(RefinementClient* client, platform::Executor* main,
                                                        std::string systemPrompt, std::string userText,
                                                        double timeout) {
    // Generation runs on the worker, so each model call it makes comes through here and is moved
    // onto the main executor before the client is used.
    co_await platform::resumeOn(*main);
    co_return co_await client->refine(std::move(userText), std::move(systemPrompt), timeout);
}

platform::Task<platform::Result<PodcastDialogue>> generateOn(platform::Executor* worker,
                                                             const PodcastScriptGenerator* generator,
                                                             std::string article,
                                                             PodcastScriptGenerator::ModelCall modelCall) {
    // Moves to the worker first so generation does not hold the main executor; each model call
    // inside it gets kScriptTimeout (180 s) as its timeout.
    co_await platform::resumeOn(*worker);
    co_return co_await generator->generate(std::move(article), std::move(modelCall),
                                           PodcastRenderCoordinator::kScriptTimeout);
}

}  // namespace

PodcastRenderCoordinator::PodcastRenderCoordinator(PodcastRenderStore& store, QueueService& queueService,
                                                   PodcastScriptGenerator scriptGenerator, PodcastRenderer& renderer,
                                                   Services services)
    : store(store),
      queueService(queueService),
      scriptGenerator(std::move(scriptGenerator)),
      renderer(renderer),
      services_(std::move(services)) {}

// The separator goes only before turns after the first; for example turns (a "Hi.", a "Me again.",
// b "Yes.") with default hosts give "QUON: Hi.\n\nQUON: Me again.\n\nNELL: Yes.", and no turns
// give "".
std::string PodcastRenderCoordinator::formatScript(const PodcastDialogue& dialogue) {
    std::string script;
    for (std::size_t i = 0; i < dialogue.turns.size(); ++i) {
        if (i) script += "\n\n";
        const auto& turn = dialogue.turns[i];
        script += dialogue.host(turn.role).promptLabel + ": " + turn.text;
    }
    return script;
}

// Used when there is no earlier podcast to restore; the message is stored in the record itself.
void PodcastRenderCoordinator::fail(const platform::Uuid& itemID, const std::string& message) {
    coordinatorLog().error("podcast failed: {} {}", itemID.uuidString(), message);
    store.transition(itemID, PodcastRender::State::error, message);
}

// An absent or empty title drops the " of “…”" part; with title "Salmon Runs" and message m the
// result is "Couldn't make a new podcast of “Salmon Runs”; the earlier one is still there. m".
std::string PodcastRenderCoordinator::keptPodcastToast(const std::optional<std::string>& title,
                                                       const std::string& message) {
    const std::string which = title && !title->empty() ? " of \u201c" + *title + "\u201d" : std::string();
    return "Couldn't make a new podcast" + which + "; the earlier one is still there. " + message;
}

// Only logs: no store call is made, so the record keeps its generatingScript or rendering state.
void PodcastRenderCoordinator::stopped(const platform::Uuid& itemID) {
    coordinatorLog().info("podcast stopped: {} (the next start settles its record)", itemID.uuidString());
}

void PodcastRenderCoordinator::failKeeping(const platform::Uuid& itemID, const std::string& message,
                                           std::optional<PodcastRender> earlier,
                                           const std::optional<std::string>& title) {
    // The store's copy has the position it was played to meanwhile.
    if (auto kept = store.earlierPodcast(itemID)) earlier = std::move(kept);
    // With no ready earlier record, or with its audio file gone, the failure is stored in the
    // record instead and no toast is shown.
    if (!earlier || !earlier->audioFileExists()) {
        fail(itemID, message);
        return;
    }
    coordinatorLog().error("podcast failed: {} {}", itemID.uuidString(), message);
    // Writes the earlier ready record over the request's own one, bringing back its audio URL,
    // duration and played position.
    store.set(*earlier, itemID);
    coordinatorLog().info("podcast kept: {} the earlier podcast stays playable", itemID.uuidString());
    if (services_.showToast) services_.showToast(keptPodcastToast(title, message));
}

platform::Task<void> PodcastRenderCoordinator::render(platform::Uuid itemID, std::string hostAVoice,
                                                      std::string hostBVoice, CleanUpModel scriptModel) {
    // The coroutine gets `self` as a raw pointer, so the coordinator must outlive the returned
    // task.
    return renderImpl(this, itemID, std::move(hostAVoice), std::move(hostBVoice), scriptModel);
}

platform::Task<void> PodcastRenderCoordinator::renderImpl(PodcastRenderCoordinator* self, platform::Uuid itemID,
                                                          std::string hostAVoice, std::string hostBVoice,
                                                          CleanUpModel scriptModel) {
    using State = PodcastRender::State;
    const auto& log = coordinatorLog();
    const std::string id = itemID.uuidString();
    PARLOWEN_ASSERT_ON(self->services_.main);

    // This check comes before any write, so a refused request leaves the running request's record,
    // voices included, as they were.
    std::optional<PodcastRender> earlier = self->store.render(itemID);
    if (earlier && (earlier->state == State::generatingScript || earlier->state == State::rendering)) {
        log.error("podcast refused: {} already has a request running ({})", id, rawValue(earlier->state));
        co_return;
    }
    // A ready podcast is put back should this request fail: its file stays
    // until a new one replaces it.
    if (earlier && earlier->state != State::ready) earlier.reset();

    // A new record starts from defaults, so an earlier script, audio, error and position are
    // cleared. It is stored before the item lookup, so observers see generatingScript even for a
    // missing item.
    PodcastRender record;
    record.state = State::generatingScript;
    record.hostAVoiceID = hostAVoice;
    record.hostBVoiceID = hostBVoice;
    self->store.set(record, itemID);

    std::optional<QueueItem> item;
    // Linear search by id; the first match is taken.
    for (auto& candidate : self->queueService.items())
        if (candidate.id == itemID) {
            item = std::move(candidate);
            break;
        }
    if (!item) {
        // Nothing to give back to: the item's files went with it.
        self->fail(itemID, "Queue item no longer exists");
        co_return;
    }

    // Whitespace-only text trims to empty and fails here, before any client is made.
    const std::string article = platform::text::trim(item->text);
    if (article.empty()) {
        self->failKeeping(itemID, "Item has no article text to convert", earlier, item->title);
        co_return;
    }

    // The client is owned here for the rest of the request; `modelCall` below captures only its
    // raw pointer, which stays valid while this frame lives.
    std::unique_ptr<RefinementClient> client = self->services_.makeClient(scriptModel);
    if (!client) {
        self->failKeeping(itemID, "Selected script-generation model isn't available on this system", earlier,
                          item->title);
        co_return;
    }

    // Counts graphemes of the trimmed text; "Salmon swim upstream to spawn." logs chars=30.
    log.info("script gen begin: {} model={} chars={}", id, rawValue(scriptModel),
             platform::text::graphemeCount(article));
    // Captures raw pointers to the client and to the main executor; both outlive `generateOn`,
    // which is awaited in this frame.
    PodcastScriptGenerator::ModelCall modelCall = [client = client.get(), main = &self->services_.main](
                                                      std::string systemPrompt, std::string userText, double timeout) {
        return askClient(client, main, std::move(systemPrompt), std::move(userText), timeout);
    };
    // Taken before suspending so that, after an await fails, cancellation can be told apart from a
    // real failure.
    const std::stop_token stop = co_await platform::currentStopToken();
    auto dialogue = co_await generateOn(&self->services_.worker, &self->scriptGenerator, article, std::move(modelCall));
    // `generateOn` finishes on the worker; store writes and the main-executor assertion need the
    // main executor again.
    co_await platform::resumeOn(self->services_.main);
    // A failure while a stop is requested counts as stopping: nothing is written to the store and
    // no toast is shown.
    if (!dialogue && stop.stop_requested()) {
        self->stopped(itemID);
        co_return;
    }
    if (!dialogue) {
        self->failKeeping(itemID, "Script generation failed: " + dialogue.error().description, earlier, item->title);
        co_return;
    }
    log.info("script gen done: {} turns={}", id, dialogue->turns.size());

    // Reuses the record, so the voices stay set. The script text is stored before rendering, so it
    // remains in the record when the render fails.
    record.state = State::rendering;
    record.scriptText = formatScript(*dialogue);
    self->store.set(record, itemID);

    // The dialogue is moved into the renderer and is not used afterwards.
    auto audio = co_await self->renderer.render(std::move(*dialogue), hostAVoice, hostBVoice, itemID);
    co_await platform::resumeOn(self->services_.main);
    if (!audio && stop.stop_requested()) {
        self->stopped(itemID);
        co_return;
    }
    if (!audio) {
        self->failKeeping(itemID, "Audio render failed: " + audio.error().description, earlier, item->title);
        co_return;
    }

    // playedThru keeps the new record's default, so a second successful request resets the
    // position to 0.
    record.state = State::ready;
    record.audioURL = audio->fileURL;
    record.durationSec = audio->durationSec;
    record.renderedAt = self->services_.clock.now();
    self->store.set(record, itemID);
    log.info("podcast ready: {} duration={:f}s", id, audio->durationSec);

    // The notification is sent only on success, after the ready record is stored.
    co_await self->services_.notifier.notifyPodcastReady(itemID, item->title);
}

}  // namespace parlowen
