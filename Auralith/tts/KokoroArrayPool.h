#pragma once

// The pool of model input arrays that Kokoro whole-model predictions reuse:
// a stack of arrays per element type and shape, its operations run one at a
// time on the pool's strand.

#include <cstdint>
#include <map>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct MultiArrayKey {
    int dataTypeRawValue = 0;
    std::vector<std::int64_t> shape;
    friend bool operator==(const MultiArrayKey&, const MultiArrayKey&) = default;
    friend auto operator<=>(const MultiArrayKey&, const MultiArrayKey&) = default;
};

class MultiArrayPool {
public:
    explicit MultiArrayPool(platform::Executor& executor) : strand_(executor) {}
    virtual ~MultiArrayPool() = default;

    // The last array handed back for the key, else a new one; cleared when asked.
    virtual platform::Task<platform::Result<platform::ml::MultiArray>> rent(platform::ml::Shape shape,
                                                                            platform::ml::DataType dataType,
                                                                            bool zeroFill);
    virtual platform::Task<void> recycle(platform::ml::MultiArray array, bool zeroFill);
    // Tops the key's list up to `count` arrays; on an allocation failure the list stays as it was.
    virtual platform::Task<platform::Status> preallocate(platform::ml::Shape shape, platform::ml::DataType dataType,
                                                         int count, bool zeroFill);

    // How many arrays the pool holds for the key (runs on the pool).
    platform::Task<std::size_t> pooledCount(platform::ml::Shape shape, platform::ml::DataType dataType);

    // Sets the array's elements to zero over its dense storage.
    static void clear(const platform::ml::MultiArray& array);

private:
    std::map<MultiArrayKey, std::vector<platform::ml::MultiArray>> storage_;
    platform::Strand strand_;
};

}  // namespace auralith
