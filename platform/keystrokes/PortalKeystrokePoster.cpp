/*
 * Sends synthetic keyboard chords to other windows through the desktop portal's RemoteDesktop
 * interface on the session bus. One worker thread owns the bus connection and runs queued jobs.
 * Callers (prepare, post) only touch `state`, `offer` and `jobs` under `mutex` and wait on
 * `changed`. A session starts in three portal calls (create, select devices, start); each call's
 * result comes later as a Response signal, and answered() uses it to issue the next call, finally
 * marking the state ready. post() then queues the chord's key events for the thread and waits a
 * bounded time for them, giving the delivery up if that runs out.
 */
#include "platform/keystrokes/PortalKeystrokePoster.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dbus/SessionBus.h"
#include "platform/log/Log.h"
#include "platform/values/Files.h"

namespace platform {

namespace {

using dbus::kPortalName;
using dbus::kPortalPath;
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRemoteDesktopService = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Error domain passed to the bus connection and to busError when a call fails.
constexpr const char* kDomain = "Keystrokes";

// Device-type bit, sent as `types` in SelectDevices and tested against the `devices` mask that
// Start reports.
constexpr std::uint32_t kKeyboardDevice = 1;
// Sent as persist_mode only when a restore-token file is configured, so that a kept token can
// restore the session later.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// How long one call to the portal may take; its questions to the user come
// back later as signals, so the calls themselves answer at once.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
// How long post() waits for the portal to have taken a chord's keys.
constexpr std::chrono::milliseconds kSendBound{1000};

// Used both when the portal has said it lacks RemoteDesktop and when a call fails because no
// server, interface, method or object answers.
constexpr const char* kNoPortal =
    "the desktop offers no remote-desktop portal (xdg-desktop-portal) for typing into other windows";

// X keysyms of the chords' keys.
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kInsert = 0xff63;
constexpr std::uint32_t kLetterC = 0x0063;
constexpr std::uint32_t kLetterV = 0x0076;
constexpr std::uint32_t kPaste = 0x1008ff6d;  // XF86Paste

// Function-local static: the logger is built once, on first use, and its initialisation is
// thread-safe by the language rules.
const Logger& portalLog() {
    static const Logger log("com.kelvatrum.Parlowen", "keystrokes");
    return log;
}

// Strips only trailing newlines, carriage returns and spaces, so "abc \n" becomes "abc"; leading
// blanks and tabs stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// The bus connection, the session and the thread live here. The public class holds it through a
// shared_ptr, and its destructor stops the thread.
struct PortalKeystrokePoster::Impl {
    // none means no session and failed means the last start failed, with `failure` holding why.
    // post() waits until the state is ready or failed.
    enum class State { none, starting, ready, failed };
    // Which portal request's Response is awaited. It is none when no request is outstanding, and
    // beginStart refuses to run while it is not none.
    enum class Step { none, create, select, start };
    // Whether the portal serves RemoteDesktop. A portal that the bus can
    // start but that has no back-end for it says so at once; that answer is
    // kept (each chord then fails without asking) until another portal
    // takes the name.
    enum class Offer { unknown, served, absent };
    using Job = std::function<void()>;
    // What became of one chord's keys; under `mutex`.
    struct Sending {
        // Set once by sendFor, together with `status`, after the thread has finished with the
        // chord.
        bool done = false;
        Status status = ok();
        // The caller's view: when the own key went out, and a give-up (by
        // post() or after it returned), after which nothing more goes out.
        std::shared_ptr<ChordDelivery> delivery = std::make_shared<ChordDelivery>();
    };

    Environment env;
    Options options;

    // Guards state, failure, offer, jobs, stopping and each Sending's done/status. `changed` is
    // notified on every setState and whenever a chord finishes.
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::none;
    std::string failure;  // why the last start failed
    Offer offer = Offer::unknown;
    std::deque<Job> jobs;
    bool stopping = false;
    // eventfd counter: each write makes the thread's poll return. It stays -1 if eventfd fails,
    // and signalWake then writes nothing.
    int wake = -1;
    std::thread thread;

