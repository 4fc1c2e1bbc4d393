// The cleaner on the real web engine, the libcurl client and the bundled
// readability script, against pages on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>

#include "Parlowen/listenlater/render/cleaner/ArticleCleaner.h"
#include "Parlowen/listenlater/render/cleaner/ConnectedPublishers.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/languagemodel/testing/FakeLanguageModel.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/testsupport/EventLoop.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"
#include "platform/webview/QtWebProfile.h"

using namespace parlowen;
using namespace platform;
using namespace std::chrono_literals;

namespace {

// The engine needs this before the test main creates the application object.
const bool kEnginePrepared = [] {
    prepareWebEngine();
    return true;
}();

const std::string kArticle = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>The River Survey</title>
<meta property="og:image" content="/images/river.jpg">
<SCRIPT type="text/javascript">
  document.title = "changed by a script";
</SCRIPT>
</head><body>
<nav><a href="/">Home</a> <a href="/news">News</a></nav>
<article>
<h1>The River Survey</h1>
<p>Advertisement</p>
<p>Skip to content</p>
<p>The river survey began on a cold morning in March, when the first team set out from the old mill with nets, notebooks and a borrowed boat that leaked at the stern.</p>
<p>Over the following weeks the volunteers counted fish, measured the water at eleven places along the bank, and wrote down every bird that came to the shallows near the bridge.</p>
<p>By the end of the spring they had filled four notebooks, and the town council agreed to publish the results so that anyone could compare them with the counts of earlier years.</p>
<p>The team plans to repeat the survey every year, and it is looking for more people who can spare a few mornings and do not mind getting their boots wet.</p>
</article>
<footer>Contact us</footer>
</body></html>)";

class ArticleCleanerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto html = testsupport::LoopbackReply::text(200, kArticle);
        html.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
        server.route("GET", "/story", html);
        model.setAvailability(LanguageModelAvailability::deviceNotEligible);
        profile = std::make_unique<QtWebProfile>(QtWebProfileLocation{dir / "storage", dir / "cache"});
        // The real time-out: a busy machine can take seconds to start the engine's processes.
        useLoadTimeout(30s);
        if (!readBundledReadability())
            PARLOWEN_REQUIRE_OR_SKIP(Status(
                fail(Error::make("readability", 0, "missing", "Readability.js is not installed (scripts/setup)"))));
    }
    void TearDown() override {
        cleaner.reset();
        profile.reset();
    }

    void useLoadTimeout(platform::Duration timeout,
                        platform::Duration errorPageGrace = ArticleCleaner::kErrorPageGrace) {
        cleaner = std::make_unique<ArticleCleaner>(ArticleCleaner::Dependencies{
            .main = main,
            .http = http,
            .web = *profile,
            .defaults = defaults,
            .languageModel = model,
            .readReadability = readBundledReadability,
            .loadTimeout = timeout,
            .errorPageGrace = errorPageGrace,
        });
    }

    Result<CleanedArticle> clean(const std::string& url) {
        auto handle = spawn(main, cleaner->clean(url));
        EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return handle.done(); }, 90s));
        return handle.value();
    }

    ScopedLogCapture logs;
    testsupport::LoopbackServer server;  // ends after the profile, whose open connections would hold it up
    testsupport::TempDir dir;
    QtMainExecutor main;
    CurlHttpClient http;
    FakeUserDefaults defaults;
    FakeLanguageModel model;
    std::unique_ptr<QtWebProfile> profile;
    std::unique_ptr<ArticleCleaner> cleaner;
};

TEST_F(ArticleCleanerEngineTest, CleansAFetchedPageAndADirectlyLoadedOne) {
    auto fetched = clean(server.url("/story"));
    ASSERT_TRUE(fetched) << fetched.error().description;
    EXPECT_EQ(fetched->title, "The River Survey");
    EXPECT_TRUE(fetched->textContent.starts_with("The river survey began on a cold morning in March"))
        << fetched->textContent;
    EXPECT_NE(fetched->textContent.find("leaked at the stern. Over the following weeks"), std::string::npos);
    EXPECT_TRUE(fetched->textContent.ends_with("getting their boots wet.")) << fetched->textContent;
    ASSERT_TRUE(fetched->heroImageURL);
    EXPECT_EQ(fetched->heroImageURL->absoluteString(), server.url("/images/river.jpg"));
    EXPECT_TRUE(logs->contains("fm polish skipped: system model unavailable"));

    // Connected: the page comes straight into the engine, with only the user agent of the cleaner's own.
    ConnectedPublishers::connect(defaults, "127.0.0.1");
    const auto before = server.requestCount();
    auto direct = clean(server.url("/story"));
    ASSERT_TRUE(direct) << direct.error().description;
    // The page's own script ran this time (it renamed the document).
    EXPECT_NE(direct->textContent.find("The river survey began"), std::string::npos) << direct->textContent;
    EXPECT_TRUE(logs->contains("in-WebView load (authenticated=true): "));
    const auto requests = server.requests();
    auto story = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                              [](const auto& r) { return r.path == "/story"; });
    ASSERT_NE(story, requests.end());
    EXPECT_EQ(story->header("User-Agent"), kBrowserUserAgent);
    // The engine's request (it asks for compressed bodies; the cleaner's fetch does not), and no fetch besides.
    EXPECT_TRUE(story->header("Accept-Encoding"));
    EXPECT_EQ(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                            [](const auto& r) { return r.path == "/story"; }),
              1);
}

