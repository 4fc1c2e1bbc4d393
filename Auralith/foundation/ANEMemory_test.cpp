/*
 * Tests the aligned-array helpers and the buffer pool: padded strides and byte counts,
 * bounds-checked views, strided copies, float16 conversion, per-key pooling, the release of a
 * large pooled buffer, float copies, zero-copy providers, fill and prefetch. Arrays from
 * MultiArray::make serve as the packed side against the padded arrays from createAlignedArray, a
 * contrast several tests rely on.
 */
#include "Auralith/foundation/ANEMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "Auralith/diarization/DiarizerError.h"
#include "platform/ml/Model.h"

namespace auralith {
namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;
using platform::ml::Strides;

// Worked rows: {2, 1} float16 pads its row to 16, claiming 32 elements × 2 = 64 bytes. {3, 16}
// needs no padding, so 48 × 4 = 192 bytes. {4, 17} in float64 and int64 pads each row to 32, so
// 128 × 8 = 1024 bytes, which checks that int64 counts as eight bytes. Shapes of rank 0 and 1 fall
// back to the 64-byte minimum.
TEST(ANEMemoryTest, PaddedStridesAndAllocationSizes) {
    struct Case {
        Shape shape;
        Strides strides;
        DataType type;
        std::size_t bytes;
    };
    const Case cases[] = {
        {{2, 3, 20}, {96, 32, 1}, DataType::float32, 768},
        {{3, 16}, {16, 1}, DataType::float32, 192},
        {{7}, {1}, DataType::float32, 64},
        {{1}, {1}, DataType::float32, 64},
        {{}, {}, DataType::float32, 64},
        {{2, 1}, {16, 1}, DataType::float16, 64},
        {{4, 17}, {32, 1}, DataType::float64, 1024},
        {{4, 17}, {32, 1}, DataType::int64, 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
        EXPECT_EQ(ANEMemoryUtils::alignedByteCount(c.shape, c.type), c.bytes);
        auto a = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->strides(), c.strides);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->data()) % 64, 0u);
        // The wrapped array's storage, measured in the platform's element size, covers exactly the
        // bytes allocated.
        EXPECT_EQ(static_cast<std::size_t>(a->storageElements()) * platform::ml::bytesPerElement(c.type), c.bytes);
    }
}

// A rank-1 source of 768 elements has stride 1, so its claimed extent is 768.
TEST(ANEMemoryTest, ViewsAreBoundsChecked) {
    auto source = ANEMemoryUtils::createAlignedArray({768}, DataType::float32, true);
    ASSERT_TRUE(source);
    auto view = ANEMemoryUtils::createView(*source, {256}, 512);
    ASSERT_TRUE(view);
    // Element 0 of the view is element 512 of the source, so the view shares the source's memory.
    view->set(0, 9);
    EXPECT_EQ(source->get(512), 9);
    // 513 + 256 = 769, one element more than the source's 768.
    auto outside = ANEMemoryUtils::createView(*source, {256}, 513);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().domain, kANEMemoryErrorDomain);
    EXPECT_EQ(outside.error().code, static_cast<int>(ANEMemoryError::invalidShape));

    // The optimizer applies the same limit but reports DiarizerError.invalidArrayBounds instead.
    ANEMemoryOptimizer optimizer;
    EXPECT_TRUE(optimizer.createView(*source, {256}, 512));
    auto bad = optimizer.createView(*source, {256}, 513);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(isDiarizerError(bad.error(), DiarizerError::Case::invalidArrayBounds));
    EXPECT_EQ(bad.error().description, "Array bounds exceeded for zero-copy view.");
    // 20 × 30 = 600 elements fit the count, but rows padded to 32 reach 19·32 + 30 = 638 past offset 200.
    EXPECT_FALSE(optimizer.createView(*source, {20, 30}, 200));
    // At offset 100 the count check gives 100 + 600 = 700 ≤ 768, and the padded rows reach 100 +
    // 638 = 738, still inside the source.
    EXPECT_TRUE(optimizer.createView(*source, {20, 30}, 100));
}

