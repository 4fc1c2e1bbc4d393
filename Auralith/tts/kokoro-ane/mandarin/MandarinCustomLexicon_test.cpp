/*
 * Checks the lexicon's line and token parsing, the exact error texts, longest-match lookup,
 * merging, and file reading with a byte-order mark, CR LF and bad bytes. The characters helper
 * splits text into grapheme clusters, matching the input longestMatch expects, and errorOf turns a
 * parse into its error description or "(no error)".
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinCustomLexicon.h"

#include <gtest/gtest.h>

#include "platform/testsupport/TempHome.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

using Token = MandarinCustomLexicon::Token;
using Syllable = MandarinPinyinNormalizer::Syllable;

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    const auto bounds = platform::text::graphemeBoundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.emplace_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

std::string errorOf(std::string_view text) {
    auto lexicon = MandarinCustomLexicon::fromText(text);
    return lexicon ? "(no error)" : lexicon.error().description();
}

TEST(MandarinCustomLexicon, ParsesLinesAndTokens) {
    // Covers a comment, a blank line, leading spaces and a tab, extra spaces, an uppercase Ü that
    // becomes "lv", and "#" inside a word. The longest key, "C#语言", is four characters.
    auto lexicon = MandarinCustomLexicon::fromText(
        "# readings\n"
        "\n"
        "重庆 chong2 qing4\n"
        "  一会儿\t@ㄧ2   @ㄏ为ㄦ4  \n"
        "绿 L\u00DC4\n"
        "C#语言 yu3\n");
    ASSERT_TRUE(lexicon) << lexicon.error().description();
    const auto& e = lexicon->entries();
    EXPECT_EQ(e.size(), 4u);
    EXPECT_EQ(e.at("重庆"), (std::vector<Token>{Token::makeSyllable({"chong", 2}), Token::makeSyllable({"qing", 4})}));
    EXPECT_EQ(e.at("一会儿"), (std::vector<Token>{Token::makeBopomofo("ㄧ2"), Token::makeBopomofo("ㄏ为ㄦ4")}));
    EXPECT_EQ(e.at("绿"), (std::vector<Token>{Token::makeSyllable({"lv", 4})}));
    EXPECT_TRUE(e.contains("C#语言"));  // "#" inside a line is part of a field
    EXPECT_EQ(lexicon->maxKeyCharCount(), 4);
}

TEST(MandarinCustomLexicon, LineErrorsCountEveryLine) {
    EXPECT_EQ(errorOf("# c\n\n重庆\n"), "KokoroAne input processing failed: MandarinCustomLexicon: line 3 has no tokens: '重庆'");
    EXPECT_EQ(errorOf("a a1\n\n好 hao3\n#\n\n\n好 hao4\n"),
              "KokoroAne input processing failed: MandarinCustomLexicon: duplicate word '好' on line 7");
    // Line errors come before token errors, even of earlier lines.
    EXPECT_EQ(errorOf("好 zi\n坏\n"), "KokoroAne input processing failed: MandarinCustomLexicon: line 2 has no tokens: '坏'");
    // Empty text parses to a lexicon equal to the shared empty one.
    auto lexicon = MandarinCustomLexicon::fromText("");
    ASSERT_TRUE(lexicon);
    EXPECT_EQ(*lexicon, MandarinCustomLexicon::empty());
    EXPECT_EQ(MandarinCustomLexicon::fromText("\n# only\n  \n")->maxKeyCharCount(), 0);
}

TEST(MandarinCustomLexicon, TokenTable) {
    // Case doesn't matter, and ü is stored as "v".
    EXPECT_EQ(*MandarinCustomLexicon::parseToken("ZI4", "字"), *MandarinCustomLexicon::parseToken("zi4", "字"));
    EXPECT_EQ(MandarinCustomLexicon::parseToken("Zi4", "字")->syllable, (Syllable{"zi", 4}));
    EXPECT_EQ(MandarinCustomLexicon::parseToken("l\u00FC4", "绿")->syllable, (Syllable{"lv", 4}));
    EXPECT_EQ(MandarinCustomLexicon::parseToken("@ㄗㄭ4", "字")->symbols, "ㄗㄭ4");
    const std::string prefix = "KokoroAne input processing failed: MandarinCustomLexicon: '字' ";
    // Each bad token with its message. A tone-marked vowel is refused even with a digit, and "ng2"
    // parses as pinyin but has no bopomofo form.
    const std::pair<const char*, std::string> rows[] = {
        {"", "has an empty token"},
        {"@", "has a bare '@' token"},
        {"@zi4", "bopomofo token contains char 'z' that is not in the v1.1-zh vocab"},
        {"zi", "has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"zi0", "has invalid pinyin token 'zi0' (expected base+tone-digit, e.g. 'zi4')"},
        {"zi6", "has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"z\u00EC4", "has invalid pinyin token 'z\u00EC4' (expected base+tone-digit, e.g. 'zi4')"},
        {"ng2", "token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& [token, message] : rows) {
        auto parsed = MandarinCustomLexicon::parseToken(token, "字");
        ASSERT_FALSE(parsed) << token;
        EXPECT_EQ(parsed.error().kind, KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(parsed.error().description(), prefix + message);
    }
    // The symbol set's size, counted after multi-character symbols are split.
    EXPECT_EQ(MandarinCustomLexicon::bopomofoSymbols().size(), 79u);
}

TEST(MandarinCustomLexicon, RawEntryErrors) {
    // The error's text lacks the "KokoroAne input processing failed:" prefix that description()
    // adds.
    EXPECT_EQ(MandarinCustomLexicon::fromRawEntries({{"", {"zi4"}}}).error().text, "MandarinCustomLexicon: empty word");
    EXPECT_EQ(MandarinCustomLexicon::fromRawEntries({{"字", {}}}).error().text, "MandarinCustomLexicon: '字' has no tokens");
    auto ok = MandarinCustomLexicon::fromRawEntries({{"字", {"zi4", "@ㄗㄭ4"}}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->maxKeyCharCount(), 1);
}

TEST(MandarinCustomLexicon, LongestMatchAndMerging) {
    auto lexicon = *MandarinCustomLexicon::fromText("一心 yi1 xin1\n一心一意 yi1 xin1 yi1 yi4\n意 yi4\n");
    const auto text = characters("他一心一意");
    // From "一", both "一心" and "一心一意" are present, and the four-character entry wins.
    auto hit = lexicon.longestMatch(text, 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, 4u);
    EXPECT_EQ(hit->second->size(), 4u);
    // Near the end only the lengths that fit are tried.
    const auto shorter = characters("他一心一");
    // Only three characters remain after "他", so length 4 is never tried and "一心" matches.
    EXPECT_EQ(lexicon.longestMatch(shorter, 1)->first, 2u);
    EXPECT_EQ(lexicon.longestMatch(text, 4)->first, 1u);
    // "他" has no entry, and position 5 is past the end, so both give nullopt.
    EXPECT_FALSE(lexicon.longestMatch(text, 0));
    EXPECT_FALSE(lexicon.longestMatch(text, 5));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(text, 1));

    // A word written with a combining mark matches its precomposed form.
    auto accents = *MandarinCustomLexicon::fromText("cafe\u0301 ka1 fei1\n");
    // The key's e plus combining accent and the text's precomposed é are one character after NFC,
    // so the match is 4 long.
    EXPECT_EQ(accents.longestMatch(characters("caf\u00E9!"), 0)->first, 4u);

    auto other = *MandarinCustomLexicon::fromText("意 yi1\n好 hao3\n");
    auto merged = lexicon.merging(other);
    // The shared word "意" takes the argument's reading, so the merge has four entries.
    EXPECT_EQ(merged.entries().size(), 4u);
    EXPECT_EQ(merged.entries().at("意"), (std::vector<Token>{Token::makeSyllable({"yi", 1})}));
    EXPECT_EQ(merged.maxKeyCharCount(), 4);
    EXPECT_EQ(other.merging(MandarinCustomLexicon::empty()), other);
}

TEST(MandarinCustomLexicon, FilesWithBomCrLfAndBadBytes) {
    testsupport::TempDir dir;
    ASSERT_TRUE(platform::writeFileAtomically(dir / "lex.txt", std::string_view("\xEF\xBB\xBF重庆 chong2 qing4\r\n\r\n好\r\n")));
    auto withError = MandarinCustomLexicon::fromFile(dir / "lex.txt");
    ASSERT_FALSE(withError);
    // The word is found after the mark, and the CR is not part of the quoted line.
    EXPECT_EQ(withError.error().description,
              "KokoroAne input processing failed: MandarinCustomLexicon: line 3 has no tokens: '好'");

    ASSERT_TRUE(platform::writeFileAtomically(dir / "lex.txt", std::string_view("\xEF\xBB\xBF重庆 chong2 qing4\r\n")));
    auto lexicon = MandarinCustomLexicon::fromFile(dir / "lex.txt");
    ASSERT_TRUE(lexicon);
    EXPECT_TRUE(lexicon->entries().contains("重庆"));

    // A line with an invalid UTF-8 sequence rejects the whole file, even though the line before it
    // is good.
    ASSERT_TRUE(platform::writeFileAtomically(dir / "bad.txt", std::string_view("好 hao3\n\xC3\x28\n")));
    auto bad = MandarinCustomLexicon::fromFile(dir / "bad.txt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description, "KokoroAne input processing failed: MandarinCustomLexicon: file is not valid UTF-8 at " +
                                           (dir / "bad.txt").string());

    auto missing = MandarinCustomLexicon::fromFile(dir / "none.txt");
    ASSERT_FALSE(missing);
    // A missing file keeps the file-domain error from the read.
    EXPECT_TRUE(missing.error().is(platform::kFileErrorDomain, int(platform::FileErrorCode::notFound)));
}

}  // namespace
}  // namespace auralith
