/*
 * Tests NpyReader::parse on byte strings built in memory by the npytest helpers, and load and
 * checkShape on real files in a temporary directory. Failures are compared by reason: reasonOf
 * strips the fixed "Invalid .npy file at t.npy: " prefix, so each expected string is only the text
 * after it. A result that is not an invalidNpyFile error, or that names another file, becomes its
 * own distinct string rather than a false match. The reason table is laid out in the reader's
 * check order, and each entry is built to fail at one particular check.
 */
#include "Auralith/tts/magpie/NpyReader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "Auralith/tts/magpie/MagpieTypes.h"
#include "Auralith/tts/magpie/NpyTestFiles.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace npytest;
using NpyReader::DType;

// Views the string's own bytes without copying, so the span is valid only while `s` is alive and
// unchanged.
std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Every test parse uses the name t.npy, which is the name reasonOf expects inside the error
// prefix.
platform::Result<NpyReader::Array> parse(const std::string& bytes) { return NpyReader::parse(bytesOf(bytes), "t.npy"); }

// The reason of an invalidNpyFile error naming "t.npy", or the other error's text.
std::string reasonOf(const platform::Result<NpyReader::Array>& result) {
    if (result) return "<no error>";
    if (!isMagpieError(result.error(), MagpieError::Case::invalidNpyFile)) return "other: " + result.error().description;
    const std::string prefix = "Invalid .npy file at t.npy: ";
    const auto& text = result.error().description;
    // rfind from position 0 only tests whether the text starts with the prefix; any other text is
    // tagged "wrong path: " so the failure shows the whole message.
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "wrong path: " + text;
}

TEST(NpyReaderTest, VersionsOneToThreeGiveTheSameArray) {
    std::vector<float> values(256);
    // Steps of 0.25 from -7.5 up to 56.25 are all exact in float32, so the exact vector comparison
    // below is fair.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 7.5f;
    const auto header = headerFor("<f4", "(256,)");
    // npyBytes writes a two-byte header length for version 1 and a four-byte one for versions 2
    // and 3, so both length widths are covered.
    for (int major : {1, 2, 3}) {
        auto array = parse(npyBytes(header, payloadOf(values), major));
        ASSERT_TRUE(array) << major << ": " << array.error().description;
        EXPECT_EQ(array->shape, std::vector<std::int64_t>{256});
        EXPECT_EQ(array->dtype, DType::float32);
        EXPECT_EQ(array->data, values);
    }
}

TEST(NpyReaderTest, HalvesWidenExactly) {
    const std::vector<std::uint16_t> halves{0x0001, 0x7C00, 0xFC00, 0x8000, 0x3C00, 0x03FF, 0x7C01, 0xFE55, 0x7BFF};
    // All three byte-order marks must parse as float16; the big-endian mark is refused in the
    // reason table instead.
    for (const char* descr : {"|f2", "<f2", "=f2"}) {
        auto array = parse(npyBytes(headerFor(descr, "(9,)"), payloadOf(halves)));
        ASSERT_TRUE(array) << array.error().description;
        EXPECT_EQ(array->dtype, DType::float16);
        const auto& d = array->data;
        // The smallest subnormal half must come out as exactly 2^-24, not flushed to zero.
        EXPECT_EQ(d[0], std::ldexp(1.0f, -24));
        EXPECT_TRUE(std::isinf(d[1]) && d[1] > 0);
        EXPECT_TRUE(std::isinf(d[2]) && d[2] < 0);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(d[3]), 0x80000000u);  // negative zero keeps its sign
        EXPECT_EQ(d[4], 1.0f);
        EXPECT_EQ(d[5], 1023.0f * std::ldexp(1.0f, -24));
        // NaN payloads stay in the top of the mantissa, a signalling one too.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(d[6]), 0x7F802000u);
        // 0xFE55 keeps its sign and payload: mantissa 0x255 shifted left by 13 is 0x4AA000, which,
        // placed under sign and all-ones exponent 0xFF800000, gives 0xFFCAA000.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(d[7]), 0xFFCAA000u);
        // 65504, the largest finite half, must widen without rounding.
        EXPECT_EQ(d[8], 65504.0f);
    }
    // Many NaNs after the payload start at an odd offset: the bulk path and the misaligned copy.
    std::vector<std::uint16_t> many(37, 0x7D01);
    // The trailing space makes the header one byte longer, so the two-byte elements start at an
    // odd offset in the string.
    auto array = parse(npyBytes(headerFor("<f2", "(37,)") + " ", payloadOf(many)));
    ASSERT_TRUE(array) << array.error().description;
    // Each 0x7D01 must become 0x7FA02000: mantissa 0x101 shifted left by 13 is 0x202000, added
    // under 0x7F800000.
    for (float f : array->data) EXPECT_EQ(std::bit_cast<std::uint32_t>(f), 0x7FA02000u);
}

