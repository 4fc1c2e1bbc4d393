#pragma once

// For tests: the four permissions as scripted sources, in the numbering each
// platform call uses, ready to stand behind a real `PermissionsManager`.
// Nothing granted at first: microphone and speech not determined,
// accessibility off, input monitoring not determined.

#include "Parlowen/services/PermissionsManager.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/permissions/testing/FakePermissionSource.h"

namespace parlowen::permissionstest {

// The raw status that reads as `state` for `kind` (9 where none does).
inline std::int64_t rawStatus(PermissionKind kind, PermissionState state) {
    using K = PermissionKind;
    using S = PermissionState;
    switch (kind) {
        case K::microphone: return state == S::granted ? 3 : state == S::denied ? 2 : state == S::notDetermined ? 0 : 9;
        case K::speech: return state == S::granted ? 3 : state == S::denied ? 1 : state == S::notDetermined ? 0 : 9;
        case K::accessibility: return state == S::granted ? 1 : 0;
        case K::inputMonitoring:
            return state == S::granted ? 0 : state == S::denied ? 1 : state == S::notDetermined ? 2 : 9;
    }
    return 9;
}

struct FakePermissionSources {
    platform::FakePermissionSource mic{0}, speech{0}, ax{0}, input{2};

    PermissionSources sources() { return PermissionSources{mic, speech, ax, input}; }
    platform::FakePermissionSource& source(PermissionKind kind) {
        switch (kind) {
            case PermissionKind::microphone: return mic;
            case PermissionKind::speech: return speech;
            case PermissionKind::accessibility: return ax;
            case PermissionKind::inputMonitoring: break;
        }
        return input;
    }
    // Sets the system's answer; the manager's map changes at its next read.
    void setState(PermissionKind kind, PermissionState state) { source(kind).setRawStatus(rawStatus(kind, state)); }
    int requests() const { return mic.requestCount() + speech.requestCount() + ax.requestCount() + input.requestCount(); }
};

}  // namespace parlowen::permissionstest
