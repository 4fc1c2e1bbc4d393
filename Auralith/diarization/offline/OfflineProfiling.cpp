/*
 * Sends each profiling line to standard error or, while a ScopedProfilingCapture lives, into that
 * capture's shared state. A process-wide slot guarded by its own mutex holds the current capture.
 * Writers copy the shared pointer under that lock and then lock the state itself, so a capture
 * ended mid-write still keeps its state alive for that write. An injected failure makes later
 * writes log a warning instead of recording text.
 */
#include "Auralith/diarization/offline/OfflineProfiling.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace auralith {

struct ScopedProfilingCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
    std::optional<platform::Error> failure;
};

namespace {

std::mutex& destinationMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<ScopedProfilingCapture::State>& capture() {
    static std::shared_ptr<ScopedProfilingCapture::State> current;
    return current;
}

platform::Status writeToStandardError(std::string_view text) {
    // A nonzero result is treated as an errno value and reported as a POSIX-domain error with its
    // strerror text.
    if (const int error = platform::writeAllToDescriptor(STDERR_FILENO, text); error != 0)
        return platform::fail(platform::Error::make("NSPOSIXErrorDomain", error, "posix", std::strerror(error)));
    return platform::ok();
}

}  // namespace

void writeProfilingLine(std::string_view message, const AppLogger& failureLogger) {
    std::string text = "[Profiling] ";
    text.append(message);
    text.push_back('\n');
    std::shared_ptr<ScopedProfilingCapture::State> state;
    {
        std::lock_guard lock(destinationMutex());
        state = capture();
    }
    platform::Status written;
    if (state) {
        std::lock_guard lock(state->mutex);
        // The stored failure is copied, so each later write fails with the same error.
        if (state->failure)
            written = platform::fail(*state->failure);
        else
            state->texts.push_back(text);
    } else {
        written = writeToStandardError(text);
    }
    if (!written) failureLogger.warning("Failed to write profiling log: " + written.error().description);
}

ScopedProfilingCapture::ScopedProfilingCapture() : state_(std::make_shared<State>()) {
    std::lock_guard lock(destinationMutex());
    capture() = state_;
}

ScopedProfilingCapture::~ScopedProfilingCapture() {
    std::lock_guard lock(destinationMutex());
    capture().reset();
}

std::vector<std::string> ScopedProfilingCapture::texts() const {
    std::lock_guard lock(state_->mutex);
    return state_->texts;
}

void ScopedProfilingCapture::failWrites(platform::Error error) {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(error);
}

}  // namespace auralith
