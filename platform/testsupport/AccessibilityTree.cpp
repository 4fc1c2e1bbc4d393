/*
 * Reads another program's accessibility tree over AT-SPI for tests, and drives it by actions,
 * focus and text reads. Every libatspi call runs on the AT-SPI thread through onAtspiThread;
 * readOnce runs one job there with a Walk that keeps the first part that did not answer and stops
 * the job, and each public reader passes its readOnce to readOver with a check for a complete
 * reading. walkProgram finds the program by process id among the bus's applications, and walkShown
 * descends only shown elements, handing each to a visit callback that may stop the walk.
 * FocusFollower and NotificationListener register event listeners on the AT-SPI thread and share a
 * mutex-guarded State with test threads that wait on its condition variable.
 */
#include "platform/testsupport/AccessibilityTree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/accessibility/AtspiAccessibility.h"

// Last: GLib's macros would clash with the names above.
#include <atspi/atspi.h>

namespace testsupport {
namespace {

// How long one reading of a program's tree may take, and one call into the
// program in it: a program under test on a loaded machine may take seconds
// to answer.
constexpr std::chrono::seconds kReadBound{30};
constexpr std::chrono::seconds kCallTimeout{5};

// Runs `job` where libatspi lives in this process: on the AT-SPI thread,
// which also serves the program's own accessibility code. False when it did
// not run to its end in time.
bool onAtspiThread(platform::Job job) {
    // Only whether the returned optional holds a value is used; what it holds is dropped.
    return platform::AtspiAccessibility::runOnAtspiThread(platform::Environment::fromProcess(), std::move(job),
                                                          kReadBound, kCallTimeout)
        .has_value();
}

// Drops any error the call left and returns its value as it came, for calls whose failure needs no
// note.
template <typename T>
T checked(T value, GError*& error) {
    if (error) g_clear_error(&error);
    return value;
}

// Takes ownership of a string allocated by GLib: null becomes an empty string, and the original is
// freed on every path.
std::string ownString(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// One reading's way through the tree, on the AT-SPI thread. It notes the
// first part of the tree that did not answer and goes no further: a program
// that does not answer would make every later call wait out its timeout. It
// stops as well once its reader has stopped waiting for it.
class Walk {
public:
    // `abandoned` is shared with readOnce, which sets it when the reader stops waiting.
    explicit Walk(std::shared_ptr<const std::atomic<bool>> abandoned) : abandoned_(std::move(abandoned)) {}

    // Every step of a walk checks this: once one part has failed or the reader has left, no
    // further call is made.
    bool going() const { return unread_.empty() && !abandoned_->load(); }
    // Whether the call that left `error` answered; notes `what` when not.
    bool answered(GError*& error, const std::string& what) {
        if (!error) return true;
        fail(what + ": " + (error->message ? error->message : "no answer"));
        g_clear_error(&error);
        return false;
    }
    // Only the first failure is kept; later ones are usually its consequences and would hide the
    // cause.
    void fail(const std::string& what) {
        if (unread_.empty()) unread_ = what;
    }
    const std::string& unread() const { return unread_; }

private:
    std::shared_ptr<const std::atomic<bool>> abandoned_;
    std::string unread_;
};

// Makes one reading into an `Out` (which has `unread`) on the AT-SPI thread.
// A reading that did not end in time is left to stop at its next call, its
// output unread.
template <typename Out>
Out readOnce(std::function<void(Walk&, Out&)> job) {
    // The output and the flag live in shared pointers because a job that overran may still run on
    // the AT-SPI thread after this function has returned.
    auto out = std::make_shared<Out>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    const bool ended = onAtspiThread([job = std::move(job), out, abandoned] {
        Walk walk(abandoned);
        job(walk, *out);
        // The first failure is copied into the output after the job, so the reader sees why the
        // reading is incomplete.
        out->unread = walk.unread();
    });
    if (ended) return std::move(*out);
    *abandoned = true;
    // A timed-out reading returns a fresh output with only `unread` set, e.g. "the accessibility
    // bus did not answer within 30 s"; whatever the late job writes goes to the abandoned object.
    Out none;
    none.unread = "the accessibility bus did not answer within " + std::to_string(kReadBound.count()) + " s";
    return none;
}

// A reading is an answer when all it asked answered: a finder that found what
// it looked for asked no more.
template <typename Out>
bool complete(const Out& reading) {
    return reading.unread.empty();
}

std::string describeNode(const AccessibleElement& e) { return e.role + " \"" + e.name + "\""; }

using Visit = std::function<bool(AtspiAccessible*, const AccessibleElement&)>;

// Walks the shown part of the tree below `node`; `visit` returns true to stop
// (and then owns a reference it takes itself). True when it stopped: the
// visit's wish, or a part of the tree that did not answer.
bool walkShown(AtspiAccessible* node, int depth, Walk& walk, const Visit& visit) {
    if (!walk.going()) return true;
    // Below 40 levels the walk goes no deeper but is not stopped: returning false lets the
    // siblings continue.
    if (depth > 40) return false;
    // Names, states and children change under us: nothing cached from an
    // earlier reading. (libatspi's caching stays on: see AtspiAccessibility.cpp.)
    atspi_accessible_clear_cache(node);
    // libatspi gives no state set when the program does not answer for it.
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    // A missing state set stops the whole walk, since later calls to a program that does not
    // answer would each wait out their timeout.
    if (!states) {
        walk.fail("the states of an element did not come");
        return true;
    }
    // The states are read and the set released before any further call on the node.
    const bool gone = atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    AccessibleElement e;
    e.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    e.selected = atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    g_object_unref(states);
    if (gone) {
        walk.fail("an element went away under the reading");
        return true;
    }
    // Hidden widgets and everything inside them are not on screen.
    if (!showing && depth > 0) return false;
    GError* error = nullptr;
    e.name = ownString(atspi_accessible_get_name(node, &error));
    if (!walk.answered(error, "the name of an element")) return true;
    e.role = ownString(atspi_accessible_get_role_name(node, &error));
    if (!walk.answered(error, "the role of \"" + e.name + "\"")) return true;
    const gint count = atspi_accessible_get_child_count(node, &error);
    if (!walk.answered(error, "the children of " + describeNode(e))) return true;
    // A negative child count is stored as 0; the loop below does not run for it either.
    e.children = std::max(count, 0);
    // The application itself is never visited; each element is visited before its children, so a
    // visit that stops the walk also skips them.
    if (depth > 0 && visit(node, e)) return true;
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        // Names the child in the failure note, e.g. "child 2 of 5 of push button \"OK\"".
        const std::string which = "child " + std::to_string(i + 1) + " of " + std::to_string(count) + " of " +
                                  describeNode(e);
        if (!walk.answered(error, which)) {
            // A child returned together with an error is still released.
            if (child) g_object_unref(child);
            return true;
        }
        if (!child) {
            walk.fail(which + " went away under the reading");
            return true;
        }
        // The child is released after its subtree is walked; a stop anywhere below ends the walk
        // all the way up.
        const bool stop = walkShown(child, depth + 1, walk, visit);
        g_object_unref(child);
        if (stop) return true;
    }
    // A visit that returned false may still have noted a failure; that stops the walk here too.
    return !walk.going();
}

// Programs that answer none of their next readings (answerNoReading).
std::mutex unansweringMutex;
// Readings left to fail for each process id; set by answerNoReading.
std::map<pid_t, int> unanswering;

// Whether this reading of the program finds it answering no call.
bool answersNoReading(pid_t pid) {
    std::lock_guard lock(unansweringMutex);
    const auto left = unanswering.find(pid);
    // Each failed reading uses one up: after answerNoReading(pid, 2) the next two readings of that
    // program fail and the third reads the tree.
    if (left == unanswering.end() || left->second == 0) return false;
    --left->second;
    return true;
}

// Walks what the program with `pid` shows, read afresh. A program that is not
// on the bus shows nothing to assistive technology; unless the bus did not
// tell the process of every application on it. On the AT-SPI thread.
void walkProgram(pid_t pid, Walk& walk, const Visit& visit) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &error);
    // When the application count does not come, the loop below never runs.
    bool stop = !walk.answered(error, "the applications on the accessibility bus");
    bool found = false;
    std::string untold;
    for (gint i = 0; i < apps && !stop; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        if (!walk.answered(error, "an application on the accessibility bus")) break;
        if (!app) continue;  // it left the bus meanwhile
        const auto process = static_cast<pid_t>(atspi_accessible_get_process_id(app, &error));
        // A failed process id lookup is remembered, only the first message, and the search goes on
        // through the other applications.
        if (error) {
            if (untold.empty()) untold = error->message ? error->message : "no answer";
            g_clear_error(&error);
        } else if (process == pid) {
            found = true;
            // The injected failure takes the place of the walk, as if the program had not
            // answered.
            if (answersNoReading(pid)) walk.fail("the program answered no call (a moment a test made)");
            else stop = walkShown(app, 0, walk, visit);
            stop = stop || !walk.going();
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    // An application whose process id did not come may have been the program, so its absence is
    // reported as a failure only then, not as an empty tree.
    if (!found && !untold.empty()) walk.fail("the bus did not tell the process of an application: " + untold);
}

}  // namespace

// Keeps the elements of the last reading that saw any, and attaches them as seenBefore when the
// final reading is incomplete and empty, so describeShown can still show them.
ShownElements readShownOver(const std::function<ShownElements()>& read, const ReadingClock& clock) {
    std::vector<AccessibleElement> seen;
    auto reading = readOver(
        [&] {
            auto r = read();
            // An empty reading does not overwrite what an earlier one saw.
            if (!r.empty()) seen.assign(r.begin(), r.end());
            return r;
        },
        [](const ShownElements& r) { return r.whole(); }, clock);
    if (!reading.whole() && reading.empty()) reading.seenBefore = std::move(seen);
    return reading;
}

ShownElements shownElements(pid_t pid) {
    return readShownOver([pid] {
        return readOnce<ShownElements>([pid](Walk& walk, ShownElements& out) {
            // Every shown element below the application is collected in walk order; the visit
            // never stops the walk.
            walkProgram(pid, walk, [&](AtspiAccessible*, const AccessibleElement& e) {
                out.push_back(e);
                return false;
            });
        });
    });
}

// Collects names and descriptions of shown elements, skipping empty ones; a description that does
// not come stops the walk.
ShownWords shownWords(pid_t pid) {
    return readOver(
        [pid] {
            return readOnce<ShownWords>([pid](Walk& walk, ShownWords& out) {
                walkProgram(pid, walk, [&](AtspiAccessible* node, const AccessibleElement& e) {
                    if (!e.name.empty()) out.push_back(e.name);
                    GError* error = nullptr;
                    std::string description = ownString(atspi_accessible_get_description(node, &error));
                    if (!walk.answered(error, "the description of " + describeNode(e))) return true;
                    if (!description.empty()) out.push_back(std::move(description));
                    return false;
                });
            });
        },
        complete<ShownWords>);
}

// An empty role matches elements of any role.
std::size_t countShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                       const std::string& role) {
    return std::count_if(elements.begin(), elements.end(), [&](const AccessibleElement& e) {
        return e.name == name && (role.empty() || e.role == role);
    });
}

