#include "Auralith/asr/TdtDecoderV3.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/ScriptDetection.h"
#include "Auralith/foundation/ANEMemory.h"

namespace auralith {

using platform::ml::MultiArray;

namespace {

platform::Error decoderFailure(std::string message) { return toError(ASRError::processingFailed(std::move(message))); }

// The prediction network's inputs, refilled in place before each run so a
// decode builds no provider per step.
class PredictionInputProvider final : public platform::ml::FeatureProvider {
public:
    MultiArray targets, targetLength, hidden, cell;
    std::vector<std::string> featureNames() const override { return {"c_in", "h_in", "target_length", "targets"}; }
    std::size_t featureCount() const override { return 4; }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override {
        if (name == "targets") return platform::ml::FeatureValue(targets);
        if (name == "target_length") return platform::ml::FeatureValue(targetLength);
        if (name == "h_in") return platform::ml::FeatureValue(hidden);
        if (name == "c_in") return platform::ml::FeatureValue(cell);
        return std::nullopt;
    }
};

bool isPunctuationToken(int token) {
    return std::find(std::begin(TdtDecoderV3::kPunctuationTokens), std::end(TdtDecoderV3::kPunctuationTokens), token) !=
           std::end(TdtDecoderV3::kPunctuationTokens);
}

// Everything one decode call works with. The published layouts feed their
// graphs by the names `args.published` gives; the fused one runs its single
// graph at every joint step and keeps the LSTM state it returns only for a
// token (so the state it holds is the one before consuming the label).
struct DecodeRun {
    const TdtDecodeArguments& args;
    TdtModelInference& inference;
    const TdtConfig& tdt;
    std::stop_token stop;
    TdtDecoderState& state;
    EncoderFrameView view;
    TdtInferenceBuffers& buffers;
    PredictionInputProvider predictionInput;
    JointDecision decision;
    TdtHypothesis hypothesis;
    // The prediction network's outputs, refilled by every run.
    platform::ml::DictionaryFeatureProvider predictionOutputs;
    int effectiveLength = 0;  // E
    int lastFrame = 0;

    platform::Status checkCancelled() const {
        if (stop.stop_requested()) return platform::fail(platform::Error::cancelled());
        return platform::ok();
    }

    // Room for the tokens a call emits, so that emitting allocates nothing:
    // the main loop's cap (or, when fewer, the per-frame limit over every
    // frame, which holds unless the loop sticks at the last frame) and the
    // end-of-stream pass's steps.
    void reserveTokens() {
        const std::int64_t perFrame = std::max(1, tdt.maxSymbolsPerStep);
        const std::int64_t mainLoop = std::min<std::int64_t>(std::max(0, tdt.maxTokensPerChunk),
                                                             std::int64_t{effectiveLength} * perFrame);
        const auto n = static_cast<std::size_t>(mainLoop + std::max(0, tdt.maxSymbolsPerStep));
        hypothesis.ySequence.reserve(n);
        hypothesis.timestamps.reserve(n);
        hypothesis.tokenConfidences.reserve(n);
        hypothesis.tokenDurations.reserve(n);
    }

    int label() const { return hypothesis.lastToken.value_or(tdt.blankId); }
    TdtDecoderState& working() { return *hypothesis.decState; }
    bool fused() const { return args.published && args.published->layout == AsrModelLayout::publishedFused; }

    // The published graphs' inputs, under their own names. The arrays stay
    // the same for the whole call (the working state's are updated in place).
    NamedInputProvider publishedPrediction;
    NamedInputProvider publishedJoint;
    void preparePublishedInputs() {
        const PublishedTdtInterface& p = *args.published;
        const TdtDecoderState& w = working();
        if (fused()) {
            publishedJoint.set(p.jointEncoder, buffers.encoderStep);
            publishedJoint.set(p.targets, buffers.target);
            publishedJoint.set(p.targetLength, buffers.targetLength);
            publishedJoint.set(p.stateIn1, w.hiddenState);
            publishedJoint.set(p.stateIn2, w.cellState);
            return;
        }
        publishedPrediction.set(p.targets, buffers.target);
        publishedPrediction.set(p.targetLength, buffers.targetLength);
        publishedPrediction.set(p.stateIn1, w.hiddenState);
        publishedPrediction.set(p.stateIn2, w.cellState);
        publishedJoint.set(p.jointEncoder, buffers.encoderStep);
        publishedJoint.set(p.jointDecoder, buffers.decoderStep);
    }

