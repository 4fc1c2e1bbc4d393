/*
 * Pins the wording of every CosyVoice3Error description and its conversion to the platform error,
 * and checks the numeric layout of the speech-token ids and sampler constants.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

namespace C = CosyVoice3Constants;

TEST(CosyVoice3ErrorTest, DescriptionsCarryTheirPayloads) {
    struct Case {
        CosyVoice3Error error;
        std::string description;
    };
    // Covers every case that has a payload; an empty text and a negative length show that payloads
    // are printed exactly as given.
    const Case cases[] = {
        {CosyVoice3Error::prefillTooLong(300), "Prefill sequence length 300 exceeds max 256"},
        {CosyVoice3Error::sequenceTooLong(251), "KV cache length 251 exceeds max 768"},
        {CosyVoice3Error::sequenceTooLong(-3), "KV cache length -3 exceeds max 768"},
        {CosyVoice3Error::modelFileNotFound(""), "CosyVoice3 model file not found at: "},
        {CosyVoice3Error::invalidShape("invalid voice id: a/b"), "CosyVoice3 shape mismatch: invalid voice id: a/b"},
        {CosyVoice3Error::invalidSafetensors("tensor not found: x"), "Invalid safetensors file: tensor not found: x"},
        {CosyVoice3Error::invalidFixture("f"), "Invalid CosyVoice3 fixture: f"},
        {CosyVoice3Error::predictionFailed("flow"), "CosyVoice3 prediction failed at stage: flow"},
        {CosyVoice3Error::embeddingTableMissing("t"), "CosyVoice3 embedding table missing: t"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.description);

    const std::string notInitialized = CosyVoice3Error::notInitialized().errorDescription();
    EXPECT_EQ(notInitialized, "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.");
    // size() counts UTF-8 bytes, so the dash in the message adds three to the count, not one.
    EXPECT_EQ(notInitialized.size(), 66u);
}

TEST(CosyVoice3ErrorTest, ConvertsWithItsDomainAndCase) {
    const auto error = toError(CosyVoice3Error::invalidShape("x"));
    EXPECT_EQ(error.domain, "CosyVoice3Error");
    EXPECT_EQ(error.caseName, "invalidShape");
    EXPECT_EQ(error.description, "CosyVoice3 shape mismatch: x");
    EXPECT_TRUE(isCosyVoice3Error(error, CosyVoice3Error::Case::invalidShape));
    EXPECT_FALSE(isCosyVoice3Error(error, CosyVoice3Error::Case::invalidFixture));
}

TEST(CosyVoice3ConstantsTest, TokenIdLayout) {
    // The start token shares its id with the first stop id.
    EXPECT_EQ(C::sosToken, C::stopTokenRange.lowerBound);
    EXPECT_TRUE(C::stopTokenRange.contains(6561));
    EXPECT_TRUE(C::stopTokenRange.contains(C::eosToken));
    EXPECT_TRUE(C::stopTokenRange.contains(6760));
    EXPECT_FALSE(C::stopTokenRange.contains(6761));
    EXPECT_FALSE(C::stopTokenRange.contains(6560));
    // 6761 is the first id past the stop range and is not below the vocabulary size, so no logit
    // index can reach it.
    EXPECT_GE(6761, C::speechVocabSize);  // outside the logits
    EXPECT_EQ(C::stopTokenRange.count(), 200);
    EXPECT_EQ(C::speechTokenCount + 200, C::speechVocabSize);
    // 250 tokens × 2 mel frames × 480 samples = 240000 samples, which is ten seconds at 24000 Hz.
    EXPECT_EQ(C::flowMaxTokens * C::tokenMelRatio * C::samplesPerFrame, 10 * C::sampleRate);
    // Widening to double shows the exact float values, so these checks pin the float rounding of
    // 0.8 and 0.1 rather than the decimal literals.
    EXPECT_EQ(static_cast<double>(C::rasTopP), 0.800000011920929);
    EXPECT_EQ(static_cast<double>(C::rasTauR), 0.10000000149011612);
}

}  // namespace
}  // namespace auralith
