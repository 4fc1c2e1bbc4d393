/*
 * Reads the piece records out of a SentencePiece model's protobuf bytes and tokenizes text with
 * them. parse walks the top-level fields with a bounds-checked Cursor and hands each field-1
 * record to parsePiece, which keeps the UTF-8-checked text and the little-endian float score and
 * skips every other field. The tokenizer keys each piece by its NFC form, and Scalars tells
 * cheaply whether a span needs normalising at all. segment runs a best-score dynamic programme
 * over scalar positions, bounded by the longest piece, and fallback maps scalars one at a time.
 */
#include "Auralith/tts/pockettts/SentencePiece.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/text/Unicode.h"

namespace auralith {

namespace SentencePieceProto {

namespace {

using Unexpected = std::unexpected<ParseError>;

// Lengths at or above this cannot be a size and are refused as invalid.
constexpr std::uint64_t kTopBit = 1ULL << 63;

// Reads protobuf wire data from data[position] up to limit; every read checks position against
// limit, and position never passes limit.
struct Cursor {
    const std::uint8_t* data;
    std::size_t position;
    std::size_t limit;

    // Base-128, least significant group first, at most ten bytes; only the
    // lowest bit of a tenth byte counts (bit 63).
    std::expected<std::uint64_t, ParseError> varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (position >= limit) return Unexpected(ParseError::unexpectedEnd);
            const std::uint8_t byte = data[position++];
            // The tenth byte lands at shift 63, so only its lowest bit fits; a continuation bit
            // there would make an eleventh byte, which is refused.
            if (i == 9) {
                if (byte & 0x80) return Unexpected(ParseError::invalidData);
                return value | (static_cast<std::uint64_t>(byte & 1) << 63);
            }
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if (byte < 0x80) return value;
        }
        return Unexpected(ParseError::invalidData);
    }

    // A length-delimited field's length, checked against what is left.
    std::expected<std::size_t, ParseError> length() {
        auto value = varint();
        if (!value) return Unexpected(value.error());
        // Checked before the comparison with what is left, so the value always fits in size_t.
        if (*value >= kTopBit) return Unexpected(ParseError::invalidData);
        // limit - position cannot underflow, because position never passes limit.
        if (*value > limit - position) return Unexpected(ParseError::unexpectedEnd);
        return static_cast<std::size_t>(*value);
    }

    std::expected<void, ParseError> advance(std::size_t count) {
        if (count > limit - position) return Unexpected(ParseError::unexpectedEnd);
        position += count;
        return {};
    }

    // Skips a field whose key has been read.
    std::expected<void, ParseError> skip(std::uint64_t wireType) {
        // Protobuf wire types: 0 varint, 1 eight fixed bytes, 2 length-delimited, 5 four fixed
        // bytes; group types and any other value are refused.
        switch (wireType) {
            case 0: {
                auto value = varint();
                if (!value) return Unexpected(value.error());
                return {};
            }
            case 1: return advance(8);
            case 2: {
                auto n = length();
                if (!n) return Unexpected(n.error());
                // length() has already checked n against the bytes left, so this cannot pass
                // limit.
                position += *n;
                return {};
            }
            case 5: return advance(4);
            default: return Unexpected(ParseError::invalidData);
        }
    }
};

std::expected<Piece, ParseError> parsePiece(const std::uint8_t* data, std::size_t size) {
    Piece piece;
    Cursor cursor{data, 0, size};
    while (cursor.position < cursor.limit) {
        auto key = cursor.varint();
        if (!key) return Unexpected(key.error());
        // A key's low three bits are the wire type and the rest is the field number; for example,
        // key 0x0A is field 1, type 2.
        const std::uint64_t wireType = *key & 7;
        const std::uint64_t field = *key >> 3;
        if (field == 1 && wireType == 2) {
            auto n = cursor.length();
            if (!n) return Unexpected(n.error());
            // The view points into the caller's bytes, and length() has proved they are all inside
            // the record.
            std::string_view text(reinterpret_cast<const char*>(data + cursor.position), *n);
            if (!platform::text::isValidUtf8(text)) return Unexpected(ParseError::invalidUtf8);
            piece.piece.assign(text);
            cursor.position += *n;
        } else if (field == 2 && wireType == 5) {
            // The score is four little-endian bytes assembled by hand, so the host's byte order
            // does not matter.
            if (cursor.limit - cursor.position < 4) return Unexpected(ParseError::unexpectedEnd);
            std::uint32_t bits = 0;
            for (int i = 0; i < 4; ++i)
                bits |= static_cast<std::uint32_t>(data[cursor.position + i]) << (8 * i);
            piece.score = std::bit_cast<float>(bits);
            cursor.position += 4;
        } else if (auto skipped = cursor.skip(wireType); !skipped) {
            return Unexpected(skipped.error());
        }
    }
    // When a field repeats, its last occurrence wins, because each one overwrites the previous
    // value.
    return piece;
}

}  // namespace

