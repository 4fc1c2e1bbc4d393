#include "Parlowen/readaloud/ReadAloudEngines.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace parlowen {
namespace {

// What makes each engine: every kind can be made; a cloud engine also has
// its key, its service's host and the variable that moves it, its warm-up
// and its key test, and an on-device engine has none of them.
TEST(ReadAloudEngineRows, EveryKindIsMadeAndEveryCloudEngineHasItsServiceParts) {
    for (auto kind : allCases<ReadAloudEngineKind>()) {
        const auto& row = engineRow(kind);
        SCOPED_TRACE(std::string(rawValue(kind)));
        EXPECT_EQ(row.kind, kind);
        EXPECT_NE(row.make, nullptr);
        const bool cloud = isCloud(kind);
        EXPECT_EQ(row.key.has_value(), cloud);
        EXPECT_EQ(row.defaultHost != nullptr, cloud);
        EXPECT_EQ(row.hostVariable != nullptr, cloud);
        EXPECT_EQ(row.warmUp != nullptr, cloud);
        EXPECT_EQ(row.testConnection != nullptr, cloud);
    }
}

TEST(ReadAloudEngineRows, HostsComeFromTheirVariablesElseTheDefaults) {
    using Kind = ReadAloudEngineKind;
    const std::map<Kind, std::string> defaults{{Kind::openai, "https://api.openai.com"},
                                               {Kind::cartesia, "https://api.cartesia.ai"},
                                               {Kind::elevenlabs, "https://api.elevenlabs.io"}};
    EXPECT_EQ(readAloudHosts(platform::Environment()), defaults);

    struct Case {
        const char* variable;
        Kind kind;
    } cases[] = {{"PARLOWEN_OPENAI_BASE_URL", Kind::openai},
                 {"PARLOWEN_CARTESIA_BASE_URL", Kind::cartesia},
                 {"PARLOWEN_ELEVENLABS_BASE_URL", Kind::elevenlabs}};
    for (const auto& c : cases) {
        auto expected = defaults;
        expected[c.kind] = "http://127.0.0.1:8080";
        EXPECT_EQ(readAloudHosts(platform::Environment().with(c.variable, "http://127.0.0.1:8080")), expected)
            << c.variable;
    }
}

}  // namespace
}  // namespace parlowen
