/*
 * Runs one share from start to end. extractSharedURL walks the host's input items and asks each
 * attachment for its content in a fixed order of types, accepting only http or https links.
 * enqueue turns the link it finds into a pendingRender QueueItem record and saves that record to
 * the cloud database. runShare chains the two on the main executor and hands the outcome to the
 * view model and the window's announcer. viewDidLoad wires the view model's completion to
 * completeRequest through a weak pointer, then starts runShare, which holds a strong pointer to
 * the controller until it ends.
 */
#include "MacShareExtension/ShareViewController.h"

#include <fmt/format.h>

#include "Parlowen/model/WebLink.h"
#include "platform/text/Unicode.h"

namespace parlowen {
namespace {

// Order matters: each attachment is asked for these types in this order, so a URL type is loaded
// before any text type even when the attachment registered the text first.
constexpr const char* kPreferredTypes[] = {kTypeURL,  kTypeFileURL,     kTypeWebArchive,
                                           kTypeHTML, kTypePlainText,   kTypeText};

// Exactly the application's own test: a scheme that only begins with "http"
// ("httpx:", "http-evil:") would be queued and later handed to the desktop's
// URL opener.
bool passesSchemeTest(const platform::Url& url) { return isWebLink(url); }

// Chains the description, domain, code and case name of each error, following underlying errors
// recursively; e.g. "load failed (domain share, code 1, loadFailed)", followed by ": " and the
// next error for each underlying one.
std::string fullDescription(const platform::Error& error) {
    std::string text = fmt::format("{} (domain {}, code {}, {})", error.description, error.domain, error.code,
                                   error.caseName);
    if (error.underlying) text += ": " + fullDescription(*error.underlying);
    return text;
}

}  // namespace

std::optional<platform::Url> sharedLinkFromText(std::string_view text) {
    auto url = platform::Url::parse(platform::text::trim(text));
    if (url && passesSchemeTest(*url)) return url;
    return std::nullopt;
}

// A function-local static, built on first use and shared by every controller.
const platform::Logger& ShareViewController::logger() {
    static const platform::Logger log("com.kelvatrum.Parlowen.MacShareExtension", "share-vc");
    return log;
}

// The view model gets the same main executor that the share task runs on.
ShareViewController::ShareViewController(Dependencies deps)
    : deps_(deps), viewModel_(std::make_shared<MacShareViewModel>(deps.main)) {}

// The constructor is private, so this is the way to make a controller; it must be owned by a
// shared_ptr because viewDidLoad calls shared_from_this and weak_from_this.
std::shared_ptr<ShareViewController> ShareViewController::create(Dependencies deps) {
    return std::shared_ptr<ShareViewController>(new ShareViewController(deps));
}

void ShareViewController::viewDidLoad() {
    std::weak_ptr<ShareViewController> weak = weak_from_this();
    // The pointer is weak, so the completion does not keep the controller alive, and it does
    // nothing once the last owner has let the controller go.
    viewModel_->onComplete = [weak] {
        auto self = weak.lock();
        if (self && self->deps_.context) self->deps_.context->completeRequest();
    };
    // runShare is given a strong pointer, so the controller lives at least until the share task
    // ends; the handle is kept only for shareTask.
    shareTask_ = platform::spawn(deps_.main, runShare(shared_from_this()));
}

platform::Task<void> ShareViewController::runShare(std::shared_ptr<ShareViewController> self) {
    const auto url = co_await self->extractSharedURL();
    // When no URL is found, the failure text is kNoURLMessage, followed by a space and the problem
    // when some input item carries one.
    if (!url) {
        // Why a file gave nothing, when it could not be read, so the user is not left guessing.
        std::string message = kNoURLMessage;
        if (auto problem = self->inputProblem()) message += " " + *problem;
        // finish shows the outcome and, as the view model tests show, calls onComplete after 1200
        // ms on success or 2500 ms on failure.
        self->viewModel_->finish(MacShareViewModel::State::failure(message));
        self->announce(message);
        co_return;
    }
    const auto saved = co_await self->enqueue(*url);
    if (saved) {
        self->viewModel_->finish(MacShareViewModel::State::success());
        self->announce(kAddedAnnouncement);
        co_return;
    }
    // Only the save error's description is shown in the panel; the announcement puts
    // kFailureAnnouncementPrefix before it.
    const std::string description = saved.error().description;
    logger().error("queue failed: {}", description);
    self->viewModel_->finish(MacShareViewModel::State::failure(description));
    self->announce(kFailureAnnouncementPrefix + description);
}

// Reads the input items from the context again rather than keeping them, and returns the first
// problem in item order; it returns nothing when there is no context or the items are not
// extension items.
std::optional<std::string> ShareViewController::inputProblem() const {
    if (!deps_.context) return std::nullopt;
    const auto items = deps_.context->inputItems();
    if (!items) return std::nullopt;
    for (const auto& item : *items)
        if (item.problem) return item.problem;
    return std::nullopt;
}

platform::Task<std::optional<platform::Url>> ShareViewController::extractSharedURL() {
    std::optional<std::vector<ShareExtensionItem>> items;
    if (deps_.context) items = deps_.context->inputItems();
    // A null context and input items that are not extension items both end here, with the same
    // error line.
    if (!items) {
        logger().error("inputItems cast to [NSExtensionItem] failed");
        co_return std::nullopt;
    }

    // A diagnostic pass: one info line per item lists the registered types of every attachment,
    // joined by ", ", and logs the attributed text through priv, which the tests show as
    // <private>, even when the text is missing.
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& item = (*items)[i];
        std::string types;
        for (const auto& attachment : item.attachments)
            for (const auto& type : attachment->registeredTypeIdentifiers()) {
                if (!types.empty()) types += ", ";
                types += type;
            }
        logger().info("item {} attachments=[{}] attributedContentText={}", i, types,
                      platform::priv(item.attributedContentText.value_or("<nil>")));
    }

