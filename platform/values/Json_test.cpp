/*
 * Tests the JSON helpers end to end: compact writing in insertion order, refusal of non-finite
 * numbers and ill-formed text, the repairing writer, decode errors returned as results, agreement
 * with the library's own parse, the NUL and nesting limits, bounded error excerpts and the
 * strictness of the typed readers. Failures are matched by domain and code through failsWith.
 */
#include "platform/values/Json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace platform;

// Matching the domain as well keeps an error of another domain with the same number from passing.
bool failsWith(const auto& result, JsonErrorCode code) {
    return !result && result.error().domain == kJsonErrorDomain && result.error().code == static_cast<int>(code);
}

TEST(Json, EncodesCompactlyInInsertionOrder) {
    Json j;
    j["zeta"] = 1;
    j["alpha"] = Json::array({true, nullptr, "x/y"});
    j["mid"] = {{"b", 2.5}, {"a", "é"}};
    // Members keep the order they were set in, and é is written as raw UTF-8 rather than escaped.
    EXPECT_EQ(encodeJson(j).value(), R"({"zeta":1,"alpha":[true,null,"x/y"],"mid":{"b":2.5,"a":"é"}})");
}

TEST(Json, RefusesToWriteNonFiniteNumbersOrBrokenText) {
    Json j = {{"ok", 1.0}, {"list", {1.0, std::numeric_limits<double>::quiet_NaN()}}};
    EXPECT_TRUE(failsWith(encodeJson(j), JsonErrorCode::notEncodable));
    EXPECT_TRUE(failsWith(encodeJson(Json(std::numeric_limits<double>::infinity())), JsonErrorCode::notEncodable));
    // 0xFF and 0xFE never occur in UTF-8.
    EXPECT_TRUE(failsWith(encodeJson(Json("\xFF\xFE")), JsonErrorCode::notEncodable));
}

// Broken text made at run time is saved with U+FFFD in place of each broken
// sequence; valid text comes out exactly as the strict writer writes it.
TEST(Json, TheRepairingWriterReplacesBrokenTextAndLeavesValidTextAlone) {
    // Escapes, a control character and a 4-byte character are included, so equality shows the
    // replacing writer alters nothing valid.
    Json valid = {{"zeta", 1}, {"text", "caf\u00e9 \U0001F600 \"q\" \\ \n\t\u0001"}, {"list", {2.5, nullptr}}};
    EXPECT_EQ(encodeJsonReplacingInvalidText(valid).value(), encodeJson(valid).value());

    const std::pair<const char*, const char*> cases[] = {
        {"a\xFF" "b", "a\uFFFD" "b"},                  // a byte that never starts a sequence
        {"x\xE2\x82", "x\uFFFD"},                     // a sequence cut off at the end
        {"\xC3(", "\uFFFD("},                          // a lead byte followed by ASCII
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},       // an encoded surrogate
    };
    for (const auto& [broken, repaired] : cases) {
        EXPECT_TRUE(failsWith(encodeJson(Json(broken)), JsonErrorCode::notEncodable)) << broken;
        auto text = encodeJsonReplacingInvalidText(Json{{"k", broken}});
        ASSERT_TRUE(text) << broken;
        EXPECT_EQ(*text, std::string(R"({"k":")") + repaired + "\"}");
        // The repaired text must also read back as valid JSON.
        EXPECT_TRUE(decodeJson(std::string_view(*text))) << *text;
    }
    // Replacing text does not relax the non-finite check.
    EXPECT_TRUE(failsWith(encodeJsonReplacingInvalidText(Json(std::numeric_limits<double>::quiet_NaN())),
                          JsonErrorCode::notEncodable));
}

