#pragma once

// Starting the suite's stand-in for a Chromium-class program's field
// (ChromiumClassField.cpp), which e2e_test's roads share.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "e2e/Session.h"

namespace e2e {

// Starts the field that reads the clipboard `readAfter` ms after its paste
// key, or "never", each read written to `reads`; returns once its window
// shows, which `window` then names.
inline ::testing::AssertionResult startChromiumClassField(const Session& session, const char* readAfter,
                                                          const std::filesystem::path& reads,
                                                          std::optional<testsupport::Process>& field,
                                                          std::uint64_t& window) {
    auto process = session.spawn({PARLOWEN_E2E_CHROMIUM_CLASS_FIELD, readAfter, reads.string()},
                                 "chromium-class-field");
    if (!process) return ::testing::AssertionFailure() << process.error().description;
    field.emplace(std::move(*process));
    if (!testsupport::waitUntil(
            [&] {
                const auto windows = session.x().windowsOf(field->pid());
                if (!windows.empty()) window = windows.back().id;
                return window != 0;
            },
            30s))
        return ::testing::AssertionFailure() << "the field's window did not appear\n" << field->output();
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