// Packed {2, 20} has strides {20, 1} and padded {2, 20} has {32, 1}, so this copy takes the
// row-by-row path.
TEST(ANEMemoryTest, CopyWithStridesBetweenLayouts) {
    auto padded = ANEMemoryUtils::createAlignedArray({2, 20}, DataType::float32, true);
    auto packed = MultiArray::make({2, 20}, DataType::float32);
    ASSERT_TRUE(padded && packed);
    for (int i = 0; i < 40; ++i) packed->set(i, i + 1);
    ASSERT_TRUE(ANEMemoryUtils::copyWithStrides(*packed, *padded));
    // Row 0 ends at index 19 with value 20, indices 20..31 are padding, and row 1 begins at index
    // 32 with value 21.
    EXPECT_EQ(padded->get(19), 20);
    EXPECT_EQ(padded->get(20), 0);  // padding stays clear
    EXPECT_EQ(padded->get(32), 21);
    EXPECT_EQ(padded->toFloats(), packed->toFloats());

    auto samePadded = ANEMemoryUtils::createAlignedArray({2, 20}, DataType::float32, false);
    ASSERT_TRUE(ANEMemoryUtils::copyWithStrides(*padded, *samePadded));  // one block
    EXPECT_EQ(samePadded->toFloats(), packed->toFloats());

    // Padded {2, 3, 5} gets strides {48, 16, 1}: six rows of five values land 16 elements apart,
    // and the last packed value, 29, ends up at {1, 2, 4}.
    auto three = ANEMemoryUtils::createAlignedArray({2, 3, 5}, DataType::int32, true);
    auto threePacked = MultiArray::make({2, 3, 5}, DataType::int32);
    for (int i = 0; i < 30; ++i) threePacked->set(i, i);
    ASSERT_TRUE(ANEMemoryUtils::copyWithStrides(*threePacked, *three));
    EXPECT_EQ(three->getAt({1, 2, 4}), 29);

    auto other = MultiArray::make({2, 20}, DataType::float16);
    // Types are checked before shapes, so this fails with unsupportedDataType.
    EXPECT_FALSE(ANEMemoryUtils::copyWithStrides(*packed, *other));
    auto wrongShape = MultiArray::make({4, 10}, DataType::float32);
    EXPECT_FALSE(ANEMemoryUtils::copyWithStrides(*packed, *wrongShape));
    // A refused copy leaves the destination untouched.
    EXPECT_EQ(wrongShape->get(0), 0);
}

// The float32 source is packed and the float16 result uses padded strides {32, 1}, so a value
// placed by memory position instead of logical position would turn up at the wrong index.
TEST(ANEMemoryTest, ConvertToFloat16KeepsEachElementInItsPlace) {
    auto packed = MultiArray::make({2, 20}, DataType::float32);
    for (int i = 0; i < 40; ++i) packed->set(i, i + 0.1);
    auto half = ANEMemoryUtils::convertToFloat16(*packed);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->dataType(), DataType::float16);
    EXPECT_EQ(half->strides(), (Strides{32, 1}));
    EXPECT_NEAR(half->getAt({1, 0}), 20.1, 0.02);
    // 0.1 has no exact float16 form, so the stored value is the nearest float16, checked exactly.
    EXPECT_EQ(half->getAt({0, 0}), 0.0999755859375);
    auto ints = MultiArray::make({2}, DataType::int32);
    // An int32 source is refused before anything is allocated.
    auto refused = ANEMemoryUtils::convertToFloat16(*ints);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<int>(ANEMemoryError::unsupportedDataType));
}

