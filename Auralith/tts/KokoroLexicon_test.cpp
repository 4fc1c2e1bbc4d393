/*
 * Tests the lexicon cache, payload encoding and decoding, and the synthesizer's lexicon operations
 * against files written under a temporary home directory. Each test drives coroutines on a manual
 * executor through run, checks the captured log lines, and builds registries whose environment
 * points HOME at the temporary directory and the registry at an address the tests treat as
 * offline. OutOfVocabularyTest adds a test model runtime with G2P fakes, plus a lexicon whose
 * words exercise the word splitting of checkOutOfVocabularyWords.
 */
#include "Auralith/tts/KokoroLexicon.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/testing/G2PModels.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

class KokoroLexiconTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Redaction is switched off for every test and switched back on in TearDown, so the
        // setting does not leak into later tests.
        platform::setRedactPrivate(false);
        fs::create_directories(folder());
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // This is the folder loadLexicon finds through the registry's HOME, so the files written here
    // are the ones the code reads.
    fs::path folder() const { return home_ / ".cache/auralith/Models/kokoro"; }
    void writeLexicon(const std::string& text) { std::ofstream(folder() / "us_lexicon_cache.json") << text; }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        if constexpr (!std::is_void_v<T>) return h.value();
    }
    std::size_t loadedLines() {
        std::size_t n = 0;
        // rfind at position 0 matches only messages that start with the prefix, so this counts
        // successful loads.
        for (const auto& m : log_->messages()) n += m.rfind("Loaded lexicon cache: ", 0) == 0 ? 1 : 0;
        return n;
    }
    ModelRegistry registry(bool ci) const {
        platform::Environment e({{"HOME", home_.path().string()}, {"REGISTRY_URL", "http://127.0.0.1:1"}});
        // The CI variant adds the "CI" variable that checkOutOfVocabularyWords reads.
        return ModelRegistry(ci ? e.with("CI", "true") : e);
    }

    testsupport::TempDir home_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    platform::CurlHttpClient http_;
    // The cache must be declared after ex_, because members are constructed in declaration order
    // and the cache keeps the executor for its strand.
    KokoroLexiconCache cache_{ex_};
    // Tokens outside this set, such as "?", "z", "j", "u" and "ɛ", are filtered out by the loads
    // below.
    const KokoroTokenSet allowed_{"h", "ə", "l", "O", "k", "æ", "t", "s"};
};

TEST_F(KokoroLexiconTest, LoadsFilteringTokens) {
    // "hello" loses "?", "zz" keeps an empty list, "cat" keeps its duplicate "t", "US" keeps only
    // "s", and the "extra" member is ignored.
    writeLexicon(R"({"lower": {"hello": ["h", "ə", "l", "O", "?"], "zz": ["z", "z"], "cat": ["k", "æ", "t", "t"]},
                     "caseSensitive": {"US": ["j", "u", "ɛ", "s"]}, "extra": 1})");
    ASSERT_TRUE(run(cache_.load(folder(), allowed_)));
    EXPECT_TRUE(cache_.isLoaded());
    EXPECT_EQ(cache_.wordToPhonemes(), (LexiconWordMap{{"cat", {"k", "æ", "t", "t"}},
                                                       {"hello", {"h", "ə", "l", "O"}},
                                                       {"zz", {}}}));
    EXPECT_EQ(cache_.caseSensitiveWordToPhonemes(), (LexiconWordMap{{"US", {"s"}}}));
    // Only the three lower words are counted in the log line.
    EXPECT_TRUE(log_->contains("Loaded lexicon cache: 3 entries"));
    // entries 4; tokens 4 + 0 + 4 + 1; UTF-16 units: keys 5 + 2 + 3 + 2, tokens 9
    const auto s = run(cache_.statistics());
    EXPECT_EQ(s.entryCount, 4);
    EXPECT_EQ(s.tokenCount, 9);
    EXPECT_EQ(s.characterCount, 21);
    // Loaded with case-sensitive words: the next load reads nothing.
    writeLexicon("broken");
    // This succeeds without reading the broken file, and the single "Loaded" line proves that no
    // second read happened.
    ASSERT_TRUE(run(cache_.load(folder(), allowed_)));
    EXPECT_EQ(loadedLines(), 1u);
}

