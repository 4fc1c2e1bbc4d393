/*
 * Implements a typed n-dimensional array whose elements sit at strided positions in raw memory
 * that several arrays may share, along with helpers for element types, shapes and errors. make
 * allocates rounded, aligned, zeroed memory and passes it to wrap, which checks shape and strides
 * with reachOf against the byte count and builds an Impl over a shared Storage. view builds more
 * Impls over the same Storage at an element offset. get and set take storage offsets in elements
 * and convert through double. copyFrom tries several fast copy paths before a buffered general
 * path, and the Storage deallocator runs when the last array sharing it is destroyed.
 */
#include "platform/ml/MultiArray.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>

#include <fmt/format.h>

namespace platform::ml {

// Maps an integer type code to a DataType, giving nullopt for any code not listed.
std::optional<DataType> dataTypeFromRawValue(int raw) {
    switch (raw) {
        case 65552: return DataType::float16;
        case 65568: return DataType::float32;
        case 65600: return DataType::float64;
        case 131080: return DataType::int8;
        case 131104: return DataType::int32;
        case 131136: return DataType::int64;
        case 196616: return DataType::uint8;
        case 262152: return DataType::boolean;
        default: return std::nullopt;
    }
}

// Size of one stored element in bytes, which every offset computation multiplies by; a value
// outside the listed cases gives 4.
std::size_t bytesPerElement(DataType type) {
    switch (type) {
        case DataType::float16: return 2;
        case DataType::float32: return 4;
        case DataType::float64: return 8;
        case DataType::int8: return 1;
        case DataType::int32: return 4;
        case DataType::int64: return 8;
        case DataType::uint8: return 1;
        case DataType::boolean: return 1;
    }
    return 4;
}

// dataTypeFromName matches against these exact strings, so renaming one changes what parses;
// boolean is spelled "bool".
std::string_view dataTypeName(DataType type) {
    switch (type) {
        case DataType::float16: return "float16";
        case DataType::float32: return "float32";
        case DataType::float64: return "float64";
        case DataType::int8: return "int8";
        case DataType::int32: return "int32";
        case DataType::int64: return "int64";
        case DataType::uint8: return "uint8";
        case DataType::boolean: return "bool";
    }
    return "unknown";
}

// Linear search over kAllDataTypes, so it inverts dataTypeName for each type listed there and
// gives nullopt otherwise.
std::optional<DataType> dataTypeFromName(std::string_view name) {
    for (DataType t : kAllDataTypes)
        if (dataTypeName(t) == name) return t;
    return std::nullopt;
}

// Product of the dimensions: an empty shape (a scalar) gives 1 and any zero dimension gives 0; it
// does not check for overflow, which reachOf does.
std::int64_t elementCount(std::span<const std::int64_t> shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Row-major strides in elements, with the innermost axis at stride 1: shape [2,3,4] gives
// [12,4,1]. A zero dimension counts as 1, so [2,0,4] gives [4,4,1] rather than zeros.
Strides denseStrides(std::span<const std::int64_t> shape) {
    Strides s(shape.size());
    std::int64_t stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        s[i] = stride;
        stride *= std::max<std::int64_t>(shape[i], 1);
    }
    return s;
}

// Formats a shape or stride list as, for example, "[2, 3]".
std::string shapeText(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Builds an Error in kMLErrorDomain carrying the code's numeric value and a short name for it.
Error mlError(MLErrorCode code, std::string description) {
    const char* name = "generic";
    switch (code) {
        case MLErrorCode::generic: name = "generic"; break;
        case MLErrorCode::featureType: name = "featureType"; break;
        case MLErrorCode::io: name = "io"; break;
        case MLErrorCode::invalidArray: name = "invalidArray"; break;
        case MLErrorCode::runtimeUnavailable: name = "runtimeUnavailable"; break;
    }
    return Error::make(kMLErrorDomain, static_cast<int>(code), name, std::move(description));
}

// Owns the raw memory behind one or more arrays; bytes is its capacity, and release, if set, runs
// exactly once when the last shared owner is destroyed.
struct MultiArray::Storage {
    void* base = nullptr;
    std::size_t bytes = 0;
    Deallocator release;
    ~Storage() {
        if (release) release(base);
    }
};

// One array's window onto a Storage: byteOffset locates element 0, strides are in elements, and
// count caches elementCount(shape).
struct MultiArray::Impl {
    std::shared_ptr<Storage> storage;
    std::size_t byteOffset = 0;
    Shape shape;
    Strides strides;
    DataType type = DataType::float32;
    std::int64_t count = 0;

    // Address of element 0; every offset is in elements and is scaled by bytesPerElement before
    // being added here.
    std::byte* first() const { return static_cast<std::byte*>(storage->base) + byteOffset; }
};

namespace {

// Caps both the element count and the reach at 2^40 so later byte arithmetic cannot overflow.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 40;

// Checks shape and strides and returns the number of elements they reach
// (largest offset + 1, or 0 when the array has no element).
Result<std::int64_t> reachOf(const Shape& shape, const Strides& strides) {
    if (strides.size() != shape.size())
        return fail(mlError(MLErrorCode::invalidArray,
                            fmt::format("Strides {} do not match shape {}", shapeText(strides), shapeText(shape))));
    std::int64_t count = 1;
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0)
            return fail(mlError(MLErrorCode::invalidArray, fmt::format("Invalid shape {}", shapeText(shape))));
        if (strides[i] < 0)
            return fail(mlError(MLErrorCode::invalidArray, fmt::format("Negative strides {}", shapeText(strides))));
        // Any zero dimension makes the array empty, so the reach is 0 whatever the other strides.
        if (shape[i] == 0) return 0;
        // Overflow is tested by division before multiplying: count * shape[i] and last +
        // (shape[i]-1) * strides[i] must both stay within kMaxElements.
        if (count > kMaxElements / shape[i] || (strides[i] > 0 && shape[i] - 1 > (kMaxElements - last) / strides[i]))
            return fail(mlError(MLErrorCode::invalidArray, fmt::format("Array too large: {}", shapeText(shape))));
        count *= shape[i];
        last += (shape[i] - 1) * strides[i];
    }
    // The offset of the final element plus one; for shape [2,3] with strides [3,1], last is 1*3 +
    // 2*1 = 5 and the reach is 6. An empty shape gives 1.
    return last + 1;
}

// From here on lasting memory is mapped rather than taken from the heap.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;

// Clamps a double into T's range, mapping NaN to 0; values inside the range truncate toward zero,
// so 300.7 as int8 gives 127, -3.9 gives -3, and any negative as uint8 gives 0.
template <class T>
T saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Reads one element as a double through memcpy, so p needs no alignment; int64 values beyond 2^53
// lose precision in the conversion.
double loadElement(const std::byte* p, DataType type) {
    switch (type) {
        case DataType::float16: {
            accel::Half h;
            std::memcpy(&h, p, 2);
            return accel::halfToFloat(h);
        }
        case DataType::float32: {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        case DataType::float64: {
            double d;
            std::memcpy(&d, p, 8);
            return d;
        }
        // The raw byte is reinterpreted as signed, so 0xFF reads as -1.
        case DataType::int8: return static_cast<double>(static_cast<std::int8_t>(*p));
        case DataType::int32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case DataType::int64: {
            std::int64_t v;
            std::memcpy(&v, p, 8);
            return static_cast<double>(v);
        }
        case DataType::uint8: return static_cast<double>(static_cast<std::uint8_t>(*p));
        case DataType::boolean: return *p != std::byte{0} ? 1.0 : 0.0;
    }
    return 0;
}

// Inverse of loadElement: floating types narrow by cast, integer types saturate, and boolean
// stores 0 or 1.
void storeElement(std::byte* p, DataType type, double value) {
    switch (type) {
        case DataType::float16: {
            const accel::Half h = accel::floatToHalf(static_cast<float>(value));
            std::memcpy(p, &h, 2);
            return;
        }
        case DataType::float32: {
            const float f = static_cast<float>(value);
            std::memcpy(p, &f, 4);
            return;
        }
        case DataType::float64: std::memcpy(p, &value, 8); return;
        case DataType::int8: {
            const auto v = saturate<std::int8_t>(value);
            std::memcpy(p, &v, 1);
            return;
        }
        case DataType::int32: {
            const auto v = saturate<std::int32_t>(value);
            std::memcpy(p, &v, 4);
            return;
        }
        case DataType::int64: {
            const auto v = saturate<std::int64_t>(value);
            std::memcpy(p, &v, 8);
            return;
        }
        case DataType::uint8: {
            const auto v = saturate<std::uint8_t>(value);
            std::memcpy(p, &v, 1);
            return;
        }
        case DataType::boolean: {
            // NaN is not zero, so it reads as true, as in C++.
            const std::uint8_t v = value != 0.0 ? 1 : 0;
            std::memcpy(p, &v, 1);
            return;
        }
    }
}

}  // namespace

// Dense row-major layout from denseStrides.
Result<MultiArray> MultiArray::make(const Shape& shape, DataType type) { return make(shape, type, denseStrides(shape)); }

Result<MultiArray> MultiArray::make(const Shape& shape, DataType type, const Strides& strides) {
    auto reach = reachOf(shape, strides);
    if (!reach) return fail(reach.error());
    // Bytes the strides reach, rounded up to a multiple of 64 with a floor of 64; a reach of 6
    // float32 elements needs 24 bytes and gets 64.
    const std::size_t bytes = static_cast<std::size_t>(*reach) * bytesPerElement(type);
    const std::size_t size = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    // Zeroed and transient, so it comes from the aligned heap path rather than a mapping.
    auto memory = allocate(size, true, Lifetime::transient);
    if (!memory)
        return fail(mlError(MLErrorCode::invalidArray, fmt::format("Cannot allocate {} bytes for an array", bytes)));
    // wrap receives the rounded size, so storageElements can exceed the reach the shape needs.
    return wrap(memory->data, size, shape, type, strides, std::move(memory->release));
}

// Returns memory together with the matching release function for wrap to take over.
std::optional<MultiArray::Memory> MultiArray::allocate(std::size_t byteCount, bool zeroed, Lifetime lifetime) {
    const std::size_t size = std::max<std::size_t>(64, (byteCount + 63) / 64 * 64);
    // The rounded size is smaller than the request only when rounding wrapped past the top of
    // size_t.
    if (size < byteCount) return std::nullopt;
    // Only lasting blocks of at least kMappedFrom bytes are mapped; the release lambda captures
    // size because munmap needs the length.
    if (lifetime == Lifetime::lasting && size >= kMappedFrom) {
        // Fresh anonymous pages read as zero; only the pages written take memory.
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return std::nullopt;
        return Memory{p, [size](void* q) { ::munmap(q, size); }};
    }
    // aligned_alloc requires the size to be a multiple of the alignment, which the rounding above
    // guarantees.
    void* p = std::aligned_alloc(64, size);
    if (!p) return std::nullopt;
    if (zeroed) std::memset(p, 0, size);
    return Memory{p, [](void* q) { std::free(q); }};
}

// Takes ownership of data through release, then checks that the strides reach no further than
// byteCount; null data is accepted only when the reach is 0.
Result<MultiArray> MultiArray::wrap(void* data, std::size_t byteCount, const Shape& shape, DataType type,
                                    const Strides& strides, Deallocator release) {
    auto storage = std::make_shared<Storage>();
    storage->base = data;
    storage->bytes = byteCount;
    storage->release = std::move(release);  // from here on the memory is released even on failure
    auto reach = reachOf(shape, strides);
    if (!reach) return fail(reach.error());
    if (!data && *reach > 0)
        return fail(mlError(MLErrorCode::invalidArray, "Cannot make an array over no memory"));
    const std::size_t need = static_cast<std::size_t>(*reach) * bytesPerElement(type);
    if (need > byteCount)
        return fail(mlError(MLErrorCode::invalidArray,
                            fmt::format("Shape {} with strides {} needs {} bytes; the memory holds {}",
                                        shapeText(shape), shapeText(strides), need, byteCount)));
    MultiArray a;
    // Wrapped arrays start at byte 0 of their storage; only view sets a nonzero byteOffset.
    a.impl_ = std::make_shared<Impl>(Impl{std::move(storage), 0, shape, strides, type, elementCount(shape)});
    return a;
}

// elementOffset counts elements of the source's type from the source's first element and is
// bounded by the rest of the storage, not by the source's shape: with 64 bytes of float32 (16
// elements), shape [4] stride [1] fits at offset 12 but not at 13.
Result<MultiArray> MultiArray::view(const MultiArray& source, const Shape& shape, const Strides& strides,
                                    std::int64_t elementOffset) {
    if (!source) return fail(mlError(MLErrorCode::invalidArray, "Cannot make a view of no array"));
    auto reach = reachOf(shape, strides);
    if (!reach) return fail(reach.error());
    const auto& s = *source.impl_;
    const std::int64_t available = source.storageElements();
    if (elementOffset < 0 || (*reach > 0 && elementOffset + *reach > available))
        return fail(mlError(MLErrorCode::invalidArray,
                            fmt::format("A view of shape {} at element {} leaves its array of {} elements",
                                        shapeText(shape), elementOffset, available)));
    MultiArray a;
    // The view holds the same Storage pointer, so the memory outlives whichever of the two arrays
    // is destroyed first.
    a.impl_ = std::make_shared<Impl>(Impl{s.storage,
                                          s.byteOffset + static_cast<std::size_t>(elementOffset) * bytesPerElement(s.type),
                                          shape, strides, s.type, elementCount(shape)});
    return a;
}

// True for any two arrays over one Storage, even if their elements never overlap; copyFrom uses it
// to exclude its non-overlapping fast paths.
bool MultiArray::sharesStorageWith(const MultiArray& other) const {
    return impl_ && other.impl_ && impl_->storage == other.impl_->storage;
}

// These accessors dereference impl_ and so expect an array that was built by make, wrap or view.
DataType MultiArray::dataType() const { return impl_->type; }
const Shape& MultiArray::shape() const { return impl_->shape; }
const Strides& MultiArray::strides() const { return impl_->strides; }
std::int64_t MultiArray::count() const { return impl_->count; }
bool MultiArray::isDense() const {
    // Row-major strides computed from the innermost axis out, without a vector
    // (this runs on every prediction).
    const auto& shape = impl_->shape;
    std::int64_t stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        // Axes of size 0 or 1 are never stepped along, so their strides are ignored: shape [1,3]
        // with strides [99,1] counts as dense.
        if (shape[i] > 1 && impl_->strides[i] != stride) return false;
        stride *= std::max<std::int64_t>(shape[i], 1);
    }
    return true;
}

