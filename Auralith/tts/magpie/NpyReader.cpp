/*
 * Reads NumPy .npy arrays into an Array of floats. load maps a file and hands its bytes to parse,
 * which checks the magic and version, then reads the header length in its version 1 or version 2/3
 * form. parse then reads the 'descr', 'fortran_order' and 'shape' entries of the header dictionary
 * with small string scanners, and copies the payload, converting int32 and float16 elements to
 * float. Every failure is reported as MagpieError::invalidNpyFile, naming the file and the reason,
 * and checkShape gives callers that same error kind when a shape differs from what they expect.
 */
#include "Auralith/tts/magpie/NpyReader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/accel/Half.h"
#include "platform/ml/MultiArray.h"

namespace auralith::NpyReader {

namespace {

// Compared byte for byte against the first six bytes of the data; on a mismatch the error names
// the position of the first differing byte.
constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// Carries a parse failure's reason through the helper variants until parse wraps it with the file
// name.
struct Failure {
    std::string reason;
};

// Routes every reader failure through MagpieError, so callers see the invalidNpyFile case and its
// text.
platform::Error invalid(std::string_view name, std::string reason) {
    return toError(MagpieError::invalidNpyFile(std::string(name), std::move(reason)));
}

// Assembles width bytes from offset, least significant first, by walking from the last byte down;
// bytes 0x76 0x00 with width 2 give 0x0076, i.e. 118. The caller ensures that offset + width lies
// within data.
std::uint32_t readLittleEndian(std::span<const std::byte> data, std::size_t offset, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | std::to_integer<std::uint32_t>(data[offset + static_cast<std::size_t>(i)]);
    return value;
}

// The text after the quoted key, or nothing when the key is absent.
std::optional<std::string_view> afterKey(std::string_view header, std::string_view key) {
    // The key is searched with single quotes around it, so "'shape'" matches while a bare shape
    // elsewhere does not; the first occurrence wins.
    const std::string quoted = "'" + std::string(key) + "'";
    const auto at = header.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    return header.substr(at + quoted.size());
}

std::variant<std::string, Failure> stringValue(std::string_view header, std::string_view key) {
    const auto rest = afterKey(header, key);
    if (!rest) return Failure{"missing header key '" + std::string(key) + "'"};
    // The value is the text between the next two single quotes after the key, e.g. ": '<f4', "
    // gives <f4.
    const auto open = rest->find('\'');
    if (open == std::string_view::npos) return Failure{"missing value for '" + std::string(key) + "'"};
    const auto close = rest->find('\'', open + 1);
    if (close == std::string_view::npos) return Failure{"unterminated value for '" + std::string(key) + "'"};
    return std::string(rest->substr(open + 1, close - open - 1));
}

std::variant<bool, Failure> boolValue(std::string_view header, std::string_view key) {
    const auto rest = afterKey(header, key);
    if (!rest) return Failure{"missing header key '" + std::string(key) + "'"};
    const auto isTrue = rest->find("True");
    const auto isFalse = rest->find("False");
    if (isTrue == std::string_view::npos && isFalse == std::string_view::npos)
        return Failure{"missing bool value for '" + std::string(key) + "'"};
    // The earlier of the two words wins, and npos compares larger than any position, so a rest
    // holding only False gives false. Both words are searched in all the rest of the header, not
    // only within this entry.
    return isTrue < isFalse;
}

// Only spaces and tabs are trimmed.
std::string_view trimmed(std::string_view piece) {
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    return piece;
}

std::optional<std::int64_t> signedDecimal(std::string_view text) {
    // std::from_chars refuses a leading '+', so one '+' is stripped here and a second sign after
    // it is rejected: "+3" gives 3, "+-3" and "+" give nothing, and "-2" gives -2 for elementCount
    // to reject.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse counts as failure, e.g. "3L" gives nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::variant<std::vector<std::int64_t>, Failure> shapeValue(std::string_view header) {
    const auto rest = afterKey(header, "shape");
    if (!rest) return Failure{"missing 'shape' key"};
    const auto open = rest->find('(');
    if (open == std::string_view::npos) return Failure{"missing '(' in shape"};
    const auto close = rest->find(')', open + 1);
    if (close == std::string_view::npos) return Failure{"missing ')' in shape"};
    const auto inner = rest->substr(open + 1, close - open - 1);
    std::vector<std::int64_t> shape;
    std::size_t start = 0;
    // Splits on commas and drops empty pieces, so "(3,)" gives [3] and "(2, 3)" gives [2, 3]. A
    // piece that is not a number is skipped rather than failing, and "()" yields no dimension and
    // fails below.
    while (start <= inner.size()) {
        const auto comma = inner.find(',', start);
        const auto piece = trimmed(inner.substr(start, comma == std::string_view::npos ? inner.size() - start
                                                                                      : comma - start));
        if (!piece.empty())
            if (const auto value = signedDecimal(piece)) shape.push_back(*value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (shape.empty()) return Failure{"could not parse shape '" + std::string(inner) + "'"};
    return shape;
}

std::optional<DType> dtypeFor(std::string_view descr) {
    // Only the little-endian ('<'), byte-order-free ('|') and native ('=') forms of these three
    // types are accepted; a big-endian form or any other type gives nothing.
    if (descr == "<f2" || descr == "|f2" || descr == "=f2") return DType::float16;
    if (descr == "<f4" || descr == "|f4" || descr == "=f4") return DType::float32;
    if (descr == "<i4" || descr == "|i4" || descr == "=i4") return DType::int32;
    return std::nullopt;
}

// The element count, or nothing when a dimension is negative or the byte
// count of the payload would not fit in memory arithmetic.
std::optional<std::uint64_t> elementCount(const std::vector<std::int64_t>& shape, int width) {
    // kLimit is the int64 maximum, and each multiplication is checked before it happens. Shape (2,
    // 3) gives 6, while a zero dimension makes the count 0 and skips the division.
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t count = 1;
    for (const auto dimension : shape) {
        if (dimension < 0) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(dimension);
        if (d != 0 && count > kLimit / d) return std::nullopt;
        count *= d;
    }
    // Also makes sure that count × width fits, a product parse then computes without checking.
    if (count > kLimit / static_cast<std::uint64_t>(width)) return std::nullopt;
    return count;
}

void widenHalves(const std::byte* payload, std::size_t count, float* destination) {
    // The payload follows a header of arbitrary length, so its address may not suit Half; in that
    // case it is copied into this aligned buffer before being read.
    std::vector<platform::accel::Half> aligned;
    const platform::accel::Half* halves = reinterpret_cast<const platform::accel::Half*>(payload);
    if (reinterpret_cast<std::uintptr_t>(payload) % alignof(platform::accel::Half) != 0) {
        aligned.resize(count);
        std::memcpy(aligned.data(), payload, count * sizeof(platform::accel::Half));
        halves = aligned.data();
    }
    platform::accel::convertHalfToFloat({halves, count}, {destination, count});
    // The bulk conversion quiets NaNs; put each NaN's own 10 payload bits back.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t h = halves[i];
        // An all-ones exponent with a non-zero mantissa is a half NaN. The float gets the sign
        // moved to bit 31, an all-ones exponent, and the mantissa shifted up 13 bits, so 0x7c01
        // becomes 0x7f802000.
        if ((h & 0x7c00u) == 0x7c00u && (h & 0x03ffu) != 0)
            destination[i] = std::bit_cast<float>(((h & 0x8000u) << 16) | 0x7f800000u | ((h & 0x03ffu) << 13));
    }
}

}  // namespace

platform::Result<Array> parse(std::span<const std::byte> data, std::string_view name) {
    // Ten bytes is the smallest version 1 preamble: six magic bytes, two version bytes and a
    // two-byte header length.
    if (data.size() < 10) return platform::fail(invalid(name, "file too small"));
    for (std::size_t i = 0; i < 6; ++i)
        if (std::to_integer<unsigned char>(data[i]) != kMagic[i])
            return platform::fail(invalid(name, "bad magic byte " + std::to_string(i)));
    const auto major = std::to_integer<unsigned>(data[6]);
    const auto minor = std::to_integer<unsigned>(data[7]);
    std::uint64_t headerLength = 0;
    std::uint64_t headerStart = 0;
    // Versions 2 and 3 use a four-byte header length and start the header at byte 12; version 1
    // uses two bytes and starts at 10.
    if (major == 2 || major == 3) {
        if (data.size() < 12) return platform::fail(invalid(name, "truncated v2 header"));
        headerLength = readLittleEndian(data, 8, 4);
        headerStart = 12;
    } else if (major == 1) {
        headerLength = readLittleEndian(data, 8, 2);
        headerStart = 10;
    } else {
        return platform::fail(
            invalid(name, "unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor)));
    }
    const std::uint64_t headerEnd = headerStart + headerLength;
    // headerStart is at most 12 and headerLength fits in 32 bits, so their sum cannot overflow
    // before this range check.
    if (headerEnd > data.size()) return platform::fail(invalid(name, "header out of range"));
    const std::string_view header(reinterpret_cast<const char*>(data.data()) + headerStart,
                                  static_cast<std::size_t>(headerLength));
    // Any byte above 0x7f is refused before a key is scanned.
    for (const char c : header)
        if (static_cast<unsigned char>(c) > 0x7f) return platform::fail(invalid(name, "non-ASCII header"));

    // Failures are reported in the order descr, fortran_order, shape, unknown dtype, then Fortran
    // order, so a header with several problems names the first of these.
    auto descr = stringValue(header, "descr");
    if (auto* f = std::get_if<Failure>(&descr)) return platform::fail(invalid(name, f->reason));
    auto fortranOrder = boolValue(header, "fortran_order");
    if (auto* f = std::get_if<Failure>(&fortranOrder)) return platform::fail(invalid(name, f->reason));
    auto shape = shapeValue(header);
    if (auto* f = std::get_if<Failure>(&shape)) return platform::fail(invalid(name, f->reason));
    const auto& descrText = std::get<std::string>(descr);
    const auto dtype = dtypeFor(descrText);
    if (!dtype) return platform::fail(invalid(name, "unsupported dtype '" + descrText + "'"));
    if (std::get<bool>(fortranOrder)) return platform::fail(invalid(name, "Fortran-order arrays are not supported"));

    auto& dimensions = std::get<std::vector<std::int64_t>>(shape);
    const int width = byteSize(*dtype);
    const auto count = elementCount(dimensions, width);
    if (!count)
        return platform::fail(invalid(name, "shape " + platform::ml::shapeText(dimensions) + " has no valid element count"));
    const std::uint64_t expectedBytes = *count * static_cast<std::uint64_t>(width);
    // headerEnd ≤ data.size() was checked above, so this subtraction cannot wrap.
    const std::uint64_t present = data.size() - headerEnd;
    // The sizes must match exactly, so trailing bytes fail as well as missing ones; e.g. shape (2,
    // 3) of f4 needs exactly 24 bytes.
    if (present != expectedBytes)
        return platform::fail(invalid(name, "payload size mismatch (expected " + std::to_string(expectedBytes) +
                                                ", file has " + std::to_string(present) + ")"));

    Array array;
    array.shape = std::move(dimensions);
    array.dtype = *dtype;
    const auto n = static_cast<std::size_t>(*count);
    array.data.resize(n);
    const std::byte* payload = data.data() + headerEnd;
    switch (*dtype) {
        case DType::float32:
            if (n > 0) std::memcpy(array.data.data(), payload, n * 4);
            break;
        case DType::int32:
            for (std::size_t i = 0; i < n; ++i) {
                std::int32_t value;
                // Copied per element through memcpy because payload + i*4 may be unaligned; each
                // int becomes a float, which is exact only up to 2^24 in magnitude.
                std::memcpy(&value, payload + i * 4, 4);
                array.data[i] = static_cast<float>(value);
            }
            break;
        case DType::float16:
            widenHalves(payload, n, array.data.data());
            break;
    }
    return array;
}

platform::Result<Array> load(const std::filesystem::path& url) {
    auto mapped = MappedFile::map(url);
    if (!mapped) return platform::fail(mapped.error());
    // Only the file name, not the whole path, goes into error reasons; the mapping in mapped stays
    // alive until parse has returned its copy.
    return parse({(*mapped)->data(), (*mapped)->size()}, url.filename().string());
}

platform::Status checkShape(std::span<const std::int64_t> expected, std::string_view name,
                            std::span<const std::int64_t> actual) {
    // The four-iterator std::equal also compares lengths, so an expected [3] against an actual [3,
    // 1] fails.
    if (std::equal(expected.begin(), expected.end(), actual.begin(), actual.end())) return platform::ok();
    return platform::fail(invalid(name, "expected shape " + platform::ml::shapeText(expected) + ", got " +
                                            platform::ml::shapeText(actual)));
}

}  // namespace auralith::NpyReader
