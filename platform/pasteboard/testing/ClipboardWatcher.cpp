/*
 * Watches a Wayland compositor's clipboard through the data-control protocol on a thread of its
 * own. It counts each selection another program sets, the empty ones among them, and the copies it
 * makes itself. start() connects and takes in the selection already held through one round trip,
 * then hands the connection to run(), which polls the display, a wake eventfd and the pipes being
 * read. Each new selection goes to the Answer callback, whose text, if any, is set as the
 * clipboard with an extra private mime type so that the watcher skips its own notice. The counters
 * are atomics read from any thread; the offer, source and pipe lists belong to the watcher's
 * thread once it runs.
 */
#include "platform/pasteboard/testing/ClipboardWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "platform/pasteboard/DataControlLink.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform {

namespace {

// Offered beside the text, so the watcher knows its own copies when the
// compositor tells of them.
constexpr const char* kOwnMime = "application/x-parlowen-clipboard-watcher";

using Clock = std::chrono::steady_clock;

}  // namespace

struct ClipboardWatcher::State : DataControlLink {
    Answer answer;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Selections set by other programs since start(), not counting the watcher's own copies; empty
    // counts those with no mime type at all.
    std::atomic<int> selections{0};
    std::atomic<int> empty{0};
    std::atomic<int> copies{0};
    std::atomic<int> reads{0};
    // Delays after a text-bearing selection at which its text is asked for, once each; fixed
    // before the thread starts.
    std::vector<std::chrono::milliseconds> readAfter;

    // The watcher's thread only.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    // The offer holding the selection now; it stays in offers until the next notice replaces it.
    zwlr_data_control_offer_v1* current = nullptr;
    std::map<zwlr_data_control_source_v1*, std::string> sources;
    std::string currentText;  // the mime type the current selection's text is read as; empty: none
    std::vector<Clock::time_point> readsDue;  // of the current selection
    std::vector<int> reading;  // our ends of the pipes being read

    // The eventfd write wakes the thread's poll so it sees stopping; only after the join are the
    // offers, sources and pipes that thread uses torn down.
    ~State() {
        if (thread.joinable()) {
            stopping = true;
            const std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
            thread.join();
        }
        for (auto& [offer, mimes] : offers) zwlr_data_control_offer_v1_destroy(offer);
        for (auto& [source, text] : sources) zwlr_data_control_source_v1_destroy(source);
        for (int fd : reading) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    // The previous offer is dropped even when the new one is the watcher's own copy, and so are
    // any reads still due for it.
    void selection(zwlr_data_control_offer_v1* offer) {
        if (current) {
            offers.erase(current);
            zwlr_data_control_offer_v1_destroy(current);
        }
        current = offer;
        const std::vector<std::string> mimes = offer ? offers[offer] : std::vector<std::string>{};
        readsDue.clear();
        currentText.clear();
        // The watcher's own copy, recognised by kOwnMime, is neither counted nor answered, so an
        // answer never sets off another answer.
        if (std::find(mimes.begin(), mimes.end(), kOwnMime) != mimes.end()) return;
        ++selections;
        if (mimes.empty()) ++empty;
        // The later entry wins: with both offered, the text is read as text/plain;charset=utf-8.
        for (const char* mime : {"text/plain", "text/plain;charset=utf-8"})
            if (std::find(mimes.begin(), mimes.end(), mime) != mimes.end()) currentText = mime;
        if (!currentText.empty())
            for (auto after : readAfter) readsDue.push_back(Clock::now() + after);
        // The answer sees only the mime list; a cleared clipboard reaches it as an empty list.
        if (auto text = answer(mimes)) copy(*text);
    }

    // Asks the current selection's owner for its text; read as it comes.
    void read() {
        int fds[2];
        // Non-blocking, so drain() can stop at EAGAIN instead of stalling the loop.
        if (!current || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        zwlr_data_control_offer_v1_receive(current, currentText.c_str(), fds[1]);
        wl_display_flush(display);
        ::close(fds[1]);
        reading.push_back(fds[0]);
    }

    // Takes what a pipe holds; true once it has ended.
    bool drain(int fd) {
        char buffer[4096];
        for (;;) {
            // Loops until EAGAIN (more to come, pipe kept) or the end; only end of file counts as
            // a read, while an error just closes the pipe.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return false;
            if (n == 0) ++reads;
            ::close(fd);
            return true;
        }
    }

    void copy(const std::string& text) {
        auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
        sources[source] = text;
        // send writes the text kept for that source and closes the pipe; cancelled forgets and
        // destroys the source once the compositor drops it.
        static const zwlr_data_control_source_v1_listener listener = {
            .send = [](void* d, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
                const std::string& text = static_cast<State*>(d)->sources[source];
                (void)!::write(fd, text.data(), text.size());
                ::close(fd);
            },
            .cancelled = [](void* d, zwlr_data_control_source_v1* source) {
                static_cast<State*>(d)->sources.erase(source);
                zwlr_data_control_source_v1_destroy(source);
            },
        };
        zwlr_data_control_source_v1_add_listener(source, &listener, this);
        // kOwnMime marks this copy so that selection() ignores the notice of it.
        for (const char* mime : {"text/plain;charset=utf-8", "text/plain", kOwnMime})
            zwlr_data_control_source_v1_offer(source, mime);
        zwlr_data_control_device_v1_set_selection(device, source);
        wl_display_flush(display);
        ++copies;
    }

    void run() {
        // A reader that closes its pipe early must not end the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stopping) {
            // Events already queued are dispatched before reading, so poll never sleeps while they
            // wait.
            while (wl_display_prepare_read(display) != 0)
                if (wl_display_dispatch_pending(display) < 0) return;
            wl_display_flush(display);
            std::vector<pollfd> fds{{wl_display_get_fd(display), POLLIN, 0}, {wake, POLLIN, 0}};
            for (int fd : reading) fds.push_back({fd, POLLIN, 0});
            // Sleeps until the earliest due read; the extra millisecond makes up for truncation,
            // so 2.4 ms left gives a 3 ms timeout and the time has passed on waking.
            int timeout = -1;
            if (!readsDue.empty()) {
                const auto next = *std::min_element(readsDue.begin(), readsDue.end());
                timeout = static_cast<int>(std::max<long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1));
            }
            // A failed or interrupted poll gives up this read attempt and starts the loop again.
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                wl_display_cancel_read(display);
                continue;
            }
            if (fds[0].revents & POLLIN) {
                if (wl_display_read_events(display) < 0) return;
            } else {
                wl_display_cancel_read(display);
            }
            if (wl_display_dispatch_pending(display) < 0) return;
            // Entries from index 2 on are the pipes; any event, a hang-up included, sends one to
            // drain().
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents && drain(fds[i].fd)) std::erase(reading, fds[i].fd);
            const auto now = Clock::now();
            // erase_if returns how many times it removed, so two delays falling due together give
            // two reads.
            const auto due = std::erase_if(readsDue, [&](Clock::time_point at) { return at <= now; });
            for (std::size_t i = 0; i < due; ++i) read();
        }
    }
};

