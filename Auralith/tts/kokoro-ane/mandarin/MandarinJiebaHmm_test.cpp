/*
 * Tests the segmenter's tables and its Viterbi search. It builds the binary formats by hand with
 * its own little-endian writers. It checks parse's size and code-point errors and their order, the
 * byte layout, duplicate records, a round trip through encoded, and the order in which load reads
 * its files. Segmentation runs on a hand-worked table with ties, on a table with no emissions, and
 * on a seeded random table whose words must always join back to the input.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinJiebaHmm.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

using Row = MandarinJiebaHmmTables::Row;
using platform::Bytes;
constexpr double inf = std::numeric_limits<double>::infinity();

// Least significant byte first, matching the little-endian layout the parser reads.
void appendU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void appendFloat(Bytes& out, double v) { appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(v))); }
// A 20-byte record: the code point, then four float scores, in the layout parse expects.
Bytes emitRecord(std::uint32_t cp, Row values) {
    Bytes b;
    appendU32(b, cp);
    for (double v : values) appendFloat(b, static_cast<float>(v));
    return b;
}

TEST(JiebaHmmState, RawValues) {
    EXPECT_EQ(jiebaHmmState(0), JiebaHmmState::begin);
    EXPECT_EQ(jiebaHmmState(3), JiebaHmmState::single);
    EXPECT_FALSE(jiebaHmmState(4));
    EXPECT_FALSE(jiebaHmmState(-1));
}

TEST(MandarinJiebaHmmTables, ParseErrors) {
    // All-zero buffers have the right sizes for valid start and transition tables.
    const Bytes start(16), trans(64);
    Bytes tooBig = emitRecord(0x110000, {});
    // A valid U+4E00 record comes first, so the error comes from the second record and its code
    // point is shown in lowercase hex.
    Bytes surrogate = emitRecord(0x4E00, {});
    const Bytes bad = emitRecord(0xDFFF, {});
    surrogate.insert(surrogate.end(), bad.begin(), bad.end());
    struct Row_ {
        Bytes start, trans, emit;
        const char* message;
    };
    const Row_ rows[] = {
        {Bytes(15), trans, {}, "Jieba HMM table start has size 15 bytes, expected 16"},
        {start, Bytes(65), {}, "Jieba HMM table trans has size 65 bytes, expected 64"},
        {start, trans, Bytes(19), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, tooBig, "Jieba HMM table emit codepoint U+110000 is truncated"},
        {start, trans, surrogate, "Jieba HMM table emit codepoint U+dfff is truncated"},
        // The start size is checked before anything else.
        {Bytes(0), Bytes(1), Bytes(1), "Jieba HMM table start has size 0 bytes, expected 16"},
    };
    for (const auto& row : rows) {
        auto parsed = MandarinJiebaHmmTables::parse(row.start, row.trans, row.emit);
        ASSERT_FALSE(parsed) << row.message;
        EXPECT_EQ(toError(parsed.error()).description, row.message);
    }
    // An empty emission table parses and leaves no emissions.
    auto empty = MandarinJiebaHmmTables::parse(start, trans, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->emit().empty());
}

TEST(MandarinJiebaHmmTables, ParseReadsLayoutAndEncodedRoundTrips) {
    Bytes start, trans, emit;
    for (double v : {-0.5, -inf, -inf, -1.25}) appendFloat(start, v);
    // The i-th transition value is -i, so trans[from][to] = -(4·from + to).
    for (int i = 0; i < 16; ++i) appendFloat(trans, -static_cast<float>(i));
    for (auto [cp, v] : std::initializer_list<std::pair<std::uint32_t, float>>{
             {0x4E2D, -1}, {0x4E00, -2}, {0x1F600, -3}, {0x4E2D, -4}}) {
        const Bytes r = emitRecord(cp, {v, v - 1, v - 2, v - 3});
        emit.insert(emit.end(), r.begin(), r.end());
    }
    auto tables = MandarinJiebaHmmTables::parse(start, trans, emit);
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->start(), (Row{-0.5, -inf, -inf, -1.25}));
    EXPECT_EQ(tables->trans()[1][2], -6.0);  // offset 16*1 + 4*2
    EXPECT_EQ(tables->emit().size(), 3u);
    EXPECT_EQ(tables->emit().at("中"), (Row{-4, -5, -6, -7}));  // the later record wins

    const auto files = tables->encoded();
    EXPECT_EQ(files.start, start);
    EXPECT_EQ(files.trans, trans);
    Bytes sorted;
    // Expected encoding: ascending code points, one record per character, with the duplicate
    // collapsed into its later values.
    for (auto [cp, v] : std::initializer_list<std::pair<std::uint32_t, float>>{{0x4E00, -2}, {0x4E2D, -4}, {0x1F600, -3}}) {
        const Bytes r = emitRecord(cp, {v, v - 1, v - 2, v - 3});
        sorted.insert(sorted.end(), r.begin(), r.end());
    }
    EXPECT_EQ(files.emit, sorted);
    auto again = MandarinJiebaHmmTables::parse(files.start, files.trans, files.emit);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->emit(), tables->emit());
    EXPECT_EQ(again->trans(), tables->trans());
}

TEST(MandarinJiebaHmmTables, LoadReadsTheThreeFilesInOrder) {
    testsupport::TempDir dir;
    // In an empty folder the start file is read first, so its name appears in the error.
    auto missing = MandarinJiebaHmmTables::load(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().description.find("jieba_hmm_start.bin"), std::string::npos)
        << missing.error().description;
    ASSERT_TRUE(platform::writeFileAtomically(dir / "jieba_hmm_start.bin", Bytes(16)));
    ASSERT_TRUE(platform::writeFileAtomically(dir / "jieba_hmm_trans.bin", Bytes(64)));
    ASSERT_TRUE(platform::writeFileAtomically(dir / "jieba_hmm_emit.bin", emitRecord(0x4E00, {-1, -2, -3, -4})));
    auto loaded = MandarinJiebaHmmTables::load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->emit().size(), 1u);
    // Start now reads and passes, so the shortened transition file is the one reported.
    ASSERT_TRUE(platform::writeFileAtomically(dir / "jieba_hmm_trans.bin", Bytes(3)));
    EXPECT_EQ(MandarinJiebaHmmTables::load(dir.path()).error().description,
              "Jieba HMM table trans has size 3 bytes, expected 64");
}

// start: begin -1, single -2; every allowed move costs -1 except middle->end and
// end->single (-2); all emissions 0. Worked by hand:
//   t0: B -1, S -2
//   t1: B -3 (from S), M -2 (from B), E -2 (from B), S -3 (from S)
//   t2: E: from B -3-1 = -4, from M -2-2 = -4, a tie -> begin (listed first);
//       S: from S -3-1 = -4, from E -2-2 = -4 -> single; E -4 = S -4 -> end.
//   path S B E: "a" then "bc".
MandarinJiebaHmmTables handTables() {
    std::array<Row, 4> trans;
    for (auto& row : trans) row = {-1, -1, -1, -1};
    trans[1][2] = -2;  // middle -> end
    trans[2][3] = -2;  // end -> single
    // Start scores: begin -1, middle and end -inf, single -2.
    return MandarinJiebaHmmTables({-1, -inf, -inf, -2}, trans,
                                  {{"a", {0, 0, 0, 0}}, {"b", {0, 0, 0, 0}}, {"c", {0, 0, 0, 0}}});
}

TEST(MandarinJiebaHmm, HandComputedViterbiWithTies) {
    const MandarinJiebaHmm hmm(handTables());
    EXPECT_EQ(hmm.segment("abc"), (std::vector<std::string>{"a", "bc"}));
    EXPECT_TRUE(hmm.segment("").empty());
    // e plus a combining accent is one grapheme, so it comes back as a single word.
    EXPECT_EQ(hmm.segment("e\u0301"), (std::vector<std::string>{"e\u0301"}));
}

TEST(MandarinJiebaHmm, UnknownCharactersAreStillCut) {
    // No emissions: the start and moves alone decide; begin then end wins.
    std::array<Row, 4> trans;
    for (auto& row : trans) row = {-5, -5, -5, -5};
    trans[0][2] = -0.1;  // begin -> end
    trans[2][0] = -0.1;  // end -> begin
    // With no emissions every character scores minLogProbability in every state; the expected path
    // is begin, end, begin, end.
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables({-0.1, -inf, -inf, -3}, trans, {}));
    EXPECT_EQ(hmm.segment("一二三四"), (std::vector<std::string>{"一二", "三四"}));
}

TEST(MandarinJiebaHmm, WordsAlwaysJoinBackToTheInput) {
    // A fixed seed makes every run produce the same texts.
    std::mt19937 random(60);
    std::uniform_real_distribution<double> logP(-12, 0);
    // Only the first three entries get emissions, so the others, including the two-scalar
    // clusters, use the unknown row.
    const std::vector<std::string> alphabet = {"中", "国", "人", "a", "e\u0301", "\U0001F600", "\U0001F1EF\U0001F1F5"};
    MandarinJiebaHmmTables::Emissions emit;
    for (int i = 0; i < 3; ++i) emit[alphabet[i]] = {logP(random), logP(random), logP(random), logP(random)};
    std::array<Row, 4> trans;
    for (auto& row : trans) row = {logP(random), logP(random), logP(random), logP(random)};
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables({logP(random), -inf, -inf, logP(random)}, trans, emit));
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 40);
    for (int run = 0; run < 300; ++run) {
        std::string text;
        // Lengths run from 0 to 40, so empty text is tested too.
        for (std::size_t i = length(random); i > 0; --i) text += alphabet[pick(random)];
        std::string joined;
        for (const auto& word : hmm.segment(text)) {
            EXPECT_FALSE(word.empty());
            joined += word;
        }
        EXPECT_EQ(joined, text);
    }
}

}  // namespace
}  // namespace auralith
