// The sign-in sheet's logic on the scripted web layer, in virtual time.

#include "Parlowen/listenlater/render/subscriptions/PublisherSignIn.h"

#include <gtest/gtest.h>

#include "Parlowen/listenlater/render/cleaner/ConnectedPublishers.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/webview/testing/FakeWebProfile.h"

using namespace parlowen;
using namespace platform;
using Kind = WebNavigationEventKind;

namespace {

// 20 characters, above the 16 that the cookie-rule cases require of a session value.
const std::string kSession(20, 'x');

// open() builds a fresh view model on the fake web profile and keeps the page it made; connected
// records each host the sheet reports, and dismissed counts calls of the close callback.
class SignInTest : public ::testing::Test {
protected:
    void open(const std::string& start) {
        auto url = Url::parse(start);
        ASSERT_TRUE(url) << start;
        // The close callback only counts, so the sheet object lives on after closing and later
        // calls can be checked to do nothing.
        sheet = std::make_unique<PublisherSignInViewModel>(
            PublisherSignInViewModel::Dependencies{main, web, defaults}, *url,
            [this](const std::string& host) { connected.push_back(host); }, [this] { ++dismissed; });
        view = sheet->makeWebView();
        // The page is the last one the fake profile created, which is why makeWebView must be
        // called before pages() is read.
        page = web.pages().back();
    }

    // The page shows `url` and its navigation commits and finishes.
    void navigate(const std::string& url) {
        // Ids run 101, 102 and so on, distinct from the hand-picked ids 7 and 500 used below.
        const auto n = ++navigation;
        page->setURL(url);
        page->deliver(Kind::committed, n);
        page->deliver(Kind::finished, n);
        // Runs the queued work, including the start of a cookie check; an answer held back by
        // setCookieDelay still needs main.advance.
        main.runUntilIdle();
    }

    SignInFooter footer() const { return sheet->currentState().footer; }
    std::string title() const { return sheet->currentState().title; }

    ManualExecutor main;
    FakeWebProfile web{main};
    FakeUserDefaults defaults;
    std::vector<std::string> connected;
    int dismissed = 0;
    std::unique_ptr<PublisherSignInViewModel> sheet;
    std::unique_ptr<WebView> view;
    std::shared_ptr<FakeWebProfile::PageRecord> page;
    WebNavigationId navigation = 100;
};

TEST_F(SignInTest, DisplayHostNamesTheStartAddressAndTheViewLoadsItOnceWithTheSheetsRequest) {
    struct Case {
        const char* start;
        const char* displayHost;
    };
    const Case cases[] = {
        {"https://www.news.example/", "news.example"},
        {"https://NEWS.Example.org/front", "news.example.org"},
        {"https://www.www.example.net/", "www.example.net"},  // one "www." only
        {"mailto:someone@news.example", "this site"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        open(c.start);
        EXPECT_EQ(sheet->displayHost(), c.displayHost);
        EXPECT_EQ(sheet->coordinator().targetHost(), c.displayHost);
        EXPECT_EQ(title(), c.displayHost);
        EXPECT_EQ(footer(), SignInFooter::signInPrompt);
        EXPECT_EQ(signInPrompt(sheet->displayHost()), std::string("Sign in to your ") + c.displayHost +
                                                          " account above. Connect unlocks once Quon detects your "
                                                          "session.");
        EXPECT_EQ(signInConnectLabel(sheet->displayHost()), std::string("Connect ") + c.displayHost);
        ASSERT_TRUE(page->isView());
        // Exactly one load, of the start address unchanged, with a 60-second timeout and only the
        // fixed User-Agent header.
        ASSERT_EQ(page->loads().size(), 1u);
        const auto& request = page->loads()[0].request;
        EXPECT_EQ(request.url, Url::parse(c.start)->absoluteString());
        EXPECT_EQ(request.timeout, seconds(60));
        EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                       {"User-Agent",
                                        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                        "Chrome/102.0.0.0 Safari/537.36"}}));
    }
}

