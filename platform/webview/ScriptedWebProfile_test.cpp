/*
 * Tests FakeWebProfile, a WebProfile double that runs on a ManualExecutor. Each test makes pages
 * or views and has the fake play navigation events, script answers or cookie answers. It then
 * checks what the observers received and what the fake recorded. Virtual time moves only on
 * advance or runUntilIdle, so each expectation holds at an exact moment.
 */
#include "platform/webview/testing/FakeWebProfile.h"

#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"

using namespace platform;
using Kind = WebNavigationEventKind;

namespace {

// Keeps every event its observer receives, in arrival order. The observer captures this, so an
// Events must stay in place while a page can still deliver to it.
struct Events {
    std::vector<WebNavigationEvent> seen;
    WebNavigationObserver observer() {
        return [this](const WebNavigationEvent& e) { seen.push_back(e); };
    }
    // Reduces events to (kind, navigation) pairs, so comparisons ignore the page and error fields.
    std::vector<std::pair<Kind, WebNavigationId>> kinds() const {
        std::vector<std::pair<Kind, WebNavigationId>> out;
        for (const auto& e : seen) out.emplace_back(e.kind, e.navigation);
        return out;
    }
};

TEST(FakeWebProfile, RecordsLoadsAndPlaysThePlanToEachPageOnItsOwn) {
    ManualExecutor ex;
    FakeWebProfile profile(ex);
    // The plan's delays count from the load: committed at 10 ms and finished at 30 ms. The test
    // sees finished after advancing 10 + 20, not 10 + 30.
    profile.setNavigationPlan({{Kind::committed, milliseconds(10), {}}, {Kind::finished, milliseconds(30), {}}});
    auto a = profile.makePage();
    auto b = profile.makePage();
    Events ea, eb;
    a->setNavigationObserver(ea.observer());
    b->setNavigationObserver(eb.observer());

    const auto na = a->load({.url = "https://a.example/x", .headers = {{"User-Agent", "UA"}}, .timeout = seconds(60)});
    // loadHTML follows the same plan, on its own timers for page b.
    const auto nb = b->loadHTML("<p>hi</p>", "https://b.example/page");
    ex.advance(milliseconds(10));
    EXPECT_EQ(ea.kinds(), (std::vector<std::pair<Kind, WebNavigationId>>{{Kind::committed, na}}));
    ex.advance(milliseconds(20));
    EXPECT_EQ(ea.kinds(), (std::vector<std::pair<Kind, WebNavigationId>>{{Kind::committed, na}, {Kind::finished, na}}));
    EXPECT_EQ(eb.kinds(), (std::vector<std::pair<Kind, WebNavigationId>>{{Kind::committed, nb}, {Kind::finished, nb}}));
    // Each observer sees only its own page's events.
    for (const auto& e : ea.seen) EXPECT_EQ(e.page, a->id());
    for (const auto& e : eb.seen) EXPECT_EQ(e.page, b->id());

    // pages() lists the records in creation order, so index 0 is a and index 1 is b.
    const auto& pages = profile.pages();
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0]->loads().size(), 1u);
    const auto& load = pages[0]->loads()[0];
    EXPECT_FALSE(load.isHTML);
    EXPECT_EQ(load.navigation, na);
    EXPECT_EQ(load.request.url, "https://a.example/x");
    EXPECT_EQ(load.request.headers, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "UA"}}));
    EXPECT_EQ(load.request.timeout, seconds(60));
    ASSERT_EQ(pages[1]->loads().size(), 1u);
    EXPECT_TRUE(pages[1]->loads()[0].isHTML);
    EXPECT_EQ(pages[1]->loads()[0].html, "<p>hi</p>");
    EXPECT_EQ(pages[1]->loads()[0].baseURL, "https://b.example/page");
    // The URL of an HTML load is its base URL.
    EXPECT_EQ(b->url(), "https://b.example/page");
}