void* MultiArray::data() const { return impl_->first(); }

// Compares element sizes only, so any two types of the same width pass, and a mismatch throws
// invalid_argument.
void* MultiArray::checkedData(std::size_t elementSize) const {
    if (bytesPerElement(impl_->type) != elementSize)
        throw std::invalid_argument(fmt::format("A {} array read as {}-byte elements", dataTypeName(impl_->type),
                                                elementSize));
    return impl_->first();
}

// Whole elements from the first element to the end of the storage: 64 bytes at byteOffset 8
// holding float64 gives 56 / 8 = 7.
std::int64_t MultiArray::storageElements() const {
    return static_cast<std::int64_t>((impl_->storage->bytes - impl_->byteOffset) / bytesPerElement(impl_->type));
}

// The reach of this array's own shape and strides, which view and wrap checked when the array was
// built.
std::int64_t MultiArray::extentElements() const { return *reachOf(impl_->shape, impl_->strides); }

namespace {
[[noreturn]] void outOfRange(std::string message) { throw std::out_of_range(std::move(message)); }
}  // namespace

// Bounds a raw storage offset against storageElements rather than against the shape, so get and
// set take storage offsets, not logical indices.
void MultiArray::checkPosition(std::int64_t i) const {
    if (i < 0 || i >= storageElements())
        outOfRange(fmt::format("Element {} is outside an array of {} stored elements", i, storageElements()));
}

