#pragma once

// Another program on a Wayland desktop that watches the clipboard through
// the compositor's data-control protocol, as clipboard managers do, and may
// answer a new selection with a copy of its own, or read its text. It
// answers on its own thread the moment the compositor tells it, as such a
// program would, and hands its copies out to any program that pastes them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform {

class ClipboardWatcher {
public:
    // Given the mime types another program's new selection offers (none for
    // an empty clipboard), the text to copy in answer, or none.
    using Answer = std::function<std::optional<std::string>(const std::vector<std::string>& mimes)>;

    // Connects to the Wayland display `env` names; fails where it cannot
    // connect or the compositor has no data-control. Each other program's
    // selection that offers text is read `readAfter` after the compositor
    // told of it, each time, until the next selection comes: a manager that
    // keeps every clipboard reads a new one more than once (CopyQ about 60,
    // 220 and 570 ms on).
    static Result<std::unique_ptr<ClipboardWatcher>> start(const Environment& env, Answer answer,
                                                           std::vector<std::chrono::milliseconds> readAfter = {});
    ~ClipboardWatcher();
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    // Other programs' selections it has been told of, those that offered
    // nothing, and the copies it made in answer.
    int selections() const;
    int emptySelections() const;
    int copies() const;
    // The reads of another program's text it has made to the end.
    int reads() const;

    struct State;

private:
    explicit ClipboardWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform
