#pragma once

// Turns text into Magpie audio: text encoder, speaker prefill, the
// autoregressive decoder-step loop whose hidden states the local sampler
// turns into one code per codebook, then the codec. Longer texts are cut into
// chunks; the codec decodes chunk n on a background task while chunk n + 1 is
// generated. A stream hands each chunk out as soon as it is decoded.
//
// Operations are serialised on the synthesiser's strand (an awaiting call
// lets the next one in); generation itself is synchronous on that strand.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/magpie/MagpieChunker.h"
#include "Auralith/tts/magpie/MagpieKvCache.h"
#include "Auralith/tts/magpie/MagpieModelStore.h"
#include "Auralith/tts/magpie/MagpieTokenizer.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Channel.h"
#include "platform/runtime/ChannelConsumer.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The consumer side of a streamed synthesis; stopping (or dropping) it
// cancels the synthesis at its next chunk boundary.
using MagpieAudioStream = platform::ChannelConsumer<MagpieAudioChunk>;

class MagpieSynthesizer : public std::enable_shared_from_this<MagpieSynthesizer> {
public:
    // Codes of one chunk, row c = codebook c of every frame.
    struct ChunkFrames {
        std::vector<std::vector<std::int32_t>> codebookRows;
        int numFrames = 0;
        bool finishedOnEos = false;
        double textEncoderSeconds = 0;
        double prefillSeconds = 0;
        double arLoopSeconds = 0;
        double decoderStepSeconds = 0;
        double samplerSeconds = 0;
    };

    // Generation runs on a strand over `executor`; codec decoding on `decodeExecutor`.
    MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer,
                      platform::Executor& executor, platform::Executor& decodeExecutor);

    static const AppLogger& logger();

    // Generates and decodes 16 frames of "." to load every model's kernels.
    platform::Task<platform::Status> warmUp();
    platform::Task<platform::Result<MagpieSynthesisResult>> synthesize(std::string text, MagpieSpeaker speaker,
                                                                       MagpieLanguage language,
                                                                       MagpieSynthesisOptions options);
    // Starts at once; never peak-normalised.
    MagpieAudioStream synthesizeStream(std::string text, MagpieSpeaker speaker, MagpieLanguage language,
                                       MagpieSynthesisOptions options);
    platform::Task<platform::Result<MagpieSynthesisResult>> synthesize(MagpiePhonemeTokens phonemes,
                                                                       MagpieSpeaker speaker,
                                                                       MagpieSynthesisOptions options);
    platform::Task<platform::Result<MagpieSynthesisResult>> synthesize(MagpieTokenizedText tokenized,
                                                                       MagpieSpeaker speaker,
                                                                       MagpieSynthesisOptions options);
    platform::Task<platform::Result<ChunkFrames>> generateFrames(MagpieTokenizedText tokenized, MagpieSpeaker speaker,
                                                                 MagpieSynthesisOptions options);

    // One decoder step into `hiddenBacking` (float16 [1, 1, dModel]); the
    // hidden state widened to dModel floats. Falls back to a plain
    // prediction, for the rest of the cache's life, when backings are refused.
    static platform::Result<std::vector<float>> runDecoderStep(const platform::ml::MultiArray& stepInput,
                                                               const platform::ml::MultiArray& encoderOutput,
                                                               const platform::ml::MultiArray& encoderMask,
                                                               MagpieKvCache& cache,
                                                               const platform::ml::MultiArray& hiddenBacking,
                                                               std::int64_t dModel, const platform::ml::Model& decoderStep);

    // Linear fades of min(count / 2, 110) samples at both ends.
    static void fadeEdges(std::vector<float>& samples);
    // Scales to a peak of 0.9; silent or empty audio stays as it is.
    static void peakNormalize(std::vector<float>& samples);
    // pauseMs × 22050 / 1000, rounded down (0 for non-positive pauses).
    static std::size_t pauseSamples(std::int64_t pauseMs);

    platform::Strand& strand() { return strand_; }

private:
    struct NanocodecJobResult {
        int chunkIndex = 0;
        std::vector<float> samples;
        double seconds = 0;
    };
    struct ProducedFrames {
        int index = 0;
        ChunkFrames frames;
        MagpieTextChunk chunk;
    };

    platform::Result<ChunkFrames> generateNow(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                              const MagpieSynthesisOptions& options);
    static platform::Task<platform::Result<NanocodecJobResult>> decodeJob(platform::ml::Model codec,
                                                                          std::int64_t numCodebooks,
                                                                          std::vector<std::vector<std::int32_t>> rows,
                                                                          int chunkIndex);
    static platform::Task<void> runStream(std::shared_ptr<MagpieSynthesizer> self, std::string text,
                                          MagpieSpeaker speaker, MagpieLanguage language,
                                          MagpieSynthesisOptions options,
                                          platform::Channel<MagpieAudioChunk> continuation);
    static platform::Task<void> produceFrames(std::shared_ptr<MagpieSynthesizer> self,
                                              std::vector<MagpieTextChunk> chunks, MagpieSpeaker speaker,
                                              MagpieLanguage language, MagpieSynthesisOptions options,
                                              platform::Channel<ProducedFrames> out);

    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    platform::Strand strand_;
    platform::Executor& decodeExecutor_;
};

}  // namespace auralith
