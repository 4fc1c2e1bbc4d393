/*
 * Posts user notifications through the notification center, but only after a permission check
 * whose answer is cached in authGranted_ for the rest of the object's life. notifyPodcastReady and
 * notify each build a NotificationRequest and pass it to notifyImpl. notifyImpl awaits
 * ensureAuthorized, adds the request, and logs either outcome, so callers never see an error.
 * ensureAuthorizedImpl reads the cache, then the center's status, and asks the user only when the
 * status is notDetermined or ephemeral. Every path that finishes after reading the status stores
 * an answer, so the status is queried at most once per instance.
 */
#include "Parlowen/services/MacUserNotifier.h"

namespace parlowen {

using platform::NotificationAuthorizationStatus;

// The identifier depends only on the item, so a later post for the same item carries the same
// identifier and replaces the earlier notification.
std::string MacUserNotifier::podcastReadyIdentifier(const platform::Uuid& itemID) {
    return "podcast-ready-" + itemID.uuidString();
}

// Forwards to a static coroutine that gets this as an explicit pointer. The object must outlive
// the returned task, because the coroutine reads and writes members through self after suspending.
platform::Task<bool> MacUserNotifier::ensureAuthorized() { return ensureAuthorizedImpl(this); }

platform::Task<bool> MacUserNotifier::ensureAuthorizedImpl(MacUserNotifier* self) {
    // A cached answer, whether true or false, returns without touching the center. This is why two
    // posts cost only one status query.
    if (self->authGranted_) co_return *self->authGranted_;
    const auto status = co_await self->center_.authorizationStatus();
    switch (status) {
        case NotificationAuthorizationStatus::authorized:
        // Provisional authorization counts as granted.
        case NotificationAuthorizationStatus::provisional:
            self->authGranted_ = true;
            co_return true;
        // A denial is cached and logged, and the user is not asked again.
        case NotificationAuthorizationStatus::denied:
            self->authGranted_ = false;
            self->log_.info("notification auth previously denied; not re-prompting");
            co_return false;
        case NotificationAuthorizationStatus::notDetermined:
        // Ephemeral is handled like notDetermined: it falls through to an actual request.
        case NotificationAuthorizationStatus::ephemeral:
            break;
    }
    auto answer = co_await self->center_.requestAuthorization();
    // A failed request caches false, so later posts in this run neither query nor ask again.
    if (!answer) {
        self->authGranted_ = false;
        self->log_.error("notification auth request failed: {}", answer.error().description);
        co_return false;
    }
    // Whatever the user answered becomes the cached value.
    self->authGranted_ = *answer;
    self->log_.info("notification auth requested → granted={}", *answer);
    co_return *answer;
}

// On success the log names the item; on failure it uses only the fixed kind "podcast-ready".
platform::Task<void> MacUserNotifier::notifyPodcastReady(platform::Uuid itemID, std::string title) {
    return notifyImpl(this,
                      platform::NotificationRequest{
                          .identifier = podcastReadyIdentifier(itemID),
                          .content = {.title = "Podcast ready", .body = std::move(title), .defaultSound = true},
                      },
                      "podcast-ready: " + itemID.uuidString(), "podcast-ready");
}

platform::Task<void> MacUserNotifier::notify(std::string identifier, std::string title, std::string body) {
    // Copied before the call because the braced request moves from identifier, and the order in
    // which the arguments are evaluated is unspecified.
    std::string name = identifier;
    return notifyImpl(this,
                      platform::NotificationRequest{
                          .identifier = std::move(identifier),
                          .content = {.title = std::move(title), .body = std::move(body), .defaultSound = false},
                      },
                      name, name);
}

platform::Task<void> MacUserNotifier::notifyImpl(MacUserNotifier* self, platform::NotificationRequest request,
                                                 std::string posted, std::string kind) {
    // A refusal ends the call quietly. Its reason was already logged inside ensureAuthorized,
    // except when the cache answered.
    if (!co_await self->ensureAuthorized()) co_return;
    // A failed add is logged below and not rethrown.
    auto added = co_await self->center_.add(std::move(request));
    if (added)
        self->log_.info("posted {}", posted);
    else
        self->log_.error("failed to post {}: {}", kind, added.error().description);
}

}  // namespace parlowen
