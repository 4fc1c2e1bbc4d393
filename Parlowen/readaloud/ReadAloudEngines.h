#pragma once

// The application's read-aloud engines: how each is made, warmed up and its
// key tested, and the service host a cloud engine uses, one row per engine
// beside its facts (model/ReadAloudEngineKind.h, which also names its API
// key); and the factory that makes them, each service's host taken from
// configuration.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/readaloud/CloudVoiceEngine.h"
#include "Parlowen/readaloud/ReadAloudCoordinator.h"
#include "Parlowen/services/KeychainStore.h"
#include "platform/runtime/Environment.h"
#include "platform/speechsynth/SpeechSynthesizer.h"

namespace platform {
class HttpClient;
}

namespace parlowen {

// What every engine is made from.
struct ReadAloudEngineParts {
    const CloudVoiceServices& cloud;
    const std::function<std::unique_ptr<platform::SpeechSynthesizer>()>& makeSynthesizer;
    const KokoroEngineServices& kokoro;
    // A cloud engine's service.
    const std::string& host;
};

struct ReadAloudEngineRow {
    ReadAloudEngineKind kind;
    std::unique_ptr<SpeechSynthesisEngine> (*make)(const ReadAloudEngineParts& parts);
    // The cloud engines: their service's base URL and the environment
    // variable that points it elsewhere (a test server), the connection
    // opened ahead of the first request, and the key test of the preferences.
    const char* defaultHost = nullptr;
    const char* hostVariable = nullptr;
    platform::Task<void> (*warmUp)(platform::HttpClient& http, std::string host) = nullptr;
    platform::Task<ConnectionTestResult> (*testConnection)(platform::HttpClient& http, std::string apiKey,
                                                           std::string host) = nullptr;
};

// The kind's row; every kind has one.
const ReadAloudEngineRow& engineRow(ReadAloudEngineKind kind);

// The cloud engines' hosts: each one's variable in `env`, else its default.
std::map<ReadAloudEngineKind, std::string> readAloudHosts(const platform::Environment& env);

class AppReadAloudEngineFactory final : public ReadAloudEngineFactory {
public:
    using Hosts = std::map<ReadAloudEngineKind, std::string>;

    // `makeSynthesizer` makes one system synthesiser per system voice engine
    // (and one more to list the voices); `kokoro` serves every on-device
    // voice engine; a cloud engine missing from `hosts` uses its default.
    AppReadAloudEngineFactory(CloudVoiceServices services,
                              std::function<std::unique_ptr<platform::SpeechSynthesizer>()> makeSynthesizer,
                              Hosts hosts, KokoroEngineServices kokoro);
    ~AppReadAloudEngineFactory() override;

    std::unique_ptr<SpeechSynthesisEngine> makeEngine(ReadAloudEngineKind kind) override;
    platform::Task<void> warmUpConnection(ReadAloudEngineKind kind) override;
    std::vector<platform::SpeechVoice> systemVoices() override;

private:
    std::string host(ReadAloudEngineKind kind) const;

    CloudVoiceServices services_;
    std::function<std::unique_ptr<platform::SpeechSynthesizer>()> makeSynthesizer_;
    Hosts hosts_;
    KokoroEngineServices kokoro_;
    std::unique_ptr<platform::SpeechSynthesizer> voiceLister_;
};

}  // namespace parlowen
