/*
 * Checks the preset name mappings, TTSError formatting and its platform conversion, the constant
 * values and voice list, and the text helpers for emoji, apostrophes and spelled-out numbers.
 */
#include "Auralith/tts/TtsCore.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

using platform::ml::ComputeUnits;
using P = TtsComputeUnitPreset;

TEST(TtsComputeUnitPresetTest, OptionNamesAndAliases) {
    struct Case {
        const char* name;
        std::optional<P> preset;
    };
    // Lookups lower-case the input but never trim it, so leading or trailing blanks and
    // underscores miss, while any mix of case in an alias hits.
    const Case cases[] = {
        {"default", P::default_},   {"DEFAULT", P::default_},  {"all-ane", P::allAne},
        {"ANE", P::allAne},         {"Neural-Engine", P::allAne}, {"All-ANE", P::allAne},
        {"cpu-and-gpu", P::cpuAndGpu}, {"CpuAndGpu", P::cpuAndGpu}, {"gpu", P::cpuAndGpu},
        {"cpu-only", P::cpuOnly},   {"CPU", P::cpuOnly},       {"cpuonly", P::cpuOnly},
        {" cpu", std::nullopt},     {"cpu ", std::nullopt},    {"cpu_only", std::nullopt},
        {"allAne", std::nullopt},   // the raw value lower-cases to no alias
        {"", std::nullopt},
    };
    // Comparing optionals also requires each miss to be nullopt rather than some other preset.
    for (const auto& c : cases) EXPECT_EQ(ttsComputeUnitPresetFromOptionName(c.name), c.preset) << c.name;
}

TEST(TtsComputeUnitPresetTest, RawValuesOptionNamesAndComputeUnits) {
    struct Case {
        P preset;
        const char* raw;
        const char* option;
        std::optional<ComputeUnits> units;
    };
    const Case cases[] = {
        {P::default_, "default", "default", std::nullopt},  // not the all-units value
        {P::allAne, "allAne", "all-ane", ComputeUnits::cpuAndNeuralEngine},
        {P::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", ComputeUnits::cpuAndGPU},
        {P::cpuOnly, "cpuOnly", "cpu-only", ComputeUnits::cpuOnly},
    };
    // The case table must follow allTtsComputeUnitPresets in order, because index i is checked
    // against both.
    ASSERT_EQ(allTtsComputeUnitPresets.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allTtsComputeUnitPresets[i], c.preset);
        EXPECT_EQ(rawValue(c.preset), c.raw);
        EXPECT_EQ(optionName(c.preset), c.option);
        EXPECT_EQ(computeUnits(c.preset), c.units) << c.raw;
        EXPECT_EQ(ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
        // Each preset must round-trip through its raw value and through its option name.
        EXPECT_EQ(ttsComputeUnitPresetFromOptionName(c.option), c.preset);
    }
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("all-ane"), std::nullopt);  // raw values are the case names
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("CPUONLY"), std::nullopt);
}

TEST(TTSErrorTest, DescriptionsAndPlatformError) {
    EXPECT_EQ(TTSError::downloadFailed("timeout").description(), "Download failed: timeout");
    EXPECT_EQ(TTSError::corruptedModel("x").description(), "Model x is corrupted");
    EXPECT_EQ(TTSError::modelNotFound("kokoro_21_5s.mlmodelc").description(),
              "Model kokoro_21_5s.mlmodelc not found");
    // An empty detail still yields the prefix, leaving a trailing space.
    EXPECT_EQ(TTSError::processingFailed("").description(), "Processing failed: ");

    // toError keeps the case name and the description, and isTTSError matches only the code of the
    // same case.
    const platform::Error e = toError(TTSError::modelNotFound("x"));
    EXPECT_EQ(e.domain, "TTSError");
    EXPECT_EQ(e.caseName, "modelNotFound");
    EXPECT_EQ(e.description, "Model x not found");
    EXPECT_TRUE(isTTSError(e, TTSError::Case::modelNotFound));
    EXPECT_FALSE(isTTSError(e, TTSError::Case::corruptedModel));
}

TEST(TtsConstantsTest, VoicesAndValues) {
    EXPECT_EQ(TtsConstants::availableVoices.size(), 54u);
    EXPECT_EQ(TtsConstants::availableVoices.front(), "af_alloy");
    EXPECT_EQ(TtsConstants::availableVoices.back(), "zm_yunyang");
    // The default voice must be present in availableVoices, where it sits at index 3.
    EXPECT_EQ(TtsConstants::availableVoices[3], TtsConstants::defaultVoice);
    EXPECT_EQ(TtsConstants::defaultVoice, "af_heart");
    EXPECT_EQ(TtsConstants::audioSampleRate / TtsConstants::samplesPerFrame, 40);  // 25 ms frames
    EXPECT_EQ(TtsConstants::maxTokenCount, 242);
    EXPECT_EQ(TtsConstants::modelsDirectoryName, "Models");
    EXPECT_EQ(TtsConstants::kokoroRepository, "Corvexa/kokoro-82m-coreml");
    EXPECT_EQ(TtsConstants::bracketCharacters(), (TtsCharacterSet{"(", ")", "[", "]", "{", "}"}));
    // The \s class here also matches U+00A0, so the no-break space between b and c becomes a plain
    // space.
    EXPECT_EQ(TtsConstants::whitespaceRegex().replaceAll("a \t\n b\u00A0c", " "), "a b c");
}

TEST(TtsTextHelpersTest, EmojiApostrophesAndSpellOut) {
    // '#', '*', the digits, © and ® count because they carry the Emoji property even without
    // Emoji_Presentation, and the heart followed by a variation selector counts too.
    const std::pair<const char*, bool> emoji[] = {
        {"#", true}, {"*", true}, {"7", true}, {"\u00A9", true}, {"\u00AE", true},
        {"a", false}, {"", false}, {"word", false}, {"hi \U0001F600", true}, {"\u2764\uFE0F", true},
    };
    for (const auto& [text, expected] : emoji) EXPECT_EQ(containsEmoji(text), expected) << text;

    EXPECT_EQ(apostrophes(), (TtsCharacterSet{"'", "\u02BC", "\u201B", "\u2035", "\u2032"}));
    EXPECT_FALSE(apostrophes().contains("\u2019"));  // the lexicon and chunker add it themselves

    // These spell-out cases cover a compound number, a negative value and a number with several
    // groups under the cardinal rules.
    EXPECT_EQ(spellOutFormatter().string(21), "twenty-one");
    EXPECT_EQ(spellOutFormatter().string(-5), "minus five");
    EXPECT_EQ(spellOutFormatter().string(1234), "one thousand two hundred thirty-four");
}

}  // namespace
}  // namespace auralith
