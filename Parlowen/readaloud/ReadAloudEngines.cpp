/*
 * Maps each read-aloud engine kind to a table row that knows how to build that engine and, for
 * cloud engines, holds its default base URL, the environment variable that overrides it, and its
 * warm-up and key-test functions. `readAloudHosts` turns the environment into a kind-to-host map.
 * The factory keeps that map, and on each request it looks up the kind's row, works out the host
 * (the map entry, else the row's default, else empty) and calls the row's `make` or `warmUp`.
 * `systemVoices` makes one extra synthesiser the first time it is needed and keeps it for listing
 * voices.
 */
#include "Parlowen/readaloud/ReadAloudEngines.h"

#include "Parlowen/readaloud/AppleSpeechSynthesisEngine.h"
#include "Parlowen/readaloud/CartesiaTTSEngine.h"
#include "Parlowen/readaloud/ElevenLabsTTSEngine.h"
#include "Parlowen/readaloud/OpenAITTSEngine.h"

namespace parlowen {

namespace {

using Engine = std::unique_ptr<SpeechSynthesisEngine>;
using Kind = ReadAloudEngineKind;

// In the order of kReadAloudEngines.
const ReadAloudEngineRow kRows[] = {
    {.kind = Kind::appleSpeech,
     .make = [](const ReadAloudEngineParts& p) -> Engine {
         // The system engine takes the main executor from the cloud services and a new synthesiser
         // of its own, and it ignores the host.
         return std::make_unique<AppleSpeechSynthesisEngine>(p.cloud.main, p.makeSynthesizer());
     }},
    {.kind = Kind::kokoro,
     .make = [](const ReadAloudEngineParts& p) -> Engine { return std::make_unique<KokoroEngine>(p.kokoro); }},
    {.kind = Kind::openai,
     .make = [](const ReadAloudEngineParts& p) -> Engine { return std::make_unique<OpenAITTSEngine>(p.cloud, p.host); },
     .defaultHost = OpenAITTSEngine::kDefaultBaseURL,
     .hostVariable = "PARLOWEN_OPENAI_BASE_URL",
     .warmUp = &OpenAITTSEngine::warmUpConnection,
     .testConnection = &OpenAITTSEngine::testConnection},
    {.kind = Kind::cartesia,
     .make = [](const ReadAloudEngineParts& p) -> Engine {
         return std::make_unique<CartesiaTTSEngine>(p.cloud, p.host);
     },
     .defaultHost = CartesiaTTSEngine::kDefaultBaseURL,
     .hostVariable = "PARLOWEN_CARTESIA_BASE_URL",
     .warmUp = &CartesiaTTSEngine::warmUpConnection,
     .testConnection = &CartesiaTTSEngine::testConnection},
    {.kind = Kind::elevenlabs,
     .make = [](const ReadAloudEngineParts& p) -> Engine {
         return std::make_unique<ElevenLabsTTSEngine>(p.cloud, p.host);
     },
     .defaultHost = ElevenLabsTTSEngine::kDefaultBaseURL,
     .hostVariable = "PARLOWEN_ELEVENLABS_BASE_URL",
     .warmUp = &ElevenLabsTTSEngine::warmUpConnection,
     .testConnection = &ElevenLabsTTSEngine::testConnection},
};

// Finishes at once, so `warmUpConnection` can hand back a task even for engines with nothing to
// warm up.
platform::Task<void> nothingToWarmUp() { co_return; }

}  // namespace

// A linear search over the few rows; a kind with no row gets the first row, the system voice.
const ReadAloudEngineRow& engineRow(ReadAloudEngineKind kind) {
    for (const auto& row : kRows)
        if (row.kind == kind) return row;
    return kRows[0];
}

std::map<ReadAloudEngineKind, std::string> readAloudHosts(const platform::Environment& env) {
    std::map<ReadAloudEngineKind, std::string> hosts;
    // Only rows with a default host, which are the cloud engines, get an entry, so on-device kinds
    // never appear in the map; a set variable replaces the default.
    for (const auto& row : kRows)
        if (row.defaultHost) hosts[row.kind] = env.get(row.hostVariable).value_or(row.defaultHost);
    return hosts;
}

AppReadAloudEngineFactory::AppReadAloudEngineFactory(
    CloudVoiceServices services, std::function<std::unique_ptr<platform::SpeechSynthesizer>()> makeSynthesizer,
    Hosts hosts, KokoroEngineServices kokoro)
    : services_(services), makeSynthesizer_(std::move(makeSynthesizer)), hosts_(std::move(hosts)), kokoro_(kokoro) {}

AppReadAloudEngineFactory::~AppReadAloudEngineFactory() = default;

std::string AppReadAloudEngineFactory::host(ReadAloudEngineKind kind) const {
    // Hosts given to the constructor win; after them comes the row's default, and an on-device
    // engine gets an empty string.
    if (auto it = hosts_.find(kind); it != hosts_.end()) return it->second;
    const char* fallback = engineRow(kind).defaultHost;
    return fallback ? fallback : "";
}

std::unique_ptr<SpeechSynthesisEngine> AppReadAloudEngineFactory::makeEngine(ReadAloudEngineKind kind) {
    // `ReadAloudEngineParts` holds references to these members and to `base`, so the parts are
    // only valid while `make` runs.
    const std::string base = host(kind);
    return engineRow(kind).make({services_, makeSynthesizer_, kokoro_, base});
}

platform::Task<void> AppReadAloudEngineFactory::warmUpConnection(ReadAloudEngineKind kind) {
    const auto& row = engineRow(kind);
    // An on-device engine has no warm-up and gets a task that is already done.
    if (!row.warmUp) return nothingToWarmUp();
    return row.warmUp(services_.http, host(kind));
}

std::vector<platform::SpeechVoice> AppReadAloudEngineFactory::systemVoices() {
    // Made on the first call and kept afterwards; if the maker returns null, the list is empty and
    // the next call tries again.
    if (!voiceLister_) voiceLister_ = makeSynthesizer_();
    return voiceLister_ ? voiceLister_->voices() : std::vector<platform::SpeechVoice>{};
}

}  // namespace parlowen
