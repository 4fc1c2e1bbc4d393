/*
 * Exercises MultiArray through its public interface with GoogleTest: type codes and sizes,
 * allocation, creation checks, handle sharing versus clone, per-type conversion in get and set,
 * index checks that throw, stride-aware reads and copies, and the two float readers. Each test
 * builds its own arrays with make, wrap or view, then checks results through raw memory positions
 * (get, dataAs) as well as stride-aware access (getAt, getLogical), so stride arithmetic is
 * verified against where values actually land. Part of the allocation test runs in a child process
 * through EXPECT_EXIT, so no other thread can map memory into a range that was just released.
 */
#include "platform/ml/MultiArray.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <cstdlib>
#include <stdexcept>

namespace platform::ml {
namespace {

// Each Case ties a DataType to its raw code, byte size and name; the loop checks both directions
// of every conversion, so a renumbered enumerator or a mismatched name table fails here.
TEST(MultiArrayTest, DataTypeCodesAndSizes) {
    struct Case {
        DataType type;
        int raw;
        std::size_t bytes;
        const char* name;
    };
    const Case cases[] = {{DataType::float16, 65552, 2, "float16"},
                          {DataType::float32, 65568, 4, "float32"},
                          {DataType::float64, 65600, 8, "float64"},
                          {DataType::int8, 131080, 1, "int8"},
                          {DataType::int32, 131104, 4, "int32"},
                          {DataType::int64, 131136, 8, "int64"},
                          {DataType::uint8, 196616, 1, "uint8"},
                          {DataType::boolean, 262152, 1, "bool"}};
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.type), c.raw);
        EXPECT_EQ(dataTypeFromRawValue(c.raw), c.type);
        EXPECT_EQ(bytesPerElement(c.type), c.bytes);
        EXPECT_EQ(dataTypeName(c.type), c.name);
        EXPECT_EQ(dataTypeFromName(c.name), c.type);
    }
    // 65569 is one above float32's code and names no type, so the raw lookup must return nothing.
    EXPECT_FALSE(dataTypeFromRawValue(65569));
}

TEST(MultiArrayTest, NewArraysAreDenseZeroFilledAndShareOnCopy) {
    auto a = MultiArray::make({2, 3, 4}, DataType::float32);
    ASSERT_TRUE(a);
    // Row-major strides for [2, 3, 4] are 3 × 4 = 12, then 4, then 1, and the count is 2 × 3 × 4 =
    // 24.
    EXPECT_EQ(a->strides(), (Strides{12, 4, 1}));
    EXPECT_EQ(a->count(), 24);
    EXPECT_TRUE(a->isDense());
    for (int i = 0; i < 24; ++i) ASSERT_EQ(a->get(i), 0.0);

    MultiArray same = *a;  // a handle: the same array
    // Writing through the copied handle must show up in a, because both handles share one impl_.
    same.setAt({1, 2, 3}, 5.0);
    EXPECT_EQ(a->getAt({1, 2, 3}), 5.0);
    EXPECT_TRUE(same.isSameArray(*a));

    // clone gives separate memory, so writing 7 to the copy leaves a's 5 in place.
    auto copy = a->clone();
    ASSERT_TRUE(copy);
    copy->setAt({1, 2, 3}, 7.0);
    EXPECT_EQ(a->getAt({1, 2, 3}), 5.0);
    EXPECT_FALSE(copy->isSameArray(*a));

    // An empty shape is a scalar, since the element count of no dimensions is 1.
    auto scalar = MultiArray::make({}, DataType::int32);
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->count(), 1);
}

