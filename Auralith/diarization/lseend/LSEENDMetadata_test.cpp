// The LS-EEND metadata document (both key spellings, no defaults, the
// derived sizes and the sizes refused) and the error's texts.

#include <gtest/gtest.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "Auralith/diarization/lseend/LSEENDError.h"
#include "Auralith/diarization/lseend/LSEENDMetadata.h"
#include "Auralith/diarization/lseend/testing/LSEENDModels.h"
#include "platform/values/Json.h"

namespace auralith {
namespace {

namespace ml = platform::ml;

// Checks LSEENDMetadata decoding, encoding, derived sizes and validation, plus the text
// LSEENDError gives. The two raw documents hold the same sixteen values, once under snake_case
// keys and once under the field names, so decoding either must give equal metadata. Validation
// cases start from testing::lseendTestMetadata(), which must itself validate, and each breaks one
// size. The state test compares makeInitialState against the shapes testing::lseendStateShapes
// reports.
const char* const kSnakeDocument = R"({"chunk_size": 10, "frame_duration_seconds": 0.1, "max_speakers": 4,
  "sample_rate": 8000, "max_nspks": 6, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 7,
  "subsampling": 10, "conv_delay": 8, "n_units": 256, "n_heads": 4, "enc_n_layers": 4, "dec_n_layers": 2,
  "conv_kernel_size": 15})";

const char* const kFieldDocument = R"({"chunkSize": 10, "frameDurationSeconds": 0.1, "maxSpeakers": 4,
  "sampleRate": 8000, "maxNspks": 6, "hopLength": 80, "winLength": 200, "nMels": 23, "contextSize": 7,
  "subsampling": 10, "convDelay": 8, "nUnits": 256, "nHeads": 4, "encNLayers": 4, "decNLayers": 2,
  "convKernelSize": 15})";

TEST(LSEENDMetadataTest, BothKeySpellingsDecodeAlikeAndEncodingRoundTrips) {
    auto snake = LSEENDMetadata::decode(kSnakeDocument);
    auto fields = LSEENDMetadata::decode(kFieldDocument);
    ASSERT_TRUE(snake.has_value()) << snake.error().description;
    ASSERT_TRUE(fields.has_value()) << fields.error().description;
    EXPECT_EQ(*snake, *fields);
    EXPECT_EQ(snake->nMels, 23);
    EXPECT_EQ(snake->maxNspks, 6);
    EXPECT_FLOAT_EQ(snake->frameDurationSeconds, 0.1f);
    EXPECT_EQ(snake->inputFrames(), 105);  // chunk 10, subsampling 10, context 7
    EXPECT_EQ(snake->headDim(), 64);

    const std::string encoded = snake->encode();
    // The encoder writes field-name keys, starting with chunkSize and then frameDurationSeconds;
    // rfind at position 0 can only match a prefix, so this checks the start of the text without
    // scanning all of it.
    EXPECT_EQ(encoded.rfind("{\"chunkSize\":10,\"frameDurationSeconds\":", 0), 0u) << encoded;
    // Decoding the encoded text must give back the same metadata, which closes the round trip.
    auto again = LSEENDMetadata::decode(encoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *snake);
}

TEST(LSEENDMetadataTest, EveryKeyIsRequiredAndTyped) {
    const auto full = platform::Json::parse(kFieldDocument);
    // Each pass drops exactly one of the sixteen keys from a fresh copy, so every key is shown to
    // be required on its own, with no default filling it in.
    for (const auto& [key, value] : full.items()) {
        auto missing = full;
        missing.erase(key);
        auto decoded = LSEENDMetadata::decode(missing.dump());
        ASSERT_FALSE(decoded.has_value()) << key;
        // A missing key surfaces as the JSON layer's keyNotFound error, not as an LSEEND error.
        EXPECT_TRUE(decoded.error().is(platform::kJsonErrorDomain, static_cast<int>(platform::JsonErrorCode::keyNotFound)))
            << key << ": " << decoded.error().description;
    }
    auto wrongType = full;
    // A number given as a string is refused with typeMismatch rather than converted.
    wrongType["nMels"] = "23";
    auto decoded = LSEENDMetadata::decode(wrongType.dump());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().is(platform::kJsonErrorDomain, static_cast<int>(platform::JsonErrorCode::typeMismatch)));
    // A top-level array and a truncated document are both refused; only the failure is checked,
    // not its code.
    EXPECT_FALSE(LSEENDMetadata::decode("[1, 2]").has_value());
    EXPECT_FALSE(LSEENDMetadata::decode("{").has_value());
}

