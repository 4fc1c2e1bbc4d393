/*
 * Implements the array cache. Each public operation first resumes on the cache's strand, so reads
 * and writes of the map of spare lists never overlap. Handing out pops the back of a key's list
 * and zeroes the array only when its flag says it may hold old data; a miss builds a fresh
 * zero-filled aligned array that is not recorded. Returning pushes the array with its flag
 * cleared, within a per-key share of the cap. Prewarming replaces whole lists with zero-filled
 * arrays.
 */
#include "Auralith/foundation/MLArrayCache.h"

#include <algorithm>
#include <functional>

#include "Auralith/foundation/ANEMemory.h"

namespace auralith {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    std::size_t h = std::hash<std::size_t>{}(key.shape.size());
    // Mixes the dimension count, each dimension in order and the data type into one hash.
    auto combine = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (auto d : key.shape) combine(std::hash<std::int64_t>{}(d));
    combine(std::hash<int>{}(platform::ml::rawValue(key.dataType)));
    return h;
}

MLArrayCache::MLArrayCache(platform::Executor& executor) : strand_(executor) {}

platform::Task<platform::Result<MultiArray>> MLArrayCache::getArray(Shape shape, DataType dataType) {
    return take(std::move(shape), dataType, true);
}

platform::Task<platform::Result<MultiArray>> MLArrayCache::getArrayToOverwrite(Shape shape, DataType dataType) {
    return take(std::move(shape), dataType, false);
}

platform::Task<platform::Result<MultiArray>> MLArrayCache::take(Shape shape, DataType dataType, bool zeroed) {
    co_await platform::resumeOn(strand_);
    auto it = cache_.find(CacheKey{shape, dataType});
    // A key can exist with an empty list, so emptiness is checked as well as presence.
    if (it != cache_.end() && !it->second.empty()) {
        Spare spare = std::move(it->second.back());
        it->second.pop_back();
        // Prewarmed spares carry zeroed = true and are not cleared again; returned ones carry
        // false.
        if (zeroed && !spare.zeroed) spare.array.zero();
        co_return std::move(spare.array);
    }
    // A failed allocation comes back as the error of the Result.
    co_return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

platform::Task<void> MLArrayCache::returnArray(MultiArray array) {
    co_await platform::resumeOn(strand_);
    CacheKey key{array.shape(), array.dataType()};
    // The key count is taken before cache_[key] may insert the key; an empty map counts as 1. With
    // keys {1} and {2} present, the first {3} return gets a share of 100 / 2 = 50, and later ones
    // 100 / 3 = 33.
    const auto keys = std::max<std::int64_t>(1, static_cast<std::int64_t>(cache_.size()));
    auto& list = cache_[key];
    // The share is computed before this key is counted, as the cache always has.
    if (static_cast<std::int64_t>(list.size()) >= maxCacheSize / keys) co_return;
    list.push_back(Spare{std::move(array), false});
}

platform::Task<void> MLArrayCache::prewarm(std::vector<std::pair<Shape, DataType>> pairs) {
    co_await platform::resumeOn(strand_);
    const auto n = static_cast<std::int64_t>(pairs.size());
    // One pair gets 5. More than 100 pairs get 0 each. Otherwise each gets min(5, 100 / n), so 30
    // pairs get 3 each; an empty list makes no arrays.
    const std::int64_t perPair = n == 1 ? 5 : (n > maxCacheSize ? 0 : std::min<std::int64_t>(5, maxCacheSize / std::max<std::int64_t>(n, 1)));
    for (const auto& [shape, type] : pairs) {
        std::vector<Spare> arrays;
        bool failed = false;
        for (std::int64_t i = 0; i < perPair; ++i) {
            auto a = ANEMemoryUtils::createAlignedArray(shape, type, true);
            if (!a) {
                failed = true;
                break;
            }
            arrays.push_back(Spare{std::move(*a), true});
        }
        // A failed pair discards the arrays already made for it.
        if (failed) continue;  // that key keeps what it had
        // Assignment replaces the key's list, discarding any spares it held; with perPair 0 the
        // list becomes empty.
        cache_[CacheKey{shape, type}] = std::move(arrays);
    }
}

platform::Task<void> MLArrayCache::clear() {
    co_await platform::resumeOn(strand_);
    cache_.clear();
}

platform::Task<std::size_t> MLArrayCache::spareCount(Shape shape, DataType dataType) {
    co_await platform::resumeOn(strand_);
    auto it = cache_.find(CacheKey{shape, dataType});
    co_return it == cache_.end() ? 0 : it->second.size();
}

}  // namespace auralith
