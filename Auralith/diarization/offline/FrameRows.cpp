/*
 * Builds and compares FrameRows buffers and packs them into PackedFrameRows. Every builder goes
 * through appendRow, which keeps one width_ while the rows agree and switches to a per-row ends_
 * list at the first row of another width; push_back then copies a row's values into the space
 * appendRow opens. PackedFrameRows reads a FrameRows once and stores one byte per row when every
 * row fits, or keeps a copy otherwise, and unpack rebuilds an equal FrameRows either way.
 */
#include "Auralith/diarization/offline/FrameRows.h"

#include <cstring>

namespace auralith {

FrameRows::FrameRows(std::initializer_list<std::initializer_list<float>> rows) {
    // Counting the values first lets reserve size the buffer once, so the pushes below never
    // reallocate; ends_ is still empty here, so only values_ is reserved.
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
    // Writes the values and the shape directly instead of appending rows, so no ends_ list is
    // made; with zero frames the width is still recorded.
    rows.values_.assign(frames * width, value);
    rows.rows_ = frames;
    rows.width_ = width;
    return rows;
}

void FrameRows::reserve(std::size_t frames, std::size_t values) {
    values_.reserve(values);
    // The per-row ends are reserved only when they are already in use, because a buffer of one
    // width never needs them.
    if (!ends_.empty()) ends_.reserve(frames);
}

FrameRows::FrameRow FrameRows::appendRow(std::size_t width, float value) {
    if (rows_ == 0 && ends_.empty()) {
        width_ = width;
    } else if (ends_.empty() && width != width_) {
        // The first row of another width: from here on every row's end is kept.
        ends_.reserve(rows_ + 1);
        // Example: two rows of width 3 and then one of width 5 make ends_ {3, 6} here and then add
        // 11 below, and width_ stops being read.
        for (std::size_t i = 1; i <= rows_; ++i) ends_.push_back(i * width_);
    }
    const std::size_t at = values_.size();
    // The returned view points into values_ and is valid only until the buffer grows again.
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
        // The copy lies outside values_, so this call goes straight on to appendRow.
        push_back(std::span<const float>(copy));
        return;
    }
    const FrameRow added = appendRow(row.size());
    std::copy(row.begin(), row.end(), added.begin());
}

namespace {

// Exactly +0.0f or 1.0f, by their bits.
int packedBit(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits == 0 ? 0 : bits == 0x3f800000u ? 1 : -1;
}

}  // namespace

PackedFrameRows::PackedFrameRows(const FrameRows& rows) : rows_(rows.size()) {
    width_ = rows.empty() ? 0 : rows.front().size();
    // A byte holds only widths of at most 8, and the first row's width must be every row's width.
    bool packable = width_ <= 8;
    if (packable) {
        bits_.resize(rows_);
        for (std::size_t r = 0; r < rows_ && packable; ++r) {
            const auto row = rows[r];
            if (row.size() != width_) {
                packable = false;
                break;
            }
            std::uint8_t byte = 0;
            for (std::size_t i = 0; i < width_; ++i) {
                const int bit = packedBit(row[i]);
                if (bit < 0) {
                    packable = false;
                    break;
                }
                // Example: the row {1, 0, 1} becomes byte 0b101, which is 5.
                byte = static_cast<std::uint8_t>(byte | bit << i);
            }
            bits_[r] = byte;
        }
    }
    // Any failure, even midway, drops the partial bytes and keeps a full copy of the rows instead.
    if (!packable) {
        bits_ = {};
        asTheyAre_.emplace(rows);
    }
}

FrameRows PackedFrameRows::unpack() const {
    if (asTheyAre_) return *asTheyAre_;
    // Every slot starts as +0.0f, so only the 1 bits need writing, which keeps the rows bit for
    // bit equal to the ones that were packed.
    auto rows = FrameRows::filled(rows_, width_, 0.0f);
    for (std::size_t r = 0; r < rows_; ++r) {
        const auto row = rows[r];
        for (std::size_t i = 0; i < width_; ++i)
            if (bits_[r] >> i & 1u) row[i] = 1.0f;
    }
    return rows;
}

bool operator==(const FrameRows& a, const FrameRows& b) {
    if (a.size() != b.size()) return false;
    // Rows are compared value by value with float ==, so rows holding NaN never match and -0.0
    // equals +0.0, whatever layout each buffer uses.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace auralith