TEST(MultiArrayTest, LargeLastingMemoryIsMappedZeroedAndUnmappedOnRelease) {
    struct Case {
        std::size_t bytes;
        bool mapped;
    };
    // Sizes straddle the 256 kB threshold for lasting memory: 262080 bytes (64 below it) stays on
    // the heap, while 262144 and 24 MB + 5 are mapped.
    for (const Case c : {Case{100, false}, Case{(std::size_t{256} << 10) - 64, false}, Case{std::size_t{256} << 10, true},
                         Case{(std::size_t{24} << 20) + 5, true}}) {
        SCOPED_TRACE(c.bytes);
        for (const bool zeroed : {true, false}) {
            auto memory = MultiArray::allocate(c.bytes, zeroed, MultiArray::Lifetime::lasting);
            ASSERT_TRUE(memory);
            // Heap and mapped blocks alike must be 64-byte aligned.
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(memory->data) % 64, 0u);
            auto* bytes = static_cast<unsigned char*>(memory->data);
            // Mapped memory is zero whether asked or not.
            if (zeroed || c.mapped) {
                // Sampling every 4093rd byte keeps the zero check cheap on the 24 MB case.
                for (std::size_t i = 0; i < c.bytes; i += 4093) ASSERT_EQ(bytes[i], 0) << i;
            }
            // Writing the first and last bytes checks that the whole requested length is usable
            // before release.
            bytes[0] = 1;
            bytes[c.bytes - 1] = 2;
            memory->release(memory->data);
        }
        // A mapping is gone at once (msync refuses an unmapped range). The test binary's other threads
        // may map memory at any moment, even into the range just freed, so this is asked in a child
        // process, where only this thread runs.
        if (c.mapped) {
            // The child first checks that msync accepts the page holding data, then releases and
            // expects msync to fail; exit code 2 marks a failed allocation, 3 a page msync refused
            // before release, and 1 a mapping that survived release.
            EXPECT_EXIT(
                {
                    auto memory = MultiArray::allocate(c.bytes, false, MultiArray::Lifetime::lasting);
                    if (!memory) std::_Exit(2);
                    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
                    void* firstPage =
                        reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(memory->data) / page * page);
                    if (::msync(firstPage, page, MS_ASYNC) != 0) std::_Exit(3);
                    memory->release(memory->data);
                    std::_Exit(::msync(firstPage, page, MS_ASYNC) == -1 ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
    // Transient memory of any size comes from the heap, zeroed when asked.
    auto transient = MultiArray::allocate(std::size_t{8} << 20, true, MultiArray::Lifetime::transient);
    ASSERT_TRUE(transient);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(transient->data) % 64, 0u);
    // The last of the 8 MB must read zero, showing that zeroing covers the whole block.
    EXPECT_EQ(static_cast<unsigned char*>(transient->data)[(std::size_t{8} << 20) - 1], 0);
    transient->release(transient->data);
}

TEST(MultiArrayTest, InvalidShapesAndStridesAreRefused) {
    // A negative dimension is refused.
    EXPECT_FALSE(MultiArray::make({-1, 3}, DataType::float32));
    // One stride for two dimensions is refused: there must be one stride per dimension.
    EXPECT_FALSE(MultiArray::make({2, 3}, DataType::float32, {3}));
    // A negative stride is refused, as the header's rule requires.
    EXPECT_FALSE(MultiArray::make({2, 3}, DataType::float32, {-3, 1}));
    // 2^30 × 2^30 float32 elements would take 2^62 bytes and are refused.
    EXPECT_FALSE(MultiArray::make({1 << 30, 1 << 30}, DataType::float32));
    auto e = MultiArray::make({2, 3}, DataType::float32, {3});
    // Failures carry the ml error domain.
    EXPECT_EQ(e.error().domain, kMLErrorDomain);
}

TEST(MultiArrayTest, WrappedMemoryIsCheckedAndReleasedOnceByTheLastHandle) {
    int releases = 0;
    // The lambda counts its calls, so the test can see exactly when wrap hands memory back.
    auto release = [&](void* p) {
        ++releases;
        std::free(p);
    };
    // Too small for the shape: refused, and the memory is still released.
    auto tooSmall = MultiArray::wrap(std::malloc(16), 16, {2, 3}, DataType::float32, {3, 1}, release);
    EXPECT_FALSE(tooSmall);
    EXPECT_EQ(releases, 1);

    {
        auto a = MultiArray::wrap(std::malloc(24), 24, {2, 3}, DataType::float32, {3, 1}, release);
        ASSERT_TRUE(a);
        // A view of the second row: 3 elements starting at offset 3, reaching element 5 of the 6
        // stored.
        auto v = MultiArray::view(*a, {3}, {1}, 3);
        ASSERT_TRUE(v);
        // Assigning a failed Result destroys the handle that a held.
        a = fail(Error{});  // drop the first handle: the view keeps the memory
        EXPECT_EQ(releases, 1);
        // Writing through the view after a is gone relies on the view holding the storage.
        v->set(0, 1.0);
    }
    // Leaving the scope drops the view, the last handle, so release runs a second time.
    EXPECT_EQ(releases, 2);
}

TEST(MultiArrayTest, ViewsStayInsideTheirSourceMemory) {
    auto a = MultiArray::make({768}, DataType::float32);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->storageElements(), 768);
    // Offset 512 plus 256 elements ends exactly at 768; starting at 513 would reach position 768,
    // one past the end, and is refused.
    auto inside = MultiArray::view(*a, {256}, {1}, 512);
    ASSERT_TRUE(inside);
    inside->set(0, 3.0);
    EXPECT_EQ(a->get(512), 3.0);
    EXPECT_FALSE(MultiArray::view(*a, {256}, {1}, 513));
    // A negative offset would start before the source's first element.
    EXPECT_FALSE(MultiArray::view(*a, {1}, {1}, -1));
    // Padded strides that reach past the end are refused even when the element count fits.
    EXPECT_FALSE(MultiArray::view(*a, {2, 20}, {760, 1}, 0));
    // The largest offset here is 1 × 748 + 19 = 767, the last stored element, while the refused
    // view above reaches 760 + 19 = 779.
    EXPECT_TRUE(MultiArray::view(*a, {2, 20}, {748, 1}, 0));
}

TEST(MultiArrayTest, ElementAccessConvertsPerDataType) {
    struct Case {
        DataType type;
        double in;
        double out;
    };
    // Each case writes one value and reads it back: integers truncate toward zero and saturate at
    // their range, NaN becomes 0 for int32, float16 rounds 1.1 to 1.099609375, and bool stores 1
    // for any nonzero value.
    const Case cases[] = {
        {DataType::float32, 1.5, 1.5},        {DataType::float64, 0.1, 0.1},
        {DataType::float16, 1.1, 1.099609375}, {DataType::int32, -7.9, -7},
        {DataType::int32, 1e12, 2147483647},  {DataType::int8, 300, 127},
        {DataType::int8, -300, -128},         {DataType::int32, std::nan(""), 0},
        {DataType::int64, -5e15, -5e15},      {DataType::int64, 1e300, 9223372036854775807.0},
        {DataType::uint8, -3, 0},             {DataType::uint8, 300, 255},
        {DataType::uint8, 7.9, 7},            {DataType::boolean, 0.25, 1},
        {DataType::boolean, -2, 1},           {DataType::boolean, 0, 0},
    };
    for (const auto& c : cases) {
        auto a = MultiArray::make({1}, c.type);
        ASSERT_TRUE(a);
        a->set(0, c.in);
        EXPECT_EQ(a->get(0), c.out) << dataTypeName(c.type) << " " << c.in;
    }
}

TEST(MultiArrayTest, IndicesOutsideTheArrayThrowInEveryBuild) {
    auto a = MultiArray::make({2, 3}, DataType::float32);
    ASSERT_TRUE(a);
    const std::int64_t inside[] = {1, 2};
    EXPECT_NO_THROW(a->getAt(inside));
    // storageElements() - 1 is the last valid dense position; storageElements() itself is one past
    // the end and must throw.
    EXPECT_NO_THROW(a->get(a->storageElements() - 1));
    EXPECT_THROW(a->get(a->storageElements()), std::out_of_range);
    EXPECT_THROW(a->set(-1, 0), std::out_of_range);
    EXPECT_THROW(a->getAt({2, 0}), std::out_of_range);
    EXPECT_THROW(a->setAt({0, 3}, 1), std::out_of_range);
    EXPECT_THROW(a->getAt({0}), std::out_of_range);  // too few indices
    EXPECT_THROW(a->getLogical(6), std::out_of_range);
    EXPECT_THROW(a->setLogical(-1, 0), std::out_of_range);
    // A double is 8 bytes but float32 elements are 4, so dataAs refuses it.
    EXPECT_THROW(a->dataAs<double>(), std::invalid_argument);
    // Int64 arrays copy exactly between themselves, beyond double's 2^53.
    auto big = MultiArray::make({2}, DataType::int64);
    // 2^60 + 1 needs 61 significant bits, more than double's 53, so this value survives only if
    // clone copies int64 elements exactly.
    big->dataAs<std::int64_t>()[1] = (std::int64_t{1} << 60) + 1;
    auto copy = big->clone();
    EXPECT_EQ(copy->dataAs<std::int64_t>()[1], (std::int64_t{1} << 60) + 1);
}

TEST(MultiArrayTest, StrideAwareAccessSkipsPadding) {
    // Each row of 20 is padded to a stride of 32, and each plane of three rows to 96.
    auto padded = MultiArray::make({2, 3, 20}, DataType::float32, {96, 32, 1});
    ASSERT_TRUE(padded);
    EXPECT_FALSE(padded->isDense());
    // The largest offset is 96 + 2 × 32 + 19 = 179, so the extent is 180.
    EXPECT_EQ(padded->extentElements(), 1 * 96 + 2 * 32 + 19 + 1);
    // Each element receives its own logical position, so later reads can check where row-major
    // order put it.
    for (std::int64_t i = 0; i < padded->count(); ++i) padded->setLogical(i, static_cast<double>(i));
    EXPECT_EQ(padded->get(32), 20.0);  // second row starts after the padding
    // Memory position 96 is index [1, 0, 0], logical position 3 × 20 = 60.
    EXPECT_EQ(padded->get(96), 60.0);
    // [1, 2, 19] is logical position 60 + 2 × 20 + 19 = 119.
    EXPECT_EQ(padded->getAt({1, 2, 19}), 119.0);
    const auto floats = padded->toFloats();
    ASSERT_EQ(floats.size(), 120u);
    for (std::size_t i = 0; i < floats.size(); ++i) ASSERT_EQ(floats[i], static_cast<float>(i));
}

TEST(MultiArrayTest, CopyFromHonoursBothLayoutsAndConvertsTypes) {
    auto dense = MultiArray::make({2, 20}, DataType::float32);
    // The destination is float16 with rows padded to 32, so copyFrom must both skip padding and
    // narrow; every value x.25 below 40 is exact in float16.
    auto padded = MultiArray::make({2, 20}, DataType::float16, {32, 1});
    ASSERT_TRUE(dense && padded);
    for (int i = 0; i < 40; ++i) dense->set(i, i + 0.25);
    ASSERT_TRUE(padded->copyFrom(*dense));
    EXPECT_EQ(padded->get(32), 20.25);
    EXPECT_EQ(padded->get(20), 0.0);  // padding untouched

    auto back = MultiArray::make({1, 2, 20}, DataType::float32);  // a unit dimension more
    ASSERT_TRUE(back->copyFrom(*padded));
    // Copying back from the float16 array restores the same values, since narrowing lost nothing.
    EXPECT_EQ(back->toFloats(), dense->toFloats());

    auto other = MultiArray::make({4, 10}, DataType::float32);
    // [4, 10] holds the same 40 elements but differs from [2, 20] by more than unit dimensions, so
    // the copy is refused.
    EXPECT_FALSE(other->copyFrom(*dense));

    // Overlapping source and destination in one buffer.
    auto buffer = MultiArray::make({10}, DataType::float32);
    for (int i = 0; i < 10; ++i) buffer->set(i, i);
    auto head = MultiArray::view(*buffer, {5}, {1}, 0);
    auto shifted = MultiArray::view(*buffer, {5}, {2}, 1);  // elements 1, 3, 5, 7, 9
    // head writes positions 0 to 4 while shifted reads 1, 3, 5, 7 and 9; the expected result shows
    // each source element read before its position is overwritten, and positions 5 to 9 unchanged.
    ASSERT_TRUE(head->copyFrom(*shifted));
    EXPECT_EQ(buffer->toFloats(), (std::vector<float>{1, 3, 5, 7, 9, 5, 6, 7, 8, 9}));
}

TEST(MultiArrayTest, SameTypeCopiesBetweenDenseAndStridedKeepEveryValue) {
    // Values a trip through double would not keep (int64 beyond 2^53), a
    // source that starts inside its buffer, and padding that must stay as it is.
    for (const DataType type : {DataType::int64, DataType::int32, DataType::float32, DataType::float16}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto buffer = MultiArray::make({40}, type);
        ASSERT_TRUE(buffer);
        // int64 values sit at 2^60 + i, which a trip through double would round; the other types
        // store i itself.
        const auto fill = [&](std::int64_t i) { return type == DataType::int64 ? (std::int64_t{1} << 60) + i : i; };
        for (int i = 0; i < 40; ++i) {
            if (type == DataType::int64)
                buffer->dataAs<std::int64_t>()[i] = fill(i);
            else
                buffer->set(i, double(i));
        }
        // Offset 1 plus 16 per first index and 4 per second gives 1, 5, 9, then 17, 21, 25.
        auto strided = MultiArray::view(*buffer, {2, 3, 1}, {16, 4, 1}, 1);  // 1, 5, 9, 17, 21, 25
        ASSERT_TRUE(strided);
        auto dense = strided->clone();
        ASSERT_TRUE(dense && dense->isDense());
        auto padded = MultiArray::make({2, 3, 1}, type, {48, 16, 1});
        ASSERT_TRUE(padded);
        // Position 3 lies in the destination's padding, so the 7 written there must survive the
        // copy.
        if (type == DataType::int64) padded->dataAs<std::int64_t>()[3] = 7;
        else padded->set(3, 7);
        ASSERT_TRUE(padded->copyFrom(*dense));
        const std::int64_t expected[] = {1, 5, 9, 17, 21, 25};
        for (int k = 0; k < 6; ++k) {
            if (type == DataType::int64) {
                EXPECT_EQ(dense->dataAs<std::int64_t>()[k], fill(expected[k]));
                // With strides {48, 16, 1} on [2, 3, 1], element [i, j, 0] sits at 48i + 16j =
                // 16(3i + j), that is at 16k.
                EXPECT_EQ(padded->dataAs<std::int64_t>()[16 * k], fill(expected[k]));
            } else {
                EXPECT_EQ(dense->get(k), double(expected[k]));
                EXPECT_EQ(padded->get(16 * k), double(expected[k]));
            }
        }
        EXPECT_EQ(type == DataType::int64 ? double(padded->dataAs<std::int64_t>()[3]) : padded->get(3), 7.0);
    }
}

TEST(MultiArrayTest, VectorsCopyBetweenPaddedAndStridedLayoutsOfOtherShapes) {
    // A step buffer [1, 5, 1] padded to every sixteenth element, into a
    // [1, 1, 5] view taking every third: values land where the strides say,
    // nothing else is written.
    for (const DataType type : {DataType::int64, DataType::float32, DataType::float16}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto padded = *MultiArray::make({1, 5, 1}, type, {80, 16, 1});
        // The source holds 10 to 14 at memory positions 0, 16, 32, 48 and 64.
        for (int i = 0; i < 5; ++i) padded.setAt({0, i, 0}, 10 + i);
        auto buffer = *MultiArray::make({16}, type);
        for (int i = 0; i < 16; ++i) buffer.set(i, -1);
        // Offset 1 with a last stride of 3 targets buffer positions 1, 4, 7, 10 and 13; the
        // leading strides of 15 only ever multiply index 0.
        auto thirds = *MultiArray::view(buffer, {1, 1, 5}, {15, 15, 3}, 1);
        ASSERT_TRUE(thirds.copyFrom(padded));
        // Positions with i % 3 == 1 below 14 receive 10 + i / 3 (position 13 gets 14); every other
        // position keeps its -1.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer.get(i), i % 3 == 1 && i < 14 ? 10 + i / 3 : -1) << i;
        // A dense [5] of zeros copies into [1, 5, 1], because the shapes differ only by unit
        // dimensions.
        ASSERT_TRUE(padded.copyFrom(*MultiArray::make({5}, type)));
        EXPECT_EQ(padded.toFloats(), std::vector<float>(5, 0));
    }
}

TEST(MultiArrayTest, ZeroClearsOnlyTheElements) {
    auto padded = MultiArray::make({2, 3}, DataType::int32, {16, 1});
    // Every stored element, padding included, is set to 9 first.
    for (int i = 0; i < padded->storageElements(); ++i) padded->set(i, 9);
    padded->zero();
    EXPECT_EQ(padded->get(0), 0);
    // Position 18 is element [1, 2], at 16 + 2.
    EXPECT_EQ(padded->get(18), 0);
    EXPECT_EQ(padded->get(3), 9);  // padding
}

TEST(MultiArrayTest, ReadFloatsWidensHalvesAndRefusesOtherTypesAndShortArrays) {
    auto half = MultiArray::make({1, 4}, DataType::float16);
    auto single = MultiArray::make({4}, DataType::float32);
    // Strides {8, 2} leave gaps within and between rows, so readFloats must follow the strides
    // rather than memory order.
    auto strided = MultiArray::make({2, 2}, DataType::float32, {8, 2});
    for (int i = 0; i < 4; ++i) {
        half->set(i, 0.5 * i + 0.25);
        single->set(i, 0.5 * i + 0.25);
        strided->setLogical(i, 0.5 * i + 0.25);
    }
    // All three layouts must yield logical elements 1 to 3, that is 0.75, 1.25 and 1.75, which are
    // exact in float16 too.
    for (const auto* array : {&*half, &*single, &*strided}) {
        std::vector<float> out(3, -1.0f);
        ASSERT_TRUE(array->readFloats(1, out));
        EXPECT_EQ(out, (std::vector<float>{0.75f, 1.25f, 1.75f}));
        std::vector<float> tooMany(4, -1.0f);
        // Starting at 1, four floats would need 5 of the 4 elements held, so the call is refused
        // and the buffer keeps its -1 fill.
        auto refused = array->readFloats(1, tooMany);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, static_cast<int>(MLErrorCode::featureType));
        EXPECT_EQ(tooMany, std::vector<float>(4, -1.0f));
    }
    auto ints = MultiArray::make({4}, DataType::int32);
    std::vector<float> out(1);
    auto refused = ints->readFloats(0, out);
    ASSERT_FALSE(refused);
    // The refusal names the offending type in its description.
    EXPECT_NE(refused.error().description.find("int32"), std::string::npos);
    // An empty destination starting at first == count asks for nothing past the end and succeeds.
    EXPECT_TRUE(single->readFloats(4, std::span<float>()));
}

