#pragma once

#include "platform/keyevents/KeyEventSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform {

// The test double: tests push synthetic events (delivered at once on the
// pushing thread, as the real source would on its own) and read back each
// verdict and the swallowed set.
class FakeKeyEventSource : public KeyEventSource {
public:
    Status open(Handler handler) override;
    void close() override;
    bool isOpen() const override;
    void setEnabled(bool enabled) override;
    void setSwallowed(std::vector<KeyChord> chords) override;
    bool canOpen() override;
    bool desktopOwnsBindings() const override;
    void setBindings(std::vector<KeyBinding> bindings) override;
    std::vector<DesktopTrigger> desktopTriggers() const override;
    void setOnDesktopTriggersChanged(std::function<void()> f) override;
    KeySourceProblem problem() override;
    void retry() override;
    void setOnProblemChanged(std::function<void()> f) override;

    // Plays a source whose bindings the desktop owns.
    void setDesktopOwnsBindings(bool owns);
    // The desktop reports its triggers (the callback runs on this thread).
    void reportDesktopTriggers(std::vector<DesktopTrigger> triggers);
    std::vector<KeyBinding> bindings() const;
    int bindingCount() const;  // setBindings calls

    // The source's problem changes by itself (none: as canOpen() says);
    // the callback runs on this thread.
    void reportProblem(std::optional<KeySourceProblem> problem);
    int retryCount() const;  // retry() calls

    // Makes the next opens fail (or succeed again).
    void failOpen(bool fail);
    // Delivers `event`; the verdict, or pass when closed or disabled.
    KeyEventVerdict push(const KeyEvent& event);
    KeyEventVerdict pushKeyDown(std::uint16_t keyCode, std::uint64_t flags, bool autorepeat = false) {
        return push({KeyEventType::keyDown, keyCode, flags, autorepeat});
    }
    KeyEventVerdict pushFlags(std::uint64_t flags, std::uint16_t keyCode = 0) {
        return push({KeyEventType::flagsChanged, keyCode, flags, false});
    }

    struct Decision {
        KeyEvent event;
        KeyEventVerdict verdict;
    };
    std::vector<Decision> decisions() const;
    std::vector<KeyChord> swallowed() const;
    bool enabled() const;
    int openCount() const;
    int enableCount() const;  // setEnabled(true) calls

private:
    mutable std::mutex mutex_;
    Handler handler_;
    bool open_ = false;
    bool enabled_ = true;
    bool failOpen_ = false;
    int opens_ = 0;
    int enables_ = 0;
    std::vector<KeyChord> swallowed_;
    std::vector<Decision> decisions_;
    bool desktopOwns_ = false;
    std::vector<KeyBinding> bindings_;
    int bindingCalls_ = 0;
    std::vector<DesktopTrigger> triggers_;
    std::function<void()> onTriggers_;
    std::optional<KeySourceProblem> problem_;
    std::function<void()> onProblem_;
    int retries_ = 0;
};

}  // namespace platform
