/*
 * Turns per-frame CTC scores into token ids and text, either greedily (best token per frame,
 * repeats on adjacent frames merged, blanks dropped) or by prefix beam search. The search keeps,
 * for each collapsed prefix, the log probabilities of its alignments ending in blank and in its
 * last token. Each frame it extends every beam by the blank and the frame's top candidates, merges
 * entries that reach the same prefix through a per-frame hash map, and prunes to the best
 * `beamWidth` by score. Prefixes and words live in tries that only grow when an entry survives
 * pruning. With a language model, each finished word adds beta + alpha · score to the beam, and
 * scoreFinalWords scores the word still open after the last frame.
 */
#include "Auralith/asr/ctc/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "Auralith/asr/ASRError.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;

namespace {

// Log of probability zero; logAddExp treats it as the identity.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordMark = "\u2581";

// Every refusal in this file is reported as an ASR processing failure.
platform::Error refused(std::string message) { return toError(ASRError::processingFailed(std::move(message))); }

// The first `k` of indices 0..n-1 ordered by `better` (a strict order that
// also breaks ties by index). With `comparable` false (NaN among the values)
// a stable sort on "greater" alone decides, as the plain rule would.
template <class Value>
std::vector<int> firstByValue(int n, int k, const Value& value, int skip) {
    std::vector<int> out;
    if (k <= 0 || n <= 0) return out;
    // A single NaN anywhere switches the whole selection to a stable sort that compares with
    // greater-than alone, which is the rule the insertion path below reproduces for values without
    // NaN.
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
        // Once `out` is full, a value that is not strictly above the last kept one is passed over,
        // so the earlier index wins a tie. Example with values [2,3,3,1] and k 2: [0], then [1,0],
        // then index 2 (3 > 2) is inserted after index 1 to give [1,2,0], which is cut to [1,2];
        // index 3 is skipped.
        if (static_cast<int>(out.size()) == k && !(v > value(out.back()))) continue;
        auto at = out.end();
        while (at != out.begin() && v > value(*(at - 1))) --at;
        out.insert(at, i);
        // Room for k+1 was reserved for this moment, when the insert makes the list one too long.
        if (static_cast<int>(out.size()) > k) out.pop_back();
    }
    return out;
}

}  // namespace

