#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Auralith/asr/slidingwindow/testing/SlidingWindowFixture.h"
#include "Auralith/asr/vocabulary/testing/VocabularyRescorerFixture.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

using namespace ::auralith::testing;
namespace ml = platform::ml;

constexpr int kCtcFrames = 188;
constexpr int kMisheard = 213;  // the token the recogniser hears as "acne"

constexpr int kDecoy = 275;      // five seconds later, where the audio says "acne"

// The CTC fakes see what the transducer fakes see: the mel model samples the
// window's audio once per CTC frame (the token id of that spot), and the
// encoder makes the frames from the one holding token 213 on spell out the
// term, those from token 275 on the misheard word, blank everywhere else.
// So the term is where the window's own audio holds token 213, and a search
// five seconds off (at the token's stream time) finds the misheard word.
ml::ModelDescription ctcMelDescription() {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("audio", ml::DataType::float32, {240000}),
                ml::arrayFeature("audio_length", ml::DataType::int32, {1})};
    d.outputs = {ml::arrayFeature("melspectrogram_features", ml::DataType::float32, {1, 1, kCtcFrames}),
                 ml::arrayFeature("mel_length", ml::DataType::int32, {1})};
    return d;
}

ml::ModelDescription ctcEncoderDescription() {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("melspectrogram_features", ml::DataType::float32, {1, 1, kCtcFrames}),
                ml::arrayFeature("mel_length", ml::DataType::int32, {1}),
                ml::arrayFeature("input_1", ml::DataType::float16, {1, 1, 1, 1})};
    d.outputs = {ml::arrayFeature("ctc_head_raw_output", ml::DataType::float32, {1, kCtcFrames, kClasses})};
    return d;
}

platform::Result<ml::FeatureMap> ctcMel(const ml::TestPrediction& call) {
    const auto audio = call.input("audio");
    auto features = ml::MultiArray::make({1, 1, kCtcFrames}, ml::DataType::float32).value();
    for (int t = 0; t < kCtcFrames; ++t)
        features.set(t, std::round(audio.get(static_cast<std::int64_t>((t + 0.5) * 240000.0 / kCtcFrames)) * kIdScale));
    auto length = ml::MultiArray::make({1}, ml::DataType::int32).value();
    length.set(0, kCtcFrames);
    return ml::FeatureMap{{"melspectrogram_features", ml::FeatureValue(features)}, {"mel_length", ml::FeatureValue(length)}};
}

ml::TestBehaviour ctcEncoder(std::vector<int> termIds, std::vector<int> decoyIds) {
    return [termIds, decoyIds](const ml::TestPrediction& call) -> platform::Result<ml::FeatureMap> {
        const auto features = call.input("melspectrogram_features");
        auto scores = ml::MultiArray::make({1, kCtcFrames, kClasses}, ml::DataType::float32).value();
        int since = -1;
        const std::vector<int>* spelling = &termIds;
        for (int t = 0; t < kCtcFrames; ++t) {
            const long id = std::lround(features.get(t));
            if (id == kMisheard || id == kDecoy) {
                since = 0;
                spelling = id == kMisheard ? &termIds : &decoyIds;
            } else if (since >= 0) {
                ++since;
            }
            const int dominant = since >= 0 && since < static_cast<int>(spelling->size())
                                     ? (*spelling)[static_cast<std::size_t>(since)]
                                     : kBlankClass;
            for (int v = 0; v < kClasses; ++v) scores.setAt({0, t, v}, v == dominant ? 20.0 : 0.0);
        }
        return ml::FeatureMap{{"ctc_head_raw_output", ml::FeatureValue(scores)}};
    };
}

// The character tokenizer's "tokenizer.json".
std::string characterTokenizerJson() {
    nlohmann::json vocab = {{"\u2581", 1}, {"'", 28}, {"-", 29}, {"<unk>", 30}};
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = 2 + (c - 'a');
    return nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}}.dump();
}

class SlidingWindowRescoringTest : public SlidingWindowFixture {
protected:
    void SetUp() override {
        SlidingWindowFixture::SetUp();
        runtime_->registerBehaviour("sw_ctc_mel", ctcMel);
        runtime_->registerBehaviour("sw_ctc_encoder", ctcEncoder(term("acme").ctcTokenIds.value(), characterTokenizer()->encode("acne")));
        ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "CtcMel.mlmodelc", ctcMelDescription(), "sw_ctc_mel"));
        ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "CtcEncoder.mlmodelc", ctcEncoderDescription(), "sw_ctc_encoder"));
        environment_ = platform::Environment({{"XDG_DATA_HOME", data_.path().string()}});
    }

    void writeTokenizer() {
        const auto folder = CtcModels::defaultCacheDirectory(environment_, CtcModelVariant::ctc110m);
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(platform::writeFileAtomically(folder / "tokenizer.json", characterTokenizerJson()));
    }

    CtcModels ctcModels() {
        return CtcModels{ml::Model::load(dir_ / "CtcMel.mlmodelc").value(),
                         ml::Model::load(dir_ / "CtcEncoder.mlmodelc").value(), {}, {}, CtcModelVariant::ctc110m};
    }

    // The default preset's recogniser, hearing token 213 as "acne".
    std::shared_ptr<SlidingWindowAsrManager> recogniser() {
        auto deps = dependencies();
        deps.environment = environment_;
        auto manager = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::defaultValue(), deps);
        auto set = models();
        set.vocabulary[kMisheard] = "\u2581acne";
        EXPECT_TRUE(run(manager->initialize(std::move(set))));
        return manager;
    }

    static CustomVocabularyContext vocabulary(std::size_t extraTerms, float minSimilarity) {
        std::vector<CustomVocabularyTerm> terms{term("acme")};
        for (std::size_t i = 0; i < extraTerms; ++i) terms.push_back(term(std::string("zzyzx") + char('a' + i)));
        auto v = vocabularyOf(std::move(terms));
        v.minSimilarity = minSimilarity;
        return v;
    }

    ::testsupport::TempDir data_;
    platform::Environment environment_;
};

