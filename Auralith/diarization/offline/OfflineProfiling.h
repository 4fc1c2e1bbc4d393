#pragma once

// The offline stages' "[Profiling] " lines: one line of stage timings each,
// written to standard error whatever the log settings, so that a run from a
// terminal shows where its time went. Tests put a capture in place of
// standard error (ScopedProfilingCapture).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "platform/runtime/Error.h"

namespace auralith {

// Writes "[Profiling] " + message + a line feed in one write. A failed write
// is logged at warning level through `failureLogger` ("Failed to write
// profiling log: " + the error's description) and goes no further.
void writeProfilingLine(std::string_view message, const AppLogger& failureLogger);

// A measured duration in milliseconds, as the timing lines print it.
inline double profilingMilliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Replaces standard error as the destination of profiling lines for its
// lifetime and records what arrives. Not nestable.
class ScopedProfilingCapture {
public:
    ScopedProfilingCapture();
    ~ScopedProfilingCapture();
    ScopedProfilingCapture(const ScopedProfilingCapture&) = delete;
    ScopedProfilingCapture& operator=(const ScopedProfilingCapture&) = delete;

    // Every text written, in order (each ends in a line feed).
    std::vector<std::string> texts() const;
    // Makes every later write fail with `error` (as a full disk or closed descriptor would).
    void failWrites(platform::Error error);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace auralith
