/*
 * These tests write safetensors files with SafetensorsWriter into a temporary folder and load them
 * through both loaders. They compare either the loaded fields or the exact error description. The
 * helpers build a valid voice or fixture, and most cases edit it by removing one tensor and adding
 * one of another dtype, shape or length, so a single check fails. Voice tests reuse
 * voice.safetensors with voice.json beside it, and fixture tests reuse fixture.safetensors, so
 * each write overwrites the previous file.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3PromptAssets.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using Ids = std::vector<std::int32_t>;
using Floats = std::vector<float>;
using testing::SafetensorsWriter;

// Values run 0, scale, 2*scale and so on; ramp(3, 0.5f) gives 0, 0.5, 1. Distinct values let
// equality checks catch a misplaced element.
Floats ramp(std::size_t n, float scale) {
    Floats out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i) * scale;
    return out;
}

// The prompt tensors of a voice file: 3 speech ids (as I64), 2 mel frames, the speaker embedding.
SafetensorsWriter voiceTensors() {
    // The ids are written as I64, so loading exercises the loader's conversion to int32. The 160
    // mel values fill 2 frames of 80.
    SafetensorsWriter w;
    w.i64("llm_prompt_speech_ids", {1, 3}, {4, 5, 6})
        .f32("prompt_mel", {1, 2, 80}, ramp(160, 0.5f))
        .f32("spk_embedding", {1, 192}, ramp(192, -0.25f));
    return w;
}

// A fixture: 2 prefill rows, the voice tensors and the reference run's values.
SafetensorsWriter fixtureTensors(std::int64_t tPre = 2) {
    SafetensorsWriter w;
    // The data length follows tPre, so for t_pre 0 or 257 the data still matches the shape and
    // only t_pre itself is out of range.
    w.add("lm_input_embeds", "F32", {1, tPre, 896}, SafetensorsWriter::bytesOf(ramp(tPre * 896, 0.125f)));
    // decoded_tokens is I64 and num_prompt_mel has the empty shape [], yet LoadsAFrontendFixture
    // expects both to load as integers.
    w.i32("llm_prompt_speech_ids", {1, 2}, {7, 8})
        .f32("prompt_mel", {1, 1, 80}, ramp(80, 1.0f))
        .f32("spk_embedding", {1, 192}, ramp(192, 2.0f))
        .i64("decoded_tokens", {5}, {1, 2, 3, 6561, 6562})
        .i32("seed", {1}, {1986})
        .i64("num_prompt_mel", {}, {2})
        .i32("audio_length_samples", {1}, {24000});
    return w;
}

class CosyVoice3PromptAssetsTest : public ::testing::Test {
protected:
    // The default sidecar holds only prompt_text, and nullptr leaves no sidecar at all.
    std::filesystem::path writeVoice(SafetensorsWriter writer, const char* sidecar = R"({"prompt_text":"hi"})") {
        const auto path = dir_ / "voice.safetensors";
        writer.write(path);
        // dir_ is shared within a test, so without this removal a nullptr sidecar would find the
        // previous call's voice.json.
        std::filesystem::remove(dir_ / "voice.json");
        if (sidecar) std::ofstream(dir_ / "voice.json") << sidecar;
        return path;
    }
    std::string voiceError(SafetensorsWriter writer, const char* sidecar = R"({"prompt_text":"hi"})") {
        auto loaded = CosyVoice3PromptAssets::load(writeVoice(std::move(writer), sidecar));
        // A success becomes "(loaded)", so a bad file that loads shows up as a readable mismatch
        // against the expected message.
        return loaded ? "(loaded)" : loaded.error().description;
    }
    std::string fixtureError(SafetensorsWriter writer) {
        const auto path = dir_ / "fixture.safetensors";
        writer.write(path);
        auto loaded = CosyVoice3FrontendFixture::load(path);
        return loaded ? "(loaded)" : loaded.error().description;
    }
    testsupport::TempDir dir_;
};

TEST_F(CosyVoice3PromptAssetsTest, LoadsAVoiceWithItsSidecar) {
    auto voice = CosyVoice3PromptAssets::load(
        writeVoice(voiceTensors(), R"({"other":[1,2],"prompt_text":"You are a helpful assistant.<|endofprompt|>"})"));
    ASSERT_TRUE(voice) << voice.error().description;
    EXPECT_EQ(voice->promptText, "You are a helpful assistant.<|endofprompt|>");
    EXPECT_EQ(voice->promptSpeechIds, (Ids{4, 5, 6}));
    EXPECT_EQ(voice->promptMel, ramp(160, 0.5f));
    EXPECT_EQ(voice->promptMelFrames, 2);
    EXPECT_EQ(voice->spkEmbedding, ramp(192, -0.25f));
}

TEST_F(CosyVoice3PromptAssetsTest, SidecarFailures) {
    const auto missing = CosyVoice3PromptAssets::load(writeVoice(voiceTensors(), nullptr));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isCosyVoice3Error(missing.error(), CosyVoice3Error::Case::invalidFixture));
    EXPECT_EQ(missing.error().description,
              "Invalid CosyVoice3 fixture: prompt sidecar JSON not found next to voice.safetensors \u2014 expected "
              "voice.json");

    // These fail at different stages: a missing key, a non-string value, an array, truncated JSON
    // and an empty file. All share the same prefix followed by a non-empty reason.
    for (const char* sidecar : {R"({"text":"hi"})", R"({"prompt_text":3})", "[\"hi\"]", "{", ""}) {
        const std::string error = voiceError(voiceTensors(), sidecar);
        EXPECT_EQ(error.rfind("Invalid CosyVoice3 fixture: failed to decode voice.json: ", 0), 0u)
            << sidecar << " gave " << error;
        EXPECT_GT(error.size(), std::string("Invalid CosyVoice3 fixture: failed to decode voice.json: ").size());
    }
    // A folder in the sidecar's place cannot be read.
    writeVoice(voiceTensors(), nullptr);
    // The folder passes the existence check, so the failure comes from reading it and carries the
    // decode prefix rather than "not found".
    std::filesystem::create_directory(dir_ / "voice.json");
    const auto folder = CosyVoice3PromptAssets::load(dir_ / "voice.safetensors");
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().description.find("failed to decode voice.json: "), std::string::npos);
}

TEST_F(CosyVoice3PromptAssetsTest, RefusesPromptTensorsOfTheWrongForm) {
    const std::string fixture = "Invalid CosyVoice3 fixture: ";
    // Errors from the safetensors reader appear without the fixture prefix, while shape and count
    // errors carry it. The F64 mel of 640 bytes has the right shape, so only its dtype is refused.
    const struct {
        SafetensorsWriter writer;
        std::string message;
    } cases[] = {
        {voiceTensors().remove("prompt_mel"), "Invalid safetensors file: tensor not found: prompt_mel"},
        {voiceTensors().remove("llm_prompt_speech_ids").i32("llm_prompt_speech_ids", {3}, {1, 2, 3}),
         fixture + "llm_prompt_speech_ids expects [1, N], got [3]"},
        {voiceTensors().remove("llm_prompt_speech_ids").f32("llm_prompt_speech_ids", {1, 1}, {1}),
         "Invalid safetensors file: asInt32 unsupported for dtype F32"},
        {voiceTensors().remove("prompt_mel").f32("prompt_mel", {1, 2, 79}, ramp(158, 1)),
         fixture + "prompt_mel expects [1, frames, 80] fp32, got [1, 2, 79]"},
        {voiceTensors().remove("prompt_mel").add("prompt_mel", "F64", {1, 1, 80}, std::vector<std::uint8_t>(640)),
         fixture + "prompt_mel expects [1, frames, 80] fp32, got [1, 1, 80]"},
        {voiceTensors().remove("spk_embedding").f32("spk_embedding", {192}, ramp(192, 1)),
         fixture + "spk_embedding expects [1, 192] fp32, got [192]"},
        {voiceTensors().remove("spk_embedding").f32("spk_embedding", {1, 191}, ramp(191, 1)),
         fixture + "spk_embedding expects [1, 192] fp32, got [1, 191]"},
        // Shapes that promise more values than the file holds.
        {voiceTensors().remove("prompt_mel").f32("prompt_mel", {1, 3, 80}, ramp(160, 1)),
         fixture + "prompt_mel holds 160 values but shape [1, 3, 80] needs 240"},
        {voiceTensors().remove("llm_prompt_speech_ids").i32("llm_prompt_speech_ids", {1, 4}, {1, 2, 3}),
         fixture + "llm_prompt_speech_ids holds 3 values but shape [1, 4] needs 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(voiceError(c.writer), c.message);
}

TEST_F(CosyVoice3PromptAssetsTest, LoadsAFrontendFixture) {
    const auto path = dir_ / "fixture.safetensors";
    fixtureTensors().write(path);
    auto fixture = CosyVoice3FrontendFixture::load(path);
    ASSERT_TRUE(fixture) << fixture.error().description;
    // Two prefill rows of 896 values give 1792 embeddings.
    EXPECT_EQ(fixture->lmInputEmbeds, ramp(2 * 896, 0.125f));
    EXPECT_EQ(fixture->tPre, 2);
    EXPECT_EQ(fixture->promptSpeechIds, (Ids{7, 8}));
    EXPECT_EQ(fixture->promptMel, ramp(80, 1.0f));
    EXPECT_EQ(fixture->promptMelFrames, 1);
    EXPECT_EQ(fixture->spkEmbedding, ramp(192, 2.0f));
    EXPECT_EQ(fixture->decodedTokens, (Ids{1, 2, 3, 6561, 6562}));
    EXPECT_EQ(fixture->seed, 1986);
    EXPECT_EQ(fixture->numPromptMel, 2);
    EXPECT_EQ(fixture->audioLengthSamples, 24000);

    // An empty seed counts as 0; no decoded tokens is an empty list.
    fixtureTensors().remove("seed").i32("seed", {0}, {}).remove("decoded_tokens").i32("decoded_tokens", {0}, {}).write(
        path);
    auto unseeded = CosyVoice3FrontendFixture::load(path);
    ASSERT_TRUE(unseeded) << unseeded.error().description;
    EXPECT_EQ(unseeded->seed, 0);
    EXPECT_TRUE(unseeded->decodedTokens.empty());
}

TEST_F(CosyVoice3PromptAssetsTest, FixtureFailures) {
    const std::string fixture = "Invalid CosyVoice3 fixture: ";
    // Both 0 and 257 fall outside 1 ... 256 and share the prefillTooLong message. The F16 case
    // shows its dtype in the message. The 896 values under [1, 2, 896] pass the range check and
    // then fail the count check.
    const struct {
        SafetensorsWriter writer;
        std::string message;
    } cases[] = {
        {fixtureTensors(257), "Prefill sequence length 257 exceeds max 256"},
        {fixtureTensors(0), "Prefill sequence length 0 exceeds max 256"},
        {fixtureTensors().remove("lm_input_embeds").f16("lm_input_embeds", {1, 1, 896}, std::vector<std::uint16_t>(896)),
         fixture + "lm_input_embeds expects [1, t_pre, 896] fp32, got shape=[1, 1, 896] dtype=F16"},
        {fixtureTensors().remove("lm_input_embeds").f32("lm_input_embeds", {1, 2, 896}, ramp(896, 1)),
         fixture + "lm_input_embeds holds 896 values but shape [1, 2, 896] needs 1792"},
        {fixtureTensors().remove("spk_embedding").f32("spk_embedding", {192}, ramp(192, 1)),
         fixture + "spk_embedding expects [1, 192] fp32, got [192]"},
        {fixtureTensors().remove("num_prompt_mel").i32("num_prompt_mel", {0}, {}),
         "Invalid safetensors file: tensor num_prompt_mel is empty"},
        {fixtureTensors().remove("audio_length_samples").i64("audio_length_samples", {0}, {}),
         "Invalid safetensors file: tensor audio_length_samples is empty"},
        {fixtureTensors().remove("decoded_tokens"), "Invalid safetensors file: tensor not found: decoded_tokens"},
        {fixtureTensors().remove("seed"), "Invalid safetensors file: tensor not found: seed"},
        // Checks run in order: the prefill rows before the prompt tensors.
        {fixtureTensors(300).remove("prompt_mel"), "Prefill sequence length 300 exceeds max 256"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixtureError(c.writer), c.message);

    // Besides the message text, this checks that the failure's case is prefillTooLong.
    const auto path = dir_ / "fixture.safetensors";
    fixtureTensors(257).write(path);
    const auto tooLong = CosyVoice3FrontendFixture::load(path);
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(isCosyVoice3Error(tooLong.error(), CosyVoice3Error::Case::prefillTooLong));
}

}  // namespace
}  // namespace auralith
