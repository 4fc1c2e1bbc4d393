#include "platform/pasteboard/QtPasteboard.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <qpa/qplatformnativeinterface.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/log/Log.h"
#include "platform/pasteboard/WaylandDataControlPasteboard.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Selection.h"

namespace platform {

namespace {

// Selection-protocol targets an X11 owner lists beside its data formats.
constexpr std::array<std::string_view, 8> kProtocolTargets = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INCR", "INSERT_SELECTION", "INSERT_PROPERTY"};

const Logger& pasteboardLog() {
    static const Logger log("com.kelvatrum.Parlowen", "pasteboard");
    return log;
}

// How long another program may take to list its formats before its
// contents count as unreadable (Qt itself would wait seconds per read).
constexpr std::chrono::milliseconds kOwnerAnswerBound{500};
// A change carrying the same text this soon after the one before is a
// clipboard manager taking the contents over, not a new writer.
constexpr std::chrono::milliseconds kRetakeWindow{1000};

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QByteArray toQBytes(const Bytes& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

Bytes fromQBytes(const QByteArray& data) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(data.constData()),
                 reinterpret_cast<const std::uint8_t*>(data.constData()) + data.size());
}

// A copy of every format `from` holds.
QMimeData* copyOf(const QMimeData& from) {
    auto* md = new QMimeData;
    for (const QString& format : from.formats()) md->setData(format, from.data(format));
    return md;
}

// Adds the items' data under their formats, an earlier item's type winning
// over a later one's (one X11 selection holds one set of formats).
void addItems(QMimeData& md, const std::vector<PasteboardItem>& items) {
    for (const auto& item : items)
        for (const auto& entry : item.entries) {
            const QString format = qs(clipboardFormatForType(entry.type));
            if (!md.hasFormat(format)) md.setData(format, toQBytes(entry.data));
        }
}

// Whether Latin-1 (the STRING and TEXT targets) can hold `text`.
bool fitsLatin1(const QString& text) {
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0xff; });
}

// One pasteboard type and the clipboard format it was found under.
struct TypedFormat {
    std::string type;
    QString format;
};