// Loads the element i element-sizes past the first and converts it to double.
double MultiArray::get(std::int64_t i) const {
    checkPosition(i);
    return loadElement(impl_->first() + i * static_cast<std::int64_t>(bytesPerElement(impl_->type)), impl_->type);
}

// Converts value to the element type and stores it i element-sizes past the first.
void MultiArray::set(std::int64_t i, double value) const {
    checkPosition(i);
    storeElement(impl_->first() + i * static_cast<std::int64_t>(bytesPerElement(impl_->type)), impl_->type, value);
}

// Checks each index against its dimension, then returns the dot product with the strides: index
// [1,2] with strides [3,1] gives 5.
std::int64_t MultiArray::offsetOf(std::span<const std::int64_t> index) const {
    if (index.size() != impl_->shape.size())
        outOfRange(fmt::format("{} indices for an array of shape {}", index.size(), shapeText(impl_->shape)));
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < index.size(); ++d) {
        if (index[d] < 0 || index[d] >= impl_->shape[d])
            outOfRange(fmt::format("Index {} is outside an array of shape {}", shapeText(index),
                                   shapeText(impl_->shape)));
        offset += index[d] * impl_->strides[d];
    }
    return offset;
}

// Multi-index access by way of the storage offset from offsetOf.
double MultiArray::getAt(std::initializer_list<std::int64_t> index) const {
    return get(offsetOf(std::span(index.begin(), index.size())));
}

