#include "Parlowen/dictation/TextInserter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <map>

#include "Parlowen/services/selection/TerminalTarget.h"
#include "platform/log/Log.h"
#include "platform/text/Unicode.h"

namespace parlowen {

struct TextInserter::Core {
    PasteboardArbiter& arbiter;
    platform::Pasteboard& pasteboard;
    platform::Accessibility& accessibility;
    platform::Workspace& workspace;
    platform::KeystrokePoster& keystrokes;
    platform::Duration restoreDelay = std::chrono::milliseconds(500);
    std::function<void(const std::string&)> onNoFocusedField;
    std::function<void(const std::string&)> onFocusStolen;
    std::function<void(const std::string&, PasteFailure)> onPasteFailed;
    std::function<void(const std::string&)> onInserted;
};

namespace {

using Core = TextInserter::Core;

constexpr platform::Duration kInsertMessagingTimeout = std::chrono::milliseconds(500);
constexpr platform::Duration kReactivateSettle = std::chrono::milliseconds(50);

const platform::Logger& logger() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "insert");
    return log;
}

std::string orNil(const std::optional<std::string>& s) { return s ? *s : "nil"; }
long chars(const std::string& text) { return static_cast<long>(platform::text::graphemeCount(text)); }

// One question to the system-wide element about the focus; not asked when
// the process is not trusted. The checks after the reactivation all read
// the same answer: nothing waits between them, and each query walks every
// application's tree.
using FocusAnswer = std::optional<platform::Result<std::shared_ptr<platform::AccessibleElement>>>;

FocusAnswer askFocus(Core& core) {
    if (!core.accessibility.isTrusted()) return std::nullopt;
    core.accessibility.setMessagingTimeout(kInsertMessagingTimeout);
    return core.accessibility.focusedElement();
}

// The focused element, or null when untrusted, unanswered or absent.
std::shared_ptr<platform::AccessibleElement> elementOf(const FocusAnswer& answer) {
    return answer && *answer ? **answer : nullptr;
}

// Processes are compared as application instances: accessibility names a
// sandboxed program by its bus proxy, the window system by the program.
bool axFocusStolen(const FocusSnapshot& focus, platform::AccessibleElement* element, platform::Workspace& workspace) {
    if (!element) return false;
    if (auto pid = element->processIdentifier();
        pid && !workspace.sameApplicationInstance(*pid, focus.processIdentifier)) {
        logger().info("axFocusStolen: focused pid={} != captured pid={}", *pid, focus.processIdentifier);
        return true;
    }
    // Where accessibility named no element as the dictation began (a window
    // it does not describe, or a query that found nothing for a moment), a
    // modal or dialog window of the same program may be where it began.
    if (!focus.element) return false;
    auto window = element->window();
    if (!window) return false;
    if (window->modal) {
        logger().info("axFocusStolen: focused element is in a modal window");
        return true;
    }
    if (window->subrole == platform::kDialogSubrole || window->subrole == platform::kSystemDialogSubrole) {
        logger().info("axFocusStolen: focused element is in a dialog window (subrole={})", *window->subrole);
        return true;
    }
    return false;
}

// Whether an element takes text; one that cannot say may.
bool takesText(platform::AccessibleElement& element) {
    auto editable = element.isEditable();
    return !editable || *editable;
}

// What has the focus, when the element named as focused takes no text: the
// focus events may name an element that never had the keyboard (a toolkit
// names an item of a list as focused while a text field has the keyboard:
// KDE's editor component its word-completion list's, and its other lists',
// where Qt calls a list's current item focused) or one that has lost the
// focus without a word (an item of a list that has gone). So the windows
// are searched as they are now. A text field that says it has the focus
// there has it: null. Else the element named, while it says it has the
// focus; else what the search found; and where the search finds nothing (a
// keyboard grab takes the focus from the window while the gesture's keys are
// down), the element named after all.
std::shared_ptr<platform::AccessibleElement> focusHolder(Core& core,
                                                         const std::shared_ptr<platform::AccessibleElement>& named) {
    const auto found = core.accessibility.searchFocusedElement();
    if (!found || !*found || *found == named) return named;
    const auto& element = *found;
    if (takesText(*element)) {
        logger().info("insert: the element named as focused ({}) takes no text, but a search finds a {} with the "
                      "focus",
                      named->roleName().value_or("no role"), element->roleName().value_or("field"));
        return nullptr;
    }
    const auto focused = named->isFocused();
    if (!focused || *focused) return named;
    logger().info("insert: the element named as focused ({}) no longer has the focus; a search finds a {} with it",
                  named->roleName().value_or("no role"), element->roleName().value_or("element without a role"));
    return element;
}

