/*
 * Creates, resets and refreshes the decoder's per-stream state, builds empty hypotheses and pins
 * the version-2 decoder's blank id. init allocates zeroed aligned hidden and cell arrays, and make
 * forwards to it. reset zeroes those same arrays in place and drops the cached fields. update
 * replaces the arrays from a prediction result's h_out and c_out.
 */
#include "Auralith/asr/TdtDecoderState.h"

#include "Auralith/foundation/ANEMemory.h"

namespace auralith {

using platform::ml::DataType;

platform::Result<TdtDecoderState> TdtDecoderState::init(int layers) {
    // For example, init(2) gives two arrays of shape [2, 1, 640].
    const platform::ml::Shape shape{layers, 1, kHiddenSize};
    auto hidden = ANEMemoryUtils::createAlignedArray(shape, DataType::float32, true);
    if (!hidden) return platform::fail(hidden.error());
    // A failure here releases `hidden` with its handle.
    auto cell = ANEMemoryUtils::createAlignedArray(shape, DataType::float32, true);
    if (!cell) return platform::fail(cell.error());
    // Both arrays come zero-filled: a fresh stream needs nothing more.
    TdtDecoderState state;
    state.hiddenState = std::move(*hidden);
    state.cellState = std::move(*cell);
    return state;
}

platform::Result<TdtDecoderState> TdtDecoderState::make(int layers) { return init(layers); }

void TdtDecoderState::reset() {
    fill(0, hiddenState);
    fill(0, cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const platform::ml::FeatureProvider& outputs) {
    // A missing output keeps the old array, so a result with only one of them changes just that
    // one.
    if (auto h = platform::ml::multiArrayFeature(outputs, "h_out")) hiddenState = std::move(*h);
    if (auto c = platform::ml::multiArrayFeature(outputs, "c_out")) cellState = std::move(*c);
}

TdtHypothesis TdtHypothesis::empty(const TdtDecoderState& state) {
    TdtHypothesis h;
    h.decState = state;
    return h;
}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& given) : config(given) {
    // A config already on blank 1024 is kept as given. Any other is rebuilt with every setting
    // copied except the blank id.
    if (given.tdtConfig().blankId == kBlankId) return;
    TdtConfig tdt = given.tdtConfig();
    tdt.blankId = kBlankId;
    config = ASRConfig(given.sampleRate(), std::move(tdt), given.encoderHiddenSize(), given.parallelChunkConcurrency(),
                       given.streamingEnabled(), given.streamingThreshold());
}

}  // namespace auralith
