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

// l2Normalize in place: the same arithmetic, so the same bits, without a new vector.
void l2NormalizeInPlace(std::span<float> vector);
// The same, given the vector's sumOfSquares (so a caller that needs that sum anyway computes it once).
void l2NormalizeInPlace(std::span<float> vector, float sumOfSquares);

// The float sum of v[i] * v[i], added in index order.
float sumOfSquares(std::span<const float> vector);

// v[i] /= divisor for every i.
void divideInPlace(std::span<float> vector, float divisor);

// sum[i] += row[i] for every row, the rows added in order, so every element
// gets the bits of adding them one by one; each row holds sum.size() values.
void sumRowsInto(std::span<float> sum, std::span<const float* const> rows);

// The element-wise mean of every embedding whose length equals the first one's
// (the others are left out), normalised. Nothing when the list is empty or its
// first embedding is; Embeddings is any range of things `embeddingOf` maps to
// a float span. `out` is overwritten only when the answer is true, reusing its
// storage; it must not be one of the items.
template <class Range, class EmbeddingOf>
bool averageOfLeadingLength(const Range& items, EmbeddingOf embeddingOf, std::vector<float>& out) {
    auto it = std::begin(items);
    if (it == std::end(items)) return false;
    const std::size_t length = std::span<const float>(embeddingOf(*it)).size();
    if (length == 0) return false;
    std::vector<const float*> rows;
    rows.reserve(std::size(items));
    for (const auto& item : items) {
        const std::span<const float> e = embeddingOf(item);
        if (e.size() == length) rows.push_back(e.data());
    }
    out.assign(length, 0.0f);
    sumRowsInto(out, rows);
    divideInPlace(out, static_cast<float>(rows.size()));
    l2NormalizeInPlace(out);
    return true;
}

}  // namespace auralith
