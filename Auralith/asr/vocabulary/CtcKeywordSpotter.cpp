/*
 * Turns 16 kHz samples into per-frame CTC log-probabilities and searches them for vocabulary
 * terms. computeLogProbs sends up to 240000 samples through computeWindow, which runs the mel
 * model, then the encoder, and converts each encoder frame into a row of log-probabilities. Longer
 * audio goes through computeChunked, which plans overlapping windows, runs them one after another
 * and joins them with the overlap frames averaged. spotKeywords hands the frames to
 * spotKeywordsFromLogProbs, which builds alignment tables for each term and keeps the peaks that
 * pass a length-scaled threshold. The alignment and row helpers are static and share no state; an
 * instance holds only its models and blank id.
 */
#include "Auralith/asr/vocabulary/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Auralith/asr/ASRError.h"
#include "platform/ml/Feature.h"
#include "platform/ml/MultiArray.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;
using platform::Task;

namespace {

// Wraps a message as an ASR processingFailed error, the case the tests check with isASRError.
platform::Error processingFailed(std::string message) { return toError(ASRError::processingFailed(std::move(message))); }

// Renders a shape for the rank error, e.g. {188, 6} becomes "[188, 6]"; an empty shape gives "[]".
std::string shapeText(const ml::Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

}  // namespace

// blankId_ is read only when blankBias is non-zero, and then only if it indexes a class of the
// frame.
CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"), models_(std::move(models)), blankId_(blankId) {}

// ---- Log-probabilities

std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> row, float temp) {
    // The temperature divides the copy before the max is taken, so temp 2 turns {1, 2, 3} into
    // {0.5, 1, 1.5}.
    std::vector<float> x(row.begin(), row.end());
    if (temp != 1.0f)
        for (float& v : x) v /= temp;
    // An empty row returns here, because max_element on it would return end, which must not be
    // dereferenced.
    if (x.empty()) return x;
    // Subtracting the row maximum keeps the largest exponent at exp(0), so the sum cannot
    // overflow; each entry then becomes v − m − log Σ exp(v − m).
    const float m = *std::max_element(x.begin(), x.end());
    float sum = 0;
    for (const float v : x) sum += std::exp(v - m);
    const float logSum = std::log(sum);
    for (float& v : x) v = v - m - logSum;
    return x;
}

// Applies logSoftmax to every row and then lowers the blank column by the bias, so a biased row no
// longer sums to one as probabilities; a zero bias or an out-of-range blank index leaves the
// normalised rows as they are.
CtcFrames CtcKeywordSpotter::logSoftmaxRows(const CtcFrames& rows, int blankIndex, float temp, float bias) {
    CtcFrames out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto converted = logSoftmax(row, temp);
        if (bias != 0.0f && blankIndex >= 0 && blankIndex < static_cast<int>(converted.size()))
            converted[blankIndex] -= bias;
        out.push_back(std::move(converted));
    }
    return out;
}

// A full window of maxModelSamples yields `count` frames, so one frame covers maxModelSamples /
// count samples; for 188 frames and n = 100000, 100000 / 1276.6 = 78.3 rounds up to 79 frames
// kept.
CtcFrames CtcKeywordSpotter::trimToValidFrames(CtcFrames rows, int n) {
    const auto count = static_cast<int>(rows.size());
    // With no rows, or when n fills the whole window, every frame is real audio and nothing is
    // trimmed.
    if (count > 0 && n < maxModelSamples) {
        const double samplesPerFrame = static_cast<double>(maxModelSamples) / count;
        const auto valid = static_cast<int>(std::ceil(static_cast<double>(n) / samplesPerFrame));
        // The result is clamped to between 1 and count frames, so n = 0 still keeps one frame.
        rows.resize(static_cast<std::size_t>(std::max(1, std::min(count, valid))));
    }
    return rows;
}

// Always a single window: input longer than maxModelSamples is cut to its first maxModelSamples
// samples rather than chunked.
Task<Result<CtcLogProbResult>> CtcKeywordSpotter::computeWindowLogProbs(std::vector<float> samples) const {
    return computeWindow(*this, std::move(samples));
}

