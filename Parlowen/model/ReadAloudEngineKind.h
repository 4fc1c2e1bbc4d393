#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Parlowen/model/RawEnum.h"

namespace parlowen {

// The read-aloud engine the user chose. What the application knows about
// each engine is its row in kReadAloudEngines below; the order of the cases
// carries no meaning.
enum class ReadAloudEngineKind { appleSpeech, kokoro, openai, cartesia, elevenlabs };

// What a cloud engine's reading costs, and the sizes from which the cost
// guard asks before reading and, when the user allowed it, moves the
// reading to the free system voice without asking.
struct ReadAloudEnginePrice {
    double per1000Characters = 0;
    std::int64_t guardedFrom = 0;
    std::int64_t automaticFrom = 0;
};

// How the user picks an engine's voice.
enum class ReadAloudVoiceChoice {
    systemVoices,    // an installed system voice
    onDeviceVoices,  // one of the bundled on-device voices
    namedVoices,     // one of the service's named voices
    voiceId,         // an identifier copied from the service's catalogue, needed before a reading
};

// One engine's facts and texts.
struct ReadAloudEngineInfo {
    ReadAloudEngineKind kind;
    std::string_view identifier;  // stored: settings, queue items, consents
    std::string_view name;        // the alerts, the cost guard and the cloud consent
    std::string_view voicesName;  // the read-aloud panel and its cloud badge
    std::string_view label;       // the walkthrough's and the per-application rules' pickers
    std::string_view cardName;    // the engine card and the Privacy tab
    std::string_view cardSymbol;
    std::string_view cardBadge;
    std::string_view description;  // the Read-Aloud preferences, markdown
    ReadAloudVoiceChoice voice = ReadAloudVoiceChoice::systemVoices;
    bool cloud = false;  // the text goes to the engine's service
    std::optional<ReadAloudEnginePrice> price;
};

// Every engine, in the order the pickers and the cards list them.
inline constexpr std::array<ReadAloudEngineInfo, 5> kReadAloudEngines{{
    {.kind = ReadAloudEngineKind::appleSpeech,
     .identifier = "appleSpeech",
     .name = "Apple Speech",
     .voicesName = "Apple Speech",
     .label = "Apple Speech (on-device, free)",
     .cardName = "Apple Speech",
     .cardSymbol = "speaker.wave.2.fill",
     .cardBadge = "Free · On-device",
     .description = "**Free, on-device.** The system's built-in speech synthesizer (espeak-ng) — no network, no "
                    "setup. Voices are filtered to English; install more with your distribution's espeak-ng voice "
                    "packages.",
     .voice = ReadAloudVoiceChoice::systemVoices},
    {.kind = ReadAloudEngineKind::kokoro,
     .identifier = "kokoro",
     .name = "Kokoro",
     .voicesName = "Quon voices",
     .label = "Quon voices (on-device, free)",
     .cardName = "Quon voices",
     .cardSymbol = "cpu",
     .cardBadge = "Free · On-device · 80 MB",
     .description = "**Free, on-device neural.** An 82M-parameter neural TTS that runs on this computer's processor "
                    "— no network, no per-character cost. First press downloads the model (~10–20 sec); subsequent "
                    "sentences are fast. Peaks ~1.5 GB while active. Excellent quality with occasional "
                    "pronunciation quirks on uncommon words.",
     .voice = ReadAloudVoiceChoice::onDeviceVoices},
    {.kind = ReadAloudEngineKind::openai,
     .identifier = "openai",
     .name = "OpenAI",
     .voicesName = "OpenAI",
     .label = "OpenAI TTS (cloud, BYOK)",
     .cardName = "OpenAI TTS",
     .cardSymbol = "cloud",
     .cardBadge = "BYOK · ~$0.015/1K",
     .description = "**Cloud, BYOK.** Bring your own OpenAI API key — Parlowen talks directly to OpenAI; we never "
                    "see your usage or billing. Cost: ~$0.015 per 1,000 characters (a typical article is well under "
                    "a cent). `tts-1-hd` for the original 6 voices, `gpt-4o-mini-tts` for newer voices.",
     .voice = ReadAloudVoiceChoice::namedVoices,
     .cloud = true,
     .price = ReadAloudEnginePrice{.per1000Characters = 0.015, .guardedFrom = 5'000, .automaticFrom = 30'000}},
    {.kind = ReadAloudEngineKind::cartesia,
     .identifier = "cartesia",
     .name = "Cartesia",
     .voicesName = "Cartesia",
     .label = "Cartesia Sonic (cloud, low-latency, BYOK)",
     .cardName = "Cartesia",
     .cardSymbol = "cloud.bolt",
     .cardBadge = "BYOK · ~$0.30/1K",
     .description = "**Cloud, BYOK.** Bring your own Cartesia API key — Parlowen talks directly to Cartesia; we "
                    "never see your usage or billing. Lowest first-byte latency of any cloud engine here "
                    "(~150–300 ms). Free tier covers ~20K characters/month; paid plans scale up.",
     .voice = ReadAloudVoiceChoice::voiceId,
     .cloud = true,
     .price = ReadAloudEnginePrice{.per1000Characters = 0.30, .guardedFrom = 2'000, .automaticFrom = 10'000}},
    {.kind = ReadAloudEngineKind::elevenlabs,
     .identifier = "elevenlabs",
     .name = "ElevenLabs",
     .voicesName = "ElevenLabs",
     .label = "ElevenLabs (cloud, premium quality, BYOK)",
     .cardName = "ElevenLabs",
     .cardSymbol = "cloud.sun",
     .cardBadge = "BYOK · ~$0.30/1K",
     .description = "**Cloud, BYOK.** Bring your own ElevenLabs API key — Parlowen talks directly to ElevenLabs; we "
                    "never see your usage or billing. Highest-quality voices in the lineup. Starter plan is $5/month "
                    "for 30K characters; voice cloning supported on paid tiers.",
     .voice = ReadAloudVoiceChoice::voiceId,
     .cloud = true,
     .price = ReadAloudEnginePrice{.per1000Characters = 0.30, .guardedFrom = 2'000, .automaticFrom = 10'000}},
}};

// The kind's row; every kind has one.
constexpr const ReadAloudEngineInfo& info(ReadAloudEngineKind kind) {
    for (const auto& row : kReadAloudEngines)
        if (row.kind == kind) return row;
    return kReadAloudEngines[0];
}

template <>
struct EnumCases<ReadAloudEngineKind> {
    static constexpr std::string_view typeName = "ReadAloudEngineKind";
    static constexpr auto cases = [] {
        std::array<EnumCase<ReadAloudEngineKind>, kReadAloudEngines.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = {kReadAloudEngines[i].kind, kReadAloudEngines[i].identifier};
        return out;
    }();
};

// The engine's name in the alerts ("Apple Speech", "Kokoro", "OpenAI",
// "Cartesia", "ElevenLabs"): the cloud-consent alert, and the cost guard for
// the cloud engines.
constexpr std::string_view displayName(ReadAloudEngineKind kind) { return info(kind).name; }

// True for the engines that send the text to a cloud service.
constexpr bool isCloud(ReadAloudEngineKind kind) { return info(kind).cloud; }

// The OpenAI voices, in picker order.
enum class OpenAITTSVoice { alloy, echo, fable, onyx, nova, shimmer, ash, ballad, coral, sage, verse };

template <>
struct EnumCases<OpenAITTSVoice> {
    static constexpr std::string_view typeName = "OpenAITTSVoice";
    static constexpr std::array cases{
        EnumCase{OpenAITTSVoice::alloy, "alloy"},   EnumCase{OpenAITTSVoice::echo, "echo"},
        EnumCase{OpenAITTSVoice::fable, "fable"},   EnumCase{OpenAITTSVoice::onyx, "onyx"},
        EnumCase{OpenAITTSVoice::nova, "nova"},     EnumCase{OpenAITTSVoice::shimmer, "shimmer"},
        EnumCase{OpenAITTSVoice::ash, "ash"},       EnumCase{OpenAITTSVoice::ballad, "ballad"},
        EnumCase{OpenAITTSVoice::coral, "coral"},   EnumCase{OpenAITTSVoice::sage, "sage"},
        EnumCase{OpenAITTSVoice::verse, "verse"},
    };
};

// The picker text, e.g. "Coral — warm, animated".
std::string_view displayLabel(OpenAITTSVoice voice);

}  // namespace parlowen