TEST_F(ArticleCleanerEngineTest, TheStaticFetchSendsItsHeadersReadsWindows1252AndKeepsCookies) {
    auto first = testsupport::LoopbackReply::text(200, "<p>caf\xe9</p>");
    first.headers.push_back({"Content-Type", "text/html"});
    first.headers.push_back({"Set-Cookie", "visitor=v42; Path=/"});
    server.route("GET", "/first", first);
    auto second = testsupport::LoopbackReply::text(200, "<p>second</p>");
    second.headers.push_back({"Content-Type", "text/html"});
    server.route("GET", "/second", second);
    auto fetch = [&](const std::string& path) -> std::optional<std::string> {
        auto handle = spawn(main, cleaner->staticFetch(*Url::parse(server.url(path))));
        EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return handle.done(); }, 30s));
        auto page = handle.value();
        EXPECT_TRUE(page) << page.error().description;
        return page ? page->text : std::nullopt;
    };
    EXPECT_EQ(fetch("/first"), "<p>caf\xc3\xa9</p>");  // nothing declared and not UTF-8: read as windows-1252
    EXPECT_EQ(fetch("/second"), "<p>second</p>");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"User-Agent", kBrowserUserAgent},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Upgrade-Insecure-Requests", "1"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-User", "?1"},
        {"Sec-Fetch-Dest", "document"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(requests[0].header(name), value) << name;
    // Nothing else but the host (the server adds the connection's addresses to what it records).
    for (const auto& [name, value] : requests[0].headers) {
        const bool ours = std::any_of(expected.begin(), expected.end(), [&](const auto& e) {
            return equalsIgnoringCase(e.first, name);
        });
        const bool server = name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
                            name == "REMOTE_PORT";
        EXPECT_TRUE(ours || server || equalsIgnoringCase(name, "Host")) << name << ": " << value;
    }
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(requests[1].header("Cookie"), "visitor=v42");
}

// What a user adds by mistake fails in words of its own, before the web
// engine is asked (it would take seconds to say less).
TEST_F(ArticleCleanerEngineTest, ARefusedPortAnErrorStatusAndAPDFFailInPlainWordsWithoutTheEngine) {
    auto missing = testsupport::LoopbackReply::text(404, "<html><title>Error response</title><p>Not found</p></html>");
    missing.headers.push_back({"Content-Type", "text/html"});
    server.route("GET", "/missing", missing);
    auto pdf =
        testsupport::LoopbackReply::text(200, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n");
    pdf.headers.push_back({"Content-Type", "application/pdf"});
    server.route("GET", "/paper.pdf", pdf);
    testsupport::RefusingPort refusing;
    const std::string refusingPlace = refusing.baseUrl().substr(std::string("http://").size());

    const std::pair<std::string, std::string> cases[] = {
        {refusing.url("/story"), "Couldn't fetch the page: could not connect to " + refusingPlace +
                                     ". The site may be down, or the address may be wrong."},
        {server.url("/missing"), "Couldn't fetch the page: the site has no page at that address (error 404)."},
        {server.url("/paper.pdf"),
         "That link leads to a PDF document, not a web page, so there is no article to read."},
    };
    for (const auto& [url, description] : cases) {
        auto failed = clean(url);
        ASSERT_FALSE(failed) << url;
        EXPECT_EQ(failed.error().description, description);
    }
    EXPECT_FALSE(logs->contains("in-WebView load"));
}

// Paragraphs long enough for the readability script to take them as an article.
const char* const kParagraphs[] = {
    "Every morning the ferry leaves the harbour before the town is awake, carrying the baker's first loaves and "
    "a few sleepy workers across the grey water to the island, where the fishing boats are already coming in.",
    "The harbour master has kept the same routine for thirty years: he checks the ropes, writes the weather in "
    "his book and waves at the ferry until it rounds the point and disappears behind the lighthouse rocks.",
    "In winter the crossing is rough and the ferry sometimes stays in port for days, but the islanders say they "
    "would not change it for a bridge, because the wait is part of the place and everybody knows it well.",
};

// Blocks written without white space between them (as many sites' pages
// are) stay apart in the text that is read, whether the page was fetched
// and handed to the engine or loaded by the engine itself.
TEST_F(ArticleCleanerEngineTest, BlocksWithoutWhiteSpaceBetweenThemStayApart) {
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>The Harbour</title></head><body>"
                       "<article><h1>The Harbour</h1><div>By Tomas Wren</div>";
    for (const char* p : kParagraphs) page += std::string("<p>") + p + "</p>";
    page += "<ul><li>Ferry times</li><li>Tide tables</li></ul><p>Line one<br>line two</p></article></body></html>";
    auto reply = testsupport::LoopbackReply::text(200, page);
    reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    server.route("GET", "/harbour", reply);

    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "loaded by the engine" : "fetched");
        if (connected) ConnectedPublishers::connect(defaults, "127.0.0.1");
        auto article = clean(server.url("/harbour"));
        ASSERT_TRUE(article) << article.error().description;
        const auto& text = article->textContent;
        EXPECT_NE(text.find("By Tomas Wren. Every morning the ferry"), std::string::npos) << text;
        EXPECT_NE(text.find("already coming in. The harbour master"), std::string::npos) << text;
        EXPECT_NE(text.find("lighthouse rocks. In winter"), std::string::npos) << text;
        EXPECT_NE(text.find("Ferry times. Tide tables. Line one. line two."), std::string::npos) << text;
    }
}

