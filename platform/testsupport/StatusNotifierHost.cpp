/*
 * Serves an org.kde.StatusNotifierWatcher object on a bus connection held by portal::Connection,
 * and talks to registered icons as a com.canonical.dbusmenu client. start() creates a State,
 * registers the watcher vtable with that State as userdata, and takes the watcher name. Bus
 * callbacks append registered items under the State's mutex, and itemOf() reads them back. menu()
 * and choose() each open a fresh MenuClient on the same bus. Each one sends AboutToShow, reads
 * GetLayout into an Entry tree, and then either lists the shown labels or sends a "clicked" Event.
 */
#include "platform/testsupport/StatusNotifierHost.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/dbus/SessionBus.h"
#include "platform/testsupport/PortalConnection.h"

namespace testsupport {

namespace {
constexpr const char* kDomain = "StatusNotifierHost";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kMenu = "com.canonical.dbusmenu";
// Five seconds, the limit for each dbusmenu call made by MenuClient.
constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;
}  // namespace

// Items is guarded by the mutex because the bus callbacks add to it while itemOf() copies it from
// the caller's thread.
struct StatusNotifierHost::State {
    portal::Connection connection;
    std::string address;
    mutable std::mutex mutex;
    std::vector<Item> items;
};

namespace {

using State = StatusNotifierHost::State;
using Item = StatusNotifierHost::Item;

// An item names its bus name, or its object path on the caller's connection.
int onRegisterItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Userdata is the State pointer that start() handed to sd_bus_add_object_vtable.
    auto& s = *static_cast<State*>(userdata);
    const char* given = nullptr;
    if (int r = sd_bus_message_read(m, "s", &given); r < 0) return r;
    const std::string text = given ? given : "";
    // "/org/ayatana/Icon" gives {sender's unique name, "/org/ayatana/Icon"}, while "org.x.App"
    // gives {"org.x.App", "/StatusNotifierItem"}. Duplicates are kept, which is why itemOf() scans
    // from the newest.
    Item item = text.starts_with("/") ? Item{sd_bus_message_get_sender(m), text} : Item{text, "/StatusNotifierItem"};
    {
        std::lock_guard lock(s.mutex);
        s.items.push_back(item);
    }
    // The caller gets its reply before the signal goes out; if replying fails, no signal is
    // emitted.
    if (int r = sd_bus_reply_method_return(m, ""); r < 0) return r;
    return sd_bus_emit_signal(sd_bus_message_get_bus(m), kWatcherPath, kWatcher, "StatusNotifierItemRegistered", "s",
                              text.c_str());
}

int onRegisterHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Getter for RegisteredStatusNotifierItems, listing each item's service. Appending stops at the
// first error, and the array is closed only if every append succeeded.
int onItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<State*>(userdata);
    std::lock_guard lock(s.mutex);
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& item : s.items)
        if (r >= 0) r = sd_bus_message_append(reply, "s", item.service.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Always true: this watcher itself counts as the registered host.
int onHostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}

int onProtocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

const sd_bus_vtable kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", onItems, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", onHostRegistered, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ProtocolVersion", "i", onProtocolVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};

// Every error this file makes itself carries code 1 in kDomain.
platform::Error failure(const std::string& what) { return platform::Error::make(kDomain, 1, "tray", what); }

// One entry of a dbusmenu layout, with those below it.
struct Entry {
    // Defaults apply whenever the layout omits the property, so an entry with no "visible" stays
    // shown.
    std::int32_t id = 0;
    std::string label;
    bool visible = true;
    bool enabled = true;
    bool separator = false;
    std::vector<Entry> children;
};

