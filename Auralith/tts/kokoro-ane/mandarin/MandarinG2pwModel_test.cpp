/*
 * Checks the BERT character tokenizer and the g2pW polyphone model. The tokenizer turns a list of
 * characters into fixed-length id, mask and type sequences, and records each character's token
 * position. Its vocabulary comes from newline-separated text or a file, and each line's index is
 * its id. The model tests use the fixture's fake runtime. predict encodes the characters and makes
 * one model call for each requested position whose character has catalogue candidates and survives
 * the length cut. It maps that position to the candidate with the highest logit. A failure from
 * the runtime or from the model's output ends the whole call.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2pwModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Auralith/tts/kokoro-ane/mandarin/testing/MandarinG2pwFixture.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testmandarin::kVocab;

// Dereferences without a check, so the fixture vocabulary must hold the special tokens; a missing
// one such as [PAD] makes fromVocab fail.
MandarinBertTokenizer tokenizer() { return *MandarinBertTokenizer::fromVocab(MandarinBertTokenizer::parseVocab(kVocab)); }

std::vector<std::string> repeated(const std::string& c, std::size_t n) { return std::vector<std::string>(n, c); }

TEST(MandarinBertTokenizer, EncodesOneTokenPerCharacterWithinTheLength) {
    const auto t = tokenizer();
    // Ids are line indexes in the fixture vocabulary: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3.
    EXPECT_EQ(t.clsId(), 2);
    EXPECT_EQ(t.sepId(), 3);
    EXPECT_EQ(t.padId(), 0);
    EXPECT_EQ(t.unkId(), 1);

    // Three characters, one unknown (a space is looked up like any other).
    const auto short_ = t.encode(std::vector<std::string>{"你", " ", "好"}, 512);
    ASSERT_EQ(short_.inputIds.size(), 512u);
    // Layout: [CLS] 2, 你 4, the space as [UNK] 1, 好 5, [SEP] 3, then padding 0.
    EXPECT_EQ(std::vector<std::int32_t>(short_.inputIds.begin(), short_.inputIds.begin() + 6),
              (std::vector<std::int32_t>{2, 4, 1, 5, 3, 0}));
    // Of 512 slots five are used, which leaves 507 pad ids; the mask mirrors this with 5 ones then
    // 507 zeros.
    EXPECT_EQ(std::count(short_.inputIds.begin(), short_.inputIds.end(), 0), 507);
    EXPECT_EQ(std::count(short_.attentionMask.begin(), short_.attentionMask.begin() + 5, 1), 5);
    EXPECT_EQ(std::count(short_.attentionMask.begin() + 5, short_.attentionMask.end(), 0), 507);
    EXPECT_EQ(short_.tokenTypeIds, std::vector<std::int32_t>(512, 0));
    // Each character's index in inputIds, one past its list index because of the leading [CLS].
    EXPECT_EQ(short_.tokenPositionForChar, (std::vector<std::int64_t>{1, 2, 3}));

    // 600 characters: [CLS], the first 510, [SEP], no pad.
    const auto long_ = t.encode(repeated("中", 600), 512);
    ASSERT_EQ(long_.inputIds.size(), 512u);
    EXPECT_EQ(long_.inputIds.front(), 2);
    // Of 512 slots, [CLS] and [SEP] take two, so 510 characters fit; the last kept 中 (id 8) sits
    // at index 510, just before [SEP] at 511.
    EXPECT_EQ(long_.inputIds[510], 8);
    EXPECT_EQ(long_.inputIds.back(), 3);
    EXPECT_EQ(std::count(long_.inputIds.begin(), long_.inputIds.end(), 0), 0);
    EXPECT_EQ(long_.attentionMask, std::vector<std::int32_t>(512, 1));
    ASSERT_EQ(long_.tokenPositionForChar.size(), 510u);
    // The 510 kept characters map to token positions 1 through 510; characters past the cut get no
    // entry.
    EXPECT_EQ(long_.tokenPositionForChar.back(), 510);
}

TEST(MandarinBertTokenizer, VocabularyLineRules) {
    // CR LF endings, an empty middle line is the token "", a repeated token takes its last line.
    const auto vocab = MandarinBertTokenizer::parseVocab("[PAD]\r\n[UNK]\r\n\r\n[CLS]\r\n[SEP]\r\n[UNK]\r\n");
    EXPECT_EQ(vocab.size(), 5u);
    EXPECT_EQ(vocab.at(""), 2);
    EXPECT_EQ(vocab.at("[CLS]"), 3);
    EXPECT_EQ(vocab.at("[UNK]"), 5);
    // The carriage return is stripped before the token is stored.
    EXPECT_FALSE(vocab.contains("[PAD]\r"));
    // No trailing line feed: the last line still counts; lines are not trimmed.
    const auto bare = MandarinBertTokenizer::parseVocab("a\n b ");
    EXPECT_EQ(bare.at(" b "), 1);
    EXPECT_EQ(bare.size(), 2u);

    auto missing = MandarinBertTokenizer::fromVocab(MandarinBertTokenizer::parseVocab("[CLS]\n[SEP]\n[UNK]\n"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "BERT vocab is missing required special token '[PAD]'");
}

TEST(MandarinBertTokenizer, LoadsFromAFile) {
    testsupport::TempDir dir;
    ASSERT_TRUE(platform::writeFileAtomically(dir / "vocab.txt", std::string_view(kVocab)));
    auto loaded = MandarinBertTokenizer::fromVocabURL(dir / "vocab.txt");
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(loaded->vocab().at("重"), 10);

    ASSERT_TRUE(platform::writeFileAtomically(dir / "empty.txt", std::string_view("")));
    auto empty = MandarinBertTokenizer::fromVocabURL(dir / "empty.txt");
    ASSERT_FALSE(empty);
    // An empty file fails with its own case, before any check for special tokens.
    EXPECT_EQ(empty.error().caseName, "emptyVocab");
    EXPECT_EQ(empty.error().description, "BERT vocab at " + (dir / "empty.txt").string() + " is empty");

    // A lone non-ASCII byte that does not form valid UTF-8 is rejected in the file error domain,
    // as is a file that does not exist.
    ASSERT_TRUE(platform::writeFileAtomically(dir / "latin1.txt", std::string_view("[CLS]\n\xE9\n")));
    auto latin1 = MandarinBertTokenizer::fromVocabURL(dir / "latin1.txt");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().domain, platform::kFileErrorDomain);

    auto absent = MandarinBertTokenizer::fromVocabURL(dir / "none.txt");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().domain, platform::kFileErrorDomain);
}

class MandarinG2pwModelTest : public testmandarin::G2pwFixture {};

TEST_F(MandarinG2pwModelTest, PredictsFromTheIdAtTheTargetPosition) {
    auto model = makeModel();
    // 中 (id 8) → ㄓㄨㄥˋ, 好 (id 5) → ㄏㄠˇ, 重 (id 10) → ㄓㄨㄥˋ; 你 is not in the catalogue.
    const std::vector<std::string> chars{"你", "中", "好", "重"};
    // Position 0 (你, no candidates) and positions 7 and -1 (outside the four characters) are
    // dropped, so only 1, 2 and 3 are classified.
    auto chosen = run(model->predict(chars, {1, 2, 3, 0, 7, -1}));
    ASSERT_TRUE(chosen) << chosen.error().description;
    EXPECT_EQ(*chosen, (std::map<std::int64_t, std::string>{{1, "ㄓㄨㄥˋ"}, {2, "ㄏㄠˇ"}, {3, "ㄓㄨㄥˋ"}}));
    const auto calls = runtime_->predictions(testmandarin::kG2pwBehaviour);
    ASSERT_EQ(calls.size(), 3u) << "one prediction per classified character";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // target_position is the token index: character index plus one for [CLS], so characters 1,
        // 2 and 3 send 2, 3 and 4.
        EXPECT_EQ(calls[i].inputs.at("target_position").multiArrayValue()->get(0), static_cast<double>(i + 2));
        EXPECT_EQ(calls[i].inputs.at("input_ids").multiArrayValue()->dataType(), platform::ml::DataType::int32);
        // Four characters plus [CLS] and [SEP] fill token indexes 0 to 5, so index 6 is the first
        // padding slot.
        EXPECT_EQ(calls[i].inputs.at("attention_mask").multiArrayValue()->get(5), 1.0);
        EXPECT_EQ(calls[i].inputs.at("attention_mask").multiArrayValue()->get(6), 0.0);
    }

    // No positions, and characters outside the catalogue or cut off by the encoder: no call.
    runtime_->clearRecords();
    EXPECT_TRUE(run(model->predict(chars, {}))->empty());
    EXPECT_TRUE(run(model->predict(chars, {0}))->empty());
    // A length of 4 encodes only characters 0 and 1, so positions 2 and 3 are cut before any call.
    auto cut = makeModel(4);  // [CLS], two characters, [SEP]
    EXPECT_TRUE(run(cut->predict(chars, {2, 3}))->empty());
    // None of the last three predict calls reached the model.
    EXPECT_EQ(predictions(), 0u);

    // 600 characters: only the first 510 are encoded, so only they are classified.
    auto many = run(model->predict(repeated("中", 600), {509, 510, 599}));
    ASSERT_TRUE(many);
    EXPECT_EQ(*many, (std::map<std::int64_t, std::string>{{509, "ㄓㄨㄥˋ"}}));
    EXPECT_EQ(predictions(), 1u);
}

TEST_F(MandarinG2pwModelTest, ThePickIsTheFirstStrictlyGreaterCandidate) {
    auto model = makeModel();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        std::vector<float> logits;
        std::string expected;  // for 重, candidates {3 ㄓㄨㄥˋ, 4 ㄔㄨㄥˊ}
    };
    // Logits are indexed by class, and 重's candidates are classes 3 and 4. A NaN never compares
    // greater, so it never wins; when no candidate wins, the first one stays chosen.
    for (const auto& row : {Row{{0, 0, 0, 1, 1}, "ㄓㄨㄥˋ"},       // equal: the first listed
                            Row{{0, 0, 0, 1, 2}, "ㄔㄨㄥˊ"},
                            Row{{0, 0, 0, nan, 1}, "ㄔㄨㄥˊ"},     // NaN never wins
                            Row{{0, 0, 0, 1, nan}, "ㄓㄨㄥˋ"},
                            Row{{0, 0, 0, nan, nan}, "ㄓㄨㄥˋ"},
                            Row{{9, 9, 9}, "ㄓㄨㄥˋ"}}) {           // no candidate inside the logits
        // The fixed logits replace the model's output for every later call in this loop.
        fake_.fixedLogits = row.logits;
        auto chosen = run(model->predict({"重"}, {0}));
        ASSERT_TRUE(chosen) << chosen.error().description;
        EXPECT_EQ(chosen->at(0), row.expected);
    }
}

TEST_F(MandarinG2pwModelTest, ErrorsEndTheCall) {
    auto model = makeModel();
    fake_.fixedLogits = std::vector<float>{};  // no "logits"
    auto missing = run(model->predict({"中", "好"}, {0, 1}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "g2pW model output 'logits' is missing");
    // Only the first of the two positions reached the model before the error ended the call.
    EXPECT_EQ(predictions(), 1u) << "the first failure ends the call";

    // Clearing the fixed logits restores normal output, and the runtime is set to fail its next
    // single prediction.
    fake_.fixedLogits.reset();
    runtime_->failPredictions(testmandarin::kG2pwBehaviour,
                              platform::Error::make("MLModelError", 1, "generic", "prediction failed"), 1);
    auto failed = run(model->predict({"中"}, {0}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "prediction failed");

    const std::vector<std::int32_t> ids(511, 0);
    auto shape = MandarinG2pwModel::makeInt32Array(ids, {1, 512});
    ASSERT_FALSE(shape);
    // Shape [1, 512] needs 1 × 512 = 512 elements, but only 511 ids are given.
    EXPECT_EQ(shape.error().description, "g2pW shape mismatch: expected 512 elements for shape [1, 512], got 511");
    // The sequences' length comes from the ids; a mask of another length is refused before any prediction.
    const std::vector<std::int32_t> mask(512, 1);
    // runModel takes 511 from the ids as the sequence length, so the 512-long mask fails the [1,
    // 511] shape.
    auto mismatched = run(model->runModel(ids, mask, mask, 1));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().description, "g2pW shape mismatch: expected 511 elements for shape [1, 511], got 512");
    // The count stays at 2, from the missing-logits call and the failed call; the shape mismatch
    // added none.
    EXPECT_EQ(predictions(), 2u);
}

TEST(MandarinG2pwModel, FloatArrayReadsEveryElementType) {
    using platform::ml::DataType;
    for (const auto type : {DataType::float32, DataType::float64, DataType::float16, DataType::int32}) {
        auto array = *platform::ml::MultiArray::make({1, 3}, type);
        // The values -1, 1 and 3 are exact in every tested type, float16 and int32 included, so
        // equality can be checked exactly.
        for (int i = 0; i < 3; ++i) array.set(i, i * 2.0 - 1.0);
        EXPECT_EQ(MandarinG2pwModel::floatArray(array), (std::vector<float>{-1, 1, 3})) << dataTypeName(type);
    }
}

}  // namespace
}  // namespace auralith