// Other programs' reads of our own contents, on Qt's X11 connection. Qt's
// xcb plugin answers each SelectionRequest itself, at once and on the main
// thread, right after the application's native event filters have seen it;
// so a filter that sees the request knows what Qt is about to send. A read
// counts when it asks the selection for our text (UTF8_STRING, STRING,
// TEXT, or a plain-text mime type our contents hold), and is delivered when
// Qt answers it with that text whole: we own the selection, the contents
// carry text, the request is not timed before we took the selection (Qt
// refuses those), the text fits in one property (a larger one goes in
// pieces that the reader may never take) and, for the Latin-1 targets, the
// text has no character Latin-1 lacks (Qt would send "?" for it). TARGETS,
// TIMESTAMP, MULTIPLE and the clipboard-manager markers are not reads of
// our text. The reader has our text in a property of its own window by the
// time our contents next change, so no later change takes it back. Each read
// names the process the server knows for the requesting window's client, so
// that a clipboard manager's read is not taken for the pasting program's,
// and that client itself (the window id's resource base): where the server
// names no process (no X-Resource extension, a client over TCP), the client
// is what tells the pasting program's read from the manager's.
class SelectionReads final : public QAbstractNativeEventFilter {
public:
    // `ours` says whether Qt serves the selection from this process, `contents`
    // gives what we set there (null when Qt no longer holds it): never a
    // round trip, as another program's contents would need. `readerOf`
    // names the process of a requesting window.
    SelectionReads(xcb_connection_t* connection, std::string_view selection, std::function<bool()> ours,
                   std::function<const QMimeData*()> contents,
                   std::function<std::optional<pid_t>(xcb_window_t)> readerOf)
        : connection_(connection),
          ours_(std::move(ours)),
          contents_(std::move(contents)),
          readerOf_(std::move(readerOf)) {
        selection_ = selection == "PRIMARY" ? xcb_atom_t{XCB_ATOM_PRIMARY} : intern(selection);
        utf8String_ = intern("UTF8_STRING");
        text_ = intern("TEXT");
        clientMask_ = xcb_get_setup(connection_)->resource_id_mask;
        // What one change-property request carries (its header takes 24
        // bytes), and no more than the 256 KiB some Qt versions send at once.
        const std::size_t request = static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4;
        maxBytes_ = std::min(request - 24, std::size_t{256 * 1024 - 100});
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~SelectionReads() override {
        if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    }
    SelectionReads(const SelectionReads&) = delete;
    SelectionReads& operator=(const SelectionReads&) = delete;

    // Qt's timestamp of our latest contents, read right after they were set.
    void ownedSince(std::uint32_t time) { ownedSince_ = time; }
    const TextReadLog& reads() const { return reads_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
        if (request->selection != selection_ || !ours_()) return false;
        if (loan_) return answerDuringTheLoan(*request);
        const std::optional<bool> delivered = answersWithText(*request);
        if (!delivered) return false;
        const std::int64_t number = reads_.ask(readersOf(request->requestor), request->requestor & ~clientMask_);
        if (*delivered) reads_.deliver(number);
        return false;  // Qt answers it
    }

    // Lends `words` (a copy of what Qt served until now) to the reads
    // `borrower` accepts; every other reader gets what Qt serves from now on.
    void lend(std::unique_ptr<QMimeData> words, Pasteboard::Borrower borrower) {
        loan_.emplace(Loan{std::move(words), std::move(borrower), {}});
        borrowersRequests_ = 0;
    }
    bool lending() const { return loan_.has_value(); }
    void endLoan() { loan_.reset(); }
    std::int64_t borrowersRequests() const { return borrowersRequests_; }
    // Whether `words` fit one property: a larger text would go in pieces,
    // which the loan does not send.
    bool fitsOneProperty(const QMimeData& words) const {
        const auto formats = words.formats();
        return std::all_of(formats.begin(), formats.end(), [&](const QString& f) {
            return static_cast<std::size_t>(words.data(f).size()) <= maxBytes_;
        });
    }

private:
    struct Loan {
        std::unique_ptr<QMimeData> words;
        Pasteboard::Borrower borrower;
        // Each client that asked: the processes named for it, and whether it is the borrower.
        std::map<std::uint32_t, std::pair<std::vector<pid_t>, bool>> judged;
    };

    std::vector<pid_t> readersOf(xcb_window_t requestor) const {
        std::vector<pid_t> readers;
        if (auto reader = readerOf_(requestor)) readers.push_back(*reader);
        return readers;
    }

    // While our text is lent: the borrower's requests are answered here from
    // the lent words (and its reads of the text counted); every other reader
    // is answered by Qt from what it serves now, the user's contents, and
    // not counted. Each client is judged once, its process asked for once (a
    // browser asks some twenty times for one paste).
    bool answerDuringTheLoan(const xcb_selection_request_event_t& request) {
        const std::uint32_t client = request.requestor & ~clientMask_;
        auto known = loan_->judged.find(client);
        if (known == loan_->judged.end()) {
            const Pasteboard::TextRead read{.readers = readersOf(request.requestor), .x11Client = client};
            known = loan_->judged.emplace(client, std::pair(read.readers, loan_->borrower(read))).first;
        }
        const auto& [readers, borrows] = known->second;
        if (!borrows) return false;
        ++borrowersRequests_;
        const std::optional<bool> text = textRequest(request, *loan_->words);
        const bool answered = answer(request, *loan_->words);
        if (text) {
            const std::int64_t number = reads_.ask(readers, client);
            if (answered && *text) reads_.deliver(number);
        }
        return true;  // answered here, not by Qt
    }

    // Answers a request as Qt would from `data`, which holds at most one
    // property's worth of each format: the list of targets, the time we own
    // the selection from, the text under the text targets, or a format
    // itself; anything else is refused. False when refused.
    bool answer(const xcb_selection_request_event_t& request, const QMimeData& data) {
        const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
        bool given = false;
        const std::string target = atomName(request.target);
        if (request.time != XCB_CURRENT_TIME && request.time < ownedSince_) {
            // asked for contents before ours
        } else if (target == "TARGETS") {
            std::vector<xcb_atom_t> atoms{request.target, intern("TIMESTAMP")};
            for (const QString& format : data.formats()) {
                atoms.push_back(intern(format.toStdString()));
                if (format == QLatin1String("text/plain"))
                    for (xcb_atom_t text : {utf8String_, xcb_atom_t{XCB_ATOM_STRING}, text_}) atoms.push_back(text);
            }
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(atoms.size()), atoms.data());
            given = true;
        } else if (target == "TIMESTAMP") {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                                32, 1, &ownedSince_);
            given = true;
        } else if (auto bytes = bytesFor(request.target, target, data)) {
            const xcb_atom_t type = request.target == text_ ? utf8String_ : request.target;
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                                static_cast<std::uint32_t>(bytes->size()), bytes->constData());
            given = true;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = given ? property : xcb_atom_t{XCB_ATOM_NONE};
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(connection_);
        return given;
    }

    // What `data` holds for a target, as Qt serves it: its text in UTF-8
    // under UTF8_STRING and TEXT, in Latin-1 under STRING (where it can be),
    // else a format of that name.
    std::optional<QByteArray> bytesFor(xcb_atom_t atom, const std::string& target, const QMimeData& data) const {
        const QString text = QStringLiteral("text/plain");
        if (atom == utf8String_ || atom == text_ || atom == XCB_ATOM_STRING) {
            if (!data.hasFormat(text)) return std::nullopt;
            if (atom != XCB_ATOM_STRING) return data.data(text);
            const QString chars = QString::fromUtf8(data.data(text));
            if (!fitsLatin1(chars)) return std::nullopt;
            return chars.toLatin1();
        }
        const QString format = QString::fromStdString(target);
        if (!data.hasFormat(format)) return std::nullopt;
        return data.data(format);
    }

    xcb_atom_t intern(std::string_view name) const {
        auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    std::string atomName(xcb_atom_t atom) const {
        xcb_get_atom_name_reply_t* reply =
            xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr);
        if (!reply) return {};
        std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
        std::free(reply);
        return name;
    }

    // None when the request does not ask for text; else whether Qt answers it with our text whole.
    std::optional<bool> answersWithText(const xcb_selection_request_event_t& request) {
        if (!textFormatOf(request.target)) return std::nullopt;
        const QMimeData* contents = contents_();
        if (!contents) return false;
        return textRequest(request, *contents);
    }

    // The format whose text a target asks for: "text/plain" for
    // UTF8_STRING, STRING and TEXT, a plain-text mime type as it is; none
    // for any other target.
    std::optional<QString> textFormatOf(xcb_atom_t target) {
        if (target == utf8String_ || target == XCB_ATOM_STRING || target == text_) return QStringLiteral("text/plain");
        auto known = mimeTargets_.find(target);
        if (known == mimeTargets_.end()) {
            const std::string name = atomName(target);
            known = mimeTargets_.emplace(target, typeForClipboardFormat(name) == pasteboard_type::plainText
                                                     ? std::optional(QString::fromStdString(name))
                                                     : std::nullopt).first;
        }
        return known->second;
    }

    // None when the request does not ask for text; else whether `data`
    // answers it with its text whole.
    std::optional<bool> textRequest(const xcb_selection_request_event_t& request, const QMimeData& data) {
        const auto format = textFormatOf(request.target);
        if (!format) return std::nullopt;
        const bool latin1 = request.target == XCB_ATOM_STRING || request.target == text_;
        if (request.time != XCB_CURRENT_TIME && request.time < ownedSince_) return false;
        if (!data.hasFormat(*format)) return false;
        const QByteArray bytes = data.data(*format);
        if (static_cast<std::size_t>(bytes.size()) > maxBytes_) return false;
        return !latin1 || fitsLatin1(QString::fromUtf8(bytes));
    }

    xcb_connection_t* connection_;
    std::function<bool()> ours_;
    std::function<const QMimeData*()> contents_;
    std::function<std::optional<pid_t>(xcb_window_t)> readerOf_;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t utf8String_ = XCB_ATOM_NONE;
    xcb_atom_t text_ = XCB_ATOM_NONE;
    std::map<xcb_atom_t, std::optional<QString>> mimeTargets_;  // each other target asked for: its text format
    std::size_t maxBytes_ = 0;
    std::uint32_t clientMask_ = 0;  // the bits of an id its client chooses; the rest name the client
    std::uint32_t ownedSince_ = 0;
    TextReadLog reads_;
    std::optional<Loan> loan_;
    std::int64_t borrowersRequests_ = 0;  // the latest loan's
};

