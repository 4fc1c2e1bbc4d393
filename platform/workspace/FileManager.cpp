/*
 * Asks the desktop's file manager to show a file, by calling ShowItems on the session bus with the
 * file's path turned into a percent-encoded file URL. A connection is made per call, and the call
 * waits for the reply.
 */
#include "platform/workspace/FileManager.h"

#include "platform/dbus/SessionBus.h"
#include "platform/values/Url.h"

namespace platform {

namespace {
constexpr const char* kDomain = "FileManager";
// The bus may start an installed file manager first; it blocks the caller meanwhile.
constexpr std::uint64_t kCallTimeoutMicroseconds = 10'000'000;
}  // namespace

std::string fileURL(const std::string& path) { return "file://" + percentEncode(path, UrlCharacterSet::path); }

Status showItemsInFileManager(const Environment& env, const std::string& path) {
    auto bus = dbus::connectSessionBus(env, kDomain);
    if (!bus) return fail(bus.error());
    const std::string uri = fileURL(path);
    dbus::ScopedError error;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus->get(), &call, kFileManagerService, kFileManagerPath,
                                           kFileManagerService, "ShowItems");
    dbus::Message request(call);
    // The arguments are an array holding one URI and then an empty string.
    if (r >= 0) r = sd_bus_message_append(call, "ass", 1, uri.c_str(), "");
    if (r < 0) return fail(dbus::busError(kDomain, r, nullptr, "cannot build the ShowItems request"));
    sd_bus_message* raw = nullptr;
    r = sd_bus_call(bus->get(), call, kCallTimeoutMicroseconds, &error.error, &raw);
    dbus::Message reply(raw);
    // A reply carrying an error, a timeout or a missing service all land here with the bus's own
    // error attached.
    if (r < 0) return fail(dbus::busError(kDomain, r, &error.error, "ShowItems failed"));
    return ok();
}

}  // namespace platform