TEST(LSEENDMetadataTest, SnakeCaseKeysBecomeFieldNames) {
    // Runs of underscores between words collapse, so a__b becomes aB. Leading and trailing
    // underscores stay. An all-caps key is lowered before joining, so MAX_SPEAKERS gives
    // maxSpeakers. A key with no underscore is kept as it stands, and ___ has no word to join, so
    // it stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"n_mels", "nMels"},          {"enc_n_layers", "encNLayers"}, {"_leading_key", "_leadingKey"},
        {"trailing_key__", "trailingKey__"}, {"plain", "plain"},      {"chunkSize", "chunkSize"},
        {"MAX_SPEAKERS", "maxSpeakers"}, {"a__b", "aB"},             {"___", "___"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(snakeToCamelKey(in), out) << in;
}

TEST(LSEENDMetadataTest, TransformSizeIsThePowerOfTwoThatHoldsTheWindow) {
    // nFFT is the smallest power of two not below the window: 400 gives 512 and 513 gives 1024,
    // while an exact power such as 512, 16 or 1 is kept.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{400, 512}, {512, 512}, {513, 1024}, {1, 1}, {16, 16}};
    for (const auto& [window, fft] : cases) {
        LSEENDMetadata m;
        m.winLength = window;
        EXPECT_EQ(m.nFFT(), fft) << window;
    }
    // A window beyond every power of two still ends (validation refuses it).
    LSEENDMetadata huge;
    // No int64 power of two reaches INT64_MAX, so the result stops at 2^62, the largest one that
    // fits, instead of overflowing.
    huge.winLength = INT64_MAX;
    EXPECT_EQ(huge.nFFT(), std::int64_t{1} << 62);
}

TEST(LSEENDMetadataTest, SizesTheStreamingArithmeticCannotUseAreRefused) {
    // The base metadata must pass, so each failure below comes from its single change.
    ASSERT_TRUE(testing::lseendTestMetadata().validate());
    struct Case {
        const char* what;
        void (*change)(LSEENDMetadata&);
    };
    // Each entry breaks one size of the valid base. Zero or negative counts fail, as does a hop
    // longer than the transform it feeds. Sizes whose products or doublings leave int64 also fail:
    // convDelay INT64_MAX / 2 + 1 doubled is INT64_MAX + 1, and 2^62 + 1 lies above every int64
    // power of two. The comma operator lets one lambda set several fields.
    const Case cases[] = {
        {"rate", [](LSEENDMetadata& m) { m.sampleRate = 0; }},
        {"chunk", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
        {"hop", [](LSEENDMetadata& m) { m.hopLength = -1; }},
        {"subsampling", [](LSEENDMetadata& m) { m.subsampling = 0; }},
        {"mels", [](LSEENDMetadata& m) { m.nMels = 0; }},
        {"delay", [](LSEENDMetadata& m) { m.convDelay = -1; }},
        {"negative context", [](LSEENDMetadata& m) { m.contextSize = -1; }},
        {"context shorter than subsampling", [](LSEENDMetadata& m) { m.contextSize = 0; }},
        {"hop above transform", [](LSEENDMetadata& m) { m.hopLength = 17; }},
        // Sizes from a damaged or hostile model file, which once overflowed
        // (the window's transform size looped forever).
        {"window no power of two holds", [](LSEENDMetadata& m) { m.winLength = (std::int64_t{1} << 62) + 1; }},
        {"context that overflows doubling", [](LSEENDMetadata& m) { m.contextSize = INT64_MAX; }},
        {"delay that overflows doubling", [](LSEENDMetadata& m) { m.convDelay = INT64_MAX / 2 + 1; }},
        {"negative speaker count", [](LSEENDMetadata& m) { m.maxSpeakers = -1; }},
        {"chunk of too many samples", [](LSEENDMetadata& m) { m.hopLength = 1 << 20, m.winLength = 1 << 20,
                                                              m.chunkSize = 1 << 20; }},
        {"state too large", [](LSEENDMetadata& m) { m.nUnits = 1 << 13, m.nHeads = 1; }},
        {"input too large", [](LSEENDMetadata& m) { m.nMels = 1 << 20, m.contextSize = 1 << 10; }},
    };
    // Each case starts again from a fresh copy of the base, so changes never add up across cases.
    for (const auto& c : cases) {
        auto m = testing::lseendTestMetadata();
        c.change(m);
        auto valid = m.validate();
        ASSERT_FALSE(valid.has_value()) << c.what;
        // Every refusal is reported as initializationFailed, the same case a model load returns
        // when its config is unusable.
        EXPECT_TRUE(isLSEENDError(valid.error(), LSEENDError::Case::initializationFailed)) << c.what;
    }
    // A negative right context alone only shortens the window.
    auto shortRight = testing::lseendTestMetadata();
    // contextSize 1 is still accepted while 0 is refused above, so the lower bound sits between
    // them.
    shortRight.contextSize = 1;
    EXPECT_TRUE(shortRight.validate());
}

TEST(LSEENDMetadataTest, InitialStateHasTheModelsShapesInZeros) {
    const auto m = testing::lseendTestMetadata();
    // makeInitialState allocates each of the LSEENDState::kCount tensors.
    auto state = m.makeInitialState();
    ASSERT_TRUE(state.has_value());
    const auto shapes = testing::lseendStateShapes(m);
    // Every tensor must match the expected shape, be float32 and hold only zeros.
    for (std::size_t i = 0; i < LSEENDState::kCount; ++i) {
        EXPECT_EQ(state->tensors[i].shape(), shapes[i]) << i;
        EXPECT_EQ(state->tensors[i].dataType(), ml::DataType::float32);
        for (float v : state->tensors[i].toFloats()) ASSERT_EQ(v, 0.0f);
    }
    // A deep copy is independent; copyInto brings values back.
    auto copy = state->deepCopy();
    ASSERT_TRUE(copy.has_value());
    state->tensors[4].setAt({0, 2, 1, 1, 1}, 5.0);
    EXPECT_EQ(copy->tensors[4].getAt({0, 2, 1, 1, 1}), 0.0);
    // copyInto writes the original's values into the copy's existing arrays, so the 5.0 appears
    // there.
    ASSERT_TRUE(state->copyInto(*copy));
    EXPECT_EQ(copy->tensors[4].getAt({0, 2, 1, 1, 1}), 5.0);
}

TEST(LSEENDErrorTest, TheMessageIsTheDescription) {
    // invalidInputSize keeps the given message as the description; this is the text copyExactly
    // builds when three values go into a two-element array.
    const auto error = toError(LSEENDError::invalidInputSize("Input size mismatch: new=3 expected=2"));
    EXPECT_EQ(error.domain, kLSEENDErrorDomain);
    EXPECT_EQ(error.caseName, "invalidInputSize");
    EXPECT_EQ(error.description, "Input size mismatch: new=3 expected=2");
    EXPECT_TRUE(isLSEENDError(error, LSEENDError::Case::invalidInputSize));
    EXPECT_FALSE(isLSEENDError(error, LSEENDError::Case::inferenceFailed));
    // notInitialized carries no message, so its description falls back to the generic text built
    // from the domain and its code 3.
    const auto unloaded = toError(LSEENDError::notInitialized());
    EXPECT_EQ(unloaded.code, 3);
    EXPECT_EQ(unloaded.description, "The operation couldn\u2019t be completed. (Auralith.LSEENDError error 3.)");
}

}  // namespace
}  // namespace auralith
