/*
 * Builds the permission pre-screen widget (a header, three explanation rows and two buttons) and a
 * controller that hosts it in a floating window. The widget only reports its buttons through
 * onConfirm and onCancel; the controller's present() connects these to confirm() and cancel().
 * confirm() hides the window and spawns a task on the main executor. That task opens settings for
 * a denied permission or awaits a request for an unknown or undetermined one, then closes the
 * window only if no later presentation reused it. A weak handle from lifetime_ lets callbacks and
 * the task check whether the controller still exists, and the completion runs either way.
 */
#include "Parlowen/preferences/views/PermissionPreScreen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Parlowen/preferences/PermissionSettings.h"
#include "Parlowen/preferences/PermissionTexts.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Finders.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"
#include "platform/ui/WindowHost.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::green;
using prefviews::q;

namespace {

// A palette function, so the tint follows theme changes instead of fixing one colour.
Color accentOf(const Palette& p) { return p.accent; }

// The primary text at 85 % over the surface, as one opaque colour.
Color bodyColor(const Palette& p) {
    const auto& a = p.primaryText;
    const auto& b = p.surfaceBackground;
    // Mixes each channel 85/15 with alpha forced to 1. White text (1, 1, 1) on a black surface (0,
    // 0, 0) gives 0.85 on every channel.
    return Color{a.red * 0.85 + b.red * 0.15, a.green * 0.85 + b.green * 0.15, a.blue * 0.85 + b.blue * 0.15, 1.0};
}

// The row's object name scopes its "symbol", "title" and "body" children, giving paths such as
// "expectation/title".
QWidget* explanationRow(const char* name, const std::string& symbol, SymbolLabel::Tint tint, const QString& title,
                        const QString& body) {
    auto* row = new QWidget;
    row->setObjectName(name);
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(10);
    auto* icon = new SymbolLabel(symbol, 16, std::move(tint));
    icon->setObjectName("symbol");
    box->addWidget(symbolColumn(icon, 18, 1));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = new QLabel(title);
    t->setObjectName("title");
    t->setFont(systemFont(TextStyle::callout, QFont::Bold));
    // ThemedLabel takes bodyColor as a function of the palette, so the blend is worked out from
    // the current palette.
    auto* b = new ThemedLabel(body, bodyColor);
    b->setObjectName("body");
    b->setFont(systemFont(TextStyle::callout));
    b->setWordWrap(true);
    texts->addWidget(t);
    texts->addWidget(b);
    box->addLayout(texts, 1);
    return row;
}

}  // namespace

std::string PermissionPreScreen::expectationText(PermissionKind kind, PermissionState state,
                                                 PermissionObstacle obstacle) {
    // Static so the text can be worked out without building a widget; it only forwards to the text
    // module.
    return PermissionPreScreenText::expectationText(kind, state, obstacle);
}

PermissionPreScreen::PermissionPreScreen(PermissionKind kind, PermissionState currentState,
                                         PermissionObstacle obstacle, std::function<void()> onConfirm,
                                         std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), kind_(kind), currentState_(currentState), obstacle_(obstacle) {
    setObjectName("permissionPreScreen");
    // The width matches the window width that present() asks for, so the view fills the window
    // across.
    setFixedWidth(kWidth);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(20, 20, 20, 20);
    box->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* symbolFrame = new QWidget;
    symbolFrame->setFixedSize(36, 36);
    auto* symbolBox = new QVBoxLayout(symbolFrame);
    symbolBox->setContentsMargins(0, 0, 0, 0);
    // The 28-point symbol is centred in a fixed 36×36 frame, so the header text starts at the same
    // place whatever the glyph's width.
    auto* symbol = new SymbolLabel(PermissionPreScreenText::headerSymbol(kind), 28, accentOf);
    symbol->setObjectName("headerSymbol");
    symbolBox->addWidget(symbol, 0, Qt::AlignCenter);
    header->addWidget(symbolFrame, 0, Qt::AlignVCenter);
    auto* headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(2);
    auto* heading = new QLabel(q(PermissionPreScreenText::heading(kind)));
    heading->setObjectName("heading");
    heading->setFont(systemFont(TextStyle::title3, QFont::DemiBold));
    auto* subtitle = new QLabel(q(PermissionPreScreenText::subtitle()));
    subtitle->setObjectName("subtitle");
    subtitle->setFont(systemFont(TextStyle::caption));
    // The placeholder-text role dims the subtitle under the heading.
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    subtitle->setWordWrap(true);
    headerTexts->addWidget(heading);
    headerTexts->addWidget(subtitle);
    header->addLayout(headerTexts, 1);
    box->addLayout(header);

    box->addWidget(explanationRow("expectation", "rectangle.on.rectangle", accentOf, QStringLiteral("What you'll see"),
                                  q(expectationText(kind, currentState, obstacle))));
    box->addWidget(explanationRow("why", "info.circle", accentOf, QStringLiteral("Why Parlowen needs this"),
                                  q(PermissionPreScreenText::whyText(kind))));
    box->addWidget(explanationRow("doesnt", "lock.shield", green, QStringLiteral("What Parlowen doesn't do"),
                                  q(PermissionPreScreenText::doesntText(kind))));

    auto* buttons = new QHBoxLayout;
    notNow_ = new PushButton(QStringLiteral("Not now"));
    notNow_->setObjectName("notNow");
    // Not now is registered as the cancel action; primary is both the default button and the
    // default action.
    setCancelAction(notNow_);
    // The primary label depends on the state and the obstacle.
    primary_ = new PushButton(q(PermissionPreScreenText::primaryLabel(currentState, obstacle)),
                              ButtonStyle::borderedProminent);
    primary_->setObjectName("primary");
    primary_->setDefault(true);
    setDefaultAction(primary_);
    buttons->addWidget(notNow_);
    buttons->addStretch(1);
    buttons->addWidget(primary_);
    box->addLayout(buttons);
    // Each callback is moved into its lambda, and an empty std::function is skipped instead of
    // being called.
    connect(notNow_, &QPushButton::clicked, this, [onCancel = std::move(onCancel)] {
        if (onCancel) onCancel();
    });
    connect(primary_, &QPushButton::clicked, this, [onConfirm = std::move(onConfirm)] {
        if (onConfirm) onConfirm();
    });
}

