/*
 * Gives every preferences view test one base fixture. Members are built in declaration order, so
 * the log capture, the main executor and the inherited permission sources exist before the
 * PermissionsManager that takes them, and the fake defaults exist before the PreferencesStore
 * built on them. Tests then drive the views with pressKey, read labels with textOf and call settle
 * between steps.
 */
#pragma once

// The preferences views' tests' common parts: scripted permission sources
// behind a real permissions manager, a scripted workspace, a settings store
// in memory and a manual main executor.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

#include "Parlowen/services/PermissionsManager.h"
#include "Parlowen/services/testing/PermissionsFixture.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/Finders.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen::preferencestest {

inline const std::filesystem::path kShots = PARLOWEN_SCREENSHOT_DIR;

// The press and the release go straight to the widget through sendEvent, which delivers
// synchronously, so handlers for either event run before the call returns and no event loop is
// needed.
inline void pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &release);
}

inline std::string textOf(const QObject* root, std::string_view path) {
    auto* label = platform::ui::findNamed<QLabel>(root, path);
    return label ? label->text().toStdString() : "<none>";
}

class PreferencesViewTest : public ::testing::Test, protected permissionstest::FakePermissionSources {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    PermissionsManager permissions{sources(), main};
    platform::FakeWorkspace workspace;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};

    // Runs main-thread work and Qt's deferred deletions.
    void settle() {
        // Executor work runs first, because it can queue Qt events and deletions that the next two
        // steps then flush.
        main.runUntilIdle();
        platform::ui::testing::settle();
        // A plain sendPostedEvents does not deliver deferred deletions, so they are flushed here
        // by their own event type.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

}  // namespace parlowen::preferencestest
