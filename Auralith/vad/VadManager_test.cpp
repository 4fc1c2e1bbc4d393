// The voice-activity manager on the test runtime: chunking, context and
// state handling, output names, loading through the model cache from a hub
// on 127.0.0.1 with its one repair, and the streaming events.

#include <gtest/gtest.h>

#include <sstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/vad/VadManager.h"
#include "Auralith/vad/testing/VadModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testhub::FakeModelHub;

// Returns the file's bytes as text, or an empty string when the read fails, so a missing file
// never equals a non-empty expected text.
std::string readText(const fs::path& p) {
    auto bytes = platform::readFile(p);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Creates the parent folders first because the staging and models folders do not exist yet;
// ASSERT_TRUE here ends only this helper on failure, and the calling test keeps running.
void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(platform::writeFileAtomically(p, text));
}

// Copies every logical element, count() of them, into floats in index order, so a recorded model
// input can be compared as a flat list.
std::vector<float> floatsOf(const ml::MultiArray& a) {
    std::vector<float> out(static_cast<std::size_t>(a.count()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(a.getLogical(static_cast<std::int64_t>(i)));
    return out;
}

// 0.001, 0.002, ...: every sample tells where it came from.
std::vector<float> ramp(std::size_t n) {
    // Sample i holds (i + 1) / 10000, so sample 4095 is 0.4096 and sample 9999 is 1.0; no two
    // samples are equal, which lets a test tell a padded or reused sample from a fresh one.
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i + 1) / 1e4f;
    return v;
}

// A chunk whose probability under the fake is exactly p: p throughout and a
// silent end, so the next chunk's context adds nothing.
std::vector<float> chunkOf(float p, std::size_t n = VadManager::chunkSize) {
    // The first test expects the fake's probability to be the chunk's first sample plus the
    // context mean over 100; with the default size the first 4032 samples are p and the last 64
    // zero. With n of 64 or less the loop starts at 0 and the whole chunk is zero.
    std::vector<float> v(n, p);
    for (std::size_t i = n > 64 ? n - 64 : 0; i < n; ++i) v[i] = 0.0f;
    return v;
}

// Each test gets its own runtime, manual executor, temporary folder and log capture; nothing runs
// until run() drives the executor.
class VadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every bundle written by managerWith names the behaviour "silero-fake", so it must be
        // registered before the first model is loaded.
        runtime_->registerBehaviour("silero-fake", vadtest::sileroFake);
        platform::setRedactPrivate(false);  // log lines keep their text for the test to read
    }
    // Turns redaction back on for whatever runs after this test.
    void TearDown() override { platform::setRedactPrivate(true); }

    // Each call writes a new bundle under its own numbered folder, so managers in one test never
    // share a path; the output list decides which output names the model description declares.
    std::shared_ptr<VadManager> managerWith(std::vector<std::string> outputs = {"vad_output", "new_hidden_state",
                                                                                "new_cell_state"},
                                            VadConfig config = {}) {
        const fs::path bundle = dir_ / ("model" + std::to_string(bundles_++)) / "silero.mlmodelc";
        EXPECT_TRUE(ml::writeTestModelBundle(bundle, vadtest::sileroDescription(std::move(outputs)), "silero-fake"));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        VadManager::Dependencies deps;
        deps.executor = &ex_;
        return VadManager::withModel(config, *model, deps);
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    // The predictions the runtime recorded for the fake behaviour, in call order, across every
    // manager of the test.
    std::vector<ml::RecordedPrediction> calls() const { return runtime_->predictions("silero-fake"); }

    platform::ManualExecutor ex_;
    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
    // Declared before registration_, so it is built first and registration_ receives a constructed
    // runtime; destruction runs in reverse, ending the registration before the runtime goes.
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    // Gives each bundle its folder name: model0, model1, and so on.
    int bundles_ = 0;
};