// Unlike countShown, the role must match exactly. The pointer refers into `elements` and is valid
// only as long as that vector.
const AccessibleElement* findShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                                   const std::string& role) {
    for (const auto& e : elements)
        if (e.name == name && e.role == role) return &e;
    return nullptr;
}

// Only a whole reading can prove an element absent; an incomplete one that lacks it proves
// nothing.
bool showsNone(const ShownElements& shown, const std::string& name, const std::string& role) {
    return shown.whole() && countShown(shown, name, role) == 0;
}

// An empty reading does not erase an earlier one that saw something; only its failure note is
// taken. E.g. with 3 elements seen and an empty reading noting "x", 3 elements remain with "x" as
// unread.
void noteReading(ShownElements& seen, ShownElements now) {
    if (!now.empty() || seen.empty()) seen = std::move(now);
    else seen.unread = std::move(now.unread);
}

// One line per named element; unnamed ones are left out.
std::string describeShown(const std::vector<AccessibleElement>& elements) {
    std::string out;
    for (const auto& e : elements)
        if (!e.name.empty())
            out += "  " + e.role + " \"" + e.name + "\"" + (e.focused ? " focused" : "") +
                   (e.selected ? " selected" : "") + "\n";
    return out;
}

std::string describeShown(const ShownElements& shown) {
    // Viewed as its vector of elements, so the overload above prints them.
    const std::vector<AccessibleElement>& seen = shown;
    std::string out = describeShown(seen);
    if (shown.whole()) return out;
    // An incomplete reading is told two ways: if nothing came, with the last reading that saw
    // something; if some came, with what stopped the rest.
    if (shown.empty()) {
        out += "  (nothing could be read: " + shown.unread + ")\n";
        if (!shown.seenBefore.empty())
            out += "  the last reading that saw something:\n" + describeShown(shown.seenBefore);
    } else {
        out += "  (no more could be read: " + shown.unread + ")\n";
    }
    return out;
}

