#pragma once

// A client's link to a Wayland compositor's data-control protocol: the
// display, its first seat and the protocol's manager, and the seat's device
// once its owner has made it. The pasteboard is one such client; tests play
// other programs on the clipboard with another.

#include <cstdint>
#include <string>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;

namespace platform {

struct DataControlLink {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;  // made by the owner, ended here
    std::uint32_t version = 0;  // of the manager as bound

    DataControlLink() = default;
    ~DataControlLink();
    DataControlLink(const DataControlLink&) = delete;
    DataControlLink& operator=(const DataControlLink&) = delete;

    // Connects to the display `env` names (WAYLAND_DISPLAY, a name in
    // XDG_RUNTIME_DIR or a path) and binds the first seat and the manager,
    // at `maxVersion` or the compositor's highest below it. Fails, saying
    // why, where there is no display, no data-control or no seat.
    Status open(const Environment& env, std::uint32_t maxVersion);

    // Why the connection failed, in words.
    std::string describeError() const;
};

// The pasteboard's failures: case name and description.
Error dataControlFailure(std::string caseName, const std::string& what);

}  // namespace platform
