#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/runtime/Error.h"

namespace platform {

// An audio input: a current device, a tap that receives fixed-size buffers on
// the audio thread, and start/stop. One object per owner; the calls other
// than the tap come from one thread (the owner's).
//
// The tap runs on the audio thread. After removeTap() or stop() returns, the
// old tap is not running and is never called again, so a tap may refer to
// its owner without holding it alive.
class AudioInputEngine {
public:
    using TapBlock = std::function<void(const PcmBuffer&)>;

    virtual ~AudioInputEngine() = default;

    // The format buffers arrive in from the current device (planar float32 at
    // the device's rate and channel count); a rate of 0 when no input device
    // is usable.
    virtual PcmFormat inputFormat() = 0;
    // Makes `device` the current input device; 0 on success, else the
    // backend's status code (the device then stays what it was).
    virtual int setCurrentDevice(AudioDeviceID device) = 0;
    // Replaces the tap: `block` receives buffers of exactly `bufferFrames`
    // frames in `format` (which should be inputFormat()).
    virtual void installTap(std::uint32_t bufferFrames, PcmFormat format, TapBlock block) = 0;
    virtual void removeTap() = 0;
    // Starts capturing (nothing when running already).
    virtual Status start() = 0;
    // Stops capturing (nothing when stopped).
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

}  // namespace platform
