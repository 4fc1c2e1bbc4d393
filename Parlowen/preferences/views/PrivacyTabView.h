#pragma once

// The Privacy tab's page (PrivacyTab.h): where each engine sends text, what
// is stored on this machine, the crash-report row, the recovery and crash
// report switches, and the links. It owns its model; the keychain is asked
// each time the page comes on screen.

#include <memory>

#include <QWidget>

#include "Parlowen/preferences/PrivacyTab.h"
#include "platform/runtime/Observable.h"

class QToolButton;

namespace platform::ui {
class Section;
}

namespace parlowen {

// One engine or data flow: a status dot in its tint, the engine, its kind,
// the destination and the detail. Children: "dot", "engine", "kind",
// "destination", "detail".
class DataFlowRowView : public QWidget {
public:
    explicit DataFlowRowView(const DataFlowRow& row, QWidget* parent = nullptr);
};

// Children: "hero", "onDeviceSection", "cloudSection" ("cloudDisclosure",
// "cloudRows"), "storedSection" (items "stored_<n>" with "title", "value",
// "detail"), "storedFooter" ("openKeychainAccess"), "sentSection"
// ("crashRow"), "recoverySection" ("rememberHistory"), "improveSection"
// ("sendCrashReports"), "moreSection" ("privacyPolicy", "privacyQuestion").
class PrivacyTabView : public QWidget {
public:
    explicit PrivacyTabView(std::unique_ptr<PrivacyTabModel> model, QWidget* parent = nullptr);
    ~PrivacyTabView() override;

    PrivacyTabModel& model() const { return *model_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildStored();
    void rebuildCrashRow(bool send);

    std::unique_ptr<PrivacyTabModel> model_;
    platform::ui::Section* stored_;
    platform::ui::Section* sent_;
    QToolButton* cloudDisclosure_;
    QWidget* cloudRows_;
    bool redrawPending_ = false;
    platform::SubscriptionSet subscriptions_;
};

}  // namespace parlowen
