/*
 * Checks the reading of SentencePiece model files and the tokenizer built on it.
 * SentencePieceProto::parse is fed hand-built wire bytes from the testing helpers. Well-formed
 * files must parse with their unknown fields skipped, and broken ones must fail with a given
 * ParseError. The tokenizer tests build small vocabularies with tokenizerOf, where a piece's id is
 * its place in the list. They then check encode, normalize, pieceToId, maxPieceLength and
 * piecesStayWithinWords.
 */
#include "Auralith/tts/pockettts/SentencePiece.h"

#include <gtest/gtest.h>

#include "Auralith/tts/pockettts/testing/SentencePieceModels.h"

namespace auralith {
namespace {

using SentencePieceProto::ParseError;
using SentencePieceProto::Piece;
using testing::appendKey;
using testing::appendLengthDelimited;
using testing::appendVarint;
using testing::modelBytes;
using testing::pieceRecord;

using testing::kMark;

// Each value is cast to one byte, so only 0 to 255 keep their meaning; the tests write raw wire
// bytes this way.
platform::Bytes bytes(std::initializer_list<int> values) {
    platform::Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(SentencePieceProto, ReadsPieceRecordsAndSkipsEverythingElse) {
    // An empty file, and a file holding only field 2, both parse to no pieces rather than to an
    // error.
    EXPECT_EQ(SentencePieceProto::parse({}), std::vector<Piece>{});
    platform::Bytes trainerOnly;
    appendLengthDelimited(trainerOnly, 2, platform::toBytes("spec"));
    EXPECT_EQ(SentencePieceProto::parse(trainerOnly), std::vector<Piece>{});

    platform::Bytes model;
    appendLengthDelimited(model, 1, {});                    // a record without fields
    appendKey(model, 7, 0), appendVarint(model, 300);       // unknown varint
    appendKey(model, 8, 1), model.resize(model.size() + 8); // unknown fixed64
    appendKey(model, 9, 5), model.resize(model.size() + 4); // unknown fixed32
    platform::Bytes record = pieceRecord("old", 1.0f);
    const platform::Bytes later = pieceRecord("new", -2.5f);  // a later field overrides
    record.insert(record.end(), later.begin(), later.end());
    appendKey(record, 1, 0), appendVarint(record, 5);  // field 1 as a varint: skipped
    appendLengthDelimited(model, 1, record);
    // A ten-byte varint whose tenth byte carries only bit 63 is still a varint.
    appendKey(model, 10, 0);
    // Nine 0xFF bytes carry 63 bits, each with its continuation bit set; the tenth byte 0x01 ends
    // the varint.
    for (int i = 0; i < 9; ++i) model.push_back(0xFF);
    model.push_back(0x01);

    const auto pieces = SentencePieceProto::parse(model);
    ASSERT_TRUE(pieces.has_value());
    // The fieldless record gives {"", 0}, and the merged record keeps only the later text and
    // score; the unknown fields and the long varint add no piece.
    EXPECT_EQ(*pieces, (std::vector<Piece>{{"", 0.0f}, {"new", -2.5f}}));
}

TEST(SentencePieceProto, RefusesBrokenFiles) {
    // With last = 0x81 the tenth byte still has its continuation bit set, and that must be
    // reported as invalid data even though the input also ends there.
    auto tenByteVarint = [](int last) {
        platform::Bytes b;
        appendKey(b, 10, 0);
        for (int i = 0; i < 9; ++i) b.push_back(0xFF);
        b.push_back(static_cast<std::uint8_t>(last));
        return b;
    };
    // A field-1 length-delimited key that claims `length` bytes but is followed by the single byte
    // 'x'.
    auto lengthOf = [](std::uint64_t length) {
        platform::Bytes b;
        appendKey(b, 1, 2);
        appendVarint(b, length);
        b.push_back('x');
        return b;
    };
    platform::Bytes badUtf8Record;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the piece text is
    // invalid.
    appendLengthDelimited(badUtf8Record, 1, bytes({0x61, 0xC3, 0x28}));
    platform::Bytes badUtf8;
    appendLengthDelimited(badUtf8, 1, badUtf8Record);
    platform::Bytes shortScore;
    // Field 2 with wire type 5 promises a four-byte score, but only one byte follows.
    appendKey(shortScore, 2, 5);
    shortScore.push_back(0);
    platform::Bytes shortScoreModel;
    appendLengthDelimited(shortScoreModel, 1, shortScore);

    // A key byte is field << 3 | wire type: 0x0B is field 1 with type 3, 0x0C type 4, 0x0E type 6,
    // 0x09 type 1. Lengths of 2^63 and above are invalid data, while 2^63 − 1 only runs past the
    // end.
    const struct {
        const char* what;
        platform::Bytes model;
        ParseError error;
    } cases[] = {
        {"invalid UTF-8 in a piece", badUtf8, ParseError::invalidUtf8},
        {"wire type 3", bytes({0x0B}), ParseError::invalidData},
        {"wire type 4 inside a record", bytes({0x0A, 0x01, 0x0C}), ParseError::invalidData},
        {"wire types 6 and 7", bytes({0x0E}), ParseError::invalidData},
        {"ten-byte varint with the top bit set", tenByteVarint(0x81), ParseError::invalidData},
        {"varint cut off", bytes({0x08, 0x80}), ParseError::unexpectedEnd},
        {"key cut off", bytes({0x80}), ParseError::unexpectedEnd},
        {"length past the end", lengthOf(2), ParseError::unexpectedEnd},
        {"length of 2^63", lengthOf(1ULL << 63), ParseError::invalidData},
        {"length of 2^64 - 1", lengthOf(~0ULL), ParseError::invalidData},
        {"length just below 2^63", lengthOf((1ULL << 63) - 1), ParseError::unexpectedEnd},
        {"fixed64 past the end", bytes({0x09, 1, 2, 3}), ParseError::unexpectedEnd},
        {"score cut short", shortScoreModel, ParseError::unexpectedEnd},
    };
    for (const auto& c : cases) {
        const auto parsed = SentencePieceProto::parse(c.model);
        ASSERT_FALSE(parsed.has_value()) << c.what;
        EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
    // unexpectedEnd is reported as error 1 in the domain Auralith.SentencePieceProto.ParseError.
    EXPECT_EQ(toError(ParseError::unexpectedEnd).description,
              "The operation couldn\u2019t be completed. (Auralith.SentencePieceProto.ParseError error 1.)");
}

// Builds a tokenizer from model bytes of the given texts and scores, recording a test failure if
// the bytes are refused.
SentencePieceTokenizer tokenizerOf(const std::vector<std::pair<std::string, float>>& pieces) {
    auto tokenizer = SentencePieceTokenizer::fromModelBytes(modelBytes(pieces));
    EXPECT_TRUE(tokenizer.has_value());
    return std::move(*tokenizer);
}

TEST(SentencePieceTokenizer, PicksTheBestSegmentationAndOnTiesTheLongestLastPiece) {
    // Ids: mark + "a" 0, mark 1, "a" 2. "a" normalizes to mark + "a", so the single piece competes
    // with mark then "a" at -2 + -2 = -4.
    const auto better = tokenizerOf({{kMark + "a", -1}, {kMark, -2}, {"a", -2}});
    EXPECT_EQ(better.encode("a"), std::vector<int>{0});
    const auto tied = tokenizerOf({{kMark + "a", -4}, {kMark, -2}, {"a", -2}});
    // At -4 against -4 the tie goes to the split whose last piece is longer, the one-piece split.
    EXPECT_EQ(tied.encode("a"), std::vector<int>{0});
    const auto worse = tokenizerOf({{kMark + "a", -5}, {kMark, -2}, {"a", -2}});
    // -5 is below -4, so the two-piece split wins.
    EXPECT_EQ(worse.encode("a"), (std::vector<int>{1, 2}));
    EXPECT_EQ(better.maxPieceLength(), 2);
    // Empty text gives no ids, not even a mark.
    EXPECT_EQ(better.encode(""), std::vector<int>{});
}

TEST(SentencePieceTokenizer, FallsBackToSingleScalarPiecesWhenNothingCoversTheText) {
    // Ids: mark + "a" 0, mark 1, "a" 2, "b" 3, tab 4.
    const auto tokenizer = tokenizerOf({{kMark + "a", -1}, {kMark, -2}, {"a", -2}, {"b", -1}, {"\t", -1}});
    // No q: the ids of the mark and of a, q dropped, though "▁a" would have covered both.
    EXPECT_EQ(tokenizer.encode("aq"), (std::vector<int>{1, 2}));
    // Only U+0020 becomes a mark: two spaces give two marks.
    EXPECT_EQ(SentencePieceTokenizer::normalize("a  b"), kMark + "a" + kMark + kMark + "b");
    // The normalized text splits as mark + "a", mark, mark, "b", since no piece joins a mark and
    // "b".
    EXPECT_EQ(tokenizer.encode("a  b"), (std::vector<int>{0, 1, 1, 3}));
    // A tab stays a tab and needs a piece of its own ...
    EXPECT_EQ(tokenizer.encode("a\tb"), (std::vector<int>{0, 4, 3}));
    // ... or it forces the fallback for the whole text.
    const auto noTab = tokenizerOf({{kMark + "a", -1}, {kMark, -2}, {"a", -2}, {"b", -1}});
    // Under the fallback each scalar is looked up alone: mark 1, "a" 2, tab dropped, "b" 3; the
    // two-scalar piece 0 is not used.
    EXPECT_EQ(noTab.encode("a\tb"), (std::vector<int>{1, 2, 3}));
    // Scalars without a piece are dropped silently.
    EXPECT_EQ(noTab.encode("zz"), (std::vector<int>{1}));
}

TEST(SentencePieceTokenizer, LooksPiecesUpByCanonicalEquivalence) {
    // Ids: "x" 0, "dup" 1 and 2, precomposed é 3, mark 4, "zz" 5.
    const auto tokenizer = tokenizerOf({{"x", 0}, {"dup", -1}, {"dup", -3}, {"\u00E9", -1}, {kMark, -1}, {"zz", 0}});
    EXPECT_EQ(tokenizer.pieceToId("dup"), 2);  // the later of equal texts
    // e followed by U+0301 finds the precomposed piece 3.
    EXPECT_EQ(tokenizer.pieceToId("e\u0301"), 3);
    EXPECT_EQ(tokenizer.pieceToId("nope"), std::nullopt);
    // The decomposed form is two scalars, within the longest piece's two.
    EXPECT_EQ(tokenizer.encode("e\u0301"), (std::vector<int>{4, 3}));
    EXPECT_EQ(tokenizer.maxPieceLength(), 3);  // "dup"
}

TEST(SentencePieceTokenizer, AVocabularyWithoutPiecesEncodesNothing) {
    const auto empty = tokenizerOf({});
    EXPECT_EQ(empty.maxPieceLength(), 0);
    EXPECT_EQ(empty.encode("hello"), std::vector<int>{});
    // A single empty piece matches nothing, so even the fallback finds no id.
    const auto blank = tokenizerOf({{"", 0}});
    EXPECT_EQ(blank.encode("hello"), std::vector<int>{});
}

TEST(SentencePieceTokenizer, KnowsWhetherPiecesStayWithinWords) {
    // A mark only as a piece's first scalar keeps pieces within words; a mark after the start, as
    // in "a" mark "b" or the second of two marks, does not.
    EXPECT_TRUE(tokenizerOf({{kMark + "ab", 0}, {"b", 0}, {kMark, 0}}).piecesStayWithinWords());
    EXPECT_FALSE(tokenizerOf({{"a" + kMark + "b", 0}}).piecesStayWithinWords());
    EXPECT_FALSE(tokenizerOf({{kMark + kMark, 0}}).piecesStayWithinWords());
}

}  // namespace
}  // namespace auralith
