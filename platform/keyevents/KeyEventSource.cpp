/*
 * Maps macOS modifier key codes to the flag bits they contribute, and turns the key source's
 * current problem into the permission's obstacle number.
 */
#include "platform/keyevents/KeyEventSource.h"

namespace platform {

std::uint64_t modifierKeyFlags(std::uint16_t macKeyCode) {
    using namespace KeyEventFlag;
    // For example, key code 0x37 gives command | leftCommand, which is 0x100008.
    switch (macKeyCode) {
        case 0x37: return command | leftCommand;
        case 0x36: return command | rightCommand;
        case 0x3A: return option | leftOption;
        case 0x3D: return option | rightOption;
        case 0x3B: return control | leftControl;
        case 0x3E: return control | rightControl;
        case 0x38: return shift | leftShift;
        case 0x3C: return shift | rightShift;
        default: return 0;
    }
}

std::int64_t InputMonitoringPermissionSource::rawObstacle() {
    switch (source_.problem()) {
        case KeySourceProblem::noShortcutsPortal: return 1;
        case KeySourceProblem::shortcutsRefused: return 2;
        case KeySourceProblem::none:
        // Only the two Wayland problems have an obstacle number. Both none and cannotWatch give 0.
        case KeySourceProblem::cannotWatch: break;
    }
    return 0;
}

}  // namespace platform