    // The thread's own.
    dbus::Bus bus;
    std::string senderPart;  // the unique name as request paths spell it
    // Counter behind nextToken, so every handle token this object makes is distinct.
    unsigned tokens = 0;
    // Object path of the portal session; empty when there is none.
    std::string session;
    // Match for the outstanding request's Response; the others watch Session.Closed and the portal
    // name's owner.
    sd_bus_slot* requestSlot = nullptr;
    sd_bus_slot* closedSlot = nullptr;
    sd_bus_slot* ownerSlot = nullptr;
    std::string offerOwner;  // the portal whose answer `offer` holds
    Step step = Step::none;
    // Whether the last SelectDevices carried a kept restore token; only the log line uses it.
    bool usedToken = false;
    // The desktop's service behind the portal that holds the session. The
    // portal keeps a session whose service died and takes keys for it
    // without a word, which then reach nobody: the session is made anew.
    dbus::PortalServiceWatch services{kRemoteDesktopService,
                                      [this](bool left, bool arrived) { serviceOwnerChanged(left, arrived); }};
    bool renewWhenBack = false;  // a session was lost with its service

    // The eventfd is non-blocking, so run's read of it never waits. The first job is pushed before
    // the thread exists, so it needs neither lock nor wake; it learns early whether a portal
    // exists, which lets post() fail at once when none does.
    Impl(Environment e, Options o) : env(std::move(e)), options(std::move(o)) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Whether there is a portal at all is asked before the first chord needs it.
        jobs.push_back([this] {
            if (connect()) learnOffer();
        });
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
        // Queued before `stopping` is set. run() swaps the jobs and reads the flag under one lock
        // and runs the batch before it checks the flag, so Close still goes out on the thread.
        enqueue([this] { closeSession(); });
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        signalWake();
        if (thread.joinable()) thread.join();
        // The slots and the bus are released only after join, once the thread can no longer touch
        // them; the service watch is cleared before the bus goes.
        sd_bus_slot_unref(requestSlot);
        sd_bus_slot_unref(closedSlot);
        sd_bus_slot_unref(ownerSlot);
        services.clear();
        bus.reset();
        if (wake >= 0) ::close(wake);
    }

    void signalWake() {
        const std::uint64_t one = 1;
        // Adds one to the counter; the result is discarded.
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }

    void enqueue(Job job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        signalWake();
    }

    // Starts a session unless one is ready or on its way. Caller holds `mutex`.
    void requestStartLocked() {
        // Repeated requests while a session is ready or starting do nothing. From none or failed a
        // new start is queued and the old failure reason is cleared.
        if (state == State::ready || state == State::starting) return;
        state = State::starting;
        failure.clear();
        jobs.push_back([this] { beginStart(); });
        signalWake();
    }

    // Waiters are notified after the lock is released; post()'s waits re-check their predicates
    // under the lock.
    void setState(State s, std::string why = {}) {
        {
            std::lock_guard lock(mutex);
            state = s;
            failure = std::move(why);
        }
        changed.notify_all();
    }

    // The offer is locked because post() reads it from other threads.
    void setOffer(Offer o) {
        std::lock_guard lock(mutex);
        offer = o;
    }
    Offer currentOffer() {
        std::lock_guard lock(mutex);
        return offer;
    }

    // --- on the thread ---

