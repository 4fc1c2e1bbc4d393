/*
 * Builds and moves the arrays the diarizer's models read. Their layout keeps the innermost stride
 * at 1 and rounds the row stride up to a multiple of 16 elements, and the byte size is rounded up
 * to a multiple of 64 before aligned memory is allocated and wrapped together with its release.
 * ANEMemoryUtils computes that layout and makes arrays, views, strided copies and float16 copies,
 * reporting ANEMemoryError. ANEMemoryOptimizer wraps those calls with DiarizerError, keeps a
 * lock-guarded pool of lasting arrays keyed by string, and writes floats by logical element when
 * an array is padded. The free functions fill arrays and touch their memory before a prediction.
 */
#include "Auralith/foundation/ANEMemory.h"

#include <cstdlib>
#include <cstring>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;
using platform::ml::Strides;

// The error code is the enum's integer value; allocationFailed is the default name, so only the
// other two cases need a test.
platform::Error toError(ANEMemoryError error) {
    const char* name = "allocationFailed";
    if (error == ANEMemoryError::invalidShape) name = "invalidShape";
    if (error == ANEMemoryError::unsupportedDataType) name = "unsupportedDataType";
    return platform::Error::make(kANEMemoryErrorDomain, static_cast<int>(error), name,
                                 std::string("ANEMemoryError.") + name);
}

std::size_t ANEMemoryUtils::bytesPerElement(DataType type) {
    switch (type) {
        case DataType::float16: return 2;
        case DataType::float64: return 8;
        // Eight bytes: four would under-allocate an int64 array.
        case DataType::int64: return 8;
        // Four bytes for every other type, the one-byte ones included (generous, never short).
        case DataType::float32:
        case DataType::int32:
        case DataType::int8:
        case DataType::uint8:
        case DataType::boolean: return 4;
    }
    // Reached only for a value outside the listed enumerators; such a type is still counted as
    // four bytes.
    return 4;
}