// The spotter is taken by value, so the coroutine frame owns its models and blank id instead of
// referring to a caller's object that may be gone when the coroutine resumes.
Task<Result<CtcLogProbResult>> CtcKeywordSpotter::computeWindow(CtcKeywordSpotter self, std::vector<float> samples) {
    // n is the count of real samples in the padded window; it drives the audio_length input, the
    // trimming and the frame duration.
    const int n = static_cast<int>(std::min<std::size_t>(samples.size(), maxModelSamples));

    // The "audio" input takes the rank and element type the mel model declares.
    ml::Shape audioShape{maxModelSamples};
    ml::DataType audioType = ml::DataType::float32;
    // A declared rank of 2 gives the shape [1, 240000] and a float16 declaration gives float16;
    // with no declared array constraint the [240000] float32 defaults stay.
    if (const auto* declared = self.models_.melSpectrogram.modelDescription().input("audio");
        declared && declared->multiArrayConstraint) {
        if (declared->multiArrayConstraint->shape.size() == 2) audioShape = {1, maxModelSamples};
        if (declared->multiArrayConstraint->dataType == ml::DataType::float16) audioType = ml::DataType::float16;
    }
    auto audio = ml::MultiArray::make(audioShape, audioType);
    if (!audio) co_return platform::fail(audio.error());
    // Zeroing first makes every position past n silence padding of the fixed-size model input.
    audio->zero();
    for (int i = 0; i < n; ++i) audio->set(i, samples[static_cast<std::size_t>(i)]);
    auto audioLength = ml::MultiArray::make({1}, ml::DataType::int32);
    if (!audioLength) co_return platform::fail(audioLength.error());
    // audio_length carries the real sample count, not the padded 240000.
    audioLength->set(0, n);

    ml::DictionaryFeatureProvider melInputs{{"audio", ml::FeatureValue(*audio)},
                                            {"audio_length", ml::FeatureValue(*audioLength)}};
    auto melOutputs = co_await self.models_.melSpectrogram.predictionAsync(melInputs, ml::PredictionOptions{});
    if (!melOutputs) co_return platform::fail(melOutputs.error());
    const auto features = ml::multiArrayFeature(*melOutputs, "melspectrogram_features");
    if (!features) co_return platform::fail(processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model"));

    // mel_length comes from the model's own output when present and non-empty, otherwise from the
    // last dimension of the features.
    std::optional<std::int64_t> melLength;
    if (const auto reported = ml::multiArrayFeature(*melOutputs, "mel_length"); reported && reported->count() > 0)
        melLength = static_cast<std::int64_t>(reported->getLogical(0));
    else if (!features->shape().empty())
        melLength = features->shape().back();
    // A rank-4 feature array overrides both sources with its third dimension.
    if (features->shape().size() == 4) melLength = features->shape()[2];
    // A zero or negative length fails here with the error the ModelContractFailures test expects,
    // before the encoder runs.
    if (!melLength || *melLength < 1) co_return platform::fail(processingFailed("Invalid mel_length for CTC encoder input"));

    auto melLengthArray = ml::MultiArray::make({1}, ml::DataType::int32);
    if (!melLengthArray) co_return platform::fail(melLengthArray.error());
    melLengthArray->set(0, static_cast<double>(*melLength));
    ml::DictionaryFeatureProvider encoderInputs{{"melspectrogram_features", ml::FeatureValue(*features)},
                                                {"mel_length", ml::FeatureValue(*melLengthArray)}};
    // input_1 is a float16 constant of 1; it is added only when the array can be made, and
    // insert_or_assign replaces any earlier entry of that name.
    if (auto one = ml::MultiArray::make({1, 1, 1, 1}, ml::DataType::float16)) {
        one->set(0, 1.0);
        encoderInputs.mutableFeatures().insert_or_assign("input_1", ml::FeatureValue(*one));
    }
    auto encoderOutputs = co_await self.models_.encoder.predictionAsync(encoderInputs, ml::PredictionOptions{});
    if (!encoderOutputs) co_return platform::fail(encoderOutputs.error());

    // The raw scores take the log-softmax; the post-softmax output is already
    // a distribution, so it takes the logarithm (a log-softmax of
    // probabilities would flatten every row to near-uniform scores).
    auto scores = ml::multiArrayFeature(*encoderOutputs, "ctc_head_raw_output");
    // Records which output was found, so that each row is converted the matching way below.
    const bool probabilities = !scores;
    if (!scores) scores = ml::multiArrayFeature(*encoderOutputs, "ctc_head_output");
    if (!scores)
        co_return platform::fail(processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"));

    const ml::Shape& shape = scores->shape();
    std::int64_t T = 0;
    std::int64_t V = 0;
    // Rank 3 is read as [1, T, V]; rank 4 is read as [1, V, 1, T], classes before time.
    if (shape.size() == 3) {
        T = shape[1];
        V = shape[2];
    } else if (shape.size() == 4) {
        V = shape[1];
        T = shape[3];
    } else {
        co_return platform::fail(processingFailed("Unexpected CTC output rank: " + shapeText(shape)));
    }

    CtcFrames rows;
    // A zero T or V leaves no rows, and the result then has no frames and a frame duration of 0.
    if (T >= 1 && V >= 1) {
        rows.reserve(static_cast<std::size_t>(T));
        std::vector<float> row(static_cast<std::size_t>(V));
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::int64_t v = 0; v < V; ++v)
                row[static_cast<std::size_t>(v)] = static_cast<float>(
                    shape.size() == 3 ? scores->getAt({0, t, v}) : scores->getAt({0, v, 0, t}));
            std::vector<float> converted;
            if (probabilities) {
                converted.resize(row.size());
                // The floor keeps a zero probability from becoming −infinity: it contributes
                // log(1e-10), about −23, instead.
                for (std::size_t v = 0; v < row.size(); ++v) converted[v] = std::log(std::max(row[v], probabilityFloor));
            } else {
                // temperature is the constant 1.0f here, so this is a plain log-softmax.
                converted = logSoftmax(row, temperature);
            }
            // With blankBias at 0.0f this step is skipped.
            if (blankBias != 0.0f && self.blankId_ >= 0 && self.blankId_ < static_cast<int>(V))
                converted[static_cast<std::size_t>(self.blankId_)] -= blankBias;
            rows.push_back(std::move(converted));
        }
    }
    // Drops the frames that only saw the zero padding past n.
    rows = trimToValidFrames(std::move(rows), n);

    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(rows.size());
    // Seconds per kept frame from the real samples: 160000 samples over 126 frames gives 160000 /
    // 126 / 16000 ≈ 0.0794 s, and a full window gives 240000 / 188 / 16000 ≈ 0.0798 s.
    result.frameDuration = rows.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(rows.size()) / sampleRate;
    result.logProbs = std::move(rows);
    result.audioSamplesUsed = n;
    co_return result;
}