// Subtracting the larger side keeps both exp arguments at or below 0, so nothing overflows. When
// both sides are minus infinity, b (minus infinity) is returned.
float logAddExp(float a, float b) {
    if (a == kMinusInfinity) return b;
    if (b == kMinusInfinity) return a;
    const float m = a > b ? a : b;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// Unknown ids add nothing. The joined pieces go through replaceWordStarts as a whole, so a word
// mark on any piece is handled in place.
std::string ctcPiecesText(std::span<const int> ids, const AsrVocabulary& vocabulary) {
    std::string joined;
    for (const int id : ids)
        if (const auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
    return replaceWordStarts(std::move(joined));
}

std::string ctcTokensToText(std::span<const int> ids, const AsrVocabulary& vocabulary) {
    return platform::text::trim(ctcPiecesText(ids, vocabulary), platform::text::CharacterSet::whitespaces);
}

// ---- Greedy

Result<std::vector<int>> ctcGreedyTokenIds(const ml::MultiArray& logits, int blankId) {
    // The message shows the shape, or "none" for an array that holds nothing.
    if (!logits || logits.rank() < 3)
        return platform::fail(refused(fmt::format("CTC logits need at least three dimensions, got {}",
                                                  logits ? ml::shapeText(logits.shape()) : std::string("none"))));
    std::vector<int> ids;
    // An array with no elements yields no ids; this returns before any data is read.
    if (logits.count() == 0) return ids;
    // Axis 1 is time and axis 2 the vocabulary. Offsets start at 0 with no batch or trailing-axis
    // term, so only batch element 0 and index 0 of any later axes are read.
    const std::int64_t frames = logits.shape()[1], width = logits.shape()[2];
    const std::int64_t frameStride = logits.strides()[1], tokenStride = logits.strides()[2];
    // -1 matches no token, so the first frame's best is never taken for a repeat.
    int previous = -1;
    for (std::int64_t t = 0; t < frames; ++t) {
        int best = 0;
        // Starting from minus infinity with a strict > keeps the first maximum. A row of NaN or
        // minus infinity leaves `best` at 0.
        float top = kMinusInfinity;
        const std::int64_t base = t * frameStride;
        if (logits.dataType() == ml::DataType::float32) {
            const float* row = logits.dataAs<float>() + base;
            // Contiguous float rows are scanned directly, with no stride multiply.
            if (tokenStride == 1) {
                for (std::int64_t v = 0; v < width; ++v)
                    if (row[v] > top) top = row[v], best = static_cast<int>(v);
            } else {
                for (std::int64_t v = 0; v < width; ++v)
                    if (row[v * tokenStride] > top) top = row[v * tokenStride], best = static_cast<int>(v);
            }
        } else {
            // Any other element type is read through get() at the flat element offset and
            // converted to float.
            for (std::int64_t v = 0; v < width; ++v) {
                const float value = static_cast<float>(logits.get(base + v * tokenStride));
                if (value > top) top = value, best = static_cast<int>(v);
            }
        }
        // `previous` is updated on blanks too, so a blank between two equal tokens keeps both:
        // 5,5,0,5 gives 5,5.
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
        // An empty frame leaves `previous` untouched, so it does not separate a repeat across it.
        if (frame.empty()) continue;
        int best = 0;
        // Unlike the array form, this starts from value 0. A NaN there stays best, because no
        // comparison with it is true ({nan, 9} gives 0).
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
    // The blank is never a candidate; `count` larger than the frame returns every other id.
    return firstByValue(static_cast<int>(frame.size()), count, [&](int i) { return frame[static_cast<std::size_t>(i)]; },
                        blankId);
}

namespace {

// An open-addressed map from 64-bit keys (never ~0) to ints, for the tries.
class FlatIndex {
public:
    // Capacities are powers of two from 64 up, so `& mask` can stand in for a modulo.
    FlatIndex() : keys_(64, kEmpty), values_(64, 0) {}
    // Empties the map, keeping room for about `expected` keys.
    void reset(std::size_t expected) {
        // Picks the smallest power of two, at least 64, with size·3 ≥ expected·4 + 4, which keeps
        // `expected` keys under a 3/4 load. For expected 100: 192 and 384 fall short of 404, so
        // 256.
        std::size_t size = 64;
        while (size * 3 < expected * 4 + 4) size *= 2;
        if (keys_.size() != size) {
            keys_.assign(size, kEmpty);
            values_.assign(size, 0);
        } else {
            // At the same size only the keys are cleared. Stale values are harmless because a
            // value is read only beside a matching key.
            std::fill(keys_.begin(), keys_.end(), kEmpty);
        }
        count_ = 0;
    }
    // The value under `key`, or -1.
    int find(std::uint64_t key) const {
        // Linear probing. The 3/4 load bound leaves an empty slot on every probe path, so the loop
        // ends.
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
            if (keys_[i] == key) return values_[i];
            if (keys_[i] == kEmpty) return -1;
        }
    }
    // The value under `key`, or `value` inserted under it.
    int findOrInsert(std::uint64_t key, int value) {
        // Grows before the insert that would pass 3/4 load: with 64 slots the 49th key (196 > 192)
        // doubles the table. On a duplicate key the stored value is returned rather than `value`,
        // which is how callers tell a new key from an old one.
        if ((count_ + 1) * 4 > keys_.size() * 3) grow();
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
            if (keys_[i] == key) return values_[i];
            if (keys_[i] == kEmpty) {
                keys_[i] = key;
                values_[i] = value;
                ++count_;
                return value;
            }
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    // Folds the high bits into the low ones, since the mask keeps only the low bits.
    static std::size_t hashOf(std::uint64_t x) {
        x ^= x >> 31;
        x *= 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(x ^ (x >> 29));
    }
    // Rehashes every key into a table twice the size. `count_` is unchanged because the same keys
    // move.
    void grow() {
        std::vector<std::uint64_t> keys(keys_.size() * 2, kEmpty);
        std::vector<int> values(keys.size(), 0);
        const std::size_t mask = keys.size() - 1;
        for (std::size_t j = 0; j < keys_.size(); ++j) {
            if (keys_[j] == kEmpty) continue;
            std::size_t i = hashOf(keys_[j]) & mask;
            while (keys[i] != kEmpty) i = (i + 1) & mask;
            keys[i] = keys_[j];
            values[i] = values_[j];
        }
        keys_ = std::move(keys);
        values_ = std::move(values);
    }
    std::vector<std::uint64_t> keys_;
    std::vector<int> values_;
    std::size_t count_ = 0;
};

// Parent in the high 32 bits and token in the low 32, so each (parent, token) pair has its own
// key.
std::uint64_t childKey(int parent, int token) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(parent)) << 32) | static_cast<std::uint32_t>(token);
}

// Token sequences as nodes of a trie: a sequence is one int, extending one
// copies nothing, and equal sequences are the same node.
class TokenTrie {
public:
    static constexpr int root = 0;
    // Node 0 is the root, the empty sequence; its parent and token of -1 are never read, because
    // walks stop at the root.
    TokenTrie() { nodes_.push_back({-1, -1}); }
    int child(int parent, int token) {
        // Offers the next free index. Getting that index back means the pair was new, so its node
        // is appended to match.
        const int node = index_.findOrInsert(childKey(parent, token), static_cast<int>(nodes_.size()));
        if (node == static_cast<int>(nodes_.size())) nodes_.push_back({parent, token});
        return node;
    }
    // The node of parent + [token], or -1 when it was never made.
    int find(int parent, int token) const { return index_.find(childKey(parent, token)); }
    int parent(int node) const { return nodes_[static_cast<std::size_t>(node)].parent; }
    int token(int node) const { return nodes_[static_cast<std::size_t>(node)].token; }
    std::size_t size() const { return nodes_.size(); }
    std::vector<int> tokens(int node) const {
        std::vector<int> out;
        // Walks the parent links up to the root and then reverses, so the ids come out in spoken
        // order.
        for (; node != root; node = parent(node)) out.push_back(token(node));
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    struct Node {
        int parent;
        int token;
    };
    std::vector<Node> nodes_;
    FlatIndex index_;
};

// The words being built: a word is the node of its pieces' ids in a trie,
// with its text (the pieces joined, the word mark left out) and its model
// id, worked out once, when first scored.
class WordTrie {
public:
    // Keeps references to the piece texts and the model, so both must outlive the trie.
    WordTrie(const std::vector<std::string_view>& pieceTexts, const ARPALanguageModel& lm)
        : pieceTexts_(pieceTexts), lm_(lm) {
        // Slot 0 belongs to the root word: empty text, no model id yet.
        texts_.emplace_back();
        lmIds_.push_back(kUnknown);
    }
    static constexpr int root = 0;
    // A new node is recognised by the trie growing. Its text is the parent's full text plus the
    // piece's text, copied once.
    int child(int word, int piece) {
        const int before = static_cast<int>(trie_.size());
        const int node = trie_.child(word, piece);
        if (node == before) {
            texts_.push_back(texts_[static_cast<std::size_t>(word)]);
            texts_.back() += pieceTexts_[static_cast<std::size_t>(piece)];
            lmIds_.push_back(kUnknown);
        }
        return node;
    }
    // True for the root and for any word whose pieces are all empty after the mark is stripped.
    bool empty(int word) const { return texts_[static_cast<std::size_t>(word)].empty(); }
    const std::string& text(int word) const { return texts_[static_cast<std::size_t>(word)]; }
    // The model lookup runs once per word and is cached in place of the not-yet-looked-up marker.
    std::uint32_t lmId(int word) {
        std::uint32_t& id = lmIds_[static_cast<std::size_t>(word)];
        if (id == kUnknown) id = lm_.wordId(text(word));
        return id;
    }

private:
    static constexpr std::uint32_t kUnknown = 0xFFFFFFFEu;
    const std::vector<std::string_view>& pieceTexts_;
    const ARPALanguageModel& lm_;
    TokenTrie trie_;
    std::vector<std::string> texts_;  // by node: the pieces joined
    std::vector<std::uint32_t> lmIds_;
};

// A prefix is a trie node once it survives a frame; until then an entry
// that extends a prefix by a token never seen after it holds the parent and
// the token, so pruned candidates never reach the tries. The word in
// progress is kept the same way.
struct Hypothesis {
    // Every beam carried into a frame has a real node; only entries created inside the frame can
    // be pending.
    int node = TokenTrie::root;  // -1 while pending: parent + [token]
    // Log 1 for the starting empty prefix, which has ended in blank before any frame.
    float pBlank = 0;
    float pNonBlank = kMinusInfinity;
    float lmScore = 0;
    int word = WordTrie::root;  // the word being built (with wordPiece: that word + [wordPiece])
    int prevWord = -1;          // the last finished word, -1 for none
    // Pending entries only: the node this prefix extends and the token that extends it.
    int parent = -1;
    int token = -1;
    // A piece to append to `word` once the entry survives, or -1.
    int wordPiece = -1;
};

// A node id with the top bit clear. Pending keys set that bit, so the two kinds never collide in
// one frame's map.
std::uint64_t prefixKey(int node) { return static_cast<std::uint32_t>(node); }
std::uint64_t pendingKey(int parent, int token) { return (std::uint64_t{1} << 63) | childKey(parent, token); }

// The map of one frame: entries in insertion order, found by prefix key.
class NextBeams {
public:
    // Must be called before each frame, since entries and keys from the last frame are dropped
    // here.
    void startFrame(std::size_t expected) {
        entries_.clear();
        index_.reset(expected);
    }
    Hypothesis* find(std::uint64_t key) {
        const int i = index_.find(key);
        // The pointer is valid only until the next insert, which may move the entries.
        return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)];
    }
    // Callers check find() first. A second insert under the same key would leave the key pointing
    // at the first entry.
    void insert(std::uint64_t key, const Hypothesis& h) {
        index_.findOrInsert(key, static_cast<int>(entries_.size()));
        entries_.push_back(h);
    }
    std::vector<Hypothesis>& entries() { return entries_; }

private:
    std::vector<Hypothesis> entries_;
    FlatIndex index_;
};

