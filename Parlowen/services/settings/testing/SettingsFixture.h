#pragma once

// Shared fixture of the settings tests: an in-memory defaults store, the
// history's clearing hook, and injectable system names and model availability.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"

namespace settingstest {

inline platform::Bytes jsonData(std::string_view text) { return platform::toBytes(text); }

// The stored JSON text of a data value; "<absent>" or "<type>" otherwise.
inline std::string storedJson(const platform::UserDefaults& defaults, const std::string& key) {
    auto value = defaults.object(key);
    if (!value) return "<absent>";
    if (auto data = value->get<platform::Bytes>()) return platform::toString(*data);
    return "<" + std::string(platform::defaultsTypeName(value->type())) + ">";
}

class StoreTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::FixedClock clock;
    // What clearing the dictation history does (a test that keeps one sets it).
    std::function<void()> clearHistory;
    platform::FakeUserDefaults defaults;
    bool modelAvailable = false;
    std::string fullName;
    std::optional<std::string> computerName;

    parlowen::PreferencesStore::Dependencies deps() {
        parlowen::PreferencesStore::Dependencies d;
        d.clearDictationHistory = [this] {
            if (clearHistory) clearHistory();
        };
        d.isOnDeviceModelAvailable = [this] { return modelAvailable; };
        d.fullUserName = [this] { return fullName; };
        d.computerName = [this] { return computerName; };
        return d;
    }

    std::unique_ptr<parlowen::PreferencesStore> open(platform::UserDefaults& store) {
        return std::make_unique<parlowen::PreferencesStore>(store, deps());
    }
    std::unique_ptr<parlowen::PreferencesStore> open() { return open(defaults); }
};

}  // namespace settingstest