TEST(NpyReaderTest, Int32TakesTheNearestFloat) {
    // 2^24 + 1 and 2147483647 have no exact float32; they must round to 2^24 and 2^31, while -3
    // and 0 stay exact.
    const std::vector<std::int32_t> values{16777217, -3, 0, 2147483647};
    auto array = parse(npyBytes(headerFor("<i4", "(2, 2)"), payloadOf(values)));
    ASSERT_TRUE(array) << array.error().description;
    EXPECT_EQ(array->dtype, DType::int32);
    EXPECT_EQ(array->data, (std::vector<float>{16777216.0f, -3.0f, 0.0f, 2147483648.0f}));
    EXPECT_EQ(array->shape, (std::vector<std::int64_t>{2, 2}));
}

TEST(NpyReaderTest, ShapeForms) {
    struct Case {
        const char* shape;
        std::vector<std::int64_t> expected;
    };
    // Every shape multiplies to 3, so one 3-float payload fits them all; the last case shows a
    // leading + accepted and a non-integer piece dropped.
    const Case cases[] = {
        {"(3,)", {3}},
        {"( 3 ,\t 1 )", {3, 1}},
        {"(3, 1)", {3, 1}},
        {"(+3, x, 1)", {3, 1}},  // a piece that is no integer is skipped
    };
    for (const auto& c : cases) {
        auto array = parse(npyBytes(headerFor("<f4", c.shape), payloadOf(std::vector<float>(3))));
        ASSERT_TRUE(array) << c.shape << ": " << array.error().description;
        EXPECT_EQ(array->shape, c.expected) << c.shape;
    }
}