Result<std::vector<CtcBeam>> prefixBeamSearch(std::span<const std::span<const float>> frames,
                                              const AsrVocabulary& vocabulary, const ARPALanguageModel* lm,
                                              int beamWidth, int blankId, int tokensPerFrame, float alpha, float beta) {
    // A width or count of 0 is allowed; only negative values are refused.
    if (beamWidth < 0 || tokensPerFrame < 0)
        return platform::fail(refused(fmt::format("CTC beam search needs a beam width and a token count of at least 0, "
                                                  "got {} and {}",
                                                  beamWidth, tokensPerFrame)));
    std::vector<CtcBeam> result;
    if (frames.empty() || frames[0].empty()) {
        // No frames gives at most one beam, the empty prefix with probability 1.
        if (beamWidth > 0) result.push_back({{}, 0, kMinusInfinity, 0, {}, std::nullopt});
        return result;
    }
    // Frame 0 fixes V. Longer frames are read only up to V values, shorter ones are refused.
    const std::size_t width = frames[0].size();
    for (std::size_t t = 0; t < frames.size(); ++t)
        if (frames[t].size() < width)
            return platform::fail(refused(
                fmt::format("CTC frame {} holds {} values, fewer than the {} of frame 0", t, frames[t].size(), width)));
    const int V = static_cast<int>(width);

    // Each candidate's piece, split once: whether it starts a word and its text without the mark.
    std::vector<std::string_view> pieceTexts;
    std::vector<std::uint8_t> startsWord;
    // Word data is built only when there is a model; without one, entries never leave the root
    // word.
    if (lm) {
        pieceTexts.resize(width);
        startsWord.resize(width, 0);
        for (const auto& [c, piece] : vocabulary) {
            // Ids outside 0..V-1 can never be candidates, so their pieces are ignored.
            if (c < 0 || c >= V) continue;
            std::string_view text = piece;
            if (text.starts_with(kWordMark)) {
                text.remove_prefix(kWordMark.size());
                startsWord[static_cast<std::size_t>(c)] = 1;
            }
            pieceTexts[static_cast<std::size_t>(c)] = text;
        }
    }
    // An empty default model only gives the word trie something to refer to. It is never queried,
    // because scoring needs `lm`.
    static const ARPALanguageModel kNoModel;
    WordTrie words(pieceTexts, lm ? *lm : kNoModel);

    TokenTrie trie;
    std::vector<Hypothesis> beams{Hypothesis{}};
    NextBeams next;
    std::vector<float> scores;
    // A blank id outside 0..V-1 gives the blank probability zero, so no alignment ends in blank.
    const bool blankInside = blankId >= 0 && blankId < V;
    for (const auto& frame : frames) {
        const float pBlankFrame = blankInside ? frame[static_cast<std::size_t>(blankId)] : kMinusInfinity;
        const std::vector<int> candidates = ctcFrameCandidates(frame.first(width), blankId, tokensPerFrame);
        // Each beam adds at most its own key plus one key per candidate.
        next.startFrame(beams.size() * (candidates.size() + 1));
        for (const Hypothesis& b : beams) {
            const float tot = logAddExp(b.pBlank, b.pNonBlank);
            // Emitting a blank keeps the prefix, so all of its probability moves into pBlank.
            const float x = pBlankFrame + tot;
            const std::uint64_t own = prefixKey(b.node);
            if (Hypothesis* held = next.find(own)) held->pBlank = logAddExp(held->pBlank, x);
            else next.insert(own, {b.node, x, kMinusInfinity, b.lmScore, b.word, b.prevWord});

            // The word this beam would finish, scored once for all its candidates, when first needed.
            const bool finishes = lm && !words.empty(b.word);
            std::optional<float> finishTerm;
            const auto finishing = [&]() {
                if (!finishTerm)
                    finishTerm = beta + alpha * lm->score(words.lmId(b.word), b.prevWord < 0 ? ARPALanguageModel::noWord
                                                                                             : words.lmId(b.prevWord));
                return *finishTerm;
            };
            // The root has no last token, so no candidate counts as a repeat of it.
            const int last = b.node == TokenTrie::root ? -1 : trie.token(b.node);
            for (const int c : candidates) {
                const float q = frame[static_cast<std::size_t>(c)];
                float y = 0;
                // The same token again without a blank stays on the same prefix, from paths ending
                // in that token. A new copy of the token is reached only from paths ending in
                // blank: "a" then a gives "a", while "aa" needs a blank in between.
                if (c == last) {
                    const float stay = b.pNonBlank + q;
                    if (Hypothesis* held = next.find(own)) held->pNonBlank = logAddExp(held->pNonBlank, stay);
                    else next.insert(own, {b.node, kMinusInfinity, stay, b.lmScore, b.word, b.prevWord});
                    y = b.pBlank + q;
                } else {
                    y = tot + q;
                }
                // An existing trie child is used if there is one. Otherwise the extension stays
                // pending and no trie node is made unless it survives pruning.
                const int known = trie.find(b.node, c);
                const std::uint64_t key = known >= 0 ? prefixKey(known) : pendingKey(b.node, c);
                if (Hypothesis* held = next.find(key)) {
                    // The state of a prefix depends on the prefix alone: the held one stands.
                    held->pNonBlank = logAddExp(held->pNonBlank, y);
                    continue;
                }
                Hypothesis h{known, kMinusInfinity, y, b.lmScore, b.word, b.prevWord, b.node, c};
                if (lm) {
                    // A word-start piece opens a fresh word from the root and, if the word before
                    // it is not empty, finishes that word: it is scored and becomes prevWord. A
                    // lone mark has empty text, so the new word stays empty until later pieces
                    // arrive.
                    if (startsWord[static_cast<std::size_t>(c)]) {
                        h.word = WordTrie::root;
                        if (!pieceTexts[static_cast<std::size_t>(c)].empty()) h.wordPiece = c;
                        if (finishes) {
                            h.lmScore += finishing();
                            h.prevWord = b.word;
                        }
                    } else {
                        // A continuing piece lengthens the word in progress, applied only when the
                        // entry survives.
                        h.wordPiece = c;
                    }
                }
                next.insert(key, h);
            }
        }
        auto& entries = next.entries();
        scores.resize(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            scores[i] = logAddExp(entries[i].pBlank, entries[i].pNonBlank) + entries[i].lmScore;
        const std::vector<int> kept = firstByValue(
            static_cast<int>(entries.size()), beamWidth, [&](int i) { return scores[static_cast<std::size_t>(i)]; }, -1);
        beams.clear();
        for (const int i : kept) {
            Hypothesis h = entries[static_cast<std::size_t>(i)];
            // Survivors are promoted here, so the tries only ever hold kept prefixes and words.
            if (h.node < 0) h.node = trie.child(h.parent, h.token);
            // std::exchange clears wordPiece, so a beam carried into the next frame has no pending
            // piece.
            if (h.wordPiece >= 0) h.word = words.child(h.word, std::exchange(h.wordPiece, -1));
            beams.push_back(h);
        }
    }

    result.reserve(beams.size());
    for (const Hypothesis& h : beams) {
        // The open word goes in as one string, already joined without its marks.
        CtcBeam beam{trie.tokens(h.node), h.pBlank, h.pNonBlank, h.lmScore, {}, std::nullopt};
        if (!words.empty(h.word)) beam.wordPieces.push_back(words.text(h.word));
        if (h.prevWord >= 0) beam.prevWord = words.text(h.prevWord);
        result.push_back(std::move(beam));
    }
    // The last word is never scored inside the loop, because no word-start piece follows it; it is
    // scored here.
    scoreFinalWords(result, lm, alpha, beta);
    return result;
}

// Highest score wins, and the first beam wins a tie. The text comes from the token prefix, not
// from the word fields.
std::string bestText(const std::vector<CtcBeam>& beams, const AsrVocabulary& vocabulary) {
    const CtcBeam* best = nullptr;
    for (const CtcBeam& beam : beams)
        if (!best || beam.score() > best->score()) best = &beam;
    return best ? ctcTokensToText(best->prefix, vocabulary) : std::string();
}

// The spans point into `frames`, which must outlive them.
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
        // Joined pieces form the open word; an empty one adds nothing.
        std::string word;
        for (const auto& piece : beam.wordPieces) word += piece;
        if (word.empty()) continue;
        const std::optional<std::string_view> previous =
            beam.prevWord ? std::optional<std::string_view>(*beam.prevWord) : std::nullopt;
        // Adds to the score the beam already holds, so calling this twice on the same beams counts
        // the last word twice.
        beam.lmScore += beta + alpha * languageModel->score(word, previous);
    }
}