    // Runs the prediction network on `token` with the working state. The
    // LSTM arrays are their own output backings, so the new state lands in
    // place; the working state takes the outputs only once the run has
    // succeeded. Returns the "decoder" output.
    platform::Result<MultiArray> predict(int token) {
        TdtDecoderState& w = working();
        buffers.target.dataAs<std::int32_t>()[0] = token;
        if (args.published) {
            const PublishedTdtInterface& p = *args.published;
            inference.setOutputBackings({{p.stateOut1, w.hiddenState}, {p.stateOut2, w.cellState}});
            if (auto ran = args.decoderModel.prediction(publishedPrediction, inference.predictionOptions,
                                                        predictionOutputs);
                !ran)
                return platform::fail(ran.error());
            return TdtDecoderV3::extractFeatureValue(predictionOutputs, p.predictionOutput, "Invalid decoder output");
        }
        predictionInput.hidden = w.hiddenState;
        predictionInput.cell = w.cellState;
        inference.setOutputBackings({{"h_out", w.hiddenState}, {"c_out", w.cellState}});
        if (auto ran = args.decoderModel.prediction(predictionInput, inference.predictionOptions, predictionOutputs);
            !ran)
            return platform::fail(ran.error());
        auto decoderOutput = TdtDecoderV3::extractFeatureValue(predictionOutputs, "decoder", "Invalid decoder output");
        if (!decoderOutput) return platform::fail(decoderOutput.error());
        w.update(predictionOutputs);
        return decoderOutput;
    }

    // The decoder output of an outer iteration or end-of-stream step (the
    // cached one, else a fresh run on the label), copied into the decoder step.
    platform::Status prepareDecoderStep() {
        if (fused()) return platform::ok();  // the graph runs its prediction network itself
        MultiArray output;
        if (state.predictorOutput) {
            output = *state.predictorOutput;
        } else {
            auto ran = predict(label());
            if (!ran) return platform::fail(ran.error());
            output = std::move(*ran);
        }
        auto copied = TdtModelInference::normalizeDecoderProjection(output, buffers.decoderStep);
        if (!copied) return platform::fail(copied.error());
        return platform::ok();
    }

    // The frame the encoder step buffer holds in this call, or -1. Tokens
    // that keep the decoder on a frame feed the joint the same frame again,
    // and copying it (a thousand strided values) costs more than a cheap run.
    int frameInStep = -1;

    platform::Status runJoint(int frame) {
        if (frame != frameInStep) {
            frameInStep = -1;
            if (auto copied = view.copyFrame(frame, buffers.encoderStepPointer, buffers.encoderStepStride); !copied)
                return copied;
            frameInStep = frame;
        }
        const bool withTopK = args.language.has_value();
        if (!args.published) return inference.runJointOnSteps(buffers, args.jointModel, withTopK, decision);
        const PublishedTdtInterface& p = *args.published;
        if (!fused())
            return inference.runScoresJoint(args.jointModel, publishedJoint, {}, p.scores, p.tokenCount,
                                            p.durationCount, withTopK, decision);
        buffers.target.dataAs<std::int32_t>()[0] = label();
        return inference.runScoresJoint(args.jointModel, publishedJoint,
                                        {{p.stateOut1, buffers.pendingHidden}, {p.stateOut2, buffers.pendingCell}},
                                        p.scores, p.tokenCount, p.durationCount, withTopK, decision);
    }

    // Appends a token and runs the prediction network on it; the new output
    // becomes the cached one for the rest of the call.
    platform::Status emit(int token, float confidence, int frame, int duration) {
        hypothesis.ySequence.push_back(token);
        hypothesis.score += confidence;
        hypothesis.timestamps.push_back(frame + args.globalFrameOffset);
        hypothesis.tokenConfidences.push_back(confidence);
        hypothesis.tokenDurations.push_back(duration);
        hypothesis.lastToken = token;
        if (fused()) {
            // The state the last run returned is the one after its label: keep it now.
            TdtDecoderState& w = working();
            if (auto copied = w.hiddenState.copyFrom(buffers.pendingHidden); !copied) return copied;
            return w.cellState.copyFrom(buffers.pendingCell);
        }
        auto ran = predict(token);
        if (!ran) return platform::fail(ran.error());
        state.predictorOutput = std::move(*ran);
        return platform::ok();
    }

