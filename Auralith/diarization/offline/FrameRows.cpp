#include "Auralith/diarization/offline/FrameRows.h"

namespace auralith {

FrameRows::FrameRows(std::initializer_list<std::initializer_list<float>> rows) {
    std::size_t values = 0;
    for (const auto& row : rows) values += row.size();
    reserve(rows.size(), values);
    for (const auto& row : rows) push_back(row);
}

FrameRows::FrameRows(const std::vector<std::vector<float>>& rows) {
    std::size_t values = 0;
    for (const auto& row : rows) values += row.size();
    reserve(rows.size(), values);
    for (const auto& row : rows) push_back(row);
}

FrameRows::FrameRows(std::size_t frames, std::span<const float> row) {
    reserve(frames, frames * row.size());
    for (std::size_t f = 0; f < frames; ++f) push_back(row);
}

FrameRows FrameRows::filled(std::size_t frames, std::size_t width, float value) {
    FrameRows rows;
    rows.values_.assign(frames * width, value);
    rows.rows_ = frames;
    rows.width_ = width;
    return rows;
}

void FrameRows::reserve(std::size_t frames, std::size_t values) {
    values_.reserve(values);
    if (!ends_.empty()) ends_.reserve(frames);
}

FrameRows::FrameRow FrameRows::appendRow(std::size_t width, float value) {
    if (rows_ == 0 && ends_.empty()) {
        width_ = width;
    } else if (ends_.empty() && width != width_) {
        // The first row of another width: from here on every row's end is kept.
        ends_.reserve(rows_ + 1);
        for (std::size_t i = 1; i <= rows_; ++i) ends_.push_back(i * width_);
    }
    const std::size_t at = values_.size();
    values_.resize(at + width, value);
    if (!ends_.empty()) ends_.push_back(values_.size());
    ++rows_;
    return {values_.data() + at, width};
}

void FrameRows::push_back(std::span<const float> row) {
    // The row may be one of these rows, which growing would move.
    const float* first = values_.data();
    if (!row.empty() && row.data() >= first && row.data() < first + values_.size()) {
        const std::vector<float> copy(row.begin(), row.end());
        push_back(std::span<const float>(copy));
        return;
    }
    const FrameRow added = appendRow(row.size());
    std::copy(row.begin(), row.end(), added.begin());
}

bool operator==(const FrameRows& a, const FrameRows& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace auralith
