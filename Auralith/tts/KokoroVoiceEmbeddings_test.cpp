/*
 * Tests the voice-embedding lookup in two groups. Plain tests cover the extraction forms and the
 * candidate order, with no fixture. Fixture tests write voice files into the models folder and go
 * through voiceEmbedding and voiceEmbeddingArray, covering the fallback, the caches, width errors
 * and the array output.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Auralith/tts/testing/KokoroWholeModelFixture.h"
#include "Auralith/tts/TtsCore.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Gives width consecutive values starting at first, e.g. vectorOf(3, 4) = [3, 4, 5, 6], so front()
// shows which vector was chosen.
Json vectorOf(float first, int width = 3) {
    Json v = Json::array();
    for (int i = 0; i < width; ++i) v.push_back(first + i);
    return v;
}

class KokoroVoiceEmbeddingsTest : public testmodels::KokoroWholeModelFixture {
protected:
    // Same relative layout as the Models/kokoro/voices folder that voiceEmbedding searches last.
    fs::path voicesFolder() const { return modelsFolder() / "kokoro" / "voices"; }
    void writeVoice(const std::string& voice, const Json& json) {
        fs::create_directories(voicesFolder());
        std::ofstream(voicesFolder() / (voice + ".json")) << json.dump();
    }
};

TEST(KokoroVoiceEmbeddingForms, CountMembersPickTheFloorOrTheFirstInTheFilesOwnOrder) {
    Json object = Json::object();
    // Keys are inserted from 510 down to 1, so "510" comes first in file order. Count 0 has no
    // floor and takes that first member, while 600 takes the floor 510.
    for (int n = 510; n >= 1; --n) object[std::to_string(n)] = vectorOf(static_cast<float>(n));
    struct Case {
        int count;
        float first;
    } cases[] = {{37, 37}, {600, 510}, {510, 510}, {1, 1}, {0, 510}};
    for (const auto& c : cases) {
        auto vector = KokoroSynthesizer::extractEmbeddingVector(object, "af_x", c.count);
        ASSERT_TRUE(vector) << c.count;
        EXPECT_EQ(vector->front(), c.first) << c.count;
    }
}

TEST(KokoroVoiceEmbeddingForms, FormsAreTriedInOrder) {
    // The "embedding" member wins even though the numeric key equals the count.
    Json both = {{"12", vectorOf(12)}, {"embedding", vectorOf(99)}};
    EXPECT_EQ(KokoroSynthesizer::extractEmbeddingVector(both, "v", 12)->front(), 99);
    // A bare array is returned whatever the count, 3 or 300.
    EXPECT_EQ(KokoroSynthesizer::extractEmbeddingVector(vectorOf(5), "v", 3)->front(), 5);
    EXPECT_EQ(KokoroSynthesizer::extractEmbeddingVector(vectorOf(5), "v", 300)->front(), 5);
    Json named = {{"+2", vectorOf(2)}, {"bm_x", vectorOf(7)}};
    EXPECT_EQ(KokoroSynthesizer::extractEmbeddingVector(named, "bm_x", 2)->front(), 7);
    // "3x" is not a count and is skipped; "+2" parses as 2, and "-1" is the floor for count 0.
    Json signedCounts = {{"+2", vectorOf(2)}, {"-1", vectorOf(-1)}, {"3x", vectorOf(30)}};
    EXPECT_EQ(KokoroSynthesizer::extractEmbeddingVector(signedCounts, "v", 2)->front(), 2);
    EXPECT_EQ(KokoroSynthesizer::extractEmbeddingVector(signedCounts, "v", 0)->front(), -1);
    // A string member is not an array, so every form fails.
    EXPECT_FALSE(KokoroSynthesizer::extractEmbeddingVector(Json{{"a", "text"}}, "v", 1));
    EXPECT_FALSE(KokoroSynthesizer::parseEmbeddingVector(Json::array({1, "2"})));
    EXPECT_EQ(KokoroSynthesizer::parseEmbeddingVector(Json::array())->size(), 0u);
}

TEST_F(KokoroVoiceEmbeddingsTest, AVectorOfTheWrongWidthFailsWithoutFallingBack) {
    // The fallback file is valid, yet the 255-wide vector fails at once and no fallback is logged.
    writeVoice("bf_emma", {{"embedding", vectorOf(0.5f, 255)}});
    writeVoice("af_heart", vectorOf(0.1f, 256));
    auto data = KokoroSynthesizer::voiceEmbedding("bf_emma", 10, 256, environment_);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().description,
              "Model Voice embedding for bf_emma has unexpected length (expected 256, got 255) not found");
    EXPECT_FALSE(log_->contains("falling back"));
}

TEST_F(KokoroVoiceEmbeddingsTest, AMissingVoiceFallsBackToAfHeartAndIsReadOnce) {
    // Count 25 has no exact key, so the floor 20 gives [4, 5, 6, 7], whose norm is sqrt(16 + 25 +
    // 36 + 49) = sqrt(126).
    writeVoice("af_heart", {{"1", vectorOf(3, 4)}, {"20", vectorOf(4, 4)}});
    auto data = KokoroSynthesizer::voiceEmbedding("am_adam", 25, 4, environment_);
    ASSERT_TRUE(data) << data.error().description;
    EXPECT_EQ(data->voiceID, "af_heart");
    EXPECT_EQ(data->vector, (std::vector<float>{4, 5, 6, 7}));
    EXPECT_NEAR(data->l2Norm, std::sqrt(16.0f + 25 + 36 + 49), 1e-5);
    EXPECT_TRUE(log_->contains("Voice embedding for am_adam not found; falling back to af_heart"));
    EXPECT_TRUE(log_->contains("Loaded voice embedding: af_heart, dim=4, l2norm=11.225"));

    // The file is not read again: a changed file keeps the first vector.
    writeVoice("af_heart", vectorOf(100, 4));
    // The same voice and count hit the embedding cache, so the rewritten file is ignored and the
    // log reports reuse.
    auto again = KokoroSynthesizer::voiceEmbedding("af_heart", 25, 4, environment_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->vector.front(), 4);
    EXPECT_TRUE(log_->contains("Reusing cached voice embedding: af_heart, dim=4"));

    // Duplicates collapse to counts 1 and 25; count 1 matches key "1" exactly in the payload
    // cached before the file was rewritten.
    auto byCount = KokoroSynthesizer::voiceEmbeddingsByTokenCount("af_heart", std::vector<int>{1, 25, 1}, 4,
                                                                  environment_);
    ASSERT_TRUE(byCount);
    EXPECT_EQ(byCount->size(), 2u);
    EXPECT_EQ(byCount->at(1).vector.front(), 3);
}

TEST_F(KokoroVoiceEmbeddingsTest, WithoutAfHeartTheErrorNamesBothVoicesAndItsFirstCandidate) {
    // The path-like id is rejected before any read and still falls back. In both cases the checked
    // path is the first af_heart candidate, under the working directory.
    for (const std::string voice : {"am_adam", "../../etc/passwd"}) {
        auto data = KokoroSynthesizer::voiceEmbedding(voice, 5, 4, environment_);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().description, "Model Voice embedding unavailable for " + voice +
                                                ", af_heart; checked " +
                                                (fs::current_path() / "voices" / "af_heart.json").string() +
                                                " not found");
    }
}

TEST_F(KokoroVoiceEmbeddingsTest, AFileWithoutAUsableVectorIsCheckedAtItsPath) {
    // The file exists but holds only a string. The error cites where it was found, and no fallback
    // is tried because af_heart itself was requested.
    writeVoice("af_heart", {{"name", "heart"}});
    auto data = KokoroSynthesizer::voiceEmbedding("af_heart", 5, 4, environment_);
    ASSERT_FALSE(data);
    const auto path = (voicesFolder() / "af_heart.json").string();
    EXPECT_TRUE(log_->contains("Voice embedding payload lacked usable vector for af_heart at " + path));
    EXPECT_EQ(data.error().description, "Model Voice embedding unavailable for af_heart; checked " + path + " not found");
}

TEST_F(KokoroVoiceEmbeddingsTest, TheArrayFormTakesItsWidthFromTheBoundModelCache) {
    writeBundle(TtsVariant::fifteenSecond, {.tokens = 48, .width = 4});
    writeVoice("af_heart", vectorOf(1, 4));
    // An empty context has no model cache and fails with processingFailed.
    auto missing = run(KokoroSynthesizer::voiceEmbeddingArray({}, "af_heart", 3, environment_));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isTTSError(missing.error(), TTSError::Case::processingFailed));

    // The bound cache supplies width 4 from the written bundle, matching the voice's four values.
    KokoroModelCache cache(ex_, services(), std::nullopt, platform::ml::ComputeUnits::all);
    KokoroSynthesisContext context;
    context.modelCache = &cache;
    auto array = run(KokoroSynthesizer::voiceEmbeddingArray(context, "af_heart", 3, environment_));
    ASSERT_TRUE(array) << array.error().description;
    EXPECT_EQ(array->shape(), (platform::ml::Shape{1, 4}));
    EXPECT_EQ(array->toFloats(), (std::vector<float>{1, 2, 3, 4}));
}

TEST(KokoroVoiceEmbeddingFiles, CandidatesAreTheWorkingFolderTwiceThenTheVoicesFolder) {
    // Paths are only joined, so nothing needs to exist on disk.
    const auto candidates = KokoroSynthesizer::voiceFileCandidates("af_sky", "/w", "/v");
    EXPECT_EQ(candidates, (std::vector<fs::path>{"/w/voices/af_sky.json", "/w/af_sky.json", "/v/af_sky.json"}));
}

}  // namespace
}  // namespace auralith
