/*
 * Checks that each StyleTTS2Error case renders its expected description and converts through
 * toError into a platform error in the "StyleTTS2Error" domain whose code is the case's enum
 * position. It then checks that isStyleTTS2Error recognises that error again by its kind. A second
 * test pins the token-bucket list, the split of the style vector into two halves, and the spectrum
 * size implied by the FFT length.
 */
#include "Auralith/tts/styletts2/StyleTTS2Types.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

using Case = StyleTTS2Error::Case;

// One table drives every assertion, so a new case needs only a row with its error and exact text.
TEST(StyleTTS2ErrorTest, DescriptionsAndCodes) {
    const struct {
        StyleTTS2Error error;
        const char* text;
    } cases[] = {
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"),
         "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("decoder_pre_fp16.mlmodelc", "bad magic"),
         "StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (bad magic)"},
        {StyleTTS2Error::downloadFailed("offline"), "StyleTTS2 download failed: offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("no such file"),
         "StyleTTS2 reference audio could not be loaded: no such file"},
        {StyleTTS2Error::textTooLong(1234, 256), "Text produced 1234 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        // The largest bucket is named whatever the count.
        {StyleTTS2Error::noBucketAvailable(0), "No StyleTTS2 token-axis bucket fits 0 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("nothing"), "StyleTTS2 phonemization failed: nothing"},
        {StyleTTS2Error::inferenceFailed("bert", ""), "StyleTTS2 bert inference failed: "},
        {StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 57]"),
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 57]"},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
        // Payloads go in unchanged, quotes and line breaks included.
        {StyleTTS2Error::downloadFailed("'quoted'\nsecond line"), "StyleTTS2 download failed: 'quoted'\nsecond line"},
    };
    // Each row is checked four ways: the description, the domain, a code equal to the kind's
    // underlying value, and a round trip through isStyleTTS2Error.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        const auto error = toError(c.error);
        EXPECT_EQ(error.domain, kStyleTTS2ErrorDomain);
        EXPECT_EQ(error.code, static_cast<int>(c.error.kind));
        EXPECT_EQ(error.description, c.text);
        EXPECT_TRUE(isStyleTTS2Error(error, c.error.kind));
    }
    // notInitialized is the tenth enumerator, hence code 9, and caseName carries its spelling;
    // modelFileNotFound, the first, gives 0.
    EXPECT_EQ(toError(StyleTTS2Error::notInitialized()).code, 9);
    EXPECT_EQ(toError(StyleTTS2Error::notInitialized()).caseName, "notInitialized");
    EXPECT_EQ(toError(StyleTTS2Error::modelFileNotFound("x")).code, 0);
    // A matching domain is not enough: a different kind makes isStyleTTS2Error return false.
    EXPECT_FALSE(isStyleTTS2Error(toError(StyleTTS2Error::downloadFailed("x")), Case::phonemizationFailed));
}

TEST(StyleTTS2ConstantsTest, BucketsAscendAndStyleHalvesSplitTheVector) {
    // The size is asserted first, so reading index 2 below stays in range.
    ASSERT_EQ(StyleTTS2Constants::tokenBuckets.size(), 3u);
    EXPECT_EQ(StyleTTS2Constants::tokenBuckets[0], 64);
    EXPECT_EQ(StyleTTS2Constants::tokenBuckets[2], 256);
    EXPECT_EQ(2 * StyleTTS2Constants::styleHalfDim, StyleTTS2Constants::styleDim);
    // A 2048-point FFT has 2048 / 2 + 1 = 1025 one-sided frequency bins.
    EXPECT_EQ(StyleTTS2Constants::melNFFT / 2 + 1, 1025);
}

}  // namespace
}  // namespace auralith
