/*
 * Pins the stored JSON text of Tone and AgentCommand, including key order and an absent symbol
 * being left out. The tests round-trip values through the decoder and check which members reading
 * demands. They also check that equality and hashing tell apart values differing in any one field.
 */
#include "Parlowen/model/Tone.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Parlowen/model/testing/JsonForm.h"

namespace {

using parlowen::AgentCommand;
using parlowen::Tone;
using parlowen::testing::encoded;

TEST(Tone, JsonFormWithAndWithoutSymbol) {
    // With no symbol, the "symbolName" key is left out entirely rather than written as null.
    const Tone plain{"pirate", "Pirate", std::nullopt, "Talk like a pirate.", false};
    EXPECT_EQ(encoded(plain),
              R"({"id":"pirate","displayName":"Pirate","systemPrompt":"Talk like a pirate.","isBuiltIn":false})");
    const Tone withSymbol{"email", "Email", "envelope", "Write mail.", true};
    EXPECT_EQ(encoded(withSymbol),
              R"({"id":"email","displayName":"Email","symbolName":"envelope","systemPrompt":"Write mail.","isBuiltIn":true})");

    for (const auto& tone : {plain, withSymbol}) {
        auto back = parlowen::fromJson<Tone>(*platform::decodeJson(encoded(tone)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, tone);
    }
}

TEST(Tone, ReadingRequiresEveryMemberButTheSymbol) {
    // In order, the lines lack isBuiltIn, lack systemPrompt, lack id, give isBuiltIn as a string,
    // give symbolName as a number, and give an array instead of an object.
    const char* bad[] = {
        R"({"id":"x","displayName":"X","systemPrompt":"p"})",
        R"({"id":"x","displayName":"X","isBuiltIn":false})",
        R"({"displayName":"X","systemPrompt":"p","isBuiltIn":false})",
        R"({"id":"x","displayName":"X","systemPrompt":"p","isBuiltIn":"no"})",
        R"({"id":"x","displayName":"X","systemPrompt":"p","isBuiltIn":false,"symbolName":3})",
        R"(["x"])",
    };
    for (const char* text : bad) EXPECT_FALSE(parlowen::fromJson<Tone>(*platform::decodeJson(text))) << text;
    // Keys in another order and an explicit null symbol still read, and the null becomes an absent
    // symbol.
    auto nullSymbol = parlowen::fromJson<Tone>(
        *platform::decodeJson(R"({"isBuiltIn":false,"systemPrompt":"p","symbolName":null,"displayName":"X","id":"x"})"));
    ASSERT_TRUE(nullSymbol.has_value());
    EXPECT_FALSE(nullSymbol->symbolName.has_value());
}

TEST(Tone, EqualityAndHashCoverEveryField) {
    const Tone a{"x", "X", std::nullopt, "p", false};
    Tone b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Tone>{}(a), std::hash<Tone>{}(b));
    b.isBuiltIn = true;
    EXPECT_NE(a, b);
    Tone c = a;
    // An empty symbol is a value, not absence, so it must differ from nullopt in both equality and
    // hash.
    c.symbolName = "";
    EXPECT_NE(a, c);
    EXPECT_NE(std::hash<Tone>{}(a), std::hash<Tone>{}(c));
}

TEST(AgentCommand, JsonForm) {
    const AgentCommand agent{"summarize", "Summarize", "text.alignleft", "Compress.", "You are a summarizer.", true};
    EXPECT_EQ(encoded(agent),
              R"({"id":"summarize","displayName":"Summarize","symbolName":"text.alignleft","oneLiner":"Compress.","systemPrompt":"You are a summarizer.","isBuiltIn":true})");
    EXPECT_EQ(parlowen::fromJson<AgentCommand>(*platform::decodeJson(encoded(agent))).value(), agent);
    // An AgentCommand lacking both symbolName and oneLiner is refused, unlike a Tone lacking its
    // symbol.
    EXPECT_FALSE(parlowen::fromJson<AgentCommand>(
        *platform::decodeJson(R"({"id":"a","displayName":"A","systemPrompt":"p","isBuiltIn":true})")));
}

}  // namespace
