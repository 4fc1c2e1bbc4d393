/*
 * Checks the text layer's Unicode functions against hand-worked UTF-8 strings. It covers grapheme
 * counts and byte boundaries, and conversion between byte, UTF-16, code point and grapheme
 * offsets. It also covers decoding of ill-formed input, trimming and word splitting by character
 * set, single-code-point properties, case mapping and comparison, normalization, and word and
 * sentence breaks. The shared constants below are multi-code-point graphemes reused by several
 * tests, so their byte sizes underlie the expected offsets. Most tests are tables run through one
 * loop that streams the failing row's input.
 */
#include "platform/text/Unicode.h"

#include <utility>

#include <gtest/gtest.h>

namespace {

using namespace platform::text;

// One grapheme of three code points joined by two zero-width joiners; each person takes 4 bytes
// and each joiner 3, so 4+3+4+3+4 = 18.
const std::string kFamily = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // 👩‍👩‍👧, 18 bytes
// Four regional indicators of 4 bytes each, which pair into two graphemes of 8 bytes.
const std::string kFlags = "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7";      // 🇩🇪🇫🇷
// A decomposed é: 1 byte for e and 2 for the combining mark, one grapheme of two code points.
const std::string kAcute = "e\u0301";                                         // e + combining acute
// A base emoji with a skin-tone modifier, one grapheme of 8 bytes.
const std::string kThumb = "\U0001F44D\U0001F3FD";                             // 👍🏽

TEST(Graphemes, CountsUserPerceivedCharacters) {
    // CR LF joins into one grapheme but LF CR does not, so "\r\r\n" is a lone CR then CRLF (2) and
    // "a\r\n\r" is a, CRLF, CR (3); other controls such as tab count one each.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},          {"abc", 3},        {kFamily, 1},           {kFlags, 2},
        {kAcute, 1},      {"\r\n", 1},       {"a\r\nb", 3},          {"\n\r", 2},
        {kThumb, 1},      {"caf" + kAcute + "!", 5}, {"\r\r\n", 2},   {"\r\n\r\n", 2},
        {"\t\x7f\x01", 3}, {"a\r\n\r", 3},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(graphemeCount(text), count) << text;
}

// ASCII text is counted without the break iterator; every pair of ASCII
// characters, controls included, must count as the break iterator cuts it.
TEST(Graphemes, AsciiCountAgreesWithBoundaries) {
    for (int a = 0; a < 0x80; ++a)
        for (int b = 0; b < 0x80; ++b) {
            // The trailing 'x' makes each text three characters, so the break after b is tested as
            // well as the one between a and b.
            const std::string text{static_cast<char>(a), static_cast<char>(b), 'x'};
            // The boundary list holds both 0 and the end, so n graphemes give n + 1 entries.
            ASSERT_EQ(graphemeCount(text), graphemeBoundaries(text).size() - 1) << a << " " << b;
        }
}

TEST(Graphemes, BoundariesPrefixAndSlice) {
    const std::string text = "a" + kFamily + kAcute + "\r\n" + kFlags;
    // Worked: "a" ends at 1, the 18-byte family at 19, the 3-byte accented e at 22, CRLF at 24,
    // and the two 8-byte flags at 32 and 40.
    EXPECT_EQ(graphemeBoundaries(text), (std::vector<std::size_t>{0, 1, 19, 22, 24, 32, 40}));
    EXPECT_EQ(graphemeBoundaries(""), std::vector<std::size_t>{0});

    EXPECT_EQ(graphemePrefix(text, 2), "a" + kFamily);
    EXPECT_EQ(graphemePrefix(text, 0), "");
    // A count past the number of graphemes clamps to the whole text.
    EXPECT_EQ(graphemePrefix(text, 99), text);
    EXPECT_EQ(graphemeSlice(text, 2, 2), kAcute + "\r\n");
    // Start 5 is the second flag and a length running past the end takes only what is left; start
    // 6 equals the grapheme count and yields nothing.
    EXPECT_EQ(graphemeSlice(text, 5, 10), "\U0001F1EB\U0001F1F7");
    EXPECT_EQ(graphemeSlice(text, 6, 1), "");
}

TEST(TextOffsets, ConvertsBetweenAllFourUnits) {
    // a | é (2 bytes) | 😀 (4 bytes, 2 UTF-16 units) | e + U+0301 (3 bytes, 2 code points) | \r\n
    const std::string text = "a\u00E9\U0001F600" + kAcute + "\r\n";
    // Worked totals: bytes 1+2+4+3+2 = 12, UTF-16 units 1+1+2+2+2 = 8, code points 1+1+1+2+2 = 7,
    // graphemes 5.
    const TextOffsets o(text);
    EXPECT_EQ(o.byteCount(), 12u);
    EXPECT_EQ(o.utf16Count(), 8u);
    EXPECT_EQ(o.codePointCount(), 7u);
    EXPECT_EQ(o.graphemeCount(), 5u);

    const struct {
        std::size_t byte, utf16, codePoint, grapheme;
    } starts[] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {3, 2, 2, 2}, {7, 4, 3, 3}, {10, 6, 5, 4}, {12, 8, 7, 5}};
    for (const auto& s : starts) {
        EXPECT_EQ(o.utf16FromByte(s.byte), s.utf16);
        EXPECT_EQ(o.byteFromUtf16(s.utf16), s.byte);
        EXPECT_EQ(o.codePointFromByte(s.byte), s.codePoint);
        EXPECT_EQ(o.byteFromCodePoint(s.codePoint), s.byte);
        EXPECT_EQ(o.graphemeFromByte(s.byte), s.grapheme);
        EXPECT_EQ(o.byteFromGrapheme(s.grapheme), s.byte);
    }
    // Inside a unit: the unit's start.
    EXPECT_EQ(o.utf16FromByte(5), 2u);          // inside 😀
    EXPECT_EQ(o.byteFromUtf16(3), 3u);          // low surrogate of 😀
    EXPECT_EQ(o.graphemeFromCodePoint(4), 3u);  // the combining mark belongs to e
    EXPECT_EQ(o.graphemeFromCodePoint(6), 4u);  // LF of CRLF
    EXPECT_EQ(o.codePointFromGrapheme(4), 5u);
    // Past the end: the end.
    EXPECT_EQ(o.byteFromGrapheme(99), 12u);
    EXPECT_EQ(o.utf16FromByte(99), 8u);

