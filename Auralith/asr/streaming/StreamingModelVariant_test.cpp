/*
 * Checks the variant and family tables against a separate copy of their expected values and
 * exercises createManager for both engine families. The first test walks allCases() in order,
 * round-trips each text value and rejects near misses. The second inspects freshly built engines
 * without loading models and shows that two engines of one variant keep separate buffers. The
 * third installs fake Nemotron models on the test runtime and drives one engine through the
 * generic StreamingAsrManager interface from loading to finish.
 */
#include "Auralith/asr/streaming/StreamingModelVariant.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "Auralith/asr/streaming/testing/NemotronModels.h"
#include "Auralith/asr/streaming/StreamingNemotronAsrManager.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using V = StreamingModelVariant;
using F = StreamingEngineFamily;

TEST(StreamingModelVariantTest, TheFiveVariantsInOrderWithTheirProperties) {
    struct Row {
        V variant;
        const char* raw;
        const char* name;
        F family;
        Repo repo;
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
    };
    // A separate copy of the production table, so a changed text value, name, repository or chunk
    // size fails here instead of being checked against itself.
    const Row rows[] = {
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", F::parakeetEou, Repo::parakeetEou160,
         StreamingChunkSize::ms160, std::nullopt},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", F::parakeetEou, Repo::parakeetEou320,
         StreamingChunkSize::ms320, std::nullopt},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", F::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", F::nemotron, Repo::nemotronStreaming560,
         std::nullopt, NemotronChunkSize::ms560},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", F::nemotron, Repo::nemotronStreaming1120,
         std::nullopt, NemotronChunkSize::ms1120},
    };
    // ASSERT rather than EXPECT: the loop below indexes allCases() up to 4 and must not run on a
    // shorter span.
    ASSERT_EQ(V::allCases().size(), 5u);
    std::unordered_set<V> seen;
    // Row i is compared with allCases()[i], so order is checked as well as contents, and
    // fromRawValue(rawValue()) must give back the same variant.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(V::allCases()[i], r.variant);
        EXPECT_EQ(r.variant.rawValue(), r.raw);
        EXPECT_EQ(V::fromRawValue(r.raw), r.variant);
        EXPECT_EQ(r.variant.displayName(), r.name);
        EXPECT_EQ(r.variant.engineFamily(), r.family);
        EXPECT_EQ(r.variant.repo(), r.repo);
        EXPECT_EQ(r.variant.eouChunkSize(), r.eou);
        EXPECT_EQ(r.variant.nemotronChunkSize(), r.nemotron);
        seen.insert(r.variant);
    }
    // Five entries in the set means no two variants compare equal under the std::hash
    // specialisation.
    EXPECT_EQ(seen.size(), 5u);
    // Near misses all give nullopt: wrong case, a missing or unknown chunk suffix, the bare family
    // name, empty text and a leading space.
    for (const char* text : {"Parakeet-EOU-320ms", "parakeet-eou-320", "parakeet-eou", "", "nemotron-80ms", " nemotron-560ms"})
        EXPECT_FALSE(V::fromRawValue(text)) << text;

    // Families parse only from their exact lowercase names; "parakeet" and "Nemotron" are
    // rejected.
    ASSERT_EQ(F::allCases().size(), 2u);
    EXPECT_EQ(F::allCases()[0], F::parakeetEou);
    EXPECT_EQ(F::fromRawValue("parakeet-eou"), F::parakeetEou);
    EXPECT_EQ(F::fromRawValue("nemotron"), F::nemotron);
    EXPECT_EQ(F(F::nemotron).rawValue(), "nemotron");
    EXPECT_FALSE(F::fromRawValue("parakeet"));
    EXPECT_FALSE(F::fromRawValue("Nemotron"));
}

