#include "e2e/Toast.h"

#include <algorithm>
#include <optional>
#include <sstream>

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

std::string describe(const std::vector<WindowInfo>& windows) {
    std::string out;
    for (const auto& w : windows) out += "  window " + std::to_string(w.id) + " " + describe(w) + "\n";
    return out.empty() ? "  (no windows)\n" : out;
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

Look lookOnce(XDisplay& x, const std::vector<WindowInfo>& windows, std::uint64_t toast) {
    Look look;
    const auto at = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.id == toast; });
    if (at == windows.end()) return look;
    look.onScreen = true;
    look.toast = *at;
    for (auto above = at + 1; above != windows.end(); ++above)
        if (overlap(above->frame, at->frame)) look.over.push_back(*above);
    // Inside the card's rounded border and margin: its fill, the mascot and the text.
    look.card = x.mostCommonColour({at->frame.x + 12, at->frame.y + 12, at->frame.width - 24, at->frame.height - 24});
    return look;
}

bool holds(const testsupport::NotificationListener::Notice& n, const std::string& message) {
    return n.name.find(message) != std::string::npos || n.description.find(message) != std::string::npos;
}

}  // namespace

ScreenReader::ScreenReader(const Session& session)
    : session_(&session), display_(session.desktop.display().displayName()) {}

ScreenReader::~ScreenReader() {
    stop_ = true;
    if (looker_.joinable()) looker_.join();
}

void ScreenReader::follow(pid_t pid) {
    listener_.follow(pid);
    pid_ = pid;
    if (session_ && !looker_.joinable()) looker_ = std::thread([this] { look(); });
}

// Each toast in the order heard: looked at from the moment it was heard
// until it goes, or a later one is heard (the program shows one toast at a
// time; a new message takes the place of the one shown).
void ScreenReader::look() {
    auto opened = XDisplay::open(display_);
    for (std::size_t next = 0; !stop_;) {
        if (!listener_.waitForMore(next, 100ms)) continue;
        const auto notice = listener_.heard().at(next);
        const auto superseded = [&] { return stop_ || listener_.heard().size() > next + 1; };
        Sight sight;
        if (!opened) sight.fault = "the display could not be looked at: " + opened.error().description + "\n";
        else sight = lookAt(**opened, notice, superseded, "toast-" + std::to_string(next + 1));
        sight.done = true;
        {
            std::lock_guard lock(mutex_);
            sights_.push_back(std::move(sight));
        }
        looked_.notify_all();
        ++next;
    }
}

ScreenReader::Sight ScreenReader::lookAt(XDisplay& x, const testsupport::NotificationListener::Notice& notice,
                                         const std::function<bool()>& superseded, const std::string& screenshot) {
    Sight sight;
    if (!notice.box) {
        sight.fault = "the program did not say where its toast lies\n";
        return sight;
    }
    // Its window: the smallest of the program's around the middle of where
    // the toast said it lies. The window system may map it a moment after
    // the program told the screen reader.
    const int cx = notice.box->x + notice.box->width / 2, cy = notice.box->y + notice.box->height / 2;
    std::optional<WindowInfo> toast;
    std::vector<WindowInfo> windows;
    for (const auto until = Clock::now() + 5s; !toast && !superseded() && Clock::now() < until;) {
        windows = x.windowsOf(pid_);
        for (const auto& w : windows)
            if (contains(w.frame, cx, cy) &&
                (!toast || w.frame.width * w.frame.height < toast->frame.width * toast->frame.height))
                toast = w;
        if (!toast) std::this_thread::sleep_for(20ms);
    }
    if (!toast) {
        if (!superseded())
            sight.fault = "no window of the program holds the toast at " + std::to_string(cx) + "," +
                          std::to_string(cy) + "\n" + describe(windows);
        return sight;
    }
    // Before its first frame the screen shows what it will: from the first
    // look that shows its card on, each look must show it.
    for (const auto until = Clock::now() + 30s; !superseded();) {
        if (Clock::now() > until) {
            sight.fault += "the toast was still shown after 30 s\n";
            break;
        }
        windows = x.windowsOf(pid_);
        const Look look = lookOnce(x, windows, toast->id);
        if (!look.onScreen) break;
        const bool drawn = sight.drawn || look.cardShown();
        const std::string faults = look.faults(drawn);
        // A look whose pixels were read just after the program hid the toast
        // (at the end of its few seconds) saw what lay under it: it is gone.
        if (!faults.empty() && !lookOnce(x, x.windowsOf(pid_), toast->id).onScreen) break;
        ++sight.looks;
        sight.drawn = drawn;
        if (!faults.empty() && sight.fault.empty()) {
            sight.fault = "at look " + std::to_string(sight.looks) + ": " + faults + describe(windows);
            session_->screenshot(screenshot);
        }
        std::this_thread::sleep_for(20ms);
    }
    if (sight.looks > 0 && !sight.drawn)
        sight.fault += "the screen never showed the toast's card in " + std::to_string(sight.looks) + " looks\n";
    if (sight.looks == 0 && !superseded()) sight.fault += "the toast went before it could be looked at\n";
    return sight;
}

