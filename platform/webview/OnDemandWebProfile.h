#pragma once

// A web profile made when a page, a view or its cookies are first asked for,
// and let go once nothing has used it for a while. The engine behind a
// profile is heavy (its helper processes, its caches, its graphics), and a
// program that loads a page now and then need not hold it in between. Its
// website data stays on disk, so the next profile has the same cookies.

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/runtime/Executor.h"
#include "platform/webview/WebView.h"

namespace platform {

class OnDemandWebProfile final : public WebProfile {
public:
    struct Options {
        Executor& main;
        std::function<std::unique_ptr<WebProfile>()> make;
        // How long the profile stays once its last page, view and cookie read are done.
        Duration releaseAfter = seconds(30);
    };

    explicit OnDemandWebProfile(Options options);
    ~OnDemandWebProfile() override;
    OnDemandWebProfile(const OnDemandWebProfile&) = delete;
    OnDemandWebProfile& operator=(const OnDemandWebProfile&) = delete;

    using WebProfile::makePage;
    std::unique_ptr<WebPage> makePage(WebPageOptions options) override;
    std::unique_ptr<WebView> makeView() override;
    Task<std::vector<WebCookie>> allCookies() override;

    // Whether the profile is made now.
    bool isLoaded() const { return profile_ != nullptr; }

private:
    class Page;
    class View;
    struct Use;

    // The profile, made if needed, with one user more; a pending release is called off.
    WebProfile& acquire();
    // One user fewer; after the last, the release waits `releaseAfter`.
    void release();
    static Task<std::vector<WebCookie>> cookiesOf(OnDemandWebProfile* self);

    Options options_;
    std::unique_ptr<WebProfile> profile_;
    std::size_t users_ = 0;
    ScopedTimer pendingRelease_;
};

}  // namespace platform