TEST(FakeWebProfile, DeliversWhateverTheTestSendsAndNothingOnceThePageIsGone) {
    ManualExecutor ex;
    FakeWebProfile profile(ex);
    auto page = profile.makePage();
    Events events;
    page->setNavigationObserver(events.observer());
    const auto first = page->load({.url = "https://x.example/"});
    const auto second = page->load({.url = "https://x.example/2"});
    auto record = profile.pages()[0];
    // Out of order, repeated, and late for a navigation that was replaced.
    record->deliver(Kind::finished, second);
    record->deliver(Kind::finished, second);
    record->deliverAfter(milliseconds(5), Kind::provisionallyFailed, first, "late");
    ex.advance(milliseconds(5));
    ASSERT_EQ(events.seen.size(), 3u);
    EXPECT_EQ(events.seen[2].navigation, first);
    EXPECT_EQ(events.seen[2].errorDescription, "late");

    // A delivery queued before the page goes is dropped, and so is a direct one afterwards. The
    // record outlives the page and reports it as no longer alive.
    record->deliverAfter(milliseconds(5), Kind::finished, second);
    page.reset();
    ex.advance(milliseconds(5));
    record->deliver(Kind::finished, second);
    EXPECT_EQ(events.seen.size(), 3u);
    EXPECT_FALSE(record->alive());
}

TEST(FakeWebProfile, AnswersScriptsAsScriptedAndCancelsThemWhenThePageGoesFirst) {
    ManualExecutor ex;
    FakeWebProfile profile(ex);
    // Scripts are matched by their exact text. "'x'" answers after 20 ms and "throw 1" fails at
    // once.
    profile.answer("'x'", {WebScriptValue::string("x"), milliseconds(20)});
    profile.answer("throw 1", {fail(toError(WebViewError::scriptFailed, "boom")), {}});
    auto page = profile.makePage();

    auto slow = spawn(ex, page->evaluateJavaScript("'x'"));
    auto failing = spawn(ex, page->evaluateJavaScript("throw 1"));
    // A script with no scripted answer finishes at once with an error.
    auto unscripted = spawn(ex, page->evaluateJavaScript("1 + 1"));
    ex.runUntilIdle();
    EXPECT_FALSE(slow.done());
    ASSERT_TRUE(failing.done());
    EXPECT_EQ(failing.value().error().description, "boom");
    ASSERT_TRUE(unscripted.done());
    EXPECT_FALSE(unscripted.value());
    ex.advance(milliseconds(20));
    ASSERT_TRUE(slow.done());
    EXPECT_EQ(slow.value(), WebScriptValue::string("x"));

    auto abandoned = spawn(ex, page->evaluateJavaScript("'x'"));
    ex.runUntilIdle();
    // Destroying the page cancels the evaluation it still owes.
    page.reset();
    ex.runUntilIdle();
    ASSERT_TRUE(abandoned.done());
    EXPECT_TRUE(abandoned.value().error().isCancellation());
    // Every evaluated script is recorded in order, including the unanswered and abandoned ones.
    EXPECT_EQ(profile.pages()[0]->scripts(), (std::vector<std::string>{"'x'", "throw 1", "1 + 1", "'x'"}));
}

TEST(FakeWebProfile, ViewsRecordTheirHistoryRequestsAndCookiesAreAnsweredAsSet) {
    ManualExecutor ex;
    FakeWebProfile profile(ex);
    const std::vector<WebCookie> cookies{{"sessionid", "abcdefghij0123456789", ".news.example", "/"}};
    profile.setCookies(cookies);
    auto view = profile.makeView();
    // The fake view has no widget.
    EXPECT_EQ(view->widget(), nullptr);
    view->load({.url = "https://news.example/"});
    // Back becomes possible only after a second load.
    EXPECT_FALSE(view->canGoBack());
    view->load({.url = "https://news.example/login"});
    ASSERT_TRUE(view->canGoBack());
    view->goBack();
    // goBack is only counted.
    EXPECT_EQ(profile.pages()[0]->backRequests(), 1);
    EXPECT_TRUE(profile.pages()[0]->isView());

    auto answer = spawn(ex, profile.allCookies());
    ex.runUntilIdle();
    ASSERT_TRUE(answer.done());
    EXPECT_EQ(answer.value(), cookies);
    EXPECT_EQ(profile.cookieQueries(), 1u);

    // Delayed queries answer with what was set when they were asked, each after its own delay.
    profile.setCookieDelay(seconds(2));
    // Each query takes the cookies and delay in force when it is made. slow keeps the original set
    // for 2 s, and fast gets the empty set after 1 s, so fast finishes first.
    auto slow = spawn(ex, profile.allCookies());
    profile.setCookies({});
    profile.setCookieDelay(seconds(1));
    auto fast = spawn(ex, profile.allCookies());
    ex.advance(seconds(1));
    ASSERT_TRUE(fast.done());
    EXPECT_TRUE(fast.value().empty());
    EXPECT_FALSE(slow.done());
    ex.advance(seconds(1));
    ASSERT_TRUE(slow.done());
    EXPECT_EQ(slow.value(), cookies);
}

}  // namespace