    void run() {
        // Each round takes every queued job and the stop flag under one lock, then runs the jobs
        // unlocked (they take the lock themselves, e.g. setState), processes the bus and sleeps in
        // poll.
        for (;;) {
            std::deque<Job> batch;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                batch.swap(jobs);
                stop = stopping;
            }
            for (auto& job : batch) job();
            // What was asked before the stop has run now.
            if (stop) break;
            if (bus) {
                int r = 0;
                // sd_bus_process returns a positive number while it has handled something; the
                // loop stops at 0 (nothing pending) or at an error.
                while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
                }
                if (r < 0) dropBus(fmt::format("the session bus connection broke: {}", std::strerror(-r)));
            }
            // The bus entry starts with fd -1 and is passed to poll only when a bus exists.
            pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (bus) {
                fds[1].fd = sd_bus_get_fd(bus.get());
                fds[1].events = static_cast<short>(sd_bus_get_events(bus.get()));
                std::uint64_t until = 0;
                // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds, and
                // UINT64_MAX means none. The rest is rounded up to whole milliseconds: 1500 µs
                // left gives (1500+999)/1000 = 2 ms, so poll does not wake just short of the
                // deadline; a deadline already past gives 0.
                if (sd_bus_get_timeout(bus.get(), &until) >= 0 && until != UINT64_MAX) {
                    timespec now{};
                    ::clock_gettime(CLOCK_MONOTONIC, &now);
                    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                    timeout = until <= nowUsec ? 0 : static_cast<int>((until - nowUsec + 999) / 1000);
                }
            }
            ::poll(fds, bus ? 2 : 1, timeout);
            // Reading resets the counter, so the next poll does not return at once.
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake, &count, sizeof count);
            }
        }
    }

    // Forgets everything tied to the connection, the offer included. With `bus` empty, the next
    // connect() makes a new connection.
    void dropBus(std::string why) {
        portalLog().error("remote-desktop portal: {}", why);
        requestSlot = sd_bus_slot_unref(requestSlot);
        closedSlot = sd_bus_slot_unref(closedSlot);
        ownerSlot = sd_bus_slot_unref(ownerSlot);
        services.clear();
        session.clear();
        step = Step::none;
        bus.reset();
        setOffer(Offer::unknown);
        setState(State::failed, std::move(why));
    }

    // Unlike dropBus, this keeps the connection and the offer and drops only the request and the
    // session.
    void failStart(std::string why) {
        portalLog().error("remote-desktop portal: {}", why);
        requestSlot = sd_bus_slot_unref(requestSlot);
        step = Step::none;
        closeSession();
        setState(State::failed, std::move(why));
    }

    // nullopt when no file is configured, when the file cannot be read, or when it holds only
    // trailing blanks. Both the worker and hasRestoreToken's caller read it.
    std::optional<std::string> keptToken() const {
        if (options.restoreTokenFile.empty()) return std::nullopt;
        auto bytes = readFile(options.restoreTokenFile);
        if (!bytes) return std::nullopt;
        std::string token = trimmed(std::string(bytes->begin(), bytes->end()));
        if (token.empty()) return std::nullopt;
        return token;
    }

    void keepToken(const std::string& token) {
        if (options.restoreTokenFile.empty()) return;
        // A failure to write is only logged; the session still becomes ready.
        if (auto written = writeFileAtomically(options.restoreTokenFile, token); !written) {
            portalLog().error("remote-desktop portal: the restore token could not be kept: {}",
                              written.error().description);
            return;
        }
        // It lets whoever holds it type into the user's windows.
        ::chmod(options.restoreTokenFile.c_str(), 0600);
    }

    // Connects unless connected; false (with the state failed) when it cannot.
    bool connect() {
        // Already connected: the existing connection and its owner watch are kept.
        if (bus) return true;
        auto connected = dbus::connectSessionBus(env, kDomain);
        if (!connected) {
            setState(State::failed, connected.error().description);
            return false;
        }
        bus = std::move(*connected);
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus.get(), &unique) < 0 || !unique) {
            bus.reset();
            setState(State::failed, "no name on the session bus");
            return false;
        }
        senderPart = dbus::portalSenderPart(unique);
        // Registered once per connection, with `this` as userdata for onOwnerChanged.
        dbus::watchNameOwner(bus.get(), &ownerSlot, kPortalName, onOwnerChanged, this);
        return true;
    }

    // Asks the portal whether it serves RemoteDesktop, unless that is known.
    void learnOffer() {
        // A silent portal leaves the offer unknown, so the next beginStart asks again.
        if (currentOffer() != Offer::unknown) return;
        const auto asked = dbus::askPortal(bus.get(), kRemoteDesktop, kCallTimeoutUsec);
        // Remembered so that onOwnerChanged can tell whether a different portal took the name.
        offerOwner = dbus::nameOwner(bus.get(), kPortalName);
        switch (asked.answer) {
            case dbus::PortalOffer::Answer::served: return setOffer(Offer::served);
            case dbus::PortalOffer::Answer::absent:
                portalLog().notice("remote-desktop portal: none here ({})", asked.detail);
                return setOffer(Offer::absent);
            case dbus::PortalOffer::Answer::silent:
                portalLog().error("remote-desktop portal: no answer ({})", asked.detail);
                return;
        }
    }

    // Another portal took the name (or the first one came): what the old one
    // said no longer holds.
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0 || !to) return 0;
        if (*to && self->offerOwner != to) self->setOffer(Offer::unknown);
        return 0;
    }

    // Returns while a request is outstanding. A failed connect() has already set the state.
    // Unknown after learnOffer means the portal did not answer.
    void beginStart() {
        if (step != Step::none) return;
        if (!connect()) return;
        learnOffer();
        switch (currentOffer()) {
            case Offer::absent: return failStart(kNoPortal);
            case Offer::unknown: return failStart("the desktop's remote-desktop portal did not answer");
            case Offer::served: break;
        }
        // Taken first, so it names the request whose path request() watches; the second token
        // names the session.
        const std::string token = nextToken();
        dbus::Message call = newCall("CreateSession");
        // newCall has already failed the start.
        if (!call) return;
        sd_bus_message_open_container(call.get(), 'a', "{sv}");
        sd_bus_message_append(call.get(), "{sv}", "handle_token", "s", token.c_str());
        sd_bus_message_append(call.get(), "{sv}", "session_handle_token", "s", nextToken().c_str());
        sd_bus_message_close_container(call.get());
        request(Step::create, std::move(call), token);
    }

    // Pre-increment: the first token ends in 1, and none repeats in this object's life.
    std::string nextToken() { return fmt::format("parlowen{}", ++tokens); }

    dbus::Message newCall(const char* method) {
        sd_bus_message* raw = nullptr;
        if (int r = sd_bus_message_new_method_call(bus.get(), &raw, kPortalName, kPortalPath, kRemoteDesktop, method);
            r < 0) {
            failStart(fmt::format("cannot build the {} call: {}", method, std::strerror(-r)));
            return nullptr;
        }
        return dbus::Message(raw);
    }

    // Sends a request whose answer comes as a Response signal on the
    // request's own object, watched before the call so it cannot be missed.
    void request(Step s, dbus::Message call, const std::string& token) {
        // The path where the portal places the request object, derived from the sender's unique
        // name and the handle token.
        std::string path = fmt::format("{}/request/{}/{}", kPortalPath, senderPart, token);
        requestSlot = sd_bus_slot_unref(requestSlot);
        if (sd_bus_match_signal(bus.get(), &requestSlot, nullptr, path.c_str(), kRequest, "Response", onResponse,
                                this) < 0)
            return failStart("cannot watch the portal's answer");
        // Set only once the match exists, so that answered() knows which step the Response ends.
        step = s;
        dbus::ScopedError error;
        sd_bus_message* rawReply = nullptr;
        const char* method = sd_bus_message_get_member(call.get());
        // Blocks the worker thread for up to kCallTimeoutUsec; the call returns only the request
        // handle, not the user's decision.
        int r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUsec, &error.error, &rawReply);
        dbus::Message reply(rawReply);
        if (r < 0) {
            // Errors that mean nothing serves the call are reported with the same text as an
            // absent portal.
            if (dbus::meansNoServer(error.error) || sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
                sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
                sd_bus_error_has_name(&error.error, SD_BUS_ERROR_UNKNOWN_OBJECT))
                return failStart(kNoPortal);
            return failStart(dbus::busError(kDomain, r, &error.error, fmt::format("the portal refused {}", method))
                                 .description);
        }
        const char* handle = nullptr;
        if (sd_bus_message_read(reply.get(), "o", &handle) >= 0 && handle && path != handle) {
            // An older portal names the request itself.
            requestSlot = sd_bus_slot_unref(requestSlot);
            if (sd_bus_match_signal(bus.get(), &requestSlot, nullptr, handle, kRequest, "Response", onResponse,
                                    this) < 0)
                return failStart("cannot watch the portal's answer");
        }
    }

    // The code starts at 2 and falls back to 2 when the signal cannot be read, so a malformed
    // Response is handled as a refusal.
    static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        std::uint32_t code = 2;
        dbus::Vardict results;
        if (sd_bus_message_read(m, "u", &code) < 0 || dbus::readVardict(m, results) < 0) code = 2;
        self->answered(code, results);
        return 0;
    }

    // Everything is read before the slot is dropped and `step` is cleared by exchange, so nothing
    // more is awaited whatever follows.
    void answered(std::uint32_t code, const dbus::Vardict& results) {
        const auto sessionHandle = dbus::vardictText(results, "session_handle");
        const auto restoreToken = dbus::vardictText(results, "restore_token");
        const auto devices = dbus::vardictNumber(results, "devices");
        requestSlot = sd_bus_slot_unref(requestSlot);
        const Step s = std::exchange(step, Step::none);
        // Code 1 is told apart as the user's refusal; any other non-zero code is the desktop's.
        if (code == 1) return failStart("the user did not allow Parlowen to type into other windows");
        if (code != 0) return failStart("the desktop refused Parlowen keyboard input");
        switch (s) {
            case Step::none: return;
            // Create yields the session, whose Closed signal is then watched before devices are
            // selected; select leads to start.
            case Step::create:
                if (!sessionHandle || sessionHandle->empty())
                    return failStart("the portal started no session");
                session = *sessionHandle;
                watchClosed();
                return selectDevices();
            case Step::select: return start();
            case Step::start:
                // A missing `devices` entry is accepted. With devices = 2, 2 & 1 = 0 and the start
                // fails.
                if (devices && !(*devices & kKeyboardDevice))
                    return failStart("the desktop allowed no keyboard");
                if (restoreToken && !restoreToken->empty()) keepToken(*restoreToken);
                portalLog().info("remote-desktop portal: keyboard session ready ({})",
                                 usedToken ? "restored" : "allowed by the user");
                // A completed start clears the renewal flag and begins watching the service behind
                // the session.
                renewWhenBack = false;
                services.watchRunning(bus.get(), kCallTimeoutUsec);
                return setState(State::ready);
        }
    }

    void watchClosed() {
        closedSlot = sd_bus_slot_unref(closedSlot);
        // The match result is not checked; without it a closed session is noticed only when keys
        // fail.
        sd_bus_match_signal(bus.get(), &closedSlot, nullptr, session.c_str(), kSession, "Closed", onClosed, this);
    }

    // Sets none rather than failed, so the next post() starts a new session.
    static int onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        portalLog().notice("remote-desktop portal: the desktop closed the keyboard session");
        self->closedSlot = sd_bus_slot_unref(self->closedSlot);
        self->session.clear();
        self->setState(State::none);
        return 0;
    }

    // The service behind the portal went away (a crash) or came back.
    void serviceOwnerChanged(bool left, bool arrived) {
        // A departure matters only while a session exists or a start is under way.
        if (left && (!session.empty() || step != Step::none)) {
            portalLog().notice("remote-desktop portal: the desktop's remote-desktop service went away; "
                               "the keyboard session is made anew once it is back");
            renewWhenBack = true;
            // During a start, failStart also closes whatever session exists.
            if (step != Step::none) return failStart("the desktop's remote-desktop service went away");
            closeSession();
            setState(State::none);
        }
        // Runs on the worker thread; the queued beginStart runs in the next round of run().
        if (arrived && renewWhenBack) {
            // Ready before the next chord; a kept token needs no question.
            std::lock_guard lock(mutex);
            requestStartLocked();
        }
    }

    void selectDevices() {
        const std::string token = nextToken();
        dbus::Message call = newCall("SelectDevices");
        if (!call) return;
        const auto kept = keptToken();
        // Only the ready log line reads this.
        usedToken = kept.has_value();
        sd_bus_message_append(call.get(), "o", session.c_str());
        sd_bus_message_open_container(call.get(), 'a', "{sv}");
        sd_bus_message_append(call.get(), "{sv}", "handle_token", "s", token.c_str());
        sd_bus_message_append(call.get(), "{sv}", "types", "u", kKeyboardDevice);
        if (!options.restoreTokenFile.empty())
            sd_bus_message_append(call.get(), "{sv}", "persist_mode", "u", kPersistUntilRevoked);
        if (kept) sd_bus_message_append(call.get(), "{sv}", "restore_token", "s", kept->c_str());
        sd_bus_message_close_container(call.get());
        request(Step::select, std::move(call), token);
    }

    void start() {
        const std::string token = nextToken();
        dbus::Message call = newCall("Start");
        if (!call) return;
        // The empty string is passed as the parent-window argument.
        sd_bus_message_append(call.get(), "os", session.c_str(), "");
        sd_bus_message_open_container(call.get(), 'a', "{sv}");
        sd_bus_message_append(call.get(), "{sv}", "handle_token", "s", token.c_str());
        sd_bus_message_close_container(call.get());
        request(Step::start, std::move(call), token);
    }

    // closedSlot is released first, even without a bus or session, so our own Close does not come
    // back as onClosed. The session is cleared so it is closed only once; the reply is ignored.
    void closeSession() {
        closedSlot = sd_bus_slot_unref(closedSlot);
        if (!bus || session.empty()) return;
        sd_bus_call_method(bus.get(), kPortalName, session.c_str(), kSession, "Close", nullptr, nullptr, "");
        session.clear();
    }

    // Sends the keys unless post() has given up on them; the outcome goes to post().
    void sendFor(const std::shared_ptr<Sending>& sending, const std::vector<KeysymEvent>& events) {
        // A chord abandoned before the thread reached it sends no key at all.
        if (sending->delivery->state() == ChordDelivery::State::abandoned) return;
        Status status = send(events, *sending->delivery);
        // The delivery learns of the failure before `done` is set and post() is woken.
        if (!status) sending->delivery->fail(status.error());
        {
            std::lock_guard lock(mutex);
            sending->done = true;
            sending->status = std::move(status);
        }
        changed.notify_all();
    }

    // The own key (the chord's last press) goes out only while `delivery`
    // still wants it; given up on, the keys pressed so far go up and nothing
    // else.
    Status send(const std::vector<KeysymEvent>& events, ChordDelivery& delivery) {
        // A notice already on its way (the session's service died) is heard first.
        if (bus) {
            int r = 0;
            while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
            }
            if (r < 0) dropBus(fmt::format("the session bus connection broke: {}", std::strerror(-r)));
        }
        // Processing above may have emptied the session (Closed signal) or dropped the bus.
        if (!bus || session.empty())
            return fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                       "the keyboard session ended before the chord could be sent"));
        // The portal would take the keys and hand them to nobody.
        if (services.anyGone()) {
            closeSession();
            setState(State::none);
            return fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                       "the desktop's remote-desktop service is not running"));
        }
        // ownKey is the last press. For paste, events [Ctrl↓, V↓, V↑, Ctrl↑] give ownKey = 1; for
        // pasteKey, [Paste↓, Paste↑] give 0.
        std::size_t ownKey = 0;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].press) ownKey = i;
        // Keys pressed and not yet released, so that giving up can release them in reverse order.
        std::vector<std::uint32_t> down;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const KeysymEvent& e = events[i];
            if (i == ownKey && !delivery.claimOwnKey()) {
                // A late own key would paste whatever the clipboard holds by
                // then, after the words went elsewhere.
                for (auto k = down.rbegin(); k != down.rend(); ++k) (void)notifyKey(*k, false);
                return fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                           "the chord was given up on before its own key went out"));
            }
            dbus::ScopedError error;
            const int r = notifyKey(e.keysym, e.press, &error.error);
            // A press is remembered, and a release removes every entry with that keysym.
            if (r >= 0) {
                if (e.press) down.push_back(e.keysym);
                else std::erase(down, e.keysym);
            }
            // Any refused key ends the session, so the next chord starts a fresh one.
            if (r < 0) {
                const auto refused = dbus::busError(kDomain, r, &error.error, "a key was refused").description;
                portalLog().error("remote-desktop portal: {}", refused);
                // Whatever the session was, the next chord starts a new one.
                closeSession();
                setState(State::none);
                return fail(keystrokeError(KeystrokeErrorCode::noEventSource, refused));
            }
        }
        return ok();
    }

    // Passes an empty options dictionary, the keysym as a signed 32-bit value and 1 for press or 0
    // for release.
    int notifyKey(std::uint32_t keysym, bool press, sd_bus_error* error = nullptr) {
        return sd_bus_call_method(bus.get(), kPortalName, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym", error,
                                  nullptr, "oa{sv}iu", session.c_str(), 0, static_cast<std::int32_t>(keysym),
                                  press ? 1u : 0u);
    }
};

