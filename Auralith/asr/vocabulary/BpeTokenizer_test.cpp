/*
 * Tests both tokenizers against JSON built in memory: hand-traced id sequences checked with both
 * encoders, how merge lines and added tokens are read, each load failure's case and text, and a
 * seeded random comparison of the two encoders. The CtcTokenizer tests write files into a
 * temporary directory and drive the load coroutines to completion on a manual executor.
 */
#include "Auralith/asr/vocabulary/BpeTokenizer.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace {

using namespace auralith;
using platform::Json;
using Ids = std::vector<int>;

// A tokenizer file with the given vocabulary (token -> id, in order), merge
// lines and added tokens.
std::string tokenizerJson(const std::vector<std::pair<std::string, int>>& vocab, const std::vector<std::string>& merges,
                          const std::vector<std::pair<std::string, int>>& added = {}) {
    // The vocabulary becomes an object keyed by token; merges go in as the plain strings that
    // mergeRule splits.
    Json v = Json::object();
    for (const auto& [token, id] : vocab) v[token] = id;
    Json root = {{"model", {{"type", "BPE"}, {"vocab", v}, {"merges", merges}}}};
    // added_tokens is written only when given, so default calls produce files without the key,
    // which the loader must accept.
    if (!added.empty()) {
        Json a = Json::array();
        for (const auto& [content, id] : added) a.push_back({{"content", content}, {"id", id}});
        root["added_tokens"] = a;
    }
    return root.dump();
}

std::shared_ptr<const BpeTokenizer> parse(const std::string& json) {
    auto tokenizer = BpeTokenizer::fromJsonText(json);
    // Puts the load error's text in the failure message, then returns null so the caller's
    // ASSERT_TRUE can stop the test.
    EXPECT_TRUE(tokenizer) << tokenizer.error().description;
    return tokenizer ? *tokenizer : nullptr;
}

// No entries exist for intermediate pieces such as "▁he" or "▁worl": merges may pass through
// symbols with no id, since only final symbols are looked up.
const std::vector<std::pair<std::string, int>> kVocab = {
    {"<unk>", 1}, {"\u2581", 2},       {"h", 3},           {"e", 4},           {"l", 5},
    {"o", 6},     {"w", 7},            {"r", 8},           {"d", 9},           {"\u2581h", 10},
    {"ll", 11},   {"\u2581hell", 12},  {"\u2581hello", 13}, {"\u2581w", 14},   {"or", 15},
    {"\u2581wor", 16}, {"\u2581world", 17}, {"f", 18},      {"i", 19},          {"fi", 20},
};
// Rank is list position, (▁, h) 0 through (f, i) 10; "Hello World" merges ▁h, ll, ▁he, ▁hell,
// ▁hello, then ▁w, or, ▁wor, ▁worl, ▁world.
const std::vector<std::string> kMerges = {"\u2581 h", "l l", "\u2581h e", "\u2581he ll", "\u2581hell o",
                                          "\u2581 w",  "o r", "\u2581w or", "\u2581wor l", "\u2581worl d", "f i"};

TEST(BpeTokenizerTest, EncodesLowerCasedNormalisedMarkedText) {
    const auto tokenizer = parse(tokenizerJson(kVocab, kMerges));
    ASSERT_TRUE(tokenizer);
    struct Row {
        std::string text;
        Ids ids;
    };
    // The ligature row takes the Unicode path: NFKC gives "fi", so [▁, f, i] merges (f, i) into
    // [▁, fi], ids 2 and 20, since no rule joins ▁ and fi. In the tab row the tab has no id and
    // maps to "<unk>" 1, and "world" stops at w, or, l, d because (▁, w) never sees a ▁.
    const Row rows[] = {
        {"Hello World", {13, 17}},          // ▁hello ▁world
        {"HELLO", {13}},
        {"\uFB01", {2, 20}},                 // the ligature becomes "fi" before merging
        {"\uFF28ello", {13}},               // a full-width H
        {"hello\u00A0world", {13, 17}},     // NFKC makes the no-break space a plain space
        {"", {2}},                          // the lone marker
        {"hello\tworld", {13, 1, 7, 15, 5, 9}},  // a tab is no word boundary: no "▁w"
        {"zz", {2, 1, 1}},                      // unknown symbols fall back to "<unk>"
    };
    // Both encoders must give every hand-traced row.
    for (const auto& row : rows) {
        EXPECT_EQ(tokenizer->encode(row.text), row.ids) << row.text;
        EXPECT_EQ(tokenizer->encodeLinearScan(row.text), row.ids) << row.text;
    }
}

