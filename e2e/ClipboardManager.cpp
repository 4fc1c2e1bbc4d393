// The suite's stand-in for a desktop clipboard manager: an X client that
// reads the clipboard's text behind the other programs' backs, as the
// managers many X11 users run do with their defaults.
//
//   clipboard-manager rereads <file>   reads each new owner's text at about
//                                      60, 220 and 570 ms after it took the
//                                      clipboard (as CopyQ does)
//   clipboard-manager polls <file>     reads the clipboard's text every 0.5 s
//                                      (as Parcellite does)
//
// Each read that got text goes into `file` with the time it was asked for
// (e2e/ReadRecords.h); the file exists once the client watches the
// clipboard. It reads the CLIPBOARD selection only, never PRIMARY (neither
// manager does by default), and owns nothing.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "e2e/ReadRecords.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRereads[] = {60ms, 220ms, 570ms};
constexpr auto kPollEvery = 500ms;
// An owner that answers no sooner is taken as hung; the read is given up.
constexpr auto kAnswerBound = 2s;

class Manager {
public:
    Manager(Display* display, bool polls, std::string file) : d_(display), polls_(polls), file_(std::move(file)) {
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        incr_ = XInternAtom(d_, "INCR", False);
        // One property per read in flight at most; a late answer to a read
        // given up lands on another and is dropped.
        for (int i = 0; i < 2; ++i)
            properties_[i] = XInternAtom(d_, ("PARLOWEN_E2E_CLIPBOARD_MANAGER_" + std::to_string(i)).c_str(), False);
    }

    bool watch() {
        int events = 0, errors = 0;
        if (!XFixesQueryExtension(d_, &events, &errors)) return false;
        fixesEvents_ = events;
        if (!polls_) XFixesSelectSelectionInput(d_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
        XSync(d_, False);
        nextPoll_ = Clock::now();
        return true;
    }

    void run() {
        for (;;) {
            while (XPending(d_)) {
                XEvent event;
                XNextEvent(d_, &event);
                handle(event);
            }
            const auto now = Clock::now();
            if (inFlight_ && now >= inFlight_->giveUpAt) {
                std::fprintf(stdout, "%s read given up: the owner did not answer\n",
                             e2e::reads::formatTimeOfDay(inFlight_->asked).c_str());
                inFlight_.reset();
            }
            if (polls_ && now >= nextPoll_) {
                // While someone owns the clipboard, and one read at a time.
                if (!inFlight_ && XGetSelectionOwner(d_, clipboard_) != None) due_.push_back(now);
                // On a fixed beat: a late wake-up does not shift the later polls.
                while (nextPoll_ <= now) nextPoll_ += kPollEvery;
            }
            if (!inFlight_ && !due_.empty() && due_.front() <= now) {
                due_.pop_front();
                ask();
            }
            std::optional<Clock::time_point> wake;
            const auto sooner = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
            if (inFlight_) sooner(inFlight_->giveUpAt);
            else if (!due_.empty()) sooner(due_.front());
            if (polls_) sooner(nextPoll_);
            int timeout = -1;
            if (wake)
                timeout = static_cast<int>(std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count()));
            // A round trip above may have queued events the socket no longer shows.
            if (XEventsQueued(d_, QueuedAfterFlush) > 0) continue;
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            if (::poll(&fd, 1, timeout) < 0 && errno != EINTR) return;
            if (fd.revents & (POLLHUP | POLLERR)) return;
        }
    }

private:
    struct InFlight {
        Atom property;
        int asked;  // time of day
        Clock::time_point giveUpAt;
    };

    void handle(const XEvent& event) {
        if (event.type == fixesEvents_ + XFixesSelectionNotify) {
            const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notice.owner == None) return;
            // A new owner: its reads, in place of any still due for the one before.
            const auto now = Clock::now();
            due_.clear();
            for (auto after : kRereads) due_.push_back(now + after);
            return;
        }
        if (event.type != SelectionNotify || !inFlight_) return;
        const XSelectionEvent& answer = event.xselection;
        if (answer.requestor != window_ || answer.selection != clipboard_) return;
        if (answer.property != None && answer.property != inFlight_->property) return;  // a read given up
        const InFlight read = *inFlight_;
        inFlight_.reset();
        if (answer.property == None) return;  // no owner, or no text
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, window_, read.property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                               &left, &data) != Success)
            return;
        std::string text;
        if (data && format == 8 && type != incr_) text.assign(reinterpret_cast<const char*>(data), items);
        if (data) XFree(data);
        if (type == incr_) {
            std::fprintf(stdout, "%s read skipped: the owner sends its text in parts\n",
                         e2e::reads::formatTimeOfDay(read.asked).c_str());
            return;
        }
        e2e::reads::append(file_, read.asked, text);
        std::fprintf(stdout, "%s read %zu bytes\n", e2e::reads::formatTimeOfDay(read.asked).c_str(), text.size());
        std::fflush(stdout);
    }

    void ask() {
        const Atom property = properties_[next_++ % 2];
        XDeleteProperty(d_, window_, property);
        const int asked = e2e::reads::timeOfDay();
        XConvertSelection(d_, clipboard_, utf8_, property, window_, CurrentTime);
        XFlush(d_);
        inFlight_ = InFlight{property, asked, Clock::now() + kAnswerBound};
    }

    Display* d_;
    bool polls_;
    std::string file_;
    Window window_ = None;
    Atom clipboard_ = None, utf8_ = None, incr_ = None;
    Atom properties_[2] = {None, None};
    unsigned next_ = 0;
    int fixesEvents_ = 0;
    std::deque<Clock::time_point> due_;  // reads to make, in order
    Clock::time_point nextPoll_;
    std::optional<InFlight> inFlight_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "rereads" && mode != "polls") {
        std::fprintf(stderr, "usage: %s rereads|polls <file>\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 1;
    }
    Manager manager(display, mode == "polls", argv[2]);
    if (!manager.watch()) {
        std::fprintf(stderr, "%s: the X server has no XFIXES extension\n", argv[0]);
        return 1;
    }
    // Watching now: the road may go on.
    if (std::FILE* file = std::fopen(argv[2], "a")) {
        std::fclose(file);
    } else {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    manager.run();
    return 0;
}