platform::Status doAccessibleAction(pid_t pid, const std::string& name, const std::string& role, int index) {
    struct Pressed {
        std::string unread;
        bool found = false;
        std::string refused;  // why the found element did not take the action
    };
    const auto pressed = readOver(
        [&] {
            // Presses action `index` of the first shown element with this name and role, in walk
            // order.
            return readOnce<Pressed>([pid, name, role, index](Walk& walk, Pressed& out) {
                AtspiAccessible* target = nullptr;
                walkProgram(pid, walk, [&](AtspiAccessible* node, const AccessibleElement& e) {
                    if (e.name != name || e.role != role) return false;
                    // walkShown releases each child after its visit, so the target is kept by a
                    // reference of its own; returning true stops the walk.
                    target = static_cast<AtspiAccessible*>(g_object_ref(node));
                    return true;
                });
                if (!target) return;
                out.found = true;
                AtspiAction* action = atspi_accessible_get_action_iface(target);
                // The element's reference is no longer needed once the action interface is held.
                g_object_unref(target);
                if (!action) {
                    out.refused = role + " \"" + name + "\" has no actions";
                    return;
                }
                GError* error = nullptr;
                const gboolean done = atspi_action_do_action(action, index, &error);
                g_object_unref(action);
                if (error) {
                    out.refused = "action " + std::to_string(index) + " of \"" + name + "\": " +
                                  (error->message ? error->message : "");
                    g_clear_error(&error);
                } else if (!done) {
                    out.refused = "action " + std::to_string(index) + " of \"" + name + "\" was refused";
                }
            });
        },
        complete<Pressed>);
    const auto failure = [](const std::string& what) {
        return platform::fail(platform::Error::make("testsupport.atspi", 1, "actionFailed", what));
    };
    // A failed search and a complete search that found nothing give different messages.
    if (!pressed.found && !pressed.unread.empty())
        return failure(role + " \"" + name + "\" could not be looked for: " + pressed.unread);
    if (!pressed.found) return failure("nothing shown as " + role + " \"" + name + "\"");
    if (!pressed.refused.empty()) return failure(pressed.refused);
    return platform::ok();
}

