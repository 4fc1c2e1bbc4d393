#include "platform/keyevents/KeyEventSource.h"
#include "platform/keyevents/testing/FakeKeyEventSource.h"

namespace platform {

Status FakeKeyEventSource::open(Handler handler) {
    std::lock_guard lock(mutex_);
    if (failOpen_) return fail(Error::make("keyevents", 1, "cannotOpen", "the key event source cannot be opened"));
    handler_ = std::move(handler);
    open_ = true;
    enabled_ = true;
    ++opens_;
    return ok();
}

void FakeKeyEventSource::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    handler_ = nullptr;
}

bool FakeKeyEventSource::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void FakeKeyEventSource::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    if (enabled) ++enables_;
}

void FakeKeyEventSource::setSwallowed(std::vector<KeyChord> chords) {
    std::lock_guard lock(mutex_);
    swallowed_ = std::move(chords);
}

bool FakeKeyEventSource::canOpen() {
    std::lock_guard lock(mutex_);
    return !failOpen_;
}

void FakeKeyEventSource::failOpen(bool fail) {
    std::lock_guard lock(mutex_);
    failOpen_ = fail;
}

KeyEventVerdict FakeKeyEventSource::push(const KeyEvent& event) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Disable notices reach a disabled source too: they are how it says so.
        bool notice = event.type == KeyEventType::disabledByTimeout || event.type == KeyEventType::disabledByUserInput;
        if (!open_ || (!enabled_ && !notice)) return KeyEventVerdict::pass;
        handler = handler_;
    }
    // The handler runs unlocked, as it would on the real source's thread.
    KeyEventVerdict verdict = handler ? handler(event) : KeyEventVerdict::pass;
    std::lock_guard lock(mutex_);
    decisions_.push_back({event, verdict});
    return verdict;
}

std::vector<FakeKeyEventSource::Decision> FakeKeyEventSource::decisions() const {
    std::lock_guard lock(mutex_);
    return decisions_;
}
std::vector<KeyChord> FakeKeyEventSource::swallowed() const {
    std::lock_guard lock(mutex_);
    return swallowed_;
}
bool FakeKeyEventSource::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}
int FakeKeyEventSource::openCount() const {
    std::lock_guard lock(mutex_);
    return opens_;
}
int FakeKeyEventSource::enableCount() const {
    std::lock_guard lock(mutex_);
    return enables_;
}

bool FakeKeyEventSource::desktopOwnsBindings() const {
    std::lock_guard lock(mutex_);
    return desktopOwns_;
}

void FakeKeyEventSource::setBindings(std::vector<KeyBinding> bindings) {
    std::lock_guard lock(mutex_);
    bindings_ = std::move(bindings);
    ++bindingCalls_;
}

std::vector<DesktopTrigger> FakeKeyEventSource::desktopTriggers() const {
    std::lock_guard lock(mutex_);
    return triggers_;
}

void FakeKeyEventSource::setOnDesktopTriggersChanged(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    onTriggers_ = std::move(f);
}

void FakeKeyEventSource::setDesktopOwnsBindings(bool owns) {
    std::lock_guard lock(mutex_);
    desktopOwns_ = owns;
}

void FakeKeyEventSource::reportDesktopTriggers(std::vector<DesktopTrigger> triggers) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        triggers_ = std::move(triggers);
        notify = onTriggers_;
    }
    if (notify) notify();
}

std::vector<KeyBinding> FakeKeyEventSource::bindings() const {
    std::lock_guard lock(mutex_);
    return bindings_;
}

int FakeKeyEventSource::bindingCount() const {
    std::lock_guard lock(mutex_);
    return bindingCalls_;
}

KeySourceProblem FakeKeyEventSource::problem() {
    {
        std::lock_guard lock(mutex_);
        if (problem_) return *problem_;
    }
    return KeyEventSource::problem();
}

void FakeKeyEventSource::retry() {
    std::lock_guard lock(mutex_);
    ++retries_;
}

void FakeKeyEventSource::setOnProblemChanged(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    onProblem_ = std::move(f);
}

void FakeKeyEventSource::reportProblem(std::optional<KeySourceProblem> problem) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        problem_ = problem;
        notify = onProblem_;
    }
    if (notify) notify();
}

int FakeKeyEventSource::retryCount() const {
    std::lock_guard lock(mutex_);
    return retries_;
}

}  // namespace platform
