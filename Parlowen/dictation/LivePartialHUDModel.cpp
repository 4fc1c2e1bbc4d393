/*
 * Implements the panel's model: a fixed-size ring of input levels with its own subscriber list,
 * the session and device state changes, and pure formatting helpers the content calls to draw that
 * state. The ring tells its subscribers synchronously from push and reset. It tolerates a
 * subscriber being removed during delivery by blanking it and erasing later. The model's methods
 * only write observables, except selectInputDevice, which hands the choice to the given callback
 * after recording it.
 */
#include "Parlowen/dictation/LivePartialHUDModel.h"

#include <algorithm>
#include <cstring>

#include "platform/text/Unicode.h"

namespace parlowen {

// ---- AmplitudeRing ---------------------------------------------------------------

AmplitudeRing::~AmplitudeRing() { lifetime_.end(); }

// Shifts the 29 newer levels down one slot and writes the new level last, so index 0 stays the
// oldest; memmove handles the overlapping copy without allocating. Example: after pushing 0.01 to
// 0.31, the ring holds 0.02 to 0.31.
void AmplitudeRing::push(float level) {
    std::memmove(levels_.data(), levels_.data() + 1, (kCount - 1) * sizeof(float));
    levels_[kCount - 1] = level;
    publish();
}

void AmplitudeRing::reset() {
    levels_.fill(0.0f);
    publish();
}

// The sink gets the current levels once before it joins the list. The returned Subscription
// removes it by id, and the guard makes that removal a no-op once the ring is destroyed.
platform::Subscription AmplitudeRing::subscribe(Sink sink) {
    sink(levels_);
    const std::uint64_t id = nextId_++;
    listeners_.push_back({id, std::move(sink)});
    return platform::Subscription(lifetime_.guard([this, id] { remove(id); }));
}

// Counts only sinks that are still set, so a listener blanked during delivery but not yet erased
// is not counted.
std::size_t AmplitudeRing::subscriberCount() const {
    return static_cast<std::size_t>(
        std::count_if(listeners_.begin(), listeners_.end(), [](const Listener& l) { return bool(l.sink); }));
}

void AmplitudeRing::publish() {
    // publishing_ counts depth rather than acting as a flag, so a sink that pushes again nests a
    // delivery, and erasure waits for the outermost delivery to end.
    ++publishing_;
    // By index: a subscriber may subscribe (appending) while this runs.
    for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (listeners_[i].sink) listeners_[i].sink(levels_);
    // Blanked listeners are swept only when the outermost delivery finishes, because the vector
    // must not shift while any loop is indexing it.
    if (--publishing_ == 0 && removedWhilePublishing_) {
        removedWhilePublishing_ = false;
        std::erase_if(listeners_, [](const Listener& l) { return !l.sink; });
    }
}

void AmplitudeRing::remove(std::uint64_t id) {
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [id](const Listener& l) { return l.id == id; });
    // An unknown id, such as one already removed, is ignored, so removing twice is harmless.
    if (it == listeners_.end()) return;
    if (publishing_ > 0) {
        // Erasing now would move the sink that may be running.
        it->sink = nullptr;
        // Marks that a sweep is owed when the delivery ends.
        removedWhilePublishing_ = true;
    } else {
        listeners_.erase(it);
    }
}

// ---- LivePartialHUDModel ------------------------------------------------------------

void LivePartialHUDModel::resetSession() {
    text.set("");
    throttleNotice.set(std::nullopt);
    sessionRemainingSeconds.set(std::nullopt);
    amplitudes.reset();
}

void LivePartialHUDModel::refreshInputDevices(const std::optional<std::string>& storedUID,
                                              const std::optional<std::string>& systemDefaultUID,
                                              const std::vector<Device>& devices) {
    // The stored UID takes precedence when looking up the name and flag; the system default is
    // used only when nothing is stored, and it is never written to currentInputDeviceUID.
    const std::optional<std::string>& lookup = storedUID ? storedUID : systemDefaultUID;
    const Device* found = nullptr;
    if (lookup) {
        auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.uid == *lookup; });
        // A stored UID missing from the list leaves found null, with no fallback to the system
        // default, so the name becomes "System default" and the flag false.
        if (it != devices.end()) found = &*it;
    }
    currentInputDeviceUID.set(storedUID);
    if (found) {
        currentInputDeviceName.set(found->name);
        currentInputIsBluetooth.set(found->transport == AudioDeviceCatalog::TransportType::bluetooth);
    } else {
        currentInputDeviceName.set(kSystemDefaultName);
        currentInputIsBluetooth.set(false);
    }
    availableInputDevices.set(devices);
}

void LivePartialHUDModel::updatePartial(std::string partial) {
    // Emptiness is read before the move, since partial's contents are unspecified afterwards; an
    // empty partial keeps the notice.
    const bool clearsNotice = !partial.empty();
    text.set(std::move(partial));
    if (clearsNotice) throttleNotice.set(std::nullopt);
}

void LivePartialHUDModel::showThrottleNotice(std::string_view appName) { throttleNotice.set(throttleNoticeText(appName)); }

void LivePartialHUDModel::showModelLoading(bool loading) {
    if (loading)
        throttleNotice.set(std::string(kModelLoadingNotice));
    else if (throttleNotice.get() == kModelLoadingNotice)
        throttleNotice.set(std::nullopt);
}

void LivePartialHUDModel::selectInputDevice(const std::optional<std::string>& uid, const SelectionCallback& forward) {
    // The UID is recorded before forwarding, so a handler already sees the choice in the model;
    // the name and Bluetooth flag wait for the next refresh.
    currentInputDeviceUID.set(uid);
    if (forward) forward(uid);
}

std::string LivePartialHUDModel::throttleNoticeText(std::string_view appName) {
    return std::string(appName) + " blocks live preview \u2014 your text will appear when you release.";
}

std::string LivePartialHUDModel::characterCountText(std::string_view text) {
    // Counts graphemes, not bytes or code points: "e" plus a combining accent counts as 1, and so
    // does a two-code-point flag.
    return std::to_string(platform::text::graphemeCount(text)) + " chars";
}

std::string LivePartialHUDModel::transcriptText(const std::string& text) {
    return text.empty() ? std::string(kEmptyTranscript) : text;
}

std::string LivePartialHUDModel::transcriptAccessibilityLabel(const std::string& text) {
    return text.empty() ? std::string(kEmptyTranscriptLabel) : "Transcript: " + text;
}

std::string LivePartialHUDModel::countdownText(int seconds) { return std::to_string(seconds) + "s"; }

std::string LivePartialHUDModel::countdownAccessibilityLabel(int seconds) {
    return std::to_string(seconds) + " seconds until Quon auto-saves your dictation";
}

// Thresholds are checked from the top down. 16 and above gives the accent at 0.15 under secondary
// text, 6 to 15 gives orange, and anything below 6, zero or negative included, gives red.
CountdownChipColors LivePartialHUDModel::countdownChipColors(int seconds, const platform::ui::Color& accent) {
    if (seconds >= 16) return {accent.opacity(0.15), true, platform::ui::Color::white()};
    if (seconds >= 6) return {kOrange.opacity(0.85), false, platform::ui::Color::white()};
    return {kRed.opacity(0.85), false, platform::ui::Color::white()};
}

}  // namespace parlowen
