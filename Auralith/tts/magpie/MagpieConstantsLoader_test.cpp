/*
 * Exercises MagpieConstantsLoader against a temporary folder by writing small JSON and .npy files
 * and checking the resulting bundles, errors and log lines. The fixture turns private-value
 * redaction off for each test so error and log text can be compared literally, and turns it back
 * on afterwards. Its log capture collects what the loader logs. writeSmallBundle writes a complete
 * small model whose table values are a per-table base plus the flat element index, so single
 * elements can be checked by value.
 */
#include "Auralith/tts/magpie/MagpieConstantsLoader.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/NpyTestFiles.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace npytest;
namespace fs = std::filesystem;

// A small model: 3 context rows, width 4, 5 codes, 2 codebooks.
constexpr const char* kSmallConfig =
    R"({"d_model": 4, "speaker_context_length": 3, "num_codes_per_codebook": 5, "num_codebooks": 2})";

class MagpieConstantsLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }
    const fs::path& folder() const { return dir_.path(); }
    void write(const std::string& name, const std::string& bytes) { writeFile(folder() / name, bytes); }
    // Writes five 3×4 speaker tables with bases 0, 100, …, 400 and two 5×4 audio tables with bases
    // 0 and 1000.
    void writeSmallBundle() {
        write("constants.json", kSmallConfig);
        for (int i = 0; i < 5; ++i) write(MagpieConstants::Files::speakerEmbedding(i), float32Table(3, 4, 100.0f * i));
        for (int c = 0; c < 2; ++c) write(MagpieConstants::Files::audioEmbedding(c), float32Table(5, 4, 1000.0f * c));
    }
    // Returns "<no error>" for a success, so an unexpected success shows up as a readable mismatch
    // in the string comparisons.
    std::string errorText(const platform::Result<MagpieConstantsBundle>& result) {
        return result ? "<no error>" : result.error().description;
    }

    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
};

TEST_F(MagpieConstantsLoaderTest, LoadsTheBundle) {
    writeSmallBundle();
    write("tokenizer_metadata.json", R"({"eos_token_id": 2})");
    auto bundle = MagpieConstantsLoader::load(folder());
    ASSERT_TRUE(bundle) << bundle.error().description;
    EXPECT_EQ(bundle->config.dModel, 4);
    // These keys are absent from the small config, so they keep their defaults: 12 heads and an
    // audio EOS id of 2017.
    EXPECT_EQ(bundle->config.numHeads, 12);
    EXPECT_EQ(bundle->config.audioEosId, 2017);
    ASSERT_EQ(bundle->speakerEmbeddings.size(), 5u);
    ASSERT_EQ(bundle->audioEmbeddings.size(), 2u);
    EXPECT_EQ(bundle->speakerEmbeddings[3].size(), 12u);
    // Speaker 3 has base 300, so element 5 holds 305. Audio table 1 has base 1000, and its last
    // element, index 19 of 5 × 4 = 20, holds 1019.
    EXPECT_EQ(bundle->speakerEmbeddings[3][5], 305.0f);
    EXPECT_EQ(bundle->audioEmbeddings[1][19], 1019.0f);
    EXPECT_EQ(bundle->textEosId, 2);
    const auto lines = log_->linesOfCategory("MagpieConstantsLoader");
    // A successful load logs exactly one line, the info summary.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Loaded Magpie constants: 5 speakers × 3×4, 2 codebooks × 5×4, textEosId=2");
    EXPECT_EQ(lines[0].level, platform::LogLevel::info);
    EXPECT_EQ(lines[0].subsystem, AppLogger::defaultSubsystem());
}

