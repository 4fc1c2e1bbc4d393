/*
 * Builds the Permissions tab: one card per permission kind plus a Refresh button. A card's icon,
 * obstacle note and visible action button are derived from its state and obstacle. Cards do not
 * act on their own; they call back into the tab's grant and openSettings, which run manager work
 * on the main executor. A subscription to the manager's published states pushes every later map
 * into all cards. "Request" first opens a pre-screen in a sheet, and only that sheet's confirm
 * reaches the request callback. Each time the tab is shown it starts a refresh, which is cancelled
 * if the tab is shown again or destroyed.
 */
#include "Parlowen/preferences/views/PermissionsTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Parlowen/preferences/PermissionSettings.h"
#include "Parlowen/preferences/PermissionTexts.h"
#include "Parlowen/preferences/views/PermissionPreScreen.h"
#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Finders.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::green;
using prefviews::orange;
using prefviews::q;
using prefviews::red;

namespace {

// The tint is a function of the palette rather than a fixed colour.
struct StatusLook {
    const char* symbol;
    Color (*tint)(const Palette&);
};

// Granted gives a green check and denied a red cross; unknown, notDetermined and any other value
// all fall through to the orange question mark.
StatusLook statusLook(PermissionState state) {
    switch (state) {
        case PermissionState::granted:
            return {"checkmark.circle.fill", green};
        case PermissionState::denied:
            return {"xmark.circle.fill", red};
        case PermissionState::unknown:
        case PermissionState::notDetermined: break;
    }
    return {"questionmark.circle.fill", orange};
}

// Feeds the status symbol's accessible name; unknown and any unlisted value read "unknown".
const char* stateName(PermissionState state) {
    switch (state) {
        case PermissionState::granted: return "granted";
        case PermissionState::denied: return "denied";
        case PermissionState::notDetermined: return "not determined";
        case PermissionState::unknown: break;
    }
    return "unknown";
}

}  // namespace

PermissionRow::PermissionRow(PermissionKind kind, PermissionState state, std::function<void()> onRequest,
                             std::function<void()> onOpenSettings, QWidget* parent)
    : Card(parent),
      kind_(kind),
      state_(state),
      onRequest_(std::move(onRequest)),
      onOpenSettings_(std::move(onOpenSettings)) {
    // Naming the card after the kind's raw value lets callers address its children by path, such
    // as "microphone/granted".
    setObjectName(q(rawValue(kind)));
    setCornerRadius(8);
    auto* content = new QWidget;
    auto* box = new QHBoxLayout(content);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(12);
    const auto look = statusLook(state);
    status_ = new SymbolLabel(look.symbol, 20, look.tint);
    status_->setObjectName("status");
    box->addWidget(symbolColumn(status_, 24));

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(q(parlowen::title(kind)));
    title->setObjectName("title");
    title->setFont(systemFont(TextStyle::headline));
    auto* explanation = new QLabel(q(permissionExplanation(kind)));
    explanation->setObjectName("explanation");
    explanation->setForegroundRole(QPalette::PlaceholderText);
    explanation->setWordWrap(true);
    // Left empty here; update() fills and shows it only when an obstacle has text.
    note_ = new QLabel;
    note_->setObjectName("obstacle");
    note_->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(explanation);
    texts->addWidget(note_);
    box->addLayout(texts, 1);

    granted_ = new QLabel(QStringLiteral("Granted"));
    granted_->setObjectName("granted");
    granted_->setForegroundRole(QPalette::PlaceholderText);
    openSettings_ = new PushButton(QStringLiteral("Open Settings"));
    openSettings_->setObjectName("openSettings");
    request_ = new PushButton(QStringLiteral("Request"));
    request_->setObjectName("request");
    // Has no label of its own; update() takes it from the obstacle's action label.
    retry_ = new PushButton;
    retry_->setObjectName("retry");
    // All four sit in the same slot. update() leaves at most one of them visible, and none when an
    // obstacle has no action label.
    for (QWidget* w : {static_cast<QWidget*>(granted_), static_cast<QWidget*>(openSettings_),
                       static_cast<QWidget*>(request_), static_cast<QWidget*>(retry_)})
        box->addWidget(w, 0, Qt::AlignTop);
    connect(openSettings_, &QPushButton::clicked, this, [this] {
        if (onOpenSettings_) onOpenSettings_();
    });
    // Request opens the pre-screen instead of calling onRequest_ directly.
    connect(request_, &QPushButton::clicked, this, [this] { showPreScreen(); });
    // There is no system prompt to explain: the desktop is asked again at once.
    connect(retry_, &QPushButton::clicked, this, [this] {
        if (onRequest_) onRequest_();
    });
    setContent(content, QMargins(12, 12, 12, 12));
    // Must run after every child exists, because it calls update(), which sets the first
    // visibility of the note and buttons.
    setState(state);
}

void PermissionRow::setState(PermissionState state) {
    state_ = state;
    const auto look = statusLook(state);
    status_->setSymbol(look.symbol, look.tint);
    // For example "Speech Recognition: denied".
    status_->setAccessibleName(q(parlowen::title(kind_)) + QStringLiteral(": ") + QLatin1String(stateName(state)));
    update();
}

void PermissionRow::setObstacle(PermissionObstacle obstacle) {
    obstacle_ = obstacle;
    update();
}