std::optional<std::string> shownText(pid_t pid, const std::string& name, const std::string& role) {
    struct Text {
        std::string unread;
        std::optional<std::string> text;
    };
    return readOver(
               [&] {
                   return readOnce<Text>([pid, name, role](Walk& walk, Text& out) {
                       walkProgram(pid, walk, [&](AtspiAccessible* node, const AccessibleElement& e) {
                           if (e.name != name || e.role != role) return false;
                           AtspiText* text = atspi_accessible_get_text_iface(node);
                           // The first match ends the walk even when it has no text interface, and
                           // then no text is returned.
                           if (!text) return true;
                           GError* error = nullptr;
                           // The character count bounds the text read; if the count does not come,
                           // no text is read.
                           const gint count = atspi_text_get_character_count(text, &error);
                           if (walk.answered(error, "the length of " + describeNode(e))) {
                               std::string all = ownString(atspi_text_get_text(text, 0, count, &error));
                               if (walk.answered(error, "the text of " + describeNode(e))) out.text = std::move(all);
                           }
                           g_object_unref(text);
                           return true;
                       });
                   });
               },
               complete<Text>)
        .text;
}

std::optional<ScreenBox> shownBox(pid_t pid, const std::string& name, const std::string& role) {
    struct Box {
        std::string unread;
        std::optional<ScreenBox> box;
    };
    return readOver(
               [&] {
                   return readOnce<Box>([pid, name, role](Walk& walk, Box& out) {
                       walkProgram(pid, walk, [&](AtspiAccessible* node, const AccessibleElement& e) {
                           if (e.name != name || e.role != role) return false;
                           AtspiComponent* component = atspi_accessible_get_component_iface(node);
                           if (!component) return true;
                           GError* error = nullptr;
                           AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
                           // An element whose extents do not come, or are empty in width or
                           // height, gives no box.
                           if (walk.answered(error, "where " + describeNode(e) + " lies") && r && r->width > 0 &&
                               r->height > 0)
                               out.box = ScreenBox{r->x, r->y, r->width, r->height};
                           // The extents are freed whether or not they were used.
                           g_free(r);
                           g_object_unref(component);
                           return true;
                       });
                   });
               },
               complete<Box>)
        .box;
}