// The thread starts here and runs the first job, which asks whether a portal exists.
PortalKeystrokePoster::PortalKeystrokePoster(Environment env, Options options)
    : impl_(std::make_shared<Impl>(std::move(env), std::move(options))) {}

// The Impl is destroyed, stopping and joining its thread, when its last shared_ptr goes.
PortalKeystrokePoster::~PortalKeystrokePoster() = default;

// Starts a session ahead of the first chord without waiting for it.
void PortalKeystrokePoster::prepare() {
    std::lock_guard lock(impl_->mutex);
    impl_->requestStartLocked();
}

// Reads the file again on every call.
bool PortalKeystrokePoster::hasRestoreToken() const { return impl_->keptToken().has_value(); }

// Presses in order, then releases in reverse: terminalPaste gives Ctrl↓ Shift↓ V↓ V↑ Shift↑ Ctrl↑.
// primaryPaste and clipboardShiftInsert share the same keys.
std::vector<PortalKeystrokePoster::KeysymEvent> PortalKeystrokePoster::chordEvents(SyntheticChord chord) {
    std::vector<std::uint32_t> keys;
    switch (chord) {
        case SyntheticChord::copy: keys = {kControlL, kLetterC}; break;
        case SyntheticChord::paste: keys = {kControlL, kLetterV}; break;
        case SyntheticChord::terminalCopy: keys = {kControlL, kShiftL, kLetterC}; break;
        case SyntheticChord::terminalPaste: keys = {kControlL, kShiftL, kLetterV}; break;
        case SyntheticChord::primaryPaste:
        case SyntheticChord::clipboardShiftInsert: keys = {kShiftL, kInsert}; break;
        case SyntheticChord::pasteKey: keys = {kPaste}; break;
    }
    std::vector<KeysymEvent> events;
    for (auto k : keys) events.push_back({k, true});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) events.push_back({*it, false});
    return events;
}

