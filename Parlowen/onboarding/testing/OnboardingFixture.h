#pragma once

// The onboarding tests' common parts: a real permissions manager over
// scripted sources, settings in memory, a dictation component that does
// nothing, a scripted workspace, level meters on fake audio engines and the
// manual main executor.

#include <gtest/gtest.h>

#include "Parlowen/model/AppPorts.h"
#include "Parlowen/onboarding/MicMeter.h"
#include "Parlowen/onboarding/OnboardingState.h"
#include "Parlowen/services/testing/PermissionsFixture.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/audio/AudioInputEngine.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/workspace/Workspace.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen::onboardingtest {

struct IdleDictation : DictationMode {
    bool isRecording() const override { return false; }
    bool isPendingFinalize() const override { return false; }
    void bindAudioCallbacks() override {}
    void handleHotkeyPress(Hotkey) override {}
    void handleHotkeyRelease(Hotkey) override {}
    void toggle() override {}
    void finalizeForModeArbitration() override {}
    void cancel() override {}
    void setCallbacks(DictationCallbacks) override {}
    void prewarmMicrophone() override {}
    void prewarmEngine() override {}
};

class OnboardingFixture : public ::testing::Test, protected permissionstest::FakePermissionSources {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    PermissionsManager permissions{sources(), main};
    platform::FakeWorkspace workspace;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    IdleDictation dictation;
    // The level meters' captures: each on a fake engine of its own, the last one made kept here.
    platform::FakeAudioHardware hardware;
    platform::FakeAudioInputEngine* meterEngine = nullptr;
    int metersMade = 0;
    std::optional<platform::Error> meterStartError;

    MicMeter::CaptureFactory meterCaptures() {
        return [this] {
            auto engine = std::make_unique<platform::FakeAudioInputEngine>();
            engine->failStartWith(meterStartError);
            meterEngine = engine.get();
            ++metersMade;
            return std::make_unique<AudioCapture>(std::move(engine), hardware, defaults, main);
        };
    }

    // Grants `kinds` at the source and publishes a fresh read (one delivery).
    void grant(std::initializer_list<PermissionKind> kinds) {
        for (auto kind : kinds) setState(kind, PermissionState::granted);
        permissions.refresh();
    }
    void grantAll() {
        grant({PermissionKind::microphone, PermissionKind::speech, PermissionKind::accessibility,
               PermissionKind::inputMonitoring});
    }
};

}  // namespace parlowen::onboardingtest
