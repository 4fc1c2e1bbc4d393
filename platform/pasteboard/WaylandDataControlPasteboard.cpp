#include "platform/pasteboard/WaylandDataControlPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log/Log.h"
#include "platform/pasteboard/DataControlLink.h"
#include "platform/workspace/ProcessInfo.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

const Logger& dataControlLog() {
    static const Logger log("com.kelvatrum.Parlowen", "pasteboard");
    return log;
}

constexpr std::string_view kUtf8Text = "text/plain;charset=utf-8";
// How long a program pasting our contents may take to read them before its
// pipe is closed on it.
constexpr std::chrono::seconds kReaderBound{10};
// How long a write waits for the compositor to take our new contents.
constexpr std::chrono::seconds kPublishBound{1};
// How long a clear waits for the write that nearly always follows it before
// it empties the clipboard: clipboard managers watch every change, and some
// answer an empty clipboard by putting their last entry back, which would
// land after our write.
constexpr std::chrono::milliseconds kClearDelay{50};

// How many of the processes found reading our text lately are looked at
// first for the next read: the program pasted into and the clipboard
// manager read again and again.
constexpr std::size_t kRecentReaders = 8;

// Contents as the compositor sees them: each mime type with its data, in order.
using MimeData = std::vector<std::pair<std::string, Bytes>>;

MimeData mimeDataFor(const std::vector<PasteboardEntry>& entries) {
    MimeData out;
    auto add = [&](std::string mime, const Bytes& data) {
        if (std::none_of(out.begin(), out.end(), [&](const auto& m) { return m.first == mime; }))
            out.emplace_back(std::move(mime), data);
    };
    for (const auto& e : entries) {
        // Wayland programs ask for the first, older ones and XWayland's bridge for the second.
        if (e.type == pasteboard_type::plainText) add(std::string(kUtf8Text), e.data);
        add(clipboardFormatForType(e.type), e.data);
    }
    return out;
}

struct TypedMime {
    std::string type;
    std::string mime;
};

// The types another program's mime types read as, each from its best mime type.
std::vector<TypedMime> typesOf(const std::vector<std::string>& mimes) {
    std::vector<TypedMime> out;
    for (const auto& mime : mimes) {
        std::string type = typeForClipboardFormat(mime);
        auto seen = std::find_if(out.begin(), out.end(), [&](const TypedMime& t) { return t.type == type; });
        if (seen == out.end())
            out.push_back({std::move(type), mime});
        else if (mime == kUtf8Text)
            seen->mime = mime;
    }
    return out;
}

}  // namespace

// One selection (the clipboard or PRIMARY) and what each side knows of it.
struct WaylandDataControlPasteboard::Selection {
    const bool primary;

    // The caller's thread only.
    std::int64_t ownClears = 0;
    bool owned = false;  // we cleared at least once
    std::vector<PasteboardEntry> contents;
    std::uint64_t skippedOffer = 0;  // the offer whose owner did not answer in time

    // Counted by the connection's thread.
    std::atomic<std::int64_t> foreignChanges{0};

    // Under Connection::mutex.
    TextReadLog reads;  // requests for our plain text, and who made them
    std::uint64_t offerId = 0;  // the current foreign offer; 0: none
    std::vector<std::string> offerMimes;
    std::shared_ptr<const MimeData> pending;  // contents the thread is to set
    bool publishQueued = false;
    std::uint64_t requested = 0;  // contents handed to the thread, counted
    std::uint64_t confirmed = 0;  // of those, the ones the compositor has taken
    std::uint64_t taken = 0;      // the latest of ours another program took over

    // The connection's thread only.
    zwlr_data_control_offer_v1* offer = nullptr;
    zwlr_data_control_source_v1* source = nullptr;  // ours, while it is the selection
    std::uint64_t sourceSerial = 0;                 // of `source`; 0: none
    bool cancelCounted = false;  // our source's end was counted; the new owner's notice follows
    std::optional<Clock::time_point> clearDue;  // a clear not yet followed by a write

    explicit Selection(bool p) : primary(p) {}
};

