// The dictation coordinator's buffer path: one 1024-frame microphone buffer
// through DictationCoordinator::onBuffer (the feed lock, the engine pointer,
// the engine's append) to a stub engine, against the bare pattern in the
// same run (lock an uncontended mutex, copy a pointer, call a
// std::function). It runs on the audio thread and must not allocate.

#include <benchmark/benchmark.h>

#include <functional>
#include <mutex>

#include "Parlowen/services/audio/AudioCapture.h"
#include "Parlowen/dictation/DictationCoordinator.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "bench/AllocationFree.h"
#include "bench/BenchMain.h"
#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioInputEngine.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/workspace/Workspace.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace {

using namespace parlowen;

// Counts the samples it is handed, as a real engine's copy would touch them.
class StubEngine final : public TranscriptionEngine {
public:
    std::string name() const override { return "Stub"; }
    PartialCallback onPartial() const override { return {}; }
    void setOnPartial(PartialCallback) override {}
    // start and finish return static coroutines that capture nothing and complete with success or
    // an empty transcript.
    platform::Task<platform::Status> start() override { return started(); }
    // Adding frameLength gives append an effect that the optimiser must keep, without allocating.
    void append(const platform::PcmBuffer& buffer) override { frames += buffer.frameLength(); }
    platform::Task<platform::Result<std::string>> finish() override { return finished(); }
    void cancel() override {}
    std::uint64_t frames = 0;

private:
    static platform::Task<platform::Status> started() { co_return platform::ok(); }
    static platform::Task<platform::Result<std::string>> finished() { co_return std::string(); }
};

// Both factory paths hand out the same StubEngine, so whichever engine the coordinator picks, its
// feed target can be compared with engine.get().
class StubFactory final : public DictationEngineFactory {
public:
    platform::Result<std::shared_ptr<TranscriptionEngine>> makeSystemEngine(const std::string&) override {
        return std::shared_ptr<TranscriptionEngine>(engine);
    }
    std::shared_ptr<TranscriptionEngine> makeCloudEngine(const std::string&, GroqTranscriptionModel) override {
        return engine;
    }
    void setContextualStrings(TranscriptionEngine&, std::vector<std::string>) override {}
    std::shared_ptr<StubEngine> engine = std::make_shared<StubEngine>();
};

// Every HUD call is a no-op, so only the buffer path is measured.
class NoHUD final : public DictationHUD {
public:
    void show(std::string) override {}
    void updatePartial(std::string) override {}
    void pushAmplitude(float) override {}
    void showThrottleNotice(std::string_view) override {}
    void showModelLoading(bool) override {}
    void setSessionRemainingSeconds(std::optional<int>) override {}
    void hide() override {}
    void setOnSelectInputDevice(std::function<void(std::optional<std::string>)>) override {}
    void setOnCancel(std::function<void()>) override {}
};

class NoInserter final : public DictationTextInsertion {
public:
    void insert(const std::string&, std::optional<FocusSnapshot>) override {}
};

platform::PcmBuffer microphoneBuffer() {
    platform::PcmBuffer buffer(platform::PcmFormat::float32(48000, 1), AudioCapture::kTapBufferFrames);
    // Marks the whole capacity as filled, so append counts kTapBufferFrames frames of 48 kHz mono.
    buffer.setFrameLength(AudioCapture::kTapBufferFrames);
    return buffer;
}

void BM_BareLockedCall(benchmark::State& state) {
    std::mutex mutex;
    StubEngine engine;
    StubEngine* target = &engine;
    const std::function<void(StubEngine*, const platform::PcmBuffer&)> call =
        [](StubEngine* e, const platform::PcmBuffer& b) { e->append(b); };
    const auto buffer = microphoneBuffer();
    // Has the same shape as onBuffer's path: read the pointer under the lock, release the lock,
    // then call through a std::function.
    auto step = [&] {
        StubEngine* e;
        {
            std::lock_guard lock(mutex);
            e = target;
        }
        // target never changes, so this keeps the locked load from being folded away.
        benchmark::DoNotOptimize(e);
        call(e, buffer);
        benchmark::ClobberMemory();
    };
    // The timed loop runs only when bench::allocationFree returns true for step.
    if (bench::allocationFree(state, step, "buffers"))
        for (auto _ : state) step();
    // One item per buffer, so the rate reads as buffers per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLockedCall)->UseRealTime();

void BM_CoordinatorOnBuffer(benchmark::State& state) {
    platform::ManualExecutor main;
    platform::FakePermissionSource mic{3}, speech{3}, ax{1}, input{0};
    PermissionsManager permissions({mic, speech, ax, input}, main);
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences(defaults, {});
    platform::FakeAudioHardware hardware;
    AudioCapture audio(std::make_unique<platform::FakeAudioInputEngine>(), hardware, defaults, main);
    NoHUD hud;
    NoInserter inserter;
    StubFactory engines;
    platform::FakeSecretStore secrets;
    KeychainStore keychain(secrets, main);
    platform::FakeAccessibility accessibility;
    platform::FakeWorkspace workspace;
    // Declared after everything it refers to, so it is destroyed before any of them.
    DictationCoordinator coordinator({.permissions = permissions, .preferences = preferences, .hud = hud,
                                      .audio = audio, .inserter = inserter, .engines = engines,
                                      .keychain = keychain, .accessibility = accessibility,
                                      .workspace = workspace, .main = main});
    coordinator.toggle();
    // Work that toggle queues on the main executor must run before a session is recording.
    main.runUntilIdle();
    // If the stub engine is not the feed target, onBuffer would not reach it, and the timing would
    // measure some other path.
    if (coordinator.feedTarget() != engines.engine.get()) {
        state.SkipWithError("no session is recording");
        return;
    }
    const auto buffer = microphoneBuffer();
    auto step = [&] {
        coordinator.onBuffer(buffer);
        benchmark::ClobberMemory();
    };
    if (bench::allocationFree(state, step, "buffers"))
        for (auto _ : state) step();
    state.SetItemsProcessed(state.iterations());
    // Ends the session while the coordinator's dependencies are still alive.
    coordinator.cancel();
}
BENCHMARK(BM_CoordinatorOnBuffer)->UseRealTime();

}  // namespace

// The coordinator's buffer path may take at most 1.5 times the bare locked call.
PARLOWEN_RATIO_TARGET("BM_CoordinatorOnBuffer/real_time", "BM_BareLockedCall/real_time", 1.5);
