#pragma once

// One encoded phoneme sequence to 24 kHz speech through the seven Kokoro
// stages: albert, postAlbert, alignment, prosody, noise, vocoder, tail. The
// predicted durations become acoustic frames (at least one per token, at most
// 2000 in all). Models are fetched from the store stage by stage; predictions
// and conversions run on `workers` when given (else on the caller's executor),
// never on the store, so several syntheses share one store's models.
//
// Each input is built in the element type the stage's model declares for it:
// integers as 32 or 64 bits, floats as half precision or, where a model keeps
// them, 32 bits. Outputs of any numeric type are read, strides honoured.

#include <cstdint>
#include <memory>
#include <vector>

#include "Auralith/tts/kokoro-ane/KokoroAneModelStore.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct KokoroAneSynthesizer {
    static platform::Task<platform::Result<KokoroAneSynthesisResult>> synthesize(
        std::vector<std::int32_t> inputIds, std::vector<float> styleS, std::vector<float> styleTimbre, float speed,
        std::shared_ptr<KokoroAneModelStore> store, platform::Executor* workers = nullptr);

    // The frame count of each predicted duration: rounded half away from
    // zero, at least 1. A value that is not finite or does not fit 32 bits
    // fails as an unexpected postAlbert output.
    static platform::Result<std::vector<std::int32_t>> frameDurations(const std::vector<float>& durations);
};

}  // namespace auralith
