/*
 * Shows the application's status item in the system tray through QSystemTrayIcon. Impl owns the
 * tray, its context menu built from a StatusMenu model, and an icon drawn at device resolution and
 * faded by alpha. setMenu rebuilds the menu together with the id and key-equivalent tables that
 * fill writes. setIcon redraws the base image and empties the cache of faded frames, and setAlpha
 * picks a frame from that cache. A choice made by click or by key equivalent is queued to the
 * event loop before onAction sees it.
 */
#include "platform/statusitem/QtStatusItem.h"

#include <cmath>
#include <map>

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include "platform/statusitem/StatusIconArt.h"

namespace platform {

namespace {
// setIcon multiplies this by the screen's pixel ratio to get the image size.
constexpr int kIconSize = 22;      // device-independent pixels
// Alpha is rounded to one of 65 steps (0 to 64), and step 64 is the unfaded base image.
constexpr int kAlphaSteps = 64;    // faded frames are kept per 1/64 of alpha
}  // namespace

// While a menu is open it holds the keyboard and Qt runs no shortcuts, but
// an entry's key equivalent (Ctrl+Q on "Quit Parlowen") must still choose it.
class KeyEquivalentFilter : public QObject {
public:
    explicit KeyEquivalentFilter(std::function<bool(const QKeySequence&)> choose) : choose_(std::move(choose)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only key presses are handled. One without Ctrl returns false so the menu still gets
        // arrow and Enter keys.
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        if (!(key->modifiers() & Qt::ControlModifier)) return false;
        // The event is consumed only when the sequence matched an entry.
        return choose_(QKeySequence(key->keyCombination()));
    }

private:
    std::function<bool(const QKeySequence&)> choose_;
};

struct QtStatusItem::Impl {
    std::unique_ptr<QMenu> menu = std::make_unique<QMenu>();
    std::unique_ptr<QSystemTrayIcon> tray = std::make_unique<QSystemTrayIcon>();
    std::function<void()> onMenuWillOpen;
    std::function<void(const StatusMenuItem&)> onAction;
    std::map<std::string, StatusMenuItem> items;  // by id, for the chosen action
    std::vector<std::pair<QKeySequence, std::string>> keyEquivalents;  // enabled, visible entries' ids
    std::unique_ptr<KeyEquivalentFilter> keyFilter;
    bool visible = true;
    StatusIcon icon;
    bool hasIcon = false;
    QImage base;
    std::map<int, QIcon> frames;  // by alpha step, for the current picture
    // -1 matches no step, so the next show() always sets an icon.
    int shownStep = -1;
    // Counts images actually drawn: one base per new picture in setIcon plus each new faded frame.
    // The full step reuses base and is not counted.
    int painted = 0;

    qreal pixelRatio() const {
        auto* screen = QGuiApplication::primaryScreen();
        return screen ? screen->devicePixelRatio() : 1.0;
    }

    void show(int step) {
        // Does nothing without an icon or when that step is already showing.
        if (!hasIcon || step == shownStep) return;
        auto it = frames.find(step);
        if (it == frames.end()) {
            const bool full = step == kAlphaSteps;
            // Step 32 draws fadedStatusIcon(base, 0.5).
            QImage image = full ? base : fadedStatusIcon(base, double(step) / kAlphaSteps);
            if (!full) ++painted;
            QPixmap pixmap = QPixmap::fromImage(image);
            // With the ratio set, a 44-pixel image at ratio 2 shows at 22 logical pixels.
            pixmap.setDevicePixelRatio(pixelRatio());
            it = frames.emplace(step, QIcon(pixmap)).first;
        }
        tray->setIcon(it->second);
        shownStep = step;
    }

    // Dispatched from the event loop: the handler may rebuild the menu, which
    // deletes the action that is still emitting.
    void dispatch(const std::string& id) {
        QMetaObject::invokeMethod(
            menu.get(),
            [this, id] {
                // The id is looked up only when the queued call runs, so an id that a rebuild
                // removed is dropped. The copy keeps the item valid if onAction calls setMenu,
                // which clears items.
                auto it = items.find(id);
                if (it != items.end() && onAction) {
                    const StatusMenuItem chosen = it->second;
                    onAction(chosen);
                }
            },
            Qt::QueuedConnection);
    }

    bool chooseByKey(const QKeySequence& pressed) {
        for (const auto& [sequence, id] : keyEquivalents) {
            // When several entries share a sequence, the first filled wins.
            if (sequence.matches(pressed) != QKeySequence::ExactMatch) continue;
            // Every open submenu and the top menu are closed before dispatching, so a key choice
            // does not leave the menu up.
            for (QMenu* sub : menu->findChildren<QMenu*>())
                if (sub->isVisible()) sub->close();
            menu->close();
            dispatch(id);
            return true;
        }
        return false;
    }

