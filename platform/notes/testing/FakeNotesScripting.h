#pragma once

#include "platform/notes/NotesScripting.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform {

// The test double: records every script, answers from a queue (then with
// the default outcome, success at first), and scripts the application checks.
class FakeNotesScripting final : public NotesScripting {
public:
    NotesScriptOutcome run(const NotesScript& script) override;
    std::optional<std::string> applicationLocation() override;
    bool isApplicationRunning() override;
    void launchHidden(std::function<void(std::optional<Error>)> completion) override;

    void answerNext(NotesScriptOutcome outcome);
    void setDefaultOutcome(NotesScriptOutcome outcome);
    void setApplicationLocation(std::optional<std::string> location);
    void setApplicationRunning(bool running);
    // What launches complete with (none: success).
    void setLaunchError(std::optional<Error> error);

    std::vector<NotesScript> scripts() const;
    int launchCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<NotesScript> scripts_;
    std::vector<NotesScriptOutcome> queued_;
    NotesScriptOutcome default_;
    std::optional<std::string> location_;
    bool running_ = false;
    std::optional<Error> launchError_;
    int launches_ = 0;
};

}  // namespace platform