std::expected<std::vector<Piece>, ParseError> parse(platform::ByteView bytes) {
    std::vector<Piece> pieces;
    Cursor cursor{bytes.data(), 0, bytes.size()};
    while (cursor.position < cursor.limit) {
        auto key = cursor.varint();
        if (!key) return Unexpected(key.error());
        const std::uint64_t wireType = *key & 7;
        // Top-level field 1 with wire type 2 is a piece record; anything else is skipped.
        if (wireType == 2 && (*key >> 3) == 1) {
            auto n = cursor.length();
            if (!n) return Unexpected(n.error());
            // The record is parsed from its own slice, so its fields cannot read past the record's
            // length.
            auto piece = parsePiece(bytes.data() + cursor.position, *n);
            if (!piece) return Unexpected(piece.error());
            pieces.push_back(std::move(*piece));
            cursor.position += *n;
        } else if (auto skipped = cursor.skip(wireType); !skipped) {
            return Unexpected(skipped.error());
        }
    }
    return pieces;
}

}  // namespace SentencePieceProto

platform::Error toError(SentencePieceProto::ParseError error) {
    // Names follow the enumerators' order, so the code indexes them directly.
    static constexpr std::array<const char*, 3> kCaseNames{"invalidData", "unexpectedEnd", "invalidUtf8"};
    const int code = static_cast<int>(error);
    return platform::Error::make(
        kSentencePieceParseErrorDomain, code, kCaseNames[static_cast<std::size_t>(code)],
        "The operation couldn\u2019t be completed. (Auralith.SentencePieceProto.ParseError error " +
            std::to_string(code) + ".)");
}

namespace {

constexpr char32_t kWordStartScalar = 0x2581;

// Scalars that leave any text made of them in normalisation form C: nothing
// below the combining marks composes or reorders, nor does the word-start mark.
bool keepsCanonicalForm(char32_t c) { return c < 0x300 || c == kWordStartScalar; }

// Swift strings hold only well-formed UTF-8; ill-formed input is repaired the same way.
std::string wellFormed(std::string_view text) {
    // Ill-formed input goes through UTF-32 and back, which repairs each bad sequence in the
    // conversion's own way.
    if (platform::text::isValidUtf8(text)) return std::string(text);
    return platform::text::fromUtf32(platform::text::toUtf32(text));
}

// Byte offsets of the scalars of well-formed text (and its end), and a running
// count of the scalars that need normalising before a lookup.
struct Scalars {
    // One offset per scalar plus a final entry at the text's end, so scalar k spans offsets[k] to
    // offsets[k + 1].
    std::vector<std::size_t> offsets;
    // unsettledBefore[k] counts the scalars before scalar k that are U+0300 or above, other than
    // the word-start mark.
    std::vector<std::uint32_t> unsettledBefore;

    explicit Scalars(std::string_view text) {
        offsets.reserve(text.size() + 1);
        unsettledBefore.reserve(text.size() + 1);
        std::uint32_t unsettled = 0;
        for (std::size_t at = 0; at < text.size();) {
            const auto decoded = platform::text::decodeUtf8(text, at);
            offsets.push_back(at);
            unsettledBefore.push_back(unsettled);
            if (!keepsCanonicalForm(decoded.codePoint)) ++unsettled;
            at += decoded.length;
        }
        // The sentinel entries let settled and the span arithmetic use end == count() without a
        // special case.
        offsets.push_back(text.size());
        unsettledBefore.push_back(unsettled);
    }

    std::size_t count() const { return offsets.size() - 1; }
    bool settled(std::size_t begin, std::size_t end) const { return unsettledBefore[end] == unsettledBefore[begin]; }
};

}  // namespace

std::expected<SentencePieceTokenizer, SentencePieceProto::ParseError> SentencePieceTokenizer::fromModelBytes(
    platform::ByteView bytes) {
    auto pieces = SentencePieceProto::parse(bytes);
    if (!pieces) return std::unexpected(pieces.error());
    return SentencePieceTokenizer(std::move(*pieces));
}

SentencePieceTokenizer::SentencePieceTokenizer(std::vector<SentencePieceProto::Piece> pieces)
    : pieces_(std::move(pieces)) {
    pieceToId_.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::string& text = pieces_[i].piece;
        const Scalars scalars(text);
        // Keys are NFC, so canonically equivalent texts meet in the map; only pieces with an
        // unsettled scalar pay for normalising.
        const std::string key = scalars.settled(0, scalars.count()) ? text : platform::text::nfc(text);
        // When two pieces share a key, the later index overwrites the earlier one.
        pieceToId_.insert_or_assign(key, static_cast<int>(i));
        // Counted in scalars, not bytes, because segment tries lengths in scalars.
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int>(scalars.count()));
        // A mark past the first scalar would let a piece span the start of a word.
        if (key.find(kWordStartMark, 1) != std::string::npos) piecesStayWithinWords_ = false;
    }
}

