/*
 * Maps the four permission kinds to names, sources and states, and publishes their states through
 * the states observable. Every read goes through sources_.of(kind).rawStatus() and stateFromRaw.
 * refresh and refreshAsync build a full map and assign it once. request asks a source and then
 * updates a single entry through setState. obstacle and firstMissingPermission read the system
 * directly and leave states alone.
 */
#include "Parlowen/services/PermissionsManager.h"

namespace parlowen {

// The names match the enumerators, which permissionKindFromRawValue relies on to parse them back.
std::string rawValue(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "microphone";
        case PermissionKind::speech: return "speech";
        case PermissionKind::accessibility: return "accessibility";
        case PermissionKind::inputMonitoring: return "inputMonitoring";
    }
    // Reached only for a value outside the enumeration.
    return {};
}

std::optional<PermissionKind> permissionKindFromRawValue(const std::string& raw) {
    // Exact comparison: "speech" gives speech, while "Speech" or "" gives nullopt.
    for (auto kind : allPermissionKinds)
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

std::string text(PermissionState state) {
    switch (state) {
        case PermissionState::unknown: return "unknown";
        case PermissionState::granted: return "granted";
        case PermissionState::denied: return "denied";
        case PermissionState::notDetermined: return "notDetermined";
    }
    return {};
}

// Returns the reference held for that kind. A value outside the enumeration falls back to the
// microphone source.
platform::PermissionSource& PermissionSources::of(PermissionKind kind) const {
    switch (kind) {
        case PermissionKind::microphone: return microphone;
        case PermissionKind::speech: return speech;
        case PermissionKind::accessibility: return accessibility;
        case PermissionKind::inputMonitoring: return inputMonitoring;
    }
    return microphone;
}

// Every kind starts unknown until something reads the system.
PermissionsManager::PermissionsManager(PermissionSources sources, platform::Executor& main)
    : states(PermissionStates{{PermissionKind::microphone, PermissionState::unknown},
                              {PermissionKind::speech, PermissionState::unknown},
                              {PermissionKind::accessibility, PermissionState::unknown},
                              {PermissionKind::inputMonitoring, PermissionState::unknown}}),
      sources_(sources),
      main_(main) {}

// Each kind has its own table, so the same raw value can mean different states. For example, 2 is
// denied for microphone and speech but notDetermined for inputMonitoring, and 0 is granted only
// for inputMonitoring.
PermissionState PermissionsManager::stateFromRaw(PermissionKind kind, std::int64_t raw) {
    switch (kind) {
        case PermissionKind::microphone:
            switch (raw) {
                case 0: return PermissionState::notDetermined;
                case 1:  // restricted
                case 2: return PermissionState::denied;
                case 3: return PermissionState::granted;
                // Any value the table does not cover becomes unknown rather than an error.
                default: return PermissionState::unknown;
            }
        case PermissionKind::speech:
            switch (raw) {
                case 0: return PermissionState::notDetermined;
                case 1:
                case 2:  // restricted
                    return PermissionState::denied;
                case 3: return PermissionState::granted;
                default: return PermissionState::unknown;
            }
        case PermissionKind::accessibility:
            // Trust is yes or no; it is never "not determined".
            return raw != 0 ? PermissionState::granted : PermissionState::denied;
        case PermissionKind::inputMonitoring:
            switch (raw) {
                case 0: return PermissionState::granted;
                case 1: return PermissionState::denied;
                case 2: return PermissionState::notDetermined;
                default: return PermissionState::unknown;
            }
    }
    return PermissionState::unknown;
}

PermissionState PermissionsManager::currentState(PermissionKind kind) const {
    return stateFromRaw(kind, sources_.of(kind).rawStatus());
}

PermissionObstacle PermissionsManager::obstacle(PermissionKind kind) const {
    // Only input monitoring can have an obstacle.
    if (kind != PermissionKind::inputMonitoring) return PermissionObstacle::none;
    switch (sources_.inputMonitoring.rawObstacle()) {
        case 1: return PermissionObstacle::noGlobalShortcutsPortal;
        case 2: return PermissionObstacle::shortcutServiceRefused;
        // Raw obstacle values other than 1 and 2, including 0, mean none.
        default: return PermissionObstacle::none;
    }
}

std::vector<std::string> PermissionsManager::refresh() {
    PermissionStates fresh;
    std::vector<std::string> missing;
    for (auto kind : allPermissionKinds) {
        auto state = currentState(kind);
        fresh[kind] = state;
        // For example, with accessibility alone denied, the result is {"accessibility=denied"}.
        if (state != PermissionState::granted) missing.push_back(rawValue(kind) + "=" + text(state));
    }
    // A single assignment, so observers see one change for all four kinds.
    states.set(std::move(fresh));
    return missing;
}

platform::Task<void> PermissionsManager::refreshAsync() { return refreshAsyncImpl(this); }

platform::Task<void> PermissionsManager::refreshAsyncImpl(PermissionsManager* self) {
    PermissionStates fresh;
    for (auto kind : allPermissionKinds) {
        // Resumes on main_ before each read, so every source is read on the main executor.
        co_await platform::resumeOn(self->main_);
        fresh[kind] = self->currentState(kind);
    }
    // Assigned only after all four kinds have been read.
    self->states.set(std::move(fresh));
}

platform::Task<void> PermissionsManager::request(PermissionKind kind) { return requestImpl(this, kind); }

platform::Task<void> PermissionsManager::requestImpl(PermissionsManager* self, PermissionKind kind) {
    co_await self->sources_.of(kind).request();
    // Whatever executor the request resumed on, the read and the store happen on main_.
    co_await platform::resumeOn(self->main_);
    self->setState(kind, self->currentState(kind));
}

void PermissionsManager::setState(PermissionKind kind, PermissionState state) {
    // Copies the published map, changes one entry and assigns it back as one change. The other
    // kinds keep their last published values.
    auto updated = states.get();
    updated[kind] = state;
    states.set(std::move(updated));
}

std::string PermissionsManager::settingsURL(PermissionKind kind) {
    // An empty anchor results only for a value outside the enumeration.
    const char* anchor = "";
    switch (kind) {
        case PermissionKind::microphone: anchor = "Privacy_Microphone"; break;
        case PermissionKind::speech: anchor = "Privacy_SpeechRecognition"; break;
        case PermissionKind::accessibility: anchor = "Privacy_Accessibility"; break;
        case PermissionKind::inputMonitoring: anchor = "Privacy_ListenEvent"; break;
    }
    // Each kind's anchor is appended as the query of the system settings URL.
    return std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
}

std::optional<PermissionKind> PermissionsManager::firstMissingPermission() const {
    // The order of allPermissionKinds decides the answer: with microphone and accessibility both
    // missing, microphone is returned.
    for (auto kind : allPermissionKinds)
        if (currentState(kind) != PermissionState::granted) return kind;
    return std::nullopt;
}

}  // namespace parlowen
