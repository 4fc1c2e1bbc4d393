/*
 * Implements a web profile for tests whose pages and views load nothing and instead write what
 * they were asked into PageRecord objects that the profile keeps in pages_, so a test can read
 * them after the page is destroyed. Each load or history step takes a navigation id from one
 * counter shared by all pages and schedules the profile's planned events for it on the executor.
 * Script answers and delayed cookie answers also arrive only through the executor or a sleep. The
 * page destructor marks its record dead, and posted work holds only weak pointers.
 */
#include "platform/webview/testing/FakeWebProfile.h"

#include <utility>

#include "platform/webview/WebScripts.h"

namespace platform {

void FakeWebProfile::PageRecord::deliver(WebNavigationEventKind kind, WebNavigationId navigation,
                                             std::string errorDescription, std::optional<int> httpStatus) {
    // Events sent after the page's destructor has run, or before any observer is set, are dropped
    // rather than queued.
    if (!alive_ || !observer_) return;
    // A copy: the observer may replace itself or destroy the page.
    auto observer = observer_;
    observer(WebNavigationEvent{kind, id_, navigation, std::move(errorDescription), httpStatus});
}

void FakeWebProfile::PageRecord::deliverAfter(Duration delay, WebNavigationEventKind kind,
                                                  WebNavigationId navigation, std::string errorDescription,
                                                  std::optional<int> httpStatus) {
    // The weak pointer expires only once the profile itself has released the record; a record
    // whose page is gone still locks, and deliver then drops the event through alive_.
    executor_->postAfter(delay, [weak = self_, kind, navigation, text = std::move(errorDescription),
                                 httpStatus]() mutable {
        if (auto record = weak.lock()) record->deliver(kind, navigation, std::move(text), httpStatus);
    });
}

// What pages and views share: a record of what they were asked.
template <class Base>
class Recorded : public Base {
public:
    Recorded(FakeWebProfile& profile, std::shared_ptr<FakeWebProfile::PageRecord> record)
        : profile_(profile), record_(std::move(record)) {}
    // The record stays in the profile's pages_ after this, so the observer is released here rather
    // than living as long as the profile does.
    ~Recorded() override {
        record_->alive_ = false;
        record_->observer_ = {};
    }

    WebPageId id() const override { return record_->id(); }
    void setNavigationObserver(WebNavigationObserver observer) override { record_->observer_ = std::move(observer); }
    // recordRequest starts the navigation, which schedules the planned events, before it appends a
    // Load with isHTML false.
    WebNavigationId load(WebRequest request) override { return profile_.recordRequest(record_, std::move(request)); }
    std::optional<std::string> url() const override { return record_->url_; }

protected:
    FakeWebProfile& profile_;
    std::shared_ptr<FakeWebProfile::PageRecord> record_;
};

class FakeWebProfile::Page final : public Recorded<WebPage> {
public:
    using Recorded::Recorded;
    // The body runs before alive_ is destroyed, and alive_ is destroyed before pending_, so an
    // answer that is already posted finds the weak pointer expired and touches neither.
    ~Page() override { pending_.cancelAll(); }

    WebNavigationId loadHTML(std::string html, std::string baseURL) override {
        const auto navigation = profile_.startNavigation(record_);
        // The base URL becomes what url() reports, the way a request's URL does in recordRequest.
        record_->url_ = baseURL;
        record_->loads_.push_back(Load{navigation, true, {}, std::move(html), std::move(baseURL)});
        return navigation;
    }

    Task<Result<WebScriptValue>> evaluateJavaScript(std::string script) override {
        // The script is recorded even when its answer is the failing default.
        record_->scripts_.push_back(script);
        auto answer = profile_.answerFor(script);
        auto [id, slot] = pending_.open();
        // The answer arrives through the executor, as the engine's would, unless the page goes first.
        profile_.executor_.postAfter(answer.delay, [this, alive = std::weak_ptr<bool>(alive_), id = id,
                                                    result = std::move(answer.result)]() mutable {
            if (alive.lock()) pending_.resolve(id, std::move(result));
        });
        return webscripts::awaitAnswer(slot);
    }

private:
    webscripts::PendingAnswers pending_;
    // Only its lifetime matters: the bool is never read, and the weak pointers copied from it show
    // whether the page still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FakeWebProfile::View final : public Recorded<WebView> {
public:
    using Recorded::Recorded;

