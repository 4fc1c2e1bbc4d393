/*
 * Checks that a WindowHost is centred once and only hides when closed. Checks that a Sheet over it
 * cancels on Escape and presses its default button on Return. Checks that a BecameActive source
 * fires each live subscriber.
 */
#include "platform/ui/WindowHost.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/ui/BecameActive.h"
#include "platform/ui/testing/KeyPress.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/Sheet.h"

namespace platform::ui {
namespace {

using testsupport::pressKey;

TEST(WindowHost, CentredOnceAndClosingOnlyHides) {
    WindowHost host("Host", {.size = {400, 300}});
    auto* field = new QLineEdit;
    host.setContent(field);
    QRect expected(QPoint(), QSize(400, 300));
    // The expected position is computed as the constructor does it, so the check holds on any
    // screen size.
    expected.moveCenter(QGuiApplication::primaryScreen()->availableGeometry().center());
    EXPECT_EQ(host.pos(), expected.topLeft());
    int willClose = 0;
    QObject::connect(&host, &WindowHost::willClose, [&] { ++willClose; });

    host.showAndActivate();
    testing::settle();
    // The window is moved by hand so that the second show can tell a kept position from a
    // re-centring.
    host.move(host.pos() + QPoint(25, 10));
    const QPoint moved = host.pos();
    host.close();
    EXPECT_FALSE(host.isVisible());
    EXPECT_EQ(willClose, 1);
    host.showAndActivate();
    EXPECT_EQ(host.pos(), moved) << "not centred again";
    EXPECT_EQ(host.content(), field) << "the content is kept";

    // The key goes to the field, so the window-wide shortcut is checked from inside the content.
    pressKey(field, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(host.isVisible());
    EXPECT_EQ(willClose, 2);
}

TEST(Sheet, EscapeCancelsAndReturnPressesTheDefaultButton) {
    WindowHost host("Host", {.size = {400, 300}});
    host.showAndActivate();
    // Each pass builds a fresh sheet and content, first pressing Escape, then Return.
    for (bool escape : {true, false}) {
        auto* content = new QWidget;
        auto* box = new QVBoxLayout(content);
        auto* ok = new QPushButton("OK");
        ok->setDefault(true);
        box->addWidget(ok);
        int cancelled = 0, pressed = 0;
        QObject::connect(ok, &QPushButton::clicked, [&] { ++pressed; });
        auto* sheet = new Sheet(&host, content);
        sheet->setOnCancel([&] { ++cancelled; });
        sheet->present();
        testing::settle();
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        // Escape should call only the cancel handler, and Return should click only the default
        // button.
        pressKey(content, escape ? Qt::Key_Escape : Qt::Key_Return);
        EXPECT_EQ(cancelled, escape ? 1 : 0);
        EXPECT_EQ(pressed, escape ? 0 : 1);
        if (escape) EXPECT_FALSE(sheet->isVisible());
        else sheet->dismiss();
        testing::settle();
    }
}

TEST(BecameActive, TheDoubleFiresEveryLiveHandler) {
    ManualBecameActiveSource source;
    int a = 0, b = 0;
    auto first = source.subscribe([&] { ++a; });
    {
        auto second = source.subscribe([&] { ++b; });
        source.fire();
    }
    source.fire();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(source.subscriberCount(), 1u);
}

}  // namespace
}  // namespace platform::ui
