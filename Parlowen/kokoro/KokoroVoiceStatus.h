#pragma once

// What the user is told of the on-device voice's model and can do about it,
// as the Read-Aloud preferences show it.

#include <string>
#include <vector>

namespace parlowen {

enum class KokoroVoiceAction { download, tryAgain, cancel, downloadAgain, remove };

struct KokoroVoiceStatus {
    std::string text;
    std::vector<KokoroVoiceAction> actions;
    friend bool operator==(const KokoroVoiceStatus&, const KokoroVoiceStatus&) = default;
};

}  // namespace parlowen