    // Two recorded loads are enough. goBack neither removes a load nor changes the URL, so this
    // stays true however often it is called.
    bool canGoBack() const override { return record_->loads_.size() > 1; }
    bool canGoForward() const override { return false; }
    void goBack() override {
        ++record_->back_;
        // Going back or forward only counts the request and starts a navigation, so the planned
        // events arrive as for a load.
        profile_.startNavigation(record_);
    }
    void goForward() override {
        ++record_->forward_;
        profile_.startNavigation(record_);
    }
    QWidget* widget() override { return nullptr; }
};

// Until setDefaultAnswer is called, any script without its own answer fails at once with
// scriptFailed.
FakeWebProfile::FakeWebProfile(Executor& executor)
    : executor_(executor), defaultAnswer_{fail(toError(WebViewError::scriptFailed, "no scripted answer")), {}} {}

FakeWebProfile::~FakeWebProfile() = default;

void FakeWebProfile::answer(std::string script, ScriptAnswer answer) {
    // The same script text given again replaces the earlier answer instead of adding a second one.
    answers_.insert_or_assign(std::move(script), std::move(answer));
}
void FakeWebProfile::setDefaultAnswer(ScriptAnswer answer) { defaultAnswer_ = std::move(answer); }
void FakeWebProfile::setNavigationPlan(std::vector<PlannedEvent> plan) { plan_ = std::move(plan); }
void FakeWebProfile::setCookies(std::vector<WebCookie> cookies) { cookies_ = std::move(cookies); }

// Returns a copy, so the caller can move the result into its posted callback and the stored answer
// stays usable for the next identical script.
FakeWebProfile::ScriptAnswer FakeWebProfile::answerFor(const std::string& script) const {
    auto it = answers_.find(script);
    return it != answers_.end() ? it->second : defaultAnswer_;
}

WebNavigationId FakeWebProfile::startNavigation(const std::shared_ptr<PageRecord>& record) {
    // The counter starts at 1 and is shared by every page and view. A first load on one page gets
    // 1 and a following load on another page gets 2, and lastNavigation() is 0 only before any.
    const auto navigation = nextNavigation_++;
    record->last_ = navigation;
    // Each planned event is scheduled relative to now. For example, the plan {started after 0,
    // finished after 5ms} gives this navigation both events, and the second one arrives 5ms of
    // executor time later.
    for (const auto& planned : plan_)
        record->deliverAfter(planned.delay, planned.kind, navigation, planned.errorDescription, planned.httpStatus);
    return navigation;
}

WebNavigationId FakeWebProfile::recordRequest(const std::shared_ptr<PageRecord>& record, WebRequest request) {
    const auto navigation = startNavigation(record);
    record->url_ = request.url;
    record->loads_.push_back(Load{navigation, false, std::move(request), {}, {}});
    return navigation;
}

std::shared_ptr<FakeWebProfile::PageRecord> FakeWebProfile::newRecord(bool isView) {
    auto record = std::make_shared<PageRecord>();
    // Ids are 1-based positions in pages_, which only grows, so the third page or view made gets
    // id 3 and no id is reused.
    record->id_ = pages_.size() + 1;
    record->isView_ = isView;
    record->executor_ = &executor_;
    // deliverAfter needs this weak reference to itself to capture without keeping the record
    // alive.
    record->self_ = record;
    pages_.push_back(record);
    return record;
}

std::unique_ptr<WebPage> FakeWebProfile::makePage(WebPageOptions options) {
    auto record = newRecord(false);
    record->options_ = options;
    return std::make_unique<Page>(*this, std::move(record));
}

std::unique_ptr<WebView> FakeWebProfile::makeView() { return std::make_unique<View>(*this, newRecord(true)); }

namespace {
// `cookies` is taken by value, so a query returns the list as it was when asked, even if
// setCookies runs during the sleep.
Task<std::vector<WebCookie>> cookiesAfter(Duration delay, std::vector<WebCookie> cookies) {
    (void)co_await sleepFor(delay);
    co_return cookies;
}
}  // namespace

Task<std::vector<WebCookie>> FakeWebProfile::allCookies() {
    // Every query counts, immediate or delayed.
    ++cookieQueries_;
    if (cookieDelay_ > Duration::zero()) return cookiesAfter(cookieDelay_, cookies_);
    return webscripts::readyCookies(cookies_);
}

}  // namespace platform