// Whether what has the focus plainly takes no text: a page, a list, a
// button; a container that stands for a view of items (a scroll area around
// a list of files, a part of a file view). Any other container's focus
// (KWrite's "filler", LibreOffice's "root pane" as its document is being
// shown, a Qt WebEngine browser's "page tab" around the web view) may stand
// for an editor that accessibility does not describe: its program's read of
// the paste decides. The element judged, or null when it is no such thing.
std::shared_ptr<platform::AccessibleElement> plainlyNoField(Core& core,
                                                            const std::shared_ptr<platform::AccessibleElement>& named) {
    static constexpr std::array<std::string_view, 13> containers = {
        "filler", "root pane", "panel", "frame", "window", "scroll pane", "viewport", "layered pane",
        "internal frame", "redundant object", "unknown", "application", "page tab"};
    if (takesText(*named)) return nullptr;
    const auto element = focusHolder(core, named);
    if (!element) return nullptr;
    auto role = element->roleName();
    if (!role) return nullptr;
    if (std::find(containers.begin(), containers.end(), *role) == containers.end()) return element;
    auto view = element->focusedView();
    return view && *view ? element : nullptr;
}

// Untrusted or unanswerable counts as "there is one": only a clear "nothing
// has the focus" reroutes the text.
bool hasFocusedElement(const FocusAnswer& answer) { return !answer || !*answer || **answer != nullptr; }

bool insertIntoCurrentFocus(Core& core, platform::AccessibleElement* element, const std::string& text) {
    if (!element) return false;
    if (auto pid = element->processIdentifier()) {
        const auto app = core.workspace.runningApplication(*pid);
        if (app && FocusSnapshot::isChromiumClass(*app)) {
            logger().info("insertViaAX: focused app is Chromium-class (AX writes silently no-op); falling through to Ctrl+V");
            return false;
        }
        if (app && isLibreOffice(*app)) {
            logger().info("insertViaAX: focused app is LibreOffice (an AX write may show, then be dropped); falling "
                          "through to the paste");
            return false;
        }
    }
    auto settable = element->isSelectedTextSettable();
    if (!settable || !*settable) return false;
    return static_cast<bool>(element->setSelectedText(text));
}

void logKeyFailure(const platform::Error& error) {
    if (error.code == static_cast<int>(platform::KeystrokeErrorCode::noEventSource))
        logger().error("failed to create CGEventSource");
    else if (error.code == static_cast<int>(platform::KeystrokeErrorCode::cannotBuildEvent))
        logger().error("failed to construct Cmd+V CGEvent");
    logger().error("insert: the paste keys did not go out: {}", error.description);
}

// What became of the paste chord's keys.
enum class PasteKeys {
    out,      // its own key went out: the focused program has the chord
    failed,   // it never went out (no keys could be posted, or it was given up on)
    keyHeld,  // a key the user holds, which a synthetic release cannot lift, kept it back
};

// Posts the paste chord and waits until its own key is out: the target's
// read is timed from there. The user's held keys are let go of first. A
// keyboard map without a Paste key has the chord's Ctrl+V instead.
platform::Task<PasteKeys> postCommandV(std::shared_ptr<Core> core, platform::SyntheticChord chord) {
    auto delivery = core->keystrokes.post(chord);
    if (!delivery && chord == platform::SyntheticChord::pasteKey &&
        delivery.error().code == static_cast<int>(platform::KeystrokeErrorCode::cannotBuildEvent)) {
        logger().info("insert: the keyboard map has no Paste key; pasting with Ctrl+V");
        delivery = core->keystrokes.post(platform::SyntheticChord::paste);
    }
    if (!delivery) {
        logKeyFailure(delivery.error());
        co_return PasteKeys::failed;
    }
    if (!co_await platform::ownKeySent(*delivery)) {
        const auto failure = (*delivery)->failure();
        if (failure)
            logKeyFailure(*failure);
        else
            logger().error("insert: the paste keys did not go out within {} ms; given up",
                           platform::kOwnKeyBound.count());
        co_return failure && failure->code == static_cast<int>(platform::KeystrokeErrorCode::modifiersHeld)
            ? PasteKeys::keyHeld
            : PasteKeys::failed;
    }
    logger().info("postCommandV: posted (trusted={}{})", core->accessibility.isTrusted(),
                  chord == platform::SyntheticChord::pasteKey ? ", the Paste key" : "");
    co_return PasteKeys::out;
}

// Nowhere to put the text: it goes to the no-field callback, never dropped
// while one is set.
void reroute(Core& core, const std::string& text) {
    if (core.onNoFocusedField) core.onNoFocusedField(text);
}

// There was a field, but the paste into it did not count: the text is
// handed on with why, so the user is not told there was no field.
void reroute(Core& core, const std::string& text, PasteFailure why) {
    if (core.onPasteFailed)
        core.onPasteFailed(text, why);
    else
        reroute(core, text);
}

// The text is known to be in the field; a secure field's is kept to itself.
void tellInserted(Core& core, const std::string& text, bool secureField) {
    if (core.onInserted && !secureField) core.onInserted(text);
}

// One pasteboard lent to the paste: what it held, and its count after our write.
struct Lent {
    platform::Pasteboard* pasteboard;
    std::vector<platform::PasteboardItem> snapshot;
    std::int64_t before = 0;
    std::int64_t written = 0;
};

