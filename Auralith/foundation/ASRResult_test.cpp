/*
 * Checks ASRResult's JSON form: which keys are written and in what order, and that results read
 * back equal to the original. It also checks that extra keys are ignored, that missing or mistyped
 * required keys fail, and that replacing keeps everything but the text and term lists.
 */
#include "Auralith/foundation/ASRResult.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace auralith {
namespace {

TEST(ASRResultTest, WithoutOptionalsEncodesExactlyTheFourKeysAndReadsBack) {
    // The fields are in positional order: text, confidence, duration 30, processingTime 1.5, then
    // four empty optionals. rtfx is therefore 30 / 1.5 = 20.
    ASRResult r{"hello", 0.5f, 30, 1.5, {}, {}, {}, {}};
    const auto j = r.toJson();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime"}));
    auto back = ASRResult::fromJson(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    EXPECT_FLOAT_EQ(r.rtfx(), 20.0f);
}

TEST(ASRResultTest, FullResultRoundTripsInTableOrderAndExtraKeysAreIgnored) {
    // The empty applied-terms vector is present, so its key must be written and read back as an
    // empty list, not as absent.
    ASRResult r{"a b", 0.9f, 2, 0.5, std::vector<TokenTiming>{{" a", 5, 0, 0.08, 0.75f}}, ASRPerformanceMetrics{},
                std::vector<std::string>{"x"}, std::vector<std::string>{}};
    auto j = r.toJson();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings",
                                              "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms"}));
    // Pins the exact nested text, including key order and the 0.0 written for a zero start time.
    EXPECT_EQ(j["tokenTimings"][0].dump(), R"({"token":" a","tokenId":5,"startTime":0.0,"endTime":0.08,"confidence":0.75})");
    j["unknown"] = 1;
    auto back = ASRResult::fromJson(j);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(*back, r);
}

TEST(ASRResultTest, MissingOrMistypedRequiredKeysFail) {
    auto j = ASRResult{"t", 1, 1, 1, {}, {}, {}, {}}.toJson();
    auto noDuration = j;
    noDuration.erase("duration");
    EXPECT_FALSE(ASRResult::fromJson(noDuration));
    auto wrongText = j;
    wrongText["text"] = 3;
    EXPECT_FALSE(ASRResult::fromJson(wrongText));
    auto timing = TokenTiming{"a", 1, 0, 1, 1}.toJson();
    timing.erase("tokenId");
    EXPECT_FALSE(TokenTiming::fromJson(timing));
}

TEST(ASRResultTest, ReplacingKeepsTimingsAndMetrics) {
    // Setting .rtfx = 3 makes the metrics differ from a default, so the equality check below would
    // catch them being dropped.
    ASRResult r{"old", 0.7f, 3, 1, std::vector<TokenTiming>{{"a", 1, 0, 1, 1}}, ASRPerformanceMetrics{.rtfx = 3},
                std::vector<std::string>{"d"}, std::vector<std::string>{"a"}};
    auto n = r.replacing("new", std::nullopt, std::nullopt);
    EXPECT_EQ(n.text, "new");
    EXPECT_FALSE(n.ctcDetectedTerms);
    EXPECT_FALSE(n.ctcAppliedTerms);
    EXPECT_EQ(n.tokenTimings, r.tokenTimings);
    EXPECT_EQ(n.performanceMetrics, r.performanceMetrics);
    EXPECT_EQ(n.confidence, r.confidence);
}

}  // namespace
}  // namespace auralith
