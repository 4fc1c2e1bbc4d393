#include "platform/keystrokes/KeystrokePoster.h"

namespace platform {

std::string_view chordName(SyntheticChord chord) {
    switch (chord) {
        case SyntheticChord::copy: return "copy";
        case SyntheticChord::paste: return "paste";
        case SyntheticChord::terminalCopy: return "terminal copy";
        case SyntheticChord::terminalPaste: return "terminal paste";
        case SyntheticChord::primaryPaste: return "primary paste";
        case SyntheticChord::clipboardShiftInsert: return "Shift+Insert paste";
        case SyntheticChord::pasteKey: return "Paste key";
    }
    return "unknown";
}

Error keystrokeError(KeystrokeErrorCode code, std::string description) {
    const char* name = code == KeystrokeErrorCode::noEventSource      ? "noEventSource"
                       : code == KeystrokeErrorCode::cannotBuildEvent ? "cannotBuildEvent"
                                                                      : "modifiersHeld";
    return Error::make(kKeystrokeErrorDomain, static_cast<int>(code), name, std::move(description));
}

}  // namespace platform

namespace platform {

ChordDelivery::State ChordDelivery::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<Error> ChordDelivery::failure() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool ChordDelivery::abandon() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return state_ == State::abandoned;
    state_ = State::abandoned;
    return true;
}

bool ChordDelivery::claimOwnKey() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    state_ = State::sent;
    return true;
}

void ChordDelivery::fail(Error error) {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return;
    state_ = State::failed;
    error_ = std::move(error);
}

Task<bool> ownKeySent(std::shared_ptr<ChordDelivery> delivery, Duration bound) {
    // Short looks: the target's read is timed from the moment seen here.
    constexpr auto kLook = std::chrono::milliseconds(5);
    Executor& executor = co_await currentExecutor();
    const auto start = executor.now();
    for (;;) {
        switch (delivery->state()) {
            case ChordDelivery::State::sent: co_return true;
            case ChordDelivery::State::failed:
            case ChordDelivery::State::abandoned: co_return false;
            case ChordDelivery::State::waiting: break;
        }
        if (executor.now() - start >= bound) {
            // Not out by now: it never goes out, so no late key pastes
            // after the caller has put the words elsewhere.
            if (delivery->abandon()) co_return false;
            co_return delivery->state() == ChordDelivery::State::sent;
        }
        co_await sleepThroughStop(kLook);
    }
}

}  // namespace platform
