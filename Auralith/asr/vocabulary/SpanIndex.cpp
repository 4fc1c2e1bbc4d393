#include "Auralith/asr/vocabulary/SpanIndex.h"

#include <algorithm>
#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace auralith::vocabulary {

PositionSet& PositionSet::operator|=(const PositionSet& other) {
    for (std::size_t k = 0; k < words_.size(); ++k) words_[k] |= other.words_[k];
    return *this;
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

SpanIndex::SpanIndex(const std::vector<const CharacterSummary*>& spans) : lengthStart_(kJudgedLength + 1, 0) {
    // Counting sort of the judged spans by length.
    std::size_t judged = 0;
    for (std::size_t p = 0; p < spans.size(); ++p) {
        if (!spans[p] || spans[p]->length >= kJudgedLength) {
            always_.push_back(p);
            continue;
        }
        ++judged;
        if (spans[p]->length + 1 < lengthStart_.size()) ++lengthStart_[spans[p]->length + 1];
    }
    for (std::size_t len = 1; len < lengthStart_.size(); ++len) lengthStart_[len] += lengthStart_[len - 1];
    order_.resize(judged);
    std::vector<std::uint32_t> next(lengthStart_.begin(), lengthStart_.end());
    for (std::size_t p = 0; p < spans.size(); ++p) {
        if (!spans[p] || spans[p]->length >= kJudgedLength) continue;
        const std::size_t len = spans[p]->length;
        order_[next[len]++] = static_cast<std::uint32_t>(p);
        shortest_ = std::min(shortest_, len);
        longest_ = std::max(longest_, len);
    }

    stride_ = (judged + 15) / 16 * 16;
    counts_.assign(kCounters * stride_, 0);
    shared_.assign(stride_, 0);
    for (std::size_t i = 0; i < judged; ++i) {
        const auto& counts = spans[order_[i]]->counts;
        for (std::size_t c = 0; c < kCounters; ++c) counts_[c * stride_ + i] = counts[c];
    }
}

void SpanIndex::addCandidates(const CharacterSummary& form, const SimilarityFloor& floor, PositionSet& out) {
    for (const std::size_t p : always_) out.set(p);
    if (order_.empty()) return;
    const std::size_t n = form.length;
    if (floor.floor() <= 0.0f || n >= kJudgedLength) {
        for (const std::uint32_t p : order_) out.set(p);
        return;
    }

    // The shared count each span length needs: max(length) − I within the
    // floor's distance, while I is at most the shorter length (−1: none).
    std::array<int, kJudgedLength> need;
    std::size_t first = order_.size();
    std::size_t last = 0;
    for (std::size_t len = shortest_; len <= longest_; ++len) {
        need[len] = -1;
        if (lengthStart_[len] == lengthStart_[len + 1]) continue;
        const std::size_t longer = std::max(n, len);
        if (longer == 0) {
            need[len] = 0;
        } else {
            const int distance = floor.maxDistance(longer);
            if (distance < 0) continue;
            const int required = std::max(0, static_cast<int>(longer) - distance);
            if (required > static_cast<int>(std::min(n, len))) continue;
            need[len] = required;
        }
        first = std::min<std::size_t>(first, lengthStart_[len]);
        last = std::max<std::size_t>(last, lengthStart_[len + 1]);
    }
    if (first >= last) return;

    // Shared characters: the sum over the form's counters of the smaller count.
    std::uint8_t counters[kCounters];
    std::uint8_t amounts[kCounters];
    std::size_t used = 0;
    for (std::size_t c = 0; c < kCounters; ++c)
        if (form.counts[c] != 0) {
            counters[used] = static_cast<std::uint8_t>(c);
            amounts[used++] = form.counts[c];
        }
    // The form has fewer than 255 characters, so the sums never saturate.
#if defined(__SSE2__)
    for (std::size_t i = first / 16 * 16; i < last; i += 16) {
        __m128i sum = _mm_setzero_si128();
        for (std::size_t k = 0; k < used; ++k) {
            const __m128i column =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(&counts_[counters[k] * stride_ + i]));
            sum = _mm_adds_epu8(sum, _mm_min_epu8(column, _mm_set1_epi8(static_cast<char>(amounts[k]))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&shared_[i]), sum);
    }
#else
    for (std::size_t i = first; i < last; ++i) {
        unsigned sum = 0;
        for (std::size_t k = 0; k < used; ++k)
            sum += std::min<unsigned>(counts_[counters[k] * stride_ + i], amounts[k]);
        shared_[i] = static_cast<std::uint8_t>(sum);
    }
#endif
    for (std::size_t len = shortest_; len <= longest_; ++len) {
        if (need[len] < 0) continue;
        const auto required = static_cast<unsigned>(need[len]);
        for (std::size_t i = lengthStart_[len]; i < lengthStart_[len + 1]; ++i)
            if (shared_[i] >= required) out.set(order_[i]);
    }
}

}  // namespace auralith::vocabulary