struct WaylandDataControlPasteboard::Connection : DataControlLink {
    struct OfferState {
        std::vector<std::string> mimes;
    };
    struct SourceState {
        Connection* connection;
        Selection* selection;
        zwlr_data_control_source_v1* source;
        std::shared_ptr<const MimeData> data;
        std::uint64_t generation;  // of the contents it offers
        std::uint64_t serial;      // this source's own, never reused
    };
    struct PendingSync {
        Connection* connection;
        std::function<void()> done;
        wl_callback* callback = nullptr;
    };
    // The search for the process that reads one pipe (the finder's thread).
    struct ReaderSearch {
        std::string pipe;  // as /proc names it
        // Under mutex.
        bool done = false;
        std::optional<pid_t> reader;
    };
    struct PendingWrite {
        int fd;
        std::shared_ptr<const MimeData> data;
        std::size_t index;
        std::size_t offset;
        Clock::time_point deadline;
        // Our plain text: read once the reader has taken every byte out of
        // the pipe (a reader that gives up got nothing), delivered once the
        // source then stays the selection for the settle. The reader holds
        // its end of the pipe until it sees the end of our text, which it
        // sees only once we close ours: we close it only after the search
        // for the reader is done.
        Selection* textOf = nullptr;
        std::uint64_t sourceSerial = 0;
        std::shared_ptr<ReaderSearch> search;  // none: the pipe has no name to look for
    };
    // A whole read of our text, waiting out the settle.
    struct SettlingRead {
        Selection* selection;
        std::uint64_t sourceSerial;
        std::int64_t request;
        Clock::time_point readAt;
    };

    Selection clipboard{false};
    Selection primary{true};
    LocalOwner local;  // the caller's thread only
    int wake = -1;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable confirmations;
    std::deque<std::function<void()>> commands;
    std::uint64_t roundtripsAsked = 0;
    std::uint64_t roundtripsDone = 0;
    bool stopping = false;
    bool ended = false;
    std::string lost;

    // Who reads our text is found on a thread of its own: a pass over /proc
    // takes tens of milliseconds on a full desktop, which neither the
    // compositor's events nor other readers wait for. Under mutex.
    std::thread finder;
    std::condition_variable searchesWanted;
    std::deque<std::shared_ptr<ReaderSearch>> searches;
    bool finderStopping = false;
    pid_t compositor = 0;  // the compositor's process, where the socket tells it

    // The connection's thread only (the caller's before the thread starts).
    bool alive = true;
    bool ready = false;  // the notices of the contents found at start are no changes
    std::uint64_t nextOfferId = 1;
    std::map<zwlr_data_control_offer_v1*, std::unique_ptr<OfferState>> offers;
    std::list<SourceState> sources;
    std::list<PendingSync> syncs;
    std::vector<PendingWrite> writes;
    std::vector<SettlingRead> settling;
    std::chrono::milliseconds readSettle = kReadSettle;
    std::uint64_t nextSourceSerial = 1;

