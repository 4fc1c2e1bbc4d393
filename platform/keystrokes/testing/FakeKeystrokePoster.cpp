#include "platform/keystrokes/testing/FakeKeystrokePoster.h"

namespace platform {

Status FakeKeystrokePoster::post(SyntheticChord chord) {
    attempts.push_back(chord);
    if (failure) return fail(*failure);
    posted.push_back(chord);
    if (pasteboard_) {
        if (isCopy(chord)) {
            for (int i = 0; i < copyWrites; ++i)
                pasteboard_->writeStringAsAnotherClient(i + 1 == copyWrites ? selection : selection + " (earlier)");
        } else if (targetReads) {
            FakePasteboard* read = pasteboard_;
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
    return {};
}

}  // namespace platform
