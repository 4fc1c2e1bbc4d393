#pragma once

// Turns a web page's URL into the article text to be spoken, with its title,
// excerpt, byline, site name and hero image.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "platform/http/HttpClient.h"
#include "platform/languagemodel/LanguageModel.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/values/Url.h"
#include "platform/webview/WebView.h"

namespace parlowen {

struct CleanedArticle {
    std::string title;
    std::string textContent;  // never empty
    std::optional<std::string> excerpt;
    std::optional<std::string> byline;
    std::optional<std::string> siteName;
    std::optional<platform::Url> heroImageURL;
};

struct CleanError {
    enum class Kind { fetchFailed = 1, scriptFailed = 2, unsupportedScheme = 3, noContent = 4, notAWebPage = 5 };
    Kind kind = Kind::noContent;
    std::string detail;  // the message, the scheme, or what the link leads to ("a PDF document")

    static CleanError fetchFailed(std::string message) { return {Kind::fetchFailed, std::move(message)}; }
    static CleanError scriptFailed(std::string message) { return {Kind::scriptFailed, std::move(message)}; }
    static CleanError unsupportedScheme(std::string scheme) { return {Kind::unsupportedScheme, std::move(scheme)}; }
    static CleanError noContent() { return {Kind::noContent, {}}; }
    static CleanError notAWebPage(std::string what) { return {Kind::notAWebPage, std::move(what)}; }

    std::string errorDescription() const;
};
inline constexpr const char* kCleanErrorDomain = "ArticleCleaner.CleanError";
platform::Error toError(const CleanError& error);

class ArticleCleaner {
public:
    inline static constexpr const char* kLoadTimedOut =
        "Page load timed out after 30 seconds — site may have anti-bot redirects or never-completing JS";
    inline static constexpr const char* kStaticFetchUserAgent = platform::kBrowserUserAgent;
    // How long a page loaded for a second attempt may take to move on from an
    // error page (a browser check that loads the page again once passed).
    static constexpr platform::Duration kErrorPageGrace = platform::seconds(10);

    struct Dependencies {
        platform::Executor& main;
        platform::HttpClient& http;
        platform::WebProfile& web;
        platform::UserDefaults& defaults;
        platform::LanguageModel& languageModel;
        // The text of the resource "Readability.js"; nothing when it is missing or unreadable.
        std::function<std::optional<std::string>()> readReadability;
        // How long a page may take to load.
        platform::Duration loadTimeout = platform::seconds(30);
        // How long a second attempt's error page may take to move on to the page.
        platform::Duration errorPageGrace = kErrorPageGrace;
    };

    explicit ArticleCleaner(Dependencies dependencies);
    ~ArticleCleaner();
    ArticleCleaner(const ArticleCleaner&) = delete;
    ArticleCleaner& operator=(const ArticleCleaner&) = delete;

    // Main executor. Its errors are CleanError's (and cancellation).
    platform::Task<platform::Result<CleanedArticle>> clean(std::string url);

    // What the plain fetch got. Without text (an empty body, or a refusal)
    // the page is then loaded in the web engine.
    struct FetchedPage {
        std::optional<std::string> text;
        // The site refused the fetch with a status a browser may get past
        // (secondAttemptStatus): the refusal in words, which the clean fails
        // with should the web engine's attempt fail too.
        std::optional<std::string> refusal;
    };
    // The page's text, decoded in the encoding it declares. A site that
    // cannot be reached, an HTTP error status a browser would meet as well
    // (a page that is not there) and content that is not a web page fail at
    // once, in words a user understands: the web engine could not do
    // better, and waiting for it costs seconds.
    platform::Task<platform::Result<FetchedPage>> staticFetch(platform::Url url);
    // Statuses with which sites turn away programs but may let a browser
    // through: 401, 403, 429 and 5xx.
    static bool secondAttemptStatus(int status);

    // What went wrong with a fetch, for the user: the cause of a transport
    // error, an HTTP error status.
    static std::string unreachableReason(const platform::Error& error, const platform::Url& url);
    static std::string statusReason(int status);
    // The same for a failure the web engine reports ("net::ERR_CONNECTION_REFUSED").
    static std::string loadFailureReason(const std::string& description, const platform::Url& url);
    // What a response is when it is not a web page ("a PDF document"); none
    // for a web page. `start` is the beginning of the body (kSniffBytes),
    // which decides where the content type does not (typeNeedsBody).
    static std::optional<std::string> notAWebPage(const std::optional<std::string>& contentType,
                                                  std::string_view start);
    static bool typeNeedsBody(const std::optional<std::string>& contentType);
    static constexpr std::size_t kSniffBytes = 1024;

    // Read once, at the first use.
    const std::string& readabilitySource();

    // Never fails: on any trouble the input comes back.
    platform::Task<std::string> polish(std::string text);

    // How long one scan of page text may run, in steps of the regex engine:
    // many times what a large ordinary page needs, and a bound on the stall a
    // hostile page can cause on the main executor.
    static constexpr std::int32_t kPageScanTimeLimit = 1000;

    // The page without its script elements; nothing when the scan reached its time limit.
    static std::optional<std::string> removingScripts(std::string_view html);

    static std::vector<std::string> sentences(std::string_view text);
    static std::string dropLeadingBoilerplate(std::string_view text);
    static std::optional<platform::Url> resolveImageURL(std::string_view candidate, const platform::Url& base);
    static std::optional<platform::Url> chooseHeroImage(std::string_view html,
                                                        const std::optional<std::string>& content,
                                                        const platform::Url& base);

    static const char* const extractionScript;
    static const std::vector<std::string> leadingBoilerplatePrefixes;
    static const char* const ogImagePatterns[2];
    static const char* const contentImagePattern;
    static std::string polishInstructions();
    static std::string polishPrompt(std::string_view text);

private:
    platform::Task<platform::Result<CleanedArticle>> extract(platform::WebPage& page, const platform::Url& url,
                                                             const std::optional<std::string>& fetched);

    Dependencies deps_;
    std::optional<std::string> readability_;
};

// The resource "Readability.js" through resourcePath, as UTF-8 text.
std::optional<std::string> readBundledReadability();

}  // namespace parlowen
