#pragma once

// A reuse cache of aligned arrays keyed by shape and data type, used as a
// stack per key (last returned, first reused). Its operations run one at a
// time on its own strand, so a returned array is never handed out twice.
// A returned array is zeroed when it is next handed out, not when it comes
// back, so a caller that overwrites every element never pays for zeroing.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

class MLArrayCache {
public:
    static constexpr std::int64_t maxCacheSize = 100;

    struct CacheKey {
        platform::ml::Shape shape;
        platform::ml::DataType dataType = platform::ml::DataType::float32;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };

    explicit MLArrayCache(platform::Executor& executor);

    // A spare array of that shape and type (zeroed), or a new zero-filled aligned one.
    platform::Task<platform::Result<platform::ml::MultiArray>> getArray(platform::ml::Shape shape,
                                                                        platform::ml::DataType dataType);
    // The same for a caller that writes every element before it reads any: a
    // spare array comes as its last user left it.
    platform::Task<platform::Result<platform::ml::MultiArray>> getArrayToOverwrite(platform::ml::Shape shape,
                                                                                   platform::ml::DataType dataType);
    // Keeps the array (to be zeroed before getArray hands it out again),
    // unless its key already holds its share (100 divided by the number of
    // keys); then it is dropped as it is.
    platform::Task<void> returnArray(platform::ml::MultiArray array);
    // Makes up to 5 arrays per pair (fewer when many pairs share the 100) and
    // sets each key's list to exactly them. Never fails.
    platform::Task<void> prewarm(std::vector<std::pair<platform::ml::Shape, platform::ml::DataType>> pairs);

    // Drops every spare array.
    platform::Task<void> clear();
    // How many spare arrays a key holds (for tests and diagnostics); run on the cache's strand.
    platform::Task<std::size_t> spareCount(platform::ml::Shape shape, platform::ml::DataType dataType);

private:
    struct Spare {
        platform::ml::MultiArray array;
        bool zeroed = true;
    };
    platform::Task<platform::Result<platform::ml::MultiArray>> take(platform::ml::Shape shape,
                                                                    platform::ml::DataType dataType, bool zeroed);

    platform::Strand strand_;
    std::unordered_map<CacheKey, std::vector<Spare>, CacheKeyHash> cache_;
};

}  // namespace auralith