// Reads one (ia{sv}av) layout node.
int readEntry(sd_bus_message* m, Entry& entry) {
    // A return of 0 means the next item is not the expected struct, which is reported as -EBADMSG.
    int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    if ((r = sd_bus_message_read(m, "i", &entry.id)) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    // Entering the next dict entry returns 0 at the end of the array, which ends the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const std::string_view name = key ? key : "";
        char type = 0;
        const char* contents = nullptr;
        // Peeking at the variant's contents means only properties of the expected type are read;
        // anything else is skipped.
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        const std::string_view signature = contents ? contents : "";
        if (name == "label" && signature == "s") {
            const char* text = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0) return r;
            entry.label = text ? text : "";
        } else if ((name == "visible" || name == "enabled") && signature == "b") {
            // sd-bus reads a 'b' into an int, not a bool.
            int flag = 1;
            if ((r = sd_bus_message_read(m, "v", "b", &flag)) < 0) return r;
            (name == "visible" ? entry.visible : entry.enabled) = flag != 0;
        } else if (name == "type" && signature == "s") {
            const char* text = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0) return r;
            entry.separator = text && std::string_view(text) == "separator";
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    // The loop ends with r < 0 when entering a dict entry failed, and that error is returned here.
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "v")) < 0) return r;
    // Each child is a variant wrapping the same (ia{sv}av) struct, read recursively.
    while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
        Entry child;
        if ((r = readEntry(m, child)) < 0) return r;
        entry.children.push_back(std::move(child));
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    // Leaves the children array, then the node's struct.
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A dbusmenu client on its own connection, made fresh for each menu() or choose().
class MenuClient {
public:
    static platform::Result<MenuClient> open(const std::string& address, const Item& item) {
        auto bus = platform::dbus::connectSessionBus(
            platform::Environment().with("DBUS_SESSION_BUS_ADDRESS", address), kDomain);
        if (!bus) return platform::fail(bus.error());
        MenuClient client(std::move(*bus), item.service);
        sd_bus_message* reply = nullptr;
        platform::dbus::ScopedError error;
        // The menu's object path is the item's "Menu" property.
        int r = sd_bus_get_property(client.bus_.get(), item.service.c_str(), item.path.c_str(),
                                    "org.kde.StatusNotifierItem", "Menu", &error.error, &reply, "o");
        platform::dbus::Message owned(reply);
        const char* path = nullptr;
        if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
        // Also fails when the read succeeded but yielded no path.
        if (r < 0 || !path)
            return platform::fail(platform::dbus::busError(kDomain, r, &error.error, "the icon has no menu"));
        client.menu_ = path;
        return client;
    }

    // Tells the program its menu is about to open, as the panel does before showing it.
    platform::Status aboutToShow() {
        platform::dbus::ScopedError error;
        sd_bus_message* reply = nullptr;
        // Id 0 is the root of the menu.
        int r = call("AboutToShow", &error, &reply, [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); });
        platform::dbus::Message owned(reply);
        if (r < 0) return platform::fail(platform::dbus::busError(kDomain, r, &error.error, "AboutToShow"));
        return platform::ok();
    }

    platform::Result<Entry> layout() {
        platform::dbus::ScopedError error;
        sd_bus_message* reply = nullptr;
        int r = call("GetLayout", &error, &reply,
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, -1, 0); });
        platform::dbus::Message owned(reply);
        std::uint32_t revision = 0;
        Entry root;
        // The reply is the layout revision, then the root node.
        if (r >= 0) r = sd_bus_message_read(reply, "u", &revision);
        if (r >= 0) r = readEntry(reply, root);
        if (r < 0) return platform::fail(platform::dbus::busError(kDomain, r, &error.error, "GetLayout"));
        return root;
    }

    platform::Status click(std::int32_t id) {
        platform::dbus::ScopedError error;
        sd_bus_message* reply = nullptr;
        int r = call("Event", &error, &reply, [id](sd_bus_message* m) {
            // Arguments are entry id, event "clicked", variant data int 0, and timestamp 0.
            return sd_bus_message_append(m, "isvu", id, "clicked", "i", 0, std::uint32_t{0});
        });
        platform::dbus::Message owned(reply);
        if (r < 0) return platform::fail(platform::dbus::busError(kDomain, r, &error.error, "Event"));
        return platform::ok();
    }

private:
    MenuClient(platform::dbus::Bus bus, std::string service) : bus_(std::move(bus)), service_(std::move(service)) {}

    template <class Append>
    int call(const char* member, platform::dbus::ScopedError* error, sd_bus_message** reply, Append append) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, service_.c_str(), menu_.c_str(), kMenu, member);
        platform::dbus::Message call(raw);
        if (r >= 0) r = append(raw);
        if (r >= 0) r = sd_bus_call(bus_.get(), raw, kCallTimeoutMicroseconds, &error->error, reply);
        return r;
    }

    platform::dbus::Bus bus_;
    std::string service_;
    std::string menu_;
};

