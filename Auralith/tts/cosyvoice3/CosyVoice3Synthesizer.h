#pragma once

// Runs the four stages of one CosyVoice3 utterance: the language-model
// prefill over the assembled input embeddings, the token-by-token decode with
// its key/value cache, the flow model (speech tokens → 80-bin mel) and the
// HiFT vocoder (new mel frames → 24 kHz samples).
//
// The decode loop keeps three cache pairs and rotates them, so with output
// backings the model writes each step's cache straight into the next step's
// input. A runtime that refuses backings flips a one-way latch: that step is
// run again without them, and so is every later step of this object.
//
// Operations run on the object's strand; while one run awaits a prediction,
// another may proceed. Runs share only the latch and the once-logged flag.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3PromptAssets.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3RasSampler.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct CosyVoice3SynthesisResult {
    std::vector<float> samples;
    int sampleRate = CosyVoice3Constants::sampleRate;
    int generatedTokenCount = 0;
    std::vector<std::int32_t> decodedTokens;  // without the stop token
    bool finishedOnEos = false;
};

struct CosyVoice3ParityOptions {
    std::optional<int> maxNewTokens;  // absent, 0 or negative: only the flow cap bounds the run
    std::uint64_t seed = 0;           // 0 is replaced by 0xDEADBEEF
    bool replayDecodedTokens = false;  // force the fixture's decodedTokens through the sampler
};

struct CosyVoice3SynthesisOptions {
    std::optional<int> maxNewTokens;
    std::uint64_t seed = 0;
    bool disableAutoChunking = false;  // read by the manager only
};

class CosyVoice3Synthesizer {
public:
    CosyVoice3Synthesizer(platform::Executor& executor, CosyVoice3Models models,
                          std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings);

    platform::Task<platform::Result<CosyVoice3SynthesisResult>> synthesize(CosyVoice3FrontendFixture fixture,
                                                                          CosyVoice3ParityOptions options);

    struct PrefillOutputs {
        platform::ml::MultiArray speechLogits;
        platform::ml::MultiArray kvK;
        platform::ml::MultiArray kvV;
    };
    platform::Task<platform::Result<PrefillOutputs>> runPrefill(const CosyVoice3FrontendFixture& fixture);
    struct DecodeOutcome {
        std::int64_t steps = 0;
        bool endedOnStop = false;
    };
    // The decode loop from the prefill's caches, after the first token (the
    // last of `decoded`, which must not be empty): one step per token until a
    // stop token or until `decoded` holds `budget` tokens. Runs on the
    // strand; `sampler` and `decoded` must outlive the task.
    platform::Task<platform::Result<DecodeOutcome>> runDecode(platform::ml::MultiArray kvK, platform::ml::MultiArray kvV,
                                                              int tPre, std::int64_t budget,
                                                              CosyVoice3RasSampler& sampler,
                                                              std::vector<std::int32_t>& decoded);
    // The flow "mel" and its "num_prompt_mel".
    platform::Task<platform::Result<std::pair<platform::ml::MultiArray, std::int64_t>>> runFlow(
        std::vector<std::int32_t> promptSpeechIds, std::vector<std::int32_t> speechTokens, std::vector<float> promptMel,
        int promptMelFrames, std::vector<float> speakerEmbedding);
    platform::Task<platform::Result<std::vector<float>>> runHiFT(platform::ml::MultiArray mel, std::int64_t newMelStart,
                                                                 std::int64_t frameCount);

    // Whether decode steps still try output backings (false for good after one refusal).
    bool usesOutputBackings() const { return useOutputBackings_; }

    static const AppLogger& logger();

private:
    CosyVoice3Models models_;
    std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings_;
    platform::Strand strand_;
    bool useOutputBackings_ = true;
    bool loggedFastPath_ = false;
};

}  // namespace auralith
