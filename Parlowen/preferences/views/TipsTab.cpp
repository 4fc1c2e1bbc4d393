/*
 * Builds the Tips preference page: a header with a title, an intro and a replay button that calls
 * the supplied callback, then one brand-coloured card per tip and a closing note. Tips that carry
 * a shortcut get an empty slot, which showBadges fills with a hotkey badge read from the
 * preferences store. The badges are rebuilt whenever one of the three gesture settings changes,
 * and the replay icon is re-tinted whenever the palette changes.
 */
#include "Parlowen/preferences/views/TipsTab.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandViews.h"
#include "Parlowen/dictation/views/HotkeyBadgeView.h"
#include "Parlowen/preferences/views/TabWidgets.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using tabviews::q;

namespace {

// The brand card is linen in every theme: its texts are in the brand's ink.
QColor cardInk() { return toQColor(brandInk()); }
QColor cardSecondaryInk() {
    const Color linen = brandLinen();
    // readableOn receives the 70% ink together with the linen it will sit on, so the secondary
    // colour is chosen against the card and not against the window theme.
    return toQColor(readableOn(brandInk().opacity(0.7), {linen}));
}
void ink(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    // QLabel draws its text in WindowText, and a role set directly on the label's palette is not
    // replaced by the parent's palette.
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

}  // namespace

TipsTab::TipsTab(PreferencesStore& preferences, std::function<void()> onRestartTutorial, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    setObjectName("tipsTab");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(20, 20, 20, 20);
    box->setSpacing(14);

    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    header->setContentsMargins(0, 0, 0, 4);
    auto* title = new QLabel(QStringLiteral("Tips"));
    title->setObjectName("title");
    title->setFont(systemFont(TextStyle::title2, QFont::DemiBold));
    auto* intro = tabviews::caption(kTipsIntro, false);
    intro->setObjectName("intro");
    auto* replay = new PushButton(QStringLiteral("Replay onboarding"));
    replay->setObjectName("replayOnboarding");
    // replay_ must be assigned before tintReplay, which reads it.
    replay_ = replay;
    tintReplay();
    // The callback is moved into the lambda, and an empty callback makes the click do nothing.
    QObject::connect(replay, &QAbstractButton::clicked, this, [action = std::move(onRestartTutorial)] {
        if (action) action();
    });
    header->addWidget(title);
    header->addWidget(intro);
    header->addSpacing(2);
    header->addWidget(replay, 0, Qt::AlignLeft);
    box->addLayout(header);

    for (const auto& tip : tips()) {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto* heading = new QLabel(q(tip.title));
        heading->setObjectName("tipTitle");
        heading->setFont(systemFont(TextStyle::headline));
        auto* body = new QLabel(q(tip.body));
        body->setObjectName("tipBody");
        // PlainText stops tip bodies from being interpreted as rich text.
        body->setTextFormat(Qt::PlainText);
        body->setWordWrap(true);
        body->setFont(systemFont(TextStyle::callout));
        ink(heading, cardInk());
        ink(body, cardSecondaryInk());
        column->addWidget(heading);
        column->addWidget(body);
        if (tip.shortcut) {
            auto* slot = new QWidget;
            slot->setObjectName("badgeSlot");
            auto* slotBox = new QVBoxLayout(slot);
            slotBox->setContentsMargins(0, 2, 0, 0);
            column->addWidget(slot);
            // The slot stays empty here; the pair lets showBadges find it and rebuild its badge.
            badgeSlots_.emplace_back(*tip.shortcut, slot);
        }
        auto* card = brandCard(content, 10, 0.35, QMargins(14, 14, 14, 14));
        card->setObjectName(q("tip." + tip.id));
        box->addWidget(card);
    }
    auto* note = tabviews::caption(kTipsNote);
    note->setObjectName("note");
    box->addSpacing(4);
    box->addWidget(note);
    box->addStretch(1);

    // This call fills the slots with the current gestures, and dropFirst keeps each subscription
    // from repeating that first value.
    showBadges();
    // The store hands the new gesture before it holds it: redraw after.
    auto later = [this] { QMetaObject::invokeMethod(this, [this] { showBadges(); }, Qt::QueuedConnection); };
    for (auto* setting : {&preferences.dictationGesture, &preferences.readAloudGesture, &preferences.notepadGesture})
        subscriptions_ += setting->stream().dropFirst().subscribe([later](const Gesture&) { later(); });
}

// The symbol in the button's text colour, which follows the theme.
void TipsTab::tintReplay() {
    auto* button = static_cast<PushButton*>(replay_);
    // The static_cast relies on replay_ being the PushButton created in the constructor.
    button->setIcon(QIcon(IconRegistry::shared().templatePixmap("play.circle", {16, 16}, button->textColor())));
}

void TipsTab::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The null test covers a palette change that arrives before the constructor assigns replay_.
    if (event->type() == QEvent::PaletteChange && replay_) tintReplay();
}

void TipsTab::showBadges() {
    for (auto& [shortcut, slot] : badgeSlots_) {
        auto* box = slot->layout();
        // Empties the slot: each old badge is deleted later through deleteLater, and each layout
        // item is deleted at once.
        while (auto* item = box->takeAt(0)) {
            if (auto* w = item->widget()) w->deleteLater();
            delete item;
        }
        const auto badge = shortcutBadge(shortcut, preferences_);
        auto* view = new HotkeyBadgeView(badge.trigger, badge.verb, badge.suffix, cardSecondaryInk());
        view->setObjectName("badge");
        // The accessible name joins verb, trigger display name and suffix with single spaces.
        view->setAccessibleName(q(badge.verb + " " + badge.trigger.displayName() + " " + badge.suffix));
        box->addWidget(view);
        // Left alignment keeps the badge at its own width instead of stretching it across the
        // card.
        box->setAlignment(view, Qt::AlignLeft);
    }
}

}  // namespace parlowen
