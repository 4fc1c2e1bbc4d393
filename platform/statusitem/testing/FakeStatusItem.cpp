/*
 * Lets a test choose an entry of the fake's menu the way a user would.
 */
#include "platform/statusitem/testing/FakeStatusItem.h"

#include "platform/statusitem/StatusItem.h"

namespace platform {

bool FakeStatusItem::choose(const std::string& id) {
    const StatusMenuItem* item = findStatusMenuItem(menu_, id);
    // A missing action handler also makes the choice fail.
    if (!item || item->hidden || !item->enabled || item->action.empty() || !onAction_) return false;
    const StatusMenuItem chosen = *item;  // the handler may replace the menu
    onAction_(chosen);
    return true;
}

}  // namespace platform