TEST(NpyReaderTest, ReasonsInCheckOrder) {
    const auto good = headerFor("<f4", "(2,)");
    const auto payload = payloadOf(std::vector<float>{1, 2});
    std::string badMagic = npyBytes(good, payload);
    badMagic[0] = '\x94';
    std::string badThird = npyBytes(good, payload);
    badThird[3] = 'X';
    std::string v4 = npyBytes(good, payload);
    // Bytes 6 and 7 hold the major and minor version, and the reason reports them together as 4.7.
    v4[6] = 4;
    v4[7] = 7;
    // Eleven bytes: magic and version take eight, leaving only three of the four bytes of the v2
    // header length.
    std::string truncatedV2 = npyBytes(good, payload, 2).substr(0, 11);
    // Twenty bytes stop short of the header length the prefix declares.
    std::string outOfRange = npyBytes(good, "", 1).substr(0, 20);
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {std::string("\x93NUMPY\x01\x00\x00", 9), "file too small"},
        {badMagic, "bad magic byte 0"},
        {badThird, "bad magic byte 3"},
        {v4, "unsupported NPY version 4.7"},
        {truncatedV2, "truncated v2 header"},
        {outOfRange, "header out of range"},
        {npyBytes("{'descr': '\xc3\xa9'}", ""), "non-ASCII header"},
        {npyBytes(R"({"descr": "<f4", "fortran_order": False, "shape": (2,)})", payload), "missing header key 'descr'"},
        {npyBytes("{'descr': ", payload), "missing value for 'descr'"},
        {npyBytes("{'descr': '<f4", payload), "unterminated value for 'descr'"},
        {npyBytes("{'descr': '<f4', 'shape': (2,)}", payload), "missing header key 'fortran_order'"},
        {npyBytes("{'descr': '<f4', 'fortran_order': 0, 'shape': (2,)}", payload),
         "missing bool value for 'fortran_order'"},
        {npyBytes("{'descr': '<f4', 'fortran_order': False}", payload), "missing 'shape' key"},
        {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': 2}", payload), "missing '(' in shape"},
        {npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2,", payload), "missing ')' in shape"},
        {npyBytes(headerFor("<f4", "()"), payload), "could not parse shape ''"},
        {npyBytes(headerFor("<f4", "(a, )"), payload), "could not parse shape 'a, '"},
        // The shape is examined before the element type.
        {npyBytes(headerFor(">f4", "()"), payload), "could not parse shape ''"},
        {npyBytes(headerFor(">f4", "(2,)"), payload), "unsupported dtype '>f4'"},
        {npyBytes(headerFor("<f8", "(1,)"), std::string(8, '\0')), "unsupported dtype '<f8'"},
        {npyBytes(headerFor("<u2", "(2,)"), std::string(4, '\0')), "unsupported dtype '<u2'"},
        {npyBytes("{'descr': '<f4', 'fortran_order': True, 'shape': (2,)}", payload),
         "Fortran-order arrays are not supported"},
        {npyBytes(headerFor("<f4", "(2,)"), payload + "x"), "payload size mismatch (expected 8, file has 9)"},
        {npyBytes(headerFor("<f4", "(2,)"), payload.substr(1)), "payload size mismatch (expected 8, file has 7)"},
        {npyBytes(headerFor("<f2", "(3, 2)"), payload), "payload size mismatch (expected 12, file has 8)"},
    };
    // On failure the raw bytes are printed so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(reasonOf(parse(c.bytes)), c.reason) << c.bytes;
}

TEST(NpyReaderTest, AbsurdShapesAreRefusedInOrder) {
    // Products that overflow, or negative dimensions (two of which would
    // multiply back to a plausible count), never reach an allocation.
    const std::pair<const char*, std::string> cases[] = {
        {"(4294967296, 4294967296)", "shape [4294967296, 4294967296] has no valid element count"},
        {"(9223372036854775807,)", "shape [9223372036854775807] has no valid element count"},
        {"(-2, -1)", "shape [-2, -1] has no valid element count"},
        {"(-1,)", "shape [-1] has no valid element count"},
        {"(99999999999999999999,)", "could not parse shape '99999999999999999999,'"},
    };
    // Each case carries an 8-byte payload, and (-2, -1) multiplies to 2 elements of 4 bytes, which
    // would match it; the reason must therefore come from the signs, not the size check.
    // 4294967296 squared is 2^64, past int64, and the 20-digit value cannot be read as an int64 at
    // all, so that shape has no dimension left.
    for (const auto& [shape, reason] : cases)
        EXPECT_EQ(reasonOf(parse(npyBytes(headerFor("<f4", shape), std::string(8, '\0')))), reason) << shape;
    // A zero dimension is an empty array, not an error.
    auto empty = parse(npyBytes(headerFor("<f4", "(0, 768)"), ""));
    ASSERT_TRUE(empty) << empty.error().description;
    EXPECT_TRUE(empty->data.empty());
}

TEST(NpyReaderTest, LoadNamesTheFileAndPassesReadErrorsOn) {
    testsupport::TempDir dir;
    // float32Table(2, 3, 1) holds i + 1 for i from 0 to 5.
    writeFile(dir.path() / "t.npy", float32Table(2, 3, 1));
    auto array = NpyReader::load(dir.path() / "t.npy");
    ASSERT_TRUE(array) << array.error().description;
    EXPECT_EQ(array->data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Five bytes are shorter than any header, so the error now comes from parsing rather than from
    // reading.
    writeFile(dir.path() / "t.npy", "short");
    EXPECT_EQ(reasonOf(NpyReader::load(dir.path() / "t.npy")), "file too small");
    auto missing = NpyReader::load(dir.path() / "none.npy");
    ASSERT_FALSE(missing);
    // A file that does not exist must fail with the read error as passed on, not as an invalid
    // .npy file.
    EXPECT_FALSE(isMagpieError(missing.error(), MagpieError::Case::invalidNpyFile));
}

TEST(NpyReaderTest, CheckShape) {
    // a and b differ in length, while c and d have the same length but differ in value; both cases
    // must fail.
    const std::vector<std::int64_t> a{256}, b{256, 1}, c{110, 768}, d{110, 512};
    EXPECT_TRUE(NpyReader::checkShape(a, "x", a));
    auto lengths = NpyReader::checkShape(a, "x", b);
    ASSERT_FALSE(lengths);
    EXPECT_EQ(lengths.error().description, "Invalid .npy file at x: expected shape [256], got [256, 1]");
    auto values = NpyReader::checkShape(c, "speaker_0.npy", d);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().description,
              "Invalid .npy file at speaker_0.npy: expected shape [110, 768], got [110, 512]");
}

}  // namespace
}  // namespace auralith
