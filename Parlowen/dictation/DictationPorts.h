#pragma once

// What the dictation coordinator drives besides the engines: the
// live-transcript panel and the text inserter. The application passes the
// real ones (LivePartialHUD, TextInserter); tests pass recording fakes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Parlowen/model/PasteFailure.h"

namespace parlowen {

struct FocusSnapshot;

// The live-transcript panel: what a session shows on it, and the two actions
// on it that the application coordinator answers. Main thread only.
class DictationHUD {
public:
    virtual ~DictationHUD() = default;
    // A recording starts, on the named engine.
    virtual void show(std::string engineName) = 0;
    // The latest partial transcript (voice commands already applied).
    virtual void updatePartial(std::string partial) = 0;
    // One input level, 0 to 1.
    virtual void pushAmplitude(float level) = 0;
    // The frontmost application keeps partial results from arriving.
    virtual void showThrottleNotice(std::string_view appName) = 0;
    // The recogniser is loading its model (the words wait for it), or has it now.
    virtual void showModelLoading(bool loading) = 0;
    // Whole seconds left before the session ends by itself; none clears it.
    virtual void setSessionRemainingSeconds(std::optional<int> seconds) = 0;
    // The session ended; harmless when hidden.
    virtual void hide() = 0;
    // The user picked a microphone (none: the system default), or cancelled.
    virtual void setOnSelectInputDevice(std::function<void(std::optional<std::string>)> f) = 0;
    virtual void setOnCancel(std::function<void()> f) = 0;
};

// Where the finished text of a session goes. Main thread only.
class DictationTextInsertion {
public:
    virtual ~DictationTextInsertion() = default;
    // Returns at once; the insertion runs later.
    virtual void insert(const std::string& text, std::optional<FocusSnapshot> focus) = 0;
    // The text found no field, or the focus moved away mid-dictation (the
    // text is handed over for the Notepad). Inserters that never reroute ignore them.
    virtual void setOnNoFocusedField(std::function<void(const std::string&)> /*callback*/) {}
    virtual void setOnFocusStolen(std::function<void(const std::string&)> /*callback*/) {}
    // A paste into a field did not count (the text is handed over for the
    // Notepad, with why); unset, such text goes to the no-field callback.
    virtual void setOnPasteFailed(std::function<void(const std::string&, PasteFailure)> /*callback*/) {}
    // The text is known to be in the field: written through accessibility,
    // or a paste the target was seen to read. Never told of a secure field's
    // text, which is not to be spoken or shown.
    virtual void setOnInserted(std::function<void(const std::string&)> /*callback*/) {}
};

}  // namespace parlowen
