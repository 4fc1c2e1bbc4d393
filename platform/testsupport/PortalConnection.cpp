#include "platform/testsupport/PortalConnection.h"

#include <fmt/format.h>

#include "platform/dbus/SessionBus.h"

namespace testsupport::portal {

namespace {
constexpr const char* kDomain = "TestPortal";
}

int readOptions(sd_bus_message* m, Options& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        const std::string c = contents ? contents : "";
        if (c == "s" || c == "o") {
            const char* s = nullptr;
            if ((r = sd_bus_message_read(m, "v", c.c_str(), &s)) < 0) return r;
            out[key] = std::string(s);
        } else if (c == "u") {
            std::uint32_t u = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &u)) < 0) return r;
            out[key] = u;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

std::optional<std::string> text(const Options& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
}

std::optional<std::uint32_t> number(const Options& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end() || !std::holds_alternative<std::uint32_t>(it->second)) return std::nullopt;
    return std::get<std::uint32_t>(it->second);
}

std::string senderPart(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    std::string s = sender ? sender : "unknown";
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (auto& ch : s)
        if (ch == '.') ch = '_';
    return s;
}

std::string requestPath(sd_bus_message* m, const Options& options) {
    return fmt::format("{}/request/{}/{}", kPath, senderPart(m), text(options, "handle_token").value_or("t"));
}

int respond(sd_bus* bus, const std::string& request, std::uint32_t code, const Options& results,
            const std::function<int(sd_bus_message*)>& more) {
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(bus, &signal, request.c_str(), "org.freedesktop.portal.Request", "Response");
    if (r < 0) return r;
    platform::dbus::Message owned(signal);
    if ((r = sd_bus_message_append(signal, "u", code)) < 0) return r;
    if ((r = sd_bus_message_open_container(signal, 'a', "{sv}")) < 0) return r;
    for (const auto& [key, value] : results) {
        r = std::holds_alternative<std::string>(value)
                ? sd_bus_message_append(signal, "{sv}", key.c_str(), "s", std::get<std::string>(value).c_str())
                : sd_bus_message_append(signal, "{sv}", key.c_str(), "u", std::get<std::uint32_t>(value));
        if (r < 0) return r;
    }
    if (more && (r = more(signal)) < 0) return r;
    if ((r = sd_bus_message_close_container(signal)) < 0) return r;
    return sd_bus_send(bus, signal, nullptr);
}

Connection::~Connection() { stop(); }

platform::Status Connection::start(const std::string& busAddress, const std::function<int(sd_bus*)>& setup) {
    stop();
    auto connected = platform::dbus::connectSessionBus(
        platform::Environment().with("DBUS_SESSION_BUS_ADDRESS", busAddress), kDomain);
    if (!connected) return platform::fail(connected.error());
    int r = setup(connected->get());
    if (r >= 0) r = sd_bus_request_name(connected->get(), kName, 0);
    if (r < 0) return platform::fail(platform::dbus::busError(kDomain, r, nullptr, "cannot serve the portal's name"));
    bus_ = connected->release();
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return platform::ok();
}

void Connection::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    jobs_.clear();
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

void Connection::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

void Connection::serve() {
    while (!stopping_) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // Wakes at least every 20 ms for the test's jobs and stop().
        if (sd_bus_wait(bus_, 20'000) < 0) break;
    }
}

}  // namespace testsupport::portal
