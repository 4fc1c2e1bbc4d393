/*
 * Exercises the lexicon through parsing, line and error handling, forgiving lookups, index
 * tie-breaking, merging and file loading. The parsed helper wraps parse so that a failure reports
 * its message and also yields an empty lexicon for the rest of the check.
 */
#include "Auralith/tts/TtsCustomLexicon.h"

#include <gtest/gtest.h>

#include "Auralith/tts/TtsCore.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

using Tokens = TtsCustomLexicon::Tokens;

TtsCustomLexicon parsed(std::string_view text) {
    auto lexicon = TtsCustomLexicon::parse(text);
    EXPECT_TRUE(lexicon) << lexicon.error().description;
    // Falling back to an empty lexicon keeps later lookups from dereferencing a failed result.
    return lexicon ? *lexicon : TtsCustomLexicon::empty();
}

TEST(TtsCustomLexiconTest, ParsesLinesIntoTokens) {
    struct Case {
        const char* name;
        std::string text;
        const char* word;
        Tokens tokens;
    };
    // Each case parses its own text, looks up one word and compares the full token list, " "
    // separators included; U+2028 and U+0085 also end lines, so the last case has three lines.
    const Case cases[] = {
        {"blank tokens", "  hello  =  h ə l oʊ  ", "hello", {"h", " ", "ə", " ", "l", " ", "o", "ʊ"}},
        {"one token per character", "coco=kəˈkɔɹo", "coco", {"k", "ə", "ˈ", "k", "ɔ", "ɹ", "o"}},
        {"blank runs become one", "NY=nu \t jɔɹk", "NY", {"n", "u", " ", "j", "ɔ", "ɹ", "k"}},
        {"further equals signs", "x=a=b", "x", {"a", "=", "b"}},
        {"a mark stays on its letter", "e=e\u0301 x", "e", {"e\u0301", " ", "x"}},
        {"later line wins", "a=x\na=y", "a", {"y"}},
        {"comment and blank lines", "# notes\n\n#word=abc\n  \t\nw=q", "w", {"q"}},
        {"CR LF lines", "a=b\r\nc=d\r\n", "c", {"d"}},
        {"other line separators", "a=b\u2028c=d\u0085e=f", "e", {"f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lexicon = parsed(c.text);
        const Tokens* tokens = lexicon.phonemes(c.word);
        ASSERT_TRUE(tokens);
        EXPECT_EQ(*tokens, c.tokens);
    }
    // A leading '#' makes the whole line a comment, so "#word" never becomes an entry.
    EXPECT_FALSE(parsed("# notes\n\n#word=abc\n").phonemes("#word"));
    EXPECT_TRUE(parsed("# only comments\n \n\t\n").isEmpty());
    EXPECT_TRUE(parsed("").isEmpty());
    // The empty line between the CR and the LF is skipped, so only two entries remain.
    EXPECT_EQ(parsed("a=b\r\nc=d").entries().size(), 2u);
}

TEST(TtsCustomLexiconTest, FormatErrorsNameTheFirstBadLine) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"a=b\n# c\nnovalue\nalso bad", "Invalid lexicon format at line 3: missing '=' separator"},
        {"=abc", "Invalid lexicon format at line 1: empty word"},
        {"  = abc", "Invalid lexicon format at line 1: empty word"},
        {"ok=k\nword=", "Invalid lexicon format at line 2: empty phonemes for 'word'"},
        {"word =  \t", "Invalid lexicon format at line 1: empty phonemes for 'word'"},
        {"a=b\r\nnovalue", "Invalid lexicon format at line 3: missing '=' separator"},  // CR LF counts twice
    };
    for (const auto& c : cases) {
        const auto lexicon = TtsCustomLexicon::parse(c.text);
        ASSERT_FALSE(lexicon) << c.text;
        EXPECT_TRUE(isTTSError(lexicon.error(), TTSError::Case::processingFailed));
        // The message gains the processingFailed prefix through toError.
        EXPECT_EQ(lexicon.error().description, std::string("Processing failed: ") + c.message);
    }
}

TEST(TtsCustomLexiconTest, LookupsForgiveCaseApostrophesAndPunctuation) {
    // The entries cover all three fallbacks: letter case, apostrophe variants and punctuation
    // removed by the normalised key.
    const auto lexicon = parsed("NASA=n a s a\ndon't=d o n t\n!!!=b a n g\nRock’n’Roll!=r\nU.S.A.=j u");
    struct Case {
        const char* word;
        std::optional<Tokens> tokens;
    };
    const Case cases[] = {
        {"NASA", Tokens{"n", " ", "a", " ", "s", " ", "a"}},
        {"nasa", Tokens{"n", " ", "a", " ", "s", " ", "a"}},   // lower-case index
        {"N.A.S.A.", Tokens{"n", " ", "a", " ", "s", " ", "a"}},  // normalised key nasa
        {"don\u2019t", Tokens{"d", " ", "o", " ", "n", " ", "t"}},
        {"DON\u02BCT", Tokens{"d", " ", "o", " ", "n", " ", "t"}},
        {"dont", std::nullopt},  // the apostrophe stays in the key
        {"!!!", Tokens{"b", " ", "a", " ", "n", " ", "g"}},
        {"???", std::nullopt},   // an empty key finds nothing
        {"rock'n'roll", Tokens{"r"}},
        {"usa", Tokens{"j", " ", "u"}},
        {"apple", std::nullopt},
    };
    // Found and missing results are compared as optionals, so a miss expected as nullopt must
    // return null.
    for (const auto& c : cases) {
        const Tokens* tokens = lexicon.phonemes(c.word);
        EXPECT_EQ(tokens ? std::optional<Tokens>(*tokens) : std::nullopt, c.tokens) << c.word;
    }
    EXPECT_EQ(TtsCustomLexicon::normalizedKey("Rock’n’Roll!"), "rock'n'roll");
    EXPECT_EQ(TtsCustomLexicon::normalizedKey("U.S.A."), "usa");
    // The decomposed input comes back composed, and the space is dropped while the digit stays.
    EXPECT_EQ(TtsCustomLexicon::normalizedKey("Ca\u0301fe\u0301 2"), "c\u00E1f\u00E92");
    EXPECT_EQ(TtsCustomLexicon::normalizedKey("!!!"), "");
}

