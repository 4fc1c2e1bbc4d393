#pragma once

// Hand-built inputs of the rescorer's tests: a character-level CTC tokenizer,
// word timings at 0.08 s a token, and log-probability frames that hold a
// given text one token per frame.

#include <memory>
#include <string>
#include <vector>

#include "Auralith/asr/vocabulary/VocabularyRescorer.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"

namespace auralith::testing {

inline constexpr double kFrame = 0.08;
inline constexpr int kBlankClass = 0;
inline constexpr float kMiss = -10.0f;  // the log-probability of a class the audio does not hold

// "▁" is 1, "a".."z" are 2..27, "'" 28, "-" 29; unknown symbols are "<unk>" (30).
inline std::shared_ptr<const CtcTokenizer> characterTokenizer() {
    std::unordered_map<std::string, int> vocab{{"\u2581", 1}, {"'", 28}, {"-", 29}, {"<unk>", 30}};
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = 2 + (c - 'a');
    return std::make_shared<const CtcTokenizer>(std::make_shared<const BpeTokenizer>(
        std::move(vocab), std::vector<std::pair<std::string, std::string>>{},
        std::unordered_map<std::string, int>{}));
}

inline constexpr int kClasses = 31;

// The audio of `spoken`: its tokens two frames each (log-probability 0, the
// rest kMiss), after `lead` blank frames and followed by `tail` more. A token
// the audio lacks costs one kMiss frame; one it holds but a text skips, two.
inline CtcFrames framesHolding(const std::string& spoken, int lead = 2, int tail = 2) {
    CtcFrames frames;
    const auto frame = [&](int dominant) {
        std::vector<float> row(kClasses, kMiss);
        row[static_cast<std::size_t>(dominant)] = 0.0f;
        frames.push_back(std::move(row));
    };
    for (int k = 0; k < lead; ++k) frame(kBlankClass);
    for (const int id : characterTokenizer()->encode(spoken)) {
        frame(id);
        frame(id);
    }
    for (int k = 0; k < tail; ++k) frame(kBlankClass);
    return frames;
}

// Token timings of word-marked pieces ("▁data", "base", ...), one after
// another at 0.08 s each from `start`.
inline std::vector<TokenTiming> timings(const std::vector<std::string>& tokens, double start = 0.0) {
    std::vector<TokenTiming> out;
    double t = start;
    for (const auto& token : tokens) {
        out.push_back({token, 0, t, t + kFrame, 1.0f});
        t += kFrame;
    }
    return out;
}

// A term whose CTC ids are the character tokenizer's.
inline CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases = {}) {
    CustomVocabularyTerm t(text);
    if (!aliases.empty()) t.aliases = std::move(aliases);
    t.ctcTokenIds = characterTokenizer()->encode(text);
    return t;
}

inline CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext v;
    v.terms = std::move(terms);
    return v;
}

struct RescorerOptions {
    bool useBKTree = false;
    bool withTree = false;
    int bkTreeMaxDistance = 3;
    bool debugMode = false;
    bool withTokenizer = true;
    VocabularyRescorer::Config config{};
};

inline VocabularyRescorer rescorerFor(CustomVocabularyContext vocabulary, RescorerOptions options = {}) {
    std::optional<BKTree> tree;
    if (options.withTree) tree.emplace(vocabulary.terms);
    return VocabularyRescorer(nullptr, std::move(vocabulary), options.config,
                              options.withTokenizer ? characterTokenizer() : nullptr, options.useBKTree,
                              std::move(tree), options.bkTreeMaxDistance, options.debugMode);
}

// Captures the log with private values shown, so debug lines can be compared.
class DebugLog {
public:
    DebugLog() { platform::setRedactPrivate(false); }
    ~DebugLog() { platform::setRedactPrivate(true); }
    platform::CaptureSink* operator->() { return &capture_.sink(); }

private:
    platform::ScopedLogCapture capture_;
};

// Records the window scorings of its lifetime.
class AlignmentRecorder {
public:
    AlignmentRecorder() { VocabularyRescorer::recordAlignmentCalls(&calls); }
    ~AlignmentRecorder() { VocabularyRescorer::recordAlignmentCalls(nullptr); }
    std::vector<VocabularyRescorer::AlignmentCall> calls;
};

}  // namespace auralith::testing
