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

// What a provider's API keys look like: the text they begin with, a longer
// beginning of another provider's keys that must not pass for one (empty:
// none), and the bounds of their length in characters, inclusive.
struct ApiKeyFormat {
    std::string_view prefix;
    std::string_view excludedPrefix;
    std::size_t minLength = 20;
    std::size_t maxLength = 200;
};

// A cloud engine's API key: the keychain item it is kept in, what a key looks
// like, and where the user gets one.
struct ReadAloudEngineKey {
    std::string_view keychainService;  // stored: the item's service name
    ApiKeyFormat format;
    std::string_view page;
    std::string_view linkLabel;
};

// Where the user finds a voice identifier, for an engine whose voice is one
// (ReadAloudVoiceChoice::voiceId).
struct ReadAloudVoiceCatalogue {
    std::string_view page;
    std::string_view idName;     // the placeholder: idName, " from " and the page without its scheme
    std::string_view hint;       // under the field while no identifier is stored
    std::string_view linkLabel;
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
    std::string_view voiceSetting;  // stored: the settings key of the engine's voice
    std::optional<ReadAloudVoiceCatalogue> catalogue;  // voiceId engines
    bool cloud = false;  // the text goes to the engine's service
    std::optional<ReadAloudEnginePrice> price;
    std::optional<ReadAloudEngineKey> key;  // cloud engines
};

// Every engine, in the order the pickers, the cards and the lists of keys
// (the Privacy tab, the uninstall) give them.
inline constexpr auto kReadAloudEngines = std::to_array<ReadAloudEngineInfo>({
    {.kind = ReadAloudEngineKind::appleSpeech,
     .identifier = "appleSpeech",
     // Named for what this desktop has: its speech synthesizer's voices.
     .name = "System voice",
     .voicesName = "System voice",
     .label = "System voice — espeak-ng (on-device, free)",
     .cardName = "System voice",
     .cardSymbol = "speaker.wave.2.fill",
     .cardBadge = "Free · On-device",
     .description = "**Free, on-device.** The system's built-in speech synthesizer (espeak-ng) — no network, no "
                    "setup. Voices are filtered to English; install more with your distribution's espeak-ng voice "
                    "packages.",
     .voice = ReadAloudVoiceChoice::systemVoices,
     .voiceSetting = "readAloudVoiceIdentifier"},
    {.kind = ReadAloudEngineKind::kokoro,
     .identifier = "kokoro",
     .name = "Kokoro",
     .voicesName = "Quon voices",
     .label = "Quon voices (on-device, free)",
     .cardName = "Quon voices",
     .cardSymbol = "cpu",
     .cardBadge = "Free · On-device",  // the card adds the size of its download
     .description = "**Free, on-device neural.** An 82M-parameter neural TTS that runs on this computer's processor "
                    "— no network, no per-character cost. Its model downloads once, when you press Download or first "
                    "read aloud with it; after that, sentences are fast. Peaks ~1.5 GB while active. Excellent quality with occasional "
                    "pronunciation quirks on uncommon words.",
     .voice = ReadAloudVoiceChoice::onDeviceVoices,
     .voiceSetting = "kokoroVoiceIdentifier"},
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
     .voiceSetting = "openAIVoice",
     .cloud = true,
     .price = ReadAloudEnginePrice{.per1000Characters = 0.015, .guardedFrom = 5'000, .automaticFrom = 30'000},
     .key = ReadAloudEngineKey{.keychainService = "openai-tts",
                               .format = {.prefix = "sk-", .excludedPrefix = "sk-ant-"},
                               .page = "https://platform.openai.com/api-keys",
                               .linkLabel = "Get an OpenAI API key"}},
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
     .voiceSetting = "cartesiaVoiceId",
     .catalogue = ReadAloudVoiceCatalogue{.page = "https://play.cartesia.ai/voices",
                                          .idName = "UUID",
                                          .hint = "Click a voice in Cartesia's catalog, copy its ID, paste here.",
                                          .linkLabel = "Browse Cartesia voices"},
     .cloud = true,
     .price = ReadAloudEnginePrice{.per1000Characters = 0.30, .guardedFrom = 2'000, .automaticFrom = 10'000},
     .key = ReadAloudEngineKey{.keychainService = "cartesia",
                               .format = {.prefix = "sk_car_"},
                               .page = "https://play.cartesia.ai/keys",
                               .linkLabel = "Get a Cartesia API key"}},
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
     .voiceSetting = "elevenLabsVoiceId",
     .catalogue =
         ReadAloudVoiceCatalogue{.page = "https://elevenlabs.io/app/voice-lab",
                                 .idName = "ID",
                                 .hint = "Open ElevenLabs's voice library, pick a voice, copy its ID, paste here.",
                                 .linkLabel = "Browse ElevenLabs voices"},
     .cloud = true,
     .price = ReadAloudEnginePrice{.per1000Characters = 0.30, .guardedFrom = 2'000, .automaticFrom = 10'000},
     .key = ReadAloudEngineKey{.keychainService = "elevenlabs",
                               .format = {.prefix = "sk_", .excludedPrefix = "sk_car_"},
                               .page = "https://elevenlabs.io/app/settings/api-keys",
                               .linkLabel = "Get an ElevenLabs API key"}},
});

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

// The engine's name in the alerts ("System voice", "Kokoro", "OpenAI",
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
