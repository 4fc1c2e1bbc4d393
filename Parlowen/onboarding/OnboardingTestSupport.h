#pragma once

// The onboarding tests' common parts: a real permissions manager over
// scripted sources, settings in memory, a dictation component that does
// nothing and the manual main executor.

#include <gtest/gtest.h>

#include "Parlowen/onboarding/OnboardingState.h"
#include "Parlowen/shell/AppCoordinator.h"
#include "Parlowen/shell/settings/PreferencesStore.h"
#include "platform/defaults/InMemoryUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/ManualExecutor.h"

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

class OnboardingFixture : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    // Nothing granted: microphone and speech not determined, accessibility off, input monitoring not determined.
    platform::ScriptedPermissionSource mic{0}, speech{0}, ax{0}, input{2};
    PermissionsManager permissions{PermissionSources{mic, speech, ax, input}, main};
    platform::InMemoryUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    IdleDictation dictation;

    // The platform's raw status that means granted for `kind`.
    static std::int64_t grantedRaw(PermissionKind kind) {
        switch (kind) {
            case PermissionKind::microphone:
            case PermissionKind::speech: return 3;
            case PermissionKind::accessibility: return 1;
            case PermissionKind::inputMonitoring: return 0;
        }
        return 0;
    }
    platform::ScriptedPermissionSource& source(PermissionKind kind) {
        switch (kind) {
            case PermissionKind::microphone: return mic;
            case PermissionKind::speech: return speech;
            case PermissionKind::accessibility: return ax;
            case PermissionKind::inputMonitoring: break;
        }
        return input;
    }
    // Grants `kinds` at the source and publishes a fresh read (one delivery).
    void grant(std::initializer_list<PermissionKind> kinds) {
        for (auto kind : kinds) source(kind).setRawStatus(grantedRaw(kind));
        permissions.refresh();
    }
    void grantAll() {
        grant({PermissionKind::microphone, PermissionKind::speech, PermissionKind::accessibility,
               PermissionKind::inputMonitoring});
    }
};

}  // namespace parlowen::onboardingtest
