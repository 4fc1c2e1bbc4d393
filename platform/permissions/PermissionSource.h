#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/runtime/Task.h"

namespace platform {

// One system permission as the platform reports it: a raw status value in the
// platform's own numbering (the application maps it to its states), and a
// request that may show the system's prompt.
//
// Raw values by permission:
//   microphone         0 not determined, 1 restricted, 2 denied, 3 authorised
//   speech recognition 0 not determined, 1 denied, 2 restricted, 3 authorised
//   accessibility      1 trusted, 0 not trusted
//   input monitoring   0 granted, 1 denied, 2 unknown (not decided)
class PermissionSource {
public:
    virtual ~PermissionSource() = default;
    virtual std::int64_t rawStatus() = 0;
    // What keeps the permission from being granted on this desktop however
    // the user answers, in the platform's own numbering; 0 when nothing does.
    //   input monitoring   1 no GlobalShortcuts portal, 2 the desktop's
    //                      shortcut service refused or does not answer
    virtual std::int64_t rawObstacle() { return 0; }
    // Asks the system; completes when the system's request call has answered
    // (which for some permissions is at once, before the user decides).
    virtual Task<void> request() = 0;
};

}  // namespace platform
