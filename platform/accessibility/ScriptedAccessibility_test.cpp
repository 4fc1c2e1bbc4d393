/*
 * Tests the permission source's raw trust status and its trust request, and the fake element's
 * text-field editing, both against the FakeAccessibility doubles.
 */
#include "platform/accessibility/testing/FakeAccessibility.h"

#include <gtest/gtest.h>

#include "platform/accessibility/AccessibilityPermissionSource.h"
#include "platform/runtime/ManualExecutor.h"

namespace platform {
namespace {

TEST(AccessibilityPermissionSource, ReportsTrustAsOneOrZeroAndARequestSwitchesItOn) {
    // The fake's trustAfterRequest defaults to true, so starting untrusted lets one request switch
    // the status from 0 to 1.
    FakeAccessibility ax;
    ax.trusted = false;
    AccessibilityPermissionSource source(ax);
    EXPECT_EQ(source.rawStatus(), 0);
    ManualExecutor main;
    // spawn hands the request to the manual executor, and runUntilIdle drives it to completion
    // before done() is checked.
    auto h = spawn(main, source.request());
    main.runUntilIdle();
    EXPECT_TRUE(h.done());
    EXPECT_EQ(ax.trustRequests, 1);
    EXPECT_EQ(source.rawStatus(), 1);
}

// The double edits like a text field, so tests of insertion see real results.
TEST(FakeAccessibleElement, ReplacesTheSelectionOrInsertsAtTheCaret) {
    FakeAccessibleElement e;
    e.text = "héllo wörld";
    // Offsets count code points: é and ö take two bytes each in UTF-8, so {6,11} covers bytes 7 to
    // 13, "wörld".
    e.selection = {6, 11};
    EXPECT_EQ(e.selectedText(), "wörld");
    ASSERT_TRUE(e.setSelectedText("there"));
    EXPECT_EQ(e.text, "héllo there");
    // The caret lands after the insertion at 6 + 5 code points = 11, with an empty selection.
    EXPECT_EQ(e.selection, (AccessibleTextRange{11, 11}));
    // With an empty selection the write inserts at the caret, which here appends.
    ASSERT_TRUE(e.setSelectedText("!"));
    EXPECT_EQ(e.text, "héllo there!");
    e.setFailure = accessibilityError(AccessibilityErrorCode::cannotComplete, "no answer");
    auto failed = e.setSelectedText("x");
    // The failed write is still recorded in writes but leaves the text as it was.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, -25204);
    EXPECT_EQ(e.text, "héllo there!");
    EXPECT_EQ(e.writes, (std::vector<std::string>{"there", "!", "x"}));
}

}  // namespace
}  // namespace platform
