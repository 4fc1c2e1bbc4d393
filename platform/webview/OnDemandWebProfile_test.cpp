#include "platform/webview/OnDemandWebProfile.h"

#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"
#include "platform/webview/testing/FakeWebProfile.h"

using namespace platform;

namespace {

// The profile behind it is a scripted one; the test sees each one made and
// whether it still lives.
class OnDemandWebProfileTest : public ::testing::Test {
protected:
    std::unique_ptr<WebProfile> make() {
        auto made = std::make_unique<Made>(main, *this);
        made->scripted.setCookies({{"session", "s1", "news.example", "/"}});
        made->scripted.setCookieDelay(seconds(2));
        ++madeCount;
        return made;
    }

    // A scripted profile that says when it goes.
    struct Made : WebProfile {
        Made(Executor& e, OnDemandWebProfileTest& t) : scripted(e), test(t) {
            test.latest = &scripted;
            ++test.living;
        }
        ~Made() override { --test.living; }
        std::unique_ptr<WebPage> makePage(WebPageOptions options) override { return scripted.makePage(options); }
        std::unique_ptr<WebView> makeView() override { return scripted.makeView(); }
        Task<std::vector<WebCookie>> allCookies() override { return scripted.allCookies(); }
        FakeWebProfile scripted;
        OnDemandWebProfileTest& test;
    };

    ManualExecutor main;
    int madeCount = 0;
    int living = 0;
    FakeWebProfile* latest = nullptr;
    OnDemandWebProfile profile{{.main = main, .make = [this] { return make(); }, .releaseAfter = seconds(30)}};
};

TEST_F(OnDemandWebProfileTest, IsMadeForTheFirstPageAndLetGoThirtySecondsAfterTheLastOne) {
    main.advance(seconds(600));
    EXPECT_EQ(madeCount, 0) << "made before anything asked for it";
    EXPECT_FALSE(profile.isLoaded());

    auto first = profile.makePage();
    auto second = profile.makePage({.documentOnly = true});
    EXPECT_EQ(madeCount, 1);
    ASSERT_EQ(latest->pages().size(), 2u);
    // A page is the made profile's own page, made with the options asked for.
    EXPECT_FALSE(latest->pages()[0]->options().documentOnly);
    EXPECT_TRUE(latest->pages()[1]->options().documentOnly);
    const auto navigation = second->loadHTML("<p>hi</p>", "https://a.example/");
    EXPECT_EQ(latest->pages()[1]->lastNavigation(), navigation);
    EXPECT_EQ(second->id(), latest->pages()[1]->id());
    EXPECT_EQ(second->url(), "https://a.example/");

    first.reset();
    main.advance(seconds(60));
    EXPECT_EQ(living, 1) << "let go while a page still uses it";
    second.reset();
    EXPECT_TRUE(latest->pages()[1]->alive() == false) << "the page goes with its wrapper";
    main.advance(seconds(29));
    EXPECT_EQ(living, 1) << "let go before its wait";
    // A page made within the wait keeps the same profile.
    auto third = profile.makePage();
    third.reset();
    main.advance(seconds(29));
    EXPECT_EQ(madeCount, 1);
    EXPECT_EQ(living, 1) << "the new page's end starts the wait again";
    main.advance(seconds(1));
    EXPECT_EQ(living, 0);
    EXPECT_FALSE(profile.isLoaded());

    // The next use makes a new one.
    auto view = profile.makeView();
    EXPECT_EQ(madeCount, 2);
    ASSERT_EQ(latest->pages().size(), 1u);
    EXPECT_TRUE(latest->pages()[0]->isView());
    view->load({.url = "https://b.example/"});
    EXPECT_EQ(latest->pages()[0]->loads().size(), 1u);
    main.advance(seconds(60));
    EXPECT_EQ(living, 1) << "let go under an open view";
    view.reset();
    main.advance(seconds(30));
    EXPECT_EQ(living, 0);
}

// Pages, views and cookie reads in use together share the one profile made for the first.
TEST_F(OnDemandWebProfileTest, IsMadeOnceForAPageAViewAndACookieReadAtOnce) {
    auto page = profile.makePage({.documentOnly = true});
    auto view = profile.makeView();
    auto read = spawn(main, profile.allCookies());
    main.runUntilIdle();
    EXPECT_EQ(madeCount, 1);
    ASSERT_EQ(latest->pages().size(), 2u);
    EXPECT_TRUE(latest->pages()[0]->options().documentOnly);
    EXPECT_TRUE(latest->pages()[1]->isView());
    EXPECT_EQ(latest->cookieQueries(), 1u);
    main.advance(seconds(2));
    ASSERT_TRUE(read.done());
    EXPECT_EQ(madeCount, 1);
}

TEST_F(OnDemandWebProfileTest, AReadOfTheCookiesHoldsItUntilItAnswers) {
    auto read = spawn(main, profile.allCookies());
    main.runUntilIdle();
    EXPECT_EQ(madeCount, 1);
    main.advance(seconds(1));
    EXPECT_FALSE(read.done());
    EXPECT_EQ(living, 1);
    main.advance(seconds(1));
    ASSERT_TRUE(read.done());
    ASSERT_EQ(read.value().size(), 1u);
    EXPECT_EQ(read.value()[0].name, "session");
    main.advance(seconds(29));
    EXPECT_EQ(living, 1);
    main.advance(seconds(1));
    EXPECT_EQ(living, 0) << "kept after its last read answered";

    // A read that is called off lets go of it too.
    {
        auto dropped = spawn(main, profile.allCookies());
        main.runUntilIdle();
        EXPECT_EQ(living, 1);
        dropped.cancel();
        main.advanceUntilIdle();
    }
    main.advance(seconds(31));
    EXPECT_EQ(living, 0);
}

TEST_F(OnDemandWebProfileTest, ItsEndBeforeTheWaitIsOver) {
    auto page = profile.makePage();
    page.reset();
    {
        OnDemandWebProfile other{{.main = main, .make = [this] { return make(); }}};
        other.makePage().reset();
        EXPECT_EQ(living, 2);
    }
    EXPECT_EQ(living, 1);
    main.advance(seconds(30));  // the ended one's wait does nothing
    EXPECT_EQ(living, 0);
}

}  // namespace