    ~Connection() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            notify();
            thread.join();
        }
        if (finder.joinable()) {
            {
                std::lock_guard lock(mutex);
                finderStopping = true;
            }
            searchesWanted.notify_all();
            finder.join();
        }
        for (auto& w : writes) ::close(w.fd);
        for (auto& [offer, state] : offers) zwlr_data_control_offer_v1_destroy(offer);
        for (auto& s : sources) zwlr_data_control_source_v1_destroy(s.source);
        for (auto& s : syncs) wl_callback_destroy(s.callback);
        if (wake >= 0) ::close(wake);
    }

    void notify() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Runs `command` on the connection's thread; on the caller's once that
    // thread has ended (the command then finds the connection gone).
    void post(std::function<void()> command) {
        {
            std::lock_guard lock(mutex);
            if (!ended) {
                commands.push_back(std::move(command));
                notify();
                return;
            }
        }
        command();
    }

    void runCommands() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(commands);
        }
        for (auto& c : now) c();
    }

    void lose(const std::string& why) {
        if (!alive) return;
        alive = false;
        dataControlLog().error("the Wayland clipboard connection is lost: {}", why);
        std::lock_guard lock(mutex);
        lost = why;
        confirmations.notify_all();
    }

    // ---- Wayland events (the connection's thread)

    void destroyOffer(zwlr_data_control_offer_v1* offer) {
        if (!offer) return;
        offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    void forgetOffer(Selection& s) {
        destroyOffer(s.offer);
        s.offer = nullptr;
        std::lock_guard lock(mutex);
        s.offerId = 0;
        s.offerMimes.clear();
    }

    void selectionChanged(Selection& s, zwlr_data_control_offer_v1* offer) {
        // Our own source is still the selection: this is its notice.
        if (s.source) {
            destroyOffer(offer);
            return;
        }
        destroyOffer(s.offer);
        s.offer = offer;
        {
            std::lock_guard lock(mutex);
            s.offerId = nextOfferId++;
            auto it = offer ? offers.find(offer) : offers.end();
            s.offerMimes = it != offers.end() ? it->second->mimes : std::vector<std::string>{};
        }
        if (!ready) return;
        if (s.cancelCounted)
            s.cancelCounted = false;
        else
            ++s.foreignChanges;
    }

    void sourceCancelled(SourceState* state) {
        Selection& s = *state->selection;
        if (s.source == state->source) {
            s.source = nullptr;
            s.sourceSerial = 0;
            // Another program took the selection (its notice comes next).
            ++s.foreignChanges;
            s.cancelCounted = true;
            std::lock_guard lock(mutex);
            s.taken = std::max(s.taken, state->generation);
        }
        zwlr_data_control_source_v1_destroy(state->source);
        sources.remove_if([&](const SourceState& other) { return &other == state; });
    }

    void sourceSend(SourceState* state, const char* mime, int fd) {
        const auto& data = *state->data;
        auto it = std::find_if(data.begin(), data.end(), [&](const auto& m) { return m.first == mime; });
        if (it == data.end() || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            ::close(fd);
            return;
        }
        PendingWrite write{fd, state->data, static_cast<std::size_t>(it - data.begin()), 0, Clock::now() + kReaderBound};
        if (typeForClipboardFormat(mime) == pasteboard_type::plainText) {
            write.textOf = state->selection;
            write.sourceSerial = state->serial;
            // Looked for while the text is written: the reader waits for
            // the end only where the search takes longer.
            if (auto pipe = pipeName(fd)) write.search = findReader(std::move(*pipe));
        }
        writes.push_back(std::move(write));
        pumpWrites();
    }

    std::shared_ptr<ReaderSearch> findReader(std::string pipe) {
        auto search = std::make_shared<ReaderSearch>();
        search->pipe = std::move(pipe);
        {
            std::lock_guard lock(mutex);
            searches.push_back(search);
            if (!finder.joinable()) finder = std::thread([this] { findReaders(); });
        }
        searchesWanted.notify_one();
        return search;
    }

    // The finder's thread: each pass looks for the readers of every pipe
    // asked for meanwhile.
    void findReaders() {
        std::vector<pid_t> recent;  // most recent first
        std::unique_lock lock(mutex);
        for (;;) {
            searchesWanted.wait(lock, [&] { return finderStopping || !searches.empty(); });
            if (finderStopping) return;
            std::vector<std::shared_ptr<ReaderSearch>> now(searches.begin(), searches.end());
            searches.clear();
            lock.unlock();
            std::vector<std::string> pipes;
            for (const auto& search : now) pipes.push_back(search->pipe);
            const auto readers = pipeReaders(pipes, recent);
            for (const auto& reader : readers) {
                if (!reader) continue;
                std::erase(recent, *reader);
                recent.insert(recent.begin(), *reader);
                if (recent.size() > kRecentReaders) recent.pop_back();
            }
            lock.lock();
            for (std::size_t i = 0; i < now.size(); ++i) {
                now[i]->done = true;
                now[i]->reader = readers[i];
            }
            notify();
        }
    }

    bool searched(const PendingWrite& w) {
        if (!w.search) return true;
        std::lock_guard lock(mutex);
        return w.search->done;
    }

    // Counts a request for our text, naming its reader where it was found;
    // `whole`: the reader took all of it. Not the compositor: it reads for
    // the X11 programs of Xwayland, and does not tell which one asked.
    std::int64_t askedBy(const PendingWrite& w, bool whole) {
        std::lock_guard lock(mutex);
        const std::optional<pid_t> reader = w.search && w.search->done ? w.search->reader : std::nullopt;
        std::vector<pid_t> readers;
        if (reader && *reader != compositor)
            readers.push_back(*reader);
        else if (whole)
            dataControlLog().info("the {} text was read by {}: who asked is not known",
                                  w.textOf->primary ? "PRIMARY selection's" : "clipboard's",
                                  reader ? "the compositor itself, for an X11 program"
                                         : "a process whose open files cannot be seen");
        return w.textOf->reads.ask(std::move(readers));
    }

    // Writes what each reader can take now; closes the pipes that are done,
    // broken or past their bound.
    void pumpWrites() {
        const auto now = Clock::now();
        std::erase_if(writes, [&](PendingWrite& w) {
            const Bytes& bytes = (*w.data)[w.index].second;
            while (w.offset < bytes.size()) {
                const ssize_t n = ::write(w.fd, bytes.data() + w.offset, bytes.size() - w.offset);
                if (n > 0) {
                    w.offset += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN && now < w.deadline) return false;
                break;
            }
            if (w.textOf && w.offset == bytes.size()) {
                // Written: whether the reader takes it all out decides whether it was read.
                int unread = 0;
                pollfd p{w.fd, 0, 0};
                ::poll(&p, 1, 0);
                const bool gone = p.revents & (POLLERR | POLLHUP);
                if (::ioctl(w.fd, FIONREAD, &unread) == 0 && unread == 0) {
                    if (!searched(w) && now < w.deadline) return false;
                    settling.push_back({w.textOf, w.sourceSerial, askedBy(w, true), now});
                } else if (!gone && now < w.deadline) {
                    return false;
                } else {
                    (void)askedBy(w, false);
                }
            } else if (w.textOf) {
                (void)askedBy(w, false);  // the reader went before it had our text
            }
            ::close(w.fd);
            return true;
        });
    }

    bool draining() const {
        return std::any_of(writes.begin(), writes.end(), [](const PendingWrite& w) {
            return w.textOf && w.offset == (*w.data)[w.index].second.size();
        });
    }

    // ---- Commands from the caller's thread

    void confirm(Selection& s, std::uint64_t generation) {
        std::lock_guard lock(mutex);
        s.confirmed = std::max(s.confirmed, generation);
        confirmations.notify_all();
    }

    void publish(Selection& s) {
        std::shared_ptr<const MimeData> data;
        std::uint64_t generation;
        s.clearDue.reset();
        {
            std::lock_guard lock(mutex);
            data = std::move(s.pending);
            s.publishQueued = false;
            generation = s.requested;
        }
        // Taken already by an earlier publish, whose answer confirms it.
        if (!data) return;
        if (!alive) return confirm(s, generation);
        auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
        auto& state = sources.emplace_back(SourceState{this, &s, source, data, generation, nextSourceSerial++});
        static const zwlr_data_control_source_v1_listener listener = {
            .send = [](void* d, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
                auto* st = static_cast<SourceState*>(d);
                st->connection->sourceSend(st, mime, fd);
            },
            .cancelled = [](void* d, zwlr_data_control_source_v1*) {
                auto* st = static_cast<SourceState*>(d);
                st->connection->sourceCancelled(st);
            },
        };
        zwlr_data_control_source_v1_add_listener(source, &listener, &state);
        for (const auto& [mime, bytes] : *data) zwlr_data_control_source_v1_offer(source, mime.c_str());
        if (s.primary)
            zwlr_data_control_device_v1_set_primary_selection(device, source);
        else
            zwlr_data_control_device_v1_set_selection(device, source);
        s.source = source;
        s.sourceSerial = state.serial;
        s.cancelCounted = false;
        forgetOffer(s);
        // From then on a paste anywhere gets these contents.
        afterCompositor([this, &s, generation] { confirm(s, generation); });
    }

    // Calls `done` once the compositor has handled every request sent
    // before, and this thread every event it sent before answering.
    void afterCompositor(std::function<void()> done) {
        auto& sync = syncs.emplace_back(PendingSync{this, std::move(done)});
        sync.callback = wl_display_sync(display);
        static const wl_callback_listener syncListener = {
            .done = [](void* d, wl_callback* callback, std::uint32_t) {
                auto* st = static_cast<PendingSync*>(d);
                Connection* c = st->connection;
                auto done = std::move(st->done);
                wl_callback_destroy(callback);
                c->syncs.remove_if([&](const PendingSync& other) { return &other == st; });
                done();
            },
        };
        wl_callback_add_listener(sync.callback, &syncListener, &sync);
    }

    void receive(Selection& s, std::uint64_t offerId, const std::string& mime, int fd) {
        bool current;
        {
            std::lock_guard lock(mutex);
            current = s.offerId == offerId;
        }
        if (alive && current && s.offer) zwlr_data_control_offer_v1_receive(s.offer, mime.c_str(), fd);
        ::close(fd);
    }

    // ---- The connection's thread

    void run() {
        // A reader that closed its pipe early must not end the program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (alive) {
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
            }
            runCommands();
            if (!alive) break;
            if (!turn()) lose(describeError());
        }
        for (auto& w : writes) ::close(w.fd);
        writes.clear();
        alive = false;
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(mutex);
            ended = true;
            left.swap(commands);
            confirmations.notify_all();
        }
        for (auto& c : left) c();
    }

    // Sends what is queued, waits for the compositor, a command or a
    // reader, and handles what came. False once the connection failed.
    bool turn() {
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return false;
        bool flushed = wl_display_flush(display) >= 0;
        if (!flushed && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return false;
        }
        std::vector<pollfd> fds{{wl_display_get_fd(display), static_cast<short>(POLLIN | (flushed ? 0 : POLLOUT)), 0},
                                {wake, POLLIN, 0}};
        int timeout = -1;
        const auto now = Clock::now();
        auto until = [&](Clock::time_point deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            timeout = timeout < 0 ? static_cast<int>(std::max<long>(left, 0))
                                  : std::min(timeout, static_cast<int>(std::max<long>(left, 0)));
        };
        for (const auto& w : writes) {
            const bool written = w.offset == (*w.data)[w.index].second.size();
            fds.push_back({w.fd, static_cast<short>(written ? 0 : POLLOUT), 0});
            until(w.deadline);
        }
        // A pipe being emptied by its reader tells nothing: looked at often.
        if (draining()) until(now + std::chrono::milliseconds(5));
        for (Selection* s : {&clipboard, &primary})
            if (s->clearDue) until(*s->clearDue);
        for (const auto& r : settling) until(r.readAt + readSettle);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            wl_display_cancel_read(display);
            return false;
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            if (wl_display_read_events(display) < 0) return false;
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return false;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wake, &count, sizeof count);
        }
        if (!writes.empty()) pumpWrites();
        // After the events: a cancel that came in the meantime is known.
        if (!settling.empty()) settleReads();
        for (Selection* s : {&clipboard, &primary})
            if (s->clearDue && Clock::now() >= *s->clearDue) publish(*s);
        return true;
    }

    void settleReads() {
        const auto now = Clock::now();
        std::erase_if(settling, [&](const SettlingRead& r) {
            Selection& s = *r.selection;
            if (s.sourceSerial != r.sourceSerial) {
                dataControlLog().info("the {} changed {} ms after a read of our text, which the reader may have "
                                      "dropped: not counted as delivered",
                                      s.primary ? "PRIMARY selection" : "clipboard",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(now - r.readAt).count());
                return true;
            }
            if (now - r.readAt < readSettle) return false;
            std::lock_guard lock(mutex);
            s.reads.deliver(r.request);
            return true;
        });
    }

    // ---- Setting up (the caller's thread, before the connection's starts)

    Status open(const Environment& env) {
        if (auto opened = DataControlLink::open(env, 2); !opened) return opened;
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return fail(dataControlFailure("system", std::strerror(errno)));
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(wl_display_get_fd(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            compositor = peer.pid;

        device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        static const zwlr_data_control_device_v1_listener deviceListener = {
            .data_offer = [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                auto* c = static_cast<Connection*>(d);
                auto state = std::make_unique<OfferState>();
                static const zwlr_data_control_offer_v1_listener offerListener = {
                    .offer = [](void* o, zwlr_data_control_offer_v1*, const char* mime) {
                        static_cast<OfferState*>(o)->mimes.emplace_back(mime);
                    },
                };
                zwlr_data_control_offer_v1_add_listener(offer, &offerListener, state.get());
                c->offers[offer] = std::move(state);
            },
            .selection = [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                auto* c = static_cast<Connection*>(d);
                c->selectionChanged(c->clipboard, offer);
            },
            .finished = [](void* d, zwlr_data_control_device_v1*) {
                static_cast<Connection*>(d)->lose("the compositor ended the seat's clipboard device");
            },
            .primary_selection = [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                auto* c = static_cast<Connection*>(d);
                c->selectionChanged(c->primary, offer);
            },
        };
        zwlr_data_control_device_v1_add_listener(device, &deviceListener, this);
        // The contents found at start come now, before the counting does.
        if (wl_display_roundtrip(display) < 0) return fail(dataControlFailure("connectionLost", describeError()));
        if (!alive) return fail(dataControlFailure("connectionLost", "the compositor ended the seat's clipboard device"));
        ready = true;
        thread = std::thread([this] { run(); });
        return ok();
    }

    // ---- The caller's side

    // Whether the selection is ours: we cleared it, and no other program has
    // taken our latest contents over. Contents still on their way to the
    // compositor will be its selection whatever another program set before.
    bool owns(const Selection& s) {
        std::lock_guard lock(mutex);
        return s.owned && s.taken < s.requested;
    }

    // Hands the contents to the thread. A write waits (bounded) until the
    // compositor has them: a paste chord sent right after must not find the
    // older contents. A clear neither waits nor goes out at once, as a write
    // follows it.
    void publishContents(Selection& s, bool waitForCompositor) {
        std::uint64_t generation;
        bool queue;
        {
            std::lock_guard lock(mutex);
            s.pending = std::make_shared<const MimeData>(mimeDataFor(s.contents));
            generation = ++s.requested;
            queue = waitForCompositor && !s.publishQueued;
            if (queue) s.publishQueued = true;
        }
        if (!waitForCompositor) {
            post([this, &s] {
                if (!s.clearDue) s.clearDue = Clock::now() + kClearDelay;
            });
            return;
        }
        if (queue) post([this, &s] { publish(s); });
        std::unique_lock lock(mutex);
        if (!confirmations.wait_for(lock, kPublishBound,
                                    [&] { return s.confirmed >= generation || ended || !lost.empty(); }))
            dataControlLog().error("the compositor did not take the {} contents within {} ms",
                                  s.primary ? "PRIMARY" : "clipboard",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kPublishBound).count());
    }

    // Waits (bounded) until the notices the compositor sent before it
    // answers have been counted.
    void roundtrip() {
        std::uint64_t ticket;
        {
            std::lock_guard lock(mutex);
            ticket = ++roundtripsAsked;
        }
        post([this, ticket] {
            auto answered = [this, ticket] {
                std::lock_guard lock(mutex);
                roundtripsDone = std::max(roundtripsDone, ticket);
                confirmations.notify_all();
            };
            if (!alive) return answered();
            afterCompositor(std::move(answered));
        });
        std::unique_lock lock(mutex);
        if (!confirmations.wait_for(lock, kPublishBound,
                                    [&] { return roundtripsDone >= ticket || ended || !lost.empty(); }))
            dataControlLog().error("the compositor did not answer within {} ms",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kPublishBound).count());
    }

    std::optional<Bytes> readForeign(Selection& s, const std::string& mime) {
        std::uint64_t offerId;
        {
            std::lock_guard lock(mutex);
            offerId = s.offerId;
        }
        if (offerId == 0 || offerId == s.skippedOffer) return std::nullopt;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
        post([this, &s, offerId, mime, fd = fds[1]] { receive(s, offerId, mime, fd); });

        Bytes out;
        const auto deadline = Clock::now() + kOwnerAnswerBound;
        bool done = false;
        while (!done) {
            std::uint8_t buffer[16384];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
            } else if (n == 0) {
                done = true;
            } else if (errno == EAGAIN) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) break;
                pollfd p{fds[0], POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            } else if (errno != EINTR) {
                break;
            }
        }
        ::close(fds[0]);
        if (!done) {
            s.skippedOffer = offerId;
            dataControlLog().error("the {} owner did not hand out {} within {} ms; its contents are skipped",
                                  s.primary ? "PRIMARY" : "clipboard", mime, kOwnerAnswerBound.count());
            return std::nullopt;
        }
        return out;
    }

    std::vector<TypedMime> foreignTypes(Selection& s) {
        std::lock_guard lock(mutex);
        if (s.offerId == 0 || s.offerId == s.skippedOffer) return {};
        return typesOf(s.offerMimes);
    }
};

