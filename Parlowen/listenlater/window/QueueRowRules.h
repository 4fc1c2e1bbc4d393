#pragma once

// What a queue card shows for an item, as plain functions of the item, the
// player's state and the item's podcast record: the card's widget only draws
// what these say.

#include <optional>
#include <string>

#include "Parlowen/listenlater/render/player/MacQueuePlayer.h"
#include "Parlowen/model/QueueItem.h"
#include "Parlowen/podcast/PodcastRenderStore.h"
#include "platform/ui/Color.h"
#include "platform/ui/Palette.h"

namespace parlowen {

// Everything a card is drawn from.
struct QueueRowState {
    QueueItem item;
    bool isCurrent = false;
    bool isPlaying = false;  // isCurrent and the player plays
    std::optional<MacQueuePlayer::Variant> currentVariant;
    std::optional<PodcastRender> podcast;  // the item's podcast record
    // While a request under way replaces a ready podcast: that podcast (PodcastRenderStore::earlierPodcast).
    std::optional<PodcastRender> earlierPodcast;
    std::optional<double> progress;        // the render progress store's entry
    friend bool operator==(const QueueRowState&, const QueueRowState&) = default;
};

namespace queue_row {

inline constexpr double kProgressIndent = 92;
inline constexpr double kProgressMinimumWidth = 4;
inline constexpr double kProgressHeight = 4;

inline constexpr const char* kOpenPlayerTooltip = "Open the player";
inline constexpr const char* kShareTooltip =
    "Share for the web \u2014 generates a public link anyone can listen to in their browser";
inline constexpr const char* kOpenInBrowserTooltip = "Open the original article in your browser";
inline constexpr const char* kDeleteTooltip = "Delete this item from the queue";
inline constexpr const char* kMakePodcastTooltip = "Turn this article into a two-host podcast";
inline constexpr const char* kMakingPodcastTooltip = "Quon is making the podcast\u2026";

struct Badge {
    std::string symbol;
    platform::ui::Color color;  // the circle's colour, before its 92 % opacity
    friend bool operator==(const Badge&, const Badge&) = default;
};
// None for ready items.
std::optional<Badge> stateBadge(QueueItem::State state, const platform::ui::Palette& palette);

// The text the placeholder colour is keyed by: the source application when
// the item has one (an empty one too), else the title.
const std::string& placeholderKey(const QueueItem& item);
// The source application upper-cased, when it is present and not empty.
std::optional<std::string> sourceLabel(const QueueItem& item);
std::string statusText(const QueueItem& item);
// The failure's message beside the status, for items in `error`.
std::optional<std::string> errorMessage(const QueueItem& item);

struct SymbolButton {
    std::string symbol;
    std::string tooltip;
    bool enabled = true;
    // Shown beside the symbol; empty: the symbol alone.
    std::string caption = {};
    friend bool operator==(const SymbolButton&, const SymbolButton&) = default;
};

// Beside the two play buttons of an item that has a podcast, which one is which.
inline constexpr const char* kArticleCaption = "Article";
inline constexpr const char* kPodcastCaption = "Podcast";

// The card's buttons, in their order; absent ones are not shown.
struct Buttons {
    std::optional<SymbolButton> playPause;         // the article
    // A ready podcast, or while a new one is made the one it replaces. With
    // it, both play buttons carry a caption: their symbols are alike.
    std::optional<SymbolButton> podcastPlayPause;
    std::optional<SymbolButton> makePodcast;
    std::optional<SymbolButton> share;
    std::optional<SymbolButton> openInBrowser;
    SymbolButton remove;
    friend bool operator==(const Buttons&, const Buttons&) = default;
};
Buttons buttons(const QueueRowState& state);

// Whether the render progress bar shows: the item renders, or its podcast
// record renders audio (not while its script is written).
bool showsProgressBar(const QueueRowState& state);
// The filled part of a bar `trackWidth` wide: the progress share, at least 4.
double progressFillWidth(double trackWidth, std::optional<double> progress);

}  // namespace queue_row
}  // namespace parlowen