TEST_F(SignInTest, ConnectStoresTheStartHostReportsTheDisplayHostAndClosesOnce) {
    open("https://www.News.example/");
    // A finished navigation to another host changes only the title; the stored and reported host
    // remains the start host.
    navigate("https://login.accounts.example/signin?next=news");
    // Another host shows only in the title.
    EXPECT_EQ(title(), "login.accounts.example");
    EXPECT_EQ(footer(), SignInFooter::signInPromptWithConnectAnyway);

    sheet->connect();
    EXPECT_EQ(ConnectedPublishers::hosts(defaults), std::vector<std::string>{"news.example"});
    EXPECT_EQ(connected, std::vector<std::string>{"news.example"});
    EXPECT_EQ(dismissed, 1);
    // A second press while the sheet closes, or Done after it, does nothing more.
    sheet->connect();
    sheet->done();
    EXPECT_EQ(connected.size(), 1u);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(SignInTest, WithoutAHostConnectStoresNothingButStillReportsThisSiteAndCloses) {
    open("mailto:someone@news.example");
    // The check compares cookie domains with "this site" and never succeeds.
    web.setCookies({{"sessionid", kSession, "news.example", "/"}});
    navigate("mailto:someone@news.example");
    EXPECT_EQ(title(), "this site");
    EXPECT_EQ(footer(), SignInFooter::signInPromptWithConnectAnyway);
    sheet->connect();
    // Not even an empty list is written: the hosts key stays absent from the defaults.
    EXPECT_TRUE(ConnectedPublishers::hosts(defaults).empty());
    EXPECT_FALSE(defaults.object(ConnectedPublishers::kHostsKey));
    // The callback still gets the display text, and the sheet closes once.
    EXPECT_EQ(connected, std::vector<std::string>{"this site"});
    EXPECT_EQ(dismissed, 1);
}

TEST_F(SignInTest, DoneClosesAndStoresNothingEvenWhenSignedIn) {
    open("https://news.example/");
    web.setCookies({{"sessionid", kSession, "news.example", "/"}});
    navigate("https://news.example/");
    ASSERT_EQ(footer(), SignInFooter::signedIn);
    // Done closes without storing anything, even though the footer already shows signed in.
    sheet->done();
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(connected.empty());
    EXPECT_FALSE(defaults.object(ConnectedPublishers::kHostsKey));
    sheet->connect();  // the sheet is closing: too late
    EXPECT_TRUE(connected.empty());
}

TEST_F(SignInTest, FooterWaitsForAFinishedNavigationAndFollowsEachCheck) {
    open("https://news.example/");
    // Failures and commits alone never offer Connect anyway.
    page->deliver(Kind::provisionallyFailed, page->lastNavigation(), "net::ERR_NAME_NOT_RESOLVED");
    page->setURL("https://news.example/");
    page->deliver(Kind::committed, 7);
    page->deliver(Kind::failed, 7, "net::ERR_CONNECTION_RESET");
    main.runUntilIdle();
    EXPECT_EQ(footer(), SignInFooter::signInPrompt);
    EXPECT_EQ(web.cookieQueries(), 0u);

    // A finish without a qualifying cookie: the check has started before its answer comes.
    web.setCookieDelay(seconds(1));
    web.setCookies({{"sessionid", "short", "news.example", "/"}});
    navigate("https://news.example/");
    EXPECT_EQ(footer(), SignInFooter::signInPromptWithConnectAnyway);
    main.advance(seconds(1));
    EXPECT_EQ(footer(), SignInFooter::signInPromptWithConnectAnyway);

    // A session appears (the user signed in).
    web.setCookies({{"sessionid", kSession, "news.example", "/"}});
    navigate("https://news.example/account");
    // The delayed answer with a 20-character session turns the footer to signedIn.
    main.advance(seconds(1));
    EXPECT_EQ(footer(), SignInFooter::signedIn);

    // Signed out on the page: the next check reverts the footer.
    web.setCookies({});
    // With no cookies the next check takes the footer back from signedIn to Connect anyway.
    navigate("https://news.example/");
    main.advance(seconds(1));
    EXPECT_EQ(footer(), SignInFooter::signInPromptWithConnectAnyway);
    // Three finished navigations and three queries: each finish starts one check.
    EXPECT_EQ(web.cookieQueries(), 3u);
}

TEST_F(SignInTest, OfOverlappingChecksTheAnswerArrivingLastWins) {
    open("https://news.example/");
    // The first check answers late, with a session.
    web.setCookies({{"sessionid", kSession, "news.example", "/"}});
    web.setCookieDelay(seconds(2));
    // The first check is started first but answers later; the footer follows whichever answer
    // arrives last, not the check started last.
    navigate("https://news.example/login");
    // The second answers early, without one.
    web.setCookies({});
    web.setCookieDelay(seconds(1));
    navigate("https://news.example/");
    main.advance(seconds(1));
    // At 1 s the second answer, without a session, has arrived; at 2 s the first, with one,
    // overrides it.
    EXPECT_EQ(footer(), SignInFooter::signInPromptWithConnectAnyway);
    main.advance(seconds(1));
    EXPECT_EQ(footer(), SignInFooter::signedIn);

    // And the other way round.
    web.setCookies({});
    web.setCookieDelay(seconds(2));
    navigate("https://news.example/logout");
    web.setCookies({{"sessionid", kSession, "news.example", "/"}});
    web.setCookieDelay(seconds(1));
    navigate("https://news.example/");
    // Reversed: the 1 s answer signs in, then the 2 s answer without a session takes it back.
    main.advance(seconds(2));
    EXPECT_EQ(footer(), SignInFooter::signInPromptWithConnectAnyway);
}

// Each case isolates one rule, traced by its result: the value needs 16 characters (15 fails), a
// name such as theme does not count even at 64 characters, the cookie domain may be the host, its
// dot form, a www or other subdomain, or a parent of the host, a domain that merely ends the same
// way (othernews) fails, and the cookie's path does not matter.
TEST_F(SignInTest, CookieRulesDecideTheFooter) {
    struct Case {
        const char* what;
        const char* start;
        WebCookie cookie;
        bool signedIn;
    };
    const std::string fifteen(15, 'v');
    const std::string sixteen(16, 'v');
    const Case cases[] = {
        {"15 characters", "https://news.example/", {"sessionid", fifteen, "news.example", "/"}, false},
        {"16 characters", "https://news.example/", {"sessionid", sixteen, "news.example", "/"}, true},
        {"dot domain", "https://news.example/", {"auth_token", sixteen, ".news.example", "/"}, true},
        {"www domain", "https://news.example/", {"member", sixteen, "www.news.example", "/"}, true},
        {"subdomain", "https://news.example/", {"login", sixteen, "accounts.news.example", "/"}, true},
        {"parent domain", "https://reader.news.example/", {"sess", sixteen, ".news.example", "/"}, true},
        {"SID in capitals", "https://news.example/", {"SID", sixteen, "news.example", "/"}, true},
        {"name ending in -s", "https://news.example/", {"pref-s", sixteen, "news.example", "/"}, true},
        {"no marker", "https://news.example/", {"theme", std::string(64, 'v'), "news.example", "/"}, false},
        {"same ending, other domain", "https://news.example/", {"sessionid", sixteen, "othernews.example", "/"},
         false},
        {"path of its own", "https://news.example/", {"remember", sixteen, "news.example", "/account/"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        web.setCookies({c.cookie});
        // Cookies are set before open, so the first finished navigation already sees them.
        open(c.start);
        navigate(c.start);
        // A cookie that fails the rules still brings Connect anyway, because a navigation has
        // finished.
        EXPECT_EQ(footer(), c.signedIn ? SignInFooter::signedIn : SignInFooter::signInPromptWithConnectAnyway);
    }
}

TEST_F(SignInTest, AClosedSheetIgnoresLateEventsAndAnswers) {
    open("https://news.example/");
    web.setCookies({{"sessionid", kSession, "news.example", "/"}});
    web.setCookieDelay(seconds(1));
    navigate("https://news.example/");
    sheet.reset();  // the sheet closed with a check waiting, and its view lives on a moment
    page->setURL("https://news.example/after");
    // After the reset, a late finish starts no new check, and the delayed answer from before
    // reaches nobody.
    page->deliver(Kind::finished, 500);
    main.advance(seconds(2));
    // Only the check started before the reset was ever queried, and nothing was reported as
    // connected.
    EXPECT_EQ(web.cookieQueries(), 1u);
    EXPECT_TRUE(connected.empty());
}

}  // namespace
