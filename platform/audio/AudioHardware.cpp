/*
 * Maps a sound server's bus and form-factor strings to a transport, checked in order, so a
 * bluetooth or usb bus wins even over an internal form factor.
 */
#include "platform/audio/AudioHardware.h"

#include "platform/audio/AudioError.h"

namespace platform {

AudioTransport transportFromProperties(std::string_view bus, std::string_view formFactor) {
    if (bus == "bluetooth") return AudioTransport::bluetooth;
    if (bus == "usb") return AudioTransport::usb;
    if (formFactor == "internal" || bus == "pci" || bus == "platform" || bus == "isa")
        return AudioTransport::builtIn;
    return AudioTransport::other;
}

}  // namespace platform