    void filter(int& token, float& confidence) const {
        if (token != tdt.blankId && args.language)
            TdtDecoderV3::applyLanguageFilter(token, confidence, decision.topKIds, decision.topKLogits, args.language,
                                              args.vocabulary, tdt.blankId);
    }
};

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config, TdtModelInference modelInference)
    : config(std::move(config)), modelInference(std::move(modelInference)) {}

platform::Task<platform::Result<TdtHypothesis>> TdtDecoderV3::decodeWithTimings(TdtDecodeArguments arguments) {
    std::stop_token stop = co_await platform::currentStopToken();
    co_return decode(arguments, stop);
}

platform::Result<TdtHypothesis> TdtDecoderV3::decode(const TdtDecodeArguments& args, std::stop_token stop) {
    if (!args.decoderState) return platform::fail(decoderFailure("No decoder state"));
    TdtDecoderState& state = *args.decoderState;
    const TdtConfig& tdt = config.tdtConfig();

    // Entry.
    if (args.encoderSequenceLength < 2) return TdtHypothesis::empty(state);
    auto view = EncoderFrameView::make(args.encoderOutput, args.encoderSequenceLength, config.encoderHiddenSize());
    if (!view) return platform::fail(view.error());

    const bool publishedRule = args.published != nullptr;
    int t = 0;
    if (!state.timeJump)
        t = args.contextFrameAdjustment;
    else if (!publishedRule && *state.timeJump == 0 && args.contextFrameAdjustment == 0)
        t = 25;
    else
        t = std::max(0, *state.timeJump + args.contextFrameAdjustment);
    const int E = std::min(args.actualAudioFrames, args.encoderSequenceLength);
    if (t >= E) return TdtHypothesis::empty(state);

    if (!buffers_ || buffers_->encoderStep.shape()[1] != config.encoderHiddenSize()) {
        auto made = TdtInferenceBuffers::make(config.encoderHiddenSize());
        if (!made) return platform::fail(made.error());
        buffers_ = std::move(*made);
    }

    DecodeRun run{args, modelInference, tdt, stop, state, std::move(*view), *buffers_, {}, {}, {}, {}, E, E - 1};
    run.predictionInput.targets = run.buffers.target;
    run.predictionInput.targetLength = run.buffers.targetLength;
    run.hypothesis.decState = state;
    run.hypothesis.lastToken = state.lastToken;
    run.reserveTokens();
    if (args.published) run.preparePublishedInputs();
    const int lastFrame = run.lastFrame;

    // Priming: a fresh stream conditions on the blank first (the fused graph
    // does that itself from a zero state).
    if (!state.lastToken && !state.predictorOutput) {
        fill(0, state.hiddenState);
        fill(0, state.cellState);
        if (!run.fused()) {
            auto primed = run.predict(tdt.blankId);
            if (!primed) return platform::fail(primed.error());
            state.predictorOutput = std::move(*primed);
        }
    }

    int emissionsAtFrame = 0;
    int lastEmissionFrame = -1;
    int tokensThisCall = 0;

    // Main loop (t < E holds on entry).
    while (t < E) {
        if (auto s = run.checkCancelled(); !s) return platform::fail(s.error());
        if (auto s = run.prepareDecoderStep(); !s) return platform::fail(s.error());
        if (auto s = run.runJoint(std::min(lastFrame, t)); !s) return platform::fail(s.error());
        int f = t;
        int token = run.decision.token;
        float confidence = clampedScore(run.decision.probability);
        run.filter(token, confidence);
        auto mapped = mapDurationBin(run.decision.durationBin, tdt.durationBins);
        if (!mapped) return platform::fail(mapped.error());
        int duration = *mapped;
        if (token != tdt.blankId && duration == 0 && !publishedRule)
            duration = (f == lastEmissionFrame && emissionsAtFrame > 0) ? 1 : 0;
        if (token == tdt.blankId && (duration == 0 || duration == 1)) duration = 1;
        int next = f + duration;
        bool active = next < E;

        // Blank stretches: joint runs only, on the same decoder step.
        while (active && token == tdt.blankId) {
            f = next;
            if (auto s = run.checkCancelled(); !s) return platform::fail(s.error());
            if (auto s = run.runJoint(std::min(lastFrame, next)); !s) return platform::fail(s.error());
            token = run.decision.token;
            confidence = clampedScore(run.decision.probability);
            run.filter(token, confidence);
            mapped = mapDurationBin(run.decision.durationBin, tdt.durationBins);
            if (!mapped) return platform::fail(mapped.error());
            duration = *mapped;
            if (token == tdt.blankId && (duration == 0 || duration == 1)) duration = 1;
            next = f + duration;
            active = next < E;
        }

        if (token == tdt.blankId || (!active && !publishedRule)) {
            t = next;
            continue;
        }
        if (++tokensThisCall > tdt.maxTokensPerChunk) {
            t = next;
            break;
        }
        if (auto s = run.emit(token, confidence, f, duration); !s) return platform::fail(s.error());

        if (f == lastEmissionFrame) {
            if (++emissionsAtFrame < tdt.maxSymbolsPerStep) {
                t = next;
                continue;
            }
        } else if (tdt.maxSymbolsPerStep > 1) {
            emissionsAtFrame = 1;
            lastEmissionFrame = f;
            t = next;
            continue;
        }
        // The frame has emitted enough: force the time index on.
        emissionsAtFrame = 0;
        lastEmissionFrame = -1;
        t = publishedRule ? next + 1 : std::min(lastFrame, next + 1);
    }

    // End of stream: probe the final frames once more.
    if (args.isLastChunk && tdt.maxSymbolsPerStep >= 1 && !publishedRule) {
        int u = t;
        int blanksInARow = 0;
        const int c = run.view.count - 1;
        for (int step = 0; step < tdt.maxSymbolsPerStep; ++step) {
            if (blanksInARow >= tdt.consecutiveBlankLimit) break;
            if (auto s = run.checkCancelled(); !s) return platform::fail(s.error());
            if (auto s = run.prepareDecoderStep(); !s) return platform::fail(s.error());
            const int candidates[3] = {std::min(c, u), std::min(c, lastFrame), std::min(c, std::max(0, E - 2))};
            if (auto s = run.runJoint(candidates[step % 3]); !s) return platform::fail(s.error());
            const int token = run.decision.token;
            const float confidence = clampedScore(run.decision.probability);
            auto mapped = mapDurationBin(run.decision.durationBin, tdt.durationBins);
            if (!mapped) return platform::fail(mapped.error());
            const int duration = *mapped;
            if (token == tdt.blankId) {
                ++blanksInARow;
            } else {
                if (auto s = run.emit(token, confidence, std::min(lastFrame, u), duration); !s)
                    return platform::fail(s.error());
                blanksInARow = 0;
            }
            u = std::min(E, u + std::max(1, duration));
        }
    }

    // Finish.
    const TdtDecoderState& finalState = *run.hypothesis.decState;
    state.hiddenState = finalState.hiddenState;
    state.cellState = finalState.cellState;
    // A published set keeps the output of its last token, which the next call continues from.
    if (!publishedRule) state.predictorOutput = finalState.predictorOutput;
    state.lastToken = run.hypothesis.lastToken;
    if (!publishedRule && state.lastToken && isPunctuationToken(*state.lastToken)) state.predictorOutput.reset();
    if (args.isLastChunk)
        state.timeJump.reset();
    else
        state.timeJump = t - E;
    return std::move(run.hypothesis);
}

platform::Result<MultiArray> TdtDecoderV3::extractFeatureValue(const platform::ml::FeatureProvider& outputs,
                                                              std::string_view name, std::string_view message) {
    auto array = platform::ml::multiArrayFeature(outputs, name);
    if (!array) return platform::fail(decoderFailure(std::string(message)));
    return std::move(*array);
}

void TdtDecoderV3::applyLanguageFilter(int& token, float& confidence, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language,
                                       const std::unordered_map<int, std::string>* vocabulary, int blankId) {
    if (token == blankId || !language || !vocabulary || !topKIds || !topKLogits || topKIds->empty()) return;
    auto entry = vocabulary->find(token);
    if (entry == vocabulary->end()) return;
    static constexpr std::string_view kWordStart = "\u2581";
    std::string text;
    text.reserve(entry->second.size());
    for (std::size_t i = 0; i < entry->second.size();) {
        if (entry->second.compare(i, kWordStart.size(), kWordStart) == 0) {
            i += kWordStart.size();
        } else {
            text.push_back(entry->second[i]);
            ++i;
        }
    }
    if (text.empty()) return;
    const Script wanted = script(*language);
    const bool foreign = wanted == Script::latin ? containsNonLatinLetters(text) : containsNonCyrillicLetters(text);
    if (!foreign) return;
    auto chosen = TokenLanguageFilter::selectToken(*topKIds, *topKLogits, *vocabulary, wanted);
    if (!chosen) return;
    token = chosen->tokenId;
    confidence = clampedScore(chosen->probability);
}

platform::Result<int> TdtDecoderV3::mapDurationBin(int durationClass, const std::vector<int>& bins) {
    if (durationClass < 0 || static_cast<std::size_t>(durationClass) >= bins.size())
        return platform::fail(decoderFailure(fmt::format("Duration bin index out of range: {}", durationClass)));
    return bins[static_cast<std::size_t>(durationClass)];
}

float TdtDecoderV3::clampedScore(float probability) {
    if (!std::isfinite(probability)) return 0;
    return std::max(0.0f, std::min(probability, 1.0f));
}

}  // namespace auralith