void MultiArray::setAt(std::initializer_list<std::int64_t> index, double value) const {
    set(offsetOf(std::span(index.begin(), index.size())), value);
}

// Turns a row-major logical index into a storage offset by peeling digits from the innermost axis
// out. With shape [2,3] and strides [1,2], i=4 gives 4%3=1 (times 2), then 1%2=1 (times 1), so
// offset 3.
std::int64_t MultiArray::offsetOfLogical(std::int64_t i) const {
    if (i < 0 || i >= impl_->count)
        outOfRange(fmt::format("Element {} is outside an array of {} elements", i, impl_->count));
    std::int64_t offset = 0;
    for (std::size_t d = impl_->shape.size(); d-- > 0;) {
        const std::int64_t dim = impl_->shape[d];
        offset += (i % dim) * impl_->strides[d];
        i /= dim;
    }
    return offset;
}

namespace {

// Calls f(offset) for every element in row-major order.
template <class F>
void forEachOffset(const Shape& shape, const Strides& strides, F&& f) {
    // An empty array visits nothing, and a scalar (empty shape) visits offset 0 once.
    if (elementCount(shape) == 0) return;
    if (shape.empty()) {
        f(std::int64_t{0});
        return;
    }
    const std::size_t rank = shape.size();
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offset = 0;
    const std::int64_t inner = shape[rank - 1], innerStride = strides[rank - 1];
    for (;;) {
        // The innermost axis is walked directly; the loop below then carries into the outer axes
        // like an odometer.
        for (std::int64_t j = 0; j < inner; ++j) f(offset + j * innerStride);
        std::size_t d = rank - 1;
        for (;;) {
            if (d == 0) return;
            --d;
            // Advances one outer axis; when its index reaches its size, subtracting index*stride
            // rewinds that axis to 0 and the carry moves outward. Shape [2,3] with strides [3,1]
            // visits 0,1,2,3,4,5 and returns once axis 0 wraps.
            offset += strides[d];
            if (++index[d] < shape[d]) break;
            offset -= index[d] * strides[d];
            index[d] = 0;
        }
    }
}

// Whether two shapes list the same sizes once every dimension of 1 is left out.
bool sameWithoutUnitDims(const Shape& a, const Shape& b) {
    // Dimensions of 0 are kept, so only size-1 axes are skipped: [1,3,1,4] matches [3,4], but
    // [3,4] does not match [4,3].
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a[i] == 1) ++i;
        while (j < b.size() && b[j] == 1) ++j;
        // Once either list runs out, they match only if both ran out together.
        if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
        if (a[i++] != b[j++]) return false;
    }
}

