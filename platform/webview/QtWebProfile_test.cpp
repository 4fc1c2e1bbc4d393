/*
 * Exercises the web profile end to end: the event order of each navigation, the headers it sends,
 * HTML strings on both sides of the engine's data limit, script answers, failure kinds, cookies
 * kept across processes, the visible view's history and input, and document-only pages. The
 * fixture makes a profile and loads a probe page first, skipping the test when the engine cannot
 * start there. Pages go before the profile on teardown because they keep a reference to its shared
 * state. Events land only while the Qt event loop runs, so every wait pumps it until a condition
 * holds or a bound passes.
 */
#include "platform/webview/QtWebProfile.h"

#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QWidget>
#include <algorithm>
#include <set>

#include "platform/runtime/QtMainExecutor.h"
#include "platform/runtime/Resources.h"
#include "platform/testsupport/EventLoop.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"

using namespace platform;
using namespace std::chrono_literals;
using Kind = WebNavigationEventKind;
using testsupport::LoopbackReply;

namespace {

// The engine needs this before the test main creates the application object.
const bool kEnginePrepared = [] {
    // Runs during static initialisation of this file, so the process is ready before the test main
    // makes the application object, as prepareWebEngine requires.
    prepareWebEngine();
    return true;
}();

// Bounds for the engine on a loaded two-core machine; loads take well under a second.
constexpr auto kEngineStart = 90s;
// Bound for each later wait once the engine is up; kEngineStart covers the first page, which also
// starts the engine's processes.
constexpr auto kLoad = 45s;

// Collects every event the page's tracker emits, in arrival order; the observer captures this
// Recorder, so it must stay alive while the page can still emit.
struct Recorder {
    std::vector<WebNavigationEvent> events;
    WebNavigationObserver observer() {
        return [this](const WebNavigationEvent& e) { events.push_back(e); };
    }
    // Filters by navigation id; a navigation normally yields committed then finished, or a single
    // failure kind.
    std::vector<Kind> kindsOf(WebNavigationId navigation) const {
        std::vector<Kind> out;
        for (const auto& e : events)
            if (e.navigation == navigation) out.push_back(e.kind);
        return out;
    }
    // Any event other than committed ends a navigation: the tracker emits finished, failed or
    // provisionallyFailed only once, after which the navigation is no longer current.
    bool ended(WebNavigationId navigation) const {
        return std::any_of(events.begin(), events.end(), [&](const WebNavigationEvent& e) {
            return e.navigation == navigation && e.kind != Kind::committed;
        });
    }
    // Scans from the back, so it gives the most recent event of that navigation; nullptr when none
    // has arrived.
    const WebNavigationEvent* last(WebNavigationId navigation) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->navigation == navigation) return &*it;
        return nullptr;
    }
};

// A complete UTF-8 document, so the engine does not guess an encoding for the body.
std::string page(const std::string& body) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>" + body + "</body></html>";
}

// A text reply labelled as HTML; the status defaults to 200 but is passed through unchanged,
// letting a test serve an error page.
LoopbackReply html(std::string body, int status = 200) {
    auto reply = LoopbackReply::text(status, std::move(body));
    reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    return reply;
}

class QtWebProfileTest : public ::testing::Test {
protected:
    // A machine where the engine cannot start skips the test instead of failing it.
    void SetUp() override { PARLOWEN_REQUIRE_OR_SKIP(startEngine()); }

    void TearDown() override {
        // Pages first: each page holds a reference to the profile's shared state and must not
        // outlive it.
        pages.clear();
        profile.reset();
    }

    QtWebProfileLocation location() const { return {dir / "storage", dir / "cache"}; }

    // A profile and a first page that loads; the engine cannot start on every machine.
    Status startEngine() {
        profile = std::make_unique<QtWebProfile>(location());
        auto& probe = newPage();
        Recorder events;
        probe.setNavigationObserver(events.observer());
        // A small string, so loadHTML takes the setHtml path; an ended navigation whose last kind
        // is finished proves the engine draws pages.
        const auto n = probe.loadHTML(page("<p>ready</p>"), "http://127.0.0.1/");
        if (!testsupport::runEventLoopUntil([&] { return events.ended(n); }, kEngineStart))
            return fail(Error::make("webview", 0, "engine", "the web engine did not load a page"));
        // ended(n) guarantees at least one event for n, so back() and last(n) are valid here.
        if (events.kindsOf(n).back() != Kind::finished)
            return fail(
                Error::make("webview", 0, "engine", "the web engine failed: " + events.last(n)->errorDescription));
        return ok();
    }

