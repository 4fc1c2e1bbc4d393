/*
 * Serves a test-set device list and default UIDs under one mutex, counts every devices() call, and
 * relays each announced change through a Signal to every subscribed handler.
 */
#include "platform/audio/testing/FakeAudioHardware.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioError.h"

namespace platform {

Result<std::vector<AudioDeviceRecord>> FakeAudioHardware::devices() {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed reads also show in deviceReads().
    ++reads_;
    if (failing_) return fail(toError(AudioError::server, "device list unreadable"));
    return devices_;
}

std::optional<std::string> FakeAudioHardware::defaultDeviceUID(AudioScope scope) {
    std::lock_guard lock(mutex_);
    // Any scope other than input reads the output default.
    return scope == AudioScope::input ? defaultInput_ : defaultOutput_;
}

Subscription FakeAudioHardware::onChange(std::function<void()> handler) {
    // The Signal's int payload is dropped; handlers take no arguments.
    return changes_.subscribe([h = std::move(handler)](const int&) { h(); });
}

void FakeAudioHardware::setDevices(std::vector<AudioDeviceRecord> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void FakeAudioHardware::setDefault(AudioScope scope, std::optional<std::string> uid) {
    std::lock_guard lock(mutex_);
    (scope == AudioScope::input ? defaultInput_ : defaultOutput_) = std::move(uid);
}

void FakeAudioHardware::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

int FakeAudioHardware::deviceReads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace platform