std::optional<int> SentencePieceTokenizer::pieceToId(std::string_view text) const {
    const std::string repaired = wellFormed(text);
    const Scalars scalars(repaired);
    // Normalises the query the same way the keys were, so only pieces with an unsettled scalar pay
    // for NFC.
    const auto it = scalars.settled(0, scalars.count()) ? pieceToId_.find(std::string_view(repaired))
                                                        : pieceToId_.find(platform::text::nfc(repaired));
    if (it == pieceToId_.end()) return std::nullopt;
    return it->second;
}

std::string SentencePieceTokenizer::normalize(std::string_view text) {
    if (text.empty()) return {};
    // Byte-wise replacement is sound in UTF-8 because no multi-byte sequence contains the space
    // byte; for example, "a b" becomes "▁a▁b".
    std::string out(kWordStartMark);
    // Each space grows by two bytes (the mark is three), and the leading mark adds three.
    out.reserve(text.size() + text.size() / 2 + 3);
    for (char c : text) {
        if (c == ' ')
            out += kWordStartMark;
        else
            out += c;
    }
    return out;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    return encodeNormalized(normalize(text));
}

std::vector<int> SentencePieceTokenizer::encodeNormalized(std::string_view normalized) const {
    if (auto ids = segment(normalized)) return std::move(*ids);
    return fallback(normalized);
}

std::optional<std::vector<int>> SentencePieceTokenizer::segment(std::string_view normalized) const {
    const std::string text = wellFormed(normalized);
    const Scalars scalars(text);
    const std::size_t n = scalars.count();
    // Empty text is a complete segmentation of nothing, not a failure.
    if (n == 0) return std::vector<int>{};

    constexpr float kUnreached = -std::numeric_limits<float>::infinity();
    struct Step {
        int id = 0;
        std::size_t start = 0;
    };
    // best[k] is the highest total score over the first k scalars, and back[k] is the last piece
    // of that path and where it starts.
    std::vector<float> best(n + 1, kUnreached);
    std::vector<Step> back(n + 1);
    best[0] = 0;
    const std::size_t longest = static_cast<std::size_t>(maxPieceLength_);
    for (std::size_t k = 0; k < n; ++k) {
        // A position no segmentation reaches cannot start a piece.
        if (best[k] == kUnreached) continue;
        // No piece is longer than maxPieceLength_ scalars, so longer spans are never looked up.
        const std::size_t lengths = std::min(longest, n - k);
        for (std::size_t len = 1; len <= lengths; ++len) {
            const std::size_t end = k + len;
            const std::string_view piece(text.data() + scalars.offsets[k], scalars.offsets[end] - scalars.offsets[k]);
            const auto it = scalars.settled(k, end) ? pieceToId_.find(piece) : pieceToId_.find(platform::text::nfc(piece));
            if (it == pieceToId_.end()) continue;
            // With pieces "▁a" at -1, "▁" at -2 and "a" at -2, best[2] for "▁a" is max(-1, -4) =
            // -1, so a single piece wins.
            const float candidate = pieces_[static_cast<std::size_t>(it->second)].score + best[k];
            // Strictly greater: of equal totals the one whose last piece starts earliest stays.
            if (candidate > best[end]) {
                best[end] = candidate;
                back[end] = {it->second, k};
            }
        }
    }
    // No chain of pieces reaches the end, so the caller decides on a fallback.
    if (best[n] == kUnreached) return std::nullopt;

    std::vector<int> ids;
    // Walks the back pointers from the end to 0, which collects the ids last first.
    for (std::size_t p = n; p > 0; p = back[p].start) ids.push_back(back[p].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int> SentencePieceTokenizer::fallback(std::string_view normalized) const {
    const std::string text = wellFormed(normalized);
    const Scalars scalars(text);
    std::vector<int> ids;
    for (std::size_t k = 0; k < scalars.count(); ++k) {
        const std::string_view scalar(text.data() + scalars.offsets[k], scalars.offsets[k + 1] - scalars.offsets[k]);
        const auto it = scalars.settled(k, k + 1) ? pieceToId_.find(scalar) : pieceToId_.find(platform::text::nfc(scalar));
        // Scalars that are not pieces on their own are dropped, so the result can be shorter than
        // the text or empty.
        if (it != pieceToId_.end()) ids.push_back(it->second);
    }
    return ids;
}

}  // namespace auralith