// The user's next act that may have a program read a selection, as the X
// server tells it on Qt's own connection: the XInput 2 raw events of every
// keyboard and pointer, which the server sends as it takes the input, before
// any program it goes to can answer it with a request for the selection, and
// which Qt's loop hands the native event filters in the order they came, so
// the act is handled before any such request. An act is a button press (not
// the wheel), or a key press that is not plain typing: a key that types
// nothing (Control, Alt, Super, Escape, Insert, Menu, a function key), or
// any key while Control, Alt or Super is held. Keys that type or move the
// caret, Shift among them, are plain typing: a user who types on while a
// paste goes in ends nothing. Raw events are asked for only while someone
// watches, so the main thread is not woken for every key otherwise.
class UserActs final : public QAbstractNativeEventFilter {
public:
    explicit UserActs(xcb_connection_t* connection) : connection_(connection) {
        const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection_, &xcb_input_id);
        if (input && input->present) opcode_ = input->major_opcode;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~UserActs() override {
        stop();
        if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    }
    UserActs(const UserActs&) = delete;
    UserActs& operator=(const UserActs&) = delete;

    // Calls `act` once at the next act. False where the server has no XInput 2.
    bool start(std::function<void()> act) {
        if (!opcode_) return false;
        if (!act_ && !select(kRawEvents)) return false;
        act_ = std::move(act);
        readKeyboard();
        return true;
    }
    void stop() {
        if (act_) select(0);
        act_ = nullptr;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (!opcode_ || eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return false;
        const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
        if (generic->extension != *opcode_) return false;
        // The raw key and button events share their layout. Ours alone (Qt
        // asked for none of them), also those still on their way when the
        // watch ended.
        const auto* raw = static_cast<const xcb_input_raw_key_press_event_t*>(message);
        bool act = false;
        switch (generic->event_type) {
            case XCB_INPUT_RAW_KEY_PRESS: act = keyActs(raw->detail, raw->flags); break;
            case XCB_INPUT_RAW_KEY_RELEASE: commandHeld_.erase(raw->detail); break;
            case XCB_INPUT_RAW_BUTTON_PRESS: act = raw->detail < 4 || raw->detail > 7; break;
            default: return false;
        }
        if (act && act_) {
            auto then = std::exchange(act_, nullptr);
            select(0);
            then();
        }
        return true;
    }

private:
    static constexpr std::uint32_t kRawEvents = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                                               XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                                               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS;

    bool select(std::uint32_t events) {
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, events};
        xcb_generic_error_t* error =
            xcb_request_check(connection_, xcb_input_xi_select_events_checked(connection_, root_, 1, &mask.head));
        const bool done = error == nullptr;
        std::free(error);
        return done;
    }

