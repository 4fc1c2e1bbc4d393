#include "platform/testsupport/AccessibilityTree.h"

#include <algorithm>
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
    return platform::AtspiAccessibility::runOnAtspiThread(platform::Environment::fromProcess(), std::move(job),
                                                          kReadBound, kCallTimeout)
        .has_value();
}

template <typename T>
T checked(T value, GError*& error) {
    if (error) g_clear_error(&error);
    return value;
}

std::string ownString(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// Walks the shown part of the tree below `node`; `visit` returns true to stop
// (and then owns a reference it takes itself).
bool walkShown(AtspiAccessible* node, int depth, const std::function<bool(AtspiAccessible*, AccessibleElement)>& visit) {
    if (!node || depth > 40) return false;
    GError* error = nullptr;
    // Names, states and children change under us: nothing cached from an
    // earlier reading. (libatspi's caching stays on: see AtspiAccessibility.cpp.)
    atspi_accessible_clear_cache(node);
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    AccessibleElement e;
    e.focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    e.selected = states && atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    if (states) g_object_unref(states);
    // Hidden widgets and everything inside them are not on screen.
    if (!showing && depth > 0) return false;
    e.name = ownString(checked(atspi_accessible_get_name(node, &error), error));
    e.role = ownString(checked(atspi_accessible_get_role_name(node, &error), error));
    const gint count = checked(atspi_accessible_get_child_count(node, &error), error);
    e.children = std::max(count, 0);
    if (depth > 0 && visit(node, e)) return true;
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = checked(atspi_accessible_get_child_at_index(node, i, &error), error);
        const bool stop = walkShown(child, depth + 1, visit);
        if (child) g_object_unref(child);
        if (stop) return true;
    }
    return false;
}

// Programs that answer none of their next readings (answerNoReading).
std::mutex unansweringMutex;
std::map<pid_t, int> unanswering;

// Whether this reading of the program finds it answering no call.
bool answersNoReading(pid_t pid) {
    std::lock_guard lock(unansweringMutex);
    const auto left = unanswering.find(pid);
    if (left == unanswering.end() || left->second == 0) return false;
    --left->second;
    return true;
}

// Walks what the program with `pid` shows, read afresh. On the AT-SPI thread.
void walkProgram(pid_t pid, const std::function<bool(AtspiAccessible*, AccessibleElement)>& visit) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const gint apps = checked(atspi_accessible_get_child_count(desktop, &error), error);
    bool stop = false;
    for (gint i = 0; i < apps && !stop; ++i) {
        AtspiAccessible* app = checked(atspi_accessible_get_child_at_index(desktop, i, &error), error);
        if (!app) continue;
        if (static_cast<pid_t>(checked(atspi_accessible_get_process_id(app, &error), error)) == pid &&
            !answersNoReading(pid)) {
            stop = walkShown(app, 0, visit);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
}

}  // namespace

std::vector<AccessibleElement> shownElements(pid_t pid) {
    auto out = std::make_shared<std::vector<AccessibleElement>>();
    const bool read = onAtspiThread([pid, out] {
        walkProgram(pid, [&](AtspiAccessible*, AccessibleElement e) {
            out->push_back(std::move(e));
            return false;
        });
    });
    return read ? std::move(*out) : std::vector<AccessibleElement>();
}

std::vector<std::string> shownWords(pid_t pid) {
    auto out = std::make_shared<std::vector<std::string>>();
    const bool read = onAtspiThread([pid, out] {
        walkProgram(pid, [&](AtspiAccessible* node, const AccessibleElement& e) {
            if (!e.name.empty()) out->push_back(e.name);
            GError* error = nullptr;
            std::string description = ownString(checked(atspi_accessible_get_description(node, &error), error));
            if (!description.empty()) out->push_back(std::move(description));
            return false;
        });
    });
    return read ? std::move(*out) : std::vector<std::string>();
}

std::size_t countShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                       const std::string& role) {
    return std::count_if(elements.begin(), elements.end(), [&](const AccessibleElement& e) {
        return e.name == name && (role.empty() || e.role == role);
    });
}

const AccessibleElement* findShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                                   const std::string& role) {
    for (const auto& e : elements)
        if (e.name == name && e.role == role) return &e;
    return nullptr;
}

std::string describeShown(const std::vector<AccessibleElement>& elements) {
    std::string out;
    for (const auto& e : elements)
        if (!e.name.empty())
            out += "  " + e.role + " \"" + e.name + "\"" + (e.focused ? " focused" : "") +
                   (e.selected ? " selected" : "") + "\n";
    return out;
}

