#pragma once

// Vector routines shared by the speaker records, the speaker utilities and
// the speaker database.

#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

namespace auralith {

// The vector scaled to unit Euclidean length: divided by the larger of its
// norm and 1e-12, so a zero vector stays zero; an empty vector stays empty.
std::vector<float> l2Normalize(std::span<const float> vector);

// sum[i] += values[i] for every i; the two spans have the same length.
void addInto(std::span<float> sum, std::span<const float> values);

// The element-wise mean of every embedding whose length equals the first one's
// (the others are left out), normalised. Nothing when the list is empty or its
// first embedding is; Embeddings is any range of things `embeddingOf` maps to
// a float span.
template <class Range, class EmbeddingOf>
bool averageOfLeadingLength(const Range& items, EmbeddingOf embeddingOf, std::vector<float>& out) {
    auto it = std::begin(items);
    if (it == std::end(items)) return false;
    const std::size_t length = std::span<const float>(embeddingOf(*it)).size();
    if (length == 0) return false;
    std::vector<float> sum(length, 0.0f);
    float count = 0;
    for (const auto& item : items) {
        const std::span<const float> e = embeddingOf(item);
        if (e.size() != length) continue;
        addInto(sum, e);
        count += 1;
    }
    for (auto& v : sum) v /= count;
    out = l2Normalize(sum);
    return true;
}

}  // namespace auralith
