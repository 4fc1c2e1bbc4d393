#pragma once

// Frames × values as one contiguous buffer with a row view per frame. A
// recording of an hour has about a million frames; one allocation per frame
// made building, copying and freeing the segmentation records cost more than
// the model's predictions. Rows may differ in length (nothing validates the
// records' shapes); the row ends are only kept once a row differs from the
// first, so rows of one width cost nothing beyond their values.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace auralith {

// One frame's values inside a FrameRows: a view, valid until the rows it
// came from grow or go away. `T` is float or const float.
template <class T>
class FrameRowView {
public:
    using value_type = float;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const float*;

    FrameRowView() = default;
    FrameRowView(T* data, std::size_t size) : data_(data), size_(size) {}
    // A writable row reads as a read-only one.
    operator FrameRowView<const float>() const
        requires(!std::is_const_v<T>)
    {
        return {data_, size_};
    }
    // A copy of the values, for callers that keep a row as a list.
    operator std::vector<float>() const { return {data_, data_ + size_}; }
    operator std::span<T>() const { return {data_, size_}; }

    T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) const { return data_[i]; }
    T& front() const { return data_[0]; }
    T& back() const { return data_[size_ - 1]; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <class A, class B>
bool operator==(FrameRowView<A> a, FrameRowView<B> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
template <class A>
bool operator==(FrameRowView<A> a, const std::vector<float>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

class FrameRows {
public:
    using FrameRow = FrameRowView<float>;
    using ConstFrameRow = FrameRowView<const float>;

    template <class Rows, class Row>
    class Iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = Row;
        using reference = Row;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        Iterator(Rows* rows, std::size_t index) : rows_(rows), index_(index) {}
        Row operator*() const { return (*rows_)[index_]; }
        Row operator[](difference_type n) const { return (*rows_)[index_ + static_cast<std::size_t>(n)]; }
        Iterator& operator++() { return ++index_, *this; }
        Iterator operator++(int) { return {rows_, index_++}; }
        Iterator& operator--() { return --index_, *this; }
        Iterator operator--(int) { return {rows_, index_--}; }
        Iterator& operator+=(difference_type n) { return index_ += static_cast<std::size_t>(n), *this; }
        Iterator& operator-=(difference_type n) { return index_ -= static_cast<std::size_t>(n), *this; }
        friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
        friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
        friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

    private:
        Rows* rows_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iterator<FrameRows, FrameRow>;
    using const_iterator = Iterator<const FrameRows, ConstFrameRow>;
    using value_type = ConstFrameRow;
    using size_type = std::size_t;

    FrameRows() = default;
    FrameRows(std::initializer_list<std::initializer_list<float>> rows);
    FrameRows(const std::vector<std::vector<float>>& rows);  // NOLINT: nested lists read as rows
    // `frames` copies of `row`.
    FrameRows(std::size_t frames, std::span<const float> row);
    // `frames` rows of `width` copies of `value`, made in one go.
    static FrameRows filled(std::size_t frames, std::size_t width, float value);

    std::size_t size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    // Every value, row after row.
    std::span<const float> values() const { return values_; }

    ConstFrameRow operator[](std::size_t i) const { return {values_.data() + start(i), width(i)}; }
    FrameRow operator[](std::size_t i) { return {values_.data() + start(i), width(i)}; }
    ConstFrameRow front() const { return (*this)[0]; }
    ConstFrameRow back() const { return (*this)[rows_ - 1]; }
    FrameRow front() { return (*this)[0]; }
    FrameRow back() { return (*this)[rows_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, rows_}; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, rows_}; }

    void reserve(std::size_t frames, std::size_t values);
    // Appends a row of `width` copies of `value` and returns it.
    FrameRow appendRow(std::size_t width, float value = 0.0f);
    void push_back(std::span<const float> row);
    void push_back(std::initializer_list<float> row) { push_back(std::span<const float>(row.begin(), row.size())); }

    friend bool operator==(const FrameRows& a, const FrameRows& b);

private:
    std::size_t start(std::size_t i) const { return ends_.empty() ? i * width_ : i == 0 ? 0 : ends_[i - 1]; }
    std::size_t width(std::size_t i) const { return ends_.empty() ? width_ : ends_[i] - start(i); }

    std::vector<float> values_;
    std::size_t rows_ = 0;
    std::size_t width_ = 0;           // of every row while ends_ is empty
    std::vector<std::size_t> ends_;   // one past each row, once the rows differ in width
};

// Rows kept for later at less cost: one byte per row, bit i for value i,
// when the rows share a width of at most 8 and every value is exactly 0 or 1
// (speaker weights as decoding makes them: 12 bytes a frame become 1);
// otherwise the rows as they are. unpack() gives back rows equal to the
// packed ones bit for bit (a negative zero is kept as it is, not packed).
class PackedFrameRows {
public:
    explicit PackedFrameRows(const FrameRows& rows);
    FrameRows unpack() const;
    std::size_t size() const { return rows_; }
    bool packed() const { return !asTheyAre_; }
    // When packed: every row's byte and the rows' width.
    std::span<const std::uint8_t> bits() const { return bits_; }
    std::size_t width() const { return width_; }
    // When not packed: the rows as they were given.
    const FrameRows& rows() const { return *asTheyAre_; }

private:
    std::size_t rows_ = 0;
    std::size_t width_ = 0;
    std::vector<std::uint8_t> bits_;
    std::optional<FrameRows> asTheyAre_;
};

}  // namespace auralith
