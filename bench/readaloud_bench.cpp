// The read-aloud panel's snapshot at the last sentence of a 500,000-character
// reading with marks against one grapheme count of that text: finding the
// sentence's marks may walk the text once, never once per mark or sentence.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Parlowen/readaloud/testing/FakeSpeechEngine.h"
#include "Parlowen/readaloud/ReadAloudCoordinator.h"
#include "Parlowen/readaloud/ReadAloudCostGuard.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "bench/BenchMain.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/text/Unicode.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/workspace/Workspace.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace {

using namespace parlowen;

// Every engine is a FakeSpeechEngine, warm-up completes at once, and one English voice is listed,
// so nothing is spoken or fetched.
class SilentFactory : public ReadAloudEngineFactory {
public:
    std::unique_ptr<SpeechSynthesisEngine> makeEngine(ReadAloudEngineKind) override {
        return std::make_unique<FakeSpeechEngine>("silent");
    }
    platform::Task<void> warmUpConnection(ReadAloudEngineKind) override { return nothing(); }
    std::vector<platform::SpeechVoice> systemVoices() override { return {{"en", "English", "en-US", "default"}}; }

private:
    static platform::Task<void> nothing() { co_return; }
};

// Prose with a link and a path in every paragraph, "é" as a two-byte grapheme.
std::string readingText() {
    // Each block is 99 bytes of text because é takes two bytes. This makes byte offsets and
    // grapheme counts differ throughout.
    const std::string block =
        "The café opened at https://example.com/menu today. Files live in ~/projects/app/main.cpp for now.\n\n";
    std::string text;
    while (text.size() + block.size() < 495'000) text += block;
    return text + "The last sentence is here.";
}

// Stands in for selection capture by returning the given text as a finished task.
platform::Task<std::optional<std::string>> captured(std::string text) { co_return text; }

// Members are initialised in declaration order. Each one is declared after the members it
// references, and the coordinator is built last in the constructor, once all its dependencies
// exist.
struct Rig {
    platform::ManualExecutor ex;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::FakePermissionSource mic{3}, speech{3}, ax{1}, input{0};
    PermissionsManager permissions{PermissionSources{mic, speech, ax, input}, ex};
    SilentFactory factory;
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, ex};
    platform::FakeWorkspace workspace;
    platform::ui::FakeAlertPresenter alerts;
    ReadAloudCostGuard guard{alerts, "en_US"};
    std::string selection = readingText();
    std::unique_ptr<ReadAloudCoordinator> coordinator;

    Rig() {
        // The engine kind has to be set before the coordinator is created and the press is
        // handled.
        preferences.readAloudEngine.set(ReadAloudEngineKind::appleSpeech);
        coordinator = std::make_unique<ReadAloudCoordinator>(ReadAloudCoordinator::Dependencies{
            .preferences = preferences, .permissions = permissions, .engines = factory, .keychain = keychain,
            .workspace = workspace, .costGuard = guard, .record = {}, .main = ex, .background = ex,
            .captureSelection = [this] { return captured(selection); }, .onDeviceClient = {},
            .presentPermissionPreScreen = {}, .openReadAloudPreferences = {}});
        // The press starts read-aloud, and running the executor to idle lets the capture and the
        // speak request complete.
        coordinator->handlePress(false);
        ex.runUntilIdle();
        const std::string spoken = coordinator->lastSpeakText().value_or("");
        // The cast holds because the factory makes only FakeSpeechEngine. Reporting the last
        // sentence as being spoken puts the snapshot at the text's end.
        static_cast<FakeSpeechEngine&>(coordinator->engine())
            .report(SpeechSynthesisState::speaking(999, 1000, "The last sentence is here."));
        // Aborting ensures the rig never measures a case without marks or with a text under
        // 400,000 bytes.
        if (coordinator->spokenMarks().empty() || spoken.size() < 400'000) std::abort();
    }
};

void BM_MakeUIStateAtLastSentence(benchmark::State& state) {
    Rig rig;
    // The first snapshot is taken untimed, so the loop measures only repeated ones.
    benchmark::DoNotOptimize(rig.coordinator->makeUIState());
    for (auto _ : state) {
        auto ui = rig.coordinator->makeUIState();
        benchmark::DoNotOptimize(ui);
    }
}
BENCHMARK(BM_MakeUIStateAtLastSentence)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphemeCountOfReading(benchmark::State& state) {
    Rig rig;
    // The count runs over the exact text the coordinator spoke, not the selection.
    const std::string text = *rig.coordinator->lastSpeakText();
    for (auto _ : state) benchmark::DoNotOptimize(platform::text::graphemeCount(text));
}
BENCHMARK(BM_GraphemeCountOfReading)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A snapshot at the last sentence may cost at most 1.5 times one grapheme count of the text.
PARLOWEN_RATIO_TARGET("BM_MakeUIStateAtLastSentence/real_time", "BM_GraphemeCountOfReading/real_time", 1.5);