TEST_F(VadManagerTest, SamplesAreCutIntoChunksEachAfterTheLastSixtyFourSamplesOfTheOneBefore) {
    auto manager = managerWith();
    const auto samples = ramp(10000);
    auto results = run(manager->process(samples));
    ASSERT_TRUE(results) << results.error().description;
    // 10000 samples at 4096 per chunk need three calls; the last holds samples 8192 to 9999, 1808
    // of them, padded with 2288 copies of the last sample.
    ASSERT_EQ(results->size(), 3u);
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 3u);

    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto audio = floatsOf(recorded[k].inputs.at("audio_input").multiArrayValue().value());
        // Each model input is 64 context samples followed by the 4096 chunk samples.
        ASSERT_EQ(audio.size(), 4160u);
        // The context: zeros before the first chunk, then the previous chunk's end.
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(audio[i], k == 0 ? 0.0f : samples[std::size_t(k * 4096 - 64 + i)]) << i;
        // For k = 2, every i from 1808 on points past sample 9999 and is clamped to it.
        for (int i = 0; i < 4096; ++i) {
            const std::size_t at = std::min<std::size_t>(std::size_t(k * 4096 + i), 9999);  // the last one repeated
            ASSERT_EQ(audio[std::size_t(64 + i)], samples[at]) << i;
        }
        // The state of the previous call comes back: the hidden state counts the calls.
        EXPECT_EQ(floatsOf(recorded[k].inputs.at("hidden_state").multiArrayValue().value()),
                  std::vector<float>(128, float(k)));
        // The fake adds one to each hidden value per call, so output k holds k + 1.
        EXPECT_EQ((*results)[k].outputState.hiddenState, std::vector<float>(128, float(k + 1)));
    }
    // The next context is the end of the chunk as the model saw it (2288 copies of the last sample).
    EXPECT_EQ((*results)[2].outputState.context, std::vector<float>(64, samples.back()));
    // The fake's cell state accumulates the probabilities, so the third call's input holds the sum
    // of the first two.
    const float cellAfterTwo = (*results)[0].probability + (*results)[1].probability;
    EXPECT_FLOAT_EQ(floatsOf(recorded[2].inputs.at("cell_state").multiArrayValue().value())[127], cellAfterTwo);
    // For chunk 1 the context is samples 4032 to 4095, whose mean is 0.40645: 0.4097 + 0.40645 /
    // 100 = 0.4137645.
    EXPECT_FLOAT_EQ((*results)[1].probability, samples[4096] + [&] {
        double sum = 0;
        for (int i = 4032; i < 4096; ++i) sum += samples[std::size_t(i)];
        return float(sum / 64 / 100);
    }());
}