TEST(Json, DecodeReportsErrorsInsteadOfThrowing) {
    auto good = decodeJson(std::string_view(R"( {"b":1,"a":[2]} )"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->begin().key(), "b");  // order of the text is kept
    // Empty text, an unclosed object, a trailing comma, two values, a cut-off literal and
    // ill-formed UTF-8 in a string.
    for (const char* bad : {"", "{", "{\"a\":1,}", "[1] [2]", "nul", "\"\xFF\""})
        EXPECT_TRUE(failsWith(decodeJson(std::string_view(bad)), JsonErrorCode::invalidJson)) << bad;
    EXPECT_TRUE(decodeJson(asBytes("[1,2]")));
}

// n opening then n closing brackets: arrays nested n levels deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Text the library reads as it is, checked against what the library itself builds.
TEST(Json, DecodeBuildsWhatTheLibraryBuilds) {
    // Comparing dumps with the library's own parse checks that the limiting builder builds the
    // same value.
    const std::string texts[] = {
        R"({"z":1,"a":{"y":[1,-2,3.5e2,true,false,null],"b":{}},"m":[[],[{}],"\u00e9\ud83d\ude00"]})",
        R"({"k":1,"k":2,"j":[{"k":3},{"k":4}]})",  // a repeated member: the last one counts
        "18446744073709551615", "-9223372036854775808", "\"only a string\"", "[0.1,1e-7]",
        " \t\r\n{\"blank\" : [ 1 , 2 ] }\n\n ",
    };
    for (const auto& text : texts) {
        auto ordered = decodeJson(std::string_view(text));
        ASSERT_TRUE(ordered) << text << ": " << ordered.error().description;
        EXPECT_EQ(ordered->dump(), Json::parse(text).dump()) << text;  // same members in the same order
        auto sorted = decodeJsonSorted(std::string_view(text));
        ASSERT_TRUE(sorted) << text;
        EXPECT_EQ(sorted->dump(), nlohmann::json::parse(text).dump()) << text;
    }
}

// The library ends its input at a NUL byte, and building, copying or writing
// a deep value recurses per level: both are refused before a value is built.
TEST(Json, DecodeRefusesNulBytesAndNestingBeyondTheLimit) {
    using namespace std::string_literals;
    // Exactly the limit passes; an object holding kMaxJsonDepth - 1 levels of arrays is also at
    // the limit.
    EXPECT_TRUE(decodeJson(std::string_view(nested(kMaxJsonDepth))));
    EXPECT_TRUE(decodeJsonSorted(std::string_view("{\"a\":" + nested(kMaxJsonDepth - 1) + "}")));
    const std::string refused[] = {
        nested(kMaxJsonDepth + 1),
        "{\"a\":" + nested(kMaxJsonDepth) + "}",
        // Once crashed the reader: the ordered members grow after a deep one.
        "{\"a\":" + nested(70000) + ",\"b\":0}",
        std::string(100000, '{'),
        "{\"a\":{\"integer\":1}}\0{\"b\":{\"integer\":2}}"s,
        "[1]\0"s,
        "[1]\n\0\n"s,
        "\"a\0b\""s,
    };
    for (const auto& text : refused) {
        // Keeps a failure message short when the refused text is huge.
        const std::string shown = excerpt(text, 40);
        auto ordered = decodeJson(std::string_view(text));
        EXPECT_TRUE(failsWith(ordered, JsonErrorCode::invalidJson)) << shown;
        EXPECT_TRUE(failsWith(decodeJsonSorted(std::string_view(text)), JsonErrorCode::invalidJson)) << shown;
        EXPECT_TRUE(failsWith(decodeJson(asBytes(text)), JsonErrorCode::invalidJson)) << shown;
    }
    // Must fail for its depth rather than for any other error.
    auto deep = decodeJson(std::string_view(refused[2]));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().description.find("deeper than " + std::to_string(kMaxJsonDepth) + " levels"),
              std::string::npos)
        << deep.error().description;
    auto cut = decodeJson(std::string_view(refused[4]));
    ASSERT_FALSE(cut);
    // The text before the NUL is itself complete JSON, so only the NUL check can refuse it.
    EXPECT_NE(cut.error().description.find("NUL byte at offset 19"), std::string::npos) << cut.error().description;
}