TEST(BpeTokenizerTest, FallbacksAndAnEmptyMergeList) {
    // Without merges every character is its own token.
    const auto plain = parse(tokenizerJson(kVocab, {}));
    // "He" becomes [▁, h, e], which no rule can join.
    EXPECT_EQ(plain->encode("He"), (Ids{2, 3, 4}));
    // An added token wins over the vocabulary, also for "<unk>".
    const auto added = parse(tokenizerJson(kVocab, {}, {{"h", 40}, {"<unk>", 41}}));
    // ▁ is not an added token, so it comes from the vocabulary as 2; h takes the added 40 over the
    // vocabulary's 3, and the unknown q takes the added "<unk>" 41 over the vocabulary's 1.
    EXPECT_EQ(added->encode("hq"), (Ids{2, 40, 41}));
    // Neither map has "<unk>": 0.
    const auto bare = parse(tokenizerJson({{"a", 5}}, {}));
    // Neither ▁ nor b is in any map, so each falls back to 0.
    EXPECT_EQ(bare->encode("ab"), (Ids{0, 5, 0}));
}

TEST(BpeTokenizerTest, MergeLinesAndAddedTokensAsRead) {
    // Of the five merge lines, "single" has no space and "t " has an empty right part, so three
    // rules remain; among the added tokens, the entries without id or content are skipped and the
    // second "<s>" replaces the first.
    const std::string json = R"({"model":{"type":"BPE","vocab":{"a":0},
        "merges":["a b c", "single", "  x y", "p  q", "t "]},
        "added_tokens":[{"content":"<s>","id":7},{"content":"<noid>"},{"id":3},{"content":"<s>","id":8}]})";
    const auto tokenizer = parse(json);
    ASSERT_TRUE(tokenizer);
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(tokenizer->merges(), (std::vector<Pair>{{"a", "b c"}, {"x", "y"}, {"p", " q"}}));
    EXPECT_EQ(tokenizer->addedTokens(), (std::unordered_map<std::string, int>{{"<s>", 8}}));
    // Files without added_tokens load with an empty map rather than failing.
    EXPECT_TRUE(parse(tokenizerJson(kVocab, kMerges))->addedTokens().empty());
}

TEST(BpeTokenizerTest, LoadFailuresWithTheirTexts) {
    struct Row {
        const char* json;
        BpeTokenizerError::Case kind;
        const char* description;
    };
    // "[1]" parses but is no object; the "bpe" row fails on the case-sensitive type before any
    // vocab is required; a string id and an array merge entry are both reported as missing fields.
    const Row rows[] = {
        {"[1]", BpeTokenizerError::Case::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"{}", BpeTokenizerError::Case::missingField, "Missing required field: model"},
        {R"({"model":{"vocab":{}}})", BpeTokenizerError::Case::missingField, "Missing required field: model.type"},
        {R"({"model":{"type":"WordPiece","vocab":{}}})", BpeTokenizerError::Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model":{"type":"bpe"}})", BpeTokenizerError::Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model":{"type":"BPE","vocab":{"a":"x"},"merges":[]}})", BpeTokenizerError::Case::missingField,
         "Missing required field: model.vocab"},
        {R"({"model":{"type":"BPE","vocab":{"a":1},"merges":[["a","b"]]}})", BpeTokenizerError::Case::missingField,
         "Missing required field: model.merges"},
    };
    for (const auto& row : rows) {
        auto result = BpeTokenizer::fromJsonText(row.json);
        ASSERT_FALSE(result) << row.json;
        // Each failure carries the BPE domain, the enum value as its code and the full
        // description.
        EXPECT_EQ(result.error().domain, kBpeTokenizerErrorDomain) << row.json;
        EXPECT_EQ(result.error().code, static_cast<int>(row.kind)) << row.json;
        EXPECT_EQ(result.error().description, row.description);
    }
    // A parser error passes unchanged.
    auto broken = BpeTokenizer::fromJsonText("{");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().domain, platform::kJsonErrorDomain);
}