TEST_F(MagpieConstantsLoaderTest, MissingConfigWarnsOnceAndUsesTheDefaultShapes) {
    // Writes five speaker tables in the default 110 × 768 shape, stored as 16-bit floats, so load
    // gets past the speakers before it fails.
    std::vector<std::uint16_t> halves(110 * 768, 0x3C00);
    for (int i = 0; i < 5; ++i)
        write(MagpieConstants::Files::speakerEmbedding(i), npyBytes(headerFor("<f2", "(110, 768)"), payloadOf(halves)));
    auto config = MagpieConstantsLoader::loadConfig(folder());
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, MagpieModelConfig{});
    // The speaker tables pass at 110 × 768; the first audio table is missing.
    EXPECT_EQ(errorText(MagpieConstantsLoader::load(folder())),
              "Magpie model file not found: audio_embedding_0.npy");
    int warnings = 0;
    for (const auto& line : log_->linesOfCategory("MagpieConstantsLoader"))
        if (line.message == "constants.json missing; falling back to built-in defaults" &&
            line.level == platform::LogLevel::error)
            ++warnings;
    EXPECT_EQ(warnings, 2);  // one per call
}

TEST_F(MagpieConstantsLoaderTest, ConfigKeysDecodeOneByOne) {
    struct Case {
        const char* json;
        MagpieModelConfig expected;
    };
    MagpieModelConfig d512;
    d512.dModel = 512;
    MagpieModelConfig ids;
    ids.audioBosId = -7;
    ids.maxTextLength = 3;
    // Each case is decoded alone. A string, null, fractional or unknown key changes nothing;
    // 4294967296 does not fit the int32 audioEosId; and 3.0 counts as the integer 3.
    const Case cases[] = {
        {R"({"d_model": 512})", d512},
        {R"({"num_heads": "16"})", {}},
        {R"({"num_heads": null, "head_dim": 3.5, "other": 1})", {}},
        {R"({"audio_bos_id": -7, "audio_eos_id": 4294967296, "max_text_length": 3.0})", ids},
    };
    for (const auto& c : cases) {
        write("constants.json", c.json);
        auto config = MagpieConstantsLoader::loadConfig(folder());
        ASSERT_TRUE(config) << c.json << ": " << config.error().description;
        EXPECT_EQ(*config, c.expected) << c.json;
    }
    // No case logs, since constants.json is present every time.
    EXPECT_TRUE(log_->linesOfCategory("MagpieConstantsLoader").empty());
}

TEST_F(MagpieConstantsLoaderTest, UnusableConfigFiles) {
    // Each case pairs a file body with the required end of the description. The empty tail, used
    // for unparsable JSON, accepts any parser message.
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 2]", "the top level is not a JSON object"},
        {"{", ""},
        {R"({"num_codebooks": -1})", "num_codebooks -1 is out of range"},
        {R"({"num_codebooks": 2147483648})", "num_codebooks 2147483648 is out of range"},
    };
    for (const auto& [json, tail] : cases) {
        write("constants.json", json);
        auto config = MagpieConstantsLoader::loadConfig(folder());
        ASSERT_FALSE(config) << json;
        EXPECT_TRUE(isMagpieError(config.error(), MagpieError::Case::invalidConstants));
        const std::string text = config.error().description;
        EXPECT_EQ(text.rfind("Magpie constants invalid: constants.json: ", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(tail)) << text;
        EXPECT_FALSE(MagpieConstantsLoader::load(folder())) << json;
    }
    fs::remove(folder() / "constants.json");
    fs::create_directory(folder() / "constants.json");  // present but unreadable as a file
    auto unreadable = MagpieConstantsLoader::loadConfig(folder());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(isMagpieError(unreadable.error(), MagpieError::Case::invalidConstants));
}

