/*
 * Models for the microphone and accessibility onboarding pages. Both read grants from the state's
 * permissions manager and move the walk on through acknowledgeAndAdvance. Each page's primary
 * button either continues or spawns an access request as a coroutine on main. The coroutine gets
 * raw pointers plus a weak token from lifetime_; after the model is gone it still asks, but leaves
 * requestInProgress alone. The microphone model starts and stops its meter as readiness changes
 * between appear and disappear, and the accessibility model can refresh the manager on a repeating
 * timer.
 */
#include "Parlowen/onboarding/PermissionSteps.h"

#include "Parlowen/onboarding/OnboardingTexts.h"
#include "Parlowen/preferences/PermissionSettings.h"
#include "Parlowen/preferences/PermissionTexts.h"

namespace parlowen {

// ---- microphone ----

MicrophoneStepModel::MicrophoneStepModel(OnboardingState& state, MicMeter::CaptureFactory makeCapture,
                                         platform::Executor& main)
    : state_(state), main_(main), meter_(std::move(makeCapture), main) {}

// The lifetime ends first, so pending tasks see it expired before the meter stops.
MicrophoneStepModel::~MicrophoneStepModel() {
    lifetime_.end();
    meter_.stop();
}

// Ready needs a granted entry for both microphone and speech.
bool MicrophoneStepModel::ready() const {
    return state_.bothGranted(PermissionKind::microphone, PermissionKind::speech);
}

bool MicrophoneStepModel::granted(PermissionKind kind) const { return isGranted(state_.permissions.states.get(), kind); }

std::string MicrophoneStepModel::primaryLabel() const {
    if (ready()) return "Continue";
    // While a request runs and access is not yet ready, the button reads Asking….
    return requestInProgress.get() ? "Asking…" : "Grant access";
}

void MicrophoneStepModel::primaryAction() {
    // Presses while a request is running do nothing.
    if (requestInProgress.get()) return;
    if (ready())
        state_.acknowledgeAndAdvance(OnboardingStep::microphone);
    else
        requestAccess();
}

void MicrophoneStepModel::appear() {
    PARLOWEN_ASSERT_ON(main_);
    shown_ = true;
    // Records readiness at appear so that redraw reacts only to a change. The meter starts only if
    // both permissions are already granted, and a refresh is spawned to read the current grants.
    lastReady_ = ready();
    if (*lastReady_) meter_.start();
    platform::spawn(main_, state_.permissions.refreshAsync());
}

void MicrophoneStepModel::redraw() {
    if (!shown_) return;
    const bool now = ready();
    if (lastReady_ == now) return;  // a start that failed waits for the next change
    lastReady_ = now;
    if (now)
        meter_.start();
    else
        meter_.stop();
}

void MicrophoneStepModel::disappear() {
    shown_ = false;
    // Clearing lastReady makes the next appear start from a fresh reading.
    lastReady_.reset();
    meter_.stop();
}

void MicrophoneStepModel::requestAccess() {
    // The task gets the manager and this model by pointer, plus a weak token from lifetime_ that
    // it checks before touching requestInProgress.
    platform::spawn(main_, requestAccessTask(&state_.permissions, this, lifetime_.weak()));
}

platform::Task<void> MicrophoneStepModel::requestAccessTask(PermissionsManager* permissions,
                                                            MicrophoneStepModel* self, std::weak_ptr<void> alive) {
    // The task outlives the page when the page is left; only the page's own flag depends on it.
    if (!alive.expired()) self->requestInProgress.set(true);
    // Each permission is asked only if its entry is not already granted.
    if (!isGranted(permissions->states.get(), PermissionKind::microphone))
        co_await permissions->request(PermissionKind::microphone);
    // A refused microphone does not stop the second question.
    if (!isGranted(permissions->states.get(), PermissionKind::speech)) co_await permissions->request(PermissionKind::speech);
    if (!alive.expired()) self->requestInProgress.set(false);
}

// ---- accessibility ----

AccessibilityStepModel::AccessibilityStepModel(OnboardingState& state, platform::Workspace& workspace,
                                               platform::Executor& main)
    : state_(state), workspace_(workspace), main_(main) {}

AccessibilityStepModel::~AccessibilityStepModel() {
    lifetime_.end();
    stopPolling();
}

bool AccessibilityStepModel::ready() const {
    return state_.bothGranted(PermissionKind::accessibility, PermissionKind::inputMonitoring);
}

bool AccessibilityStepModel::granted(PermissionKind kind) const {
    return isGranted(state_.permissions.states.get(), kind);
}

bool AccessibilityStepModel::canContinue() const {
    // Where gesturesUnavailable is true, a granted accessibility alone lets the page continue;
    // otherwise both kinds are needed.
    return ready() || (granted(PermissionKind::accessibility) && state_.gesturesUnavailable());
}

std::string AccessibilityStepModel::primaryLabel() const { return canContinue() ? "Continue" : "Grant access"; }

void AccessibilityStepModel::primaryAction() {
    if (requestInProgress.get()) return;
    if (canContinue())
        state_.acknowledgeAndAdvance(OnboardingStep::accessibility);
    else
        requestAccess();
}

std::optional<std::string> AccessibilityStepModel::desktopNote() const {
    // Shown only while input monitoring is not granted and its obstacle has text; the note comes
    // from that text.
    if (granted(PermissionKind::inputMonitoring)) return std::nullopt;
    if (auto blocked = obstacleText(state_.permissions.obstacle(PermissionKind::inputMonitoring))) return blocked->note;
    return std::nullopt;
}

void AccessibilityStepModel::startPolling() {
    PARLOWEN_ASSERT_ON(main_);
    // Any earlier timer is stopped first, so repeated starts keep a single repeating timer, and
    // the guard skips ticks once the lifetime has ended.
    stopPolling();
    pollTimer_ = main_.repeating(kPollInterval, lifetime_.guard([this] { pollTick(); }));
}

void AccessibilityStepModel::stopPolling() {
    if (pollTimer_) pollTimer_->cancel();
    pollTimer_.reset();
}

namespace {
// Wraps the manager's refresh and discards its result, so that a poll tick can spawn it on main.
platform::Task<void> refreshTask(PermissionsManager* permissions) {
    (void)permissions->refresh();
    co_return;
}
}  // namespace

void AccessibilityStepModel::pollTick() { platform::spawn(main_, refreshTask(&state_.permissions)); }

void AccessibilityStepModel::openSettings(PermissionKind kind) {
    openPermissionSettings(kind, state_.permissions, workspace_, main_);
}

std::optional<std::string> AccessibilityStepModel::settingsLabel(PermissionKind kind) const {
    // An obstacle with text replaces Open Settings with its own action label.
    if (auto blocked = obstacleText(state_.permissions.obstacle(kind))) return blocked->actionLabel;
    return "Open Settings";
}

void AccessibilityStepModel::requestAccess() {
    platform::spawn(main_, requestAccessTask(&state_, &workspace_, &main_, this, lifetime_.weak()));
}

platform::Task<void> AccessibilityStepModel::requestAccessTask(OnboardingState* state, platform::Workspace* workspace,
                                                               platform::Executor* main, AccessibilityStepModel* self,
                                                               std::weak_ptr<void> alive) {
    PermissionsManager& permissions = state->permissions;
    if (!alive.expired()) self->requestInProgress.set(true);
    // Accessibility is asked first, and its settings are opened only when it was not granted;
    // input monitoring follows on its own check.
    if (!isGranted(permissions.states.get(), PermissionKind::accessibility)) {
        co_await permissions.request(PermissionKind::accessibility);
        // The settings of accessibility ask again; once granted they do nothing.
        openPermissionSettings(PermissionKind::accessibility, permissions, *workspace, *main);
    }
    if (!isGranted(permissions.states.get(), PermissionKind::inputMonitoring)) {
        co_await permissions.request(PermissionKind::inputMonitoring);
        // Its settings open whatever the answer was.
        openPermissionSettings(PermissionKind::inputMonitoring, permissions, *workspace, *main);
    }
    // Cleared only while the model is alive; a task that outlived it ends without touching the
    // freed model.
    if (!alive.expired()) self->requestInProgress.set(false);
}

}  // namespace parlowen