TEST(Json, ErrorTextsQuoteABoundedExcerpt) {
    // The library's message repeats the token it was reading, here a megabyte long.
    const std::string text = "[\"" + std::string(1 << 20, 'a') + "\x01\"]";
    auto bad = decodeJson(std::string_view(text));
    ASSERT_TRUE(failsWith(bad, JsonErrorCode::invalidJson));
    // 400 bytes of excerpt plus the 3-byte ellipsis fit under 410.
    EXPECT_LE(bad.error().description.size(), 410u);
    EXPECT_NE(bad.error().description.find("parse error"), std::string::npos);

    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"a longer text", 8, "a longer\u2026"},
        {"ab\u00e9cd", 3, "ab\u2026"},          // é takes bytes 2 and 3: not split
        {"\U0001F600\U0001F600", 6, "\U0001F600\u2026"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.expected) << c.text;
}

TEST(Json, TypedReadersAreStrict) {
    const Json o = Json::parse(R"({
        "s": "text", "i": 42, "whole": 3.0, "frac": 3.5, "big": 1e19, "neg": -7,
        "d": 2, "b": true, "n": null, "u": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
        "badUuid": "nope", "date": 86400.5, "obj": {}, "arr": []})");

    EXPECT_EQ(requireString(o, "s").value(), "text");
    EXPECT_EQ(requireInt64(o, "i").value(), 42);
    // A whole number written with a fraction still reads as an integer.
    EXPECT_EQ(requireInt64(o, "whole").value(), 3);
    EXPECT_EQ(requireInt64(o, "neg").value(), -7);
    EXPECT_EQ(requireDouble(o, "d").value(), 2.0);
    EXPECT_EQ(requireBool(o, "b").value(), true);
    // The UUID reads in lowercase and is written back in uppercase by uuidString.
    EXPECT_EQ(requireUuid(o, "u").value().uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(requireDate(o, "date").value().timeIntervalSinceReferenceDate(), 86400.5);
    EXPECT_TRUE(requireObject(o, "obj"));
    EXPECT_TRUE(requireArray(o, "arr"));

    EXPECT_TRUE(failsWith(requireString(o, "missing"), JsonErrorCode::keyNotFound));
    // null counts as missing for a required member.
    EXPECT_TRUE(failsWith(requireString(o, "n"), JsonErrorCode::keyNotFound));
    EXPECT_TRUE(failsWith(requireString(o, "i"), JsonErrorCode::typeMismatch));
    // Booleans never come from numbers.
    EXPECT_TRUE(failsWith(requireBool(o, "i"), JsonErrorCode::typeMismatch));
    EXPECT_TRUE(failsWith(requireInt64(o, "s"), JsonErrorCode::typeMismatch));
    EXPECT_TRUE(failsWith(requireInt64(o, "frac"), JsonErrorCode::invalidValue));
    // 1e19 is above 2^63, about 9.22e18.
    EXPECT_TRUE(failsWith(requireInt64(o, "big"), JsonErrorCode::invalidValue));
    EXPECT_TRUE(failsWith(requireUuid(o, "badUuid"), JsonErrorCode::invalidValue));
    EXPECT_TRUE(failsWith(requireObject(o, "arr"), JsonErrorCode::typeMismatch));
    // Asking a member of an array fails before any type check.
    EXPECT_TRUE(failsWith(requireString(Json::array(), "s"), JsonErrorCode::notAnObject));

    EXPECT_EQ(optionalString(o, "s").value(), "text");
    EXPECT_EQ(optionalString(o, "missing").value(), std::nullopt);
    // An optional reader gives nothing for null instead of failing on its type.
    EXPECT_EQ(optionalDouble(o, "n").value(), std::nullopt);
    EXPECT_TRUE(failsWith(optionalDouble(o, "s"), JsonErrorCode::typeMismatch));
    EXPECT_EQ(optionalUuid(o, "missing").value(), std::nullopt);
    EXPECT_TRUE(failsWith(optionalUuid(o, "badUuid"), JsonErrorCode::invalidValue));
}

TEST(Json, Int64LimitsAreExact) {
    const Json o = Json::parse(R"({"max": 9223372036854775807, "over": 9223372036854775808, "min": -9223372036854775808})");
    EXPECT_EQ(requireInt64(o, "max").value(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(requireInt64(o, "min").value(), std::numeric_limits<std::int64_t>::min());
    // 2^63 is read as an unsigned integer one above the maximum and is refused.
    EXPECT_TRUE(failsWith(requireInt64(o, "over"), JsonErrorCode::invalidValue));
}

}  // namespace