// The obstacle is ignored once granted. Otherwise an obstacle with text hides both Open Settings
// and Request. Examples: denied with no obstacle shows only Open Settings; unknown shows only
// Request; a blocked row shows its note, plus retry if it has a label.
void PermissionRow::update() {
    const bool granted = state_ == PermissionState::granted;
    const auto blocked = granted ? std::nullopt : obstacleText(obstacle_);
    const bool denied = state_ == PermissionState::denied;
    note_->setText(blocked ? q(blocked->note) : QString());
    note_->setVisible(blocked.has_value());
    retry_->setText(blocked && blocked->actionLabel ? q(*blocked->actionLabel) : QString());
    retry_->setVisible(blocked && blocked->actionLabel);
    granted_->setVisible(granted);
    // No settings pane grants what the desktop itself lacks.
    openSettings_->setVisible(denied && !blocked);
    request_->setVisible(!granted && !denied && !blocked);
}

PermissionPreScreen* PermissionRow::preScreen() const {
    // sheet_ is a QPointer, so this is null as soon as the sheet is destroyed.
    return sheet_ ? findNamed<PermissionPreScreen>(sheet_.data(), "permissionPreScreen") : nullptr;
}

void PermissionRow::showPreScreen() {
    // A second click while a sheet is open does nothing.
    if (sheet_) return;
    // Guards every sheet callback, so one that runs after the card is gone does nothing.
    QPointer<PermissionRow> self(this);
    // Only a permission that can be asked for has "Request".
    auto* view = new PermissionPreScreen(
        kind_, state_, PermissionObstacle::none,
        [self] {
            // Confirm: once the card is gone, neither the close nor the request happens.
            if (!self) return;
            // The system prompt comes after the sheet was asked to close.
            self->closePreScreen();
            // With no request callback, the confirm only closes the sheet.
            if (self->onRequest_) self->onRequest_();
        },
        [self] {
            if (self) self->closePreScreen();
        });
    // The view sits on a themed background, so the sheet paints like the window behind it.
    auto* themed = new ThemedBackground;
    auto* box = new QVBoxLayout(themed);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(view);
    sheet_ = new Sheet(this, themed);
    sheet_->setObjectName("preScreenSheet");
    // Escape, or the window manager's close: nothing is requested.
    sheet_->setOnCancel([self] {
        if (self) self->closePreScreen();
    });
    // The sheet takes the card's theme palette when one applies to the card; otherwise nothing is
    // applied.
    if (auto p = ThemeScope::paletteFor(this)) ThemeScope::apply(sheet_, *p);
    sheet_->present();
}

void PermissionRow::closePreScreen() {
    // sheet_ is cleared before dismiss(). A second call, including one from a callback run during
    // the dismiss, finds nothing to do, and showingPreScreen() is false at once.
    if (auto* s = sheet_.data()) {
        sheet_ = nullptr;
        s->dismiss();
    }
}

PermissionsTab::PermissionsTab(PermissionsManager& permissions, platform::Workspace& workspace,
                               platform::Executor& main, QWidget* parent)
    : QWidget(parent), permissions_(permissions), workspace_(workspace), main_(main) {
    setObjectName("permissionsTab");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(12);
    auto* intro = new QLabel(
        QStringLiteral("Parlowen needs the following permissions to work. Grant them in your desktop's Settings — Parlowen "
                       "will re-check automatically."));
    intro->setObjectName("intro");
    intro->setForegroundRole(QPalette::PlaceholderText);
    intro->setWordWrap(true);
    box->addWidget(intro);
    // Cards are added in allPermissionKinds order, each starting from the current published map
    // and the manager's obstacle for that kind.
    for (auto kind : allPermissionKinds) {
        auto* row = new PermissionRow(
            kind, stateOf(kind), [this, kind] { grant(kind); }, [this, kind] { openSettings(kind); });
        row->setObstacle(permissions_.obstacle(kind));
        rows_[kind] = row;
        box->addWidget(row);
    }
    box->addSpacing(8);
    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* refreshButton = new PushButton(QStringLiteral("Refresh"));
    refreshButton->setObjectName("refresh");
    connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
    footer->addWidget(refreshButton);
    box->addLayout(footer);
    box->addStretch(1);

    // Each published map makes every row again from it.
    statesSubscription_ = permissions_.states.stream().dropFirst().subscribe([this](const PermissionStates& states) {
        for (auto& [kind, row] : rows_) {
            auto it = states.find(kind);
            // dropFirst skips the value the constructor already used. A kind absent from a new map
            // goes back to unknown.
            row->setState(it == states.end() ? PermissionState::unknown : it->second);
            row->setObstacle(permissions_.obstacle(kind));
        }
    });
}

// Cancels a pending on-appear refresh so it cannot run after the tab is gone.
PermissionsTab::~PermissionsTab() { onAppear_.cancel(); }

PermissionState PermissionsTab::stateOf(PermissionKind kind) const {
    // Reads a copy of the current map; a kind it lacks counts as unknown.
    auto states = permissions_.states.get();
    auto it = states.find(kind);
    return it == states.end() ? PermissionState::unknown : it->second;
}

// The request runs on the main executor; its outcome reaches the cards through the published
// states, not through a return value.
void PermissionsTab::grant(PermissionKind kind) { platform::spawn(main_, permissions_.request(kind)); }

void PermissionsTab::openSettings(PermissionKind kind) {
    openPermissionSettings(kind, permissions_, workspace_, main_);
}

void PermissionsTab::refresh() { platform::spawn(main_, permissions_.refreshAsync()); }

void PermissionsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The previous refresh is cancelled before a new one starts, so only the latest show's refresh
    // is kept.
    onAppear_.cancel();
    onAppear_ = platform::spawn(main_, permissions_.refreshAsync());
}

}  // namespace parlowen
