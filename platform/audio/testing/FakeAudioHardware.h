#pragma once

#include "platform/audio/AudioHardware.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/runtime/Error.h"
#include "platform/runtime/Observable.h"

namespace platform {

// The test double: devices and defaults a test sets, reads that can fail,
// and changes the test announces.
class FakeAudioHardware : public AudioHardware {
public:
    Result<std::vector<AudioDeviceRecord>> devices() override;
    std::optional<std::string> defaultDeviceUID(AudioScope scope) override;
    Subscription onChange(std::function<void()> handler) override;

    void setDevices(std::vector<AudioDeviceRecord> devices);
    void setDefault(AudioScope scope, std::optional<std::string> uid);
    // While set, devices() fails.
    void setFailing(bool failing);
    // Runs the change handlers on the calling thread.
    void announceChange() const { changes_.send(0); }
    int deviceReads() const;

private:
    mutable std::mutex mutex_;
    std::vector<AudioDeviceRecord> devices_;
    std::optional<std::string> defaultInput_, defaultOutput_;
    bool failing_ = false;
    int reads_ = 0;
    Signal<int> changes_;
};

}  // namespace platform
