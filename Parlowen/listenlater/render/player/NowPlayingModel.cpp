/*
 * Pure helpers that turn MacQueuePlayer's published state and an item's podcast info into labels
 * and decisions: time and rate text, a quoted excerpt, voice labels, whether a variant can play,
 * and progress and seek values. Each reads the player's observables at the time of the call and
 * changes nothing.
 */
#include "Parlowen/listenlater/render/player/NowPlayingModel.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/text/Unicode.h"

namespace parlowen::now_playing {

std::string formatTime(double seconds) {
    // Negative, NaN and infinite inputs give 0:00, and fractions are cut off, so 125.9 gives 2:05.
    // Minutes never roll over into hours: 3725 gives 62:05.
    const long long s = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(seconds) : 0;
    return fmt::format("{}:{:02d}", s / 60, s % 60);
}

std::string quote(const std::string& text) {
    // The ellipsis is added even when the text is shorter than kQuoteLength and nothing was cut.
    return "\u201C" + platform::text::graphemePrefix(text, kQuoteLength) + "\u2026\u201D";
}

std::string voiceLabel(const QueueItem& item, MacQueuePlayer::Variant variant,
                       const std::optional<PodcastPlaybackInfo>& podcast, const std::optional<std::string>& articleVoice) {
    if (variant == MacQueuePlayer::Variant::article) {
        if (articleVoice) return *articleVoice;
        return item.voiceID.empty() ? "Default voice" : item.voiceID;
    }
    // A podcast names both hosts only when both voice IDs are known; otherwise the label is
    // Podcast.
    if (podcast && podcast->hostAVoiceID && podcast->hostBVoiceID)
        return *podcast->hostAVoiceID + " + " + *podcast->hostBVoiceID;
    return "Podcast";
}

std::string rateText(float rate) { return fmt::format("{:.1f}\u00D7", rate); }

bool canPlay(const QueueItem& item, MacQueuePlayer::Variant variant, const std::optional<PodcastPlaybackInfo>& podcast) {
    if (variant == MacQueuePlayer::Variant::article)
        return item.audioFileURL && item.state == QueueItem::State::ready;
    return podcast && podcast->audioURL && podcast->ready;
}

bool isPlayingThis(const MacQueuePlayer& player, const QueueItem& item, MacQueuePlayer::Variant variant) {
    return player.isPlaying().get() && player.currentItemID().get() == item.id &&
           player.currentVariant().get() == variant;
}

double totalTime(const MacQueuePlayer& player, const QueueItem& item) {
    const double d = player.duration().get();
    // The player publishes 0 until audio is loaded and again after stop, and then the item's own
    // durationSec is used.
    return d > 0 ? d : item.durationSec;
}

double progressFraction(const MacQueuePlayer& player) {
    const double d = player.duration().get();
    return d > 0 ? player.currentTime().get() / d : 0;
}

std::optional<double> seekTarget(const MacQueuePlayer& player, double fraction) {
    if (!player.hasAudio()) return std::nullopt;
    const double d = player.duration().get();
    // The fraction is scaled by the published duration, or by 1 when that is 1 s or less, and is
    // then clamped to the held audio's own length. After stop() zeroes the duration, fraction 0.5
    // of a 300 s audio gives 0.5, not 150.
    const double target = fraction * (d > 1 ? d : 1.0);
    return std::max(std::min(target, player.audioDuration()), 0.0);
}

}  // namespace parlowen::now_playing