// ---- the window ----

PermissionPreScreenWindowController::PermissionPreScreenWindowController(PermissionsManager& permissions,
                                                                         platform::Workspace& workspace,
                                                                         platform::Executor& main,
                                                                         PreferencesStore* preferences)
    : permissions_(permissions), workspace_(workspace), main_(main), preferences_(preferences) {}

PermissionPreScreenWindowController::~PermissionPreScreenWindowController() {
    // Ending the lifetime first makes every pending callback and confirm task see it as expired
    // before anything is torn down. The theme subscription is dropped before the window it follows
    // is deleted. delete on a null window_ does nothing.
    lifetime_.end();
    theme_.reset();
    delete window_.data();
}

PermissionPreScreen* PermissionPreScreenWindowController::view() const {
    if (!window_) return nullptr;
    // Returns null when there is no window or when the content holds no widget with that name.
    return platform::ui::findNamed<PermissionPreScreen>(window_.data(), "permissionPreScreen");
}

void PermissionPreScreenWindowController::present(PermissionKind kind, std::function<void()> completion) {
    // The state is read once, at presentation. The obstacle is asked for only when the permission
    // is not granted.
    const auto state = permissions_.currentState(kind);
    // The generation is captured by the confirm callback so that finish() can tell whether the
    // window has been reused since.
    const auto generation = ++generation_;
    auto alive = lifetime_.weak();
    auto* view = new PermissionPreScreen(
        kind, state, state == PermissionState::granted ? PermissionObstacle::none : permissions_.obstacle(kind),
        [this, alive, kind, state, generation, completion] {
            // Both callbacks check alive before touching this, so a click after the controller is
            // gone does nothing.
            if (!alive.expired()) confirm(kind, state, generation, completion);
        },
        [this, alive, completion] {
            if (!alive.expired()) cancel(completion);
        });
    // The view sits on the themed background of the window.
    auto* backdrop = new ThemedBackground;
    auto* box = new QVBoxLayout(backdrop);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(view, 0, Qt::AlignTop | Qt::AlignHCenter);
    // A window is built only when none is open, and its theme and willClose connections are made
    // once per window. A window that is already open just receives the new content.
    if (!window_) {
        window_ = new WindowHost(QStringLiteral("Permission needed"),
                                 {.size = {PermissionPreScreen::kWidth, 460}, .resizable = false,
                                  .minimizable = false, .stayOnTop = true});
        window_->setObjectName("permissionPreScreenWindow");
        if (preferences_) theme_ = followTheme(window_, preferences_->selectedTheme.stream());
        QObject::connect(window_, &WindowHost::willClose, window_, [this, alive] {
            if (!alive.expired()) windowWillClose();
        });
    }
    window_->setContent(backdrop);
    window_->showAndActivate();
}

void PermissionPreScreenWindowController::confirm(PermissionKind kind, PermissionState state,
                                                  std::uint64_t generation, std::function<void()> completion) {
    // Hidden at once, but still present until the request has answered.
    if (window_) window_->hide();
    // The task is static and gets this as a plain pointer plus a fresh weak handle, so it can
    // check after its await whether the controller still exists.
    platform::spawn(main_, confirmTask(this, lifetime_.weak(), &permissions_, &workspace_, &main_, kind, state,
                                       generation, std::move(completion)));
}

platform::Task<void> PermissionPreScreenWindowController::confirmTask(
    PermissionPreScreenWindowController* self, std::weak_ptr<void> alive, PermissionsManager* permissions,
    platform::Workspace* workspace, platform::Executor* main, PermissionKind kind, PermissionState state,
    std::uint64_t generation, std::function<void()> completion) {
    // Granted needs no action. Denied opens the system settings and does not wait for them.
    // Unknown and not-determined await the system request.
    switch (state) {
        case PermissionState::granted: break;
        case PermissionState::denied: openPermissionSettings(kind, *permissions, *workspace, *main); break;
        case PermissionState::unknown:
        case PermissionState::notDetermined: co_await permissions->request(kind); break;
    }
    // Once the controller is gone, the completion still runs, so the caller always hears back.
    if (!alive.expired()) {
        self->finish(generation, std::move(completion));
    } else if (completion) {
        completion();
    }
}

void PermissionPreScreenWindowController::finish(std::uint64_t generation, std::function<void()> completion) {
    // An older confirm leaves a reused window open. The completion runs whether or not the window
    // closes.
    if (window_ && generation == generation_) window_->close();
    if (completion) completion();
}

void PermissionPreScreenWindowController::cancel(std::function<void()> completion) {
    // Cancel needs no generation check because it comes from the view currently shown.
    if (window_) window_->close();
    if (completion) completion();
}

void PermissionPreScreenWindowController::windowWillClose() {
    // The next presentation builds and centres a new window.
    if (auto* w = window_.data()) {
        // window_ is cleared before the deferred delete, so a present() made from here on builds a
        // new window. deleteLater is used because this runs from the window's own willClose
        // signal.
        window_ = nullptr;
        theme_.reset();
        w->deleteLater();
    }
}

}  // namespace parlowen