TEST_F(MagpieConstantsLoaderTest, TableFailures) {
    writeSmallBundle();
    // A d_model of 512 changes the expected width, so the first speaker table, still 3 × 4, fails
    // the shape check.
    write("constants.json", R"({"d_model": 512, "speaker_context_length": 3})");
    EXPECT_EQ(errorText(MagpieConstantsLoader::load(folder())),
              "Invalid .npy file at speaker_0.npy: expected shape [3, 512], got [3, 4]");

    writeSmallBundle();
    fs::remove(folder() / "speaker_3.npy");
    fs::remove(folder() / "audio_embedding_0.npy");  // never reached
    write("audio_embedding_1.npy", "junk");
    // Speaker tables are checked before audio tables, so the missing speaker_3.npy is reported
    // even though both audio tables are unusable too.
    EXPECT_EQ(errorText(MagpieConstantsLoader::load(folder())), "Magpie model file not found: speaker_3.npy");

    // The file exists now, but its header is refused, and the message names the file.
    write("speaker_3.npy", "\x94NUMPY and more");
    EXPECT_EQ(errorText(MagpieConstantsLoader::load(folder())), "Invalid .npy file at speaker_3.npy: bad magic byte 0");

    writeSmallBundle();
    write("audio_embedding_1.npy", float32Table(4, 4));
    EXPECT_EQ(errorText(MagpieConstantsLoader::load(folder())),
              "Invalid .npy file at audio_embedding_1.npy: expected shape [5, 4], got [4, 4]");
    // No load succeeded, so the summary line was never logged.
    EXPECT_FALSE(log_->contains("Loaded Magpie constants"));
}

TEST_F(MagpieConstantsLoaderTest, NoCodebooksLoadsNoAudioTable) {
    writeSmallBundle();
    write("constants.json", R"({"d_model": 4, "speaker_context_length": 3, "num_codebooks": 0})");
    fs::remove(folder() / "audio_embedding_0.npy");
    auto bundle = MagpieConstantsLoader::load(folder());
    ASSERT_TRUE(bundle) << bundle.error().description;
    EXPECT_TRUE(bundle->audioEmbeddings.empty());
    // With num_codebooks 0, the removed audio_embedding_0.npy is never looked for. The summary
    // still shows the default 2024 codes per codebook.
    EXPECT_TRUE(log_->contains("Loaded Magpie constants: 5 speakers × 3×4, 0 codebooks × 2024×4, textEosId=0"));
}

TEST_F(MagpieConstantsLoaderTest, TextEosIdPrecedence) {
    // Each case gives its body and the expected id. The first key holding an integral number wins,
    // and every other kind of file yields 0.
    const std::pair<const char*, std::int32_t> cases[] = {
        {R"({"eos_token_id": 2, "text_eos_id": 3})", 2},
        {R"({"eos_token_id": "x", "text_eos_id": 3})", 3},
        {R"({"eos_token_id": 2.5, "text_eos_id": 3})", 3},
        {R"({"text_eos_id": -4})", -4},
        {R"({"eos_token_id": 7.0})", 7},
        {R"({"eos_token_id": null})", 0},
        {"{}", 0},
        {"[2]", 0},
        {"not JSON", 0},
    };
    EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(folder()), 0);  // no file
    for (const auto& [json, id] : cases) {
        write("tokenizer_metadata.json", json);
        EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(folder()), id) << json;
    }
    // Ids no signed 32-bit value holds are refused, never wrapped.
    for (const char* json : {R"({"eos_token_id": 2147483648})", R"({"eos_token_id": -2147483649, "text_eos_id": 1})",
                             R"({"text_eos_id": 18446744073709551615})", R"({"eos_token_id": 1e300})"}) {
        // Covers an unsigned literal beyond int64, a whole-valued 1e300, and an out-of-range
        // eos_token_id that fails even beside a usable text_eos_id.
        write("tokenizer_metadata.json", json);
        auto id = MagpieConstantsLoader::loadTextEosId(folder());
        ASSERT_FALSE(id) << json;
        EXPECT_TRUE(isMagpieError(id.error(), MagpieError::Case::invalidConstants));
        EXPECT_TRUE(id.error().description.starts_with("Magpie constants invalid: tokenizer_metadata.json: "))
            << id.error().description;
    }
    // Neither a default nor a refusal is logged.
    EXPECT_TRUE(log_->linesOfCategory("MagpieConstantsLoader").empty());
}

}  // namespace
}  // namespace auralith
