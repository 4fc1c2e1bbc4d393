/*
 * Works out what a queue card shows from a QueueRowState: its badge, placeholder key, labels,
 * status text, buttons and progress bar. Every function reads only its arguments and brand
 * constants and keeps no state, so the widget can redraw from a fresh state value at any time.
 * buttons() is the hub. It asks the anonymous helpers for the play, podcast and make-podcast
 * buttons. It decides which buttons exist from the item's state and from whether audio, a source
 * URL or a playable podcast is there.
 */
#include "Parlowen/listenlater/window/QueueRowRules.h"

#include <algorithm>

#include <fmt/format.h>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/listenlater/queue/RenderFailureExplanation.h"
#include "platform/text/Unicode.h"

namespace parlowen::queue_row {

using State = QueueItem::State;
using Variant = MacQueuePlayer::Variant;

std::optional<Badge> stateBadge(State state, const platform::ui::Palette& palette) {
    switch (state) {
        case State::pendingRender: return Badge{"clock", palette.accent.opacity(0.7)};
        case State::rendering: return Badge{"hourglass", palette.accent};
        case State::ready: return std::nullopt;
        case State::error: return Badge{"exclamationmark", brandCoral()};
        case State::archived: return Badge{"archivebox", brandInk().opacity(0.55)};
    }
    // Reached only for a state value outside the five listed, such as one cast from a raw number.
    return std::nullopt;
}

// The result refers into `item`, so it must not be kept after that item is gone or changed.
const std::string& placeholderKey(const QueueItem& item) { return item.sourceApp ? *item.sourceApp : item.title; }

std::optional<std::string> sourceLabel(const QueueItem& item) {
    if (!item.sourceApp || item.sourceApp->empty()) return std::nullopt;
    return platform::text::uppercased(*item.sourceApp);
}

std::string statusText(const QueueItem& item) {
    switch (item.state) {
        case State::pendingRender: return "Quon will render this when ready\u2026";
        case State::rendering: return "Quon is preparing your audio\u2026";
        case State::ready:
            // The seconds branch is chosen before rounding, so 59.6 s reads "60 sec listen".
            // Minutes are rounded too: 89 s is 1.48 min and reads "1 min listen", and 600 s reads
            // "10 min listen".
            if (item.durationSec < 60) return fmt::format("{:.0f} sec listen", item.durationSec);
            return fmt::format("{:.0f} min listen", item.durationSec / 60);
        // The status line carries only the short title built from the error text; errorMessage()
        // gives the longer message.
        case State::error: return RenderFailureExplanation(item.renderError).title;
        case State::archived: return "archived";
    }
    return {};
}

std::optional<std::string> errorMessage(const QueueItem& item) {
    if (item.state != State::error) return std::nullopt;
    return RenderFailureExplanation(item.renderError).message;
}

namespace {

SymbolButton articleButton(const QueueRowState& s) {
    const bool articleLoaded = s.currentVariant == Variant::article;
    // Pause shows only when this item plays its article. If the player has this item's podcast
    // loaded, the article button falls through to "Play article".
    if (s.isPlaying && articleLoaded) return {"pause.circle.fill", "Pause"};
    if (s.isCurrent && articleLoaded) return {"play.circle.fill", "Resume article"};
    return {"play.circle.fill", "Play article"};
}

SymbolButton podcastButton(const QueueRowState& s) {
    const bool podcastLoaded = s.currentVariant == Variant::podcast;
    // The outlined symbols keep this button apart from the article's filled ones, but they still
    // look alike; buttons() adds captions for that reason.
    if (s.isPlaying && podcastLoaded) return {"pause.circle", "Pause podcast"};
    if (s.isCurrent && podcastLoaded) return {"play.circle", "Resume podcast"};
    return {"play.circle", "Play podcast"};
}

SymbolButton makePodcastButton(const std::optional<PodcastRender>& podcast) {
    using PodcastState = PodcastRender::State;
    // While the record writes its script or renders, the button stays but is disabled, so no
    // second request can start.
    if (podcast && (podcast->state == PodcastState::generatingScript || podcast->state == PodcastState::rendering))
        return {"waveform", kMakingPodcastTooltip, false};
    // After a failure the button stays enabled so the user can retry. Its tooltip quotes the
    // stored error, or "unknown error" when there is none.
    if (podcast && podcast->state == PodcastState::error)
        return {"waveform", fmt::format("The last podcast failed: {} Click to try again.",
                                        podcast->error.value_or("unknown error")),
                true};
    return {"waveform", kMakePodcastTooltip, true};
}

// The podcast the item's podcast button plays: its ready record, or while a
// new one is being made the ready one that request replaces.
const PodcastRender* playablePodcast(const QueueRowState& s) {
    if (!s.podcast) return nullptr;
    const PodcastRender* playable = nullptr;
    if (s.podcast->state == PodcastRender::State::ready) playable = &*s.podcast;
    else if (s.podcast->isUnderWay() && s.earlierPodcast) playable = &*s.earlierPodcast;
    // The chosen record must itself be ready and have an audio URL. For example, a ready record
    // without audio gives nullptr, and then no podcast button appears.
    return playable && playable->state == PodcastRender::State::ready && playable->audioURL ? playable : nullptr;
}

}  // namespace

Buttons buttons(const QueueRowState& s) {
    // Delete is the one button every state gets.
    Buttons b{.remove = {"trash", kDeleteTooltip}};
    const QueueItem& item = s.item;
    // Both conditions are needed: a ready item whose audio file is missing gets only delete.
    if (item.state == State::ready && item.audioFileURL) {
        b.playPause = articleButton(s);
        if (playablePodcast(s)) {
            b.podcastPlayPause = podcastButton(s);
            // Captions are set only when both play buttons show; an article alone keeps the empty
            // caption and its bare symbol.
            b.playPause->caption = kArticleCaption;
            b.podcastPlayPause->caption = kPodcastCaption;
        }
        // The make button reads the current record only, never the earlier podcast.
        b.makePodcast = makePodcastButton(s.podcast);
        b.share = SymbolButton{"square.and.arrow.up", kShareTooltip};
    }
    // Error and ready are exclusive, so a failed item never gets play, share or make-podcast
    // buttons.
    if (item.state == State::error && item.sourceURL) b.openInBrowser = SymbolButton{"safari", kOpenInBrowserTooltip};
    return b;
}

bool showsProgressBar(const QueueRowState& s) {
    if (s.item.state == State::rendering) return true;
    // A podcast that is rendering shows the bar even when the item itself is not rendering. Script
    // generation does not show it.
    return s.podcast && s.podcast->state == PodcastRender::State::rendering;
}

double progressFillWidth(double trackWidth, std::optional<double> progress) {
    // A missing progress counts as 0. For example, with a 300-wide track, 0.5 gives 150, while
    // 0.001 gives 0.3 and is raised to the 4 minimum.
    return std::max(trackWidth * progress.value_or(0), kProgressMinimumWidth);
}

}  // namespace parlowen::queue_row