TEST(StreamingModelVariantTest, CreateManagerBuildsTheFamilysEngineWithoutModels) {
    platform::ManualExecutor ex;
    StreamingEouDependencies deps;
    deps.executor = &ex;

    // An end-of-utterance variant builds a StreamingEouAsrManager carrying the factory's 1280 ms
    // debounce and the variant's own chunk size.
    auto eou = V(V::parakeetEou1280ms).createManager(std::nullopt, deps);
    EXPECT_EQ(eou->displayName(), "Parakeet EOU 120M (1280ms)");
    auto eouEngine = std::dynamic_pointer_cast<StreamingEouAsrManager>(eou);
    ASSERT_TRUE(eouEngine);
    EXPECT_EQ(eouEngine->eouDebounceMs(), 1280);
    EXPECT_EQ(eouEngine->chunkSize(), StreamingChunkSize::ms1280);
    EXPECT_FALSE(eouEngine->debugFeatures());
    EXPECT_FALSE(eouEngine->caches());  // nothing loaded

    EXPECT_EQ(V(V::parakeetEou320ms).createManager(std::nullopt, deps)->displayName(), "Parakeet EOU 120M (630ms)");

    // A supplied configuration reaches the Nemotron engine unchanged, checked here through
    // computeUnits.
    platform::ml::ModelConfiguration cpu;
    cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    auto nemotron = V(V::nemotron560ms).createManager(cpu, deps);
    auto engine = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(nemotron);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->requestedChunkSize(), NemotronChunkSize::ms560);
    EXPECT_EQ(engine->mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(nemotron->displayName(), "Nemotron 0.6B (1120ms)");  // until its metadata says otherwise
    EXPECT_FALSE(engine->streamState());
    // createManager() with no arguments also builds an engine that keeps the requested chunk size.
    EXPECT_EQ(std::dynamic_pointer_cast<StreamingNemotronAsrManager>(V(V::nemotron1120ms).createManager())
                  ->requestedChunkSize(),
              NemotronChunkSize::ms1120);

    // Two engines of one variant share nothing.
    auto first = V(V::nemotron1120ms).createManager(std::nullopt, deps);
    auto second = V(V::nemotron1120ms).createManager(std::nullopt, deps);
    ASSERT_NE(first, second);
    // The 100 frames appended to the first engine stay in its buffer only; the second still
    // reports zero.
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), 100);
    buffer.setFrameLength(100);
    ASSERT_TRUE(first->appendAudio(buffer));
    EXPECT_EQ(std::dynamic_pointer_cast<StreamingNemotronAsrManager>(first)->bufferedSampleCount(), 100u);
    EXPECT_EQ(std::dynamic_pointer_cast<StreamingNemotronAsrManager>(second)->bufferedSampleCount(), 0u);
}

TEST(StreamingModelVariantTest, ANemotronEngineStreamsThroughTheContract) {
    auto runtime = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration(runtime);
    testsupport::TempDir dir;
    // The fakes go under Auralith/Models/nemotron-streaming/560ms inside the temporary directory,
    // described by smallNemotronMetadata(560, 56).
    const auto folder = dir / "Auralith" / "Models" / "nemotron-streaming" / "560ms";
    testing::installFakeNemotronModels(*runtime, folder, testing::smallNemotronMetadata(560, 56));
    // Each listed entry, including the encoder without an .mlmodelc suffix, must exist before
    // loading starts.
    for (const char* name : {"preprocessor.mlmodelc", "encoder", "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json", "metadata.json"})
        ASSERT_TRUE(std::filesystem::exists(folder / name)) << name;

    platform::ManualExecutor ex;
    StreamingEouDependencies deps;
    deps.executor = &ex;
    // XDG_DATA_HOME points at the temporary directory, so the argument-less loadModels() call
    // below can find the folder written above.
    deps.environment = platform::Environment({{"XDG_DATA_HOME", dir.path().string()}});
    std::shared_ptr<StreamingAsrManager> engine = V(V::nemotron560ms).createManager(std::nullopt, deps);
    std::vector<std::string> partials;
    engine->setPartialCallback([&](const std::string& t) { partials.push_back(t); });
    // runToEnd drives the manual executor until the task completes; once loaded, the name reports
    // 560ms rather than the 1120ms seen before loading.
    auto loaded = testing::runToEnd(ex, engine->loadModels());
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (560ms)");
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), 10000);
    buffer.setFrameLength(10000);
    ASSERT_TRUE(engine->appendAudio(buffer));
    // One processing pass over the 10000 buffered samples yields exactly one partial of three
    // words.
    ASSERT_TRUE(testing::runToEnd(ex, engine->processBufferedAudio()));
    EXPECT_EQ(partials, (std::vector<std::string>{"w1 w11 w21"}));
    // finish() adds three more words and returns the whole transcript, after which
    // currentTranscript() is empty.
    auto text = testing::runToEnd(ex, engine->finish());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "w1 w11 w21 w31 w41 w51");
    EXPECT_EQ(engine->currentTranscript(), "");
}

}  // namespace
}  // namespace auralith