Lent writeForPaste(platform::Pasteboard& pb, const std::string& text) {
    Lent lent{&pb, PasteboardArbiter::snapshotItems(pb), pb.changeCount()};
    // One write with the markers in it: a clipboard manager that reads each
    // new owner (Wayland's data-control lets it) must never see the text
    // without them.
    platform::PasteboardItem item;
    item.set(platform::pasteboard_type::plainText, platform::toBytes(text));
    for (auto marker : {platform::pasteboard_type::concealed, platform::pasteboard_type::transient,
                        platform::pasteboard_type::autoGenerated})
        item.set(marker, {});
    // Linux clipboard managers keep out of their history what this marks.
    item.set(platform::pasteboard_type::passwordManagerHint,
             platform::toBytes(platform::pasteboard_type::passwordManagerHintSecret));
    pb.clearContents();
    pb.writeObjects({item});
    lent.written = pb.changeCount();
    return lent;
}

// Whether a paste from `pb` now would insert `text`: our write still stands,
// or the program that took it over offers the same text (a clipboard manager
// keeping its own copy of each new selection).
bool carries(platform::Pasteboard& pb, const std::string& text) {
    pb.synchronize();
    return pb.string() == text;
}

// Another program may copy at the same moment as our write, or a clipboard
// manager take it over: after the settle, each lent pasteboard that no
// longer carries the text is written once more (its new snapshot is what
// that program left, put back after the paste). False when one still does
// not carry it.
platform::Task<bool> keepForPaste(std::vector<Lent>* lent, std::string text) {
    for (int attempt = 1;; ++attempt) {
        (void)co_await platform::sleepFor(TextInserter::kClipboardSettle);
        bool all = true;
        for (Lent& l : *lent) {
            if (carries(*l.pasteboard, text)) continue;
            all = false;
            if (attempt > 1) continue;
            l = writeForPaste(*l.pasteboard, text);
            logger().info("insert: another program took the {} before the paste; written again: priorItems={} "
                          "pbChangeBefore={} pbChangeAfter={}",
                          l.pasteboard == lent->back().pasteboard ? "clipboard" : "PRIMARY selection",
                          l.snapshot.size(), l.before, l.written);
        }
        if (all) co_return true;
        if (attempt > 1) co_return false;
    }
}

// What the desktop told of the paste's read of our text.
enum class PasteRead {
    untold,    // the desktop does not tell the owner who reads (Qt's clipboard on Wayland)
    ours,      // the target read our text after the chord, as often as it takes the words in
    another,   // our contents were taken over before any read: what it pasted was not ours
    none,      // nothing read within the bound: the keys or the paste went nowhere
    unproven,  // the target read our text, but not in the way that shows the words went in
};

// What of the target's reads shows that the words went in.
enum class ReadProof {
    // Its read: a field that accessibility calls editable, a terminal,
    // LibreOffice (whose toolkit may describe nothing).
    read,
    // Its second read. A Chromium-class program reads the clipboard on
    // every paste to hand the page its paste event, field or not; only an
    // editable element reads it once more, to take the words in.
    secondRead,
    // None: a program that describes no focused element may read the
    // clipboard on a paste key without taking the words in.
    none,
};

struct PasteReadOutcome {
    PasteRead read = PasteRead::untold;
    platform::Duration waited{};
};

// Who the paste is for: the processes whose read of our text is the
// paste's (the one the dictation began in, the one with the focus now and
// the one in front, where the keys go) and, on X11, the clients that made
// their windows, and the one embedded in the window in front whose window
// has the keyboard. The server may name no process for a read (it lacks the
// X-Resource extension, or the reader came over TCP) yet it always tells the
// client that asked, which is the target's when the window in front is one
// of that client's own. Any other reader is another program: a clipboard
// manager reads each new clipboard, after the chord as well as before it,
// on a connection of its own.
struct PasteTarget {
    std::vector<pid_t> processes;
    std::vector<std::uint64_t> x11Clients;
};

