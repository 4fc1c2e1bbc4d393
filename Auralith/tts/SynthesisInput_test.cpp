/*
 * A table-driven check of sanitizeInput in which each case gives the input and either the cleaned
 * text or the expected failure description.
 */
#include "Auralith/tts/SynthesisInput.h"

#include <gtest/gtest.h>

#include "Auralith/tts/TtsCore.h"

namespace auralith {
namespace {

TEST(SanitizeInputTest, CleansOrRefusesText) {
    struct Case {
        const char* input;
        const char* output;  // null: fails
        const char* message;
    };
    // Blank and empty inputs fail at the first check, while bracket-only inputs pass it and fail
    // at the second, so the two messages differ.
    const Case cases[] = {
        {" \n \r\n\t ", nullptr, "Processing failed: Input text is empty"},
        {"", nullptr, "Processing failed: Input text is empty"},
        {"()", nullptr, "Processing failed: Input text is empty after stripping parentheses"},
        {" ( ) [ ]{} ", nullptr, "Processing failed: Input text is empty after stripping parentheses"},
        {"Say (hello) to [the] {world}", "Say hello to the world", nullptr},
        {"one\ttwo\n\nthree   four", "one two three four", nullptr},
        {"(\u0301x)", "(\u0301x", nullptr},  // a bracket carrying a mark is another character
        {"a ( b ) c", "a b c", nullptr},
    };
    for (const auto& c : cases) {
        const auto result = KokoroSynthesizer::sanitizeInput(c.input);
        if (c.output) {
            ASSERT_TRUE(result) << c.input << ": " << result.error().description;
            EXPECT_EQ(*result, c.output);
        } else {
            ASSERT_FALSE(result) << c.input;
            // Each failure must carry the processingFailed case, and its description includes the
            // "Processing failed: " prefix that TTSError::description adds.
            EXPECT_TRUE(isTTSError(result.error(), TTSError::Case::processingFailed));
            EXPECT_EQ(result.error().description, c.message);
        }
    }
}

}  // namespace
}  // namespace auralith
