#include "e2e/Toast.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

bool overlap(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool contains(const Rect& r, int x, int y) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; }

std::string describe(const WindowInfo& w) {
    std::ostringstream out;
    out << "\"" << w.name << "\" " << w.frame.width << "x" << w.frame.height << "+" << w.frame.x << "+" << w.frame.y;
    return out.str();
}

std::string hex(std::uint32_t colour) {
    std::ostringstream out;
    out << "#" << std::hex << colour;
    return out.str();
}

// One look at the toast, the window `toast` among the program's `windows`
// (bottom first): where it is, the windows of the program above it that it
// overlaps, and the colour the screen shows most inside its card's border.
struct Look {
    bool onScreen = false;
    WindowInfo toast;
    std::vector<WindowInfo> over;
    std::optional<std::uint32_t> card;

    bool cardShown() const { return card == kToastCardColour; }
    std::string faults(bool drawn) const {
        if (!onScreen) return "the toast is not on screen\n";
        std::string out;
        for (const auto& w : over) out += "the toast " + describe(toast) + " is under the window " + describe(w) + "\n";
        if (drawn && !cardShown())
            out += "where the toast " + describe(toast) + " lies the screen shows mostly " +
                   (card ? hex(*card) : std::string("nothing readable")) + ", not its card's " +
                   hex(kToastCardColour) + "\n";
        return out;
    }
};

Look lookAt(const Session& session, const std::vector<WindowInfo>& windows, std::uint64_t toast) {
    Look look;
    const auto at = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.id == toast; });
    if (at == windows.end()) return look;
    look.onScreen = true;
    look.toast = *at;
    for (auto above = at + 1; above != windows.end(); ++above)
        if (overlap(above->frame, at->frame)) look.over.push_back(*above);
    // Inside the card's rounded border and margin: its fill, the mascot and the text.
    look.card = session.x().mostCommonColour(
        {at->frame.x + 12, at->frame.y + 12, at->frame.width - 24, at->frame.height - 24});
    return look;
}

}  // namespace

::testing::AssertionResult toastInFront(const Session& session, pid_t pid, std::uint64_t toast, bool drawn) {
    const std::string faults = lookAt(session, session.x().windowsOf(pid), toast).faults(drawn);
    if (faults.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << faults << describeWindows(session, pid);
}

::testing::AssertionResult toastStaysInFront(const Session& session, pid_t pid, const std::string& message,
                                             const std::string& screenshot, std::chrono::milliseconds timeout) {
    // Its message's label, where a screen reader reads it, lies inside the
    // toast: the smallest window of the program around it.
    std::optional<testsupport::ScreenBox> label;
    if (!testsupport::waitUntil(
            [&] { return (label = testsupport::shownBox(pid, message, "label")).has_value(); }, timeout))
        return ::testing::AssertionFailure() << "no toast showed \"" << message << "\"\n"
                                             << testsupport::describeShown(testsupport::shownElements(pid));
    const int cx = label->x + label->width / 2, cy = label->y + label->height / 2;
    std::optional<WindowInfo> toast;
    const auto around = [&] {
        for (const auto& w : session.x().windowsOf(pid))
            if (contains(w.frame, cx, cy) &&
                (!toast || w.frame.width * w.frame.height < toast->frame.width * toast->frame.height))
                toast = w;
        return toast.has_value();
    };
    if (!testsupport::waitUntil(around, timeout))
        return ::testing::AssertionFailure() << "no window of the program holds the toast's text at " << cx << ","
                                             << cy << "\n" << describeWindows(session, pid);

    // Until it goes: the program hides it after a few seconds. Before its
    // first frame the screen shows what it will: from the first look that
    // shows its card on, each look must show it.
    int looks = 0;
    bool drawn = false, shot = false, gone = false;
    std::string fault;
    const auto deadline = Clock::now() + 30s;
    while (!gone && Clock::now() < deadline) {
        const Look look = lookAt(session, session.x().windowsOf(pid), toast->id);
        if ((gone = !look.onScreen)) break;
        const bool cardShown = drawn || look.cardShown();
        const std::string faults = look.faults(cardShown);
        // A look whose pixels were read just after the program hid the toast
        // (at the end of its few seconds) saw what lay under it: it is gone.
        if (!faults.empty() && (gone = !lookAt(session, session.x().windowsOf(pid), toast->id).onScreen)) break;
        ++looks;
        drawn = cardShown;
        if (!faults.empty() && fault.empty())
            fault = "at look " + std::to_string(looks) + ": " + faults + describeWindows(session, pid);
        // The first look drawn, or the first that failed.
        if (!shot && (drawn || !faults.empty())) {
            session.screenshot(screenshot);
            shot = true;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (looks == 0) return ::testing::AssertionFailure() << "the toast went before it could be looked at";
    if (!gone) fault += "the toast was still shown after 30 s\n";
    if (!drawn) fault += "the screen never showed the toast's card in " + std::to_string(looks) + " looks\n";
    if (!fault.empty()) return ::testing::AssertionFailure() << fault;
    return ::testing::AssertionSuccess() << "all " << looks << " looks";
}

::testing::AssertionResult ScreenReader::heard(const std::string& message, std::chrono::milliseconds timeout) const {
    if (listener_.waitFor(message, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a screen reader heard no notification of \"" << message
                                         << "\"; it heard:\n" << describeHeard();
}

std::size_t ScreenReader::timesHeard(const std::string& message) const {
    const auto heard = listener_.heard();
    return static_cast<std::size_t>(std::count_if(heard.begin(), heard.end(), [&](const auto& n) {
        return n.name.find(message) != std::string::npos || n.description.find(message) != std::string::npos;
    }));
}

std::string ScreenReader::describeHeard() const {
    std::string out;
    for (const auto& n : listener_.heard())
        out += "  notification \"" + n.name + "\"" + (n.description.empty() ? "" : " \"" + n.description + "\"") + "\n";
    return out.empty() ? "  (nothing)\n" : out;
}

}  // namespace e2e