// The lock is held throughout except inside the two waits. A known-absent portal fails at once.
// Otherwise a start is requested if needed and awaited for up to startBound, then the chord is
// queued and awaited for up to kSendBound.
Result<std::shared_ptr<ChordDelivery>> PortalKeystrokePoster::post(SyntheticChord chord) {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    // Known to be missing: nothing to wait for.
    if (impl.offer == Impl::Offer::absent)
        return fail(keystrokeError(KeystrokeErrorCode::noEventSource, kNoPortal));
    if (impl.state != Impl::State::ready) {
        impl.requestStartLocked();
        impl.changed.wait_for(lock, impl.options.startBound, [&] {
            return impl.state == Impl::State::ready || impl.state == Impl::State::failed;
        });
        if (impl.state == Impl::State::failed)
            return fail(keystrokeError(KeystrokeErrorCode::noEventSource, impl.failure));
        // Timed out while still starting: the text depends on whether the portal has answered the
        // offer question yet.
        if (impl.state != Impl::State::ready)
            return fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                       impl.offer == Impl::Offer::unknown
                                           ? "the desktop's remote-desktop portal has not answered yet"
                                           : "the desktop has not yet allowed Parlowen to type into other windows"));
    }
    // Counted as posted once the portal has taken every key.
    auto sending = std::make_shared<Impl::Sending>();
    // Sending is shared, so the job can still finish and record its outcome after post() has
    // returned on a timeout.
    impl.jobs.push_back([&impl, sending, events = chordEvents(chord)] { impl.sendFor(sending, events); });
    impl.signalWake();
    // wait_for returns the predicate's value, so false here means the keys were not all taken
    // within kSendBound.
    if (!impl.changed.wait_for(lock, kSendBound, [&] { return sending->done; })) {
        // Nothing more of it goes out, the own key least of all.
        sending->delivery->abandon();
        return fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                   "the desktop's remote-desktop portal did not take the keys in time"));
    }
    if (sending->done && !sending->status) return fail(sending->status.error());
    // On success the caller gets the delivery, whose state reports whether the own key went out.
    return sending->delivery;
}

}  // namespace platform