Result<std::unique_ptr<WaylandDataControlPasteboard>> WaylandDataControlPasteboard::connect(
    const Environment& env, std::chrono::milliseconds readSettle) {
    auto connection = std::make_shared<Connection>();
    connection->readSettle = readSettle;
    if (auto opened = connection->open(env); !opened) return fail(opened.error());
    Selection& clipboard = connection->clipboard;
    return std::unique_ptr<WaylandDataControlPasteboard>(
        new WaylandDataControlPasteboard(std::move(connection), clipboard));
}

WaylandDataControlPasteboard::WaylandDataControlPasteboard(std::shared_ptr<Connection> connection,
                                                           Selection& selection)
    : connection_(std::move(connection)), selection_(&selection) {}

WaylandDataControlPasteboard::~WaylandDataControlPasteboard() = default;

std::int64_t WaylandDataControlPasteboard::changeCount() const {
    return selection_->ownClears + selection_->foreignChanges.load();
}

std::size_t WaylandDataControlPasteboard::itemCount() const { return types(0).empty() ? 0 : 1; }

std::vector<std::string> WaylandDataControlPasteboard::types(std::size_t item) const {
    std::vector<std::string> out;
    if (item != 0) return out;
    if (connection_->owns(*selection_)) {
        for (const auto& e : selection_->contents) out.push_back(e.type);
        return out;
    }
    for (auto& t : connection_->foreignTypes(*selection_)) out.push_back(std::move(t.type));
    return out;
}