TEST_F(KokoroLexiconTest, StatisticsCountUtf16Units) {
    writeLexicon(R"({"lower": {"😀a": ["𝔸", "é"]}, "caseSensitive": {}})");
    ASSERT_TRUE(run(cache_.load(folder(), {"𝔸", "é"})));
    const auto s = run(cache_.statistics());
    // "😀a" is 3 units, "𝔸" is 2 and "é" is 1.
    EXPECT_EQ(s.characterCount, 3 + 2 + 1);
}

TEST_F(KokoroLexiconTest, EmptyCaseSensitiveReadsTheFileOnEveryLoad) {
    writeLexicon(R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
    ASSERT_TRUE(run(cache_.load(folder(), allowed_)));
    ASSERT_TRUE(run(cache_.load(folder(), allowed_)));
    // Each load with an empty case-sensitive map reads the file again, so two loads log two lines.
    EXPECT_EQ(loadedLines(), 2u);
}

TEST_F(KokoroLexiconTest, FailuresAndWhatTheyLeave) {
    const auto missingError = toError(TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)"));
    // Missing file: the error, nothing logged.
    auto r = run(cache_.load(folder(), allowed_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), missingError);
    EXPECT_TRUE(log_->messages().empty());

    writeLexicon(R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
    ASSERT_TRUE(run(cache_.load(folder(), allowed_)));
    // An empty lower member keeps the earlier cache.
    writeLexicon(R"({"lower": {}, "caseSensitive": {"A": ["k"]}})");
    r = run(cache_.load(folder(), allowed_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), missingError);
    EXPECT_EQ(cache_.wordToPhonemes(), (LexiconWordMap{{"cat", {"k"}}}));
    EXPECT_TRUE(cache_.isLoaded());

    // Undecodable files empty the cache with a warning.
    for (const char* text : {R"({"lower": {"cat": ["k"]}})", R"({"lower": {"cat": [1]}, "caseSensitive": {}})",
                             R"({"lower": {"cat": "k"}, "caseSensitive": {}})", "not json"}) {
        SCOPED_TRACE(text);
        // Each case first loads a good file and clears the log, so the emptying and the single
        // warning belong to the broken file alone.
        writeLexicon(R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
        ASSERT_TRUE(run(cache_.load(folder(), allowed_)));
        log_->clear();
        writeLexicon(text);
        r = run(cache_.load(folder(), allowed_));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), missingError);
        EXPECT_FALSE(cache_.isLoaded());
        EXPECT_TRUE(cache_.wordToPhonemes().empty());
        EXPECT_EQ(log_->messages().size(), 1u);
        EXPECT_TRUE(log_->contains("Failed to load lexicon cache: "));
    }
}

TEST_F(KokoroLexiconTest, PayloadRoundTripsWithLowerFirst) {
    KokoroLexiconCache::CachePayload payload{{{"b", {"x"}}}, {{"A", {"y", "z"}}}};
    // Compact output with "lower" first; decoding it must give back both maps.
    EXPECT_EQ(payload.encode(), R"({"lower":{"b":["x"]},"caseSensitive":{"A":["y","z"]}})");
    auto back = KokoroLexiconCache::CachePayload::decode(payload.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lower, payload.lower);
    EXPECT_EQ(back->caseSensitive, payload.caseSensitive);
}

TEST_F(KokoroLexiconTest, LoadLexiconKeepsTheVocabularysTokens) {
    // The vocabulary knows only "k" and "æ", so "t" is dropped from "cat".
    std::ofstream(folder() / "vocab_index.json") << R"({"vocab": {"k": 1, "æ": 2}})";
    writeLexicon(R"({"lower": {"cat": ["k", "æ", "t"]}, "caseSensitive": {}})");
    const auto reg = registry(false);
    KokoroPackageContext package(ex_, reg, http_);
    ASSERT_TRUE(run(KokoroSynthesizer::loadLexicon(package)));
    EXPECT_TRUE(package.vocabulary.isLoaded());
    EXPECT_EQ(package.lexiconCache.wordToPhonemes(), (LexiconWordMap{{"cat", {"k", "æ"}}}));
    // A vocabulary that cannot be had ends it.
    fs::remove(folder() / "vocab_index.json");
    // A fresh package has no vocabulary loaded, so it tries a download from the offline registry,
    // and loadLexicon returns that download failure.
    KokoroPackageContext offline(ex_, reg, http_);
    auto r = run(KokoroSynthesizer::loadLexicon(offline));
    ASSERT_FALSE(r);
    EXPECT_TRUE(isTTSError(r.error(), TTSError::Case::downloadFailed));
}

TEST_F(KokoroLexiconTest, LexiconAssetsNeedTheSynthesisContext) {
    // An empty context has no lexicon asset manager.
    auto r = run(KokoroSynthesizer::ensureLexiconAssets({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), toError(TTSError::processingFailed(
                             "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
                             "withLexiconAssets(_:operation:).")));
    const auto reg = registry(false);
    LexiconAssetManager manager(ex_, reg, http_);
    // Offline: the manager only warns.
    EXPECT_TRUE(run(KokoroSynthesizer::ensureLexiconAssets({&manager})));
    EXPECT_TRUE(log_->contains("Failed to download lexicon cache: "));
}

class OutOfVocabularyTest : public KokoroLexiconTest {
protected:
    void SetUp() override {
        KokoroLexiconTest::SetUp();
        fakes_.registerWith(*runtime_);
        std::ofstream(folder() / "vocab_index.json") << R"({"vocab": {"k": 1}})";
        writeLexicon(R"({"lower": {"don't": ["k"], "cat": ["k"], "gone": ["z"], "cafe\u0301": ["k"]},
                         "caseSensitive": {}})");
    }
    platform::Status check(const std::string& text, bool ci) {
        const auto reg = registry(ci);
        // A new package for each call, so the G2P model is loaded afresh and the printed lines
        // come only from this check.
        KokoroPackageContext package(ex_, reg, http_);
        EXPECT_TRUE(run(KokoroSynthesizer::loadLexicon(package)));
        return run(KokoroSynthesizer::checkOutOfVocabularyWords(
            text, package, [this](std::string_view line) { printed_.emplace_back(line); }));
    }

    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    testmodels::G2PFakes fakes_;
    std::vector<std::string> printed_;
};

TEST_F(OutOfVocabularyTest, KnownWordsNeedNoModel) {
    // ’ and ' are one key; trailing punctuation is dropped; a piece of only
    // punctuation is skipped; a word whose tokens were all filtered out is known.
    // A combining mark belongs to its letter.
    auto r = check("Don’t  CAT, cat. -- gone!\nCafe\u0301.", false);
    EXPECT_TRUE(r) << r.error().description;
    EXPECT_TRUE(printed_.empty());
    EXPECT_FALSE(log_->contains("G2P"));
}

TEST_F(OutOfVocabularyTest, TenMissingWordsListEightAndSampleFive) {
    // Only the first eight missing words are collected, so "bat" and "ant" are never considered,
    // and the sorted sample is cow, dog, egg, fig and gum.
    const std::string text = "jay ice hat gum fig egg dog cow bat ant cat";
    auto r = check(text, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isTTSError(r.error(), TTSError::Case::processingFailed));
    const std::string detail = "G2P models unavailable but required for OOV words (cow, dog, egg, fig, gum): ";
    // No g2p_vocab.json exists, so the model's load error follows the sample in the message.
    EXPECT_NE(r.error().description.find(detail + "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at "),
              std::string::npos)
        << r.error().description;

    // Under CI the same failure returns ok and prints exactly one warning line.
    EXPECT_TRUE(check(text, true));
    EXPECT_EQ(printed_, (std::vector<std::string>{
                            "Warning: G2P models unavailable in CI environment. OOV words (cow, dog, egg, fig, gum) "
                            "will be skipped or incorrect."}));
}

TEST_F(OutOfVocabularyTest, ALoadableModelEndsTheCheck) {
    // A vocabulary and the English bundles let the model load, so both missing words pass without
    // a printed line.
    std::ofstream(folder() / "g2p_vocab.json") << R"({"grapheme_to_id": {}, "id_to_phoneme": {}})";
    testmodels::writeEnglishG2PBundles(folder());
    EXPECT_TRUE(check("unknown words", false));
    EXPECT_TRUE(printed_.empty());
    // The runtime records two model loads from this one check.
    EXPECT_EQ(runtime_->loads().size(), 2u);
}

}  // namespace
}  // namespace auralith
