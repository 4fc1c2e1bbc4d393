#pragma once

// Two-host podcasts in the on-device Kokoro voice: each turn is spoken with
// its host's voice, sentence by sentence as the Listen Later renderer does,
// with 0.35 s of silence between turns, into the item's podcast file. The
// file is written beside the item's earlier podcast and replaces it only when
// complete, so a render that fails keeps the earlier podcast. Each podcast
// gets a new renderer, so its voice model starts once per podcast.

#include <optional>
#include <string>

#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"
#include "Parlowen/listenlater/render/ListenLaterRenderer.h"

namespace parlowen {

class KokoroPodcastRenderer final : public PodcastRenderer {
public:
    KokoroPodcastRenderer(float rate, KokoroRenderServices services);

    // The voices go to the model unchanged (an empty one included).
    platform::Task<platform::Result<ListenLaterRenderResult>> render(PodcastDialogue dialogue, std::string hostAVoice,
                                                                     std::string hostBVoice,
                                                                     platform::Uuid itemID) override;

    float rate() const { return rate_; }

    // `seconds` of zero samples in the voice's format; none for no whole frame.
    static std::optional<platform::PcmBuffer> makeSilence(double seconds);

private:
    float rate_;
    KokoroRenderServices services_;
    KokoroManagerCache managers_;
};

}  // namespace parlowen
