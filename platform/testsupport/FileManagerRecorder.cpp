/*
 * Stands in for the file manager on a test's session bus. start connects to the given address,
 * exports three methods on the FileManager1 object, takes the name and runs serve on a thread that
 * dispatches bus messages until stop. ShowItems handlers append each call's URI list under the
 * mutex to the shared State, and shownItems copies that list out on the test's thread; the other
 * two methods are only answered. Both the recorder and the thread hold the State through
 * shared_ptr. stop raises the atomic flag, joins the thread and only then drops the slot and bus.
 */
#include "platform/testsupport/FileManagerRecorder.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>

#include "platform/dbus/SessionBus.h"

namespace testsupport {

struct FileManagerRecorder::State {
    platform::dbus::Bus bus;
    sd_bus_slot* slot = nullptr;
    // Read by the serving loop without the mutex, so it is atomic.
    std::atomic<bool> stopping{false};
    // Guards shown, which the bus thread appends to and shownItems copies.
    std::mutex mutex;
    std::vector<std::vector<std::string>> shown;
};

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kDomain = "FileManagerRecorder";

// Only the leading string array is read; the call's second string argument is left unread. A
// negative return on a malformed message hands the error back to sd-bus for the reply.
int onShowItems(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* state = static_cast<FileManagerRecorder::State*>(userdata);
    std::vector<std::string> uris;
    int r = sd_bus_message_enter_container(message, 'a', "s");
    if (r < 0) return r;
    const char* uri = nullptr;
    while ((r = sd_bus_message_read(message, "s", &uri)) > 0) uris.emplace_back(uri);
    if (r < 0) return r;
    sd_bus_message_exit_container(message);
    {
        std::lock_guard lock(state->mutex);
        state->shown.push_back(std::move(uris));
    }
    return sd_bus_reply_method_return(message, "");
}

// ShowFolders and ShowItemProperties are answered and not recorded.
int onOther(sd_bus_message* message, void*, sd_bus_error*) { return sd_bus_reply_method_return(message, ""); }

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems", "ass", "", onShowItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ShowFolders", "ass", "", onOther, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ShowItemProperties", "ass", "", onOther, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

void serve(std::shared_ptr<FileManagerRecorder::State> state) {
    while (!state->stopping) {
        // A positive result means a message was handled and more may be queued, so the loop
        // processes again at once. Zero means nothing is pending, so it waits. Any error ends the
        // thread.
        int r = sd_bus_process(state->bus.get(), nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // Wakes at least every 50 ms to notice stop().
        if (sd_bus_wait(state->bus.get(), 50'000) < 0) break;
    }
}

}  // namespace

FileManagerRecorder::~FileManagerRecorder() { stop(); }

platform::Status FileManagerRecorder::start(const std::string& busAddress) {
    // A second start first ends the previous run.
    stop();
    auto bus = platform::dbus::connectSessionBus(platform::Environment().with("DBUS_SESSION_BUS_ADDRESS", busAddress),
                                                 kDomain);
    if (!bus) return platform::fail(bus.error());
    auto state = std::make_shared<State>();
    state->bus = std::move(*bus);
    // The handlers get a raw State pointer; the State stays alive because the serving thread holds
    // its own shared_ptr copy.
    int r = sd_bus_add_object_vtable(state->bus.get(), &state->slot, "/org/freedesktop/FileManager1", kName, kVtable,
                                     state.get());
    // With no flags the request neither queues nor replaces, so start fails when another
    // connection already owns the name.
    if (r >= 0) r = sd_bus_request_name(state->bus.get(), kName, 0);
    if (r < 0) {
        sd_bus_slot_unref(state->slot);
        return platform::fail(platform::dbus::busError(kDomain, r, nullptr, "cannot serve the file manager's name"));
    }
    // state_ is set only after a successful start.
    state_ = state;
    thread_ = std::thread(serve, state);
    return platform::ok();
}

void FileManagerRecorder::stop() {
    // The stopping flag makes a second stop do nothing. state_ is kept, so shownItems still
    // returns what was recorded.
    if (!state_ || state_->stopping) return;
    state_->stopping = true;
    if (thread_.joinable()) thread_.join();
    // The slot is dropped only after the join, so no handler can run while the object is being
    // removed.
    state_->slot = sd_bus_slot_unref(state_->slot);
    state_->bus.reset();
}

std::vector<std::vector<std::string>> FileManagerRecorder::shownItems() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return state_->shown;
}

}  // namespace testsupport
