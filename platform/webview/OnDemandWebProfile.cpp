#include "platform/webview/OnDemandWebProfile.h"

#include <chrono>
#include <utility>

#include "platform/log/Log.h"

namespace platform {

namespace {

const Logger& log() {
    static const Logger logger("com.kelvatrum.Parlowen", "webview");
    return logger;
}

}  // namespace

// One user of the profile, for as long as it lives.
struct OnDemandWebProfile::Use {
    explicit Use(OnDemandWebProfile& o) : owner(o), profile(o.acquire()) {}
    ~Use() { owner.release(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    OnDemandWebProfile& owner;
    WebProfile& profile;
};

class OnDemandWebProfile::Page final : public WebPage {
public:
    Page(OnDemandWebProfile& owner, WebPageOptions options) : use_(owner), page_(use_.profile.makePage(options)) {}

    WebPageId id() const override { return page_->id(); }
    void setNavigationObserver(WebNavigationObserver observer) override {
        page_->setNavigationObserver(std::move(observer));
    }
    WebNavigationId load(WebRequest request) override { return page_->load(std::move(request)); }
    std::optional<std::string> url() const override { return page_->url(); }
    WebNavigationId loadHTML(std::string html, std::string baseURL) override {
        return page_->loadHTML(std::move(html), std::move(baseURL));
    }
    Task<Result<WebScriptValue>> evaluateJavaScript(std::string script) override {
        return page_->evaluateJavaScript(std::move(script));
    }

private:
    Use use_;  // declared first: the page goes before the profile may
    std::unique_ptr<WebPage> page_;
};

class OnDemandWebProfile::View final : public WebView {
public:
    explicit View(OnDemandWebProfile& owner) : use_(owner), view_(use_.profile.makeView()) {}

    WebPageId id() const override { return view_->id(); }
    void setNavigationObserver(WebNavigationObserver observer) override {
        view_->setNavigationObserver(std::move(observer));
    }
    WebNavigationId load(WebRequest request) override { return view_->load(std::move(request)); }
    std::optional<std::string> url() const override { return view_->url(); }
    bool canGoBack() const override { return view_->canGoBack(); }
    bool canGoForward() const override { return view_->canGoForward(); }
    void goBack() override { view_->goBack(); }
    void goForward() override { view_->goForward(); }
    QWidget* widget() override { return view_->widget(); }

private:
    Use use_;
    std::unique_ptr<WebView> view_;
};

OnDemandWebProfile::OnDemandWebProfile(Options options) : options_(std::move(options)) {}

OnDemandWebProfile::~OnDemandWebProfile() { pendingRelease_.cancel(); }

WebProfile& OnDemandWebProfile::acquire() {
    PARLOWEN_ASSERT_ON(options_.main);
    pendingRelease_.cancel();
    if (!profile_) {
        profile_ = options_.make();
        log().info("web profile made");
    }
    ++users_;
    return *profile_;
}

void OnDemandWebProfile::release() {
    if (users_ == 0 || --users_ > 0) return;
    pendingRelease_ = options_.main.postAfter(options_.releaseAfter, [this] {
        if (users_ > 0 || !profile_) return;
        profile_.reset();
        log().info("web profile let go after {} s unused",
                   std::chrono::duration_cast<std::chrono::seconds>(options_.releaseAfter).count());
    });
}

std::unique_ptr<WebPage> OnDemandWebProfile::makePage(WebPageOptions options) {
    return std::make_unique<Page>(*this, options);
}

std::unique_ptr<WebView> OnDemandWebProfile::makeView() { return std::make_unique<View>(*this); }

Task<std::vector<WebCookie>> OnDemandWebProfile::allCookies() { return cookiesOf(this); }

Task<std::vector<WebCookie>> OnDemandWebProfile::cookiesOf(OnDemandWebProfile* self) {
    Use use(*self);
    co_return co_await use.profile.allCookies();
}

}  // namespace platform
