/*
 * Turns an authorization status into its enumerator's name; the returned views point at string
 * literals, so they never dangle.
 */
#include "platform/notifications/NotificationCenter.h"

namespace platform {

std::string_view toString(NotificationAuthorizationStatus status) {
    switch (status) {
        case NotificationAuthorizationStatus::notDetermined: return "notDetermined";
        case NotificationAuthorizationStatus::denied: return "denied";
        case NotificationAuthorizationStatus::authorized: return "authorized";
        case NotificationAuthorizationStatus::provisional: return "provisional";
        case NotificationAuthorizationStatus::ephemeral: return "ephemeral";
    }
    // A value outside the enumerators gives an empty view.
    return {};
}

}  // namespace platform