PasteTarget pasteTargets(const std::optional<FocusSnapshot>& focus, platform::AccessibleElement* live,
                         platform::Workspace& workspace) {
    PasteTarget out;
    const auto add = [](auto& list, auto id) {
        if (id > 0 && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    };
    if (focus) add(out.processes, focus->processIdentifier);
    if (live)
        if (auto pid = live->processIdentifier()) add(out.processes, *pid);
    const auto front = workspace.frontmostApplication();
    if (front) {
        add(out.processes, front->processIdentifier);
        add(out.x11Clients, front->x11Client);
        add(out.x11Clients, front->focusX11Client);
    }
    // The windows of the others, where they are not the one in front.
    for (pid_t pid : out.processes)
        if (!front || pid != front->processIdentifier)
            if (auto app = workspace.runningApplication(pid)) add(out.x11Clients, app->x11Client);
    return out;
}

// What the lent pasteboards were asked for as the chord went out, and who
// the paste was for.
struct ReadWatch {
    // Per lent pasteboard: how many reads it had been asked for as the chord
    // went out (none where it does not tell); one asked earlier is not the
    // target's.
    std::vector<std::optional<std::int64_t>> before;
    PasteTarget target;
    platform::Workspace* workspace = nullptr;  // tells which processes are one instance

    // Whether `read` was asked by the target: through one of its X clients,
    // or by one of its processes or a process of the same application
    // instance (a sandboxed program reads the clipboard itself, while
    // accessibility names the proxy through which it reaches the buses).
    // Each reader is judged once: the wait looks at the reads every few
    // milliseconds, and judging reads files under /proc.
    bool byTarget(const platform::Pasteboard::TextRead& read) const {
        const auto& clients = target.x11Clients;
        if (read.x11Client != 0 && std::find(clients.begin(), clients.end(), read.x11Client) != clients.end())
            return true;
        return std::any_of(read.readers.begin(), read.readers.end(), [&](pid_t pid) {
            auto known = judged.find(pid);
            if (known == judged.end())
                known = judged.emplace(pid, std::any_of(target.processes.begin(), target.processes.end(),
                                                        [&](pid_t process) {
                                                            return workspace->sameApplicationInstance(pid, process);
                                                        }))
                            .first;
            return known->second;
        });
    }

    mutable std::map<pid_t, bool> judged;  // reader → whether it is the target's
};

// How many reads of our text from `l` numbered above `before` reached the target whole.
long targetReadsFrom(const Lent& l, std::int64_t before, const ReadWatch& watch) {
    const auto reads = l.pasteboard->ownTextReadsAfter(before);
    return std::count_if(reads.begin(), reads.end(),
                         [&](const auto& read) { return read.delivered && watch.byTarget(read); });
}

// The same over every lent pasteboard, since the watch began.
long targetReadsOf(const std::vector<Lent>& lent, const ReadWatch& watch) {
    long n = 0;
    for (std::size_t i = 0; i < lent.size(); ++i)
        if (watch.before[i]) n += targetReadsFrom(lent[i], *watch.before[i], watch);
    return n;
}

// Where the owner of the clipboard learns of each read (Wayland's
// data-control, X11), the pasting program reads our text only after the
// chord reached it: waits for the target's read, at most `bound`, and says
// what came first. A read by anyone else (a clipboard manager) counts for
// nothing. Once the keys are out the wait runs its course, the arbiter's
// watchdog notwithstanding: the user's clipboard back early is what a late
// reader would paste as the words.
platform::Task<PasteReadOutcome> awaitPasteRead(const std::vector<Lent>* lent, const ReadWatch* watch,
                                                platform::Duration bound, int readsNeeded) {
    const auto& before = watch->before;
    PasteReadOutcome out;
    if (std::none_of(before.begin(), before.end(), [](const auto& b) { return b.has_value(); })) co_return out;
    // Measured on the clock, so late wake-ups on a busy machine do not stretch the bound.
    platform::Executor& executor = co_await platform::currentExecutor();
    const auto start = executor.now();
    for (;;) {
        bool allTaken = true;
        long targetReads = 0;
        for (std::size_t i = 0; i < lent->size(); ++i) {
            if (!before[i]) continue;
            const Lent& l = (*lent)[i];
            // The change count first. A read counts once it was delivered;
            // one still under way, or just done, when another program took
            // the clipboard may have given the target nothing: the words
            // then go to the Notepad as well, never nowhere.
            const bool taken = l.pasteboard->changeCount() != l.written;
            targetReads += targetReadsFrom(l, *before[i], *watch);
            if (targetReads >= readsNeeded) {
                out.read = PasteRead::ours;
                co_return out;
            }
            allTaken = allTaken && taken;
        }
        if (allTaken) {
            out.read = targetReads > 0 ? PasteRead::unproven : PasteRead::another;
            co_return out;
        }
        if (out.waited >= bound) {
            out.read = targetReads > 0 ? PasteRead::unproven : PasteRead::none;
            co_return out;
        }
        co_await platform::sleepThroughStop(TextInserter::kPasteReadPoll);
        out.waited = executor.now() - start;
    }
}

// A program may read our text more than once for one paste (a browser's
// page for its paste event, then its field to take the words in) and drop
// the paste when the clipboard changes before it is through: after the
// target's read at `lastRead`, our text stays `delay` more, as long again
// after each further read of the target's, at most kLateReadGrace after
// that read. Once the keys are out it runs its course, as the waits for the
// reads do.
platform::Task<void> keepThroughTheTargetsReads(const std::vector<Lent>* lent, const ReadWatch* watch,
                                               platform::TimePoint lastRead, platform::Duration delay) {
    platform::Executor& executor = co_await platform::currentExecutor();
    const platform::TimePoint latest = lastRead + TextInserter::kLateReadGrace;
    long seen = targetReadsOf(*lent, *watch);
    for (platform::TimePoint until = lastRead + delay; executor.now() < until;) {
        co_await platform::sleepThroughStop(std::min<platform::Duration>(TextInserter::kPasteReadPoll,
                                                                         until - executor.now()));
        if (const long reads = targetReadsOf(*lent, *watch); reads > seen) {
            seen = reads;
            until = std::min(executor.now() + delay, latest);
        }
    }
}

// Our text lent to the target alone (see platform::Pasteboard::lend) once
// the user's contents are back for every other reader: a browser reads the
// clipboard several times for one paste and takes the words in only with
// its last read, which on a busy machine comes a second or more after the
// first, and it drops the paste when the clipboard changes under it. The
// loan ends at the user's next act that may read the clipboard (a click, a
// command key), which the desktop tells before any read made in answer to
// it, so the user's own paste, in the target too, gets their own contents;
// or once the target has stopped reading (keepLentWhileTheTargetReads). Its
// end announces the user's contents anew. Ended also when the paste's frame
// goes, so no borrower check outlives the watch it reads.
class TargetLoan {
public:
    TargetLoan(Core& core, const std::vector<Lent>& lent, const ReadWatch& watch)
        : core_(core), lent_(lent), watch_(watch) {}
    ~TargetLoan() { end("the paste ended"); }
    TargetLoan(const TargetLoan&) = delete;
    TargetLoan& operator=(const TargetLoan&) = delete;

    // Lends every lent pasteboard whose words still stand and that held
    // something before (a clipboard that held nothing keeps the words); all
    // or none. False where the pasteboards cannot lend: nothing changed then.
    bool begin() {
        std::vector<platform::Pasteboard*> lentOut;
        for (const Lent& l : lent_) {
            const bool primary = l.pasteboard != &core_.pasteboard;
            if (l.pasteboard->changeCount() != l.written || (l.snapshot.empty() && !primary)) continue;
            const ReadWatch* watch = &watch_;
            if (!l.pasteboard->lend(l.snapshot, [watch](const platform::Pasteboard::TextRead& read) {
                    return watch->byTarget(read);
                })) {
                for (platform::Pasteboard* done : lentOut) done->endLoan();
                return false;
            }
            lentOut.push_back(l.pasteboard);
            logger().info("restore: items={} for every reader but the target, to which the pasted text stays lent",
                          l.snapshot.size());
        }
        if (lentOut.empty()) return false;
        lentOut_ = std::move(lentOut);
        acts_ = core_.pasteboard.watchUsersNextAct([this] { end("the user acted"); });
        return made_ = true;
    }
    // Lent, and not ended yet.
    bool standing() const { return !lentOut_.empty(); }
    // Lent at all: its end puts the user's contents back, not a restore.
    bool made() const { return made_; }

    void end(std::string_view why) {
        if (lentOut_.empty()) return;
        if (acts_) core_.pasteboard.watchUsersNextAct(nullptr);
        for (platform::Pasteboard* pb : std::exchange(lentOut_, {})) pb->endLoan();
        logger().info("insert: the loan of the pasted text to the target ended ({}); the user's clipboard "
                      "announced anew",
                      why);
    }

private:
    Core& core_;
    const std::vector<Lent>& lent_;
    const ReadWatch& watch_;
    std::vector<platform::Pasteboard*> lentOut_;
    bool made_ = false;
    bool acts_ = false;  // the user's next act ends it
};

// While the loan stands, the target's further requests (a browser's reads
// to take the words in and its asks for the list of types, a late reader's
// first read) keep it: it ends once the target has asked nothing for
// kLoanQuiet, at most kLoanBound after it began, or when the user acts or
// another program takes the clipboard. Says how it ended, and how long after
// the loan began the target's reads reached `readsNeeded`, if they did
// meanwhile. Once the keys are out it runs its course, as the waits for the
// reads do.
struct LoanKept {
    std::string_view end;
    std::optional<platform::Duration> reached;
};
platform::Task<LoanKept> keepLentWhileTheTargetReads(const std::vector<Lent>* lent, const ReadWatch* watch,
                                                     const TargetLoan* loan, long readsNeeded) {
    platform::Executor& executor = co_await platform::currentExecutor();
    const platform::TimePoint start = executor.now();
    const auto asked = [&] {
        std::int64_t n = 0;
        for (const Lent& l : *lent) n += l.pasteboard->borrowersRequests();
        return n;
    };
    long reads = targetReadsOf(*lent, *watch);
    std::int64_t requests = asked();
    LoanKept kept;
    for (platform::TimePoint quietUntil = start + TextInserter::kLoanQuiet;;) {
        if (!loan->standing()) co_return kept;
        if (std::all_of(lent->begin(), lent->end(),
                        [](const Lent& l) { return l.pasteboard->changeCount() != l.written; })) {
            kept.end = "another program took the clipboard";
            co_return kept;
        }
        if (executor.now() >= start + TextInserter::kLoanBound) {
            kept.end = "the target read on past the bound";
            co_return kept;
        }
        if (executor.now() >= quietUntil) {
            kept.end = "the target has stopped reading";
            co_return kept;
        }
        co_await platform::sleepThroughStop(TextInserter::kPasteReadPoll);
        const long readsNow = targetReadsOf(*lent, *watch);
        const std::int64_t requestsNow = asked();
        if (reads < readsNeeded && readsNow >= readsNeeded) kept.reached = executor.now() - start;
        if (readsNow > reads || requestsNow > requests) quietUntil = executor.now() + TextInserter::kLoanQuiet;
        reads = readsNow;
        requests = requestsNow;
    }
}

// Logs the reads of our text by programs the paste was not for, which counted
// for nothing (the target's own reads that did not get the text whole are
// not theirs).
void logOtherReaders(const std::vector<Lent>& lent, const ReadWatch& watch) {
    // Processes by number, and on X11 the client (a connection's resource base).
    const PasteTarget& target = watch.target;
    std::string targetName = target.processes.empty() ? "unknown" : fmt::format("{}", fmt::join(target.processes, ","));
    if (!target.x11Clients.empty()) targetName += fmt::format(" (X client {:#x})", fmt::join(target.x11Clients, ","));
    const auto reader = [](const platform::Pasteboard::TextRead& read) {
        std::string out = read.readers.empty() ? "unknown" : fmt::format("{}", fmt::join(read.readers, "+"));
        if (read.x11Client != 0) out += fmt::format(" (X client {:#x})", read.x11Client);
        return out;
    };
    for (std::size_t i = 0; i < lent.size(); ++i) {
        if (!watch.before[i]) continue;
        std::vector<std::string> others;
        for (const auto& read : lent[i].pasteboard->ownTextReadsAfter(*watch.before[i]))
            if (!watch.byTarget(read)) others.push_back(reader(read));
        if (others.empty()) continue;
        logger().info("insert: {} read(s) of the pasted text from the {} by other programs (pid {}), not the "
                      "target (pid {}): not counted",
                      others.size(), i + 1 == lent.size() ? "clipboard" : "PRIMARY selection", fmt::join(others, ","),
                      targetName);
    }
}

// Pastes with the target's own chord from where that chord reads: the
// clipboard, and for Shift+Insert the PRIMARY selection as well (an xterm
// set to select into the clipboard pastes from there). Both are put back.
platform::Task<void> paste(std::shared_ptr<Core> core, std::string text, platform::TerminalPaste terminal,
                           bool secureField, PasteTarget target, ReadProof proof) {
    // A write the desktop drops would have the chord paste whatever the
    // clipboard held before: the text goes elsewhere instead.
    if (auto refusal = core->pasteboard.accessRefusal()) {
        logger().error("insert: the clipboard cannot be set ({}); rerouting {} chars instead of pasting", *refusal,
                       chars(text));
        reroute(*core, text, PasteFailure::cannotPaste);
        co_return;
    }
    std::vector<Lent> lent;  // PRIMARY first when the chord reads it; the clipboard last
    if (terminal == platform::TerminalPaste::primaryShiftInsert) {
        platform::Pasteboard* selection = core->pasteboard.primarySelection();
        if (!selection) {
            logger().info("insert: the terminal pastes the PRIMARY selection, which this desktop lacks; rerouting {} chars",
                          chars(text));
            reroute(*core, text, PasteFailure::cannotPaste);
            co_return;
        }
        const Lent& primary = lent.emplace_back(writeForPaste(*selection, text));
        logger().info("insert: PRIMARY priorItems={} changeBefore={} changeAfter={}", primary.snapshot.size(),
                      primary.before, primary.written);
    }
    const Lent& clipboard = lent.emplace_back(writeForPaste(core->pasteboard, text));
    logger().info("insert: chars={} priorItems={} pbChangeBefore={} pbChangeAfter={}", chars(text),
                  clipboard.snapshot.size(), clipboard.before, clipboard.written);

    const bool kept = co_await keepForPaste(&lent, text);
    ReadWatch watch{.target = std::move(target), .workspace = &core->workspace};
    for (const Lent& l : lent) {
        auto reads = l.pasteboard->ownTextReads();
        watch.before.push_back(reads ? std::optional(reads->asked) : std::nullopt);
    }
    // A paste the arbiter's watchdog has given up on by now (a starved
    // machine) posts no keys: nothing reads the words then, so they go to
    // the Notepad, and the user's clipboard comes back at once.
    const bool outOfTime = (co_await platform::currentStopToken()).stop_requested();
    if (kept && outOfTime)
        logger().error("insert: the paste ran out of its time before its keys went out; rerouting {} chars",
                       chars(text));
    const auto front = core->workspace.frontmostApplication();
    const auto chord = pasteChordFor(terminal, front);
    if (kept && !outOfTime && chord == platform::SyntheticChord::clipboardShiftInsert)
        logger().info("insert: LibreOffice in front; pasting with Shift+Insert, which it takes once");
    if (kept && !outOfTime && chord == platform::SyntheticChord::pasteKey)
        logger().info("insert: a Qt WebEngine program in front; pasting with the Paste key, which its page takes "
                      "once");
    PasteKeys keys = PasteKeys::failed;
    if (kept && !outOfTime) keys = co_await postCommandV(core, chord);
    const bool posted = keys == PasteKeys::out;
    PasteReadOutcome read;
    const int readsNeeded = proof == ReadProof::secondRead ? 2 : 1;
    if (posted) read = co_await awaitPasteRead(&lent, &watch, TextInserter::kPasteReadBound, readsNeeded);
    platform::Executor& executor = co_await platform::currentExecutor();
    const platform::TimePoint verdictAt = executor.now();
    if (read.read == PasteRead::ours && proof == ReadProof::none) read.read = PasteRead::unproven;
    // Told at the read, not after the restore: the words are in the field now.
    if (read.read == PasteRead::ours) {
        tellInserted(*core, text, secureField);
        logger().info("insert: the target read the pasted text ({} ms after the paste)",
                      std::chrono::duration_cast<std::chrono::milliseconds>(read.waited).count());
    }
    // A read that shows nothing: the user hears of the Notepad at once.
    if (read.read == PasteRead::unproven) {
        logger().error("insert: the target read the pasted text, but {}; rerouting {} chars",
                       proof == ReadProof::secondRead ? "not a second time to take it in (a page reads it for its "
                                                        "paste event, field or not)"
                                                      : "describes no field that took it in",
                       chars(text));
        reroute(*core, text, PasteFailure::unproven);
    }
    if (kept && read.waited < core->restoreDelay) (void)co_await platform::sleepFor(core->restoreDelay - read.waited);
    // A read that may yet come keeps our text on the clipboard a while: the
    // target's first, or a browser's second, the one that takes the words in.
    const bool lateReadMayCome =
        read.read == PasteRead::none || (read.read == PasteRead::unproven && proof == ReadProof::secondRead);
    if (read.read == PasteRead::none) {
        // The target may still read: a program slow to wake, or one that was
        // stopped. Were the user's clipboard back for it now, it would paste
        // that as the words. So the user is told first that the words are in
        // the Notepad, and ours stay a while longer for such a late read (at
        // worst a copy the user knows of).
        logger().error("insert: the target did not read the clipboard within {} ms of the paste; rerouting {} chars",
                       std::chrono::duration_cast<std::chrono::milliseconds>(TextInserter::kPasteReadBound).count(),
                       chars(text));
        reroute(*core, text, PasteFailure::unread);
    }
    const auto logLateRead = [&](platform::Duration after) {
        logger().info("insert: the target read the pasted text late ({} ms after the paste); it is in the "
                      "Notepad as well",
                      std::chrono::duration_cast<std::chrono::milliseconds>(after).count());
    };
    // Where the pasteboard can lend our text to the target alone, everyone
    // else has the user's contents back now, and the target keeps the words
    // until its paste is through or the user acts.
    TargetLoan loan(*core, lent, watch);
    std::string_view loanEnd;
    if (posted && (read.read == PasteRead::ours || lateReadMayCome) && loan.begin()) {
        const platform::TimePoint lentAt = executor.now();
        const LoanKept kept = co_await keepLentWhileTheTargetReads(&lent, &watch, &loan, readsNeeded);
        if (kept.reached && lateReadMayCome) logLateRead(read.waited + (lentAt - verdictAt) + *kept.reached);
        loanEnd = kept.end;
    } else {
        if (read.read == PasteRead::ours)
            co_await keepThroughTheTargetsReads(&lent, &watch, verdictAt, core->restoreDelay);
        if (lateReadMayCome) {
            // In full also when the paste began late and outlasts the
            // arbiter's watchdog (which then only logs): a shorter grace would
            // hand a reader that is late anyway the user's clipboard.
            const PasteReadOutcome late =
                co_await awaitPasteRead(&lent, &watch, TextInserter::kLateReadGrace, readsNeeded);
            if (late.read == PasteRead::ours) {
                logLateRead(read.waited + late.waited);
                co_await keepThroughTheTargetsReads(&lent, &watch, executor.now(), core->restoreDelay);
            }
        }
    }
    if (posted) logOtherReaders(lent, watch);
    if (loan.made()) {
        loan.end(loanEnd);  // nothing where the user's act ended it already
    } else {
        for (const Lent& l : lent) {
            PasteboardArbiter::restoreItems(*l.pasteboard, l.snapshot, l.written, logger());
            // Nothing was selected before: no selection of ours stays behind.
            if (l.pasteboard != &core->pasteboard && l.snapshot.empty() && l.pasteboard->changeCount() == l.written)
                l.pasteboard->clearContents();
        }
    }
    if (!kept) {
        logger().error("insert: another program keeps taking the clipboard; rerouting {} chars instead of pasting",
                       chars(text));
        reroute(*core, text, PasteFailure::clipboardTaken);
    } else if (outOfTime) {
        reroute(*core, text, PasteFailure::unconfirmed);
    } else if (!posted) {
        logger().info("insert: the paste could not be posted; rerouting {} chars", chars(text));
        reroute(*core, text, keys == PasteKeys::keyHeld ? PasteFailure::keyHeld : PasteFailure::unconfirmed);
    } else if (read.read == PasteRead::another) {
        logger().error("insert: another program took the clipboard before the target read it, so the target pasted "
                       "that program's text; rerouting {} chars",
                       chars(text));
        reroute(*core, text, PasteFailure::clipboardTaken);
    }
}

// With no accessible focus to ask, the frontmost application tells whether
// the user has gone elsewhere.
bool frontmostElsewhere(const FocusSnapshot& focus, platform::AccessibleElement* element,
                        platform::Workspace& workspace) {
    if (element) return false;
    auto front = workspace.frontmostApplication();
    if (!front || workspace.sameApplicationInstance(front->processIdentifier, focus.processIdentifier)) return false;
    logger().info("axFocusStolen: frontmost pid={} != captured pid={} (no accessible focus)", front->processIdentifier,
                  focus.processIdentifier);
    return true;
}

platform::Task<void> insertion(std::weak_ptr<Core> weak, std::string text, std::optional<FocusSnapshot> focus) {
    auto core = weak.lock();
    if (!core) co_return;
    const bool secureField = focus && focus->isSecureField;

    if (focus) {
        if (focus->insertViaAX(text)) {
            logger().info("insert: {} chars via captured-focus AX (bundle={})", chars(text),
                          orNil(focus->bundleIdentifier));
            tellInserted(*core, text, focus->isSecureField);
            co_return;
        }
        if (focus->reactivate(core->workspace)) (void)co_await platform::sleepFor(kReactivateSettle);
    }
    const FocusAnswer live = askFocus(*core);
    const auto liveElement = elementOf(live);
    if (focus) {
        if (axFocusStolen(*focus, liveElement.get(), core->workspace) ||
            frontmostElsewhere(*focus, liveElement.get(), core->workspace)) {
            logger().info("insert: focus stolen mid-session (bundle={}); rerouting {} chars to Notepad",
                          orNil(focus->bundleIdentifier), chars(text));
            if (core->onFocusStolen) core->onFocusStolen(text);
            co_return;
        }
    }
    const auto terminal = terminalTarget(liveElement.get(), core->workspace);
    ReadProof proof = ReadProof::read;
    if (!hasFocusedElement(live)) {
        // A window in front that accessibility does not describe is still a
        // place to paste: a terminal (no text to write into), a Chromium-class
        // program whose accessibility is off (it stays off when asked for its
        // tree), a toolkit with none. Its own reads of the clipboard tell
        // whether the words landed, as far as they can. Only with no other
        // program's window in front is there no field.
        const auto front = FocusSnapshot::frontOfAnotherProgram(core->workspace);
        if (!front) {
            logger().info("insert: AX reports no text-accepting focused element; rerouting {} chars", chars(text));
            reroute(*core, text);
            co_return;
        }
        if (FocusSnapshot::isChromiumClass(*front)) proof = ReadProof::secondRead;
        else if (terminal == platform::TerminalPaste::none && !isLibreOffice(*front)) proof = ReadProof::none;
        if (terminal == platform::TerminalPaste::none)
            logger().info("insert: AX reports no focused element, but a window of {} (pid={}) is in front; "
                          "pasting {} chars",
                          orNil(front->bundleIdentifier), front->processIdentifier, chars(text));
    } else if (liveElement && terminal == platform::TerminalPaste::none && !isTerminalElement(liveElement.get())) {
        // A focused element that takes no text (a page, a list, a button) is
        // no field, though its program may read a paste all the same: a
        // browser reads the clipboard for the page's paste event. Where it
        // cannot tell, its program's read decides.
        if (const auto noField = plainlyNoField(*core, liveElement)) {
            logger().info("insert: the focused element ({}) takes no text; rerouting {} chars",
                          noField->roleName().value_or("no role"), chars(text));
            reroute(*core, text);
            co_return;
        }
    }
    if (focus && focus->isLikelyChromiumApp) {
        logger().info("insert: captured app is Chromium-class; skipping live AX, routing {} chars to Ctrl+V", chars(text));
    } else if (!isTerminalElement(liveElement.get()) && insertIntoCurrentFocus(*core, liveElement.get(), text)) {
        logger().info("insert: {} chars via AX (no clipboard touch)", chars(text));
        tellInserted(*core, text, secureField);
        co_return;
    }
    if (terminal != platform::TerminalPaste::none)
        logger().info("insert: terminal in front; pasting {} chars with its {} chord", chars(text),
                      platform::chordName(pasteChord(terminal)));
    auto targets = pasteTargets(focus, liveElement.get(), core->workspace);
    co_await paste(std::move(core), std::move(text), terminal, secureField, std::move(targets), proof);
}

}  // namespace

