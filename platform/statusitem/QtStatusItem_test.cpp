/*
 * Tests QtStatusItem, the Qt view of a status menu model, and the icon drawing in StatusIconArt,
 * on a platform without a system tray. Each test hands the item a model built from sampleMenu,
 * then reads the resulting QMenu and its QActions, or drives them with triggers, key presses, tray
 * activations and aboutToShow. Chosen entries and menu openings reach the test only through the
 * handlers set with setOnAction and setOnMenuWillOpen. Several checks run
 * QCoreApplication::processEvents because an entry's handler is run from the event loop, not while
 * its action emits.
 */
#include "platform/statusitem/QtStatusItem.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/statusitem/StatusIconArt.h"

namespace platform {
namespace {

// Five top-level entries in a fixed order: the hidden "install" at 0, a separator at 1, "last"
// with a one-entry submenu at 2, "preferences" with key "," at 3, and the disabled, checked
// "saved" at 4; the tests index the QMenu's actions by these positions.
StatusMenu sampleMenu() {
    StatusMenuItem prefs;
    prefs.id = "preferences";
    prefs.title = "Preferences\u2026";
    prefs.action = "prefsClicked";
    prefs.keyEquivalent = ",";
    StatusMenuItem copy;
    copy.id = "last.copy";
    copy.title = "Copy";
    copy.action = "copyDictationClicked:";
    copy.representedObject = "hello world";
    StatusMenuItem last;
    last.id = "last";
    last.title = "Last dictation";
    last.hasSubmenu = true;
    last.submenu = {copy};
    StatusMenuItem hidden;
    hidden.id = "install";
    hidden.title = "Install Update";
    hidden.hidden = true;
    StatusMenuItem saved;
    saved.id = "saved";
    saved.title = "Saved device (not connected)";
    saved.enabled = false;
    saved.checked = true;
    return {hidden, StatusMenuItem::separator("sep"), last, prefs, saved};
}

// findChild searches all descendants by objectName, so this also finds entries inside submenus; it
// returns null when no action carries that id.
QAction* actionNamed(QMenu* menu, const char* name) { return menu->findChild<QAction*>(name); }

TEST(QtStatusItem, MenuFollowsTheModelAndChosenEntriesReachTheOwnerFromTheEventLoop) {
    QtStatusItem item;
    std::vector<StatusMenuItem> chosen;
    item.setOnAction([&](const StatusMenuItem& entry) {
        chosen.push_back(entry);
        // The handler empties the very menu whose action it was called from; the check at the end
        // of the test shows the rebuild took effect.
        item.setMenu({});  // replacing the menu from the handler is safe
    });
    item.setMenu(sampleMenu());

    QMenu* menu = item.menu();
    auto top = menu->actions();
    ASSERT_EQ(top.size(), 5);
    EXPECT_FALSE(top[0]->isVisible());
    EXPECT_TRUE(top[1]->isSeparator());
    EXPECT_EQ(top[3]->text(), QString::fromUtf8("Preferences\u2026"));
    // The key equivalent "," becomes Ctrl plus that key.
    EXPECT_EQ(top[3]->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_TRUE(top[3]->isShortcutVisibleInContextMenu());
    EXPECT_FALSE(top[4]->isEnabled());
    EXPECT_TRUE(top[4]->isChecked());
    ASSERT_NE(top[2]->menu(), nullptr);

    // value(0) yields null rather than failing when the submenu has no actions, so the assertion
    // below catches an empty submenu.
    QAction* copy = top[2]->menu()->actions().value(0);
    ASSERT_NE(copy, nullptr);
    copy->trigger();
    EXPECT_TRUE(chosen.empty()) << "dispatched later, not while the action emits";
    // Running the event loop delivers the queued choice: the handler gets the Copy entry with its
    // action and represented text.
    QCoreApplication::processEvents();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].action, "copyDictationClicked:");
    EXPECT_EQ(chosen[0].representedObject, "hello world");
    // The QMenu fetched before the handler's rebuild is still the item's menu, now with no
    // actions.
    EXPECT_TRUE(menu->actions().isEmpty());
}

// An open menu holds the keyboard, yet its entries' key equivalents still
// choose them, from a submenu too; a disabled entry's does not.
TEST(QtStatusItem, KeyEquivalentsChooseTheirEntryWhileTheMenuIsOpen) {
    QtStatusItem item;
    std::vector<std::string> chosen;
    item.setOnAction([&](const StatusMenuItem& entry) { chosen.push_back(entry.id); });
    StatusMenu menu = sampleMenu();
    StatusMenuItem quit;
    quit.id = "quit";
    quit.title = "Quit";
    quit.action = "quitClicked";
    quit.keyEquivalent = "q";
    // Disabled, with key "q", so the first press below shows that a disabled entry ignores its
    // key.
    quit.enabled = false;
    menu.push_back(quit);
    item.setMenu(menu);

    auto press = [](QWidget* target, Qt::Key key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::ControlModifier);
        QCoreApplication::sendEvent(target, &event);
    };
    QMenu* top = item.menu();
    // Position 2 is "last", whose submenu holds the Copy entry.
    QMenu* sub = top->actions()[2]->menu();
    top->popup(QPoint(10, 10));
    sub->popup(QPoint(40, 10));
    // The press goes to the open submenu, which holds the keyboard; Ctrl+Q matches only the
    // disabled Quit entry.
    press(sub, Qt::Key_Q);
    QCoreApplication::processEvents();
    EXPECT_TRUE(chosen.empty()) << "a disabled entry is not chosen by its key";
    // Ctrl+Comma matches "preferences", a top-level entry, although the submenu has the keyboard;
    // choosing it closes both menus.
    press(sub, Qt::Key_Comma);
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, std::vector<std::string>{"preferences"});
    EXPECT_FALSE(top->isVisible());
    EXPECT_FALSE(sub->isVisible());
}

