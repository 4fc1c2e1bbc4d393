#include "Parlowen/brand/EngineCardRules.h"

namespace parlowen {

std::string engineCardAccessibilityLabel(ReadAloudEngineKind kind) {
    const auto& engine = info(kind);
    return std::string(engine.cardName) + ", " + std::string(engine.cardBadge);
}

std::string engineCardAccessibilityHint(ReadAloudEngineKind kind) {
    return "Tap to select " + std::string(info(kind).cardName) + " as the read-aloud engine.";
}

}  // namespace parlowen