    // The keyboard's map (each key's first symbol) and which Control, Alt
    // and Super keys are down now: one held since before counts too.
    void readKeyboard() {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        firstKeycode_ = setup->min_keycode;
        symbols_.clear();
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        if (auto* map = xcb_get_keyboard_mapping_reply(
                connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr)) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            const int perKey = map->keysyms_per_keycode;
            for (int key = 0; perKey > 0 && key < count; ++key) symbols_.push_back(syms[key * perKey]);
            std::free(map);
        }
        commandHeld_.clear();
        if (auto* keys = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr)) {
            for (int code = setup->min_keycode; code <= setup->max_keycode; ++code)
                if ((keys->keys[code / 8] & (1 << (code % 8))) && isCommandModifier(symbolOf(code)))
                    commandHeld_.insert(static_cast<std::uint32_t>(code));
            std::free(keys);
        }
    }

    xcb_keysym_t symbolOf(std::uint32_t keycode) const {
        const auto at = static_cast<std::size_t>(keycode) - firstKeycode_;
        return keycode >= firstKeycode_ && at < symbols_.size() ? symbols_[at] : 0;
    }

    static bool isCommandModifier(xcb_keysym_t sym) {
        return sym >= 0xffe3 && sym <= 0xffee && sym != 0xffe5 && sym != 0xffe6;  // Control, Meta, Alt, Super, Hyper
    }

    // A key that types or moves the caret, or Shift and the locks.
    static bool isPlainTyping(xcb_keysym_t sym) {
        if (sym == 0 || sym < 0xfe00 || (sym >= 0x01000100 && sym <= 0x0110ffff)) return true;  // a character
        if (sym >= 0xfe50 && sym <= 0xfe8f) return true;                                       // dead keys
        if (sym >= 0xff50 && sym <= 0xff58) return true;                                       // the caret's keys
        if (sym >= 0xff80 && sym <= 0xffbd) return true;                                       // the keypad
        switch (sym) {
            case 0xff08:  // BackSpace
            case 0xff09:  // Tab
            case 0xfe20:  // ISO_Left_Tab
            case 0xff0d:  // Return
            case 0xffff:  // Delete
            case 0xffe1:  // Shift_L
            case 0xffe2:  // Shift_R
            case 0xffe5:  // Caps_Lock
            case 0xffe6:  // Shift_Lock
            case 0xff7f:  // Num_Lock
            case 0xfe03:  // ISO_Level3_Shift (AltGr)
            case 0xfe11:  // ISO_Level5_Shift
            case 0xff7e:  // Mode_switch
            case 0xff20:  // Multi_key (compose)
                return true;
            default: return false;
        }
    }

    bool keyActs(std::uint32_t keycode, std::uint32_t flags) {
        const xcb_keysym_t sym = symbolOf(keycode);
        if (isCommandModifier(sym)) commandHeld_.insert(keycode);
        if (flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) return false;
        return !isPlainTyping(sym) || !commandHeld_.empty();
    }

    xcb_connection_t* connection_;
    std::optional<std::uint8_t> opcode_;
    xcb_window_t root_ = 0;
    std::function<void()> act_;
    std::uint32_t firstKeycode_ = 0;
    std::vector<xcb_keysym_t> symbols_;
    std::set<std::uint32_t> commandHeld_;
};

