/*
 * Tests the shared streaming helpers and the chunk geometry: token-id parsing, vocabulary loading
 * and decoding, finishBuffer's padding and failure handling, resetBuffers, the chunk-size table,
 * and the initial encoder caches. Each finishBuffer call is driven to completion on a fresh manual
 * executor with a recorder coroutine, which keeps every chunk it receives and can be told to fail.
 */
#include "Auralith/asr/streaming/StreamingAsrUtils.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/asr/streaming/StreamingChunkSize.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using platform::Result;
using platform::Status;
using platform::Task;

// The word-start mark as UTF-8, used to build expected pieces.
const std::string kMark = "\u2581";

TEST(TokenizerTest, KeysThatAreDecimalIntegersBecomeIds) {
    struct Case {
        const char* key;
        std::optional<std::int64_t> id;
    };
    // The cases cover both extremes of the signed 64-bit range, one past the maximum, a 20-digit
    // overflow, and refused forms: a trailing letter, leading space, fraction, lone sign and
    // non-ASCII digit.
    const Case cases[] = {{"0", 0},          {"1", 1},          {"+12", 12},         {"-3", -3},
                          {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
                          {"12a", {}},       {" 12", {}},       {"", {}},            {"+", {}},
                          {"-", {}},         {"99999999999999999999", {}},           {"9223372036854775808", {}},
                          {"1.0", {}},       {"\xd9\xa3", {}}};  // an Arabic-Indic three
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Tokenizer::parseTokenId(c.key), c.id);
    }
}

TEST(TokenizerTest, ReadsTheVocabularyAndSkipsKeysThatAreNotIds) {
    auto tokenizer = Tokenizer::fromJsonText(R"({"0": "\u2581a", "1": "b", "blank": "x", "+12": "c", "-3": "d",
                                                 "12a": "e", " 12": "f", "": "g", "+": "h",
                                                 "99999999999999999999": "i", "7": "first", "+7": "second"})");
    ASSERT_TRUE(tokenizer) << tokenizer.error().description;
    // All twelve keys are kept in vocab whether or not they are ids, and "7" and "+7" count as
    // separate keys.
    EXPECT_EQ(tokenizer->vocab().size(), 12u);
    // Only five ids survive; for id 7, the later "+7" entry overrides "7".
    EXPECT_EQ(tokenizer->idToToken(), (std::map<std::int64_t, std::string>{
                                          {0, kMark + "a"}, {1, "b"}, {12, "c"}, {-3, "d"}, {7, "second"}}));
    // The mark on piece 0 turns into a leading space that the trim removes, leaving "ab".
    EXPECT_EQ(tokenizer->decode({0, 1}), "ab");
    EXPECT_EQ(tokenizer->decode({12, -3, 7}), "cdsecond");
}

TEST(TokenizerTest, TheTranscriptRule) {
    auto tokenizer = Tokenizer::fromJsonText(R"({"1": "\u2581Hel", "2": "lo", "3": "\u2581world", "4": "\u2581",
                                                 "5": "line\n", "6": "\t", "7": "\u3000x\u00a0"})");
    ASSERT_TRUE(tokenizer);
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    // Pieces 6 and 7 check the trim: a tab at both ends, and the U+3000 and U+00A0 separators
    // around "x", are removed. Two bare marks become two spaces and then nothing.
    const Case cases[] = {
        {{1, 2, 3}, "Hello world"},
        {{}, ""},
        {{40, 41}, ""},               // no pieces: left out, no error
        {{1, 99, 2}, "Hello"},        // an unknown id in between
        {{4, 4}, ""},                 // marks only
        {{1, 5}, "Helline\n"},        // a line break at the end stays
        {{6, 1, 6}, "Hel"},           // tabs trimmed
        {{7}, "x"},                   // other space separators trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer->decode(c.ids), c.text);
}

TEST(TokenizerTest, AVocabularyThatIsNotAnObjectOfStringsIsRefusedWhole) {
    // An array, a number value, a null value and a bare string are each refused.
    for (const char* text : {R"(["a", "b"])", R"({"1": "a", "2": 3})", R"({"1": null})", R"("text")"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Tokenizer::fromJsonText(text));
    }
    // Truncated JSON fails in the parser, and its error carries the "json" domain.
    auto invalid = Tokenizer::fromJsonText("{\"1\": ");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().domain, "json");

    // The same path first fails because the file is missing, then loads and decodes once the file
    // has been written.
    testsupport::TempDir dir;
    auto missing = Tokenizer::fromFile(dir / "vocab.json");
    ASSERT_FALSE(missing);
    std::ofstream(dir / "vocab.json") << R"({"5": "\u2581hi"})";
    auto read = Tokenizer::fromFile(dir / "vocab.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->decode({5}), "hi");
}

// ---- finishBuffer

struct Recorder {
    // Every chunk handed to the processor, in call order.
    std::vector<std::vector<float>> chunks;
    // When set, record still stores the chunk before it returns a failure.
    bool fail = false;
};

Task<Status> record(Recorder* recorder, std::vector<float> chunk) {
    recorder->chunks.push_back(std::move(chunk));
    if (recorder->fail) co_return platform::fail(platform::Error::make("test", 1, "failed", "the chunk failed"));
    co_return platform::ok();
}

