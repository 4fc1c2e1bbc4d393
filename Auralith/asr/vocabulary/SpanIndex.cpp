#include "Auralith/asr/vocabulary/SpanIndex.h"

#include <algorithm>
#include <bit>

namespace auralith::vocabulary {

PositionSet& PositionSet::operator|=(const PositionSet& other) {
    for (std::size_t k = 0; k < words_.size(); ++k) words_[k] |= other.words_[k];
    return *this;
}

void PositionSet::unite(const std::uint64_t* data) {
    for (std::size_t k = 0; k < words_.size(); ++k) words_[k] |= data[k];
}

PositionSet& PositionSet::operator&=(const PositionSet& other) {
    for (std::size_t k = 0; k < words_.size(); ++k) words_[k] &= other.words_[k];
    return *this;
}

PositionSet PositionSet::shiftedDown(std::size_t offset) const {
    PositionSet out(size_);
    const std::size_t whole = offset / 64;
    const std::size_t bits = offset % 64;
    for (std::size_t k = 0; k + whole < words_.size(); ++k) {
        std::uint64_t v = words_[k + whole] >> bits;
        if (bits != 0 && k + whole + 1 < words_.size()) v |= words_[k + whole + 1] << (64 - bits);
        out.words_[k] = v;
    }
    return out;
}

std::vector<std::size_t> PositionSet::positions() const {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < words_.size(); ++k) {
        std::uint64_t v = words_[k];
        while (v != 0) {
            const std::size_t p = k * 64 + static_cast<std::size_t>(std::countr_zero(v));
            if (p < size_) out.push_back(p);
            v &= v - 1;
        }
    }
    return out;
}

SpanIndex::SpanIndex(const std::vector<IndexedWord>& words, std::size_t joinWords, bool spaced)
    : size_(words.size()), words_((words.size() + 63) / 64), byLength_(kLengthSlots * words_, 0),
      bigrams_(32 * 32 * words_, 0), usedBigram_(32 * 32, false), always_(words.size()) {
    const std::size_t W = words.size();
    // A span starting at p holds the bigrams of words p .. p + joinWords − 1
    // and those its seams add: a glued span joins the last character of one
    // word to the first of the next; a spaced span puts a space on both sides
    // of each inner seam (taken for every word, which only keeps more spans).
    const auto add = [&](std::size_t key, std::size_t wordPosition) {
        usedBigram_[key] = true;
        std::uint64_t* set = &bigrams_[key * words_];
        const std::size_t first = wordPosition >= joinWords - 1 ? wordPosition - (joinWords - 1) : 0;
        for (std::size_t p = first; p <= wordPosition; ++p) set[p / 64] |= std::uint64_t{1} << (p % 64);
    };
    for (std::size_t p = 0; p < W; ++p) {
        const Characters& c = *words[p].characters;
        for (std::size_t k = 0; k + 1 < c.size(); ++k) add(bigramKey(c[k], c[k + 1]), p);
        if (c.empty()) continue;
        if (spaced) {
            add(bigramKey(c.back(), U' '), p);
            add(bigramKey(U' ', c.front()), p);
        } else if (p + 1 < W && !words[p + 1].characters->empty()) {
            add(bigramKey(c.back(), words[p + 1].characters->front()), p);
        }
    }
    for (std::size_t p = 0; p + joinWords <= W; ++p) {
        std::size_t length = spaced ? joinWords - 1 : 0;
        bool judged = true;
        for (std::size_t j = p; j < p + joinWords; ++j) {
            length += words[j].characters->size();
            // Words that normalise to nothing drop out of a span and change its seams.
            judged = judged && words[j].ascii && !words[j].characters->empty();
        }
        if (!judged) always_.set(p);
        const std::size_t slot = std::min(length, kLengthSlots - 1);
        byLength_[slot * words_ + p / 64] |= std::uint64_t{1} << (p % 64);
    }
    // Spans that run past the end of the transcript are never asked for.
}

PositionSet SpanIndex::candidates(const Characters& form, float floor) const {
    PositionSet shares(size_);
    for (std::size_t k = 0; k + 1 < form.size(); ++k) {
        const std::size_t key = bigramKey(form[k], form[k + 1]);
        if (usedBigram_[key]) shares.unite(&bigrams_[key * words_]);
    }

    PositionSet out = always_;
    PositionSet needsBigram(size_);
    const std::size_t formLength = form.size();
    for (std::size_t length = 0; length < kLengthSlots; ++length) {
        const std::uint64_t* spans = &byLength_[length * words_];
        const bool open = length == kLengthSlots - 1;  // every longer length too: judged loosely
        const std::size_t longer = std::max(length, formLength);
        if (longer == 0) {
            out.unite(spans);
            continue;
        }
        const auto reaches = [&](std::size_t distance) {
            return 1.0f - static_cast<float>(distance) / static_cast<float>(longer) >= floor;
        };
        const std::size_t gap = length > formLength ? length - formLength : formLength - length;
        if (!open && !reaches(gap)) continue;
        std::size_t budget = 0;
        while (budget < longer && reaches(budget + 1)) ++budget;
        // With d edits at most, the texts still share max(length) − 1 − 2d bigrams.
        if (!open && longer >= 2 * budget + 2)
            needsBigram.unite(spans);
        else
            out.unite(spans);
    }
    needsBigram &= shares;
    out |= needsBigram;
    return out;
}

}  // namespace auralith::vocabulary