bool focusedOn(pid_t pid, const std::string& role) {
    // One reading; an incomplete reading that missed the focused element gives false.
    const auto shown = shownElements(pid);
    return std::any_of(shown.begin(), shown.end(),
                       [&](const AccessibleElement& e) { return e.focused && e.role == role; });
}

bool focusShown(pid_t pid, const std::string& name) {
    struct Focused {
        std::string unread;
        bool done = false;
    };
    return readOver(
               [&] {
                   return readOnce<Focused>([pid, name](Walk& walk, Focused& out) {
                       walkProgram(pid, walk, [&](AtspiAccessible* node, const AccessibleElement& e) {
                           if (e.name != name) return false;
                           if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
                               GError* error = nullptr;
                               // Each element with the name and a component interface is asked for
                               // the focus, in walk order, until one takes it; the result is what
                               // the last one asked answered.
                               out.done = atspi_component_grab_focus(component, &error);
                               g_object_unref(component);
                               if (!walk.answered(error, "the focus for " + describeNode(e))) return true;
                           }
                           // A label of the same name comes first and refuses the focus.
                           return out.done;
                       });
                   });
               },
               complete<Focused>)
        .done;
}

// Replaces any count set before; 0 makes the program's readings answer again.
void answerNoReading(pid_t pid, int readings) {
    std::lock_guard lock(unansweringMutex);
    unanswering[pid] = readings;
}

// ------------------------------------------------------------ text fields

namespace {

// Whether `node` is an editable text field; a part of it that does not
// answer is noted on `walk`.
bool isEditableText(AtspiAccessible* node, Walk& walk) {
    // Roles that count as text fields; an element also has to be editable and offer a text
    // interface.
    static const std::vector<AtspiRole> roles{ATSPI_ROLE_TEXT,     ATSPI_ROLE_ENTRY,     ATSPI_ROLE_PASSWORD_TEXT,
                                              ATSPI_ROLE_TERMINAL, ATSPI_ROLE_PARAGRAPH, ATSPI_ROLE_DOCUMENT_TEXT};
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, &error);
    if (!walk.answered(error, "the role of an element")) return false;
    // Roles are compared before the state set is fetched, so most elements cost one call.
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (!states) {
        walk.fail("the states of a text did not come");
        return false;
    }
    const bool editable = atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
    g_object_unref(states);
    if (!editable) return false;
    AtspiText* text = atspi_accessible_get_text_iface(node);
    // Only whether the interface exists is used; it is released at once.
    if (text) g_object_unref(text);
    return text != nullptr;
}

}  // namespace

std::unique_ptr<TextFieldReader> TextFieldReader::find(pid_t pid) {
    struct Field {
        std::string unread;
        AtspiAccessible* node = nullptr;  // referenced
    };
    const auto field = readOver(
        [pid] {
            return readOnce<Field>([pid](Walk& walk, Field& out) {
                // Keeps the first editable field, or the first focused one found later, which also
                // ends the walk. E.g. with fields A, unfocused, and B, focused, A is held, then
                // replaced by B.
                walkProgram(pid, walk, [&](AtspiAccessible* node, const AccessibleElement& e) {
                    // An element that is not a field continues the walk, unless checking it noted
                    // a failure.
                    if (!isEditableText(node, walk)) return !walk.going();
                    if (out.node && !e.focused) return false;
                    if (out.node) g_object_unref(out.node);
                    out.node = static_cast<AtspiAccessible*>(g_object_ref(node));
                    return e.focused;
                });
                // A field found before the reading stopped may not be the focused one.
                if (!walk.going() && out.node) {
                    g_object_unref(out.node);
                    out.node = nullptr;
                }
            });
        },
        complete<Field>);
    // The reference taken in the walk passes to the reader, which releases it in its destructor.
    if (!field.node) return nullptr;
    return std::unique_ptr<TextFieldReader>(new TextFieldReader(field.node));
}