TEST(TtsCustomLexiconTest, IndexesPreferTheCanonicalWordThenTheFirstInOrder) {
    // Both words lower-case to "apple" and neither equals that key, so byte order decides.
    const auto both = parsed("Apple=A\nAPPLE=B");
    EXPECT_EQ(*both.phonemes("apple"), Tokens{"B"});  // "APPLE" sorts before "Apple"
    EXPECT_EQ(*both.phonemes("Apple"), Tokens{"A"});  // the exact entry wins
    // Adding the canonical "apple" makes it win the lower-case index for any casing, here "aPPle".
    const auto withLower = parsed("Apple=A\nAPPLE=B\napple=C");
    EXPECT_EQ(*withLower.phonemes("aPPle"), Tokens{"C"});
    // The normalised index prefers the word that is already its key.
    const auto normalized = parsed("U.S.=A\nus=B\nU-S=C");
    // All three words normalise to "us", and the word "us" is canonical, so its tokens win over
    // those of "U.S." and "U-S".
    EXPECT_EQ(*normalized.phonemes("U.s"), Tokens{"B"});
    // Canonically equivalent spellings are one word.
    const auto composed = parsed("cafe\u0301=k");
    // "cafe" followed by U+0301 is stored under the single-scalar é spelling.
    EXPECT_EQ(composed.entries().count("caf\u00E9"), 1u);
    EXPECT_TRUE(composed.phonemes("caf\u00E9"));
}

TEST(TtsCustomLexiconTest, MergedPrefersTheOtherLexicon) {
    const auto base = parsed("word=b\nonly=o");
    // Within other, "WORD" only feeds the indexes, while its exact "word" entry replaces the one
    // from base.
    const auto other = parsed("word=a\nWORD=c");
    const auto merged = base.merged(other);
    EXPECT_EQ(*merged.phonemes("word"), Tokens{"a"});
    EXPECT_EQ(*merged.phonemes("only"), Tokens{"o"});
    EXPECT_EQ(*merged.phonemes("Word"), Tokens{"a"});  // indexes rebuilt over both
    EXPECT_EQ(*base.phonemes("word"), Tokens{"b"});    // values stay as they were
    EXPECT_TRUE(TtsCustomLexicon::empty().merged(TtsCustomLexicon::empty()).isEmpty());
}

TEST(TtsCustomLexiconTest, LoadsFilesAndReportsReadErrors) {
    testsupport::TempDir dir;
    // The file starts with a byte-order mark and ends with CR LF, and load must handle both.
    ASSERT_TRUE(platform::writeFileAtomically(dir / "lexicon.txt", std::string_view("\xEF\xBB\xBFkokoro=k o\r\n")));
    const auto loaded = TtsCustomLexicon::load(dir / "lexicon.txt");
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(*loaded->phonemes("kokoro"), (Tokens{"k", " ", "o"}));  // the byte-order mark is no part of the word

    const auto missing = TtsCustomLexicon::load(dir / "missing.txt");
    ASSERT_FALSE(missing);
    // A missing file returns the read error unchanged, with the code notFound.
    EXPECT_TRUE(missing.error().is(platform::kFileErrorDomain, static_cast<int>(platform::FileErrorCode::notFound)));

    // A lone 0xE9 byte is not valid UTF-8, so load fails with readFailed before parsing.
    ASSERT_TRUE(platform::writeFileAtomically(dir / "latin1.txt", std::string_view("caf\xE9=k")));
    const auto latin1 = TtsCustomLexicon::load(dir / "latin1.txt");
    ASSERT_FALSE(latin1);
    EXPECT_TRUE(latin1.error().is(platform::kFileErrorDomain, static_cast<int>(platform::FileErrorCode::readFailed)));
    EXPECT_NE(latin1.error().description.find("UTF-8"), std::string::npos);

    // Loading a directory fails in the file domain; only the domain is checked, not the code.
    const auto folder = TtsCustomLexicon::load(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().domain, platform::kFileErrorDomain);

    ASSERT_TRUE(platform::writeFileAtomically(dir / "bad.txt", std::string_view("a=b\nnovalue")));
    const auto bad = TtsCustomLexicon::load(dir / "bad.txt");
    ASSERT_FALSE(bad);
    // Parse errors from a file keep their line numbers and the TTSError text.
    EXPECT_EQ(bad.error().description, "Processing failed: Invalid lexicon format at line 2: missing '=' separator");
}

}  // namespace
}  // namespace auralith