// The stride of the one dimension larger than 1, when there is at most one
// (a vector however padded); 1 when every dimension is 1.
std::optional<std::int64_t> vectorStride(const Shape& shape, const Strides& strides) {
    // Shape [1,5,1] with strides [80,16,1] gives 16; two axes larger than 1 give nullopt.
    std::optional<std::int64_t> stride;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) continue;
        if (stride) return std::nullopt;
        stride = strides[i];
    }
    return stride.value_or(1);
}

}  // namespace

// Dense float32 is copied directly and dense float16 goes through the half conversion; every other
// type or layout is read element by element in row-major order through get.
std::vector<float> MultiArray::toFloats() const {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(impl_->count));
    if (impl_->type == DataType::float32 && isDense()) {
        const float* p = dataAs<float>();
        out.assign(p, p + impl_->count);
        return out;
    }
    if (impl_->type == DataType::float16 && isDense()) {
        out.resize(static_cast<std::size_t>(impl_->count));
        accel::convertHalfToFloat(std::span(dataAs<accel::Half>(), out.size()), out);
        return out;
    }
    forEachOffset(impl_->shape, impl_->strides, [&](std::int64_t o) { out.push_back(static_cast<float>(get(o))); });
    return out;
}

// Reads destination.size() logical elements in row-major order starting at logical index first;
// only float32 and float16 arrays are accepted.
Status MultiArray::readFloats(std::int64_t first, std::span<float> destination) const {
    const auto type = impl_->type;
    if (type != DataType::float32 && type != DataType::float16)
        return fail(mlError(MLErrorCode::featureType,
                            fmt::format("Cannot read {} elements as floats", dataTypeName(type))));
    const auto n = static_cast<std::int64_t>(destination.size());
    // Writing the check as n > count - first keeps it from overflowing when first is large.
    if (first < 0 || first > impl_->count || n > impl_->count - first)
        return fail(mlError(MLErrorCode::featureType,
                            fmt::format("Array of shape {} holds {} elements; cannot read {} from position {}",
                                        shapeText(impl_->shape), impl_->count, n, first)));
    if (n == 0) return ok();
    if (isDense()) {
        if (type == DataType::float32)
            std::memcpy(destination.data(), dataAs<float>() + first, destination.size() * sizeof(float));
        else
            accel::convertHalfToFloat(std::span(dataAs<accel::Half>() + first, destination.size()), destination);
        return ok();
    }
    // Shape [2,4] with strides [8,1], first 2 and n 5 copies 2 elements from offset 2, then 3
    // elements from offset 8.
    if (type == DataType::float32 && !impl_->shape.empty() && impl_->strides.back() == 1 && impl_->shape.back() > 0) {
        // Row by row: each innermost row is contiguous.
        const float* base = dataAs<float>();
        const std::int64_t inner = impl_->shape.back();
        for (std::int64_t i = 0; i < n;) {
            const std::int64_t logical = first + i;
            const std::int64_t run = std::min(inner - logical % inner, n - i);
            std::copy_n(base + offsetOfLogical(logical), run, destination.data() + i);
            i += run;
        }
        return ok();
    }
    // Remaining layouts, including strided float16, convert one element at a time.
    for (std::int64_t i = 0; i < n; ++i)
        destination[static_cast<std::size_t>(i)] = static_cast<float>(get(offsetOfLogical(first + i)));
    return ok();
}

