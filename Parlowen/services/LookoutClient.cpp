/*
 * Wraps a crash reporter so nothing personal leaves the process. start configures the reporter
 * once, with fixed options and two hooks that call the static scrubbers. The scrubbers drop whole
 * breadcrumbs by category or type, filter tags and data through fixed key allowlists, and replace
 * the home path with "~" in message texts. record builds breadcrumbs that are already filtered,
 * and stop closes the reporter. started_ makes record and stop do nothing unless start succeeded.
 */
#include "Parlowen/services/LookoutClient.h"

#include "Parlowen/services/settings/PreferencesStore.h"

namespace parlowen {
namespace {

// The entries whose key is allowed; missing entries become an empty map.
template <class Map>
Map allowedEntries(const std::optional<Map>& entries, const std::set<std::string, std::less<>>& allowlist) {
    // A missing map comes back as an empty one, so scrubbing turns absent data into
    // present-but-empty.
    Map kept;
    if (!entries) return kept;
    for (const auto& [key, value] : *entries)
        if (allowlist.contains(key)) kept.emplace(key, value);
    return kept;
}

}  // namespace

std::string_view LookoutClient::categoryText(Category category) {
    switch (category) {
        case Category::engineSelected: return "engine.selected";
        case Category::voiceChanged: return "voice.changed";
        case Category::themeSwitched: return "theme.switched";
        case Category::kokoroDownloadFailed: return "kokoro.download_failed";
        case Category::readAloudError: return "read_aloud.error";
    }
    // Reached only by a value outside the listed enumerators.
    return {};
}

LookoutClient::LookoutClient(platform::CrashReporter& reporter, BundleInfo bundle, std::string home)
    : reporter_(reporter), bundle_(std::move(bundle)), home_(std::move(home)) {}

const std::set<std::string, std::less<>>& LookoutClient::tagAllowlist() {
    // A function-local static is built once on first use, and C++ makes that first construction
    // thread-safe for the hooks on the reporter's threads.
    static const std::set<std::string, std::less<>> tags{"context", "engine.dictation", "engine.readaloud",
                                                         "press.style", "subsystem"};
    return tags;
}

const std::set<std::string, std::less<>>& LookoutClient::dataAllowlist() {
    static const std::set<std::string, std::less<>> keys{
        "context", "engine", "engine.dictation", "engine.readaloud", "voice",
        "previous_engine", "theme", "previous_theme", "failure_reason"};
    return keys;
}

std::string LookoutClient::releaseName(const BundleInfo& bundle) {
    return "parlowen@" + bundle.shortVersion.value_or("0.0.0") + "+" + bundle.bundleVersion.value_or("0");
}

std::string LookoutClient::replacingHomePath(std::string text, std::string_view home) {
    // An empty home would match at every position, so it is excluded together with empty text.
    if (text.empty() || home.empty()) return text;
    std::string out;
    std::size_t from = 0;
    // Each search resumes after the previous match, and the match is case-sensitive. For example,
    // "/x/a and /x/b" with home "/x" becomes "~/a and ~/b".
    for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, from)) {
        out.append(text, from, at - from);
        out += '~';
        from = at + home.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::optional<platform::Breadcrumb> LookoutClient::scrubBreadcrumb(platform::Breadcrumb breadcrumb,
                                                                   std::string_view home) {
    const std::string category = breadcrumb.category.value_or("");
    // A missing category becomes "" and is kept. "ui.click" and "ui." are dropped, but "uix" is
    // kept because the prefix includes the dot.
    if (category == "http" || breadcrumb.type == "http" || category.starts_with("ui.")) return std::nullopt;
    if (breadcrumb.message) breadcrumb.message = replacingHomePath(std::move(*breadcrumb.message), home);
    // Only the allowed keys survive, and values are not rewritten, so an allowed key whose value
    // holds the home path keeps it.
    breadcrumb.data = allowedEntries(breadcrumb.data, dataAllowlist());
    return breadcrumb;
}

platform::CrashEvent LookoutClient::scrubEvent(platform::CrashEvent event, std::string_view home) {
    // User and server name are removed outright rather than filtered.
    event.user.reset();
    event.serverName.reset();

    event.tags = allowedEntries(event.tags, tagAllowlist());
    event.extra = allowedEntries(event.extra, dataAllowlist());

    if (event.breadcrumbs) {
        std::vector<platform::Breadcrumb> kept;
        for (auto& crumb : *event.breadcrumbs)
            if (auto scrubbed = scrubBreadcrumb(std::move(crumb), home)) kept.push_back(std::move(*scrubbed));
        event.breadcrumbs = std::move(kept);
    }
    for (auto& exception : event.exceptions)
        if (exception.value) exception.value = replacingHomePath(std::move(*exception.value), home);
    // The message is rebuilt from its formatted text alone, so any template and parameters are
    // dropped rather than scrubbed one by one.
    if (event.message)
        event.message = platform::ReportMessage{.formatted = replacingHomePath(event.message->formatted, home)};
    return event;
}

void LookoutClient::start(const PreferencesStore& settings) {
    // A second start does nothing, so the reporter is started at most once while running.
    if (started_) return;
    if (!settings.sendCrashReports()) {
        log_.info("crash reporting disabled by preference; reporter not initialised");
        return;
    }
    // An absent endpoint and an empty one are treated the same.
    const std::string endpoint = bundle_.crashReporterEndpoint.value_or("");
    if (endpoint.empty()) {
        log_.info("crash reporting endpoint not configured; reporter not initialised");
        return;
    }
    const std::string release = releaseName(bundle_);
    const std::string home = home_;
    platform::CrashReporterOptions options;
    options.endpoint = endpoint;
    options.releaseName = release;
    options.environment = environmentName;
    options.sendDefaultPersonalData = false;
    options.attachStacktrace = true;
    // Sessions and tracing are off, with a zero trace sample rate, so only events and breadcrumbs
    // are sent.
    options.enableAutoSessionTracking = false;
    options.enableTracing = false;
    options.tracesSampleRate = 0;
    // The hooks run on the reporter's threads: they hold copies, not the client.
    options.beforeSend = [home](platform::CrashEvent event) -> std::optional<platform::CrashEvent> {
        return scrubEvent(std::move(event), home);
    };
    options.beforeBreadcrumb = [home](platform::Breadcrumb breadcrumb) {
        return scrubBreadcrumb(std::move(breadcrumb), home);
    };
    reporter_.start(std::move(options));
    started_ = true;
    log_.info("crash reporting active (release={} env={})", release, environmentName);
}

void LookoutClient::record(Category category, const std::string& message, std::optional<platform::ReportData> data) {
    // Before start or after stop, nothing is recorded and nothing is logged.
    if (!started_) return;
    platform::Breadcrumb crumb;
    crumb.level = "info";
    crumb.category = std::string(categoryText(category));
    // The breadcrumb is scrubbed before it reaches the reporter as well as by the installed hook.
    crumb.message = replacingHomePath(message, home_);
    // Data is filtered only when given; otherwise the breadcrumb leaves here with no data at all.
    if (data) crumb.data = allowedEntries(data, dataAllowlist());
    reporter_.addBreadcrumb(std::move(crumb));
}

void LookoutClient::stop() {
    if (!started_) return;
    reporter_.close();
    // Cleared so record adds nothing and a second stop neither closes nor logs again.
    started_ = false;
    log_.info("crash reporting deactivated (will resume on next launch if pref is on)");
}

}  // namespace parlowen
