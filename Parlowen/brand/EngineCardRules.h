#pragma once

// What an engine card shows for each read-aloud engine, and how the card
// reads to assistive technology. Qt-free.

#include <array>
#include <string>
#include <string_view>

#include "Parlowen/model/ReadAloudEngineKind.h"

namespace parlowen {

struct EngineCardInfo {
    ReadAloudEngineKind kind;
    std::string_view symbol;
    std::string_view name;
    std::string_view badge;
};

// In the order of the kinds.
inline constexpr std::array<EngineCardInfo, 5> kEngineCards{{
    {ReadAloudEngineKind::appleSpeech, "speaker.wave.2.fill", "Apple Speech", "Free · On-device"},
    {ReadAloudEngineKind::kokoro, "cpu", "Quon voices", "Free · On-device · 80 MB"},
    {ReadAloudEngineKind::openai, "cloud", "OpenAI TTS", "BYOK · ~$0.015/1K"},
    {ReadAloudEngineKind::cartesia, "cloud.bolt", "Cartesia", "BYOK · ~$0.30/1K"},
    {ReadAloudEngineKind::elevenlabs, "cloud.sun", "ElevenLabs", "BYOK · ~$0.30/1K"},
}};

// The two rows the Read-Aloud tab lays the cards out in.
inline constexpr std::array<ReadAloudEngineKind, 2> kOnDeviceEngineCards{ReadAloudEngineKind::appleSpeech,
                                                                        ReadAloudEngineKind::kokoro};
inline constexpr std::array<ReadAloudEngineKind, 3> kCloudEngineCards{
    ReadAloudEngineKind::openai, ReadAloudEngineKind::cartesia, ReadAloudEngineKind::elevenlabs};

constexpr const EngineCardInfo& engineCardInfo(ReadAloudEngineKind kind) {
    return kEngineCards[static_cast<std::size_t>(kind)];
}

// The name, ", " and the badge.
std::string engineCardAccessibilityLabel(ReadAloudEngineKind kind);
// "Tap to select <name> as the read-aloud engine."
std::string engineCardAccessibilityHint(ReadAloudEngineKind kind);

}  // namespace parlowen
