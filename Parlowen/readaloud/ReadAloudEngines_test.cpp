#include "Parlowen/readaloud/ReadAloudEngines.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace parlowen {
namespace {

// What makes each engine: every kind can be made; a cloud engine also has
// its service's host and the variable that moves it, its warm-up and its key
// test, and an on-device engine has none of them.
TEST(ReadAloudEngineRows, EveryKindIsMadeAndEveryCloudEngineHasItsServiceParts) {
    for (auto kind : allCases<ReadAloudEngineKind>()) {
        const auto& row = engineRow(kind);
        SCOPED_TRACE(std::string(rawValue(kind)));
        EXPECT_EQ(row.kind, kind);
        EXPECT_NE(row.make, nullptr);
        const bool cloud = isCloud(kind);
        EXPECT_EQ(row.defaultHost != nullptr, cloud);
        EXPECT_EQ(row.hostVariable != nullptr, cloud);
        EXPECT_EQ(row.warmUp != nullptr, cloud);
        EXPECT_EQ(row.testConnection != nullptr, cloud);
    }
}

// Each cloud engine's variable moves its host and no other; unset, every
// cloud engine has its default. The hosts and variables people and tests
// know stay as they are.
TEST(ReadAloudEngineRows, HostsComeFromTheirVariablesElseTheDefaults) {
    using Kind = ReadAloudEngineKind;
    std::map<Kind, std::string> defaults;
    for (const auto& engine : kReadAloudEngines)
        if (engine.cloud) defaults[engine.kind] = engineRow(engine.kind).defaultHost;
    EXPECT_EQ(readAloudHosts(platform::Environment()), defaults);

    const struct {
        Kind kind;
        const char* variable;
        const char* host;
    } pinned[] = {{Kind::openai, "PARLOWEN_OPENAI_BASE_URL", "https://api.openai.com"},
                  {Kind::cartesia, "PARLOWEN_CARTESIA_BASE_URL", "https://api.cartesia.ai"},
                  {Kind::elevenlabs, "PARLOWEN_ELEVENLABS_BASE_URL", "https://api.elevenlabs.io"}};
    for (const auto& p : pinned) {
        EXPECT_STREQ(engineRow(p.kind).hostVariable, p.variable);
        EXPECT_STREQ(engineRow(p.kind).defaultHost, p.host);
    }

    for (const auto& [kind, host] : defaults) {
        const char* variable = engineRow(kind).hostVariable;
        auto expected = defaults;
        expected[kind] = "http://127.0.0.1:8080";
        EXPECT_EQ(readAloudHosts(platform::Environment().with(variable, "http://127.0.0.1:8080")), expected)
            << variable;
    }
}

}  // namespace
}  // namespace parlowen
