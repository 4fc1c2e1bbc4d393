#pragma once

#include "platform/statusitem/StatusItem.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Test double: records what the owner set and lets a test open the menu and
// choose entries.
class FakeStatusItem final : public StatusItem {
public:
    explicit FakeStatusItem(bool available = true) : available_(available) {}

    bool isAvailable() const override { return available_; }
    void setVisible(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_ && available_; }
    void setIcon(const StatusIcon& icon) override {
        icon_ = icon;
        ++iconChanges_;
    }
    void setAlpha(double alpha) override { alpha_ = alpha; }
    void setMenu(const StatusMenu& menu) override { menu_ = menu; }
    void setOnMenuWillOpen(std::function<void()> handler) override { onMenuWillOpen_ = std::move(handler); }
    void setOnAction(std::function<void(const StatusMenuItem&)> handler) override { onAction_ = std::move(handler); }

    const StatusIcon& icon() const { return icon_; }
    int iconChanges() const { return iconChanges_; }
    double alpha() const { return alpha_; }
    bool visibleFlag() const { return visible_; }
    const StatusMenu& menu() const { return menu_; }
    const StatusMenuItem* item(const std::string& id) const { return findStatusMenuItem(menu_, id); }

    // The user clicks the icon: the menu is about to open.
    void openMenu() {
        if (onMenuWillOpen_) onMenuWillOpen_();
    }
    // The user chooses the entry `id`; false when it is not there, hidden,
    // disabled or has no action.
    bool choose(const std::string& id);

private:
    bool available_;
    bool visible_ = true;
    StatusIcon icon_;
    int iconChanges_ = 0;
    double alpha_ = 1.0;
    StatusMenu menu_;
    std::function<void()> onMenuWillOpen_;
    std::function<void(const StatusMenuItem&)> onAction_;
};

}  // namespace platform
