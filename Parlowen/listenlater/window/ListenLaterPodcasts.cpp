/*
 * Turns the podcast preferences into the settings a request renders with and into the names the
 * confirmation sheet shows. It starts each confirmed request as a task on the main executor, and
 * it presents the podcast render store to the queue player. requestPodcast builds a renderer and a
 * coordinator that refers to it, then moves both into a coroutine that owns them until the render
 * returns. Playback reads prefer the earlier podcast while a new one is being made.
 */
#include "Parlowen/listenlater/window/ListenLaterPodcasts.h"

#include "Parlowen/listenlater/render/GeminiVoiceCatalog.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"

namespace parlowen {

namespace listen_later {

// The engine decides which pair of voice settings is read. value_or fills in only an unset
// setting, so a stored empty string stays empty.
PodcastRequestSettings podcastRequestSettings(const PreferencesStore& p) {
    PodcastRequestSettings s;
    s.engine = p.podcastEngine();
    if (s.engine == PodcastEngineKind::gemini) {
        s.hostAVoice = p.podcastGeminiHostAVoiceName().value_or(kGeminiHostADefault);
        s.hostBVoice = p.podcastGeminiHostBVoiceName().value_or(kGeminiHostBDefault);
    } else {
        s.hostAVoice = p.podcastHostAVoiceID().value_or(kKokoroHostADefault);
        s.hostBVoice = p.podcastHostBVoiceID().value_or(kKokoroHostBDefault);
    }
    // The script model is read whichever engine is chosen.
    s.scriptModel = p.cleanUpModel();
    return s;
}

namespace {
// A Kokoro id the catalogue doesn't know, such as zz_unknown in the tests, is shown exactly as
// stored.
std::string voiceName(PodcastEngineKind engine, const std::string& voice) {
    if (engine == PodcastEngineKind::gemini) return GeminiVoiceCatalog::label(voice);
    if (auto found = KokoroVoiceCatalog::voice(voice)) return std::string(found->displayName);
    return voice;
}
}  // namespace

PodcastConfirmValues podcastConfirmValues(const QueueItem& item, const PreferencesStore& preferences) {
    // The settings are read afresh on each call, so the sheet reflects the current preferences.
    const auto s = podcastRequestSettings(preferences);
    return {.itemTitle = item.title,
            .engineName = s.engine == PodcastEngineKind::gemini ? kGeminiEngineName : kKokoroEngineName,
            .scriptModelName = std::string(displayName(s.scriptModel)),
            .hostAVoiceName = voiceName(s.engine, s.hostAVoice),
            .hostBVoiceName = voiceName(s.engine, s.hostBVoice)};
}

}  // namespace listen_later

namespace {
platform::Task<platform::Result<ListenLaterRenderResult>> unavailable(std::string detail) {
    // Fails without suspending; the tests see the stored error as "Audio render failed: Engine
    // unavailable: <detail>".
    co_return platform::fail(toError(ListenLaterRendererError::engineUnavailable(std::move(detail))));
}
}  // namespace

platform::Task<platform::Result<ListenLaterRenderResult>> UnavailablePodcastRenderer::render(PodcastDialogue,
                                                                                            std::string, std::string,
                                                                                            platform::Uuid) {
    // The dialogue, voices and item id are not used.
    return unavailable(detail_);
}

namespace {

// Owns the request's renderer and coordinator until the render returns.
platform::Task<void> runRequest([[maybe_unused]] std::unique_ptr<PodcastRenderer> renderer,
                                std::unique_ptr<PodcastRenderCoordinator> coordinator, platform::Uuid itemID,
                                PodcastRequestSettings settings) {
    // renderer is never touched here; holding it as a parameter keeps the object the coordinator
    // refers to alive for the whole render.
    co_await coordinator->render(itemID, std::move(settings.hostAVoice), std::move(settings.hostBVoice),
                                 settings.scriptModel);
    // Ends the coordinator, which holds a reference to *renderer, while that renderer is still
    // alive.
    coordinator.reset();  // before the renderer it refers to
}

}  // namespace

void ListenLaterPodcastRequests::requestPodcast(const platform::Uuid& itemID) {
    auto settings = listen_later::podcastRequestSettings(deps_.preferences);
    // A missing factory and a null result both fall back to a renderer that fails, so the request
    // still runs and leaves an error record.
    std::unique_ptr<PodcastRenderer> renderer = deps_.makeRenderer ? deps_.makeRenderer(settings.engine) : nullptr;
    if (!renderer) renderer = std::make_unique<UnavailablePodcastRenderer>("no renderer for this engine");
    const auto& hosts = PodcastHost::defaultHosts();
    // The coordinator borrows *renderer, so renderer must move into runRequest together with it
    // rather than be destroyed when this method returns.
    auto coordinator = std::make_unique<PodcastRenderCoordinator>(
        deps_.store, deps_.queue, PodcastScriptGenerator(hosts.first, hosts.second), *renderer, deps_.services);
    // The render outlives the sheet and the window; only quitting stops it.
    auto request = platform::spawn(deps_.services.main,
                                   runRequest(std::move(renderer), std::move(coordinator), itemID, std::move(settings)));
    // With tasks set, RenderTasks::stopAll can stop this render, as the quitting test shows;
    // without it, no handle is kept here.
    if (deps_.tasks) deps_.tasks->add(std::move(request));
}

std::optional<PodcastPlaybackInfo> PodcastStorePlaybackSource::render(const platform::Uuid& itemID) const {
    auto record = store_.render(itemID);
    // With no record for the item there is no podcast, even if an earlier one exists, because
    // earlierPodcast is never consulted.
    if (!record) return std::nullopt;
    // A new podcast being made leaves the earlier one to play until it is ready.
    if (auto earlier = store_.earlierPodcast(itemID)) record = std::move(earlier);
    // ready is true only in the ready state; the other fields are copied whatever the state.
    return PodcastPlaybackInfo{.ready = record->state == PodcastRender::State::ready,
                               .audioURL = record->audioURL,
                               .playedThru = record->playedThru,
                               .hostAVoiceID = record->hostAVoiceID,
                               .hostBVoiceID = record->hostBVoiceID,
                               .renderedAt = record->renderedAt};
}

void PodcastStorePlaybackSource::updatePlayedThru(const platform::Uuid& itemID, double position) {
    store_.updatePlayedThru(itemID, position);
}

platform::Subscription PodcastStorePlaybackSource::onChange(std::function<void()> changed) {
    // dropFirst skips the first value the stream delivers, so in the tests a set followed by an
    // updatePlayedThru gives exactly two calls.
    return store_.rendersStream().dropFirst().subscribe(
        [changed = std::move(changed)](const PodcastRenderStore::Renders&) { changed(); });
}

}  // namespace parlowen