// Windows advance by 240000 − 32000 = 208000 samples; for 448001 samples they are [0, 240000),
// [208000, 448000) and [416000, 448001), each end clamped to the count.
std::vector<std::pair<int, int>> CtcKeywordSpotter::planWindows(int sampleCount) {
    std::vector<std::pair<int, int>> windows;
    const int stride = maxModelSamples - chunkOverlapSamples;
    for (int start = 0;; start += stride) {
        windows.emplace_back(start, std::min(start + maxModelSamples, sampleCount));
        // The loop stops at the first window whose unclamped end reaches the count, so there is
        // always at least one window and a count of 0 gives the single window (0, 0).
        if (start + maxModelSamples >= sampleCount) break;
    }
    return windows;
}

CtcLogProbResult CtcKeywordSpotter::joinWindows(const std::vector<CtcLogProbResult>& windows, int sampleCount) {
    // A first window that has no positive frame duration (zero or NaN) gives an empty result,
    // since the overlap frame count is derived from that duration.
    if (windows.empty() || !(windows.front().frameDuration > 0)) return {};
    const double firstDuration = windows.front().frameDuration;
    // The 2 s overlap as whole frames, truncated: 2 / 0.0798 = 25.06 gives 25.
    const auto k = static_cast<std::size_t>((static_cast<double>(chunkOverlapSamples) / sampleRate) / firstDuration);
    CtcFrames joined = windows.front().logProbs;
    for (std::size_t w = 1; w < windows.size(); ++w) {
        const CtcFrames& frames = windows[w].logProbs;
        // Empty windows add nothing and do not shift the overlap of the next window.
        if (frames.empty()) continue;
        // The overlap can never exceed the frames already joined or the frames of the new window.
        const std::size_t o = std::min({k, joined.size(), frames.size()});
        for (std::size_t j = 0; j < o; ++j) {
            auto& target = joined[joined.size() - o + j];
            for (std::size_t v = 0; v < target.size() && v < frames[j].size(); ++v)
                target[v] = 0.5f * (target[v] + frames[j][v]);
        }
        // Only the new window's frames past the overlap are appended.
        joined.insert(joined.end(), frames.begin() + static_cast<std::ptrdiff_t>(o), frames.end());
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(joined.size());
    result.logProbs = std::move(joined);
    // The first window's duration stands for every joined frame, including the frames of a shorter
    // last window.
    result.frameDuration = firstDuration;
    result.audioSamplesUsed = sampleCount;
    return result;
}

// Windows run one after another; the first failing window ends the whole call with its error, and
// results are joined only once every window has succeeded.
Task<Result<CtcLogProbResult>> CtcKeywordSpotter::computeChunked(CtcKeywordSpotter self, std::vector<float> samples) {
    const int count = static_cast<int>(samples.size());
    std::vector<CtcLogProbResult> results;
    for (const auto& [start, end] : planWindows(count)) {
        // Each window gets its own copy of its sample range, since computeWindow takes the samples
        // by value.
        std::vector<float> window(samples.begin() + start, samples.begin() + end);
        auto result = co_await computeWindow(self, std::move(window));
        if (!result) co_return platform::fail(result.error());
        results.push_back(std::move(*result));
    }
    co_return joinWindows(results, count);
}

Task<Result<CtcLogProbResult>> CtcKeywordSpotter::computeLogProbs(std::vector<float> samples) const {
    // Empty input completes at once with an empty result, and no model prediction is made.
    if (samples.empty()) return [] () -> Task<Result<CtcLogProbResult>> { co_return CtcLogProbResult{}; }();
    // Only audio longer than one model window is chunked; exactly 240000 samples is a single
    // window.
    if (samples.size() > static_cast<std::size_t>(maxModelSamples)) return computeChunked(*this, std::move(samples));
    return computeWindow(*this, std::move(samples));
}

// ---- Alignment

CtcKeywordSpotter::AlignmentTables CtcKeywordSpotter::alignmentTables(const CtcFrames& frames, int begin, int end,
                                                                       const std::vector<int>& ids) {
    // S[t][j] holds the best summed log-probability of matching the first j ids in the first t
    // frames. Each real id takes one frame, and frames between matches cost nothing because a cell
    // may copy the cell above it. B and E hold the span of the frame where the last id matched,
    // relative to begin, and are carried down with the score. The tables are laid out row by row
    // with width K + 1.
    AlignmentTables tables;
    tables.T = end - begin;
    tables.K = static_cast<int>(ids.size());
    const int T = tables.T;
    const int K = tables.K;
    const std::size_t width = static_cast<std::size_t>(K) + 1;
    // NEG marks cells that no path reaches; B and E start at 0.
    tables.S.assign((static_cast<std::size_t>(T) + 1) * width, NEG);
    tables.B.assign(tables.S.size(), 0);
    tables.E.assign(tables.S.size(), 0);
    auto at = [width](int t, int j) { return static_cast<std::size_t>(t) * width + static_cast<std::size_t>(j); };
    // Column 0 is 0 at every t, so a match may start at any frame without cost.
    for (int t = 0; t <= T; ++t) tables.S[at(t, 0)] = 0;

    for (int t = 1; t <= T; ++t) {
        const auto& frame = frames[static_cast<std::size_t>(begin + t - 1)];
        for (int j = 0; j < K; ++j) {
            const float diag = tables.S[at(t - 1, j)];
            const float stay = tables.S[at(t - 1, j + 1)];
            const int id = ids[static_cast<std::size_t>(j)];
            const std::size_t cell = at(t, j + 1);
            const std::size_t above = at(t - 1, j + 1);
            // A −1 id is a wildcard that passes to the next column without emitting; when it takes
            // the diagonal path, the span becomes the current frame.
            if (id == -1) {
                const float v = diag <= stay ? stay : diag;
                tables.S[cell] = v;
                if (v == diag) {
                    tables.B[cell] = t - 1;
                    tables.E[cell] = t;
                } else {
                    tables.B[cell] = tables.B[above];
                    tables.E[cell] = tables.E[above];
                }
            } else if (id >= 0 && id < static_cast<int>(frame.size())) {
                const float e = frame[static_cast<std::size_t>(id)];
                const float a = diag + e;
                const float s = stay + e;
                const float best = a <= s ? s : a;
                // On a tie with stay, the earlier score and its span are kept, so a repeated id
                // keeps the frame where it first matched.
                if (stay < best) {
                    tables.S[cell] = best;
                    tables.B[cell] = t - 1;
                    tables.E[cell] = t;
                } else {
                    tables.S[cell] = stay;
                    tables.B[cell] = tables.B[above];
                    tables.E[cell] = tables.E[above];
                }
            }
        }
    }
    // Only real ids count toward the mean, so wildcards do not dilute it; an all-wildcard list
    // divides by 1.
    const auto real = std::count_if(ids.begin(), ids.end(), [](int id) { return id != -1; });
    tables.divisor = real == 0 ? 1.0f : static_cast<float>(real);
    return tables;
}

std::vector<CtcDetectionCandidate> CtcKeywordSpotter::findDetections(const CtcFrames& logProbs,
                                                                     const std::vector<int>& tokenIds, bool merge,
                                                                     float threshold) {
    // Scores each end frame t as S[t][K] divided by the real-id count and keeps the peaks that
    // reach the threshold, each with the span of its last matched id.
    const int T = static_cast<int>(logProbs.size());
    const int K = static_cast<int>(tokenIds.size());
    std::vector<CtcDetectionCandidate> candidates;
    // No ids, no frames, or more ids than frames (every real id needs its own frame) gives no
    // candidates.
    if (K == 0 || T == 0 || T < K) return candidates;
    const auto tables = alignmentTables(logProbs, 0, T, tokenIds);
    const float c = tables.divisor;
    // A cell is never below the one above it, so S[t][K] never falls as t grows; q < e can
    // therefore hold only at t = T, where q is NEG.
    for (int t = K; t <= T; ++t) {
        const float e = tables.s(t, K) / c;
        const float p = t > K ? tables.s(t - 1, K) / c : NEG;
        const float q = t < T ? tables.s(t + 1, K) / c : NEG;
        if (p <= e && q < e && threshold <= e) candidates.push_back({e, tables.b(t, K), tables.e(t, K)});
    }
    // When no peak qualifies, the first end frame with the highest score is tried against the same
    // threshold.
    if (candidates.empty()) {
        int bestT = 0;
        float best = NEG;
        for (int t = K; t <= T; ++t) {
            const float v = tables.s(t, K) / c;
            if (v > best) {
                best = v;
                bestT = t;
            }
        }
        if (threshold <= best) candidates.push_back({best, tables.b(bestT, K), tables.e(bestT, K)});
    }
    if (!merge) return candidates;

    // A stable sort by start frame keeps equal starts in end-frame order before the overlap merge.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& x, const auto& y) { return x.startFrame < y.startFrame; });
    std::vector<CtcDetectionCandidate> merged;
    for (const auto& current : candidates) {
        // Overlapping or touching spans (end ≥ next start) merge into one.
        if (!merged.empty() && merged.back().endFrame >= current.startFrame) {
            auto& last = merged.back();
            // The merged span keeps the start of the higher-scoring candidate (the earlier one on
            // a tie), the higher score, and the later end.
            const int start = last.score < current.score ? current.startFrame : last.startFrame;
            last = {std::max(last.score, current.score), start, std::max(last.endFrame, current.endFrame)};
        } else {
            merged.push_back(current);
        }
    }
    return merged;
}

CtcWindowAlignment CtcKeywordSpotter::bestAlignmentInWindow(const CtcFrames& logProbs,
                                                            const std::vector<int>& tokenIds, int startFrame,
                                                            int endFrame) {
    // The window is clipped to the frames, so a start of −4 and an end of 99 over 3 frames become
    // [0, 3).
    const int ws = std::max(0, startFrame);
    const int we = std::min(endFrame, static_cast<int>(logProbs.size()));
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    const int K = static_cast<int>(tokenIds.size());
    // A window that is empty or shorter than the ids returns the clipped start twice and
    // −infinity.
    if (K == 0 || we <= ws || we - ws < K) return {ws, ws, minusInfinity};
    const auto tables = alignmentTables(logProbs, ws, we, tokenIds);
    int bestT = 0;
    float best = NEG;
    // The strict > keeps the earliest end frame that reaches the best score.
    for (int t = K; t <= tables.T; ++t) {
        if (tables.s(t, K) > best) {
            best = tables.s(t, K);
            bestT = t;
        }
    }
    // The table spans are relative to the window start, so ws shifts them back to frame indexes of
    // logProbs.
    return {ws + tables.b(bestT, K), ws + tables.e(bestT, K), best / tables.divisor};
}

// ---- Spotting

SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(const CtcFrames& logProbs,
                                                               const CustomVocabularyContext& vocabulary,
                                                               std::optional<float> minScore, double frameDuration) {
    // Searches every term independently; a term may add several detections, and the result also
    // carries the frames it searched.
    SpotKeywordsResult result;
    if (logProbs.empty()) return result;
    const int totalFrames = static_cast<int>(logProbs.size());
    for (const auto& term : vocabulary.terms) {
        // Terms shorter than the vocabulary's minimum, counted in graphemes, are never searched.
        if (static_cast<int>(platform::text::graphemeCount(term.text)) < vocabulary.minTermLength) continue;
        // CTC token ids take priority; the general token ids are used only when the term has no
        // CTC ids.
        const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!ids || ids->empty()) continue;
        // A given minimum is lowered by 1 for each id beyond three: −10 with five ids gives −12,
        // while one to three ids keep −10.
        const float threshold =
            minScore ? *minScore - static_cast<float>(std::max(0, static_cast<int>(ids->size()) - 3))
                     : ContextBiasingConstants::defaultMinKeywordScore;
        // Merging is always on here, so overlapping hits of one term come out as one detection.
        for (const auto& candidate : findDetections(logProbs, *ids, true, threshold)) {
            result.detections.push_back({term, candidate.score, totalFrames, candidate.startFrame, candidate.endFrame,
                                         frameDuration * candidate.startFrame, frameDuration * candidate.endFrame});
        }
    }
    // Every return path of this method except the empty-input one copies the searched frames into
    // the result.
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = totalFrames;
    return result;
}

Task<Result<SpotKeywordsResult>> CtcKeywordSpotter::spotKeywords(std::vector<float> samples,
                                                                 CustomVocabularyContext vocabulary,
                                                                 std::optional<float> minScore) const {
    // A failure in computing the frames is returned unchanged, and no term is searched.
    auto logProbs = co_await computeLogProbs(std::move(samples));
    if (!logProbs) co_return platform::fail(logProbs.error());
    co_return spotKeywordsFromLogProbs(logProbs->logProbs, vocabulary, minScore, logProbs->frameDuration);
}

}  // namespace auralith
