/*
 * Drives the floating read-aloud panel from coordinator snapshots. `update` may come from any
 * thread; it posts the snapshot to the main executor under a lifetime guard. There, `apply` copies
 * the snapshot into the observable model, shows the panel at the bottom right when it was hidden
 * or hides it, and speaks a screen-reader announcement once for each new mode. The close button
 * posts a stop in the same guarded way, and the destructor ends the lifetime before dropping the
 * panel.
 */
#include "Parlowen/readaloud/ReadAloudHUD.h"

#include "platform/log/Log.h"
#include "platform/ui/Announcer.h"
#include "platform/ui/Placement.h"

namespace parlowen {
namespace {

// A function-local static, so the logger is built on first use and shared afterwards.
const platform::Logger& hudLog() {
    static const platform::Logger logger("com.kelvatrum.Parlowen", "hud.readaloud");
    return logger;
}

}  // namespace

// Each setter may notify its observers on its own; `applied` goes out last so a view can redraw
// the whole snapshot once.
void ReadAloudHUDModel::apply(const ReadAloudUIState& state, std::optional<EngagementChip> engagement) {
    mode.set(state.mode);
    sentenceIndex.set(state.sentenceIndex);
    totalSentences.set(state.totalSentences);
    currentText.set(state.currentText);
    currentMarks.set(state.currentMarks);
    voiceName.set(state.voiceName);
    voiceIdentifier.set(state.voiceIdentifier);
    availableVoices.set(state.availableVoices);
    rate.set(state.rate);
    activeEngine.set(state.activeEngine);
    downgradedFromEngine.set(state.downgradedFromEngine);
    kokoroInitializing.set(state.kokoroInitializing);
    kokoroDownloadFraction.set(state.kokoroDownloadFraction);
    chip.set(engagement);
    isSummary.set(state.isSummary);
    applied.send(0);
}

ReadAloudHUD::ReadAloudHUD(Actions actions, PreferencesStore& preferences, platform::Executor& main,
                           platform::ui::Announcer& announcer, const PanelFactory& makePanel)
    : actions_(std::move(actions)), preferences_(preferences), main_(main), announcer_(announcer) {
    panel_ = makePanel(*this);
    // Starting hidden means the first visible snapshot places the panel and shows it.
    panel_->orderOut();
}

ReadAloudHUD::~ReadAloudHUD() {
    // Ending the lifetime first stops any posted snapshot or close handler that has not run yet
    // from touching this object.
    lifetime_.end();
    // The panel's content observes the model: it goes first.
    panel_.reset();
}

const char* ReadAloudHUD::caseName(Mode mode) {
    switch (mode) {
        case Mode::hidden: return "hidden";
        case Mode::summarizing: return "summarizing";
        case Mode::loading: return "loading";
        case Mode::speaking: return "speaking";
        case Mode::paused: return "paused";
    }
    // Reached only for a value outside the enum.
    return "hidden";
}

std::optional<std::string> ReadAloudHUD::announcement(Mode mode, bool kokoroInitializing) {
    switch (mode) {
        case Mode::hidden: return std::nullopt;
        case Mode::summarizing: return "Summarizing";
        // While loading, Kokoro's first-time setup is announced as a download instead of plain
        // loading.
        case Mode::loading: return kokoroInitializing ? "Quon voices downloading" : "Reading aloud loading";
        case Mode::speaking: return "Reading aloud started";
        case Mode::paused: return "Reading aloud paused";
    }
    return std::nullopt;
}

void ReadAloudHUD::update(ReadAloudUIState state) {
    // The snapshot travels by value, so the caller's thread never waits for the panel.
    main_.post(lifetime_.guard([this, s = std::move(state)] { apply(s); }));
}

void ReadAloudHUD::apply(const ReadAloudUIState& state) {
    PARLOWEN_ASSERT_ON(main_);
    // A hidden snapshot leaves the model as it was, so the values stay until the next visible
    // snapshot.
    if (state.mode != Mode::hidden) {
        // The chip provider is asked once per visible snapshot, and an empty provider stores no
        // chip.
        model_.apply(state, actions_.chipProvider ? actions_.chipProvider() : std::nullopt);
        if (!panel_->isVisible()) {
            // A panel the user moved stays put until it next appears.
            if (auto frame = panel_->mainScreenVisibleFrame())
                panel_->setTopLeft(
                    platform::ui::bottomRightOrigin(*frame, panel_->width(), panel_->height(), kScreenInset));
            panel_->orderFrontRegardless();
            hudLog().info("hud show: mode={}", caseName(state.mode));
        }
    } else if (panel_->isVisible()) {
        panel_->orderOut();
        // Forgetting the mode makes a later show announce again, e.g. speaking, hidden, then
        // speaking says "Reading aloud started" twice.
        lastAnnouncedMode_.reset();
        hudLog().info("hud hide");
    }
    // Also runs for hidden snapshots, which records hidden as the last mode without saying
    // anything.
    announce(state);
}

void ReadAloudHUD::announce(const ReadAloudUIState& state) {
    // Only a change of mode is announced; for example, `kokoroInitializing` changing during
    // loading says nothing new.
    if (lastAnnouncedMode_ == state.mode) return;
    lastAnnouncedMode_ = state.mode;
    if (auto text = announcement(state.mode, state.kokoroInitializing))
        announcer_.announce(*text, platform::ui::AnnouncementPriority::medium);
}

bool ReadAloudHUD::windowShouldClose() {
    // Posted so the panel's close handling finishes first; the lifetime guard skips the stop if
    // the HUD is gone by then.
    main_.post(lifetime_.guard([this] {
        hudLog().info("hud close button pressed \u2014 stopping speak session");
        if (actions_.stop) actions_.stop();
    }));
    return true;
}

}  // namespace parlowen
