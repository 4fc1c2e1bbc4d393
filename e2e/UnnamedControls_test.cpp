// The unnamed-control check: a control read without a name is told with the
// named element before it, and a screen that could not be read whole is
// never taken for one whose controls all carry names.

#include "e2e/UnnamedControls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace e2e {
namespace {

using testsupport::AccessibleElement;
using testsupport::ShownElements;

ShownElements reading(std::vector<AccessibleElement> elements, const std::string& unread = {}) {
    ShownElements r;
    r.assign(elements.begin(), elements.end());
    r.unread = unread;
    return r;
}

TEST(UnnamedControls, TellsEachUnnamedControlAndAScreenThatCouldNotBeReadWhole) {
    const AccessibleElement named{"Save", "push button"}, unnamed{"", "check box"}, label{"Voice", "label"},
        panel{"", "panel"};
    struct Case {
        const char* what;
        ShownElements shown;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"every control named", reading({panel, label, named}), {}},
        {"one control without a name", reading({panel, label, unnamed, named}),
         {"the tab: a check box after \"Voice\""}},
        {"one at the start", reading({unnamed, label}), {"the tab: a check box after \"(the start)\""}},
        {"nothing read", reading({}, "Timeout was reached"),
         {"the tab: not all of it could be read (Timeout was reached)"}},
        {"read in part, every control named", reading({label, named}, "child 3 of 4 of filler \"\" went away"),
         {"the tab: not all of it could be read (child 3 of 4 of filler \"\" went away)"}},
        {"read in part, one without a name", reading({label, unnamed}, "Timeout was reached"),
         {"the tab: a check box after \"Voice\"", "the tab: not all of it could be read (Timeout was reached)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto told = unnamedControls(c.shown, "the tab");
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(static_cast<bool>(noUnnamedControls(told)), c.told.empty());
    }
}

}  // namespace
}  // namespace e2e