TextFieldReader::~TextFieldReader() {
    // Released on the AT-SPI thread, where libatspi's objects live.
    onAtspiThread([node = accessible_] { g_object_unref(static_cast<AtspiAccessible*>(node)); });
}

std::optional<std::string> TextFieldReader::text() const {
    auto out = std::make_shared<std::optional<std::string>>();
    const bool read = onAtspiThread([node = accessible_, out] {
        AtspiText* text = atspi_accessible_get_text_iface(static_cast<AtspiAccessible*>(node));
        if (!text) return;
        GError* error = nullptr;
        gchar* all = atspi_text_get_text(text, 0, -1, &error);
        g_object_unref(text);
        if (error) {
            g_clear_error(&error);
            g_free(all);
            return;
        }
        *out = ownString(all);
    });
    // No text when the job did not end in time, the element has no text interface, or the read
    // failed.
    return read ? std::move(*out) : std::nullopt;
}

bool TextFieldReader::allSelected() const {
    auto all = std::make_shared<bool>(false);
    // True only when one selection runs from offset 0 to the character count; an empty field is
    // never all selected. Calls that fail leave their error cleared and their result as returned.
    const bool read = onAtspiThread([node = accessible_, all] {
        AtspiText* text = atspi_accessible_get_text_iface(static_cast<AtspiAccessible*>(node));
        if (!text) return;
        GError* error = nullptr;
        const gint count = atspi_text_get_character_count(text, &error);
        if (error) g_clear_error(&error);
        const gint selections = atspi_text_get_n_selections(text, &error);
        if (error) g_clear_error(&error);
        for (gint i = 0; i < selections && !*all; ++i) {
            AtspiRange* range = atspi_text_get_selection(text, i, &error);
            if (error) g_clear_error(&error);
            if (!range) continue;
            *all = count > 0 && range->start_offset == 0 && range->end_offset == count;
            g_free(range);
        }
        g_object_unref(text);
    });
    return read && *all;
}

// ----------------------------------------------------------- focus events

namespace {

// On the AT-SPI thread. What does not answer is noted on `walk` when there
// is one; an event's element is told as far as it answers.
AccessibleElement describe(AtspiAccessible* node, Walk* walk = nullptr) {
    atspi_accessible_clear_cache(node);
    const auto answered = [walk](GError*& error, const char* what) {
        if (walk) return walk->answered(error, what);
        if (error) g_clear_error(&error);
        return true;
    };
    GError* error = nullptr;
    AccessibleElement e;
    e.name = ownString(atspi_accessible_get_name(node, &error));
    if (!answered(error, "the name of an element")) return e;
    e.role = ownString(atspi_accessible_get_role_name(node, &error));
    if (!answered(error, "the role of an element")) return e;
    e.children = std::max(atspi_accessible_get_child_count(node, &error), 0);
    if (!answered(error, "the children of an element")) return e;
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (!states && walk) walk->fail("the states of an element did not come");
    e.focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    e.selected = states && atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    if (states) g_object_unref(states);
    return e;
}

// The events that move focus or selection.
constexpr const char* kFocusEvents[] = {"object:state-changed:focused", "object:state-changed:selected", "focus:"};

}  // namespace

// Events arrive on the AT-SPI thread; the test waits on its own. The
// elements named stay referenced until the follower ends (on the AT-SPI
// thread, where libatspi's objects are released).
struct FocusFollower::State {
    // The queue pairs each element with a reference to its node; `held` keeps every reference,
    // also those popped from the queue or dropped by follow, until the destructor; `last` is the
    // node of the element most recently returned by waitForFocus.
    std::mutex mutex;
    std::condition_variable arrived;
    pid_t pid = 0;
    std::deque<std::pair<AccessibleElement, AtspiAccessible*>> queue;
    AtspiAccessible* last = nullptr;
    std::vector<AtspiAccessible*> held;
    AtspiEventListener* listener = nullptr;  // the AT-SPI thread's