    // The search pass tries, within one item, every attachment with each preferred type it
    // conforms to, then the item's attributed text. The first accepted link ends the search, so a
    // later item is reached only when every earlier item gave nothing.
    for (const auto& item : *items) {
        for (const auto& attachment : item.attachments)
            for (const char* type : kPreferredTypes) {
                if (!attachment->hasItemConformingTo(type)) continue;
                // A load that fails or is refused falls through to the next type; e.g. a file URL
                // offered next to plain text yields the text's link.
                if (auto url = co_await loadURL(attachment, type)) co_return url;
            }
        if (item.attributedContentText) {
            if (auto url = sharedLinkFromText(*item.attributedContentText)) {
                logger().info("recovered URL from attributedContentText: {}", platform::priv(url->absoluteString()));
                co_return url;
            }
        }
    }
    co_return std::nullopt;
}

platform::Task<std::optional<platform::Url>> ShareViewController::loadURL(std::shared_ptr<ShareItemProvider> provider,
                                                                          std::string typeIdentifier) {
    // A load error gives nothing rather than an error, so the caller moves on to the next type.
    const auto loaded = co_await provider->loadItem(std::move(typeIdentifier));
    if (!loaded) co_return std::nullopt;
    // A delivered URL whose scheme fails the test is refused outright and is not tried again as
    // text.
    if (const auto* url = std::get_if<platform::Url>(&*loaded)) {
        if (passesSchemeTest(*url)) co_return *url;
        co_return std::nullopt;
    }
    if (const auto* text = std::get_if<std::string>(&*loaded)) co_return sharedLinkFromText(*text);
    // Bytes are read as text only when they are valid UTF-8, then pass through the same trim and
    // scheme test, so a web archive holding only a link between blanks gives that link.
    if (const auto* bytes = std::get_if<platform::Bytes>(&*loaded)) {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!platform::text::isValidUtf8(text)) co_return std::nullopt;
        co_return sharedLinkFromText(text);
    }
    co_return std::nullopt;
}

QueueItem ShareViewController::makeItem(const platform::Url& url) const {
    QueueItem item;
    item.id = platform::Uuid::random();
    item.title = url.host() && !url.host()->empty() ? *url.host() : kUntitledLink;
    item.sourceURL = url;
    item.durationSec = 0;
    item.state = QueueItem::State::pendingRender;
    item.createdAt = deps_.clock.now();
    item.playedThru = 0;
    return item;
}

platform::Task<platform::Status> ShareViewController::enqueue(platform::Url url) {
    const QueueItem item = makeItem(url);
    // The record goes to the default zone, and its name is read before the record is moved, so the
    // per-record failure line can name it.
    const auto record = item.makeRecord(platform::CloudZoneID::defaultZone());
    const std::string recordName = record.recordID().recordName;
    std::vector<platform::CloudRecord> records;
    records.push_back(record);
    auto results = co_await deps_.database.saveRecords(std::move(records));
    // Failure comes at two levels: the whole save call failing, which returns at once with no log
    // line here, and a single record failing, which is logged with the full error chain before it
    // returns.
    if (!results) co_return std::unexpected(results.error());
    for (const auto& result : *results) {
        if (!result.result) {
            logger().error("CloudKit save failed for {}: {}", recordName, fullDescription(result.result.error()));
            co_return std::unexpected(result.result.error());
        }
    }
    logger().info("queued pendingRender item {} for {}", item.id.uuidString(), platform::priv(url.absoluteString()));
    co_return platform::Status{};
}

// Without a window announcer nothing is spoken; the panel still shows the outcome through the view
// model.
void ShareViewController::announce(const std::string& text) {
    if (windowAnnouncer_) windowAnnouncer_->announce(text, platform::ui::AnnouncementPriority::high);
}

}  // namespace parlowen