namespace {
// Copies between two separate arrays of one element type, one of them dense,
// in row-major order.
template <class Word, class Impl>
void copyStrided(const Impl& src, const Impl& dst, bool intoDense) {
    // memcpy of a fixed size: a plain load and store, whatever the element type.
    const std::byte* from = src.first();
    std::byte* to = dst.first();
    constexpr std::size_t w = sizeof(Word);
    std::size_t k = 0;
    // With a dense destination the source layout is walked; otherwise the destination layout is
    // walked and the source is read sequentially.
    if (intoDense)
        forEachOffset(src.shape, src.strides,
                      [&](std::int64_t o) { std::memcpy(to + w * k++, from + w * static_cast<std::size_t>(o), w); });
    else
        forEachOffset(dst.shape, dst.strides,
                      [&](std::int64_t o) { std::memcpy(to + w * static_cast<std::size_t>(o), from + w * k++, w); });
}

// Copies the elements of one vector to another, each with its own stride.
template <class Word, class Impl>
void copyVector(const Impl& src, std::int64_t fromStride, const Impl& dst, std::int64_t toStride) {
    const std::byte* from = src.first();
    std::byte* to = dst.first();
    constexpr std::size_t w = sizeof(Word);
    for (std::int64_t k = 0; k < src.count; ++k)
        std::memcpy(to + w * static_cast<std::size_t>(k * toStride), from + w * static_cast<std::size_t>(k * fromStride), w);
}
}  // namespace

