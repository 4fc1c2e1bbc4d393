/*
 * Drives the live-transcript panel for a dictation: calls from the coordinator update a
 * LivePartialHUDModel, and the panel built by the injected factory draws from that model. The
 * update methods assert they run on the main executor. show and the close button defer their work
 * to a later turn through callbacks guarded by lifetime_, so posted work that outlives the HUD
 * does nothing. On that turn, show resets the session, refreshes the device fields, places the
 * panel and announces listening; hide orders the panel out and resets the session at once.
 */
#include "Parlowen/dictation/LivePartialHUD.h"

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/log/Log.h"
#include "platform/ui/Announcer.h"
#include "platform/ui/Placement.h"

namespace parlowen {
namespace {

// A function-local static, so the logger is built once on first use; every HUD log line goes
// through it under the "hud" category.
const platform::Logger& hudLog() {
    static const platform::Logger logger("com.kelvatrum.Parlowen", "hud");
    return logger;
}

}  // namespace

LivePartialHUD::LivePartialHUD(PreferencesStore& preferences, AudioDeviceCatalog& devices, platform::Executor& main,
                               platform::ui::Announcer& announcer, const PanelFactory& makePanel)
    : preferences_(preferences), devices_(devices), main_(main), announcer_(announcer) {
    // The callback reads onSelectInputDevice when it is called, not now, so the coordinator can
    // install the handler later. The guard makes it do nothing once the HUD is destroyed, even if
    // the panel's content keeps a copy.
    SelectionCallback forward = lifetime_.guard([this](const std::optional<std::string>& uid) {
        if (onSelectInputDevice) onSelectInputDevice(uid);
    });
    // All members, the model included, are constructed by this point, so the factory may already
    // read the model and preferences through the HUD it receives.
    panel_ = makePanel(*this, std::move(forward));
    // Ordered out at once so the HUD starts hidden, whatever state the factory's panel was created
    // in.
    panel_->orderOut();
}

LivePartialHUD::~LivePartialHUD() {
    // Ending the lifetime first turns any posted show or close work, and the picker callback, into
    // no-ops before the panel and model go away.
    lifetime_.end();
    // The panel's content observes the model: it goes first.
    panel_.reset();
}

void LivePartialHUD::show(std::string engineName) {
    PARLOWEN_ASSERT_ON(main_);
    // Later, so that the reset also wipes what callers set in this same turn.
    main_.post(lifetime_.guard([this, name = std::move(engineName)]() mutable { performShow(std::move(name)); }));
}

// The reset runs here rather than in show, so text, notice, countdown and levels set between show
// and this turn are cleared too. The engine name and device fields are outside the reset.
void LivePartialHUD::performShow(std::string engineName) {
    model_.engineName.set(std::move(engineName));
    model_.resetSession();
    refreshInputDevices();
    // Without a screen the panel keeps its old position. Example: a visible frame at x 0, y 32,
    // width 1280 and a 540-wide panel give a top-left of (1280 − 540 − 24, 32 + 24) = (716, 56).
    if (auto frame = panel_->mainScreenVisibleFrame())
        panel_->setTopLeft(platform::ui::topRightOrigin(*frame, panel_->width(), kScreenInset));
    panel_->orderFrontRegardless();
    announcer_.announce(kListeningAnnouncement, platform::ui::AnnouncementPriority::medium);
    hudLog().info("hud show: panelHasFocus={} appActive={}", panel_->isKeyWindow(), panel_->applicationIsActive());
}

void LivePartialHUD::refreshInputDevices() {
    // The stored choice, the system default and the catalogue's list are read only here, so device
    // changes during a session reach the model at the next show.
    model_.refreshInputDevices(preferences_.preferredInputDeviceUID.get(), devices_.systemDefaultInputUID.get(),
                               devices_.inputDevices.get());
}

void LivePartialHUD::updatePartial(std::string partial) {
    PARLOWEN_ASSERT_ON(main_);
    model_.updatePartial(std::move(partial));
}

void LivePartialHUD::pushAmplitude(float level) {
    PARLOWEN_ASSERT_ON(main_);
    model_.amplitudes.push(level);
}

void LivePartialHUD::showThrottleNotice(std::string_view appName) {
    PARLOWEN_ASSERT_ON(main_);
    model_.showThrottleNotice(appName);
    // The dereference relies on showThrottleNotice having just set the notice, and the spoken text
    // matches the one shown.
    announcer_.announce(*model_.throttleNotice.get(), platform::ui::AnnouncementPriority::medium);
}

void LivePartialHUD::showModelLoading(bool loading) {
    PARLOWEN_ASSERT_ON(main_);
    model_.showModelLoading(loading);
    // Only the start of a load is announced; its end clears the notice silently.
    if (loading) announcer_.announce(LivePartialHUDModel::kModelLoadingNotice, platform::ui::AnnouncementPriority::medium);
}

void LivePartialHUD::setSessionRemainingSeconds(std::optional<int> seconds) {
    PARLOWEN_ASSERT_ON(main_);
    model_.sessionRemainingSeconds.set(seconds);
}

void LivePartialHUD::hide() {
    PARLOWEN_ASSERT_ON(main_);
    // Focus is read before orderOut, so the log records whether the panel was key while it was
    // still shown.
    const bool wasFocused = panel_->isKeyWindow();
    panel_->orderOut();
    // The reset also runs when show never ran, so levels and a countdown sent to a hidden HUD do
    // not linger.
    model_.resetSession();
    hudLog().info("hud hide: wasFocused={}", wasFocused);
}

bool LivePartialHUD::windowShouldClose() {
    // The cancel runs on a later turn while true goes back at once. Nothing here resets the model,
    // so the text stays until the next show.
    main_.post(lifetime_.guard([this] {
        hudLog().info("hud close button pressed \u2014 cancelling dictation session");
        if (onCancel) onCancel();
    }));
    return true;
}

}  // namespace parlowen