Result<std::unique_ptr<ClipboardWatcher>> ClipboardWatcher::start(const Environment& env, Answer answer,
                                                                  std::vector<std::chrono::milliseconds> readAfter) {
    auto state = std::make_unique<State>();
    state->answer = std::move(answer);
    state->readAfter = std::move(readAfter);
    if (auto opened = state->open(env, 1); !opened) return fail(opened.error());
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    state->device = zwlr_data_control_manager_v1_get_data_device(state->manager, state->seat);
    static const zwlr_data_control_device_v1_listener deviceListener = {
        .data_offer = [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            auto* s = static_cast<State*>(d);
            s->offers[offer];
            static const zwlr_data_control_offer_v1_listener offerListener = {
                .offer = [](void* d, zwlr_data_control_offer_v1* offer, const char* mime) {
                    static_cast<State*>(d)->offers[offer].emplace_back(mime);
                },
            };
            zwlr_data_control_offer_v1_add_listener(offer, &offerListener, s);
        },
        .selection = [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<State*>(d)->selection(offer);
        },
        .finished = [](void*, zwlr_data_control_device_v1*) {},
        .primary_selection = [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            // PRIMARY is not watched: its offers are dropped as they come.
            auto* s = static_cast<State*>(d);
            if (!offer) return;
            s->offers.erase(offer);
            zwlr_data_control_offer_v1_destroy(offer);
        },
    };
    zwlr_data_control_device_v1_add_listener(state->device, &deviceListener, state.get());
    // What the clipboard holds when it starts is no news to answer.
    Answer answerLater = std::move(state->answer);
    state->answer = [](const std::vector<std::string>&) { return std::nullopt; };
    if (wl_display_roundtrip(state->display) < 0)
        return fail(dataControlFailure("connectionLost", state->describeError()));
    state->answer = std::move(answerLater);
    // The counters and due reads are reset so only changes after start() count.
    state->selections = 0;
    state->empty = 0;
    state->readsDue.clear();
    State* s = state.get();
    // From here the State is the thread's, until the destructor joins it.
    state->thread = std::thread([s] { s->run(); });
    return std::unique_ptr<ClipboardWatcher>(new ClipboardWatcher(std::move(state)));
}

ClipboardWatcher::ClipboardWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClipboardWatcher::~ClipboardWatcher() = default;

int ClipboardWatcher::selections() const { return state_->selections; }
int ClipboardWatcher::emptySelections() const { return state_->empty; }
int ClipboardWatcher::copies() const { return state_->copies; }
int ClipboardWatcher::reads() const { return state_->reads; }

}  // namespace platform
