/*
 * Plays the keystroke poster without a display. post() records the chord, fails as scripted, or
 * hands back a ChordDelivery whose own key is claimed either at once or later through
 * sendHeldOwnKey(). Once the key is claimed, react() plays the application on the pasteboard
 * double and then runs the test's own reaction.
 */
#include "platform/keystrokes/testing/FakeKeystrokePoster.h"

#include <utility>

namespace platform {

Result<std::shared_ptr<ChordDelivery>> FakeKeystrokePoster::post(SyntheticChord chord) {
    attempts.push_back(chord);
    // `failure` is checked before `withoutKey`, and both come before `posted`: a chord that fails
    // either way is only in `attempts`.
    if (failure) return fail(*failure);
    if (chord == withoutKey)
        return fail(keystrokeError(KeystrokeErrorCode::cannotBuildEvent, "no key for the chord in the keyboard map"));
    posted.push_back(chord);
    auto delivery = std::make_shared<ChordDelivery>();
    // Only one delivery is kept: a second post while holding replaces the first.
    if (holdOwnKey) {
        held = delivery;
        heldChord_ = chord;
        return delivery;
    }
    delivery->claimOwnKey();
    react(chord);
    return delivery;
}

bool FakeKeystrokePoster::sendHeldOwnKey() {
    // exchange clears `held`, so a second call finds nothing and returns false.
    auto delivery = std::exchange(held, nullptr);
    // A false claimOwnKey() means the caller gave up first, so react() is skipped.
    if (!delivery || !delivery->claimOwnKey()) return false;
    react(heldChord_);
    return true;
}

void FakeKeystrokePoster::react(SyntheticChord chord) {
    if (pasteboard_) {
        if (isCopy(chord)) {
            // With copyWrites 2, the first write is "<selection> (earlier)" and the last is
            // `selection`; with 0 nothing is written.
            for (int i = 0; i < copyWrites; ++i)
                pasteboard_->writeStringAsAnotherClient(i + 1 == copyWrites ? selection : selection + " (earlier)");
        } else if (targetReads) {
            FakePasteboard* read = pasteboard_;
            // A primary paste reads the primary-selection double; without one an empty Paste is
            // recorded.
            if (chord == SyntheticChord::primaryPaste) read = pasteboard_->fakePrimarySelection();
            if (read) {
                auto types = read->itemCount() ? read->types(0) : std::vector<std::string>{};
                pastes.push_back({read->readAsAnotherClient(readers, readerClient), std::move(types)});
            } else {
                pastes.push_back({});
            }
        }
    }
    if (reaction) reaction(chord);
}

}  // namespace platform