// Qt's X11 connection, where this process's clipboard lives; null elsewhere.
xcb_connection_t* qtX11Connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The X server time of the latest event Qt has handled, which Qt takes as
// the time it owns a selection from when it sets one.
std::uint32_t qtX11Time() {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!native || !screen) return 0;
    return static_cast<std::uint32_t>(reinterpret_cast<quintptr>(native->nativeResourceForScreen("apptime", screen)));
}

}  // namespace

std::string QtPasteboard::formatForType(std::string_view type) { return clipboardFormatForType(type); }

std::string QtPasteboard::typeForFormat(std::string_view format) { return typeForClipboardFormat(format); }

struct QtPasteboard::Impl {
    using Clock = std::chrono::steady_clock;

    QClipboard* clipboard;
    std::string x11Display;  // where other programs' contents are probed; empty: not on X11
    QClipboard::Mode mode;
    std::string selectionName;  // the X11 selection of `mode`
    QMetaObject::Connection connection;
    std::int64_t changeCount = 0;
    bool owned = false;    // we cleared, and no other program took the clipboard since
    bool writing = false;  // our own setMimeData is running (it signals synchronously)
    // The current contents' plain text (as a hash: nothing of it is kept)
    // and when they arrived, to tell a clipboard manager's re-take.
    std::optional<std::size_t> textHash;
    Clock::time_point changedAt{};
    // The X window that held them (kOurs for our own): a re-take comes from
    // another owner. Two quick writers whose notices are handled only after
    // the second took over both show the second's owner and text, and so
    // are not mistaken for one.
    static constexpr std::uint64_t kOurs = ~std::uint64_t{0};
    std::uint64_t ownerWindow = 0;
    // Whether the current foreign owner answered the probe (none: not asked yet).
    std::optional<bool> ownerAnswered;
    // What we last handed to the clipboard; Qt deletes it once it no longer serves it.
    QPointer<QMimeData> installed;
    std::unique_ptr<SelectionReads> reads;  // on X11
    std::unique_ptr<UserActs> acts;         // on X11, for the clipboard