// Requires equal element counts and shapes that match once size-1 axes are dropped, then picks the
// first applicable path; differing types end on the general path, which converts through double.
Status MultiArray::copyFrom(const MultiArray& source) const {
    const auto& src = *source.impl_;
    const auto& dst = *impl_;
    if (src.count != dst.count || !sameWithoutUnitDims(src.shape, dst.shape))
        return fail(mlError(MLErrorCode::invalidArray, fmt::format("Cannot copy an array of shape {} into one of shape {}",
                                                                   shapeText(src.shape), shapeText(dst.shape))));
    // Copying an array onto itself or copying nothing changes nothing.
    if (src.count == 0 || (impl_ == source.impl_)) return ok();
    const bool bothDense = isDense() && source.isDense();
    if (bothDense && src.type == dst.type) {
        // memmove rather than memcpy, because two views of one storage may overlap.
        std::memmove(dst.first(), src.first(), static_cast<std::size_t>(src.count) * bytesPerElement(src.type));
        return ok();
    }
    const auto n = static_cast<std::size_t>(src.count);
    // The conversion routines are used only when the two arrays do not share storage.
    if (bothDense && src.type == DataType::float32 && dst.type == DataType::float16 && !sharesStorageWith(source)) {
        accel::convertFloatToHalf(std::span(source.dataAs<float>(), n), std::span(dataAs<accel::Half>(), n));
        return ok();
    }
    if (bothDense && src.type == DataType::float16 && dst.type == DataType::float32 && !sharesStorageWith(source)) {
        accel::convertHalfToFloat(std::span(source.dataAs<accel::Half>(), n), std::span(dataAs<float>(), n));
        return ok();
    }
    // Same type, separate memory, both vectors (a step buffer padded to every
    // sixteenth element, say): one strided loop.
    if (src.type == dst.type && !sharesStorageWith(source)) {
        const auto from = vectorStride(src.shape, src.strides);
        const auto to = vectorStride(dst.shape, dst.strides);
        if (from && to) {
            switch (bytesPerElement(src.type)) {
            case 2: copyVector<std::uint16_t>(src, *from, dst, *to); return ok();
            case 4: copyVector<std::uint32_t>(src, *from, dst, *to); return ok();
            case 8: copyVector<std::uint64_t>(src, *from, dst, *to); return ok();
            default: break;
            }
        }
    }
    // Same type, separate memory, one side dense (a strided array cloned, or
    // written into a padded one): byte copies element by element, since the
    // general path below costs several times the model runs it feeds.
    if (src.type == dst.type && (isDense() || source.isDense()) && !sharesStorageWith(source)) {
        switch (bytesPerElement(src.type)) {
        // isDense() is this destination's density, which selects whether the source layout or the
        // destination layout is walked.
        case 2: copyStrided<std::uint16_t>(src, dst, isDense()); return ok();
        case 4: copyStrided<std::uint32_t>(src, dst, isDense()); return ok();
        case 8: copyStrided<std::uint64_t>(src, dst, isDense()); return ok();
        default: break;
        }
    }
    // General path: read everything first, so overlapping memory is safe.
    std::vector<double> values;
    values.reserve(n);
    // Every value is read before any write, so the destination may alias the source.
    forEachOffset(src.shape, src.strides, [&](std::int64_t o) { values.push_back(source.get(o)); });
    std::size_t k = 0;
    forEachOffset(dst.shape, dst.strides, [&](std::int64_t o) { set(o, values[k++]); });
    return ok();
}

// The copy is dense, of the same type and in fresh memory, and copyFrom fills it from this array's
// layout.
Result<MultiArray> MultiArray::clone() const {
    auto copy = make(impl_->shape, impl_->type);
    if (!copy) return copy;
    if (auto s = copy->copyFrom(*this); !s) return fail(s.error());
    return copy;
}

// A dense array is cleared with one memset; otherwise each element is set to 0.0, which leaves any
// gaps between strided elements unchanged.
void MultiArray::zero() const {
    if (isDense()) {
        std::memset(impl_->first(), 0, static_cast<std::size_t>(impl_->count) * bytesPerElement(impl_->type));
        return;
    }
    forEachOffset(impl_->shape, impl_->strides, [&](std::int64_t o) { set(o, 0.0); });
}

// Yields the first count logical float32 elements; for a dense array the span points into the
// array's own memory, otherwise into scratch, which is resized to count and overwritten.
Result<std::span<const float>> readFloat32(const MultiArray& array, std::int64_t count, std::vector<float>& scratch) {
    if (!array) return fail(mlError(MLErrorCode::invalidArray, "No array"));
    if (array.dataType() != DataType::float32)
        return fail(mlError(MLErrorCode::featureType,
                            fmt::format("Expected float32 elements, got {}", dataTypeName(array.dataType()))));
    if (count < 0 || count > array.count())
        return fail(mlError(MLErrorCode::invalidArray,
                            fmt::format("Expected {} elements, the array of shape {} holds {}", count,
                                        shapeText(array.shape()), array.count())));
    // Zero requested elements give an empty span without touching scratch.
    if (count == 0) return std::span<const float>();
    if (array.isDense()) return std::span<const float>(array.dataAs<float>(), static_cast<std::size_t>(count));
    scratch.resize(static_cast<std::size_t>(count));
    if (auto read = array.readFloats(0, scratch); !read) return fail(read.error());
    return std::span<const float>(scratch.data(), scratch.size());
}

}  // namespace platform::ml
