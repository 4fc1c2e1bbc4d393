#include "Auralith/asr/vocabulary/SpanIndex.h"

#include <algorithm>
#include <bit>

namespace auralith::vocabulary {

PositionSet& PositionSet::operator|=(const PositionSet& other) {
    for (std::size_t k = 0; k < words_.size(); ++k) words_[k] |= other.words_[k];
    return *this;
}

std::vector<std::size_t> PositionSet::positions() const {
    std::vector<std::size_t> out;
    positions(out);
    return out;
}

void PositionSet::positions(std::vector<std::size_t>& out) const {
    out.clear();
    for (std::size_t k = 0; k < words_.size(); ++k) {
        std::uint64_t v = words_[k];
        while (v != 0) {
            const std::size_t p = k * 64 + static_cast<std::size_t>(std::countr_zero(v));
            if (p < size_) out.push_back(p);
            v &= v - 1;
        }
    }
}

namespace {

// The shared count two texts need for the similarity to reach the floor
// when the longer one has `longer` (below 255) characters: longer − the
// largest distance within it, or kUnjudged when none is.
std::uint8_t requiredShared(const SimilarityFloor& floor, std::size_t longer) {
    const int distance = floor.maxDistance(longer);
    if (distance < 0) return 255;
    return static_cast<std::uint8_t>(longer - std::min<std::size_t>(longer, static_cast<std::size_t>(distance)));
}

// The counters a summary uses, one bit each.
std::uint32_t usedCounters(const CharacterSummary& s) {
    std::uint32_t used = 0;
    for (std::size_t c = 0; c < s.counts.size(); ++c) used |= std::uint32_t{s.counts[c] != 0} << c;
    return used;
}

}  // namespace

SpanIndex::SpanIndex(const std::vector<IndexedWord>& words, const SimilarityFloor& floor)
    : floor_(&floor), words_(words.size()), spans_(words.size()), stride_(words.size()),
      counts_(kCounters * stride_, 0), lengths_(stride_, kUnjudged), required_(stride_, 255),
      nonEmpty_(stride_, 0), ascii_(stride_, 1) {
    for (std::size_t p = 0; p < words.size(); ++p) {
        const CharacterSummary& s = *words[p].summary;
        // The columns start at zero: only the few counters a word uses are written.
        for (std::uint32_t used = usedCounters(s); used != 0; used &= used - 1) {
            const auto c = static_cast<std::size_t>(std::countr_zero(used));
            counts_[c * stride_ + p] = s.counts[c];
        }
        if (s.length < kUnjudged)
            lengths_[p] = static_cast<std::uint8_t>(s.length);
        else
            always_.push_back(p);
        nonEmpty_[p] = s.length > 0;
        ascii_[p] = words[p].ascii;
    }
    finish();
}

SpanIndex::SpanIndex(const SpanIndex& single, std::size_t count, bool spaced)
    : floor_(single.floor_), words_(single.words_), spans_(single.words_ >= count ? single.words_ - count + 1 : 0),
      stride_(single.stride_), counts_(kCounters * stride_, 0), lengths_(stride_, kUnjudged),
      required_(stride_, 255) {
    // The counts add up (saturating, as the summaries of joined words do);
    // spaces are counted below.
    for (std::size_t c = 0; c < kCounters; ++c) {
        std::uint8_t* to = &counts_[c * stride_];
        const std::uint8_t* from = &single.counts_[c * stride_];
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t p = 0; p < spans_; ++p)
                to[p] = static_cast<std::uint8_t>(std::min<unsigned>(255u, unsigned{to[p]} + from[p + j]));
        }
    }
    // A span's length: its words' lengths, with a space between each two
    // non-empty words of a phrase; unjudged when a word is, when it comes to
    // 255 or more, or when a word is outside ASCII. Saturating byte sums
    // give exactly that, as the words' unjudged lengths are 255.
    std::uint8_t* spaces = &counts_[(static_cast<std::uint32_t>(U' ') % kCounters) * stride_];
    for (std::size_t p = 0; p < spans_; ++p) {
        std::size_t length = 0;
        std::size_t pieces = 0;
        bool ascii = true;
        for (std::size_t j = p; j < p + count; ++j) {
            length += single.lengths_[j];
            pieces += single.nonEmpty_[j];
            ascii = ascii && single.ascii_[j];
        }
        if (spaced && pieces > 1) {
            length += pieces - 1;
            spaces[p] = static_cast<std::uint8_t>(std::min<std::size_t>(255u, spaces[p] + pieces - 1));
        }
        lengths_[p] = ascii ? static_cast<std::uint8_t>(std::min<std::size_t>(length, kUnjudged)) : kUnjudged;
    }
    for (std::size_t p = 0; p < spans_; ++p)
        if (lengths_[p] == kUnjudged) always_.push_back(p);
    finish();
}

void SpanIndex::finish() {
    std::array<std::uint8_t, 256> required;
    for (std::size_t length = 0; length < kUnjudged; ++length) required[length] = requiredShared(*floor_, length);
    required[kUnjudged] = 255;
    for (std::size_t p = 0; p < spans_; ++p) required_[p] = required[lengths_[p]];
}

FormCounters::FormCounters(const CharacterSummary& form) : length(form.length) {
    for (std::size_t c = 0; c < form.counts.size(); ++c) {
        counters[used] = static_cast<std::uint8_t>(c);
        amounts[used] = form.counts[c];
        used += form.counts[c] != 0;
    }
}

void SpanIndex::addCandidates(const FormCounters& form, PositionSet& out) const {
    for (const std::size_t p : always_) out.set(p);
    const std::size_t n = form.length;
    if (floor_->floor() <= 0.0f || n == 0 || n >= kUnjudged) {
        // Nothing to judge by: every span.
        for (std::size_t p = 0; p < spans_; ++p) out.set(p);
        return;
    }
    // A span no longer than the form needs what the form's length asks.
    const std::uint8_t formRequired = requiredShared(*floor_, n);
    const std::uint8_t* counters = form.counters.data();
    const std::uint8_t* amounts = form.amounts.data();
    const std::size_t used = form.used;
    // The form has fewer than 255 characters, so the shared counts never saturate.
    for (std::size_t p = 0; p < spans_; ++p) {
        unsigned shared = 0;
        for (std::size_t k = 0; k < used; ++k) shared += std::min<unsigned>(counts_[counters[k] * stride_ + p], amounts[k]);
        const unsigned needs = lengths_[p] >= n ? required_[p] : formRequired;
        if (shared >= needs) out.set(p);
    }
}

}  // namespace auralith::vocabulary