    WebPage& newPage() {
        pages.push_back(profile->makePage());
        return *pages.back();
    }

    template <class T>
    T run(Task<T> task) {
        // Spawns the task on the Qt main executor and pumps the event loop until it completes or
        // kLoad passes.
        auto handle = spawn(main, std::move(task));
        EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return handle.done(); }, kLoad));
        return handle.value();
    }

    // Loads and waits until the navigation ends.
    WebNavigationId loadAndWait(WebPage& p, Recorder& events, WebRequest request) {
        // The id comes from the tracker's begin before the engine's load starts, so no event for
        // it can be missed.
        const auto n = p.load(std::move(request));
        EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return events.ended(n); }, kLoad));
        return n;
    }

    // Ends after the profile: the engine's open connections would hold its stop up.
    testsupport::LoopbackServer server;
    testsupport::TempDir dir;
    QtMainExecutor main;
    std::unique_ptr<QtWebProfile> profile;
    std::vector<std::unique_ptr<WebPage>> pages;
};

TEST_F(QtWebProfileTest, RequestLoadSendsTheGivenUserAgentAndFinishesEachNavigationOnce) {
    server.route("GET", "/article", html(page("<p>text</p><img src=\"pic.png\">")));
    server.route("GET", "/pic.png", LoopbackReply::text(200, "not really a picture"));
    auto& p = newPage();
    Recorder events;
    p.setNavigationObserver(events.observer());

    // The given User-Agent is set on the request itself by toQtRequest, so it overrides the
    // profile's browser string for this navigation only.
    const auto first = loadAndWait(
        p, events, {.url = server.url("/article"), .headers = {{"User-Agent", "Parlowen-Test/1.0"}}, .timeout = 30s});
    EXPECT_EQ(events.kindsOf(first), (std::vector<Kind>{Kind::committed, Kind::finished}));
    EXPECT_EQ(p.url(), server.url("/article"));
    // A plain success calls finish without a status, so httpStatus stays empty; only HTTP error
    // statuses are reported.
    EXPECT_EQ(events.last(first)->httpStatus, std::nullopt);
    // An HTTP error page is still a page that finishes, and says its status.
    const auto missing = loadAndWait(p, events, {.url = server.url("/missing")});
    // An unrouted path is expected to answer 404; the tracker sees the engine's HTTP-status
    // failure and calls finish with that code instead of failing.
    EXPECT_EQ(events.kindsOf(missing), (std::vector<Kind>{Kind::committed, Kind::finished}));
    EXPECT_EQ(events.last(missing)->httpStatus, 404);
    // The first navigation had already ended, so the second begin found nothing running and
    // emitted no abort for it.
    EXPECT_EQ(events.kindsOf(first), (std::vector<Kind>{Kind::committed, Kind::finished}));
    for (const auto& e : events.events) EXPECT_EQ(e.page, p.id());

    const auto requests = server.requests();
    auto find = [&](const std::string& path) {
        return std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
    };
    ASSERT_NE(find("/article"), requests.end());
    EXPECT_EQ(find("/article")->header("User-Agent"), "Parlowen-Test/1.0");
    // Only what the engine sends with every navigation besides.
    const std::set<std::string> engineHeaders{"host", "connection", "user-agent", "accept", "accept-encoding",
                                              "accept-language", "upgrade-insecure-requests", "sec-fetch-site",
                                              "sec-fetch-mode", "sec-fetch-user", "sec-fetch-dest", "cookie",
                                              // the loopback server's own notes
                                              "local_addr", "local_port", "remote_addr", "remote_port"};
    // Every header of the navigation must be one the engine adds itself or the one given, proving
    // toQtRequest adds nothing else.
    for (const auto& [name, value] : find("/article")->headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(engineHeaders.count(lower)) << name << ": " << value;
    }
    // The page's own requests carry the profile's browser string.
    ASSERT_NE(find("/pic.png"), requests.end());
    // The image is the page's own request, which carries the user agent set on the profile rather
    // than the navigation's header.
    EXPECT_EQ(find("/pic.png")->header("User-Agent"), kBrowserUserAgent);
}