// Depth-first, in menu order. A hidden entry hides its whole subtree, while a separator adds no
// label but its children are still visited.
void shownLabels(const Entry& entry, std::vector<std::string>& out) {
    for (const auto& child : entry.children) {
        if (!child.visible) continue;
        if (!child.separator) out.push_back(child.label);
        shownLabels(child, out);
    }
}

// Returns the first depth-first match. A disabled entry carrying the label is not returned, but
// the entries below it are still searched.
const Entry* find(const Entry& entry, const std::string& label) {
    for (const auto& child : entry.children) {
        if (!child.visible) continue;
        if (!child.separator && child.enabled && child.label == label) return &child;
        if (const Entry* below = find(child, label)) return below;
    }
    return nullptr;
}

}  // namespace

StatusNotifierHost::~StatusNotifierHost() { stop(); }

// Restarting first drops any earlier state. state_ is set only once the connection started, and
// the lambda runs during start(), so capturing by reference is enough.
platform::Status StatusNotifierHost::start(const std::string& busAddress) {
    stop();
    auto state = std::make_shared<State>();
    state->address = busAddress;
    auto started = state->connection.start(
        busAddress,
        [&state](sd_bus* bus) {
            return sd_bus_add_object_vtable(bus, nullptr, kWatcherPath, kWatcher, kWatcherVtable, state.get());
        },
        kWatcher);
    if (!started) return started;
    state_ = state;
    return platform::ok();
}

// The connection is stopped before the State is released, since the vtable's userdata points into
// it.
void StatusNotifierHost::stop() {
    if (state_) state_->connection.stop();
    state_.reset();
}

std::optional<StatusNotifierHost::Item> StatusNotifierHost::itemOf(pid_t pid) const {
    if (!state_) return std::nullopt;
    std::vector<Item> items;
    {
        std::lock_guard lock(state_->mutex);
        // Copied so the bus calls below run without holding the mutex the callbacks need.
        items = state_->items;
    }
    auto bus = platform::dbus::connectSessionBus(
        platform::Environment().with("DBUS_SESSION_BUS_ADDRESS", state_->address), kDomain);
    if (!bus) return std::nullopt;
    // Newest first, so a program that registered twice matches its latest item. Names whose owner
    // has left make the call fail and are skipped.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        sd_bus_message* reply = nullptr;
        std::uint32_t owner = 0;
        int r = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", nullptr, &reply, "s", it->service.c_str());
        platform::dbus::Message owned(reply);
        if (r >= 0 && sd_bus_message_read(reply, "u", &owner) >= 0 && static_cast<pid_t>(owner) == pid) return *it;
    }
    return std::nullopt;
}

platform::Result<std::vector<std::string>> StatusNotifierHost::menu(const Item& item) const {
    if (!state_) return platform::fail(failure("the tray is not running"));
    auto client = MenuClient::open(state_->address, item);
    if (!client) return platform::fail(client.error());
    // AboutToShow comes before GetLayout, as it does from a panel.
    if (auto shown = client->aboutToShow(); !shown) return platform::fail(shown.error());
    auto root = client->layout();
    if (!root) return platform::fail(root.error());
    std::vector<std::string> labels;
    shownLabels(*root, labels);
    return labels;
}

platform::Status StatusNotifierHost::choose(const Item& item, const std::string& label) const {
    if (!state_) return platform::fail(failure("the tray is not running"));
    auto client = MenuClient::open(state_->address, item);
    if (!client) return platform::fail(client.error());
    // Returns the failed AboutToShow status unchanged.
    if (auto shown = client->aboutToShow(); !shown) return shown;
    // The program fills its menu as it is told it opens, after the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> seen;
    // Polls the layout every 100 ms until the entry appears or 10 seconds pass.
    for (;;) {
        auto root = client->layout();
        if (!root) return platform::fail(root.error());
        if (const Entry* entry = find(*root, label)) return client->click(entry->id);
        // On timeout the error lists the labels of the last layout, e.g. it shows "Open", "Quit".
        if (std::chrono::steady_clock::now() >= deadline) {
            seen.clear();
            shownLabels(*root, seen);
            std::string list;
            for (const auto& l : seen) list += (list.empty() ? "" : ", ") + ("\"" + l + "\"");
            return platform::fail(failure("the menu has no entry \"" + label + "\" to click; it shows " + list));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace testsupport
