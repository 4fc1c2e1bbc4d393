#pragma once

// The Tips tab: a header with "Replay onboarding", one brand card per tip
// (gesture tips show the user's current gesture, redrawn when it changes)
// and a closing note.

#include <functional>

#include <QWidget>

#include "Parlowen/preferences/TipsContent.h"
#include "platform/runtime/Observable.h"

namespace parlowen {

// Children: "title", "intro", "replayOnboarding", one "tip.<id>" card each
// ("tipTitle", "tipBody", "badge"), "note".
class TipsTab : public QWidget {
public:
    TipsTab(PreferencesStore& preferences, std::function<void()> onRestartTutorial, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void showBadges();
    void tintReplay();
    PreferencesStore& preferences_;
    QWidget* replay_ = nullptr;
    std::vector<std::pair<TipShortcut, QWidget*>> badgeSlots_;
    platform::SubscriptionSet subscriptions_;
};

}  // namespace parlowen