::testing::AssertionResult ScreenReader::heard(const std::string& message, std::chrono::milliseconds timeout) const {
    if (listener_.waitFor(message, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a screen reader heard no notification of \"" << message
                                         << "\"; it heard:\n" << describeHeard();
}

std::size_t ScreenReader::timesHeard(const std::string& message) const {
    const auto heard = listener_.heard();
    return static_cast<std::size_t>(
        std::count_if(heard.begin(), heard.end(), [&](const auto& n) { return holds(n, message); }));
}

std::size_t ScreenReader::heardSoFar() const { return listener_.heard().size(); }

std::vector<std::string> ScreenReader::heardSince(std::size_t mark) const {
    const auto heard = listener_.heard();
    std::vector<std::string> out;
    for (std::size_t i = mark; i < heard.size(); ++i) out.push_back(heard[i].name);
    return out;
}

::testing::AssertionResult ScreenReader::met(const std::string& message, std::size_t mark,
                                             std::chrono::milliseconds timeout) const {
    std::optional<std::size_t> at;
    const auto find = [&] {
        const auto heard = listener_.heard();
        for (std::size_t i = mark; i < heard.size() && !at; ++i)
            if (holds(heard[i], message)) at = i;
        return at.has_value();
    };
    for (const auto until = Clock::now() + timeout; !find() && Clock::now() < until;)
        listener_.waitForMore(listener_.heard().size(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::max(until - Clock::now(), Clock::duration::zero())));
    if (!at)
        return ::testing::AssertionFailure() << "a screen reader heard no toast of \"" << message << "\"; it heard:\n"
                                             << describeHeard();
    if (display_.empty()) return ::testing::AssertionSuccess() << "heard";
    // Looked at until it goes: a few seconds, or the bound of the looks.
    std::unique_lock lock(mutex_);
    if (!looked_.wait_for(lock, 40s, [&] { return sights_.size() > *at; }))
        return ::testing::AssertionFailure() << "the toast of \"" << message << "\" was heard, but its looks did not end";
    const Sight& sight = sights_[*at];
    if (!sight.fault.empty())
        return ::testing::AssertionFailure() << "the toast of \"" << message << "\" as the user met it: " << sight.fault;
    return ::testing::AssertionSuccess() << "heard, and in front at all " << sight.looks << " looks";
}

std::string ScreenReader::describeHeard() const {
    std::string out;
    for (const auto& n : listener_.heard())
        out += "  notification \"" + n.name + "\"" + (n.description.empty() ? "" : " \"" + n.description + "\"") + "\n";
    return out.empty() ? "  (nothing)\n" : out;
}

}  // namespace e2e