// Example: shape {2, 3, 20} gives innermost stride 1, row stride 32 (20 rounded up to a multiple
// of 16) and outer stride 32 × 3 = 96, so {96, 32, 1}. Rank 1 keeps stride {1} with no padding,
// and an empty shape has no strides.
Strides ANEMemoryUtils::calculateOptimalStrides(const Shape& shape) {
    if (shape.empty()) return {};
    Strides strides(shape.size());
    strides.back() = 1;
    if (shape.size() >= 2) {
        const std::int64_t inner = shape.back();
        // An innermost size of 0 gives a row stride of 0.
        const std::int64_t row = (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
        strides[shape.size() - 2] = row;
        // Walks outward from the second-innermost axis; each stride is the next inner stride times
        // the next inner size.
        for (std::size_t i = shape.size() - 2; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
    }
    return strides;
}

namespace {
// Outermost stride times outermost size: the element extent the padded layout claims.
std::int64_t claimedExtent(const Shape& shape, const Strides& strides) {
    if (shape.empty()) return 0;
    return strides.front() * shape.front();
}
}  // namespace

// Worked: {2, 3, 20} float32 claims 96 × 2 = 192 elements, which is 768 bytes, already a multiple
// of 64. {7} float32 needs 28 bytes and rounds up to 64. An empty shape claims 0 elements and
// still gets the 64-byte minimum. The claimed extent includes the last row's padding, so the
// buffer covers every padded row.
std::size_t ANEMemoryUtils::alignedByteCount(const Shape& shape, DataType type) {
    // A negative extent, which only a negative dimension can produce, is clamped to zero;
    // alignedArray refuses such shapes before calling this.
    const auto extent = static_cast<std::size_t>(std::max<std::int64_t>(0, claimedExtent(shape, calculateOptimalStrides(shape))));
    const std::size_t bytes = (extent * bytesPerElement(type) + aneAlignment - 1) / aneAlignment * aneAlignment;
    return std::max<std::size_t>(bytes, aneAlignment);
}

namespace {

platform::Result<MultiArray> alignedArray(const Shape& shape, DataType type, bool zeroFill,
                                          MultiArray::Lifetime lifetime) {
    // Any negative dimension is refused before any size is computed; zero-sized dimensions pass
    // and get the 64-byte minimum.
    for (auto d : shape)
        if (d < 0) return platform::fail(toError(ANEMemoryError::invalidShape));
    const Strides strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    const std::size_t bytes = ANEMemoryUtils::alignedByteCount(shape, type);
    static_assert(ANEMemoryUtils::aneAlignment == 64, "array memory comes 64-byte aligned");
    // Any allocation failure is reported as allocationFailed, and nothing is wrapped.
    auto memory = MultiArray::allocate(bytes, zeroFill, lifetime);
    if (!memory) return platform::fail(toError(ANEMemoryError::allocationFailed));
    // The release callback moves into the array, so the memory is freed with the array rather than
    // here.
    return MultiArray::wrap(memory->data, bytes, shape, type, strides, std::move(memory->release));
}

}  // namespace

// Uses transient lifetime; the optimizer's pooled arrays use the lasting one instead.
platform::Result<MultiArray> ANEMemoryUtils::createAlignedArray(const Shape& shape, DataType type, bool zeroFill) {
    return alignedArray(shape, type, zeroFill, MultiArray::Lifetime::transient);
}

platform::Result<MultiArray> ANEMemoryUtils::createView(const MultiArray& source, const Shape& shape,
                                                        std::int64_t offset, std::optional<Strides> strides) {
    // Custom strides are taken as given; only their count must match the shape's rank.
    const Strides viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size() || offset < 0) return platform::fail(toError(ANEMemoryError::invalidShape));
    const std::int64_t viewExtent = claimedExtent(shape, viewStrides);
    const std::int64_t sourceExtent = claimedExtent(source.shape(), source.strides());
    // Both extents are the outermost stride times the outermost size, so a padded view's trailing
    // padding counts too. Example: a source of {768} has extent 768; a {256} view fits at offset
    // 512 (512 + 256 = 768) and fails at 513.
    if (offset + viewExtent > sourceExtent) return platform::fail(toError(ANEMemoryError::invalidShape));
    // The layout must also stay inside the memory itself.
    auto view = MultiArray::view(source, shape, viewStrides, offset);
    if (!view) return platform::fail(toError(ANEMemoryError::invalidShape));
    return view;
}

platform::Status ANEMemoryUtils::copyWithStrides(const MultiArray& source, const MultiArray& destination) {
    // An empty source shape succeeds without comparing data types or looking at the destination.
    if (source.shape().empty()) return platform::ok();
    // The type check comes first, so a float16 destination of the same shape gets
    // unsupportedDataType, not invalidShape.
    if (source.dataType() != destination.dataType())
        return platform::fail(toError(ANEMemoryError::unsupportedDataType));
    // An innermost stride of 1 on both sides lets each row move as one contiguous memmove.
    if (source.shape() != destination.shape() || source.strides().back() != 1 || destination.strides().back() != 1)
        return platform::fail(toError(ANEMemoryError::invalidShape));
    if (source.count() == 0) return platform::ok();
    const std::size_t element = platform::ml::bytesPerElement(source.dataType());
    auto* from = static_cast<const std::byte*>(source.data());
    auto* to = static_cast<std::byte*>(destination.data());
    // Equal strides with equal shapes mean identical layouts, so the padding is copied along with
    // the elements. At rank 1 both strides must be {1}, so only arrays of rank 2 or more reach the
    // row loop below.
    if (source.strides() == destination.strides()) {
        // One block, never past either array's memory.
        const std::int64_t block = std::min({claimedExtent(source.shape(), source.strides()),
                                             source.storageElements(), destination.storageElements()});
        // memmove keeps a copy correct even when source and destination overlap, such as two views
        // over one buffer.
        std::memmove(to, from, static_cast<std::size_t>(block) * element);
        return platform::ok();
    }
    const Shape& shape = source.shape();
    const std::size_t rank = shape.size();
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * element;
    // rows is the product of every dimension except the innermost; index works as an odometer over
    // those outer dimensions.
    const std::int64_t rows = platform::ml::elementCount(std::span(shape).first(rank - 1));
    std::vector<std::int64_t> index(rank - 1, 0);
    // Example: packed {2, 20} (strides {20, 1}) into padded {2, 20} (strides {32, 1}). Row 1
    // starts at source element 20 and at destination element 32, and the destination's padding at
    // 20..31 is never written.
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t s = 0, d = 0;
        for (std::size_t k = 0; k + 1 < rank; ++k) {
            s += index[k] * source.strides()[k];
            d += index[k] * destination.strides()[k];
        }
        std::memmove(to + d * element, from + s * element, rowBytes);
        for (std::size_t k = rank - 1; k-- > 0;) {  // the last outer index changes fastest
            // When an index reaches its dimension's size it resets to zero and carries into the
            // next outer index.
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
    return platform::ok();
}

platform::Result<MultiArray> ANEMemoryUtils::convertToFloat16(const MultiArray& source) {
    // Only float32 sources are converted; any other type fails with unsupportedDataType before
    // anything is allocated.
    if (source.dataType() != DataType::float32) return platform::fail(toError(ANEMemoryError::unsupportedDataType));
    // No zero fill is needed because copyFrom writes every logical element; the result gets padded
    // strides whatever the source's layout is.
    auto half = createAlignedArray(source.shape(), DataType::float16, false);
    // An allocation failure is passed on with the ANEMemoryError it carries.
    if (!half) return half;
    // Element by element in logical order, so padded and packed layouts both come out right.
    if (auto s = half->copyFrom(source); !s) return platform::fail(toError(ANEMemoryError::invalidShape));
    return half;
}

// Every failure is reported as memoryAllocationFailed, including invalidShape from a negative
// dimension.
platform::Result<MultiArray> ANEMemoryOptimizer::createAlignedArray(const Shape& shape, DataType type) {
    auto a = ANEMemoryUtils::createAlignedArray(shape, type, true);
    if (!a) return platform::fail(toError(DiarizerError::memoryAllocationFailed()));
    return a;
}

// Uses the same error mapping, with the lasting lifetime that the pool's buffers are created with.
platform::Result<MultiArray> ANEMemoryOptimizer::createLastingArray(const Shape& shape, DataType type) {
    auto a = alignedArray(shape, type, true, MultiArray::Lifetime::lasting);
    if (!a) return platform::fail(toError(DiarizerError::memoryAllocationFailed()));
    return a;
}

// Returns the pooled array while its shape and type still match. A changed shape or type allocates
// a new zero-filled array and replaces the entry, so earlier callers keep the old array. A failed
// allocation leaves the existing entry in place. The lock is held through allocation, so two
// callers asking for a new key at once get the same array.
platform::Result<MultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape,
                                                                 DataType type) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == type) return it->second;
    auto a = createLastingArray(shape, type);
    if (!a) return a;
    bufferPool_.insert_or_assign(key, *a);
    return a;
}