TEST(MultiArrayTest, ReadFloat32ReadsDenseInPlaceCopiesPaddedRowsAndRefusesShortOrOtherTypes) {
    std::vector<float> scratch;
    auto dense = MultiArray::make({2, 3}, DataType::float32).value();
    for (int i = 0; i < 6; ++i) dense.setLogical(i, i + 1);
    auto read = readFloat32(dense, 5, scratch);
    ASSERT_TRUE(read.has_value());
    // A dense array is read in place: the span points at the array's own data, not into scratch.
    EXPECT_EQ(read->data(), dense.dataAs<float>());
    EXPECT_EQ(std::vector<float>(read->begin(), read->end()), (std::vector<float>{1, 2, 3, 4, 5}));

    // Rows padded to 16: the values come out packed, the padding stays out.
    auto padded = MultiArray::make({2, 3}, DataType::float32, {16, 1}).value();
    for (int i = 0; i < 6; ++i) padded.setLogical(i, 10 + i);
    // Padded rows are gathered through scratch, giving 10 to 15 without the padding between rows.
    read = readFloat32(padded, 6, scratch);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::vector<float>(read->begin(), read->end()), (std::vector<float>{10, 11, 12, 13, 14, 15}));

    // Asking for seven elements from a six-element array fails with invalidArray.
    auto shortRead = readFloat32(dense, 7, scratch);
    ASSERT_FALSE(shortRead.has_value());
    EXPECT_TRUE(shortRead.error().is(kMLErrorDomain, static_cast<int>(MLErrorCode::invalidArray)));
    auto half = MultiArray::make({2, 3}, DataType::float16).value();
    // float16 is refused with featureType, although readFloats would widen it.
    auto typed = readFloat32(half, 6, scratch);
    ASSERT_FALSE(typed.has_value());
    EXPECT_TRUE(typed.error().is(kMLErrorDomain, static_cast<int>(MLErrorCode::featureType)));
}

}  // namespace
}  // namespace platform::ml