TEST_F(QtWebProfileTest, HtmlResolvesAgainstItsBaseURLSmallOrAboveTheEnginesDataLimit) {
    server.route("GET", "/dir/pic.png", LoopbackReply::text(200, "image"));
    server.route("GET", "/dir/big.png", LoopbackReply::text(200, "image"));
    struct Case {
        std::string name, picture;
        std::size_t padding;
    };
    // The 3 MB comment pushes the string over the data URL limit, so loadHTML stores it in the
    // scheme handler with its base written in; the small case goes through setHtml.
    for (const auto& c : {Case{"small", "pic.png", 0}, Case{"3 MB", "big.png", 3 * 1024 * 1024}}) {
        SCOPED_TRACE(c.name);
        auto& p = newPage();
        Recorder events;
        p.setNavigationObserver(events.observer());
        const auto base = server.url("/dir/page.html");
        const auto n = p.loadHTML(page("<p id=\"t\">caf\xc3\xa9</p><a id=\"l\" href=\"next.html\">next</a><img src=\"" +
                                       c.picture + "\"><!--" + std::string(c.padding, 'x') + "-->"),
                                  base);
        ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return events.ended(n); }, kLoad));
        EXPECT_EQ(events.kindsOf(n), (std::vector<Kind>{Kind::committed, Kind::finished}))
            << events.last(n)->errorDescription;
        // For a scheme-served document url() reports the stored base, so both paths look the same
        // to the caller.
        EXPECT_EQ(p.url(), base);
        // The link resolves against the base URL in both paths, e.g. next.html under
        // /dir/page.html becomes /dir/next.html.
        EXPECT_EQ(run(p.evaluateJavaScript("document.getElementById('l').href")),
                  WebScriptValue::string(server.url("/dir/next.html")));
        EXPECT_EQ(run(p.evaluateJavaScript("document.getElementById('t').textContent")),
                  WebScriptValue::string("caf\xc3\xa9"));
        const auto requests = server.requests();
        // The image request shows that relative resources resolve against the base and reach the
        // server.
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                [&](const auto& r) { return r.path == "/dir/" + c.picture; }));
    }
}

TEST_F(QtWebProfileTest, ScriptAnswersAreStringsNullsOtherValuesOrErrors) {
    auto& p = newPage();
    Recorder events;
    p.setNavigationObserver(events.observer());
    const auto n = p.loadHTML(page("<p>x</p>"), "http://127.0.0.1/");
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return events.ended(n); }, kLoad));

    struct Case {
        std::string script;
        Result<WebScriptValue> expected;
    };
    // Strings come back as strings, null and undefined as null, other values as their JSON text,
    // and a thrown error as scriptFailed with its message.
    const Case cases[] = {
        {"'x'", WebScriptValue::string("x")},
        {"null", WebScriptValue::null()},
        {"undefined", WebScriptValue::null()},
        {"42", WebScriptValue::other("42")},
        {"({a: [1, 'b']})", WebScriptValue::other(R"({"a":[1,"b"]})")},
        {"throw new Error('boom')", fail(toError(WebViewError::scriptFailed, "boom"))},
        {"document.querySelector('p').textContent", WebScriptValue::string("x")},
        // Declarations stay for the scripts that follow, as a library and its caller need.
        {"function answer() { return 'kept'; }", WebScriptValue::null()},
        {"answer()", WebScriptValue::string("kept")},
    };
    // Each case runs on the same page in order, which the declaration followed by its call depends
    // on.
    for (const auto& c : cases) EXPECT_EQ(run(p.evaluateJavaScript(c.script)), c.expected) << c.script;

    // A syntax error also becomes scriptFailed, with a description that is not empty.
    auto syntax = run(p.evaluateJavaScript("this is not javascript("));
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().is(kWebViewErrorDomain, static_cast<int>(WebViewError::scriptFailed)));
    EXPECT_FALSE(syntax.error().description.empty());
}

