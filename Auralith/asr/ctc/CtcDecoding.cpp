#include "Auralith/asr/ctc/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "Auralith/asr/ASRError.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordMark = "\u2581";

platform::Error refused(std::string message) { return toError(ASRError::processingFailed(std::move(message))); }

// Replaces every word mark with a space.
std::string withSpaces(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kWordMark.size(), kWordMark) == 0) {
            out.push_back(' ');
            i += kWordMark.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// The first `k` of indices 0..n-1 ordered by `better` (a strict order that
// also breaks ties by index). With `comparable` false (NaN among the values)
// a stable sort on "greater" alone decides, as the plain rule would.
template <class Value>
std::vector<int> firstByValue(int n, int k, const Value& value, int skip) {
    std::vector<int> out;
    if (k <= 0 || n <= 0) return out;
    bool hasNaN = false;
    for (int i = 0; i < n && !hasNaN; ++i) hasNaN = std::isnan(value(i));
    if (hasNaN) {
        std::vector<int> all;
        all.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            if (i != skip) all.push_back(i);
        std::stable_sort(all.begin(), all.end(), [&](int a, int b) { return value(a) > value(b); });
        if (static_cast<int>(all.size()) > k) all.resize(static_cast<std::size_t>(k));
        return all;
    }
    // Ascending index order: a later index enters only with a strictly
    // greater value than the one it passes, so equal values keep index order.
    out.reserve(static_cast<std::size_t>(k) + 1);
    for (int i = 0; i < n; ++i) {
        if (i == skip) continue;
        const float v = value(i);
        if (static_cast<int>(out.size()) == k && !(v > value(out.back()))) continue;
        auto at = out.end();
        while (at != out.begin() && v > value(*(at - 1))) --at;
        out.insert(at, i);
        if (static_cast<int>(out.size()) > k) out.pop_back();
    }
    return out;
}

}  // namespace