platform::Status doAccessibleAction(pid_t pid, const std::string& name, const std::string& role, int index) {
    auto failure = [](const std::string& what) {
        return platform::fail(platform::Error::make("testsupport.atspi", 1, "actionFailed", what));
    };
    auto outcome = std::make_shared<std::string>();  // empty: done
    const bool ran = onAtspiThread([pid, name, role, index, outcome] {
        AtspiAccessible* target = nullptr;
        walkProgram(pid, [&](AtspiAccessible* node, const AccessibleElement& e) {
            if (e.name != name || e.role != role) return false;
            target = static_cast<AtspiAccessible*>(g_object_ref(node));
            return true;
        });
        if (!target) {
            *outcome = "nothing shown as " + role + " \"" + name + "\"";
            return;
        }
        AtspiAction* action = atspi_accessible_get_action_iface(target);
        g_object_unref(target);
        if (!action) {
            *outcome = role + " \"" + name + "\" has no actions";
            return;
        }
        GError* error = nullptr;
        const gboolean done = atspi_action_do_action(action, index, &error);
        g_object_unref(action);
        if (error) {
            *outcome = "action " + std::to_string(index) + " of \"" + name + "\": " + (error->message ? error->message : "");
            g_clear_error(&error);
        } else if (!done) {
            *outcome = "action " + std::to_string(index) + " of \"" + name + "\" was refused";
        }
    });
    if (!ran) return failure("the accessibility bus did not answer in time");
    if (!outcome->empty()) return failure(*outcome);
    return platform::ok();
}

std::optional<std::string> shownText(pid_t pid, const std::string& name, const std::string& role) {
    auto out = std::make_shared<std::optional<std::string>>();
    const bool read = onAtspiThread([pid, name, role, out] {
        walkProgram(pid, [&](AtspiAccessible* node, const AccessibleElement& e) {
            if (e.name != name || e.role != role) return false;
            if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
                GError* error = nullptr;
                const gint count = checked(atspi_text_get_character_count(text, &error), error);
                if (count >= 0) *out = ownString(checked(atspi_text_get_text(text, 0, count, &error), error));
                g_object_unref(text);
            }
            return true;
        });
    });
    return read ? std::move(*out) : std::nullopt;
}

std::optional<ScreenBox> shownBox(pid_t pid, const std::string& name, const std::string& role) {
    auto out = std::make_shared<std::optional<ScreenBox>>();
    const bool read = onAtspiThread([pid, name, role, out] {
        walkProgram(pid, [&](AtspiAccessible* node, const AccessibleElement& e) {
            if (e.name != name || e.role != role) return false;
            if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
                GError* error = nullptr;
                if (AtspiRect* r = checked(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error),
                                           error)) {
                    if (r->width > 0 && r->height > 0) *out = ScreenBox{r->x, r->y, r->width, r->height};
                    g_free(r);
                }
                g_object_unref(component);
            }
            return true;
        });
    });
    return read ? std::move(*out) : std::nullopt;
}

bool focusedOn(pid_t pid, const std::string& role) {
    const auto shown = shownElements(pid);
    return std::any_of(shown.begin(), shown.end(),
                       [&](const AccessibleElement& e) { return e.focused && e.role == role; });
}

bool focusShown(pid_t pid, const std::string& name) {
    auto done = std::make_shared<bool>(false);
    const bool ran = onAtspiThread([pid, name, done] {
        walkProgram(pid, [&](AtspiAccessible* node, const AccessibleElement& e) {
            if (e.name != name) return false;
            if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
                GError* error = nullptr;
                *done = checked(atspi_component_grab_focus(component, &error), error);
                g_object_unref(component);
            }
            // A label of the same name comes first and refuses the focus.
            return *done;
        });
    });
    return ran && *done;
}

void answerNoReading(pid_t pid, int readings) {
    std::lock_guard lock(unansweringMutex);
    unanswering[pid] = readings;
}

// ------------------------------------------------------------ text fields

namespace {

bool isEditableText(AtspiAccessible* node) {
    static const std::vector<AtspiRole> roles{ATSPI_ROLE_TEXT,     ATSPI_ROLE_ENTRY,     ATSPI_ROLE_PASSWORD_TEXT,
                                              ATSPI_ROLE_TERMINAL, ATSPI_ROLE_PARAGRAPH, ATSPI_ROLE_DOCUMENT_TEXT};
    GError* error = nullptr;
    const AtspiRole role = checked(atspi_accessible_get_role(node, &error), error);
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool editable = states && atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
    if (states) g_object_unref(states);
    if (!editable) return false;
    AtspiText* text = atspi_accessible_get_text_iface(node);
    if (text) g_object_unref(text);
    return text != nullptr;
}

}  // namespace

std::unique_ptr<TextFieldReader> TextFieldReader::find(pid_t pid) {
    auto found = std::make_shared<AtspiAccessible*>(nullptr);
    const bool read = onAtspiThread([pid, found] {
        walkProgram(pid, [&](AtspiAccessible* node, const AccessibleElement& e) {
            if (!isEditableText(node)) return false;
            if (*found && !e.focused) return false;
            if (*found) g_object_unref(*found);
            *found = static_cast<AtspiAccessible*>(g_object_ref(node));
            return e.focused;
        });
    });
    if (!read || !*found) return nullptr;
    return std::unique_ptr<TextFieldReader>(new TextFieldReader(*found));
}