// Repeated requests with the same shape and type get the same array; changing either one replaces
// the pooled array.
TEST(ANEMemoryTest, PooledBuffersAreSharedPerKeyAndReplacedOnChange) {
    ANEMemoryOptimizer optimizer;
    auto a = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, DataType::float32);
    auto b = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, DataType::float32);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->isSameArray(*b));
    a->set(0, 5);
    // The new {1, 64} buffer is fresh and zero-filled, so it does not hold the 5 written into the
    // old one.
    auto c = optimizer.getPooledBuffer("vad_hidden_state", {1, 64}, DataType::float32);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->isSameArray(*a));
    EXPECT_EQ(c->get(0), 0);
    auto d = optimizer.getPooledBuffer("vad_hidden_state", {1, 64}, DataType::float16);
    EXPECT_FALSE(d->isSameArray(*c));
    EXPECT_TRUE(optimizer.getPooledBuffer("vad_hidden_state", {1, 64}, DataType::float16)->isSameArray(*d));

    // Preallocation fills the pool, so the next request with the same shape reuses that array.
    ASSERT_TRUE(optimizer.preallocateBuffer("vad_cell_state", {2}, DataType::float32));
    auto e = optimizer.getPooledBuffer("vad_cell_state", {2}, DataType::float32);
    EXPECT_TRUE(optimizer.getPooledBuffer("vad_cell_state", {2}, DataType::float32)->isSameArray(*e));
    optimizer.clearBufferPool();
    // After the pool is cleared, the same request gets a new array.
    EXPECT_FALSE(optimizer.getPooledBuffer("vad_cell_state", {2}, DataType::float32)->isSameArray(*e));
    // A negative dimension makes the request fail.
    EXPECT_FALSE(optimizer.getPooledBuffer("bad", {-1}, DataType::float32));
}