// Always allocates and replaces the entry, even when a matching buffer already sits under the key.
platform::Status ANEMemoryOptimizer::preallocateBuffer(const std::string& key, const Shape& shape, DataType type) {
    std::lock_guard lock(bufferLock_);
    auto a = createLastingArray(shape, type);
    if (!a) return platform::fail(a.error());
    bufferPool_.insert_or_assign(key, *a);
    return platform::ok();
}

// Later requests allocate afresh; arrays already handed out are not touched.
void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

// Example: with count 16, offset 12 and ten values, only four are copied (values 1 to 4 into
// elements 12..15). Offset 40 > 16 writes nothing, and an offset equal to count copies and clears
// nothing. zeroFillRest clears from the end of the copied range to the end of the array, never the
// elements before offset.
void ANEMemoryOptimizer::copyFloats(std::span<const float> values, const MultiArray& destination,
                                    std::int64_t offset, bool zeroFillRest) const {
    if (destination.dataType() != DataType::float32 || offset < 0) return;
    const std::int64_t count = destination.count();
    if (offset > count) return;
    const std::int64_t copied = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), count - offset);
    // In a dense array logical order and memory order agree, so one memcpy and one fill are
    // enough.
    if (destination.isDense()) {
        float* p = destination.dataAs<float>();
        std::memcpy(p + offset, values.data(), static_cast<std::size_t>(copied) * sizeof(float));
        if (zeroFillRest) std::fill(p + offset + copied, p + count, 0.0f);
        return;
    }
    // Padded rows: element positions go by the array's own layout.
    for (std::int64_t i = 0; i < copied; ++i) destination.setLogical(offset + i, values[static_cast<std::size_t>(i)]);
    if (zeroFillRest)
        for (std::int64_t i = offset + copied; i < count; ++i) destination.setLogical(i, 0.0);
}

// Bounds are checked against the source's logical element count. The padded reach of a
// multi-dimensional view is left to MultiArray::view, and its failure is also mapped to
// invalidArrayBounds.
platform::Result<MultiArray> ANEMemoryOptimizer::createView(const MultiArray& source, const Shape& shape,
                                                            std::int64_t offset) const {
    const std::int64_t viewCount = platform::ml::elementCount(shape);
    if (offset < 0 || offset + viewCount > source.count())
        return platform::fail(toError(DiarizerError::invalidArrayBounds()));
    // A multi-dimensional view with padded rows can reach further than its
    // element count; it must still stay inside the source.
    auto view = MultiArray::view(source, shape, ANEMemoryUtils::calculateOptimalStrides(shape), offset);
    if (!view) return platform::fail(toError(DiarizerError::invalidArrayBounds()));
    return view;
}

// Waveforms or masks beyond the length of the shorter list are dropped; each provider gets its own
// feature map holding the arrays themselves.
std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ANEMemoryOptimizer::createBatchProviders(
    const std::vector<MultiArray>& waveforms, const std::vector<MultiArray>& masks) const {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i) {
        platform::ml::FeatureMap features;
        features.emplace("waveform", waveforms[i]);
        features.emplace("mask", masks[i]);
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(features)));
    }
    return providers;
}

// The last index is capped by both the count and the storage, so it never points past the memory;
// an empty array reads nothing. Assigning to the volatile sink keeps the compiler from dropping
// the reads.
void prefetch(const MultiArray& array) {
    const std::int64_t last = std::min(array.count(), array.storageElements()) - 1;
    if (last < 0) return;
    volatile double sink = array.get(0);
    sink = array.get(last);
    (void)sink;
}

// float16 and the other types are skipped without an error. Dense arrays are written by index;
// padded ones by logical element.
void fill(double value, const MultiArray& array) {
    if (array.dataType() != DataType::float32 && array.dataType() != DataType::int32) return;
    if (array.isDense()) {
        for (std::int64_t i = 0; i < array.count(); ++i) array.set(i, value);
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setLogical(i, value);
}

}  // namespace auralith
