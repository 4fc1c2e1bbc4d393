#include "Parlowen/brand/EngineCardRules.h"

namespace parlowen {

std::string engineCardAccessibilityLabel(ReadAloudEngineKind kind) {
    const auto& info = engineCardInfo(kind);
    return std::string(info.name) + ", " + std::string(info.badge);
}

std::string engineCardAccessibilityHint(ReadAloudEngineKind kind) {
    return "Tap to select " + std::string(engineCardInfo(kind).name) + " as the read-aloud engine.";
}

}  // namespace parlowen