    static void onEvent(AtspiEvent* event, void* data) {
        // `data` is a heap shared pointer made by the constructor and deleted by the listener's
        // destroy function, so State outlives any event still arriving.
        auto& self = **static_cast<std::shared_ptr<State>*>(data);
        const std::string type = event->type ? event->type : "";
        // A state change counts when the state is gained.
        if (event->source && (!type.starts_with("object:state-changed") || event->detail1 == 1)) {
            GError* error = nullptr;
            // A pid that does not come is never taken as the followed program, since the program
            // must have a non-zero pid.
            const auto pid = static_cast<pid_t>(checked(atspi_accessible_get_process_id(event->source, &error), error));
            bool ours;
            {
                std::lock_guard lock(self.mutex);
                // The pid is read under the mutex because follow changes it from the test thread.
                ours = pid != 0 && pid == self.pid;
            }
            if (ours) {
                // Described outside the lock: describing calls into the program and may take time.
                AccessibleElement e = describe(event->source);
                std::lock_guard lock(self.mutex);
                self.queue.emplace_back(std::move(e), static_cast<AtspiAccessible*>(g_object_ref(event->source)));
                self.held.push_back(self.queue.back().second);
                self.arrived.notify_all();
            }
        }
        // The event is freed on every path, whether it counted or not.
        g_boxed_free(atspi_event_get_type(), event);
    }
};

FocusFollower::FocusFollower(pid_t pid) : state_(std::make_shared<State>()) {
    state_->pid = pid;
    // If registering fails or does not run in time, the follower hears nothing; the destructor
    // checks for a missing listener.
    onAtspiThread([state = state_] {
        state->listener = atspi_event_listener_new(
            &State::onEvent, new std::shared_ptr<State>(state),
            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
        for (const char* type : kFocusEvents) {
            GError* error = nullptr;
            atspi_event_listener_register(state->listener, type, &error);
            if (error) g_clear_error(&error);
        }
    });
}

FocusFollower::~FocusFollower() {
    onAtspiThread([state = state_] {
        if (state->listener) {
            for (const char* type : kFocusEvents) {
                GError* error = nullptr;
                atspi_event_listener_deregister(state->listener, type, &error);
                if (error) g_clear_error(&error);
            }
            g_object_unref(state->listener);
            state->listener = nullptr;
        }
        std::lock_guard lock(state->mutex);
        // Every reference taken in onEvent is released here, after the listener is gone, so no new
        // one can arrive.
        for (auto* node : state->held) g_object_unref(node);
        state->held.clear();
    });
}

void FocusFollower::follow(pid_t pid) {
    std::lock_guard lock(state_->mutex);
    state_->pid = pid;
    // Events queued for the earlier program are dropped; `last` and the held references are kept.
    state_->queue.clear();
}

std::optional<AccessibleElement> FocusFollower::waitForFocus(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // Waits until an event is queued or the time is up; the oldest event is returned, and its node
    // becomes `last` for siblingsOfFocused.
    if (!state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty(); })) return std::nullopt;
    auto [element, node] = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->last = node;
    return element;
}

ShownElements FocusFollower::siblingsOfFocused() const {
    AtspiAccessible* last;
    {
        std::lock_guard lock(state_->mutex);
        last = state_->last;
    }
    // Empty when no focus has been waited for yet.
    if (!last) return {};
    // `last` stays referenced as long as the follower (state_ is kept by the job).
    return readShownOver([&] {
        // The job keeps State, and with it the reference on `last`, alive even when the follower
        // ends while the job is still running.
        return readOnce<ShownElements>([state = state_, last](Walk& walk, ShownElements& out) {
            GError* error = nullptr;
            AtspiAccessible* parent = atspi_accessible_get_parent(last, &error);
            if (!walk.answered(error, "the parent of the focused element")) return;
            if (!parent) {
                walk.fail("the focused element has no parent now");
                return;
            }
            atspi_accessible_clear_cache(parent);
            const gint count = atspi_accessible_get_child_count(parent, &error);
            // A failed count stops the loop below through walk.going.
            walk.answered(error, "the children of the focused element's parent");
            for (gint i = 0; i < count && walk.going(); ++i) {
                AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, i, &error);
                if (!walk.answered(error, "a sibling of the focused element")) break;
                if (!child) {
                    walk.fail("a sibling of the focused element went away under the reading");
                    break;
                }
                atspi_accessible_clear_cache(child);
                AtspiStateSet* states = atspi_accessible_get_state_set(child);
                // A sibling without states is noted and not taken as showing.
                if (!states) walk.fail("the states of a sibling of the focused element did not come");
                const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
                if (states) g_object_unref(states);
                if (showing) {
                    auto e = describe(child, &walk);
                    // A sibling whose description failed part way is not added.
                    if (walk.going()) out.push_back(std::move(e));
                }
                g_object_unref(child);
            }
            g_object_unref(parent);
        });
    });
}

