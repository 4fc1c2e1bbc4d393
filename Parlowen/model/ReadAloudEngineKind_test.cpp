#include "Parlowen/model/ReadAloudEngineKind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace parlowen {
namespace {

// A row per kind, whatever the order of the cases: its identifier is what is
// stored and reads back as its kind, and an engine has a price exactly when
// its text goes to a service.
TEST(ReadAloudEngineTable, EveryKindHasOneRowWhoseFactsAgree) {
    std::set<std::string_view> identifiers;
    for (auto kind : allCases<ReadAloudEngineKind>()) {
        const auto& row = info(kind);
        SCOPED_TRACE(std::string(row.identifier));
        EXPECT_EQ(row.kind, kind);
        EXPECT_EQ(std::count_if(kReadAloudEngines.begin(), kReadAloudEngines.end(),
                                [kind](const ReadAloudEngineInfo& e) { return e.kind == kind; }),
                  1);
        EXPECT_TRUE(identifiers.insert(row.identifier).second) << "identifier used twice";
        EXPECT_EQ(rawValue(kind), row.identifier);
        EXPECT_EQ(fromRawValue<ReadAloudEngineKind>(row.identifier), kind);
        EXPECT_EQ(isCloud(kind), row.cloud);
        EXPECT_EQ(row.price.has_value(), row.cloud);
        EXPECT_EQ(row.key.has_value(), row.cloud) << "a cloud engine's key, and only its";
        EXPECT_EQ(row.catalogue.has_value(), row.voice == ReadAloudVoiceChoice::voiceId);
        EXPECT_FALSE(row.voiceSetting.empty());
        if (row.key) {
            for (std::string_view text :
                 {row.key->keychainService, row.key->format.prefix, row.key->page, row.key->linkLabel})
                EXPECT_FALSE(text.empty());
        }
        if (row.catalogue) {
            for (std::string_view text :
                 {row.catalogue->page, row.catalogue->idName, row.catalogue->hint, row.catalogue->linkLabel})
                EXPECT_FALSE(text.empty());
        }
        EXPECT_EQ(displayName(kind), row.name);
        for (std::string_view text :
             {row.name, row.voicesName, row.label, row.cardName, row.cardSymbol, row.cardBadge, row.description})
            EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(allCases<ReadAloudEngineKind>().size(), kReadAloudEngines.size());
}

// What is stored under the engines' names, byte for byte: the identifier, the
// keychain item of the key and the settings key of the voice. No two engines
// share an item or a settings key.
TEST(ReadAloudEngineTable, StoredNamesStayAsTheyAre) {
    using Kind = ReadAloudEngineKind;
    const struct {
        Kind kind;
        std::string_view identifier, keychainService, voiceSetting;
    } pinned[] = {
        {Kind::appleSpeech, "appleSpeech", "", "readAloudVoiceIdentifier"},
        {Kind::kokoro, "kokoro", "", "kokoroVoiceIdentifier"},
        {Kind::openai, "openai", "openai-tts", "openAIVoice"},
        {Kind::cartesia, "cartesia", "cartesia", "cartesiaVoiceId"},
        {Kind::elevenlabs, "elevenlabs", "elevenlabs", "elevenLabsVoiceId"},
    };
    for (const auto& p : pinned) {
        const auto& row = info(p.kind);
        EXPECT_EQ(row.identifier, p.identifier);
        EXPECT_EQ(row.key ? row.key->keychainService : "", p.keychainService) << p.identifier;
        EXPECT_EQ(row.voiceSetting, p.voiceSetting) << p.identifier;
    }
    std::set<std::string_view> services, settings;
    for (const auto& row : kReadAloudEngines) {
        if (row.key) {
            EXPECT_TRUE(services.insert(row.key->keychainService).second) << row.identifier;
        }
        EXPECT_TRUE(settings.insert(row.voiceSetting).second) << row.identifier;
    }
}

}  // namespace
}  // namespace parlowen