TEST(BpeTokenizerTest, RankMapEncoderMatchesTheLinearScan) {
    // Random merge lists over a small alphabet (with duplicate rules, whose
    // first position counts) against random texts.
    std::mt19937 rng(69);
    // Input letters include a space, a literal ▁, an upper-case A and é, so texts reach both the
    // ASCII and the Unicode paths of the symbol split.
    const std::vector<std::string> letters = {"a", "b", "c", " ", "\u2581", "A", "\u00E9"};
    for (int round = 0; round < 30; ++round) {
        std::vector<std::string> pieces = {"\u2581", "a", "b", "c", "\u00E9"};
        std::vector<std::string> merges;
        std::vector<std::pair<std::string, int>> vocab;
        for (int m = 0; m < 25; ++m) {
            // Each rule joins two existing pieces and adds the join as a new piece, so later rules
            // build on earlier ones and repeated rules arise by chance.
            const std::string l = pieces[rng() % pieces.size()];
            const std::string r = pieces[rng() % pieces.size()];
            merges.push_back(l + " " + r);
            pieces.push_back(l + r);
        }
        // Every piece gets its index as id; a repeated piece keeps its last index, since assigning
        // the JSON key again overwrites it.
        for (std::size_t i = 0; i < pieces.size(); ++i) vocab.emplace_back(pieces[i], static_cast<int>(i));
        const auto tokenizer = parse(tokenizerJson(vocab, merges));
        for (int t = 0; t < 40; ++t) {
            std::string text;
            // Lengths run from 0 to 11, so empty text is covered too.
            const int length = static_cast<int>(rng() % 12);
            for (int k = 0; k < length; ++k) text += letters[rng() % letters.size()];
            EXPECT_EQ(tokenizer->encode(text), tokenizer->encodeLinearScan(text)) << text;
        }
    }
}

class CtcTokenizerTest : public ::testing::Test {
protected:
    template <class T>
    T run(platform::Task<T> task) {
        // Spawns the task on the manual executor and runs it until the handle reports done,
        // failing the expectation after 20 seconds.
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }
    platform::ManualExecutor ex_;
    testsupport::TempDir dir_;
};

TEST_F(CtcTokenizerTest, LoadsFromAFolderAndWrapsLoaderErrors) {
    // The temporary directory starts empty, so the first load reports tokenizerNotFound with the
    // directory in its text.
    auto missing = run(CtcTokenizer::load(dir_.path()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, static_cast<int>(CtcTokenizerError::Case::tokenizerNotFound));
    EXPECT_EQ(missing.error().description, "tokenizer.json not found at " + dir_.path().string());

    // With a file present but an unsupported type, the loader's error comes back wrapped: its text
    // follows the CTC prefix, and the original keeps the BPE domain.
    ASSERT_TRUE(platform::writeFileAtomically(dir_ / "tokenizer.json", std::string_view(R"({"model":{"type":"Unigram"}})")));
    auto wrapped = run(CtcTokenizer::load(dir_.path()));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().code, static_cast<int>(CtcTokenizerError::Case::initializationFailed));
    EXPECT_EQ(wrapped.error().description,
              "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: Unigram. Only 'BPE' is supported.");
    ASSERT_TRUE(wrapped.error().underlying);
    EXPECT_EQ(wrapped.error().underlying->domain, kBpeTokenizerErrorDomain);

    // Overwriting with a valid file then loads and encodes as the plain BpeTokenizer does.
    ASSERT_TRUE(platform::writeFileAtomically(dir_ / "tokenizer.json", tokenizerJson(kVocab, kMerges)));
    auto loaded = run(CtcTokenizer::load(dir_.path()));
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(loaded->encode("Hello World"), (Ids{13, 17}));
}

TEST_F(CtcTokenizerTest, DefaultFolderIsUnderTheDataHome) {
    // XDG_DATA_HOME points into the temporary directory, so the default folder lands there.
    const platform::Environment env({{"XDG_DATA_HOME", (dir_ / "data").string()}, {"HOME", dir_.path().string()}});
    EXPECT_EQ(CtcTokenizer::defaultModelDirectory(env).value(),
              dir_ / "data" / "Auralith" / "Models" / "parakeet-ctc-110m-coreml");
    const auto folder = CtcTokenizer::defaultModelDirectory(env).value();
    ASSERT_TRUE(platform::writeFileAtomically(folder / "tokenizer.json", tokenizerJson(kVocab, kMerges)));
    // loadDefault resolves the same folder and finds the file written into it.
    auto loaded = run(CtcTokenizer::loadDefault(env));
    ASSERT_TRUE(loaded) << loaded.error().description;
    // These two cases are built directly to check their texts.
    EXPECT_EQ(CtcTokenizerError::missingFile("vocab.json", folder).description(),
              "Missing required file 'vocab.json' in " + folder.string());
    EXPECT_EQ(CtcTokenizerError::applicationSupportNotFound().description(), "Application Support directory not found");
}

}  // namespace