    void fill(QMenu& target, const StatusMenu& model) {
        for (const StatusMenuItem& entry : model) {
            // Separators get their id and visibility but are never chosen.
            if (entry.kind == StatusMenuItem::Kind::separator) {
                QAction* s = target.addSeparator();
                s->setObjectName(QString::fromStdString(entry.id));
                s->setVisible(!entry.hidden);
                continue;
            }
            QAction* action = nullptr;
            if (entry.hasSubmenu) {
                // The submenu is parented to `target` so it is destroyed with it. It also gets the
                // key filter, because an open submenu holds the keyboard itself.
                auto* sub = new QMenu(QString::fromStdString(entry.submenuTitle), &target);
                sub->installEventFilter(keyFilter.get());
                sub->setObjectName(QString::fromStdString(entry.id + ".submenu"));
                fill(*sub, entry.submenu);
                action = sub->menuAction();
                action->setText(QString::fromStdString(entry.title));
                target.addAction(action);
            } else {
                action = target.addAction(QString::fromStdString(entry.title));
            }
            action->setObjectName(QString::fromStdString(entry.id));
            action->setVisible(!entry.hidden);
            action->setEnabled(entry.enabled);
            // Only checked entries become checkable, so unchecked ones show no check box.
            if (entry.checked) {
                action->setCheckable(true);
                action->setChecked(true);
            }
            // An entry with a submenu opens it instead of choosing, and one without an action is
            // shown but never reported.
            const bool chooses = !entry.action.empty() && !entry.hasSubmenu;
            if (!entry.keyEquivalent.empty()) {
                // The model stores the key alone, so "Q" becomes Ctrl+Q. The shortcut is displayed
                // in the menu, but while the menu is open it is the filter that does the choosing.
                const QKeySequence sequence(QString::fromStdString("Ctrl+" + entry.keyEquivalent));
                action->setShortcut(sequence);
                action->setShortcutVisibleInContextMenu(true);
                // A disabled or hidden entry still displays its shortcut but cannot be chosen by
                // key.
                if (chooses && entry.enabled && !entry.hidden) keyEquivalents.emplace_back(sequence, entry.id);
            }
            if (chooses) {
                items[entry.id] = entry;
                const std::string id = entry.id;
                // The connection's context is the menu, so it goes when clear() deletes the action
                // or the menu itself is destroyed.
                QObject::connect(action, &QAction::triggered, menu.get(), [this, id] { dispatch(id); });
            }
        }
    }
};

QtStatusItem::QtStatusItem() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->menu->setObjectName("statusMenu");
    // The lambda holds the raw Impl pointer, and Impl owns the filter, so the filter never
    // outlives what it calls.
    impl->keyFilter = std::make_unique<KeyEquivalentFilter>([impl](const QKeySequence& k) { return impl->chooseByKey(k); });
    impl->menu->installEventFilter(impl->keyFilter.get());
    impl->tray->setContextMenu(impl->menu.get());
    QObject::connect(impl->menu.get(), &QMenu::aboutToShow, impl->menu.get(), [impl] {
        if (impl->onMenuWillOpen) impl->onMenuWillOpen();
    });
    // A left click opens the same menu as a right click. A click the tray
    // counts as the second of a double click (as X11 trays may, right after
    // a dialog closed) opens it too.
    QObject::connect(impl->tray.get(), &QSystemTrayIcon::activated, impl->menu.get(),
                     [impl](QSystemTrayIcon::ActivationReason reason) {
                         const bool click =
                             reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick;
                         // A click while the menu is already open does not pop it up again.
                         if (click && !impl->menu->isVisible())
                             impl->menu->popup(QCursor::pos());
                     });
}

QtStatusItem::~QtStatusItem() {
    // The icon leaves the tray and the menu is detached before Impl's members are destroyed.
    impl_->tray->hide();
    impl_->tray->setContextMenu(nullptr);
}

bool QtStatusItem::isAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtStatusItem::setVisible(bool visible) {
    impl_->visible = visible;
    // The wish is stored, but the icon shows only while a system tray exists.
    impl_->tray->setVisible(visible && isAvailable());
}

// Reports the tray's real state, so it is false without a tray even after setVisible(true).
bool QtStatusItem::isVisible() const { return impl_->tray->isVisible(); }

void QtStatusItem::setIcon(const StatusIcon& icon) {
    // The same picture is not redrawn; it is only returned to full opacity.
    if (impl_->hasIcon && icon == impl_->icon) {
        impl_->show(kAlphaSteps);
        return;
    }
    impl_->icon = icon;
    impl_->hasIcon = true;
    const qreal ratio = impl_->pixelRatio();
    // At ratio 1.5 the image is lround(33.0) = 33 pixels square.
    const int pixels = static_cast<int>(std::lround(kIconSize * ratio));
    impl_->base = drawStatusIcon(icon, QSize(pixels, pixels), StatusIconColors::fromApplicationPalette());
    ++impl_->painted;
    impl_->frames.clear();
    // Resetting shownStep makes show() set the new picture even at an unchanged step.
    impl_->shownStep = -1;
    impl_->show(kAlphaSteps);
    impl_->tray->setToolTip(QString::fromStdString(icon.accessibilityDescription));
}

void QtStatusItem::setAlpha(double alpha) {
    // Alpha 0.3 gives 19.2, rounded to step 19. Values outside 0..1 are clamped first.
    const int step = static_cast<int>(std::lround(std::clamp(alpha, 0.0, 1.0) * kAlphaSteps));
    impl_->show(step);
}

void QtStatusItem::setMenu(const StatusMenu& menu) {
    QMenu& top = *impl_->menu;
    // Submenus are the menu's children; the old ones go with their actions.
    for (QMenu* sub : top.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) sub->deleteLater();
    top.clear();
    // After the tables are cleared, a queued dispatch of an old id finds nothing unless the new
    // menu reuses that id.
    impl_->items.clear();
    impl_->keyEquivalents.clear();
    impl_->fill(top, menu);
}

void QtStatusItem::setOnMenuWillOpen(std::function<void()> handler) { impl_->onMenuWillOpen = std::move(handler); }

void QtStatusItem::setOnAction(std::function<void(const StatusMenuItem&)> handler) {
    impl_->onAction = std::move(handler);
}

QSystemTrayIcon* QtStatusItem::trayIcon() const { return impl_->tray.get(); }
QMenu* QtStatusItem::menu() const { return impl_->menu.get(); }
int QtStatusItem::paintedFrames() const { return impl_->painted; }

}  // namespace platform