float logAddExp(float a, float b) {
    if (a == kMinusInfinity) return b;
    if (b == kMinusInfinity) return a;
    const float m = a > b ? a : b;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string ctcPiecesText(std::span<const int> ids, const AsrVocabulary& vocabulary) {
    std::string joined;
    for (const int id : ids)
        if (const auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
    return withSpaces(std::move(joined));
}

std::string ctcTokensToText(std::span<const int> ids, const AsrVocabulary& vocabulary) {
    return platform::text::trim(ctcPiecesText(ids, vocabulary), platform::text::CharacterSet::whitespaces);
}

// ---- Greedy

Result<std::vector<int>> ctcGreedyTokenIds(const ml::MultiArray& logits, int blankId) {
    if (!logits || logits.rank() < 3)
        return platform::fail(refused(fmt::format("CTC logits need at least three dimensions, got {}",
                                                  logits ? ml::shapeText(logits.shape()) : std::string("none"))));
    std::vector<int> ids;
    if (logits.count() == 0) return ids;
    const std::int64_t frames = logits.shape()[1], width = logits.shape()[2];
    const std::int64_t frameStride = logits.strides()[1], tokenStride = logits.strides()[2];
    int previous = -1;
    for (std::int64_t t = 0; t < frames; ++t) {
        int best = 0;
        float top = kMinusInfinity;
        const std::int64_t base = t * frameStride;
        if (logits.dataType() == ml::DataType::float32) {
            const float* row = logits.dataAs<float>() + base;
            if (tokenStride == 1) {
                for (std::int64_t v = 0; v < width; ++v)
                    if (row[v] > top) top = row[v], best = static_cast<int>(v);
            } else {
                for (std::int64_t v = 0; v < width; ++v)
                    if (row[v * tokenStride] > top) top = row[v * tokenStride], best = static_cast<int>(v);
            }
        } else {
            for (std::int64_t v = 0; v < width; ++v) {
                const float value = static_cast<float>(logits.get(base + v * tokenStride));
                if (value > top) top = value, best = static_cast<int>(v);
            }
        }
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return ids;
}

Result<std::string> ctcGreedyDecode(const ml::MultiArray& logits, const AsrVocabulary& vocabulary, int blankId) {
    auto ids = ctcGreedyTokenIds(logits, blankId);
    if (!ids) return platform::fail(ids.error());
    return ctcTokensToText(*ids, vocabulary);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& frames, const AsrVocabulary& vocabulary,
                            int blankId) {
    std::vector<int> ids;
    int previous = -1;
    for (const auto& frame : frames) {
        if (frame.empty()) continue;
        int best = 0;
        float top = frame[0];
        for (std::size_t v = 1; v < frame.size(); ++v)
            if (frame[v] > top) top = frame[v], best = static_cast<int>(v);
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return ctcTokensToText(ids, vocabulary);
}

// ---- Prefix beam search

std::vector<int> ctcFrameCandidates(std::span<const float> frame, int blankId, int count) {
    return firstByValue(static_cast<int>(frame.size()), count, [&](int i) { return frame[static_cast<std::size_t>(i)]; },
                        blankId);
}

namespace {

// Prefixes are nodes of a trie, so a prefix is one int and extending one
// copies nothing; the word state is kept as the joined text of its pieces.
class PrefixTrie {
public:
    PrefixTrie() { nodes_.push_back({-1, -1}); }
    static constexpr int root = 0;
    int child(int parent, int token) {
        const auto key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(parent)) << 32) |
                         static_cast<std::uint32_t>(token);
        const auto [it, inserted] = children_.try_emplace(key, static_cast<int>(nodes_.size()));
        if (inserted) nodes_.push_back({parent, token});
        return it->second;
    }
    int token(int node) const { return nodes_[static_cast<std::size_t>(node)].token; }
    std::vector<int> tokens(int node) const {
        std::vector<int> out;
        for (; node != root; node = nodes_[static_cast<std::size_t>(node)].parent)
            out.push_back(nodes_[static_cast<std::size_t>(node)].token);
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    struct Node {
        int parent;
        int token;
    };
    std::vector<Node> nodes_;
    std::unordered_map<std::uint64_t, int> children_;
};

struct Hypothesis {
    int node = PrefixTrie::root;
    float pBlank = 0;
    float pNonBlank = kMinusInfinity;
    float lmScore = 0;
    std::string word;        // the word pieces joined
    int prevWord = -1;       // index into the finished words, -1 for none
    float score() const { return logAddExp(pBlank, pNonBlank) + lmScore; }
};

struct FinishedWord {
    std::string text;
    std::uint32_t lmId;
};

// The map of one frame: entries in insertion order, found by prefix node.
class NextBeams {
public:
    void clear() {
        entries_.clear();
        index_.clear();
    }
    Hypothesis* find(int node) {
        const auto it = index_.find(node);
        return it == index_.end() ? nullptr : &entries_[static_cast<std::size_t>(it->second)];
    }
    void insert(Hypothesis h) {
        index_.emplace(h.node, static_cast<int>(entries_.size()));
        entries_.push_back(std::move(h));
    }
    std::vector<Hypothesis>& entries() { return entries_; }

private:
    std::vector<Hypothesis> entries_;
    std::unordered_map<int, int> index_;
};

float wordScore(const ARPALanguageModel& lm, std::uint32_t word, int prevWord,
                const std::vector<FinishedWord>& finished) {
    return lm.score(word, prevWord < 0 ? ARPALanguageModel::noWord : finished[static_cast<std::size_t>(prevWord)].lmId);
}

}  // namespace

namespace {

Result<std::vector<CtcBeam>> prefixBeamSearch(std::span<const std::span<const float>> frames,
                                              const AsrVocabulary& vocabulary, const ARPALanguageModel* lm,
                                              int beamWidth, int blankId, int tokensPerFrame, float alpha, float beta) {
    if (beamWidth < 0 || tokensPerFrame < 0)
        return platform::fail(refused(fmt::format("CTC beam search needs a beam width and a token count of at least 0, "
                                                  "got {} and {}",
                                                  beamWidth, tokensPerFrame)));
    std::vector<CtcBeam> result;
    if (frames.empty() || frames[0].empty()) {
        if (beamWidth > 0) result.push_back({{}, 0, kMinusInfinity, 0, {}, std::nullopt});
        return result;
    }
    const std::size_t width = frames[0].size();
    for (std::size_t t = 0; t < frames.size(); ++t)
        if (frames[t].size() < width)
            return platform::fail(refused(
                fmt::format("CTC frame {} holds {} values, fewer than the {} of frame 0", t, frames[t].size(), width)));
    const int V = static_cast<int>(width);

    // Each candidate's piece, split once: whether it starts a word and what follows the mark.
    struct Piece {
        std::string_view text;
        bool startsWord = false;
    };
    std::vector<Piece> pieces;
    if (lm) {
        pieces.resize(width);
        for (int c = 0; c < V; ++c) {
            const auto it = vocabulary.find(c);
            if (it == vocabulary.end()) continue;
            std::string_view text = it->second;
            const bool startsWord = text.starts_with(kWordMark);
            if (startsWord) text.remove_prefix(kWordMark.size());
            pieces[static_cast<std::size_t>(c)] = {text, startsWord};
        }
    }

    PrefixTrie trie;
    std::vector<FinishedWord> finished;
    std::vector<Hypothesis> beams{Hypothesis{}};
    NextBeams next;
    const bool blankInside = blankId >= 0 && blankId < V;
    for (const auto& frame : frames) {
        const float pBlankFrame = blankInside ? frame[static_cast<std::size_t>(blankId)] : kMinusInfinity;
        const std::vector<int> candidates = ctcFrameCandidates(frame.first(width), blankId, tokensPerFrame);
        next.clear();
        for (const Hypothesis& b : beams) {
            const float tot = logAddExp(b.pBlank, b.pNonBlank);
            const float x = pBlankFrame + tot;
            if (Hypothesis* held = next.find(b.node)) held->pBlank = logAddExp(held->pBlank, x);
            else next.insert({b.node, x, kMinusInfinity, b.lmScore, b.word, b.prevWord});

            // The word this beam would finish, scored once for all its candidates.
            int finishedIndex = b.prevWord;
            float finishTerm = 0;
            if (lm && !b.word.empty()) {
                const std::uint32_t id = lm->wordId(b.word);
                finishTerm = beta + alpha * wordScore(*lm, id, b.prevWord, finished);
                finished.push_back({b.word, id});
                finishedIndex = static_cast<int>(finished.size()) - 1;
            }
            const int last = b.node == PrefixTrie::root ? -1 : trie.token(b.node);
            for (const int c : candidates) {
                const float q = frame[static_cast<std::size_t>(c)];
                float y = 0;
                if (c == last) {
                    const float stay = b.pNonBlank + q;
                    if (Hypothesis* held = next.find(b.node)) held->pNonBlank = logAddExp(held->pNonBlank, stay);
                    else next.insert({b.node, kMinusInfinity, stay, b.lmScore, b.word, b.prevWord});
                    y = b.pBlank + q;
                } else {
                    y = tot + q;
                }
                const int extended = trie.child(b.node, c);
                if (Hypothesis* held = next.find(extended)) {
                    // The state of a prefix depends on the prefix alone: the held one stands.
                    held->pNonBlank = logAddExp(held->pNonBlank, y);
                    continue;
                }
                Hypothesis h{extended, kMinusInfinity, y, b.lmScore, {}, b.prevWord};
                if (!lm) {
                    h.word = b.word;
                } else if (const Piece& piece = pieces[static_cast<std::size_t>(c)]; piece.startsWord) {
                    h.word = piece.text;
                    if (!b.word.empty()) {
                        h.lmScore += finishTerm;
                        h.prevWord = finishedIndex;
                    }
                } else {
                    h.word.reserve(b.word.size() + piece.text.size());
                    h.word.append(b.word).append(piece.text);
                }
                next.insert(std::move(h));
            }
        }
        auto& entries = next.entries();
        const std::vector<int> kept = firstByValue(
            static_cast<int>(entries.size()), beamWidth,
            [&](int i) { return entries[static_cast<std::size_t>(i)].score(); }, -1);
        beams.clear();
        for (const int i : kept) beams.push_back(std::move(entries[static_cast<std::size_t>(i)]));
    }

    result.reserve(beams.size());
    for (const Hypothesis& h : beams) {
        CtcBeam beam{trie.tokens(h.node), h.pBlank, h.pNonBlank, h.lmScore, {}, std::nullopt};
        if (!h.word.empty()) beam.wordPieces.push_back(h.word);
        if (h.prevWord >= 0) beam.prevWord = finished[static_cast<std::size_t>(h.prevWord)].text;
        result.push_back(std::move(beam));
    }
    scoreFinalWords(result, lm, alpha, beta);
    return result;
}

std::string bestText(const std::vector<CtcBeam>& beams, const AsrVocabulary& vocabulary) {
    const CtcBeam* best = nullptr;
    for (const CtcBeam& beam : beams)
        if (!best || beam.score() > best->score()) best = &beam;
    return best ? ctcTokensToText(best->prefix, vocabulary) : std::string();
}

std::vector<std::span<const float>> spansOf(const std::vector<std::vector<float>>& frames) {
    std::vector<std::span<const float>> spans;
    spans.reserve(frames.size());
    for (const auto& f : frames) spans.emplace_back(f);
    return spans;
}

}  // namespace

void scoreFinalWords(std::vector<CtcBeam>& beams, const ARPALanguageModel* languageModel, float alpha, float beta) {
    if (!languageModel) return;
    for (CtcBeam& beam : beams) {
        std::string word;
        for (const auto& piece : beam.wordPieces) word += piece;
        if (word.empty()) continue;
        const std::optional<std::string_view> previous =
            beam.prevWord ? std::optional<std::string_view>(*beam.prevWord) : std::nullopt;
        beam.lmScore += beta + alpha * languageModel->score(word, previous);
    }
}

Result<std::vector<CtcBeam>> ctcPrefixBeamSearch(const std::vector<std::vector<float>>& frames,
                                                 const AsrVocabulary& vocabulary,
                                                 const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                                 int tokensPerFrame, float alpha, float beta) {
    const auto spans = spansOf(frames);
    return prefixBeamSearch(spans, vocabulary, languageModel, beamWidth, blankId, tokensPerFrame, alpha, beta);
}

Result<std::string> ctcBeamSearch(const std::vector<std::vector<float>>& frames, const AsrVocabulary& vocabulary,
                                  const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                  int tokensPerFrame, float alpha, float beta) {
    auto beams = ctcPrefixBeamSearch(frames, vocabulary, languageModel, beamWidth, blankId, tokensPerFrame, alpha, beta);
    if (!beams) return platform::fail(beams.error());
    return bestText(*beams, vocabulary);
}

Result<std::string> ctcBeamSearch(const ml::MultiArray& logits, const AsrVocabulary& vocabulary,
                                  const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                  int tokensPerFrame, float alpha, float beta) {
    if (!logits || logits.rank() < 3)
        return platform::fail(refused(fmt::format("CTC logits need at least three dimensions, got {}",
                                                  logits ? ml::shapeText(logits.shape()) : std::string("none"))));
    const std::int64_t frames = logits.count() == 0 ? 0 : logits.shape()[1];
    const std::int64_t width = logits.shape()[2];
    const std::int64_t frameStride = logits.strides()[1], tokenStride = logits.strides()[2];
    std::vector<std::span<const float>> rows;
    std::vector<std::vector<float>> copies;
    rows.reserve(static_cast<std::size_t>(frames));
    const bool direct = logits.dataType() == ml::DataType::float32 && tokenStride == 1;
    for (std::int64_t t = 0; t < frames; ++t) {
        if (direct) {
            rows.emplace_back(logits.dataAs<float>() + t * frameStride, static_cast<std::size_t>(width));
            continue;
        }
        std::vector<float> row(static_cast<std::size_t>(width));
        for (std::int64_t v = 0; v < width; ++v)
            row[static_cast<std::size_t>(v)] = static_cast<float>(logits.get(t * frameStride + v * tokenStride));
        copies.push_back(std::move(row));
    }
    if (!direct) rows = spansOf(copies);
    auto beams = prefixBeamSearch(rows, vocabulary, languageModel, beamWidth, blankId, tokensPerFrame, alpha, beta);
    if (!beams) return platform::fail(beams.error());
    return bestText(*beams, vocabulary);
}

}  // namespace auralith