TextInserter::TextInserter(PasteboardArbiter& arbiter, platform::Pasteboard& pasteboard,
                           platform::Accessibility& accessibility, platform::Workspace& workspace,
                           platform::KeystrokePoster& keystrokes)
    : core_(std::make_shared<Core>(Core{arbiter, pasteboard, accessibility, workspace, keystrokes})) {}

TextInserter::~TextInserter() = default;

platform::Duration TextInserter::restoreDelay() const { return core_->restoreDelay; }
void TextInserter::setOnNoFocusedField(std::function<void(const std::string&)> callback) {
    core_->onNoFocusedField = std::move(callback);
}
void TextInserter::setOnFocusStolen(std::function<void(const std::string&)> callback) {
    core_->onFocusStolen = std::move(callback);
}
void TextInserter::setOnPasteFailed(std::function<void(const std::string&, PasteFailure)> callback) {
    core_->onPasteFailed = std::move(callback);
}

void TextInserter::setOnInserted(std::function<void(const std::string&)> callback) {
    core_->onInserted = std::move(callback);
}

void TextInserter::insert(const std::string& text, std::optional<FocusSnapshot> focus) {
    if (text.empty()) return;
    std::weak_ptr<Core> weak = core_;
    core_->arbiter.enqueue([weak, text, focus = std::move(focus)]() mutable {
        return insertion(weak, std::move(text), std::move(focus));
    });
}

}  // namespace parlowen