TEST_F(SlidingWindowRescoringTest, ThresholdsFollowTheVocabularySize) {
    writeTokenizer();
    for (auto [extra, similarity, cbw, large] :
         {std::tuple{9u, 0.5f, 3.0f, "false"}, std::tuple{10u, 0.6f, 2.5f, "true"}}) {
        SCOPED_TRACE(extra);
        auto manager = recogniser();
        ASSERT_TRUE(run(manager->configureVocabularyBoosting(vocabulary(extra, 0.52f), ctcModels())));
        EXPECT_TRUE(manager->isVocabularyBoostingConfigured());
        EXPECT_EQ(manager->vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{similarity, cbw}));
        EXPECT_TRUE(logs_->contains("Vocabulary boosting configured with " + std::to_string(extra + 1) +
                                    " terms (isLargeVocab: " + large + ")"));
    }
}

// The window [80,000, 512,000) starts 5 s into the stream: the token's
// stream time must be taken back to the window's own audio for the spotter.
TEST_F(SlidingWindowRescoringTest, AConfirmedWindowIsRescoredOnItsOwnAudio) {
    writeTokenizer();
    auto manager = recogniser();
    ASSERT_TRUE(run(manager->configureVocabularyBoosting(vocabulary(0, 0.52f), ctcModels())));
    ASSERT_TRUE(run(manager->start(AudioSource::microphone)));
    auto updates = manager->transcriptionUpdates();
    feed(*manager, 0, 272000);
    EXPECT_FALSE(logs_->contains("Vocabulary rescoring applied"));  // the first window holds no "acne"
    feed(*manager, 272000, 512000);
    auto got = drain(updates);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[1].isConfirmed);
    EXPECT_EQ(got[1].text.substr(0, 10), "acme w215 ");
    EXPECT_EQ(got[1].tokenIds.front(), kMisheard);  // ids and timings stay as recognised
    EXPECT_TRUE(logs_->contains("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));
    EXPECT_TRUE(logs_->contains("  'acne' \u2192 'acme'"));
    EXPECT_EQ(manager->volatileTranscript(), got[1].text);
    // With boosting, the text comes from the transcripts: every window's, rescored.
    EXPECT_EQ(run(manager->finish()).value(), ids(1, 211) + " " + got[1].text);
}

TEST_F(SlidingWindowRescoringTest, TheVocabularysOwnSimilarityFloorHolds) {
    writeTokenizer();
    // (extra terms, the vocabulary's floor, replaced): the floor is the larger
    // of the vocabulary's and the size's.
    for (auto [extra, floor, replaced] : {std::tuple{0u, 0.9f, false}, std::tuple{10u, 0.52f, true}}) {
        SCOPED_TRACE(floor);
        auto manager = recogniser();
        ASSERT_TRUE(run(manager->configureVocabularyBoosting(vocabulary(extra, floor), ctcModels())));
        ASSERT_TRUE(run(manager->start(AudioSource::microphone)));
        feed(*manager, 0, 512000);
        EXPECT_EQ(manager->volatileTranscript().substr(0, 4), replaced ? "acme" : "acne");
        manager->cancel();
        ex_.runUntilIdle();
    }
}

TEST_F(SlidingWindowRescoringTest, WithoutATokenizerBoostingStaysOff) {
    auto manager = recogniser();
    auto configured = run(manager->configureVocabularyBoosting(vocabulary(0, 0.52f), ctcModels()));
    ASSERT_FALSE(configured);
    EXPECT_NE(configured.error().description.find("tokenizer.json not found"), std::string::npos);
    EXPECT_FALSE(manager->isVocabularyBoostingConfigured());
    EXPECT_TRUE(manager->vocabSizeConfig().has_value());  // already replaced
    ASSERT_TRUE(run(manager->start(AudioSource::microphone)));
    feed(*manager, 0, 512000);
    EXPECT_FALSE(logs_->contains("Vocabulary rescoring applied"));
    EXPECT_TRUE(runtime_->predictions("sw_ctc_mel").empty());
    // From the token history.
    EXPECT_EQ(run(manager->finish()).value(), ids(1, 211) + " acne " + ids(215, 399));
}

}  // namespace
}  // namespace auralith