TEST_F(QtWebProfileTest, RefusedAndSilentServersFailProvisionallyAndPagesSeeOnlyTheirOwnEvents) {
    testsupport::RefusingPort refusing;
    testsupport::SilentPort silent;
    server.route("GET", "/a", html(page("<p>a</p>")));
    auto& refused = newPage();
    auto& waiting = newPage();
    auto& ok = newPage();
    Recorder refusedEvents, waitingEvents, okEvents;
    refused.setNavigationObserver(refusedEvents.observer());
    waiting.setNavigationObserver(waitingEvents.observer());
    ok.setNavigationObserver(okEvents.observer());

    // All three at once.
    const auto r = refused.load({.url = refusing.url("/x"), .timeout = 30s});
    // The silent port never answers, so the 1500 ms timer fires before any commit: timedOut ends
    // the navigation as provisionallyFailed with kWebRequestTimedOut, and the engine's later stop
    // notice finds nothing running, hence exactly one event.
    const auto w = waiting.load({.url = silent.url("/x"), .timeout = 1500ms});
    const auto o = ok.load({.url = server.url("/a"), .timeout = 30s});
    ASSERT_TRUE(testsupport::runEventLoopUntil(
        [&] { return refusedEvents.ended(r) && waitingEvents.ended(w) && okEvents.ended(o); }, kLoad));

    // A refused connection fails before anything commits, so endCurrent reports
    // provisionallyFailed carrying the engine's error string.
    EXPECT_EQ(refusedEvents.last(r)->kind, Kind::provisionallyFailed);
    EXPECT_NE(refusedEvents.last(r)->errorDescription.find("ERR_CONNECTION_REFUSED"), std::string::npos)
        << refusedEvents.last(r)->errorDescription;
    EXPECT_EQ(waitingEvents.kindsOf(w), (std::vector<Kind>{Kind::provisionallyFailed}));
    EXPECT_EQ(waitingEvents.last(w)->errorDescription, kWebRequestTimedOut);
    EXPECT_EQ(okEvents.kindsOf(o), (std::vector<Kind>{Kind::committed, Kind::finished}));
    struct Seen {
        const Recorder& events;
        WebPageId page;
        WebNavigationId navigation;
    };
    // Page ids are distinct and navigation ids come from one process-wide counter, so each
    // recorder must see only its own page and its single navigation.
    for (const auto& seen :
         {Seen{refusedEvents, refused.id(), r}, Seen{waitingEvents, waiting.id(), w}, Seen{okEvents, ok.id(), o}})
        for (const auto& e : seen.events.events) {
            EXPECT_EQ(e.page, seen.page);
            EXPECT_EQ(e.navigation, seen.navigation);
        }
}

bool hasCookie(const std::vector<WebCookie>& cookies, const WebCookie& wanted) {
    return std::find(cookies.begin(), cookies.end(), wanted) != cookies.end();
}

const WebCookie kSession{"sessionid", "abcdefghij0123456789", "127.0.0.1", "/"};
constexpr const char* kProfileFolderVariable = "PARLOWEN_WEBVIEW_TEST_PROFILE";