TextFieldReader::~TextFieldReader() {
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
    return read ? std::move(*out) : std::nullopt;
}

bool TextFieldReader::allSelected() const {
    auto all = std::make_shared<bool>(false);
    const bool read = onAtspiThread([node = accessible_, all] {
        AtspiText* text = atspi_accessible_get_text_iface(static_cast<AtspiAccessible*>(node));
        if (!text) return;
        GError* error = nullptr;
        const gint count = checked(atspi_text_get_character_count(text, &error), error);
        const gint selections = checked(atspi_text_get_n_selections(text, &error), error);
        for (gint i = 0; i < selections && !*all; ++i) {
            AtspiRange* range = checked(atspi_text_get_selection(text, i, &error), error);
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

// On the AT-SPI thread.
AccessibleElement describe(AtspiAccessible* node) {
    atspi_accessible_clear_cache(node);
    GError* error = nullptr;
    AccessibleElement e;
    e.name = ownString(checked(atspi_accessible_get_name(node, &error), error));
    e.role = ownString(checked(atspi_accessible_get_role_name(node, &error), error));
    e.children = std::max(checked(atspi_accessible_get_child_count(node, &error), error), 0);
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    e.focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    e.selected = states && atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    if (states) g_object_unref(states);
    return e;
}

constexpr const char* kFocusEvents[] = {"object:state-changed:focused", "object:state-changed:selected", "focus:"};

}  // namespace

// Events arrive on the AT-SPI thread; the test waits on its own. The
// elements named stay referenced until the follower ends (on the AT-SPI
// thread, where libatspi's objects are released).
struct FocusFollower::State {
    std::mutex mutex;
    std::condition_variable arrived;
    pid_t pid = 0;
    std::deque<std::pair<AccessibleElement, AtspiAccessible*>> queue;
    AtspiAccessible* last = nullptr;
    std::vector<AtspiAccessible*> held;
    AtspiEventListener* listener = nullptr;  // the AT-SPI thread's

    static void onEvent(AtspiEvent* event, void* data) {
        auto& self = **static_cast<std::shared_ptr<State>*>(data);
        const std::string type = event->type ? event->type : "";
        // A state change counts when the state is gained.
        if (event->source && (!type.starts_with("object:state-changed") || event->detail1 == 1)) {
            GError* error = nullptr;
            const auto pid = static_cast<pid_t>(checked(atspi_accessible_get_process_id(event->source, &error), error));
            bool ours;
            {
                std::lock_guard lock(self.mutex);
                ours = pid != 0 && pid == self.pid;
            }
            if (ours) {
                AccessibleElement e = describe(event->source);
                std::lock_guard lock(self.mutex);
                self.queue.emplace_back(std::move(e), static_cast<AtspiAccessible*>(g_object_ref(event->source)));
                self.held.push_back(self.queue.back().second);
                self.arrived.notify_all();
            }
        }
        g_boxed_free(atspi_event_get_type(), event);
    }
};

FocusFollower::FocusFollower(pid_t pid) : state_(std::make_shared<State>()) {
    state_->pid = pid;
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
        for (auto* node : state->held) g_object_unref(node);
        state->held.clear();
    });
}

void FocusFollower::follow(pid_t pid) {
    std::lock_guard lock(state_->mutex);
    state_->pid = pid;
    state_->queue.clear();
}

std::optional<AccessibleElement> FocusFollower::waitForFocus(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty(); })) return std::nullopt;
    auto [element, node] = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->last = node;
    return element;
}

std::vector<AccessibleElement> FocusFollower::siblingsOfFocused() const {
    auto out = std::make_shared<std::vector<AccessibleElement>>();
    AtspiAccessible* last;
    {
        std::lock_guard lock(state_->mutex);
        last = state_->last;
    }
    if (!last) return {};
    // `last` stays referenced as long as the follower (state_ is kept by the job).
    const bool read = onAtspiThread([state = state_, last, out] {
        GError* error = nullptr;
        AtspiAccessible* parent = checked(atspi_accessible_get_parent(last, &error), error);
        if (!parent) return;
        atspi_accessible_clear_cache(parent);
        const gint count = checked(atspi_accessible_get_child_count(parent, &error), error);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* child = checked(atspi_accessible_get_child_at_index(parent, i, &error), error);
            if (!child) continue;
            atspi_accessible_clear_cache(child);
            AtspiStateSet* states = atspi_accessible_get_state_set(child);
            const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
            if (states) g_object_unref(states);
            if (showing) out->push_back(describe(child));
            g_object_unref(child);
        }
        g_object_unref(parent);
    });
    return read ? std::move(*out) : std::vector<AccessibleElement>();
}

}  // namespace testsupport