// Wraps record as the ChunkProcessor and runs finishBuffer to the end on its own executor. The
// recorder is captured by reference, so it must outlive the call.
Result<bool> finish(std::vector<float>& buffer, int chunkLength, Recorder& recorder) {
    platform::ManualExecutor ex;
    return testing::runToEnd(ex, StreamingAsrUtils::finishBuffer(&buffer, chunkLength, [&recorder](std::vector<float> c) {
        return record(&recorder, std::move(c));
    }));
}

TEST(StreamingAsrUtilsTest, FinishBufferPadsOneLastChunkAndEmptiesTheBuffer) {
    Recorder recorder;
    std::vector<float> empty;
    // An empty buffer returns false and the processor is never called.
    EXPECT_EQ(finish(empty, 2560, recorder), false);
    EXPECT_TRUE(recorder.chunks.empty());

    std::vector<float> short_(100, 0.5f);
    // 100 samples become one chunk of 2560: the 100 values followed by 2460 zeros.
    EXPECT_EQ(finish(short_, 2560, recorder), true);
    ASSERT_EQ(recorder.chunks.size(), 1u);
    std::vector<float> expected(100, 0.5f);
    expected.resize(2560, 0.0f);
    EXPECT_EQ(recorder.chunks[0], expected);
    EXPECT_TRUE(short_.empty());

    // One and a half chunks: only the first is decoded, all of it goes.
    std::vector<float> longer(3840);
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<float>(i);
    EXPECT_EQ(finish(longer, 2560, recorder), true);
    ASSERT_EQ(recorder.chunks.size(), 2u);
    // The chunk holds samples 0 to 2559, so its last value is 2559.0, and the buffer ends up empty
    // anyway.
    EXPECT_EQ(recorder.chunks[1].size(), 2560u);
    EXPECT_EQ(recorder.chunks[1].back(), 2559.0f);
    EXPECT_TRUE(longer.empty());

    // With a failing processor, the error description is passed through and the buffer keeps its
    // 10 ones padded with zeros to 20.
    recorder.fail = true;
    std::vector<float> failing(10, 1.0f);
    auto result = finish(failing, 20, recorder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "the chunk failed");
    std::vector<float> padded(10, 1.0f);
    padded.resize(20, 0.0f);
    EXPECT_EQ(failing, padded);  // kept, padding included
}

TEST(StreamingAsrUtilsTest, ResetBuffersEmptiesBothListsAndTheCounter) {
    std::vector<float> audio{1, 2};
    std::vector<std::int64_t> tokens{3};
    int counter = 4;
    StreamingAsrUtils::resetBuffers(audio, tokens, counter);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(counter, 0);
}

// ---- Chunk sizes and caches

TEST(StreamingChunkSizeTest, GeometryFollowsTheWindowArithmetic) {
    // Checks every table row against relations between its fields. For ms320, 10080/16 = 630 ms,
    // (10080+512-400)/160+1 = 64 mel frames, and 4 encoder frames × 1280 = 5120, its shift. ms160
    // is the one size whose encoder frames cover the whole window: 2 × 1280 = 2560.
    for (auto size : kAllStreamingChunkSizes) {
        const auto& g = geometryOf(size);
        SCOPED_TRACE(g.chunkMs);
        EXPECT_LE(g.shiftSamples, g.chunkSamples);
        EXPECT_EQ(g.chunkMs, g.chunkSamples / 16);
        EXPECT_EQ(g.melFrames, (g.chunkSamples + 512 - 400) / 160 + 1);
        EXPECT_EQ(g.encoderFrames * 1280, size == StreamingChunkSize::ms160 ? g.chunkSamples : g.shiftSamples);
    }
    EXPECT_EQ(chunkMs(StreamingChunkSize::ms320), 630);
    EXPECT_EQ(preEncodeCache(StreamingChunkSize::ms320), 9);
    EXPECT_EQ(modelSubfolder(StreamingChunkSize::ms1280), "1280ms");
}

TEST(EncoderCacheManagerTest, InitialCachesAreZeroTensorsOfTheirShapes) {
    // The shapes {17,1,70,512} and {17,1,512,8} hold 17·70·512 = 609280 and 17·512·8 = 69632
    // elements.
    const auto& shapes = EncoderCacheManager::parakeetEouCaches();
    auto caches = EncoderCacheManager::createInitialCaches(shapes.channelShape, shapes.timeShape, shapes.lenShape);
    ASSERT_TRUE(caches);
    using platform::ml::DataType;
    EXPECT_EQ(caches->channel.dataType(), DataType::float32);
    EXPECT_EQ(caches->time.dataType(), DataType::float32);
    EXPECT_EQ(caches->length.dataType(), DataType::int32);
    EXPECT_EQ(caches->channel.count(), 609280);
    EXPECT_EQ(caches->time.count(), 69632);
    EXPECT_EQ(caches->length.count(), 1);
    for (const auto* a : {&caches->channel, &caches->time, &caches->length}) {
        const auto values = a->toFloats();
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0; }));
    }
    // A negative dimension makes the time cache fail, and createInitialCaches passes that failure
    // on.
    EXPECT_FALSE(EncoderCacheManager::createInitialCaches(shapes.channelShape, {-1}, shapes.lenShape));
}

}  // namespace
}  // namespace auralith