TEST_F(QtWebProfileTest, CookiesOfResponsesStayOnDiskForTheNextProcessAndLeaveWhenThePageDeletesThem) {
    auto login = html(page("<p>signed in</p>"));
    // No expiry, so a session cookie; the profile's forced persistent cookie policy still writes
    // it to disk.
    login.headers.push_back({"Set-Cookie", "sessionid=abcdefghij0123456789; Path=/"});
    server.route("GET", "/login", login);
    server.route(
        "GET", "/logout",
        html(page("<script>document.cookie = 'sessionid=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/';</script>")));

    auto& p = newPage();
    Recorder events;
    p.setNavigationObserver(events.observer());
    const auto n = loadAndWait(p, events, {.url = server.url("/login")});
    ASSERT_EQ(events.last(n)->kind, Kind::finished);
    // Polled because the cookie store's notice that feeds the mirror arrives asynchronously after
    // the page finishes.
    EXPECT_TRUE(testsupport::runEventLoopUntil([&] { return hasCookie(run(profile->allCookies()), kSession); }, kLoad));

    // Another process on the same profile folder, once this one has closed it.
    pages.clear();
    // Dropping the profile lets the engine close its cookie file before the child process opens
    // the same folder.
    profile.reset();
    // The child test is disabled, so only this filter with the also-run-disabled flag runs it; the
    // folder reaches it through the environment.
    const auto child = testsupport::runProcess(
        {executablePath().string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=QtWebProfileChild.DISABLED_SeesTheSessionCookie"},
        Environment::fromProcess().with(kProfileFolderVariable, dir.path().string()), {.timeout = 120s});
    EXPECT_TRUE(child.ok()) << child.describe() << child.out;
    // A passed exit status alone would also come from a run that matched no test, so the summary
    // line is checked too.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;

    // Back in this process: the page deletes it.
    profile = std::make_unique<QtWebProfile>(location());
    // A fresh profile reads the cookie file before the engine opens it, since the engine's own
    // load-all request is not relied on.
    EXPECT_TRUE(hasCookie(run(profile->allCookies()), kSession));
    auto& again = newPage();
    Recorder againEvents;
    again.setNavigationObserver(againEvents.observer());
    // The logout script expires the cookie; the engine's removal notice erases it from the mirror,
    // which the poll then sees.
    loadAndWait(again, againEvents, {.url = server.url("/logout")});
    EXPECT_TRUE(
        testsupport::runEventLoopUntil([&] { return !hasCookie(run(profile->allCookies()), kSession); }, kLoad));
}

// Run by the test above in a process of its own.
TEST(QtWebProfileChild, DISABLED_SeesTheSessionCookie) {
    const auto folder = Environment::fromProcess().value(kProfileFolderVariable);
    ASSERT_FALSE(folder.empty());
    QtMainExecutor main;
    // The same storage and cache layout as the fixture's location(), under the parent's folder.
    QtWebProfile profile({std::filesystem::path(folder) / "storage", std::filesystem::path(folder) / "cache"});
    auto handle = spawn(main, profile.allCookies());
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return handle.done(); }, kLoad));
    EXPECT_TRUE(hasCookie(handle.value(), kSession));
}

// The visible view, on a real display.
TEST(QtWebView, CommitsThenFinishesAndGoesBackToTheFirstPage) {
    // Outside a display child, the test starts a virtual X display, reruns itself there and
    // returns, so the body below runs only on that display.
    if (!testsupport::onDisplayChild()) {
        testsupport::XvfbDisplay display;
        PARLOWEN_REQUIRE_OR_SKIP(display.start());
        return testsupport::runCurrentTestOnDisplay(display.environment(), 150s);
    }
    testsupport::LoopbackServer server;
    server.route("GET", "/first", html(page("<h1>First page</h1>")));
    server.route("GET", "/second", html(page("<h1>Second page</h1>")));
    testsupport::TempDir dir;
    QtMainExecutor main;
    // The graphics context the engine's contexts share is made with the first
    // profile, not with the application: a program that shows no page loads no
    // graphics driver.
    auto* shared = QOpenGLContext::globalShareContext();
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(shared->isValid()) << "created with the application";
    auto profile = std::make_unique<QtWebProfile>(QtWebProfileLocation{dir / "storage", dir / "cache"});
    EXPECT_EQ(QOpenGLContext::globalShareContext(), shared);
    EXPECT_TRUE(shared->isValid()) << "no graphics context for the view";
    auto view = profile->makeView();
    ASSERT_NE(view->widget(), nullptr);
    view->widget()->resize(800, 600);
    view->widget()->show();
    Recorder events;
    std::vector<std::optional<std::string>> committedURLs;
    // Records the URL at each commit; commit is driven by the engine's URL change notice, so url()
    // already holds the new address there.
    view->setNavigationObserver([&](const WebNavigationEvent& e) {
        events.events.push_back(e);
        if (e.kind == Kind::committed) committedURLs.push_back(view->url());
    });
    const auto first = view->load({.url = server.url("/first"), .timeout = 30s});
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return events.ended(first); }, kEngineStart));
    EXPECT_EQ(events.kindsOf(first), (std::vector<Kind>{Kind::committed, Kind::finished}));
    EXPECT_EQ(view->url(), server.url("/first"));
    EXPECT_FALSE(view->canGoBack());

    const auto second = view->load({.url = server.url("/second"), .timeout = 30s});
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return events.ended(second); }, kLoad));
    EXPECT_EQ(view->url(), server.url("/second"));
    ASSERT_TRUE(view->canGoBack());

    const auto before = events.events.size();
    // goBack begins a fresh navigation before the engine moves, so the back navigation gets its
    // own id rather than reusing second.
    view->goBack();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return events.events.size() >= before + 2; }, kLoad));
    // The first event after before belongs to the back navigation, its commit.
    const auto backNavigation = events.events[before].navigation;
    EXPECT_NE(backNavigation, second);
    EXPECT_EQ(events.kindsOf(backNavigation), (std::vector<Kind>{Kind::committed, Kind::finished}));
    EXPECT_EQ(view->url(), server.url("/first"));
    EXPECT_EQ(committedURLs, (std::vector<std::optional<std::string>>{server.url("/first"), server.url("/second"),
                                                                      server.url("/first")}));
    EXPECT_TRUE(view->canGoForward());

    // The mouse's forward button and Alt+Left, as a user gives them.
    view->widget()->activateWindow();
    view->widget()->setFocus();
    ASSERT_TRUE(testsupport::runEventLoopUntil([&] { return view->widget()->isActiveWindow(); }, kLoad));
    const auto env = Environment::fromProcess();
    // The click is the mouse's forward button, caught by the view's event filter on whichever
    // child widget receives it.
    auto forward = testsupport::runProcess({"xdotool", "mousemove", "200", "200", "click", "9"}, env);
    ASSERT_TRUE(forward.ok()) << forward.describe();
    EXPECT_TRUE(testsupport::runEventLoopUntil(
        [&] { return view->url() == server.url("/second") && events.events.back().kind == Kind::finished; }, kLoad));
    // Alt+Left matches historyStep; the shortcut override is accepted so the page never handles
    // the key, and the key press itself goes back.
    auto back = testsupport::runProcess({"xdotool", "key", "alt+Left"}, env);
    ASSERT_TRUE(back.ok()) << back.describe();
    EXPECT_TRUE(testsupport::runEventLoopUntil(
        [&] { return view->url() == server.url("/first") && events.events.back().kind == Kind::finished; }, kLoad));

    // The view before the profile, as with pages.
    view.reset();
    profile.reset();
}