    Impl(QClipboard& c, std::string display, QClipboard::Mode m)
        : clipboard(&c),
          x11Display(std::move(display)),
          mode(m),
          selectionName(m == QClipboard::Selection ? "PRIMARY" : "CLIPBOARD") {
        connection = QObject::connect(clipboard, &QClipboard::changed, [this](QClipboard::Mode changed) {
            if (writing || changed != mode) return;
            ownerAnswered.reset();
            const auto now = Clock::now();
            const auto hash = foreignTextHash();
            const std::uint64_t owner = x11Display.empty() ? 0 : selectionOwnerWindow(x11Display, selectionName);
            const bool retake = !x11Display.empty() && hash && textHash && *hash == *textHash &&
                                owner != 0 && owner != ownerWindow && now - changedAt < kRetakeWindow;
            textHash = hash;
            changedAt = now;
            ownerWindow = owner;
            owned = false;
            if (reads) reads->endLoan();  // another owner serves every reader now
            if (!retake) ++changeCount;
        });
        if (xcb_connection_t* x11 = x11Display.empty() ? nullptr : qtX11Connection())
            reads = std::make_unique<SelectionReads>(
                x11, selectionName, [this] { return ours(); }, [this] { return installed.data(); },
                [display = x11Display](xcb_window_t requestor) -> std::optional<pid_t> {
                    auto connection = X11Connection::forThisThread(display);
                    if (!connection) return std::nullopt;
                    return clientProcess(**connection, requestor);
                });
        if (reads && mode == QClipboard::Clipboard) acts = std::make_unique<UserActs>(qtX11Connection());
    }
    ~Impl() { QObject::disconnect(connection); }

    bool ours() const { return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard(); }

    // Whether the contents can be read without waiting on a hung program.
    bool readable() {
        if (x11Display.empty() || ours()) return true;
        if (!ownerAnswered) {
            auto probe = readSelection(x11Display, selectionName, "TARGETS", kOwnerAnswerBound);
            ownerAnswered = probe || probe.error().caseName != "timedOut";
            if (!*ownerAnswered)
                pasteboardLog().error("the {} owner did not answer within {} ms; its contents are skipped",
                                      selectionName, kOwnerAnswerBound.count());
        }
        return *ownerAnswered;
    }

    const QMimeData* current() const {
        if (!const_cast<Impl*>(this)->readable()) return nullptr;
        return clipboard->mimeData(mode);
    }

    // The new contents' text as a hash, read with a bound on X11.
    std::optional<std::size_t> foreignTextHash() {
        if (!x11Display.empty() && !ours()) {
            auto text = readSelection(x11Display, selectionName, "UTF8_STRING", kOwnerAnswerBound);
            if (!text) {
                if (text.error().caseName == "timedOut") ownerAnswered = false;
                return std::nullopt;
            }
            ownerAnswered = true;
            return std::hash<std::string>{}(*text);
        }
        const QMimeData* md = current();
        if (!md || !md->hasText()) return std::nullopt;
        return std::hash<std::string>{}(md->text().toStdString());
    }

