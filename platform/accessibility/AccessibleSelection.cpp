#include "platform/accessibility/AccessibleSelection.h"

namespace platform {

namespace {
constexpr std::chrono::milliseconds kOwnerQueryTimeout{500};
}

AccessibleSelection::AccessibleSelection(Accessibility& accessibility) : accessibility_(accessibility) {}

std::shared_ptr<AccessibleElement> AccessibleSelection::focused(std::chrono::milliseconds timeout) {
    if (!accessibility_.isTrusted()) return nullptr;
    accessibility_.setMessagingTimeout(timeout);
    auto element = accessibility_.focusedElement();
    return element ? *element : nullptr;
}

std::optional<pid_t> AccessibleSelection::ownerProcess() {
    auto element = focused(kOwnerQueryTimeout);
    if (!element) return std::nullopt;
    auto range = element->selectionRange();
    if (!range || range->end <= range->start) return std::nullopt;
    auto pid = element->processIdentifier();
    if (!pid) return std::nullopt;
    return *pid;
}

std::optional<std::string> AccessibleSelection::text(std::chrono::milliseconds timeout) {
    auto element = focused(timeout);
    if (!element) return std::nullopt;
    // A password field's selection is not for reading aloud.
    if (auto role = element->roleName(); role && *role == kPasswordTextRole) return std::nullopt;
    auto selected = element->selectedText();
    if (!selected || selected->empty()) return std::nullopt;
    return *selected;
}

}  // namespace platform