// ---------------------------------------------------------- notifications

namespace {
constexpr const char* kShowingEvent = "object:state-changed:showing";
}  // namespace

struct NotificationListener::State {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    pid_t pid = 0;
    // Notices are kept for every program; followed picks those of the current pid, so changing it
    // with follow needs no fresh listening.
    std::vector<Notice> heard;  // of every program
    AtspiEventListener* listener = nullptr;  // the AT-SPI thread's

    static void onEvent(AtspiEvent* event, void* data) {
        auto& self = **static_cast<std::shared_ptr<State>*>(data);
        // Gained, by a notification: what Orca speaks.
        GError* error = nullptr;
        // Only a notification gaining the showing state is kept; the role is asked first, so other
        // elements cost one call.
        if (event->source && event->detail1 == 1 &&
            checked(atspi_accessible_get_role(event->source, &error), error) == ATSPI_ROLE_NOTIFICATION) {
            // The time is taken when the event arrives, before the calls below.
            Notice notice{.heardAt = std::chrono::steady_clock::now()};
            atspi_accessible_clear_cache(event->source);
            // Failed calls leave a field as the call returned it; the notice is kept anyway.
            notice.pid = static_cast<pid_t>(checked(atspi_accessible_get_process_id(event->source, &error), error));
            notice.name = ownString(checked(atspi_accessible_get_name(event->source, &error), error));
            notice.description = ownString(checked(atspi_accessible_get_description(event->source, &error), error));
            if (AtspiComponent* component = atspi_accessible_get_component_iface(event->source)) {
                AtspiRect* r = checked(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error), error);
                if (r && r->width > 0 && r->height > 0) notice.box = ScreenBox{r->x, r->y, r->width, r->height};
                g_free(r);
                g_object_unref(component);
            }
            std::lock_guard lock(self.mutex);
            self.heard.push_back(std::move(notice));
            self.arrived.notify_all();
        }
        g_boxed_free(atspi_event_get_type(), event);
    }

    // With the mutex held.
    std::vector<Notice> followed() const {
        std::vector<Notice> out;
        for (const auto& n : heard)
            if (pid != 0 && n.pid == pid) out.push_back(n);
        return out;
    }
};

NotificationListener::NotificationListener(pid_t pid) : state_(std::make_shared<State>()) {
    state_->pid = pid;
    onAtspiThread([state = state_] {
        state->listener = atspi_event_listener_new(
            &State::onEvent, new std::shared_ptr<State>(state),
            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
        GError* error = nullptr;
        atspi_event_listener_register(state->listener, kShowingEvent, &error);
        if (error) g_clear_error(&error);
    });
}

NotificationListener::~NotificationListener() {
    onAtspiThread([state = state_] {
        if (!state->listener) return;
        GError* error = nullptr;
        atspi_event_listener_deregister(state->listener, kShowingEvent, &error);
        if (error) g_clear_error(&error);
        g_object_unref(state->listener);
        state->listener = nullptr;
    });
}

void NotificationListener::follow(pid_t pid) {
    std::lock_guard lock(state_->mutex);
    state_->pid = pid;
    // Waiters are woken so they check again against the new pid; earlier notices of that program
    // count at once.
    state_->arrived.notify_all();
}

std::vector<NotificationListener::Notice> NotificationListener::heard() const {
    std::lock_guard lock(state_->mutex);
    return state_->followed();
}

// True when more than `count` notices of the followed program are held; passing the size of
// heard() taken before an action waits for the next notice.
bool NotificationListener::waitForMore(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, timeout, [&] { return state_->followed().size() > count; });
}

// Matches `text` as a substring of a notice's name or description, notices heard before the call
// included.
bool NotificationListener::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, timeout, [&] {
        const auto heard = state_->followed();
        return std::any_of(heard.begin(), heard.end(), [&](const Notice& n) {
            return n.name.find(text) != std::string::npos || n.description.find(text) != std::string::npos;
        });
    });
}

}  // namespace testsupport