std::optional<Bytes> WaylandDataControlPasteboard::data(std::size_t item, std::string_view type) const {
    if (item != 0) return std::nullopt;
    if (connection_->owns(*selection_)) {
        for (const auto& e : selection_->contents)
            if (e.type == type) return e.data;
        return std::nullopt;
    }
    for (const auto& t : connection_->foreignTypes(*selection_)) {
        if (t.type != type) continue;
        const auto& local = connection_->local;
        if (local.owns && local.read && local.owns(selection_->primary)) return local.read(selection_->primary, t.mime);
        return connection_->readForeign(*selection_, t.mime);
    }
    return std::nullopt;
}

std::optional<std::string> WaylandDataControlPasteboard::string(std::string_view type) const {
    auto d = data(0, type);
    if (!d) return std::nullopt;
    return std::string(d->begin(), d->end());
}

std::int64_t WaylandDataControlPasteboard::clearContents() {
    Selection& s = *selection_;
    ++s.ownClears;
    s.owned = true;
    s.contents.clear();
    connection_->publishContents(s, false);
    return changeCount();
}

void WaylandDataControlPasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
    if (std::all_of(items.begin(), items.end(), [](const PasteboardItem& i) { return i.entries.empty(); })) return;
    Selection& s = *selection_;
    if (!connection_->owns(s)) clearContents();
    for (const auto& item : items)
        for (const auto& entry : item.entries)
            if (std::none_of(s.contents.begin(), s.contents.end(),
                             [&](const PasteboardEntry& e) { return e.type == entry.type; }))
                s.contents.push_back(entry);
    connection_->publishContents(s, true);
}