// A page read for its text loads its document and its scripts' requests,
// and nothing whose slowest server would hold up the end of its load.
TEST_F(QtWebProfileTest, ADocumentOnlyPageLoadsNoPicturesStyleSheetsFontsOrFrames) {
    const std::string body =
        "<link rel=\"stylesheet\" href=\"/site.css\">"
        "<style>@font-face { font-family: f; src: url(/face.woff2); } p { font-family: f; }</style>"
        "<p>Text <img src=\"/hero.png\"></p><iframe src=\"/frame.html\"></iframe>"
        "<script src=\"/app.js\"></script>";
    server.route("GET", "/story", html(page(body)));
    auto script = LoopbackReply::text(200, "document.title = 'scripted';");
    script.headers = {{"Content-Type", "text/javascript"}};
    server.route("GET", "/app.js", script);
    // Empty successful replies, so any request the page makes would show in the server's log.
    for (const char* path : {"/site.css", "/face.woff2", "/hero.png", "/frame.html"})
        server.route("GET", path, LoopbackReply::text(200, ""));

    // Paths requested since a given count, so each load is judged on its own requests.
    const auto pathsAsked = [&](std::size_t from) {
        std::set<std::string> paths;
        const auto requests = server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) paths.insert(requests[i].path);
        return paths;
    };
    auto loadStory = [&](WebPage& p) {
        const auto before = server.requestCount();
        Recorder events;
        p.setNavigationObserver(events.observer());
        const auto n = loadAndWait(p, events, {.url = server.url("/story")});
        EXPECT_EQ(events.kindsOf(n).back(), Kind::finished);
        return pathsAsked(before);
    };

    // Image loading is switched off and the interceptor blocks stylesheets, fonts, images and
    // frames, while the main document and scripts pass.
    pages.push_back(profile->makePage({.documentOnly = true}));
    auto& reader = *pages.back();
    // The script still loads and runs, shown by the title it sets.
    EXPECT_EQ(loadStory(reader), (std::set<std::string>{"/story", "/app.js"}));
    auto title = run(reader.evaluateJavaScript("document.title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text, "scripted");

    // An ordinary page asks for all of it.
    const auto all = loadStory(newPage());
    // An ordinary page has no interceptor and loads the stylesheet, image and frame.
    for (const char* path : {"/site.css", "/hero.png", "/frame.html"}) EXPECT_TRUE(all.count(path)) << path;
}

}  // namespace