    // The types the clipboard offers, each with the format to read it from.
    std::vector<TypedFormat> typedFormats() const {
        std::vector<TypedFormat> out;
        const QMimeData* md = current();
        if (!md) return out;
        for (const QString& format : md->formats()) {
            const std::string f = format.toStdString();
            if (std::find(kProtocolTargets.begin(), kProtocolTargets.end(), f) != kProtocolTargets.end()) continue;
            std::string type = typeForFormat(f);
            bool seen = std::any_of(out.begin(), out.end(), [&](const TypedFormat& t) { return t.type == type; });
            if (!seen) out.push_back({std::move(type), format});
        }
        return out;
    }

    // Hands `md` to the clipboard without counting the change it signals.
    // New contents of ours: nothing stays lent.
    void install(QMimeData* md) {
        if (reads) reads->endLoan();
        textHash = md->hasText() ? std::optional(std::hash<std::string>{}(md->text().toStdString())) : std::nullopt;
        changedAt = Clock::now();
        ownerWindow = kOurs;
        installed = md;
        writing = true;
        clipboard->setMimeData(md, mode);
        writing = false;
        if (reads) reads->ownedSince(qtX11Time());
    }

    std::int64_t clear() {
        // An empty set of formats of our own rather than QClipboard::clear():
        // giving the X11 selection up to no owner comes back later as a
        // change notice that looks like another program's.
        install(new QMimeData);
        owned = true;
        return ++changeCount;
    }

    // Serves `items` to every reader but the borrower in place of what Qt
    // serves now (no new owner announced), and lends the borrower a copy of
    // what it served until now.
    bool lend(const std::vector<PasteboardItem>& items, Pasteboard::Borrower borrower) {
        if (!reads || !owned || !ours() || !installed) return false;
        std::unique_ptr<QMimeData> words(copyOf(*installed));
        if (!reads->fitsOneProperty(*words)) return false;
        installed->clear();
        addItems(*installed, items);
        reads->lend(std::move(words), std::move(borrower));
        return true;
    }

    // The borrower gets what everyone gets; those contents are set anew, so
    // the desktop announces them.
    void endLoan() {
        if (!reads || !reads->lending()) return;
        reads->endLoan();
        if (ours() && installed) install(copyOf(*installed));
    }

    // A copy of what we have written since our clear, ready for more.
    QMimeData* ownCopy() {
        if (!owned) clear();
        const QMimeData* now = current();
        return now ? copyOf(*now) : new QMimeData;
    }
};

QtPasteboard::QtPasteboard() : QtPasteboard(*QGuiApplication::clipboard()) {}
QtPasteboard::QtPasteboard(QClipboard& clipboard)
    : impl_(std::make_unique<Impl>(clipboard, std::string(), QClipboard::Clipboard)) {}
QtPasteboard::QtPasteboard(const Environment& env)
    : impl_(std::make_unique<Impl>(*QGuiApplication::clipboard(),
                                   QGuiApplication::platformName() == "xcb" ? env.value("DISPLAY") : std::string(),
                                   QClipboard::Clipboard)) {}
QtPasteboard::QtPasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QtPasteboard::~QtPasteboard() = default;

Pasteboard* QtPasteboard::primarySelection() {
    if (impl_->mode != QClipboard::Clipboard || !impl_->clipboard->supportsSelection()) return nullptr;
    if (!primary_)
        primary_.reset(new QtPasteboard(std::make_unique<Impl>(*impl_->clipboard, impl_->x11Display, QClipboard::Selection)));
    return primary_.get();
}

std::optional<std::string> QtPasteboard::accessRefusal() const {
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return std::nullopt;
    if (QGuiApplication::focusWindow()) return std::nullopt;
    return std::string("the Wayland compositor lends the clipboard only to the program with the keyboard focus, "
                       "and no window of Parlowen has it");
}

std::int64_t QtPasteboard::changeCount() const { return impl_->changeCount; }