// 32 × 160000 floats take 20,480,000 bytes with no row padding, since 160000 is a multiple of 16.
// The child exits with 2 if the buffer is missing or not zeroed, 3 if its first page is not mapped
// while the buffer is held, and 1 if that page is still mapped after the optimizer and the handle
// are gone.
TEST(ANEMemoryTest, ALargePooledBufferGoesBackToTheSystemWithItsLastHandle) {
    // The test binary's other threads may map memory at any moment, even into the range just freed,
    // so this runs in a child process, where only this thread runs.
    EXPECT_EXIT(
        {
            // A batch of 32 ten-second windows, as the offline segmentation pools it.
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            void* first = nullptr;
            {
                ANEMemoryOptimizer optimizer;
                auto batch =
                    optimizer.getPooledBuffer("offline_segmentation_audio", {32, 1, 160000}, DataType::float32);
                if (!batch || batch->dataAs<float>()[32 * 160000 - 1] != 0.0f) std::_Exit(2);
                first = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(batch->data()) / page * page);
                if (::msync(first, page, MS_ASYNC) != 0) std::_Exit(3);
            }
            // Unmapped, not kept in the heap (msync refuses an unmapped range).
            std::_Exit(::msync(first, page, MS_ASYNC) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ANEMemoryTest, CopyFloatsWritesFromTheOffsetAndClearsTheRest) {
    ANEMemoryOptimizer optimizer;
    auto a = MultiArray::make({16}, DataType::float32);
    for (int i = 0; i < 16; ++i) a->set(i, -1);
    const std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Ten values at offset 4 fill indices 4..13 and leave the -1s before and after them.
    optimizer.copyFloats(ten, *a, 4, false);
    EXPECT_EQ(a->toFloats(), (std::vector<float>{-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, -1}));
    // The same copy with zeroFillRest also clears indices 14 and 15, the elements after the copied
    // range.
    optimizer.copyFloats(ten, *a, 4, true);
    EXPECT_EQ(a->get(14), 0);
    EXPECT_EQ(a->get(15), 0);
    optimizer.copyFloats(ten, *a, 12, false);  // only four fit
    EXPECT_EQ(a->get(15), 4);
    optimizer.copyFloats(ten, *a, 40, true);  // an offset past the end writes nothing
    EXPECT_EQ(a->get(15), 4);

    auto ints = MultiArray::make({16}, DataType::int32);
    // An int32 destination is skipped entirely, so it keeps its initial zeros.
    optimizer.copyFloats(ten, *ints, 0, true);
    EXPECT_EQ(ints->get(0), 0);

    // Padded rows: values go to the elements, not into the padding.
    auto padded = optimizer.createAlignedArray({2, 5}, DataType::float32);
    // Padded {2, 5} has row stride 16, so the sixth value goes to logical {1, 0} at memory index
    // 16 rather than into the padding at index 5.
    optimizer.copyFloats(ten, *padded, 0, false);
    EXPECT_EQ(padded->getAt({1, 0}), 6);
}

// Three waveforms and two masks give two providers; the third waveform has no mask and is dropped.
TEST(ANEMemoryTest, ProvidersHandOverTheSameArrays) {
    ANEMemoryOptimizer optimizer;
    std::vector<MultiArray> waves, masks;
    for (int i = 0; i < 3; ++i) waves.push_back(*MultiArray::make({1, 4}, DataType::float32));
    for (int i = 0; i < 2; ++i) masks.push_back(*MultiArray::make({1, 2}, DataType::float32));
    auto providers = optimizer.createBatchProviders(waves, masks);
    ASSERT_EQ(providers.size(), 2u);
    // The provider holds the caller's arrays, not copies of them.
    EXPECT_TRUE(platform::ml::multiArrayFeature(*providers[1], "waveform")->isSameArray(waves[1]));
    EXPECT_TRUE(platform::ml::multiArrayFeature(*providers[1], "mask")->isSameArray(masks[1]));
    EXPECT_EQ(providers[0]->featureNames(), (std::vector<std::string>{"mask", "waveform"}));

    platform::ml::DictionaryFeatureProvider source{{"segments", waves[0]}};
    // Chaining fails when the source lacks the named feature.
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(source, "missing", "input"));
    // The chained provider exposes only the renamed feature, backed by the source's own array.
    auto chained = ZeroCopyFeatureProvider::chain(source, "segments", "audio");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), (std::vector<std::string>{"audio"}));
    EXPECT_TRUE(platform::ml::multiArrayFeature(*chained, "audio")->isSameArray(waves[0]));

    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(source, "missing", "audio", {}));
    // Extra features are added beside the chained one; when a name clashes, the chained value is
    // kept.
    auto withExtra = ZeroCopyDiarizerFeatureProvider::chain(source, "segments", "audio",
                                                            {{"audio", masks[0]}, {"weights", masks[1]}});
    ASSERT_TRUE(withExtra);
    EXPECT_TRUE(platform::ml::multiArrayFeature(*withExtra, "audio")->isSameArray(waves[0]));  // the chained value wins
    EXPECT_TRUE(platform::ml::multiArrayFeature(*withExtra, "weights")->isSameArray(masks[1]));
}

TEST(ANEMemoryTest, FillAndPrefetch) {
    auto f = MultiArray::make({2, 3}, DataType::float32);
    fill(1.5, *f);
    EXPECT_EQ(f->toFloats(), std::vector<float>(6, 1.5f));
    // Padded int32 {2, 3} has row stride 16, so storage index 3 is padding that fill must leave
    // alone.
    auto i = ANEMemoryUtils::createAlignedArray({2, 3}, DataType::int32, true);
    fill(7, *i);
    EXPECT_EQ(i->getAt({1, 2}), 7);
    EXPECT_EQ(i->get(3), 0);  // padding
    auto h = MultiArray::make({4}, DataType::float16);
    // float16 is not among the types fill writes, so the array keeps its initial zeros.
    fill(2, *h);
    EXPECT_EQ(h->toFloats(), std::vector<float>(4, 0.0f));  // float16 is left alone
    prefetch(*f);
    // For an empty array prefetch returns without reading anything.
    prefetch(*MultiArray::make({0}, DataType::float32));
}

}  // namespace
}  // namespace auralith
