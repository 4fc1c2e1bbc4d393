#pragma once

// The SentencePiece vocabulary of a PocketTTS language pack ("tokenizer.model")
// and the tokenizer over it. The reader keeps only each piece's text and
// score; the tokenizer picks the highest-scoring segmentation of the text's
// Unicode scalar values into pieces. No normaliser, byte fallback or unknown
// token: text no segmentation covers falls back to single-scalar pieces.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

namespace SentencePieceProto {

struct Piece {
    std::string piece;
    float score = 0;
    friend bool operator==(const Piece&, const Piece&) = default;
};

enum class ParseError { invalidData, unexpectedEnd, invalidUtf8 };

// The piece records of a model file in file order; everything else is skipped.
std::expected<std::vector<Piece>, ParseError> parse(platform::ByteView bytes);

}  // namespace SentencePieceProto

inline constexpr const char* kSentencePieceParseErrorDomain = "SentencePieceProto.ParseError";
// The error has no text of its own: its description is the generic one of an error value.
platform::Error toError(SentencePieceProto::ParseError error);

// U+2581, the word-start mark that stands for a space in pieces.
inline constexpr std::string_view kWordStartMark = "\u2581";

class SentencePieceTokenizer {
public:
    // Parses the model file and builds the lookup.
    static std::expected<SentencePieceTokenizer, SentencePieceProto::ParseError> fromModelBytes(
        platform::ByteView bytes);
    explicit SentencePieceTokenizer(std::vector<SentencePieceProto::Piece> pieces);

    // A piece's id is its index.
    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // Pieces are looked up by canonical equivalence; of equal texts the later index wins.
    std::optional<int> pieceToId(std::string_view text) const;
    // In Unicode scalar values; 0 for an empty vocabulary.
    int maxPieceLength() const { return maxPieceLength_; }

    // Spaces become word-start marks and one mark goes in front; then encodeNormalized.
    std::vector<int> encode(std::string_view text) const;
    // The best segmentation of text that is already in the pieces' form; the
    // single-scalar fallback when none covers the whole text.
    std::vector<int> encodeNormalized(std::string_view normalized) const;

    // The two halves of encodeNormalized, for callers that count tokens of
    // texts put together: the best segmentation, or nothing when none covers
    // the text; and the ids of the scalars that are pieces on their own.
    std::optional<std::vector<int>> segment(std::string_view normalized) const;
    std::vector<int> fallback(std::string_view normalized) const;
    // True when the word-start mark appears in pieces only as their first
    // scalar, so no piece reaches across the start of a word.
    bool piecesStayWithinWords() const { return piecesStayWithinWords_; }

    // The form encode hands to encodeNormalized ("" for "").
    static std::string normalize(std::string_view text);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int, Hash, std::equal_to<>> pieceToId_;
    int maxPieceLength_ = 0;
    bool piecesStayWithinWords_ = true;
};

}  // namespace auralith