// A page in windows-1252 that says so is read with its quotes, dashes and
// euro signs, not with control characters in their place.
TEST_F(ArticleCleanerEngineTest, AWindows1252PageIsReadWithItsPunctuation) {
    std::string page = "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                       "charset=iso-8859-1\"><title>Prices</title></head><body><article><h1>Prices</h1>";
    page += "<p>It\x92s \x80" "3.50 for a coffee at the harbour \x96 \x93" "cheap\x94, the owner says.</p>";
    for (const char* p : kParagraphs) page += std::string("<p>") + p + "</p>";
    page += "</article></body></html>";
    auto reply = testsupport::LoopbackReply::text(200, page);
    reply.headers.push_back({"Content-Type", "text/html"});
    server.route("GET", "/prices", reply);

    auto article = clean(server.url("/prices"));
    ASSERT_TRUE(article) << article.error().description;
    EXPECT_NE(article->textContent.find("It\u2019s \u20ac3.50 for a coffee at the harbour \u2013 \u201ccheap\u201d"),
              std::string::npos)
        << article->textContent;
}

// A site that turns away the plain fetch but lets a browser through: once
// because of what the fetch is, once through a check whose script sets a
// cookie and loads the page again.
TEST_F(ArticleCleanerEngineTest, APageThatRefusesTheFetchButLetsABrowserThroughIsRead) {
    auto article = testsupport::LoopbackReply::text(200, kArticle);
    article.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    auto refused = testsupport::LoopbackReply::text(403, "<html><body>Access denied</body></html>");
    refused.headers.push_back({"Content-Type", "text/html"});
    // The engine asks for compressed bodies; the cleaner's fetch does not.
    server.route("GET", "/agents", [=](const testsupport::LoopbackRequest& r) {
        return r.header("Accept-Encoding") ? article : refused;
    });
    auto check = testsupport::LoopbackReply::text(
        503, "<html><body>Checking your browser<script>document.cookie = \"passed=1; path=/\"; "
             "setTimeout(function () { location.reload(); }, 300);</script></body></html>");
    check.headers.push_back({"Content-Type", "text/html"});
    server.route("GET", "/checked", [=](const testsupport::LoopbackRequest& r) {
        return r.header("Cookie").value_or("").find("passed=1") != std::string::npos ? article : check;
    });

    for (const char* path : {"/agents", "/checked"}) {
        SCOPED_TRACE(path);
        logs->clear();
        auto cleaned = clean(server.url(path));
        ASSERT_TRUE(cleaned) << cleaned.error().description;
        // The page's own script ran (it renamed the document, so its heading counts as text).
        EXPECT_NE(cleaned->textContent.find("The river survey began on a cold morning in March"), std::string::npos)
            << cleaned->textContent;
        EXPECT_TRUE(logs->contains("in-WebView load (authenticated=false): "));
    }
}

TEST_F(ArticleCleanerEngineTest, APageThatRefusesTheBrowserTooFailsWithTheFetchsWords) {
    auto refused = testsupport::LoopbackReply::text(503, "<html><body>Down for maintenance</body></html>");
    refused.headers.push_back({"Content-Type", "text/html"});
    server.route("GET", "/down", refused);
    useLoadTimeout(30s, 2s);  // an error page that does not move on: no need to wait the full grace
    auto failed = clean(server.url("/down"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description,
              "Couldn't fetch the page: the site ran into a problem (error 503). Try again later.");
    EXPECT_TRUE(logs->contains("in-WebView load (authenticated=false): "));
    const auto requests = server.requests();
    // The fetch and the engine's load.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/down"; }), 2);
}

TEST_F(ArticleCleanerEngineTest, APageThatNeverArrivesFails) {
    testsupport::SilentPort silent;
    ConnectedPublishers::connect(defaults, "127.0.0.1");  // straight to the engine, no fetch first
    useLoadTimeout(3s);  // a page that never arrives: no need to wait the full time
    auto waiting = clean(silent.url("/story"));
    ASSERT_FALSE(waiting);
    std::string timedOut = "Couldn't fetch the page: ";
    timedOut += ArticleCleaner::kLoadTimedOut;
    EXPECT_EQ(waiting.error().description, timedOut);
}

}  // namespace
