/*
 * Builds the progress view and the floating panel window for one host and checks what a user sees
 * and hears: the named children's texts, an indicator with both bounds at 0, the single accessible
 * name, and a panel that keeps its fixed size and title, appears only between show and close, and
 * shows without taking the focus.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>

#include "Parlowen/listenlater/intake/views/ShareUploadProgressView.h"
#include "platform/ui/FloatingPanel.h"

namespace parlowen {
namespace {

TEST(ShareUploadProgressView, ShowsTheTextsAndReadsAsOneElement) {
    ShareUploadProgressView view("share.example");
    auto* indicator = view.findChild<QProgressBar*>("shareProgressIndicator");
    ASSERT_TRUE(indicator);
    EXPECT_EQ(indicator->minimum(), 0);
    EXPECT_EQ(indicator->maximum(), 0);  // indeterminate
    EXPECT_EQ(view.findChild<QLabel*>("shareProgressTitle")->text(), QString::fromUtf8("Generating share link…"));
    EXPECT_EQ(view.findChild<QLabel*>("shareProgressCaption")->text(),
              "Uploading your audio to share.example. This takes a few seconds.");
    // The accessible name differs from the visible texts: the title's ellipsis becomes a full stop
    // and the caption's second sentence is left out.
    EXPECT_EQ(view.accessibleName(), "Generating share link. Uploading your audio to share.example.");
}

TEST(ShareProgressPanelWindow, A300By120PanelThatShowsAndCloses) {
    ShareProgressPanelWindow window("share.example");
    auto& panel = window.panel();
    EXPECT_EQ(panel.windowTitle(), QString::fromUtf8("Sharing…"));
    EXPECT_EQ(panel.size(), QSize(300, 120));
    // A freshly built window is not on screen; only show puts it there, and close takes it off
    // again.
    EXPECT_FALSE(panel.isOnScreen());
    window.show();
    EXPECT_TRUE(panel.isOnScreen());
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    window.close();
    EXPECT_FALSE(panel.isOnScreen());
}

}  // namespace
}  // namespace parlowen