std::optional<Pasteboard::TextReads> QtPasteboard::ownTextReads() const {
    if (!impl_->reads) return std::nullopt;
    return impl_->reads->reads().counts();
}

std::vector<Pasteboard::TextRead> QtPasteboard::ownTextReadsAfter(std::int64_t after) const {
    if (!impl_->reads) return {};
    return impl_->reads->reads().after(after);
}

std::size_t QtPasteboard::itemCount() const { return impl_->typedFormats().empty() ? 0 : 1; }

std::vector<std::string> QtPasteboard::types(std::size_t item) const {
    std::vector<std::string> out;
    if (item != 0) return out;
    for (auto& t : impl_->typedFormats()) out.push_back(std::move(t.type));
    return out;
}

std::optional<Bytes> QtPasteboard::data(std::size_t item, std::string_view type) const {
    if (item != 0) return std::nullopt;
    for (const auto& t : impl_->typedFormats()) {
        if (t.type != type) continue;
        const QMimeData* md = impl_->current();
        if (!md) return std::nullopt;
        return fromQBytes(md->data(t.format));
    }
    return std::nullopt;
}

std::optional<std::string> QtPasteboard::string(std::string_view type) const {
    auto d = data(0, type);
    if (!d) return std::nullopt;
    return std::string(d->begin(), d->end());
}

std::int64_t QtPasteboard::clearContents() { return impl_->clear(); }

bool QtPasteboard::lend(const std::vector<PasteboardItem>& items, Borrower borrower) {
    return impl_->lend(items, std::move(borrower));
}

void QtPasteboard::endLoan() { impl_->endLoan(); }

std::int64_t QtPasteboard::borrowersRequests() const {
    return impl_->reads ? impl_->reads->borrowersRequests() : 0;
}

bool QtPasteboard::watchUsersNextAct(std::function<void()> act) {
    if (!impl_->acts) return false;
    if (!act) {
        impl_->acts->stop();
        return true;
    }
    return impl_->acts->start(std::move(act));
}

void QtPasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
    if (std::all_of(items.begin(), items.end(), [](const PasteboardItem& i) { return i.entries.empty(); })) return;
    QMimeData* md = impl_->ownCopy();
    addItems(*md, items);
    impl_->install(md);
}

void QtPasteboard::setData(const Bytes& data, std::string_view type) {
    QMimeData* md = impl_->ownCopy();
    md->setData(qs(formatForType(type)), toQBytes(data));
    impl_->install(md);
}

void readOwnCopiesFromQt(WaylandDataControlPasteboard& pasteboard) {
    auto modeOf = [](bool primary) { return primary ? QClipboard::Selection : QClipboard::Clipboard; };
    pasteboard.setLocalOwner({
        .owns =
            [modeOf](bool primary) {
                QClipboard* clipboard = QGuiApplication::clipboard();
                return modeOf(primary) == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
            },
        .read = [modeOf](bool primary, const std::string& mime) -> std::optional<Bytes> {
            const QMimeData* md = QGuiApplication::clipboard()->mimeData(modeOf(primary));
            if (!md) return std::nullopt;
            const QString format = qs(mime);
            if (md->hasFormat(format)) return fromQBytes(md->data(format));
            // Qt offers its text under more names than its formats list.
            if (typeForClipboardFormat(mime) == pasteboard_type::plainText && md->hasText())
                return fromQBytes(md->text().toUtf8());
            return std::nullopt;
        },
    });
}

std::unique_ptr<Pasteboard> waylandPasteboard(const Environment& env) {
    auto dataControl = WaylandDataControlPasteboard::connect(env);
    if (dataControl) {
        pasteboardLog().info("the compositor's clipboard through data-control");
        readOwnCopiesFromQt(**dataControl);
        return std::move(*dataControl);
    }
    pasteboardLog().info("{}; Qt's clipboard, usable only while a window of ours has the keyboard",
                         dataControl.error().description);
    return std::make_unique<QtPasteboard>(env);
}

}  // namespace platform
