/*
 * Builds a card's badge, accessibility label and hint from its engine's info row, so the shown
 * badge and the spoken label share one string.
 */
#include "Parlowen/brand/EngineCardRules.h"

namespace parlowen {

std::string engineCardBadge(ReadAloudEngineKind kind, const std::optional<std::string>& downloadSize) {
    const std::string badge(info(kind).cardBadge);
    // With no download size the badge is returned unchanged; otherwise the size follows after a
    // spaced middle dot.
    return downloadSize ? badge + " \u00b7 " + *downloadSize : badge;
}

std::string engineCardAccessibilityLabel(ReadAloudEngineKind kind, const std::optional<std::string>& downloadSize) {
    return std::string(info(kind).cardName) + ", " + engineCardBadge(kind, downloadSize);
}

std::string engineCardAccessibilityHint(ReadAloudEngineKind kind) {
    return "Tap to select " + std::string(info(kind).cardName) + " as the read-aloud engine.";
}

}  // namespace parlowen
