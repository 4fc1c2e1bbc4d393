/*
 * Fakes an audio input engine whose format, devices and start failures a test sets, and which
 * hands test buffers to the installed tap on the caller's thread or a worker. mutex_ guards all
 * state, while tapMutex_ is held around each tap call so installTap, removeTap and stop wait for a
 * delivery in flight. Buffers reach the tap only between a successful start() and stop() while a
 * tap is installed.
 */
#include "platform/audio/AudioInputEngine.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"

namespace platform {

FakeAudioInputEngine::FakeAudioInputEngine(PcmFormat format) : defaultFormat_(format) {}

FakeAudioInputEngine::~FakeAudioInputEngine() { joinWorker(); }

PcmFormat FakeAudioInputEngine::inputFormat() {
    std::lock_guard lock(mutex_);
    // current_ is only set to a device in devices_, and nothing here removes devices, so at()
    // finds it.
    if (current_) return devices_.at(*current_);
    return defaultFormat_;
}

int FakeAudioInputEngine::setCurrentDevice(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    // An unknown device leaves the current device unchanged.
    if (!devices_.contains(device)) return kUnknownDeviceStatus;
    current_ = device;
    return 0;
}

void FakeAudioInputEngine::installTap(std::uint32_t bufferFrames, PcmFormat format, TapBlock block) {
    // Each method that touches the tap takes tapMutex_ before mutex_, the same order deliver uses,
    // so the two locks are never taken in opposite orders.
    std::lock_guard tapLock(tapMutex_);
    std::lock_guard lock(mutex_);
    tap_ = std::move(block);
    tapFrames_ = bufferFrames;
    tapFormat_ = format;
    ++taps_;
}

void FakeAudioInputEngine::removeTap() {
    std::lock_guard tapLock(tapMutex_);
    std::lock_guard lock(mutex_);
    tap_ = nullptr;
    tapFrames_ = 0;
    tapFormat_.reset();
}

Status FakeAudioInputEngine::start() {
    std::lock_guard lock(mutex_);
    // Starting while running succeeds without consulting startError_ or counting a start.
    if (running_) return ok();
    if (startError_) return fail(*startError_);
    running_ = true;
    ++starts_;
    return ok();
}

void FakeAudioInputEngine::stop() {
    // Taking tapMutex_ makes stop wait until a delivery running on the worker has returned.
    std::lock_guard tapLock(tapMutex_);
    std::lock_guard lock(mutex_);
    // Stopping while stopped is not counted.
    if (!running_) return;
    running_ = false;
    ++stops_;
}

bool FakeAudioInputEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void FakeAudioInputEngine::addDevice(AudioDeviceID id, PcmFormat format) {
    std::lock_guard lock(mutex_);
    devices_[id] = format;
}

void FakeAudioInputEngine::setDefaultFormat(PcmFormat format) {
    std::lock_guard lock(mutex_);
    defaultFormat_ = format;
}

void FakeAudioInputEngine::failStartWith(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    startError_ = std::move(error);
}

bool FakeAudioInputEngine::deliver(const PcmBuffer& buffer) {
    std::lock_guard tapLock(tapMutex_);
    {
        std::lock_guard lock(mutex_);
        // mutex_ is released before the tap runs so the tap can call the getters; tapMutex_ is
        // recursive, so the delivering thread can take it again.
        if (!running_ || !tap_) return false;
    }
    // tap_ cannot change while tapMutex_ is held.
    tap_(buffer);
    return true;
}

void FakeAudioInputEngine::pushFromWorker(std::vector<PcmBuffer> buffers) {
    // Joining first leaves at most one worker, which the destructor also joins since the thread
    // uses this.
    joinWorker();
    worker_ = std::thread([this, buffers = std::move(buffers)] {
        // A buffer arriving while stopped or untapped is dropped and the rest are still delivered.
        for (const auto& b : buffers) deliver(b);
    });
}

void FakeAudioInputEngine::joinWorker() {
    if (worker_.joinable()) worker_.join();
}

std::optional<AudioDeviceID> FakeAudioInputEngine::currentDevice() const {
    std::lock_guard lock(mutex_);
    return current_;
}
std::uint32_t FakeAudioInputEngine::tapBufferFrames() const {
    std::lock_guard lock(mutex_);
    return tapFrames_;
}
std::optional<PcmFormat> FakeAudioInputEngine::tapFormat() const {
    std::lock_guard lock(mutex_);
    return tapFormat_;
}
bool FakeAudioInputEngine::hasTap() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(tap_);
}
int FakeAudioInputEngine::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}
int FakeAudioInputEngine::stopCount() const {
    std::lock_guard lock(mutex_);
    return stops_;
}
int FakeAudioInputEngine::tapInstallCount() const {
    std::lock_guard lock(mutex_);
    return taps_;
}

}  // namespace platform
