/*
 * Exercises SafetensorsFile on files built byte by byte in a temporary directory: eight length
 * bytes, least significant first, then the JSON header text, then the data section. Each test
 * writes such a file, opens it and checks lookups, conversions and the exact error text. openError
 * reduces an open to its error description, or "(opened)", and also expects a CosyVoice3
 * invalidSafetensors error, so pass-through platform errors are checked in a separate test. The
 * last two tests check that copies and views stay usable after the reader that made them is gone.
 */
#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Json.h"

namespace auralith {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the values' in-memory bytes, so the data section takes the host's byte order; the
// expected raw bytes below hold on a little-endian host.
template <class T>
void append(Bytes& out, const std::vector<T>& values) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
    out.insert(out.end(), p, p + values.size() * sizeof(T));
}

// Least significant byte first: n = 3 gives 03 followed by seven zero bytes, and ~0 gives eight
// 0xFF bytes.
Bytes lengthPrefix(std::uint64_t n) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

// A file of `header` (its length written before it) followed by `data`.
Bytes fileOf(const std::string& header, const Bytes& data = {}) {
    Bytes out = lengthPrefix(header.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Each test gets a fresh TempDir, and write reuses "t.safetensors" by default, so each write
// replaces the previous file and the "seven bytes" error can name that one path.
class SafetensorsFileTest : public ::testing::Test {
protected:
    std::filesystem::path write(const Bytes& bytes, const std::string& name = "t.safetensors") {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // A file that opens when it should not shows up as a string mismatch against "(opened)"
    // instead of a crash on file.error().
    std::string openError(const Bytes& bytes) {
        auto file = SafetensorsFile::open(write(bytes));
        if (file) return "(opened)";
        EXPECT_TRUE(isCosyVoice3Error(file.error(), CosyVoice3Error::Case::invalidSafetensors))
            << file.error().description;
        return file.error().description;
    }
    testsupport::TempDir dir_;
};

// Besides one tensor of each convertible type, the header holds __metadata__, which must not
// become a tensor, and an unknown "extra" key, which open accepts. "fpartial" overlaps f's bytes,
// and "empty" is a zero-length range at the very end of the data.
TEST_F(SafetensorsFileTest, ReadsTensorsOfEveryConvertibleType) {
    Bytes data;
    append(data, std::vector<float>{1.5f, -2.0f});                              // 0..8
    append(data, std::vector<double>{0.1, 3.0});                                // 8..24
    append(data, std::vector<std::int32_t>{-5});                                // 24..28
    append(data, std::vector<std::int64_t>{(std::int64_t{1} << 32) + 1, -7});   // 28..44
    append(data, std::vector<std::uint16_t>{0x3C00});                           // 44..46
    const std::string header =
        R"({"__metadata__":{"format":"pt"},)"
        R"("f":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
        R"("d":{"dtype":"F64","shape":[2],"data_offsets":[8,24]},)"
        R"("i":{"dtype":"I32","shape":[],"data_offsets":[24,28],"extra":1},)"
        R"("l":{"dtype":"I64","shape":[1,2],"data_offsets":[28,44]},)"
        R"("h":{"dtype":"F16","shape":[1],"data_offsets":[44,46]},)"
        R"("fpartial":{"dtype":"F32","shape":[2],"data_offsets":[0,7]},)"
        R"("empty":{"dtype":"I32","shape":[0],"data_offsets":[46,46]}})";
    auto file = SafetensorsFile::open(write(fileOf(header, data)));
    ASSERT_TRUE(file) << file.error().description;

    // payloadStart is 8 length bytes plus the header text; info reports absolute positions, so l
    // starts at payloadStart + 28 and spans 44 - 28 = 16 bytes.
    EXPECT_EQ(file->payloadStart(), static_cast<std::int64_t>(8 + header.size()));
    // Eight top-level keys minus __metadata__ leave 7 tensors.
    EXPECT_EQ(file->tensors().size(), 7u);
    EXPECT_FALSE(file->tensors().contains("__metadata__"));
    const auto info = file->info("l");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dtype, SafetensorsFile::DType::i64);
    EXPECT_EQ(info->shape, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(info->dataStart, file->payloadStart() + 28);
    EXPECT_EQ(info->byteCount(), 16);

    EXPECT_EQ(*file->asFloat32("f"), (std::vector<float>{1.5f, -2.0f}));
    // Exact equality holds because narrowing the double 0.1 gives the same float as the literal
    // 0.1f.
    EXPECT_EQ(*file->asFloat32("d"), (std::vector<float>{0.1f, 3.0f}));
    // A 7-byte F32 range holds one whole element; the 3 trailing bytes are dropped.
    EXPECT_EQ(*file->asFloat32("fpartial"), (std::vector<float>{1.5f}));
    EXPECT_EQ(*file->asInt32("i"), (std::vector<std::int32_t>{-5}));
    EXPECT_EQ(*file->scalarInt("i"), -5);
    // 2^32 + 1 keeps its low 32 bits; tensors at odd offsets read bytewise.
    EXPECT_EQ(*file->asInt32("l"), (std::vector<std::int32_t>{1, -7}));
    // rawData returns the stored bytes unconverted, so 0x3C00 comes back low byte first.
    EXPECT_EQ(*file->rawData("h"), (Bytes{0x00, 0x3C}));

    // Each conversion accepts only its two dtypes, and the error names the dtype by its raw value.
    EXPECT_EQ(file->asFloat32("h").error().description, "Invalid safetensors file: asFloat32 unsupported for dtype F16");
    EXPECT_EQ(file->asInt32("f").error().description, "Invalid safetensors file: asInt32 unsupported for dtype F32");
    // scalarInt of a zero-element tensor fails instead of reading an element.
    EXPECT_EQ(file->scalarInt("empty").error().description, "Invalid safetensors file: tensor empty is empty");
    // Names match case-sensitively: "F" does not find "f".
    EXPECT_EQ(file->info("F").error().description, "Invalid safetensors file: tensor not found: F");
    EXPECT_EQ(file->rawData("x").error().description, "Invalid safetensors file: tensor not found: x");
}

// The four tensors alternate F32 and I32, each 4 bytes at offsets 0, 5, 10 and 15, with one zero
// byte between neighbours.
TEST_F(SafetensorsFileTest, ReadsElementsAtEveryAlignment) {
    // Offsets 0, 5, 10 and 15 cover all four alignments whatever the header length.
    Bytes data(20, 0);
    std::string header = "{";
    for (int k = 0; k < 4; ++k) {
        const float value = 1.5f + static_cast<float>(k);
        const std::int32_t number = -100 - k;
        // memcpy writes the value without an aligned store into the byte buffer; odd k takes the
        // integer.
        std::memcpy(data.data() + 5 * k, k % 2 ? static_cast<const void*>(&number) : &value, 4);
        // For k = 1 this appends "t1":{"dtype":"I32","shape":[1],"data_offsets":[5,9]}, with a
        // comma before every entry but the first.
        header += (k ? "," : "") + std::string("\"t") + std::to_string(k) + "\":{\"dtype\":\"" +
                  (k % 2 ? "I32" : "F32") + "\",\"shape\":[1],\"data_offsets\":[" + std::to_string(5 * k) + "," +
                  std::to_string(5 * k + 4) + "]}";
    }
    auto file = SafetensorsFile::open(write(fileOf(header + "}", data)));
    ASSERT_TRUE(file) << file.error().description;
    // Expected values by k: 1.5f + 0 for t0, -101 for t1, 1.5f + 2 = 3.5f for t2, -103 for t3.
    EXPECT_EQ(*file->asFloat32("t0"), (std::vector<float>{1.5f}));
    EXPECT_EQ(*file->asInt32("t1"), (std::vector<std::int32_t>{-101}));
    EXPECT_EQ(*file->asFloat32("t2"), (std::vector<float>{3.5f}));
    EXPECT_EQ(*file->scalarInt("t3"), -103);
}

// __metadata__ is skipped whatever its type, even a number, and cannot be looked up as a tensor.
TEST_F(SafetensorsFileTest, HeadersWithoutTensors) {
    for (const std::string header : {"{}", R"({"__metadata__":{"a":"b"}})", R"({"__metadata__":7})"}) {
        auto file = SafetensorsFile::open(write(fileOf(header)));
        ASSERT_TRUE(file) << header << ": " << file.error().description;
        EXPECT_TRUE(file->tensors().empty());
        EXPECT_EQ(file->asFloat32("__metadata__").error().description,
                  "Invalid safetensors file: tensor not found: __metadata__");
    }
}

// Each entry case sits as tensor "t" over a 16-byte data section, so 16 is the largest valid end
// offset.
TEST_F(SafetensorsFileTest, RefusesMalformedFiles) {
    const Bytes data(16, 0);
    auto withEntry = [&](const std::string& entry) { return fileOf(R"({"t":)" + entry + "}", data); };
    // A length prefix of 2^64 - 1 on an 8-byte file must fail the size check, not wrap or
    // allocate.
    const Bytes hugeLength = lengthPrefix(~std::uint64_t{0});
    // Length 3 with only one header byte present: the file is 8 + 1 = 9 bytes long.
    Bytes shortHeader = lengthPrefix(3);
    shortHeader.push_back('{');
    struct Case {
        const char* what;
        Bytes file;
        std::string error;
    };
    const Case cases[] = {
        {"seven bytes", Bytes(7, 0), "Invalid safetensors file: file smaller than 8 byte header: " + (dir_ / "t.safetensors").string()},
        {"header past the end", shortHeader,
         "Invalid safetensors file: header length 3 exceeds file size 9"},
        {"length beyond 64 bits", hugeLength, "Invalid safetensors file: header length 18446744073709551615 exceeds file size 8"},
        {"array header", fileOf("[1]"), "Invalid safetensors file: header is not a JSON object"},
        {"one offset", withEntry(R"({"dtype":"F32","shape":[1],"data_offsets":[0]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"three offsets", withEntry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4,8]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"fractional shape", withEntry(R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"text shape", withEntry(R"({"dtype":"F32","shape":["1"],"data_offsets":[0,4]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"lower-case dtype", withEntry(R"({"dtype":"f16","shape":[1],"data_offsets":[0,2]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"no dtype", withEntry(R"({"shape":[1],"data_offsets":[0,2]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"entry not an object", withEntry("3"), "Invalid safetensors file: bad entry for tensor t"},
        {"end past the file", withEntry(R"({"dtype":"U8","shape":[17],"data_offsets":[0,17]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"begin after end", withEntry(R"({"dtype":"U8","shape":[1],"data_offsets":[8,4]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"negative begin", withEntry(R"({"dtype":"U8","shape":[1],"data_offsets":[-1,4]})"), "Invalid safetensors file: bad entry for tensor t"},
        {"offset past 64 bits", withEntry(R"({"dtype":"U8","shape":[1],"data_offsets":[0,18446744073709551615]})"), "Invalid safetensors file: bad entry for tensor t"},
    };
    // Every case is written to the same path and must fail with exactly its text.
    for (const auto& c : cases) EXPECT_EQ(openError(c.file), c.error) << c.what;

    // The whole data section is a valid range.
    EXPECT_EQ(openError(withEntry(R"({"dtype":"U8","shape":[16],"data_offsets":[0,16]})")), "(opened)");
}

// Failures outside the safetensors format itself keep the platform's error domain rather than
// being rewrapped.
TEST_F(SafetensorsFileTest, PlatformErrorsPassThrough) {
    // Eight bytes of length 0: the empty header is a JSON error, not ours.
    auto empty = SafetensorsFile::open(write(lengthPrefix(0)));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().domain, platform::kJsonErrorDomain);

    auto syntax = SafetensorsFile::open(write(fileOf("{\"a\":")));
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().domain, platform::kJsonErrorDomain);

    // Only the domain is checked here, since a missing file's error comes from the platform.
    auto missing = SafetensorsFile::open(dir_ / "missing.safetensors");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().domain, kCosyVoice3ErrorDomain);
}

// rawData copies, so the bytes compare equal after the reader and its mapping are destroyed.
TEST_F(SafetensorsFileTest, CopiesOutliveTheReader) {
    Bytes data;
    append(data, std::vector<float>{4.0f});
    platform::Bytes raw;
    {
        auto file = SafetensorsFile::open(write(fileOf(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", data)));
        ASSERT_TRUE(file);
        raw = *file->rawData("x");
    }
    EXPECT_EQ(raw, data);
}

// The view is read after file is destroyed; copy shares the mapping through its shared_ptr, which
// keeps the view's bytes alive.
TEST_F(SafetensorsFileTest, ViewsPointIntoTheMappingWhileACopyLives) {
    Bytes data;
    append(data, std::vector<float>{4.0f, 5.0f});
    platform::ByteView view;
    std::optional<SafetensorsFile> copy;
    {
        auto file = SafetensorsFile::open(write(fileOf(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", data)));
        ASSERT_TRUE(file);
        view = *file->rawView("x");
        file->adviseRandomAccess("x");
        // adviseRandomAccess returns nothing, so an unknown name can only be ignored.
        file->adviseRandomAccess("absent");  // nothing to advise
        EXPECT_EQ(file->rawView("y").error().description, "Invalid safetensors file: tensor not found: y");
        copy = *file;
    }
    EXPECT_EQ(Bytes(view.begin(), view.end()), data);
}

}  // namespace
}  // namespace auralith