TEST(QtStatusItem, RebuildingReplacesEntriesAndTheMenuOpensWithTheOwnersRefresh) {
    QtStatusItem item;
    int opened = 0;
    item.setOnMenuWillOpen([&] {
        ++opened;
        auto menu = sampleMenu();
        // Position 3 is "preferences"; renaming it lets the check at the end show that the open
        // menu carries the model handed over from this handler.
        menu[3].title = "Refreshed";
        item.setMenu(menu);
    });
    item.setMenu(sampleMenu());
    // A second identical model replaces the first: the action count stays 5 instead of growing to
    // 10.
    item.setMenu(sampleMenu());
    EXPECT_EQ(item.menu()->actions().size(), 5);
    // Emitting the QMenu's aboutToShow signal directly calls the open handler without a real
    // popup.
    emit item.menu()->aboutToShow();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(actionNamed(item.menu(), "preferences")->text(), "Refreshed");
}

// X11 trays may report a single click that follows a closed dialog as a
// double click: it opens the menu all the same, and no click opens a second.
TEST(QtStatusItem, AClickOrADoubleClickOnTheIconOpensTheMenuOnce) {
    // A fresh item per activation reason, so the open count starts at zero for each.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
        QtStatusItem item;
        int opened = 0;
        item.setOnMenuWillOpen([&] { ++opened; });
        item.setMenu(sampleMenu());
        emit item.trayIcon()->activated(reason);
        EXPECT_TRUE(item.menu()->isVisible()) << reason;
        // A further double click while the menu is already visible does not call the open handler
        // a second time.
        emit item.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
        EXPECT_EQ(opened, 1) << reason;
        // Closes the popup before the item is destroyed at the end of the iteration.
        item.menu()->close();
    }
}

