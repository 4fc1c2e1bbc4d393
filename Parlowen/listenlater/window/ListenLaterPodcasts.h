#pragma once

// The Listen Later window's podcast side, without widgets: the values the
// confirmation sheet shows, the request it confirms, the stand-in renderer of
// an engine this build cannot run, and the podcast store as the queue player
// sees it.

#include <functional>
#include <memory>
#include <string>

#include "Parlowen/listenlater/render/ListenLaterRenderer.h"
#include "Parlowen/listenlater/render/RenderTasks.h"
#include "Parlowen/listenlater/render/player/PodcastRenderSource.h"
#include "Parlowen/model/CleanUpModel.h"
#include "Parlowen/model/PodcastEngineKind.h"
#include "Parlowen/model/QueueItem.h"
#include "Parlowen/podcast/PodcastRenderCoordinator.h"
#include "Parlowen/podcast/PodcastRenderStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"

namespace parlowen {

// What the confirmation sheet shows for an item, from the current settings.
struct PodcastConfirmValues {
    std::string itemTitle;
    std::string engineName;
    std::string scriptModelName;
    std::string hostAVoiceName;
    std::string hostBVoiceName;
    friend bool operator==(const PodcastConfirmValues&, const PodcastConfirmValues&) = default;
};

// What a request renders with, read from the settings when the user confirms.
struct PodcastRequestSettings {
    PodcastEngineKind engine = PodcastEngineKind::gemini;
    std::string hostAVoice;
    std::string hostBVoice;
    CleanUpModel scriptModel = CleanUpModel::sonnet46;
    friend bool operator==(const PodcastRequestSettings&, const PodcastRequestSettings&) = default;
};

namespace listen_later {

inline constexpr const char* kGeminiEngineName = "Gemini multi-speaker (cloud, BYOK)";
inline constexpr const char* kKokoroEngineName = "Quon voices (on-device)";
inline constexpr const char* kGeminiHostADefault = "Puck";
inline constexpr const char* kGeminiHostBDefault = "Charon";
inline constexpr const char* kKokoroHostADefault = "af_heart";
inline constexpr const char* kKokoroHostBDefault = "am_puck";

// The engine's voice settings with their defaults; a stored empty text stays empty.
PodcastRequestSettings podcastRequestSettings(const PreferencesStore& preferences);
PodcastConfirmValues podcastConfirmValues(const QueueItem& item, const PreferencesStore& preferences);

}  // namespace listen_later

// Stands in for a podcast engine this build has no renderer for: every
// render fails with "Engine unavailable: <detail>".
class UnavailablePodcastRenderer final : public PodcastRenderer {
public:
    explicit UnavailablePodcastRenderer(std::string detail) : detail_(std::move(detail)) {}
    platform::Task<platform::Result<ListenLaterRenderResult>> render(PodcastDialogue dialogue, std::string hostAVoice,
                                                                     std::string hostBVoice,
                                                                     platform::Uuid itemID) override;

private:
    std::string detail_;
};

// Starts podcast renders for queue items: each request builds its own
// renderer (by engine) and coordinator, which live until the render ends,
// whatever happens to the window meanwhile. Main executor.
class ListenLaterPodcastRequests {
public:
    using RendererFactory = std::function<std::unique_ptr<PodcastRenderer>(PodcastEngineKind)>;

    struct Dependencies {
        PreferencesStore& preferences;
        PodcastRenderStore& store;
        QueueService& queue;
        RendererFactory makeRenderer;
        PodcastRenderCoordinator::Services services;
        // Where the requests are kept for quitting to stop; none keeps none.
        RenderTasks* tasks = nullptr;
    };

    explicit ListenLaterPodcastRequests(Dependencies deps) : deps_(std::move(deps)) {}

    // Reads the settings now and starts the render on the main executor;
    // returns at once. Its outcome lands in the podcast store.
    void requestPodcast(const platform::Uuid& itemID);

private:
    Dependencies deps_;
};

// The podcast render store as the queue player and the now-playing panel read it.
class PodcastStorePlaybackSource final : public PodcastRenderSource {
public:
    explicit PodcastStorePlaybackSource(PodcastRenderStore& store) : store_(store) {}
    std::optional<PodcastPlaybackInfo> render(const platform::Uuid& itemID) const override;
    void updatePlayedThru(const platform::Uuid& itemID, double position) override;
    platform::Subscription onChange(std::function<void()> changed) override;

private:
    PodcastRenderStore& store_;
};

}  // namespace parlowen
