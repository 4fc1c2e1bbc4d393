/*
 * Holds two observables, the login-item status and the switch, that follow the service:
 * setIsEnabled stores the switch and calls apply, apply registers or unregisters and then calls
 * refresh, and refresh reads the status back. While refresh writes its own values it raises
 * isUpdating_, so the nested setIsEnabled stores without calling the service again.
 */
#include "Parlowen/services/LoginItemManager.h"

namespace parlowen {

using platform::LoginItemStatus;

LoginItemManager::LoginItemManager(platform::LoginItemService& service)
    : service_(service), status_(service.status()), isEnabled_(status_.get() == LoginItemStatus::enabled) {}

void LoginItemManager::setIsEnabled(bool enabled) {
    isEnabled_.set(enabled);
    if (!isUpdating_) apply();
}

void LoginItemManager::apply() {
    const bool enable = isEnabled_.get();
    auto result = enable ? service_.registerItem() : service_.unregisterItem();
    if (result)
        log_.write(platform::LogLevel::info, enable ? "login item registered" : "login item unregistered");
    else
        log_.error("login item update failed: {}", result.error().description);
    refresh();
}

void LoginItemManager::refresh() {
    const LoginItemStatus fresh = service_.status();
    const bool enabled = fresh == LoginItemStatus::enabled;
    // For example, after a registration that needs approval, the status has moved to
    // requiresApproval and enabled is false, so both values are rewritten.
    if (fresh == status_.get() && isEnabled_.get() == enabled) return;
    // Without this guard, setIsEnabled would call apply again, and the service would register or
    // unregister once more.
    isUpdating_ = true;
    status_.set(fresh);
    setIsEnabled(enabled);
    isUpdating_ = false;
}

}  // namespace parlowen