TEST(QtStatusItem, PulseFramesArePaintedOncePerAlphaStepAndPicture) {
    // Called before any icon is drawn, as in the drawing test below.
    registerMenuBarIconArtwork();
    QtStatusItem item;
    item.setIcon({StatusIconImage::icon, StatusIconTint::red, "Parlowen"});
    const int afterIcon = item.paintedFrames();
    // Twelve calls over three rounds, but only 0.55, 0.7 and 0.85 are faded frames; 1.0 shows the
    // picture painted by setIcon. Each faded frame is painted in the first round only, so the
    // count grows by 3.
    for (int round = 0; round < 3; ++round)
        for (double a : {0.55, 0.7, 0.85, 1.0}) item.setAlpha(a);
    const int afterPulse = item.paintedFrames();
    EXPECT_EQ(afterPulse - afterIcon, 3) << "three faded frames, each painted once; full alpha is the picture";
    // An icon equal to the current one by operator== is not painted again; changing only the tint
    // to blue costs one paint.
    item.setIcon({StatusIconImage::icon, StatusIconTint::red, "Parlowen"});
    EXPECT_EQ(item.paintedFrames(), afterPulse) << "the same picture is not painted again";
    item.setIcon({StatusIconImage::icon, StatusIconTint::blue, "Parlowen"});
    EXPECT_EQ(item.paintedFrames(), afterPulse + 1);
    // The tooltip carries the icon's accessibilityDescription.
    EXPECT_EQ(item.trayIcon()->toolTip(), "Parlowen");
}

TEST(QtStatusItem, WithoutATrayHostTheItemStaysInvisible) {
    // The offscreen platform has no system tray.
    QtStatusItem item;
    // With no tray, setVisible(true) is accepted but isVisible stays false.
    EXPECT_FALSE(item.isAvailable());
    item.setVisible(true);
    EXPECT_FALSE(item.isVisible());
}

TEST(StatusIconArt, BadgesSitInTheirCornersInTheirColours) {
    registerMenuBarIconArtwork();
    StatusIconColors colors;
    colors.label = Qt::black;
    // Only the two label colours are set; orange and red keep the defaults of StatusIconColors
    // that the checks below compare against.
    colors.secondaryLabel = QColor(0, 0, 0, 128);
    const QSize size(100, 100);
    const QImage update = drawStatusIcon({StatusIconImage::updateBadge, StatusIconTint::none, ""}, size, colors);
    const QImage permission =
        drawStatusIcon({StatusIconImage::permissionBadge, StatusIconTint::none, ""}, size, colors);
    // Update: orange dot of 34 % of the width at the top right.
    EXPECT_EQ(update.pixelColor(100 - 17, 17).rgb(), colors.orange.rgb());
    // A dot of 34 % of 100 px is 34 px wide, radius 17, so its centre sits at (83, 17); the
    // bottom-right point 17 px from both edges must not be orange.
    EXPECT_NE(update.pixelColor(100 - 17, 100 - 17).rgb(), colors.orange.rgb());
    // Permission: red dot of 42 % at the bottom right.
    EXPECT_EQ(permission.pixelColor(100 - 21, 100 - 21).rgb(), colors.red.rgb());
    // 42 % of 100 px is 42 px, radius 21, centre (79, 79); the same distance from the top-right
    // corner must not be red.
    EXPECT_NE(permission.pixelColor(100 - 21, 21).rgb(), colors.red.rgb());
    // The tinted icon takes the tint wherever the shape is opaque.
    const QImage red = drawStatusIcon({StatusIconImage::icon, StatusIconTint::red, ""}, size, colors);
    // Only fully opaque pixels are checked; anti-aliased edges may blend, and more than 500 of the
    // 10 000 pixels ensures the shape was drawn at all.
    int opaque = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            const QColor c = red.pixelColor(x, y);
            if (c.alpha() == 255) {
                ++opaque;
                EXPECT_EQ(c.rgb(), colors.red.rgb());
            }
        }
    EXPECT_GT(opaque, 500);
    // Fading multiplies alpha.
    const QImage faded = fadedStatusIcon(red, 0.55);
    int maxAlpha = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) maxAlpha = std::max(maxAlpha, faded.pixelColor(x, y).alpha());
    // An opaque pixel faded by 0.55 keeps 255 × 0.55 = 140.25 of alpha, so the largest alpha is
    // about 140, within 2 for rounding.
    EXPECT_NEAR(maxAlpha, 140, 2);
}

}  // namespace
}  // namespace platform