void WaylandDataControlPasteboard::setData(const Bytes& data, std::string_view type) {
    Selection& s = *selection_;
    if (!connection_->owns(s)) clearContents();
    auto it = std::find_if(s.contents.begin(), s.contents.end(), [&](const PasteboardEntry& e) { return e.type == type; });
    if (it != s.contents.end())
        it->data = data;
    else
        s.contents.push_back({std::string(type), data});
    connection_->publishContents(s, true);
}

void WaylandDataControlPasteboard::synchronize() { connection_->roundtrip(); }

std::optional<std::string> WaylandDataControlPasteboard::accessRefusal() const {
    std::lock_guard lock(connection_->mutex);
    if (connection_->lost.empty()) return std::nullopt;
    return "the connection to the Wayland compositor's clipboard was lost (" + connection_->lost + ")";
}

std::optional<Pasteboard::TextReads> WaylandDataControlPasteboard::ownTextReads() const {
    std::lock_guard lock(connection_->mutex);
    return selection_->reads.counts();
}

std::vector<Pasteboard::TextRead> WaylandDataControlPasteboard::ownTextReadsAfter(std::int64_t after) const {
    std::lock_guard lock(connection_->mutex);
    return selection_->reads.after(after);
}

void WaylandDataControlPasteboard::setLocalOwner(LocalOwner owner) { connection_->local = std::move(owner); }

Pasteboard* WaylandDataControlPasteboard::primarySelection() {
    if (selection_->primary || connection_->version < 2) return nullptr;
    if (!primary_) primary_.reset(new WaylandDataControlPasteboard(connection_, connection_->primary));
    return primary_.get();
}

}  // namespace platform