    // An empty text has no graphemes, and any offset maps to 0.
    const TextOffsets empty("");
    EXPECT_EQ(empty.graphemeCount(), 0u);
    EXPECT_EQ(empty.byteFromCodePoint(3), 0u);
}

TEST(CodePoints, DecodeEncodeAndIllFormedInput) {
    const std::string text = "A\u00E9\u20AC\U0001F600";
    EXPECT_EQ(toUtf32(text), (std::u32string{U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}));
    EXPECT_EQ(fromUtf32(toUtf32(text)), text);
    EXPECT_EQ(codePointCount(text), 4u);
    EXPECT_TRUE(isValidUtf8(text));

    // Each string is ill-formed UTF-8 in a different way, and none may be reported valid.
    for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
    // The bad sequence consumes only its own two bytes, so decoding at byte 2 still finds the A
    // rather than losing it.
    const auto d = decodeUtf8("\xE2\x82" "A", 0);  // truncated euro sign, then A
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.codePoint, 0xFFFDu);
    EXPECT_EQ(d.length, 2u);
    EXPECT_EQ(decodeUtf8("\xE2\x82" "A", 2).codePoint, U'A');

    std::string out;
    // Values that are not Unicode scalar values are each written as U+FFFD instead of being
    // encoded.
    appendUtf8(out, 0xD800);
    appendUtf8(out, 0x110000);
    EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(Trim, TheThreeSets) {
    const std::string nbsp = "\u00A0", ideographic = "\u3000", nel = "\u0085", ls = "\u2028";
    // The whitespaces set leaves line breaks (the second row keeps its newlines), newlines leaves
    // spaces, and the combined set removes both. No-break and ideographic spaces count as white
    // space, the zero-width space does not. Stray or truncated bytes stay as content while valid
    // white space beside them goes.
    const struct {
        std::string text;
        CharacterSet set;
        std::string expected;
    } cases[] = {
        {" \t hi there \t ", CharacterSet::whitespaces, "hi there"},
        {"\n hi \n", CharacterSet::whitespaces, "\n hi \n"},
        {nbsp + ideographic + "x" + nbsp, CharacterSet::whitespaces, "x"},
        {"\r\n\vhi\f" + nel + ls, CharacterSet::newlines, "hi"},
        {" \nhi\n ", CharacterSet::newlines, " \nhi\n "},
        {" \r\n\t" + nbsp + "hi" + ls + "\u2029" + nel + "\r\n", CharacterSet::whitespacesAndNewlines, "hi"},
        {"  ", CharacterSet::whitespacesAndNewlines, ""},
        {"", CharacterSet::whitespaces, ""},
        {kAcute + " ", CharacterSet::whitespaces, kAcute},
        {"\u200Bx\u200B", CharacterSet::whitespacesAndNewlines, "\u200Bx\u200B"},  // zero-width space is Cf
        {"x\xE2\x80 ", CharacterSet::whitespaces, "x\xE2\x80"},  // a truncated sequence is kept
        {" \xFF\t", CharacterSet::whitespaces, "\xFF"},
        {"\x80" + ideographic, CharacterSet::whitespaces, "\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.text, c.set), c.expected) << c.text;
        // trim and trimmedView must give the same text for every row.
        EXPECT_EQ(trimmedView(c.text, c.set), c.expected) << c.text;
    }

    EXPECT_TRUE(isWhitespace(U'\u2009'));
    EXPECT_FALSE(isWhitespace(U'\n'));
    EXPECT_TRUE(isNewline(U'\u2029'));
    EXPECT_FALSE(isNewline(U' '));
    EXPECT_TRUE(hasWhiteSpaceProperty(U'\u00A0'));
    EXPECT_TRUE(hasWhiteSpaceProperty(U'\u0085'));
    EXPECT_FALSE(hasWhiteSpaceProperty(U'\u200B'));

    using Words = std::vector<std::string_view>;
    // Runs of white space separate words and yield no empty words; a combining mark after a space
    // goes with that space, and a joined emoji sequence stays one word.
    const std::pair<std::string_view, Words> words[] = {
        {"", {}},
        {" \t\n ", {}},
        {"one  two\u00A0three\n", {"one", "two", "three"}},
        {"a \u0301b", {"a", "b"}},              // the accent rides on the space
        {"\u200Bzero\u200Bwidth", {"\u200Bzero\u200Bwidth"}},  // not white space
        {"👩‍👩‍👧 x", {"👩‍👩‍👧", "x"}},
    };
    for (const auto& [text, expected] : words) EXPECT_EQ(whiteSpaceSeparatedWords(text), expected) << text;
}

TEST(CharacterProperties, OfSingleCodePoints) {
    EXPECT_TRUE(isAlphabetic(U'\u00E9'));
    EXPECT_FALSE(isAlphabetic(U'1'));
    EXPECT_TRUE(hasNumericType(U'\u00BD'));  // ½
    EXPECT_TRUE(hasNumericType(U'\u216B'));  // Roman numeral twelve
    EXPECT_FALSE(hasNumericType(U'x'));
    EXPECT_TRUE(isAlphanumeric(U'\u0301'));  // a combining mark
    EXPECT_FALSE(isAlphanumeric(U'-'));
    EXPECT_TRUE(isUppercase(U'\u00C4'));
    EXPECT_FALSE(isUppercase(U'a'));
    EXPECT_TRUE(isLowercase(U'a'));
    EXPECT_TRUE(isLowercase(U'\u00DF'));
    EXPECT_FALSE(isLowercase(U'A'));
    EXPECT_FALSE(isLowercase(U'-'));
    EXPECT_TRUE(isPunctuation(U'\u00BF'));  // ¿
    EXPECT_FALSE(isPunctuation(U'+'));      // a math symbol
    EXPECT_TRUE(isSymbol(U'+'));
    EXPECT_TRUE(isSymbol(U'\u00A5'));  // ¥, a currency symbol
    EXPECT_TRUE(isSymbol(U'^'));       // a modifier symbol
    EXPECT_FALSE(isSymbol(U'!'));
    EXPECT_FALSE(isSymbol(U'a'));

    struct Case {
        char32_t c;
        bool letter, mark, digit, separator;
    };
    // Letters include modifier letters; marks cover non-spacing, spacing and enclosing marks;
    // separators cover spaces and the line separator but not tab, a control.
    const Case categories[] = {
        {U'a', true, false, false, false},
        {U'\u02BC', true, false, false, false},  // modifier letter apostrophe (Lm)
        {U'\u0301', false, true, false, false},  // non-spacing mark
        {U'\u0903', false, true, false, false},  // spacing mark
        {U'\u20DD', false, true, false, false},  // enclosing circle
        {U'7', false, false, true, false},
        {U'\u0663', false, false, true, false},  // Arabic-Indic three
        {U'\u00BD', false, false, false, false}, // ½ is a number but no decimal digit
        {U' ', false, false, false, true},
        {U'\u2028', false, false, false, true},  // line separator
        {U'\t', false, false, false, false},     // a control character
        {U'\'', false, false, false, false},
    };
    for (const auto& c : categories) {
        EXPECT_EQ(isLetter(c.c), c.letter) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(isMark(c.c), c.mark) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(isDecimalDigit(c.c), c.digit) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(isSeparator(c.c), c.separator) << std::hex << static_cast<unsigned>(c.c);
    }
}

// Only decimal digits get a value, in any script; a numeric value alone, as for ½ or 三, yields
// nullopt.
TEST(CharacterProperties, DecimalDigitValueOfAnyScript) {
    EXPECT_EQ(decimalDigitValue(U'7'), 7);
    EXPECT_EQ(decimalDigitValue(U'\uFF12'), 2);  // full-width two
    EXPECT_EQ(decimalDigitValue(U'\u0663'), 3);  // Arabic-Indic three
    EXPECT_EQ(decimalDigitValue(U'\u00BD'), std::nullopt);
    EXPECT_EQ(decimalDigitValue(U'\u4E09'), std::nullopt);  // 三 has a numeric value but is no digit
    EXPECT_EQ(decimalDigitValue(U'a'), std::nullopt);
}

TEST(CharacterProperties, EmojiAndEmojiPresentation) {
    struct Case {
        char32_t c;
        bool emoji, presentation;
    };
    // ICU 72: keycap bases and the two signs carry Emoji without the presentation.
    const Case cases[] = {
        {U'#', true, false},       {U'*', true, false},          {U'7', true, false},
        {U'\u00A9', true, false}, {U'\u00AE', true, false},    {U'\U0001F600', true, true},
        {U'\u231A', true, true},  {U'\u2764', true, false},     {U'a', false, false},
        {U'\u0301', false, false}, {U'\U0001F1E6', true, true},  // regional indicator A
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasEmojiProperty(c.c), c.emoji) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(hasEmojiPresentationProperty(c.c), c.presentation) << std::hex << static_cast<unsigned>(c.c);
    }
}

