/*
 * Looks up a menu entry by id anywhere in a nested status menu; one template serves both the const
 * and the non-const lookup.
 */
#include "platform/statusitem/StatusItem.h"

namespace platform {

namespace {
template <class Menu, class Item>
Item* findIn(Menu& menu, const std::string& id) {
    for (auto& item : menu) {
        if (item.id == id) return &item;
        // Depth first: an entry is checked before its submenu, so with a repeated id the first one
        // in that order wins.
        if (auto* inner = findIn<Menu, Item>(item.submenu, id)) return inner;
    }
    return nullptr;
}
}  // namespace

const StatusMenuItem* findStatusMenuItem(const StatusMenu& menu, const std::string& id) {
    return findIn<const StatusMenu, const StatusMenuItem>(menu, id);
}

StatusMenuItem* findStatusMenuItem(StatusMenu& menu, const std::string& id) {
    return findIn<StatusMenu, StatusMenuItem>(menu, id);
}

}  // namespace platform
