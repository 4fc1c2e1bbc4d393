/*
 * Tests the text frontend and the embeddings loader against generated safetensors files. The
 * fixture writes both tables at full vocabulary size but fills only the rows the tests read, with
 * values computed from row and column, so every output row can be matched to its table and id. The
 * frontend tests cover row order, row-count limits, the marker requirement, out-of-range ids and
 * writing through strides. A second fixture checks which malformed tables load refuses and with
 * what message.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3TextFrontend.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "Auralith/tts/cosyvoice3/testing/Qwen2TestVocab.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using Ids = std::vector<std::int32_t>;
using testing::byteVocab;
using testing::SafetensorsWriter;
constexpr int kDim = 896;
constexpr std::int64_t kTextVocab = 151647;  // the marker 151646 is its last row
constexpr std::int64_t kSpeechVocab = 6761;

// Text values are never negative and speech values never positive, and both are 0 only at row 0
// value 0, so a row from the wrong table or id mismatches; text row 2 value 3 is 4.0, speech row 2
// value 4 is -3.0.
float textValue(std::int64_t row, int i) { return static_cast<float>(row) * 0.5f + static_cast<float>(i); }
float speechValue(std::int64_t row, int i) { return -static_cast<float>(row) - static_cast<float>(i) * 0.25f; }

std::vector<float> rowOf(float (*value)(std::int64_t, int), std::int64_t row) {
    std::vector<float> out(kDim);
    for (int i = 0; i < kDim; ++i) out[i] = value(row, i);
    return out;
}

// Every byte-alphabet letter gets the id of its byte.
std::shared_ptr<const Qwen2BpeTokenizer> tokenizer(bool withMarker = true) {
    // Without this special entry the spelled marker tokenizes to its separate bytes, which the
    // marker test relies on.
    Qwen2BpeTokenizer::TextMap<std::int32_t> specials;
    if (withMarker) specials["<|endofprompt|>"] = CosyVoice3TextFrontend::endOfPromptId;
    return *Qwen2BpeTokenizer::create(byteVocab(), {}, std::move(specials));
}

// Checks the error's kind as a non-fatal expectation and returns its description so callers can
// compare the exact message.
std::string errorOf(const platform::Error& error, CosyVoice3Error::Case kind = CosyVoice3Error::Case::invalidShape) {
    EXPECT_TRUE(isCosyVoice3Error(error, kind)) << error.domain << " " << error.description;
    return error.description;
}

// Tables of the real size, held as holes except for the rows the tests read:
// the byte ids, the marker, and the speech ids below.
class CosyVoice3TextFrontendTest : public ::testing::Test {
protected:
    // 6561 and 6563 are the rows the start and task tokens read in these tests; 6760 is the last
    // speech row.
    static constexpr std::int32_t kSpeechRows[] = {0, 1, 17, 6561, 6563, 6760};

    void SetUp() override {
        SafetensorsWriter writer;
        // Tables are declared at full size so the bounds match the real ones: 151647 and 6761 are
        // the first ids out of range.
        writer.add("speech_embedding", "F32", {kSpeechVocab, kDim}, {}, kSpeechVocab * kDim * 4)
            .add("text_embedding", "F32", {kTextVocab, kDim}, {}, kTextVocab * kDim * 4);
        path_ = dir_ / "embeddings-runtime-fp32.safetensors";
        writer.write(path_);
        const std::int64_t text = writer.dataStart("text_embedding");
        const std::int64_t speech = writer.dataStart("speech_embedding");
        // Rows 0 to 255 cover every byte id the byte-alphabet tokenizer yields.
        for (std::int64_t row = 0; row < 256; ++row)
            SafetensorsWriter::patch(path_, text + row * kDim * 4, rowOf(textValue, row));
        // The marker id is the last text row.
        SafetensorsWriter::patch(path_, text + (kTextVocab - 1) * kDim * 4, rowOf(textValue, kTextVocab - 1));
        for (const std::int32_t row : kSpeechRows)
            SafetensorsWriter::patch(path_, speech + std::int64_t{row} * kDim * 4, rowOf(speechValue, row));
        // Loading also runs the shape-against-bytes check on these full-size tables.
        auto embeddings = CosyVoice3TextEmbeddings::load(path_);
        ASSERT_TRUE(embeddings) << embeddings.error().description;
        embeddings_ = *embeddings;
    }

    // The rows of a [1, T, 896] array, each as (table, id) in the order expected.
    static void expectRows(const platform::ml::MultiArray& array, const std::vector<std::pair<char, std::int64_t>>& rows) {
        // An ASSERT in a void helper returns only from the helper, so the calling test goes on but
        // is marked failed.
        ASSERT_EQ(array.shape(), (platform::ml::Shape{1, static_cast<std::int64_t>(rows.size()), kDim}));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto [table, id] = rows[r];
            const auto expected = rowOf(table == 't' ? textValue : speechValue, id);
            for (int i = 0; i < kDim; ++i) {
                const float got = static_cast<float>(array.getAt({0, static_cast<std::int64_t>(r), i}));
                // Stops at the first mismatch so one bad row reports once instead of up to 896
                // times.
                if (got != expected[i]) {
                    ADD_FAILURE() << "row " << r << " (" << table << id << ") value " << i << ": " << got
                                  << " != " << expected[i];
                    return;
                }
            }
        }
    }

    testsupport::TempDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings_;
};

TEST_F(CosyVoice3TextFrontendTest, RowsAreStartTextTaskThenPromptSpeech) {
    EXPECT_EQ(embeddings_->textVocab(), kTextVocab);
    EXPECT_EQ(embeddings_->speechVocab(), kSpeechVocab);
    EXPECT_EQ(embeddings_->embedDim(), kDim);
    const CosyVoice3TextFrontend frontend(tokenizer(), embeddings_);
    // "ab" plus the marker gives 3 text ids and "cd" 2; with start, task and 3 speech ids that
    // makes 10 rows.
    auto assembled = frontend.assemble("ab<|endofprompt|>", "cd", Ids{0, 6760, 17});
    ASSERT_TRUE(assembled) << assembled.error().description;
    EXPECT_EQ(assembled->textTokenIds, (Ids{'a', 'b', 151646, 'c', 'd'}));
    EXPECT_EQ(assembled->tPre, 10);
    EXPECT_EQ(assembled->lmInputEmbeds.dataType(), platform::ml::DataType::float32);
    expectRows(assembled->lmInputEmbeds, {{'s', 6561},
                                          {'t', 'a'},
                                          {'t', 'b'},
                                          {'t', 151646},
                                          {'t', 'c'},
                                          {'t', 'd'},
                                          {'s', 6563},
                                          {'s', 0},
                                          {'s', 6760},
                                          {'s', 17}});
}

TEST_F(CosyVoice3TextFrontendTest, RowCountEdges) {
    const CosyVoice3TextFrontend frontend(tokenizer(), embeddings_);
    // An empty text to speak: the prompt's ids, start and task, its speech ids.
    auto empty = frontend.assemble("a<|endofprompt|>", "", Ids{1, 1});
    ASSERT_TRUE(empty) << empty.error().description;
    EXPECT_EQ(empty->tPre, 2 + 2 + 2);
    // No prompt speech ids: the task row is the last one; the marker may be in the text to speak.
    auto noSpeech = frontend.assemble("", "<|endofprompt|>z", Ids{});
    ASSERT_TRUE(noSpeech) << noSpeech.error().description;
    expectRows(noSpeech->lmInputEmbeds, {{'s', 6561}, {'t', 151646}, {'t', 'z'}, {'s', 6563}});

    // 1 marker + n letters + 2 + 1 speech id.
    auto full = frontend.assemble("<|endofprompt|>", std::string(252, 'a'), Ids{0});
    ASSERT_TRUE(full) << full.error().description;
    EXPECT_EQ(full->tPre, 256);
    EXPECT_EQ(full->lmInputEmbeds.shape(), (platform::ml::Shape{1, 256, kDim}));
    // 253 letters make 257 rows, one above the limit, and the message carries that count.
    auto over = frontend.assemble("<|endofprompt|>", std::string(253, 'a'), Ids{0});
    ASSERT_FALSE(over);
    EXPECT_EQ(errorOf(over.error()), "CosyVoice3 shape mismatch: assembled T_pre=257 exceeds LLM-Prefill length 256");
}

TEST_F(CosyVoice3TextFrontendTest, RefusesTextsWithoutTheMarkerToken) {
    const std::string message =
        "CosyVoice3 shape mismatch: <|endofprompt|> (id 151646) not present in promptText or ttsText";
    auto none = CosyVoice3TextFrontend(tokenizer(), embeddings_).assemble("ab", "cd", Ids{0});
    ASSERT_FALSE(none);
    EXPECT_EQ(errorOf(none.error()), message);
    // Spelled out, but not a special token of this tokenizer: only its bytes.
    auto spelled = CosyVoice3TextFrontend(tokenizer(false), embeddings_).assemble("a<|endofprompt|>", "b", Ids{});
    ASSERT_FALSE(spelled);
    EXPECT_EQ(errorOf(spelled.error()), message);
}

TEST_F(CosyVoice3TextFrontendTest, IdsOutsideATableFailTheBuild) {
    const CosyVoice3TextFrontend frontend(tokenizer(), embeddings_);
    // 6761 is one past the last speech row, and -1 fails the lower bound.
    for (const std::int32_t id : {6761, -1}) {
        auto result = frontend.assemble("<|endofprompt|>", "a", Ids{0, id});
        ASSERT_FALSE(result);
        EXPECT_EQ(errorOf(result.error()), "CosyVoice3 shape mismatch: speech token id " + std::to_string(id) +
                                               " out of range [0, 6761)");
    }
    // The first failing row is reported: the text row comes before the speech rows.
    auto text = embeddings_->buildLmInputEmbeds(Ids{1, 151647}, Ids{-5}, 6561, 6563);
    ASSERT_FALSE(text);
    EXPECT_EQ(errorOf(text.error()), "CosyVoice3 shape mismatch: text token id 151647 out of range [0, 151647)");
    // A bad start id fails on the very first row, before any text row is read.
    auto start = embeddings_->buildLmInputEmbeds(Ids{1}, Ids{}, 7000, 6563);
    ASSERT_FALSE(start);
    EXPECT_EQ(errorOf(start.error()), "CosyVoice3 shape mismatch: speech token id 7000 out of range [0, 6761)");
}

TEST_F(CosyVoice3TextFrontendTest, WritesThroughTheArraysStrides) {
    // Rows 1800 floats apart, values 2 apart: every other element and the row tails are gaps.
    auto array = platform::ml::MultiArray::make({1, 4, kDim}, platform::ml::DataType::float32, {4 * 1800, 1800, 2});
    ASSERT_TRUE(array) << array.error().description;
    ASSERT_TRUE(embeddings_->writeLmInputEmbeds(Ids{'q'}, Ids{17}, 6561, 6563, *array));
    expectRows(*array, {{'s', 6561}, {'t', 'q'}, {'s', 6563}, {'s', 17}});
    const float* data = array->dataAs<float>();
    // Every element that no row value maps to must still read 0.0, so any write off the strided
    // positions shows up.
    for (std::int64_t i = 0; i < array->storageElements(); ++i) {
        const bool written = i % 1800 < 2 * kDim && i % 2 == 0;
        if (!written) {
            ASSERT_EQ(data[i], 0.0f) << "gap " << i << " was written";
        }
    }
    // A stride-1 row lands the same as a strided one.
    std::vector<float> dense(kDim), strided(3 * kDim);
    ASSERT_TRUE(embeddings_->copyTextRow(151646, dense.data(), 1));
    // Stride 3 puts value i at strided[3 * i]; the last write, at 2685, fits in 3 * 896 floats.
    ASSERT_TRUE(embeddings_->copyTextRow(151646, strided.data(), 3));
    for (int i = 0; i < kDim; ++i) ASSERT_EQ(strided[3 * i], dense[i]);
    EXPECT_EQ(dense, rowOf(textValue, 151646));

    // Three rows where the ids need four, so the shape check refuses before writing.
    auto wrongShape = platform::ml::MultiArray::make({1, 3, kDim}, platform::ml::DataType::float32);
    EXPECT_FALSE(embeddings_->writeLmInputEmbeds(Ids{'q'}, Ids{17}, 6561, 6563, *wrongShape));
}

class CosyVoice3TextEmbeddingsLoadTest : public ::testing::Test {
protected:
    // Returns "(loaded)" on success so one string comparison covers both outcomes; otherwise it
    // checks the error kind and returns the description.
    std::string loadError(SafetensorsWriter writer, CosyVoice3Error::Case kind = CosyVoice3Error::Case::invalidShape) {
        const auto path = dir_ / "e.safetensors";
        writer.write(path);
        auto loaded = CosyVoice3TextEmbeddings::load(path);
        if (loaded) return "(loaded)";
        return errorOf(loaded.error(), kind);
    }
    static std::vector<std::uint8_t> zeros(std::int64_t floats) {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(floats) * 4);
    }
    testsupport::TempDir dir_;
};

TEST_F(CosyVoice3TextEmbeddingsLoadTest, RefusesTablesOfTheWrongForm) {
    const auto table = [](const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                          std::int64_t bytes) {
        SafetensorsWriter w;
        w.add(name, dtype, shape, std::vector<std::uint8_t>(static_cast<std::size_t>(bytes)));
        return w;
    };
    // A 4-row text table and a 2-row speech table of the right form load; each case below changes
    // one thing from this.
    SafetensorsWriter good = table("text_embedding", "F32", {4, kDim}, 4 * kDim * 4);
    good.add("speech_embedding", "F32", {2, kDim}, zeros(2 * kDim));
    EXPECT_EQ(loadError(good), "(loaded)");

    // Each file holds one table, so the other is reported missing.
    EXPECT_EQ(loadError(table("speech_embedding", "F32", {2, kDim}, 2 * kDim * 4),
                        CosyVoice3Error::Case::embeddingTableMissing),
              "CosyVoice3 embedding table missing: text_embedding");
    EXPECT_EQ(loadError(table("text_embedding", "F32", {2, kDim}, 2 * kDim * 4),
                        CosyVoice3Error::Case::embeddingTableMissing),
              "CosyVoice3 embedding table missing: speech_embedding");

    const struct {
        std::string textDType;
        std::vector<std::int64_t> textShape;
        std::string speechDType;
        std::vector<std::int64_t> speechShape;
        std::int64_t speechBytes;
        std::string message;
    } cases[] = {
        {"F16", {4, kDim}, "F32", {2, kDim}, 2 * kDim * 4,
         "text_embedding expects [vocab, 896] fp32, got shape=[4, 896] dtype=F16"},
        {"F32", {4, kDim}, "BF16", {2, kDim}, 2 * kDim * 2,
         "speech_embedding expects [vocab, 896] fp32, got shape=[2, 896] dtype=BF16"},
        {"F32", {4, kDim}, "F32", {2 * kDim}, 2 * kDim * 4,
         "speech_embedding expects [vocab, 896] fp32, got shape=[1792] dtype=F32"},
        {"F32", {4, kDim}, "F32", {2, 895}, 2 * 895 * 4, "text_embedding dim=896 != speech_embedding dim=895"},
        {"F32", {4, 8}, "F32", {2, 8}, 2 * 8 * 4, "embed_dim=8 does not match CosyVoice3Constants.embedDim=896"},
        // The shape promises a row more than the bytes hold.
        {"F32", {4, kDim}, "F32", {3, kDim}, 2 * kDim * 4,
         "speech_embedding holds 7168 bytes but shape=[3, 896] needs 10752"},
    };
    for (const auto& c : cases) {
        // The text byte count follows the text dtype's width, so the text table always matches its
        // own shape and only the listed fault is hit.
        const std::int64_t textBytes =
            c.textShape[0] * c.textShape[1] * SafetensorsFile::byteWidth(*SafetensorsFile::dtypeFromRawValue(c.textDType));
        SafetensorsWriter w = table("text_embedding", c.textDType, c.textShape, textBytes);
        w.add("speech_embedding", c.speechDType, c.speechShape, std::vector<std::uint8_t>(c.speechBytes));
        EXPECT_EQ(loadError(w), "CosyVoice3 shape mismatch: " + c.message);
    }

    // The reader's own errors pass through.
    std::ofstream(dir_ / "bad.safetensors") << "short";
    auto bad = CosyVoice3TextEmbeddings::load(dir_ / "bad.safetensors");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(isCosyVoice3Error(bad.error(), CosyVoice3Error::Case::invalidSafetensors)) << bad.error().description;
    // A missing path fails as well; its error kind is not checked.
    EXPECT_FALSE(CosyVoice3TextEmbeddings::load(dir_ / "absent.safetensors"));
}

}  // namespace
}  // namespace auralith
