#pragma once

// Decoding the per-frame output of a CTC model (one score per vocabulary
// token and per encoder frame, one of them the blank) into text: greedy
// decoding and prefix beam search, the latter optionally rescored word by
// word with an ARPA bigram model. Pieces mark a word start with U+2581,
// which becomes a space in the text.
//
// Inputs are a multi-array [batch, T, V, ...] (batch element 0 is read,
// through the array's strides and in any element type) or a list of frames.
// The beam search adds the values as natural-log probabilities; greedy
// decoding only compares them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/ctc/ARPALanguageModel.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

// ln(e^a + e^b) in single precision, exact when either side is minus infinity.
float logAddExp(float a, float b);

// One hypothesis of the beam search.
struct CtcBeam {
    std::vector<int> prefix;  // collapsed token ids (no blanks, no merged repeats)
    float pBlank = 0;         // log probability of the alignments ending in blank
    float pNonBlank = 0;      // ... ending in the last token of `prefix`
    float lmScore = 0;        // weighted language-model terms of the finished words
    std::vector<std::string> wordPieces;  // the word being built, without its "▁"
    std::optional<std::string> prevWord;  // the last finished word

    float total() const { return logAddExp(pBlank, pNonBlank); }
    float score() const { return total() + lmScore; }
    std::optional<int> lastToken() const {
        return prefix.empty() ? std::nullopt : std::optional<int>(prefix.back());
    }
};

// The pieces of the ids joined with no separator, "▁" turned into spaces,
// nothing trimmed. Unknown ids are skipped.
std::string ctcPiecesText(std::span<const int> ids, const AsrVocabulary& vocabulary);

// The pieces of the ids joined, "▁" turned into spaces, spaces and tabs
// trimmed from both ends (line breaks stay). Unknown ids are skipped.
std::string ctcTokensToText(std::span<const int> ids, const AsrVocabulary& vocabulary);

// The best token of each frame of batch element 0, repeats on adjacent frames
// merged and blanks dropped (the first maximum wins). Refuses arrays of fewer
// than three dimensions with a processing error.
platform::Result<std::vector<int>> ctcGreedyTokenIds(const platform::ml::MultiArray& logits, int blankId);

platform::Result<std::string> ctcGreedyDecode(const platform::ml::MultiArray& logits,
                                              const AsrVocabulary& vocabulary, int blankId);
// Frames of any length; an empty frame is skipped and does not separate a repeat.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& frames, const AsrVocabulary& vocabulary,
                            int blankId);

// The token ids other than `blankId` among the first frame.size() ones, by
// value, highest first, equal values in ascending id order, cut to `count`.
std::vector<int> ctcFrameCandidates(std::span<const float> frame, int blankId, int count);

// The beams after the last frame, in their order, with the last words
// scored (see scoreFinalWords). V is the size of frame 0; every frame must
// hold at least V values and `beamWidth` and `tokensPerFrame` must not be
// negative, else a processing error.
platform::Result<std::vector<CtcBeam>> ctcPrefixBeamSearch(const std::vector<std::vector<float>>& frames,
                                                           const AsrVocabulary& vocabulary,
                                                           const ARPALanguageModel* languageModel, int beamWidth,
                                                           int blankId, int tokensPerFrame, float alpha, float beta);

// The text of the best beam ("" when there is none).
platform::Result<std::string> ctcBeamSearch(const std::vector<std::vector<float>>& frames,
                                            const AsrVocabulary& vocabulary, const ARPALanguageModel* languageModel,
                                            int beamWidth, int blankId, int tokensPerFrame, float alpha, float beta);
// The same over [batch, T, V, ...]: row t of batch element 0 is frame t.
platform::Result<std::string> ctcBeamSearch(const platform::ml::MultiArray& logits, const AsrVocabulary& vocabulary,
                                            const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                            int tokensPerFrame, float alpha, float beta);

// Adds beta + alpha · lm(word | prevWord) to each beam whose word in progress
// is not empty, when a model is given.
void scoreFinalWords(std::vector<CtcBeam>& beams, const ARPALanguageModel* languageModel, float alpha, float beta);

}  // namespace auralith
