/*
 * Exercises the manager's static helpers and its load and synthesis paths against fake model
 * stages registered with the test runtime. The fixture writes stage models and a speech table into
 * a folder. writeFrontendFiles adds a byte-level tokenizer so text synthesis can run end to end.
 * The second group checks that downloadAndCreate over a fully populated cache makes no network
 * request.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3TtsManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/ModelNames.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Models.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Fixture.h"
#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testing::SafetensorsWriter;

// Every sample holds the same value. generatedTokenCount equals the number of tokens, so joined
// sums can be checked against concatenated token lists.
CosyVoice3SynthesisResult chunkResult(std::size_t samples, float value, bool eos, std::vector<std::int32_t> tokens) {
    CosyVoice3SynthesisResult r;
    r.samples.assign(samples, value);
    r.decodedTokens = std::move(tokens);
    r.generatedTokenCount = static_cast<int>(r.decodedTokens.size());
    r.finishedOnEos = eos;
    return r;
}

class CosyVoice3TtsManagerTest : public testing::CosyVoice3Fixture {
protected:
    // The base SetUp runs first because it provides runtime_ and home_. The fakes are registered
    // before any model is loaded.
    void SetUp() override {
        CosyVoice3Fixture::SetUp();
        fakes_.registerWith(*runtime_);
        folder_ = home_.path() / "set";
        ASSERT_TRUE(testing::writeCosyVoice3Stages(folder_));
        writeSpeechTable(folder_ / "embeddings/speech_embedding-fp16.safetensors");
    }

    // A byte-level tokenizer (every byte its own id), the marker as a special
    // token, and text tables of the real size held as holes.
    void writeFrontendFiles() {
        nlohmann::json vocab = nlohmann::json::object();
        // Each byte's alphabet symbol maps to the byte's own value, giving ids 0 to 255. With a
        // merges file that has only a header, no merges apply.
        for (int b = 0; b < 256; ++b) vocab[Qwen2BpeTokenizer::byteAlphabet(static_cast<std::uint8_t>(b))] = b;
        touch(folder_ / "tokenizer/vocab.json", vocab.dump());
        touch(folder_ / "tokenizer/merges.txt", "#version: 0.2\n");
        touch(folder_ / "tokenizer/special_tokens.json", R"({"special_tokens": {"<|endofprompt|>": 151646}})");
        SafetensorsWriter()
            .add("speech_embedding", "F32", {6761, 896}, {}, std::int64_t{6761} * 896 * 4)
            .add("text_embedding", "F32", {151936, 896}, {}, std::int64_t{151936} * 896 * 4)
            .write(folder_ / "embeddings/embeddings-runtime-fp32.safetensors");
    }
    // Points at the files from writeFrontendFiles, which must be called first.
    std::unique_ptr<CosyVoice3TtsManager> textManager() {
        return std::make_unique<CosyVoice3TtsManager>(ex_, downloader_, folder_, folder_ / "tokenizer",
                                                      folder_ / "embeddings/embeddings-runtime-fp32.safetensors",
                                                      folder_ / "tokenizer/special_tokens.json");
    }
    // 6 frames of 80 mel values give 480 floats; the prompt text ends with the marker registered
    // as a special token.
    static CosyVoice3PromptAssets prompt() {
        CosyVoice3PromptAssets p;
        p.promptText = "hi<|endofprompt|>";
        p.promptSpeechIds = {1, 2, 3};
        p.promptMelFrames = 6;
        p.promptMel.assign(6 * 80, 0.5f);
        p.spkEmbedding.assign(192, 0.25f);
        return p;
    }
    testing::CosyVoice3Fakes fakes_;
    fs::path folder_;
};

TEST_F(CosyVoice3TtsManagerTest, SpecialTokensComeNestedOrFlatAndBadFilesAreRefused) {
    const fs::path file = home_.path() / "special_tokens.json";
    auto read = [&](const std::string& json) {
        touch(file, json);
        return CosyVoice3TtsManager::readSpecialTokens(file);
    };
    // Nested and flat files agree once 7.9 is truncated to 7 and the string, null and array
    // entries are skipped. The nested "v" key is ignored.
    auto nested = read(R"({"special_tokens": {"<|endofprompt|>": 151646, "<|x|>": 7.9, "<|s|>": "skip"}, "v": 1})");
    auto flat = read(R"({"<|endofprompt|>": 151646, "<|x|>": 7, "<|n|>": null, "<|a|>": [1]})");
    ASSERT_TRUE(nested);
    ASSERT_TRUE(flat);
    EXPECT_EQ(*nested, *flat);
    EXPECT_EQ(nested->size(), 2u);
    // Truncation goes toward zero, not down.
    EXPECT_EQ(read(R"({"<|m|>": -3.7})")->at("<|m|>"), -3);

    struct Case {
        std::string json;
        std::string message;
    };
    // A quoted id is skipped, leaving nothing, so it fails with the empty-map message rather than
    // a type message.
    for (const Case& c : std::vector<Case>{
             {"[1, 2]", "special tokens file must be a JSON object, got array"},
             {R"("text")", "special tokens file must be a JSON object, got string"},
             {"true", "special tokens file must be a JSON object, got boolean"},
             {R"({"<|endofprompt|>": "151646"})", "special tokens file parsed to an empty map at " + file.string()},
         }) {
        auto refused = read(c.json);
        ASSERT_FALSE(refused) << c.json;
        EXPECT_EQ(refused.error().description, CosyVoice3Error::invalidShape(c.message).errorDescription());
    }
    // Range and parse failures are checked only by error case, not by message.
    for (const std::string outside : {R"({"<|big|>": 2147483648})", R"({"<|small|>": -2147483649})", "{not json"}) {
        auto refused = read(outside);
        ASSERT_FALSE(refused) << outside;
        EXPECT_TRUE(isCosyVoice3Error(refused.error(), CosyVoice3Error::Case::invalidShape)) << outside;
    }
}

TEST_F(CosyVoice3TtsManagerTest, OnlyUnmarkedChineseTextIsNormalised) {
    // The manager's output must equal the normaliser's own, and the assertion above ensures
    // normalisation changes this input.
    const std::string chinese = "\xe6\x88\x91\xe6\x9c\x89" "3" "\xe4\xb8\xaa";  // 我有3个
    ASSERT_NE(CosyVoice3ChineseNormalizer::normalize(chinese), chinese);
    EXPECT_EQ(CosyVoice3TtsManager::prepareText(chinese, false), CosyVoice3ChineseNormalizer::normalize(chinese));
    for (const std::string& unchanged : {std::string("I have 3 apples."), "<|endofprompt|>" + chinese})
        EXPECT_EQ(CosyVoice3TtsManager::prepareText(unchanged, false), unchanged);
    EXPECT_EQ(CosyVoice3TtsManager::prepareText(chinese, true), chinese);
    // "<|" without "|>" is no marker.
    EXPECT_NE(CosyVoice3TtsManager::prepareText("<|" + chinese, false), "<|" + chinese);

    // Whitespace-only input comes back as the single original string.
    EXPECT_EQ(CosyVoice3TtsManager::chunks("   ", false), std::vector<std::string>{"   "});
    // With chunking disabled, sentence breaks do not split the text.
    EXPECT_EQ(CosyVoice3TtsManager::chunks(" a. b. ", true), std::vector<std::string>{" a. b. "});
}

TEST_F(CosyVoice3TtsManagerTest, ChunksJoinWithAnEightMillisecondRaisedCosine) {
    auto joined = CosyVoice3TtsManager::join(
        {chunkResult(24000, 1.0f, true, {1, 2}), chunkResult(12000, -1.0f, false, {3})});
    // 24000 + 12000 - 192 = 35808: the 8 ms overlap at 24000 Hz is 192 samples.
    ASSERT_EQ(joined.samples.size(), 35808u);
    EXPECT_EQ(joined.decodedTokens, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(joined.generatedTokenCount, 3);
    EXPECT_FALSE(joined.finishedOnEos);
    EXPECT_EQ(joined.sampleRate, 24000);
    // The sample just before the 192-sample overlap is untouched.
    EXPECT_EQ(joined.samples[24000 - 193], 1.0f);
    for (int j : {0, 1, 96, 191}) {
        // Recomputes the blend with the same float pi and operation order, so exact equality
        // holds.
        const float w = std::cos(3.1415925f * static_cast<float>(j) / 192.0f);
        const float expected = (w + 1.0f) * 0.5f * 1.0f + (1.0f - w) * 0.5f * -1.0f;
        EXPECT_EQ(joined.samples[static_cast<std::size_t>(24000 - 192 + j)], expected) << j;
    }
    // Index 24000 follows the overlap, so it holds the second chunk's unblended sample.
    EXPECT_EQ(joined.samples[24000], -1.0f);  // the second chunk's sample 192

    // A one-sample chunk has nothing to blend: appended as it is.
    auto tiny = CosyVoice3TtsManager::join({chunkResult(10, 1.0f, true, {}), chunkResult(1, 0.5f, true, {})});
    EXPECT_EQ(tiny.samples, (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f}));
    EXPECT_TRUE(tiny.finishedOnEos);
    // The next join overlaps by min(11 / 2, 192, 4 / 2) = 2 samples.
    auto three = CosyVoice3TtsManager::join(
        {chunkResult(10, 1.0f, true, {}), chunkResult(1, 0.5f, true, {}), chunkResult(4, 2.0f, true, {})});
    EXPECT_EQ(three.samples.size(), 10u + 1 + 4 - 2);
}

TEST_F(CosyVoice3TtsManagerTest, AFixtureOnlyManagerRunsFixturesButNotText) {
    CosyVoice3TtsManager manager(ex_, downloader_, folder_);
    // Fails before the fixture file is opened, since no synthesiser exists yet.
    auto early = run(manager.synthesizeFixture(home_.path() / "fixture.safetensors", {}));
    ASSERT_FALSE(early);
    EXPECT_TRUE(isCosyVoice3Error(early.error(), CosyVoice3Error::Case::notInitialized));

    ASSERT_TRUE(run(manager.loadIfNeeded()));
    EXPECT_EQ(countLines("CosyVoice3 is experimental / beta."), 1u);
    EXPECT_EQ(countLines("CosyVoice3 synthesizer ready"), 1u);
    const auto lines = log_->lines().size();
    // A second load leaves the log unchanged, showing nothing is rebuilt.
    ASSERT_TRUE(run(manager.loadIfNeeded()));
    EXPECT_EQ(log_->lines().size(), lines);

    // Without tokenizer paths, even a loaded manager refuses text.
    auto text = run(manager.synthesize("hello", prompt()));
    ASSERT_FALSE(text);
    EXPECT_TRUE(isCosyVoice3Error(text.error(), CosyVoice3Error::Case::notInitialized));

    std::vector<float> embeds(2 * 896, 0.0f);
    embeds[896] = 42.0f;  // row tPre - 1 peaks at 42 in the prefill fake
    SafetensorsWriter()
        .f32("lm_input_embeds", {1, 2, 896}, embeds)
        .i32("llm_prompt_speech_ids", {1, 2}, {7, 8})
        .f32("prompt_mel", {1, 4, 80}, std::vector<float>(320, 0.5f))
        .f32("spk_embedding", {1, 192}, std::vector<float>(192, 0.25f))
        .i64("decoded_tokens", {0}, {})
        .i32("seed", {1}, {1986})
        .i64("num_prompt_mel", {}, {4})
        .i32("audio_length_samples", {1}, {0})
        .write(home_.path() / "fixture.safetensors");
    // The fake prefill's peak at 42 becomes the first decoded token; the second comes from the
    // fakes.
    auto fixture = run(manager.synthesizeFixture(home_.path() / "fixture.safetensors", {2, 0, false}));
    ASSERT_TRUE(fixture) << fixture.error().description;
    EXPECT_EQ(fixture->decodedTokens, (std::vector<std::int32_t>{42, testing::cosyVoice3TokenAt(2)}));
}

TEST_F(CosyVoice3TtsManagerTest, LongTextIsChunkedSynthesisedAndJoined) {
    writeFrontendFiles();
    auto manager = textManager();
    auto early = run(manager->synthesize("hello", prompt()));
    ASSERT_FALSE(early);
    EXPECT_TRUE(isCosyVoice3Error(early.error(), CosyVoice3Error::Case::notInitialized));

    ASSERT_TRUE(run(manager->loadIfNeeded()));
    EXPECT_TRUE(log_->contains("CosyVoice3 text frontend ready in "));
    std::string text;
    // Twelve repeated sentences make the text long enough to exceed one chunk.
    for (int i = 0; i < 12; ++i) text += "This sentence is one of several that make the text long. ";
    CosyVoice3SynthesisOptions options;
    options.maxNewTokens = 3;
    auto result = run(manager->synthesize(text, prompt(), options));
    ASSERT_TRUE(result) << result.error().description;
    const auto segments = static_cast<std::size_t>(countLines("  chunk "));
    ASSERT_GE(segments, 2u);
    EXPECT_TRUE(log_->contains("Auto-chunking long input into " + std::to_string(segments) + " segments"));
    EXPECT_EQ(result->decodedTokens.size(), 3 * segments);
    EXPECT_FALSE(result->finishedOnEos);
    // Each chunk yields 3 tokens of 960 samples in the fakes, and every join beyond the first
    // chunk removes 192. Two segments give 5760 - 192 = 5568.
    EXPECT_EQ(result->samples.size(), segments * 3 * 960 - (segments - 1) * 192);
    EXPECT_EQ(fakes_.decodeMismatches, 0);
}

}  // namespace
}  // namespace auralith

namespace auralith {
namespace {

class CosyVoice3ManagerDownloadTest : public testing::CosyVoice3Fixture {};

TEST_F(CosyVoice3ManagerDownloadTest, AWarmCacheGivesAManagerWithoutARequestAndVoiceIdsAreChecked) {
    // Every required model and asset is present in the repo folder, so no download should be
    // needed.
    for (const auto& name : ModelNames::CosyVoice3::requiredModels()) touch(repoFolder() / name / "coremldata.bin");
    for (const auto* file : {"embeddings/speech_embedding-fp16.safetensors", "embeddings/embeddings-runtime-fp32.safetensors",
                             "tokenizer/vocab.json", "tokenizer/merges.txt", "tokenizer/special_tokens.json",
                             "voices/cosyvoice3-default-zh.safetensors", "voices/cosyvoice3-default-zh.json"})
        touch(repoFolder() / file);
    hub_.publish();
    auto manager = run(CosyVoice3TtsManager::downloadAndCreate(ex_, downloader_));
    ASSERT_TRUE(manager) << manager.error().description;
    EXPECT_EQ((*manager)->directory(), repoFolder());
    EXPECT_TRUE(server_.requests().empty());

    // A voice id containing a path traversal is refused without reaching the server.
    auto refused = run((*manager)->loadVoice("../voices/x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, "CosyVoice3 shape mismatch: invalid voice id: ../voices/x");
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace auralith
