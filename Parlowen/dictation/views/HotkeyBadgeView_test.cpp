/*
 * Checks the labels HotkeyBadgeView builds for a gesture, found by object name: one "keycap" per
 * key, plus optional "verb" and "suffix" labels.
 */
#include "Parlowen/dictation/views/HotkeyBadgeView.h"

#include <gtest/gtest.h>

#include <QLabel>

namespace parlowen {
namespace {

// Texts of every descendant QLabel with the given object name, in findChildren order.
QStringList texts(const QWidget& w, const char* name) {
    QStringList out;
    for (auto* l : w.findChildren<QLabel*>(name)) out << l->text();
    return out;
}

TEST(HotkeyBadgeView, DrawsOneKeycapPerLabelBetweenVerbAndSuffix) {
    HotkeyBadgeView combo(Gesture::combo(0x02, ModifierFlags::shift | ModifierFlags::control), "Press", "to read");
    // Ctrl comes before Shift even though shift is named first in the flags.
    EXPECT_EQ(texts(combo, "keycap"), (QStringList{"Ctrl", "Shift", "D"}));
    EXPECT_EQ(texts(combo, "verb"), QStringList{"Press"});
    EXPECT_EQ(texts(combo, "suffix"), QStringList{"to read"});

    // Neither verb nor suffix: only the keycaps, no gap around them.
    HotkeyBadgeView hold(Gesture::hold(Hotkey::rightOption));
    EXPECT_EQ(texts(hold, "keycap"), QStringList{"Right Alt"});
    // Without a verb or suffix the keycap is the only label.
    EXPECT_EQ(hold.findChildren<QLabel*>().size(), 1);
    hold.adjustSize();
    auto* cap = hold.findChild<QLabel*>("keycap");
    EXPECT_GE(cap->height(), 22);
    // The keycap starts at the widget's left edge, so no spacing or margin comes before it.
    EXPECT_EQ(cap->geometry().left(), 0);
}

}  // namespace
}  // namespace parlowen
