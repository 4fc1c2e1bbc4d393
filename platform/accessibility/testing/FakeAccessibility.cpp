/*
 * Implements the accessibility doubles. The element edits its UTF-8 text by a code-point
 * selection, as a text field would. The system view counts trust requests, focus queries and
 * searches and returns whatever the test scripted.
 */
#include "platform/accessibility/testing/FakeAccessibility.h"

#include <algorithm>
#include <utility>

#include "platform/text/Unicode.h"

namespace platform {

namespace {
// The byte offsets of the selection in `text` (code-point offsets, either order).
std::pair<std::size_t, std::size_t> selectionBytes(const std::string& text, AccessibleTextRange selection) {
    text::TextOffsets offsets(text);
    // A negative offset is clamped to 0, so a range reaching before the start begins at the first
    // byte.
    auto byteAt = [&](int index) { return offsets.byteFromCodePoint(static_cast<std::size_t>(std::max(index, 0))); };
    // Ordering the two ends lets a backward selection such as {5,2} cover the same bytes as {2,5}.
    return {byteAt(std::min(selection.start, selection.end)), byteAt(std::max(selection.start, selection.end))};
}
}  // namespace

Status FakeAccessibleElement::setSelectedText(const std::string& inserted) {
    // Recorded before the failure check, so a failed write appears in writes too.
    writes.push_back(inserted);
    if (setFailure) return fail(*setFailure);
    auto [from, to] = selectionBytes(text, selection);
    // The caret is counted in code points from the lower end: replacing {6,11} with "there" puts
    // it at 6 + 5 = 11.
    int caret = std::min(selection.start, selection.end) + static_cast<int>(text::codePointCount(inserted));
    text = text.substr(0, from) + inserted + text.substr(to);
    selection = {caret, caret};
    return ok();
}

Result<std::string> FakeAccessibleElement::selectedText() {
    auto [from, to] = selectionBytes(text, selection);
    return text.substr(from, to - from);
}

Result<AccessibleTextRange> FakeAccessibleElement::selectionRange() { return selection; }

Status FakeAccessibility::requestTrust() {
    ++trustRequests;
    // Trust becomes trustAfterRequest rather than true, so a test can script a refused request.
    trusted = trustAfterRequest;
    return ok();
}

Result<std::shared_ptr<AccessibleElement>> FakeAccessibility::focusedElement() {
    ++focusQueries;
    return focused;
}

Result<std::shared_ptr<AccessibleElement>> FakeAccessibility::searchFocusedElement() {
    ++searches;
    // With searched unset the search goes through focusedElement, so focusQueries rises along with
    // searches.
    return searched ? *searched : focusedElement();
}

}  // namespace platform
