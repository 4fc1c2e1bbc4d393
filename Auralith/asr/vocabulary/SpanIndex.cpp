#include "Auralith/asr/vocabulary/SpanIndex.h"

#include <algorithm>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Columns are read 32 bytes at a time from any multiple of 32 below the
// number of words, and 16 at a time from up to three positions further on.
std::size_t strideFor(std::size_t words) { return (words + 31) / 32 * 32 + 32; }

#if defined(__x86_64__)
// 32 spans at a time where the processor can (the query runs for every
// form of every term).
__attribute__((target("avx2"))) void sharedEnoughAvx2(const std::uint8_t* const* columns, const std::uint8_t* amounts,
                                                     std::size_t used, const std::uint8_t* lengths,
                                                     const std::uint8_t* required, std::size_t spans,
                                                     std::uint8_t formLength, std::uint8_t formRequired,
                                                     PositionSet& out) {
    const __m256i length = _mm256_set1_epi8(static_cast<char>(formLength));
    const __m256i formNeeds = _mm256_set1_epi8(static_cast<char>(formRequired));
    __m256i caps[32];
    for (std::size_t k = 0; k < used; ++k) caps[k] = _mm256_set1_epi8(static_cast<char>(amounts[k]));
    for (std::size_t p = 0; p < spans; p += 32) {
        __m256i shared = _mm256_setzero_si256();
        for (std::size_t k = 0; k < used; ++k) {
            const __m256i column = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns[k] + p));
            shared = _mm256_adds_epu8(shared, _mm256_min_epu8(column, caps[k]));
        }
        const __m256i spanLength = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lengths + p));
        const __m256i spanNeeds = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(required + p));
        const __m256i spanLonger = _mm256_cmpeq_epi8(_mm256_max_epu8(spanLength, length), spanLength);
        const __m256i needs = _mm256_blendv_epi8(formNeeds, spanNeeds, spanLonger);
        const __m256i enough = _mm256_cmpeq_epi8(_mm256_max_epu8(shared, needs), shared);
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(enough));
        if (bits != 0) out.setThirtyTwo(p, bits);
    }
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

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
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto unused = [&](std::size_t from) {
        const __m128i counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.counts.data() + from));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(counts, zero)));
    };
    return ~(unused(0) | unused(16) << 16);
#else
    std::uint32_t used = 0;
    for (std::size_t c = 0; c < s.counts.size(); ++c) used |= std::uint32_t{s.counts[c] != 0} << c;
    return used;
#endif
}

}  // namespace

SpanIndex::SpanIndex(const std::vector<IndexedWord>& words, const SimilarityFloor& floor)
    : floor_(&floor), words_(words.size()), spans_(words.size()), stride_(strideFor(words.size())),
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
#if defined(__SSE2__)
            for (std::size_t p = 0; p < spans_; p += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to + p));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + p + j));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + p), _mm_adds_epu8(a, b));
            }
#else
            for (std::size_t p = 0; p < spans_; ++p)
                to[p] = static_cast<std::uint8_t>(std::min<unsigned>(255u, unsigned{to[p]} + from[p + j]));
#endif
        }
    }
    // A span's length: its words' lengths, with a space between each two
    // non-empty words of a phrase; unjudged when a word is, when it comes to
    // 255 or more, or when a word is outside ASCII. Saturating byte sums
    // give exactly that, as the words' unjudged lengths are 255.
    std::uint8_t* spaces = &counts_[(static_cast<std::uint32_t>(U' ') % kCounters) * stride_];
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    for (std::size_t p = 0; p < spans_; p += 16) {
        __m128i length = _mm_setzero_si128();
        __m128i pieces = _mm_setzero_si128();
        __m128i ascii = one;
        for (std::size_t j = 0; j < count; ++j) {
            const auto at = [&](const std::vector<std::uint8_t>& column) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(column.data() + p + j));
            };
            length = _mm_adds_epu8(length, at(single.lengths_));
            pieces = _mm_add_epi8(pieces, at(single.nonEmpty_));
            ascii = _mm_min_epu8(ascii, at(single.ascii_));
        }
        if (spaced) {
            const __m128i gaps = _mm_subs_epu8(pieces, one);
            length = _mm_adds_epu8(length, gaps);
            auto* column = reinterpret_cast<__m128i*>(spaces + p);
            _mm_storeu_si128(column, _mm_adds_epu8(_mm_loadu_si128(column), gaps));
        }
        // Outside ASCII: unjudged.
        length = _mm_or_si128(length, _mm_cmpeq_epi8(ascii, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lengths_.data() + p), length);
    }
    // Past the last span there is none.
    std::fill(lengths_.begin() + static_cast<std::ptrdiff_t>(spans_), lengths_.end(), kUnjudged);
#else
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
#endif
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
#if defined(__x86_64__)
    if (hasAvx2()) {
        const std::uint8_t* columns[kCounters];
        for (std::size_t k = 0; k < used; ++k) columns[k] = &counts_[counters[k] * stride_];
        sharedEnoughAvx2(columns, amounts, used, lengths_.data(), required_.data(), spans_,
                         static_cast<std::uint8_t>(n), formRequired, out);
        return;
    }
#endif
#if defined(__SSE2__)
    const __m128i formLength = _mm_set1_epi8(static_cast<char>(n));
    const __m128i formNeeds = _mm_set1_epi8(static_cast<char>(formRequired));
    const std::uint8_t* columns[kCounters];
    __m128i caps[kCounters];
    for (std::size_t k = 0; k < used; ++k) {
        columns[k] = &counts_[counters[k] * stride_];
        caps[k] = _mm_set1_epi8(static_cast<char>(amounts[k]));
    }
    for (std::size_t p = 0; p < spans_; p += 16) {
        __m128i shared = _mm_setzero_si128();
        for (std::size_t k = 0; k < used; ++k) {
            const __m128i column = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns[k] + p));
            shared = _mm_adds_epu8(shared, _mm_min_epu8(column, caps[k]));
        }
        const __m128i length = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&lengths_[p]));
        const __m128i spanNeeds = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&required_[p]));
        // The longer text decides: the span's need where it is at least as long as the form.
        const __m128i spanLonger = _mm_cmpeq_epi8(_mm_max_epu8(length, formLength), length);
        const __m128i needs = _mm_or_si128(_mm_and_si128(spanLonger, spanNeeds), _mm_andnot_si128(spanLonger, formNeeds));
        const __m128i enough = _mm_cmpeq_epi8(_mm_max_epu8(shared, needs), shared);
        // Unjudged lengths need 255, which no shared count reaches.
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(enough));
        if (bits != 0) out.setSixteen(p, bits);
    }
#else
    for (std::size_t p = 0; p < spans_; ++p) {
        unsigned shared = 0;
        for (std::size_t k = 0; k < used; ++k) shared += std::min<unsigned>(counts_[counters[k] * stride_ + p], amounts[k]);
        const unsigned needs = lengths_[p] >= n ? required_[p] : formRequired;
        if (shared >= needs) out.set(p);
    }
#endif
}

}  // namespace auralith::vocabulary
