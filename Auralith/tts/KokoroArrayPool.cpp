/*
 * Keeps reusable MultiArrays in a map keyed by element type and shape, one list per key. rent
 * takes the most recently added array for its key or makes a new one, recycle appends an array,
 * and preallocate tops a list up. Every operation first resumes on strand_, so the map is only
 * touched by one operation at a time.
 */
#include "Auralith/tts/KokoroArrayPool.h"

#include <cstring>

namespace auralith {

namespace ml = platform::ml;
using platform::Task;

void MultiArrayPool::clear(const ml::MultiArray& array) {
    const std::int64_t count = array.count();
    // An empty array has nothing to clear, so the method returns before calling data() or memset.
    if (count <= 0) return;
    // All-zero bytes are zero in every element type, floats included.
    std::memset(array.data(), 0, ml::bytesPerElement(array.dataType()) * static_cast<std::size_t>(count));
}

Task<platform::Result<ml::MultiArray>> MultiArrayPool::rent(ml::Shape shape, ml::DataType dataType, bool zeroFill) {
    co_await platform::resumeOn(strand_);
    MultiArrayKey key{static_cast<int>(dataType), shape};
    ml::MultiArray array;
    // back() and pop_back() make reuse last in, first out.
    if (auto it = storage_.find(key); it != storage_.end() && !it->second.empty()) {
        array = std::move(it->second.back());
        it->second.pop_back();
    } else {
        auto made = ml::MultiArray::make(shape, dataType);
        // A failed allocation returns its error and leaves the pool as it was.
        if (!made) co_return platform::fail(made.error());
        array = std::move(*made);
    }
    // A reused array still holds its previous contents unless zeroFill clears it.
    if (zeroFill) clear(array);
    co_return array;
}

Task<void> MultiArrayPool::recycle(ml::MultiArray array, bool zeroFill) {
    co_await platform::resumeOn(strand_);
    if (zeroFill) clear(array);
    MultiArrayKey key{static_cast<int>(array.dataType()), array.shape()};
    storage_[std::move(key)].push_back(std::move(array));
}

Task<platform::Status> MultiArrayPool::preallocate(ml::Shape shape, ml::DataType dataType, int count, bool zeroFill) {
    co_await platform::resumeOn(strand_);
    if (count < 1) co_return platform::ok();
    MultiArrayKey key{static_cast<int>(dataType), shape};
    const auto it = storage_.find(key);
    // With 1 array held and count 3, two new arrays are made.
    const std::size_t k = it == storage_.end() ? 0 : it->second.size();
    if (k >= static_cast<std::size_t>(count)) co_return platform::ok();
    std::vector<ml::MultiArray> fresh;
    for (std::size_t i = k; i < static_cast<std::size_t>(count); ++i) {
        auto made = ml::MultiArray::make(shape, dataType);
        if (!made) co_return platform::fail(made.error());
        if (zeroFill) clear(*made);
        fresh.push_back(std::move(*made));
    }
    // The new arrays go into the map only after all of them were made.
    auto& list = storage_[std::move(key)];
    for (auto& array : fresh) list.push_back(std::move(array));
    co_return platform::ok();
}

Task<std::size_t> MultiArrayPool::pooledCount(ml::Shape shape, ml::DataType dataType) {
    co_await platform::resumeOn(strand_);
    const auto it = storage_.find(MultiArrayKey{static_cast<int>(dataType), std::move(shape)});
    co_return it == storage_.end() ? 0 : it->second.size();
}

}  // namespace auralith
