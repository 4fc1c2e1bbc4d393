// The start most dictation roads share: a private desktop, the program past
// its first run and ready, and the sentence said as speech it will hear.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "e2e/Audio.h"
#include "e2e/Session.h"

namespace e2e {

template <class Base = ::testing::Test>
class DictationRoad : public Base {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
        ASSERT_TRUE(writeSpeech(kSentence, speech));
        ASSERT_TRUE(launchReady(session, program));
    }
    void TearDown() override { endRoad(session, program, this->HasFailure()); }

    Session session;
    std::optional<Program> program;
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
};

}  // namespace e2e