TEST(OneLinePreview, FoldsCollapsesAndCutsByCharacters) {
    // Called with 6 and 4: a text of up to 6 graphemes stays whole, and a longer one keeps its
    // first 4 plus an ellipsis. Runs of space, tab and newline fold to one space and the ends are
    // trimmed. The four joined emoji plus xyz make 7 graphemes, so the four emoji and the ellipsis
    // remain.
    const std::pair<std::string, std::string> rows[] = {
        {"  a\n\nb\tc  ", "a b c"},
        {"a\u00A0 b", "a\u00A0 b"},                    // other blanks pass through
        {"a \u0301b", "a \u0301b"},                     // a space with a combining mark stays
        {"abcdef", "abcdef"},                           // exactly the limit
        {"abcdefg", "abcd\u2026"},                      // cut to the kept count
        {"\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BBxyz",
         "\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB\U0001F469\u200D\U0001F4BB\u2026"},
        {"", ""},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(oneLinePreview(text, 6, 4), expected) << text;
}

TEST(Case, MappingsAndComparison) {
    EXPECT_EQ(uppercased("straße"), "STRASSE");
    EXPECT_EQ(lowercased("ÀÉÎ ΣΑΣ"), "àéî σας");  // final sigma
    EXPECT_EQ(uppercased("istanbul"), "ISTANBUL");
    EXPECT_EQ(uppercased("istanbul", "tr"), "\u0130STANBUL");
    EXPECT_EQ(lowercased("I", "tr"), "\u0131");

    // Only white space starts a new word, so letters after an apostrophe or hyphen stay lowercase,
    // the rest of each word is lowercased, 42abc is unchanged, and ǆ takes its titlecase form ǅ.
    EXPECT_EQ(capitalized("hELLO wORLD"), "Hello World");
    EXPECT_EQ(capitalized("don't stop-me\tnow\n\u00E9t\u00E9"), "Don't Stop-me\tNow\n\u00C9t\u00E9");
    EXPECT_EQ(capitalized("  ǆungla 42abc "), "  ǅungla 42abc ");

    // The plain comparison folds case fully, so Straße equals STRASSE; the localized one ignores
    // case but not accents.
    EXPECT_EQ(caseInsensitiveCompare("Straße", "STRASSE"), std::weak_ordering::equivalent);
    EXPECT_EQ(caseInsensitiveCompare("apple", "Banana"), std::weak_ordering::less);
    EXPECT_EQ(caseInsensitiveCompare("b", "A"), std::weak_ordering::greater);

    EXPECT_EQ(localizedCaseInsensitiveCompare("apple", "Banana", "en_US"), std::weak_ordering::less);
    EXPECT_EQ(localizedCaseInsensitiveCompare("USB Mic", "usb mic", "en_US"), std::weak_ordering::equivalent);
    EXPECT_NE(localizedCaseInsensitiveCompare("resume", "résumé", "en_US"), std::weak_ordering::equivalent);
    EXPECT_EQ(localizedCaseInsensitiveCompare("Äpfel", "Zebra", "de_DE"), std::weak_ordering::less);
}

TEST(CharacterProperties, ControlAndUnusualCharacters) {
    struct Case {
        char32_t c;
        bool control, unusual;
    };
    // isControl holds for control and format characters. isUnusualCharacter is false for letters,
    // marks, space separators, tab, hyphen and the ASCII apostrophe. It is true for line breaks,
    // format characters, the line separator, digits, the period, typographic punctuation and
    // emoji.
    const Case cases[] = {
        {U'a', false, false},
        {U'\u00E9', false, false},
        {U'\u0301', false, false},   // a combining mark
        {U' ', false, false},
        {U'\u00A0', false, false},   // no-break space (Zs)
        {U'\t', true, false},        // a control character, but allowed in a term
        {U'\n', true, true},
        {U'\u0085', true, true},
        {U'\u2028', false, true},    // line separator: Zl, not Zs
        {U'\u200B', true, true},     // zero-width space is a format character (Cf)
        {U'\u00AD', true, true},     // soft hyphen (Cf)
        {U'-', false, false},
        {U'\'', false, false},
        {U'\u2019', false, true},    // the typographic apostrophe is punctuation
        {U'7', false, true},
        {U'.', false, true},
        {U'\U0001F600', false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isControl(c.c), c.control) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(isUnusualCharacter(c.c), c.unusual) << std::hex << static_cast<unsigned>(c.c);
    }
}

TEST(Normalization, FoldingDiacritics) {
    // Diacritics are folded through canonical decomposition and removal of non-spacing marks;
    // letters without a decomposition, compatibility forms and spacing marks pass through.
    const std::pair<const char*, const char*> cases[] = {
        {"Caf\u00E9", "Cafe"},
        {"Cafe\u0301", "Cafe"},
        {"\u00C5ngstr\u00F6m", "Angstrom"},
        {"na\u00EFve r\u00E9sum\u00E9", "naive resume"},
        {"\u0130stanbul", "Istanbul"},          // no Turkish rule: the dot above is a mark
        {"\u00F8", "\u00F8"},                   // ø has no decomposition
        {"\uFB01", "\uFB01"},                   // compatibility forms are not folded
        {"\u0915\u093F", "\u0915\u093F"},     // a spacing mark (Mc) stays
        {"R2D2", "R2D2"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(foldingDiacritics(in), out) << in;
}

TEST(Normalization, ComposedDecomposedAndCompatibility) {
    EXPECT_EQ(nfc(kAcute), "\u00E9");
    EXPECT_EQ(nfd("\u00E9"), kAcute);
    EXPECT_EQ(nfc("\u00E9"), "\u00E9");
    EXPECT_EQ(nfkc("\uFB01 \u2460 \uFF21"), "fi 1 A");
    EXPECT_EQ(nfc("\uFB01"), "\uFB01");  // compatibility forms survive NFC
    // NFD splits Å and ö into base plus mark, but each pair remains one grapheme, so the count
    // stays 8.
    EXPECT_EQ(graphemeCount(nfd("\u00C5ngstr\u00F6m")), 8u);
}

TEST(Breaks, WordsWithTheirKind) {
    const std::string text = "Hello, world! It's 42\u00A0km.";
    std::vector<std::string> wordTexts;
    // words() yields only word segments, skipping spaces and punctuation; the apostrophe keeps
    // It's whole and the no-break space splits 42 from km.
    for (auto r : words(text)) wordTexts.emplace_back(r.of(text));
    EXPECT_EQ(wordTexts, (std::vector<std::string>{"Hello", "world", "It's", "42", "km"}));

    const auto segments = wordSegments(text);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front().range.begin, 0u);
    EXPECT_EQ(segments.back().range.end, text.size());
    // Segments tile the whole text: each begins where the previous ends, from 0 to the end.
    for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_EQ(segments[i].range.begin, segments[i - 1].range.end);
    EXPECT_EQ(segments[1], (WordSegment{{5, 6}, false}));  // ","

    // Byte ranges stay right after multi-byte text.
    const std::string mixed = "caf\u00E9 \U0001F600 na\u00EFve";
    // The emoji is no word; naïve begins at byte 11 (3 + 2 + 1 + 4 + 1) and ends at 17.
    const auto w = words(mixed);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].of(mixed), "na\u00EFve");
    EXPECT_TRUE(words("").empty());
}

TEST(Breaks, Sentences) {
    const std::string text = "Hello there. How are you?\nFine! \u00C7a va.";
    std::vector<std::string> parts;
    for (auto r : sentences(text)) parts.emplace_back(r.of(text));
    // Trailing spaces and the newline belong to the sentence they follow.
    EXPECT_EQ(parts, (std::vector<std::string>{"Hello there. ", "How are you?\n", "Fine! ", "\u00C7a va."}));
    EXPECT_TRUE(sentences("").empty());
}

}  // namespace
