/*
 * Builds model and dataset URLs for the registry from a base URL and reads proxy settings from the
 * environment. The base URL comes from an override set at run time, else REGISTRY_URL, else
 * MODEL_REGISTRY_URL, else the built-in default. The override is guarded by mutex_, and the logger
 * is created once on first use. Proxy values become endpoints that turn into HTTP client settings,
 * and any user name and password are masked before a value is logged.
 */
#include "Auralith/foundation/ModelRegistry.h"

#include <fmt/format.h>

namespace auralith {

// The error's description carries the full rejected text.
platform::Error ModelRegistryError::makeInvalidURL(std::string text) {
    auto description = "Invalid URL construction: " + text;
    return platform::Error::make(kDomain, invalidURL, "invalidURL", std::move(description));
}

namespace {
std::string proxyURL(const ProxyEndpoint& endpoint) {
    // An IPv6 literal needs its brackets back in a URL.
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return fmt::format("http://{}{}{}:{}", ipv6 ? "[" : "", endpoint.host, ipv6 ? "]" : "", endpoint.port);
}
}  // namespace

// Only endpoints that are present set a field. An empty configuration leaves the client with no
// proxy.
platform::HttpClientConfig ProxyConfiguration::clientConfig() const {
    platform::HttpClientConfig config;
    if (https) config.httpsProxy = proxyURL(*https);
    if (http) config.httpProxy = proxyURL(*http);
    return config;
}

ModelRegistry::ModelRegistry(platform::Environment environment) : environment_(std::move(environment)) {}

// The lock covers only the override read. Environment lookups and the default need no lock, and an
// override always wins over them.
std::string ModelRegistry::baseURL() const {
    {
        std::lock_guard lock(mutex_);
        if (override_) return *override_;
    }
    if (auto url = environment_.get("REGISTRY_URL")) return *url;
    if (auto url = environment_.get("MODEL_REGISTRY_URL")) return *url;
    return kDefaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(mutex_);
    override_ = std::move(url);
}

// Text that fails to parse becomes an invalidURL error quoting it.
platform::Result<platform::Url> ModelRegistry::build(std::string text) const {
    if (auto url = platform::Url::parse(text)) return *url;
    return platform::fail(ModelRegistryError::makeInvalidURL(std::move(text)));
}

platform::Result<platform::Url> ModelRegistry::apiModels(std::string_view repository, std::string_view path) const {
    // For example, base BASE, repository "org/repo" and path "tree/main" give
    // "BASE/api/models/org/repo/tree/main".
    return build(fmt::format("{}/api/models/{}/{}", baseURL(), repository, path));
}

platform::Result<platform::Url> ModelRegistry::resolveModel(std::string_view repository,
                                                            std::string_view path) const {
    return resolveModelAt(repository, "main", path);
}

platform::Result<platform::Url> ModelRegistry::resolveModelAt(std::string_view repository, std::string_view revision,
                                                              std::string_view path) const {
    return build(fmt::format("{}/{}/resolve/{}/{}", baseURL(), repository, revision, path));
}

platform::Result<platform::Url> ModelRegistry::apiDatasets(std::string_view repository,
                                                           std::string_view path) const {
    return build(fmt::format("{}/api/datasets/{}/{}", baseURL(), repository, path));
}

platform::Result<platform::Url> ModelRegistry::resolveDataset(std::string_view repository,
                                                              std::string_view path) const {
    return build(fmt::format("{}/datasets/{}/resolve/main/{}", baseURL(), repository, path));
}

// Unlike the builders above, this returns plain text and is never parsed or checked.
std::string ModelRegistry::resolveDatasetBase(std::string_view repository) const {
    return fmt::format("{}/datasets/{}/resolve/main", baseURL(), repository);
}

const AppLogger& ModelRegistry::logger() const {
    // call_once lets this const method create the logger lazily, exactly once, even when several
    // threads call it.
    std::call_once(loggerOnce_, [this] { logger_ = std::make_unique<AppLogger>("ModelRegistry"); });
    return *logger_;
}

std::optional<ProxyEndpoint> ModelRegistry::proxyEntry(const std::string& value, std::string_view label) const {
    const auto url = platform::Url::parse(value);
    // An endpoint needs a non-empty host and a port. A value whose parsed URL lacks either is
    // logged as invalid and dropped.
    if (!url || !url->host() || url->host()->empty() || !url->port()) {
        // The value may carry a user name and password; they stay out of the log.
        logger().warning(fmt::format("Invalid {} proxy URL: {}", label, redactProxyCredentials(value)));
        return std::nullopt;
    }
    logger().info(fmt::format("Configured {} proxy: {}:{}", label, *url->host(), *url->port()));
    return ProxyEndpoint{*url->host(), *url->port()};
}

std::optional<ProxyConfiguration> ModelRegistry::proxyConfiguration() const {
    ProxyConfiguration config;
    // Only the lowercase variable names are read. An invalid value leaves its field empty.
    if (auto value = environment_.get("https_proxy")) config.https = proxyEntry(*value, "HTTPS");
    if (auto value = environment_.get("http_proxy")) config.http = proxyEntry(*value, "HTTP");
    // Returns nothing when neither variable produced a usable endpoint.
    if (!config.https && !config.http) return std::nullopt;
    return config;
}

std::string redactProxyCredentials(std::string_view value) {
    // With no '@', there are no credentials and the value is returned unchanged.
    const auto at = value.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    const auto scheme = value.find("://");
    const std::size_t start = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
    return std::string(value.substr(0, start)) + "***" + std::string(value.substr(at));
}

}  // namespace auralith