Result<std::vector<CtcBeam>> ctcPrefixBeamSearch(const std::vector<std::vector<float>>& frames,
                                                 const AsrVocabulary& vocabulary,
                                                 const ARPALanguageModel* languageModel, int beamWidth, int blankId,
                                                 int tokensPerFrame, float alpha, float beta) {
    // The spans live for this call only, which covers the whole search.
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
    // An array with no elements is searched as zero frames, so its data is never read.
    const std::int64_t frames = logits.count() == 0 ? 0 : logits.shape()[1];
    const std::int64_t width = logits.shape()[2];
    const std::int64_t frameStride = logits.strides()[1], tokenStride = logits.strides()[2];
    std::vector<std::span<const float>> rows;
    std::vector<std::vector<float>> copies;
    rows.reserve(static_cast<std::size_t>(frames));
    // Contiguous float32 rows are searched in place with no copy; any other layout or type is
    // copied row by row into floats.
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
    // The spans are taken only after every copy is made, because pushing into `copies` could move
    // rows that earlier spans point to.
    if (!direct) rows = spansOf(copies);
    auto beams = prefixBeamSearch(rows, vocabulary, languageModel, beamWidth, blankId, tokensPerFrame, alpha, beta);
    if (!beams) return platform::fail(beams.error());
    return bestText(*beams, vocabulary);
}

}  // namespace auralith