TEST_F(VadManagerTest, AChunkIsBroughtToExactlyOneModelWindowAndItsStateIsCopiedAsGiven) {
    auto manager = managerWith();
    const auto samples = ramp(5000);
    auto first = run(manager->processChunk(samples));
    ASSERT_TRUE(first) << first.error().description;
    // Only the first 4096 of the 5000 samples are used: the new context is samples 4032 to 4095
    // and the window ends at sample 4095.
    EXPECT_EQ(first->outputState.context, std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
    auto audio = floatsOf(calls()[0].inputs.at("audio_input").multiArrayValue().value());
    EXPECT_EQ(std::vector<float>(audio.begin(), audio.begin() + 64), std::vector<float>(64, 0.0f));
    EXPECT_EQ(audio.back(), samples[4095]);

    // A short context and short states fill the first positions; the rest is
    // zero, not what the pooled arrays held from the call before.
    VadState partial{{5.0f, 6.0f}, {7.0f}, {0.5f, 0.25f, 0.125f}};
    // The fields run hidden state, cell state, context; ten samples of 0.3 fill the whole window,
    // the short chunk padded with its last value as in process().
    ASSERT_TRUE(run(manager->processChunk(std::vector<float>(10, 0.3f), partial)));
    // A copy: calls() returns the recorded calls by value.
    const auto call = calls()[1];
    audio = floatsOf(call.inputs.at("audio_input").multiArrayValue().value());
    EXPECT_EQ(std::vector<float>(audio.begin(), audio.begin() + 4), (std::vector<float>{0.5f, 0.25f, 0.125f, 0.0f}));
    EXPECT_EQ(std::vector<float>(audio.begin() + 4, audio.begin() + 64), std::vector<float>(60, 0.0f));
    EXPECT_EQ(std::vector<float>(audio.begin() + 64, audio.end()), std::vector<float>(4096, 0.3f));
    auto hidden = floatsOf(call.inputs.at("hidden_state").multiArrayValue().value());
    EXPECT_EQ(hidden[0], 5.0f);
    EXPECT_EQ(hidden[1], 6.0f);
    EXPECT_EQ(std::vector<float>(hidden.begin() + 2, hidden.end()), std::vector<float>(126, 0.0f));
    auto cell = floatsOf(call.inputs.at("cell_state").multiArrayValue().value());
    EXPECT_EQ(cell[0], 7.0f);
    EXPECT_EQ(cell[1], 0.0f);

    // An empty chunk is a chunk of zeros.
    ASSERT_TRUE(run(manager->processChunk({})));
    // The empty chunk is padded with zeros and the fresh call has a zero context, so all 4160
    // inputs are zero.
    audio = floatsOf(calls()[2].inputs.at("audio_input").multiArrayValue().value());
    EXPECT_EQ(audio, std::vector<float>(4160, 0.0f));
}

TEST_F(VadManagerTest, AProbabilityAtTheThresholdIsVoiceActive) {
    auto manager = managerWith();
    struct Row {
        float p;
        bool active;
    };
    // One manager serves all rows; chunkOf's silent tail keeps each row's context at zero, so the
    // probabilities stay exact. 0.85 counts as active and 0.8499 does not, so the comparison
    // includes the threshold.
    for (const auto& r : std::vector<Row>{{0.85f, true}, {0.8499f, false}, {0.9f, true}, {0.0f, false}}) {
        auto result = run(manager->processChunk(chunkOf(r.p)));
        ASSERT_TRUE(result);
        EXPECT_FLOAT_EQ(result->probability, r.p);
        EXPECT_EQ(result->isVoiceActive, r.active) << r.p;
        EXPECT_GE(result->processingTime, 0.0);
    }
}

TEST_F(VadManagerTest, WithoutAModelOnlyEmptyInputSucceeds) {
    VadManager::Dependencies deps;
    deps.executor = &ex_;
    // Empty input to process() succeeds with no results even without a model, while every
    // non-empty call fails as notInitialized.
    auto manager = VadManager::unloaded({}, deps);
    EXPECT_FALSE(manager->isAvailable());
    auto empty = run(manager->process(std::vector<float>{}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto chunk = run(manager->processChunk(std::vector<float>(4096, 0.5f)));
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(isVadError(chunk.error(), VadError::Case::notInitialized));
    // The notInitialized description carries no message, only the fixed text.
    EXPECT_EQ(chunk.error().description, "VAD system not initialized");
    auto samples = run(manager->process(std::vector<float>(10, 0.5f)));
    ASSERT_FALSE(samples);
    EXPECT_TRUE(isVadError(samples.error(), VadError::Case::notInitialized));
    auto step = run(manager->streamStep(std::vector<float>(10, 0.5f), VadStreamState::fresh()));
    ASSERT_FALSE(step);
    EXPECT_TRUE(isVadError(step.error(), VadError::Case::notInitialized));
}

TEST_F(VadManagerTest, OutputsAreFoundByNameThenByCaseInsensitiveContainment) {
    // The second list matches only by case-insensitive containment: "Model_VAD_Output_0" contains
    // "vad_output".
    const std::vector<std::vector<std::string>> names{
        {"vad_output", "new_hidden_state", "new_cell_state"},
        {"Model_VAD_Output_0", "x_NEW_HIDDEN_STATE", "New_Cell_State:0"},
    };
    for (const auto& outputs : names) {
        SCOPED_TRACE(outputs[0]);
        auto manager = managerWith(outputs);
        auto result = run(manager->processChunk(chunkOf(0.4f)));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_FLOAT_EQ(result->probability, 0.4f);
        // After one call the fake's hidden state is 1 everywhere and its cell state is the
        // probability, 0.4.
        EXPECT_EQ(result->outputState.hiddenState, std::vector<float>(128, 1.0f));
        EXPECT_EQ(result->outputState.cellState, std::vector<float>(128, 0.4f));
    }
}

TEST_F(VadManagerTest, AMissingOutputIsReportedWrappedTwice) {
    struct Row {
        std::vector<std::string> outputs;
        std::string logged, text;
    };
    const std::vector<Row> rows{
        {{"new_hidden_state", "new_cell_state"}, "No vad output found", "No VAD output"},
        {{"vad_output", "new_cell_state"}, "No new hidden state output found", "No new hidden state output"},
        {{"vad_output", "new_hidden_state"}, "No new cell state output found", "No new cell state output"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // Because VadError::description prefixes its message, the outer error's message is itself
        // a full modelProcessingFailed description, giving the prefix twice.
        auto manager = managerWith(r.outputs);
        auto result = run(manager->processChunk(chunkOf(0.4f)));
        ASSERT_FALSE(result);
        EXPECT_TRUE(isVadError(result.error(), VadError::Case::modelProcessingFailed));
        EXPECT_EQ(result.error().description, "Model processing failed: Model processing failed: " + r.text);
        EXPECT_TRUE(log_->contains(r.logged)) << r.logged;
    }
    // A failed prediction is wrapped once, with the runtime's text.
    auto manager = managerWith();
    // Only the next prediction fails; a process() over 9000 samples then fails as a whole, with
    // the runtime's text prefixed once.
    runtime_->failPredictions("silero-fake", platform::Error::make("test", 1, "boom", "the model broke"), 1);
    auto failed = run(manager->process(std::vector<float>(9000, 0.1f)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Model processing failed: the model broke");
}

// ---- Streaming

TEST_F(VadManagerTest, StreamingEmitsStartAndEndEventsWithPaddingAndRoundedTimes) {
    // Derived as the manager derives it, so the "exactly the thresholds" row uses the float the
    // code compares against rather than a rounded 0.70.
    const float kEnd = VadThresholds::derive(VadSegmentationConfig::defaultValue(), VadConfig{}).negative;
    struct Row {
        std::string name;
        std::vector<float> probabilities;
        int timeResolution;
        // per step: "" (none), "start@<index>/<time>", "end@<index>/<time>"
        std::vector<std::string> events;
    };
    // 9792 is 8192, where silence began, plus the default padding of 1600 samples; 9792 / 16000 =
    // 0.612 s, or 0.6 at one place. 10688 is 12288 − 1600, 0.668 s. At exactly kEnd no end
    // follows, so silence has to fall below it; 17984 is 16384 + 1600.
    const std::vector<Row> rows{
        {"speech then silence, one place", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 1,
         {"start@0/0", "", "", "", "", "end@9792/0.6"}},
        {"speech then silence, three places", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 3,
         {"start@0/0", "", "", "", "", "end@9792/0.612"}},
        {"speech in the fourth chunk", {0.1f, 0.1f, 0.1f, 0.9f}, 3, {"", "", "", "start@10688/0.668"}},
        // The end-of-speech threshold as the manager derives it (0.85 − 0.15 in floats).
        {"exactly the thresholds", {0.85f, kEnd, kEnd, kEnd, kEnd, kEnd}, 3, {"start@0/0", "", "", "", "", ""}},
        {"a speech chunk clears the pending end", {0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 3,
         {"start@0/0", "", "", "", "", "", "", "end@17984/1.124"}},
    };
    // The model state travels in VadStreamState, so a fresh state per row keeps the rows
    // independent though they share one manager.
    auto manager = managerWith();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        VadStreamState state = VadStreamState::fresh();
        for (std::size_t i = 0; i < r.probabilities.size(); ++i) {
            auto step = run(manager->streamStep(chunkOf(r.probabilities[i]), state,
                                                VadSegmentationConfig::defaultValue(), true, r.timeResolution));
            ASSERT_TRUE(step) << step.error().description;
            EXPECT_FLOAT_EQ(step->probability, r.probabilities[i]);
            std::string seen;
            if (step->event) {
                std::ostringstream s;
                s << (step->event->isSpeechStart() ? "start@" : "end@") << step->event->sampleIndex << "/"
                  << step->event->time.value_or(-1);
                seen = s.str();
            }
            EXPECT_EQ(seen, r.events[i]) << "step " << i;
            // Each step advances by the chunk's own length, 4096 here.
            EXPECT_EQ(step->state.processedSamples, state.processedSamples + 4096);
            // The caller owns the stream state and has to pass each step's returned state to the
            // next.
            state = step->state;
        }
    }
}

TEST_F(VadManagerTest, StreamingTimesRoundHalvesAwayFromZeroAndShortChunksCountAsGiven) {
    auto manager = managerWith();
    // Speech in a 1000-sample chunk after 200 + 1600 samples: the event lies at 200.
    VadStreamState state = VadStreamState::fresh();
    // 1800 minus the 1600 padding gives 200; 200 / 16000 = 0.0125 s, which rounds half away from
    // zero to 0.013 at three places.
    state.processedSamples = 1800;
    auto step = run(manager->streamStep(std::vector<float>(1000, 0.9f), state,
                                        VadSegmentationConfig::defaultValue(), true, 3));
    ASSERT_TRUE(step);
    ASSERT_TRUE(step->event);
    EXPECT_EQ(step->event->sampleIndex, 200);
    EXPECT_DOUBLE_EQ(*step->event->time, 0.013);
    // 1800 + 1000: the short chunk counts as its 1000 samples even though the model saw a padded
    // window.
    EXPECT_EQ(step->state.processedSamples, 2800);
    EXPECT_TRUE(step->state.triggered);
    // The model still saw 4096 samples; without seconds there is no time.
    EXPECT_EQ(calls().back().inputs.at("audio_input").multiArrayValue()->count(), 4160);
    auto next = run(manager->streamStep(std::vector<float>(10, 0.1f), VadStreamState::fresh(),
                                        VadSegmentationConfig::defaultValue(), false, 3));
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->event);
    auto start = run(manager->streamStep(std::vector<float>(4096, 0.9f), VadStreamState::fresh()));
    ASSERT_TRUE(start && start->event);
    EXPECT_FALSE(start->event->time);
}

TEST_F(VadManagerTest, AFailedStepLeavesTheCallersStateAndTheManagerUntouched) {
    auto manager = managerWith();
    VadStreamState state = VadStreamState::fresh();
    auto first = run(manager->streamStep(chunkOf(0.9f), state));
    ASSERT_TRUE(first);
    state = first->state;
    // A copy taken before the failing call, to show that the call leaves the caller's state
    // unchanged.
    const VadStreamState before = state;
    runtime_->failPredictions("silero-fake", platform::Error::make("test", 1, "boom", "the model broke"), 1);
    auto failed = run(manager->streamStep(chunkOf(0.1f), state));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Model processing failed: the model broke");
    EXPECT_EQ(state, before);
    // The retry sees what the failed step would have seen.
    auto retried = run(manager->streamStep(chunkOf(0.1f), state));
    ASSERT_TRUE(retried);
    // Two successful steps of 4096 each; the hidden value 2 shows that the failed call's model
    // state was not kept.
    EXPECT_EQ(retried->state.processedSamples, 8192);
    EXPECT_EQ(retried->state.tempEndSample, 8192);
    EXPECT_EQ(retried->state.modelState.hiddenState, std::vector<float>(128, 2.0f));
}

// ---- Loading through the model cache

class VadManagerLoadTest : public VadManagerTest {
protected:
    // The registry points at the loopback server and the homes at the temp folder, so every
    // download stays inside it; registry_ is built from env_ and downloads_ from registry_, so
    // both have to come after the assignment.
    void SetUp() override {
        VadManagerTest::SetUp();
        env_ = platform::Environment(std::map<std::string, std::string>{{"REGISTRY_URL", server_.baseUrl()},
                                                                        {"HOME", home_.path().string()},
                                                                        {"XDG_DATA_HOME", (home_ / "data").string()}});
        registry_ = std::make_unique<ModelRegistry>(env_);
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
    }
    // The hub serves the model bundle; its manifest declares a weight file.
    void publish() {
        // Writes the test bundle into staging, adds weights.bin and lists it under "files" in the
        // manifest, then registers every regular file with the hub under the bundle's folder name;
        // the caller still calls hub_.publish().
        const fs::path bundle = staging_ / std::string(ModelNames::VAD::sileroVadFile);
        ASSERT_TRUE(ml::writeTestModelBundle(bundle, vadtest::sileroDescription(), "silero-fake"));
        writeText(bundle / "weights.bin", "weights");
        auto json = nlohmann::ordered_json::parse(readText(bundle / "manifest.json"));
        json["files"] = {"weights.bin"};
        writeText(bundle / "manifest.json", json.dump(2));
        for (const auto& e : fs::recursive_directory_iterator(bundle))
            if (e.is_regular_file())
                hub_.addFile(std::string(ModelNames::VAD::sileroVadFile) + "/" +
                                 fs::relative(e.path(), bundle).string(),
                             readText(e.path()));
    }

    VadManager::Dependencies deps() {
        VadManager::Dependencies d;
        d.downloads = downloads_.get();
        d.environment = env_;
        d.executor = &ex_;
        return d;
    }
    // defaultModelsDirectory returns the parent of this folder, as the first load test checks.
    fs::path modelsDirectory() const { return home_ / "data" / "Auralith" / "Models"; }

    testsupport::LoopbackServer server_;
    // Declared after server_, so the hub is built on a constructed server.
    FakeModelHub hub_{server_, "Corvexa/silero-vad-coreml"};
    platform::CurlHttpClient http_;
    testsupport::TempDir home_;
    testsupport::TempDir staging_;
    // Uses the base fixture's executor, which exists because base members are built first.
    SystemInfoReporter reporter_{ex_};
    platform::Environment env_;
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
};

TEST_F(VadManagerLoadTest, TheModelIsDownloadedIntoApplicationSupportAndUsed) {
    publish();
    hub_.publish();
    auto manager = run(VadManager::create({}, deps()));
    ASSERT_TRUE(manager) << manager.error().description;
    EXPECT_TRUE((*manager)->isAvailable());
    EXPECT_EQ((*manager)->vadModel()->bundlePath(), vadtest::sileroBundlePath(modelsDirectory()));
    EXPECT_EQ(VadManager::defaultModelsDirectory(env_), home_ / "data" / "Auralith");
    EXPECT_TRUE(log_->contains("VAD model loaded successfully"));
    EXPECT_TRUE(log_->contains("VAD system initialized in "));
    auto result = run((*manager)->processChunk(chunkOf(0.9f)));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isVoiceActive);

    // Below a directory of the caller's.
    auto elsewhere = run(VadManager::create({}, home_ / "mine", deps()));
    // With a caller's folder, "Models" is appended to it as it is to the default one.
    ASSERT_TRUE(elsewhere) << elsewhere.error().description;
    EXPECT_EQ((*elsewhere)->vadModel()->bundlePath(), vadtest::sileroBundlePath(home_ / "mine" / "Models"));
}

TEST_F(VadManagerLoadTest, AFailedFirstLoadIsRepairedOnceDeletingOnlyWhatWasDownloaded) {
    publish();
    // The weights fail once: the first load cannot finish its download.
    const std::string weights = std::string(ModelNames::VAD::sileroVadFile) + "/weights.bin";
    // A shared counter, so every copy of the reply lambda sees one count: the first request gets
    // 404 and drops it to 0, and later ones get the weights.
    auto failures = std::make_shared<int>(1);
    hub_.setFileReply(weights, [failures](const testsupport::LoopbackRequest&) {
        if ((*failures)-- > 0) return testsupport::LoopbackReply::text(404, "gone");
        return testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}}, "weights"};
    });
    hub_.publish();
    // The user's own file in the folder and another repository beside it stay.
    writeText(modelsDirectory() / "silero-vad" / "notes.txt", "mine");
    writeText(modelsDirectory() / "other-repo" / "file.bin", "other");

    auto manager = run(VadManager::create({}, deps()));
    ASSERT_TRUE(manager) << manager.error().description;
    EXPECT_TRUE((*manager)->isAvailable());
    const auto downloadLines = log_->linesOfCategory("DownloadUtils");
    auto logged = [&](std::string_view text) {
        return std::any_of(downloadLines.begin(), downloadLines.end(),
                           [&](const auto& l) { return l.message.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("First load failed: "));
    EXPECT_TRUE(logged("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(logged("Successfully deleted corrupted cache at " + (modelsDirectory() / "silero-vad").string()));
    EXPECT_EQ(readText(modelsDirectory() / "silero-vad" / "notes.txt"), "mine");
    EXPECT_EQ(readText(modelsDirectory() / "other-repo" / "file.bin"), "other");
    const auto files = hub_.requestedFiles();
    // One request from the failed first load and one from the repair.
    EXPECT_EQ(std::count(files.begin(), files.end(), weights), 2);
}

TEST_F(VadManagerLoadTest, ASecondFailureIsReturnedAndAMissingModelIsNotRepaired) {
    // Nothing on the hub: both loads fail, the second error is returned.
    hub_.publish();
    auto failed = run(VadManager::create({}, deps()));
    ASSERT_FALSE(failed);
    // The second load's own error is returned, not turned into modelLoadingFailed.
    EXPECT_FALSE(isVadError(failed.error(), VadError::Case::modelLoadingFailed));
    EXPECT_TRUE(log_->contains("First load failed: "));
    EXPECT_FALSE(log_->contains("Failed to delete cache"));

    // A model set without the VAD model: no repair, modelLoadingFailed.
    int fetches = 0;
    auto d = deps();
    // Replaces the download: counts its calls and returns an empty model set, which holds no VAD
    // model.
    d.loadModels = [&fetches](Repo, std::vector<std::string>, fs::path, ml::ComputeUnits, std::optional<std::string>,
                              DownloadUtils::ProgressHandler) -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
        ++fetches;
        // A coroutine lambda with no captures, called at once, yields the Task, so nothing dangles
        // after the outer lambda returns.
        return [](int) -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
            co_return DownloadUtils::LoadedModels{};
        }(0);
    };
    // Cleared so the checks below see only this create() call's lines.
    log_->clear();
    auto missing = run(VadManager::create({}, d));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isVadError(missing.error(), VadError::Case::modelLoadingFailed));
    EXPECT_EQ(missing.error().description, "Failed to load VAD model");
    // One fetch: a missing model is not treated as a failed load, so there is no second attempt.
    EXPECT_EQ(fetches, 1);
    EXPECT_TRUE(log_->contains("Failed to load VAD model from downloaded models", platform::LogLevel::error));
    EXPECT_FALSE(log_->contains("First load failed"));
}

}  // namespace
}  // namespace auralith
