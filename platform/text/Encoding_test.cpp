/*
 * Tests of the encoding functions, each built as a table of inputs and expected results checked in
 * a loop. They cover label lookup, ICU decoding with invalid bytes and inputs longer than one
 * conversion piece, the charset parameter of a Content-Type value, and the meta prescan. They also
 * check the order in which decodeHtmlDocument trusts a byte order mark, the header, a meta tag or
 * the default. Each table check streams the case's label or text into the failure message, so one
 * run names every row that differs.
 */
#include "platform/text/Encoding.h"

#include <gtest/gtest.h>

namespace {

using platform::asBytes;
using platform::text::decodeHtmlDocument;
using platform::text::EncodingSource;

// "It’s €3.50 — “cheap”" as a windows-1252 page writes it.
const std::string kCp1252 = "It\x92s \x80" "3.50 \x97 \x93" "cheap\x94";
// It must stay in step with kCp1252: one escape for each of its five bytes above 0x7F. Those bytes
// are split from the next literal ("\x80" "3.50", "\x93" "cheap") because 3 and c are hex digits
// that the escape would otherwise swallow.
const std::string kCp1252AsUtf8 = "It\u2019s \u20ac3.50 \u2014 \u201ccheap\u201d";

TEST(Encoding, LabelsAreReadAsBrowsersReadThem) {
    // Padded and upper-case labels check trimming and case folding. Expected names are compared
    // exactly, so their spelling ("UTF-16LE", "KOI8-R") matters. The last two rows require nullopt
    // for an unknown or empty label, not a guess.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        // Pages labelled ASCII or Latin-1 are written in windows-1252.
        {"iso-8859-1", "windows-1252"},
        {" LATIN1\t", "windows-1252"},
        {"US-ASCII", "windows-1252"},
        {"windows-1252", "windows-1252"},
        {"iso-8859-9", "windows-1254"},
        {"tis-620", "windows-874"},
        {"gb2312", "gb18030"},
        {"utf-16", "UTF-16LE"},
        {"utf8", "UTF-8"},
        {"Shift_JIS", "Shift_JIS"},
        {"koi8-r", "KOI8-R"},
        {"no-such-charset", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [label, encoding] : cases) EXPECT_EQ(platform::text::encodingForLabel(label), encoding) << label;
}

// An empty input gives an empty string, not nullopt; nullopt is kept for an encoding with no
// converter.
TEST(Encoding, DecodesThroughIcuAndMarksWhatIsNotValid) {
    EXPECT_EQ(platform::text::decodeToUtf8(asBytes(kCp1252), "windows-1252"), kCp1252AsUtf8);
    EXPECT_EQ(platform::text::decodeToUtf8(asBytes("\x82\xa0\x82\xa2"), "Shift_JIS"), "\u3042\u3044");
    // The literal is split because b is a hex digit: "\xffb" would be one escape, not 0xFF
    // followed by b.
    EXPECT_EQ(platform::text::decodeToUtf8(asBytes("a\xff" "b"), "UTF-8"), "a\uFFFD" "b");
    EXPECT_EQ(platform::text::decodeToUtf8(asBytes(""), "windows-1252"), "");
    EXPECT_EQ(platform::text::decodeToUtf8(asBytes("abc"), "no-such-charset"), std::nullopt);
    // Longer than one piece of the conversion, with a character across the cut.
    const std::string long1252 = std::string(20000, 'a') + kCp1252;
    // The 20000 ASCII bytes come first, so the windows-1252 bytes must decode as they do in the
    // short case even when they fall after a cut.
    EXPECT_EQ(platform::text::decodeToUtf8(asBytes(long1252), "windows-1252"), std::string(20000, 'a') + kCp1252AsUtf8);
    // The four-byte character occupies offsets 16383 to 16386. The result must equal the input,
    // with no U+FFFD where a piece ends inside the character.
    const std::string longUtf8 = std::string(16383, 'a') + "\U0001F600";
    EXPECT_EQ(platform::text::decodeToUtf8(asBytes(longUtf8), "UTF-8"), longUtf8);
}

TEST(Encoding, CharsetParameterOfAContentType) {
    EXPECT_EQ(platform::text::charsetParameter("text/html; charset=windows-1252"), "windows-1252");
    // Matching of the parameter name ignores case, the quotes are removed, and the blanks and
    // parameters after the closing quote are not part of the value.
    EXPECT_EQ(platform::text::charsetParameter("text/html;CHARSET=\"ISO-8859-1\" ; q=1"), "ISO-8859-1");
    EXPECT_EQ(platform::text::charsetParameter("text/html; format=flowed"), std::nullopt);
    EXPECT_EQ(platform::text::charsetParameter("text/html"), std::nullopt);
    // An empty value counts as no charset.
    EXPECT_EQ(platform::text::charsetParameter("text/html; charset="), std::nullopt);
}

TEST(Encoding, TheMetaPrescanFindsWhatBrowsersFind) {
    // Expected encodings are already mapped as encodingForLabel maps them, so the latin1 and
    // iso-8859-1 rows expect windows-1252.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"(<meta charset="windows-1252">)", "windows-1252"},
        {"<html><head><META CHARSET=iso-8859-1>", "windows-1252"},
        {R"(<meta http-equiv="Content-Type" content="text/html; charset=ISO-8859-1">)", "windows-1252"},
        {R"(<meta content='text/html; charset="koi8-r"' http-equiv=content-type>)", "KOI8-R"},
        // A content charset counts only with its http-equiv.
        {R"(<meta content="text/html; charset=iso-8859-1">)", std::nullopt},
        // The first charset attribute counts; an unknown label is passed over for the next <meta>.
        {R"(<meta charset="bogus" charset="utf-8"><meta charset="latin1">)", "windows-1252"},
        // UTF-16 named inside the document cannot be right: it is read as UTF-8.
        {R"(<meta charset="utf-16le">)", "UTF-8"},
        // Comments, other tags' attributes and text are not meta elements.
        {R"(<!-- <meta charset="koi8-r"> --><meta charset="latin1">)", "windows-1252"},
        {R"(<div title='<meta charset="koi8-r">'><meta charset=latin1>)", "windows-1252"},
        {R"(<metadata charset="latin1">)", std::nullopt},
        {"<p>charset=latin1</p>", std::nullopt},
        {R"(<meta charset="latin1)", std::nullopt},  // cut off
        {std::string(1100, ' ') + R"(<meta charset="latin1">)", std::nullopt},  // past the first 1024 bytes
    };
    for (const auto& [page, encoding] : cases)
        EXPECT_EQ(platform::text::prescanForMetaEncoding(asBytes(page)), encoding) << page;
}

TEST(Encoding, ADocumentIsDecodedByItsMarkHeaderMetaOrTheDefault) {
    // The page declares windows-1252 and then holds windows-1252 bytes, so only a decoder that
    // obeyed the meta tag yields metaText.
    const std::string metaPage = "<meta charset=\"windows-1252\"><p>" + kCp1252 + "</p>";
    const std::string metaText = "<meta charset=\"windows-1252\"><p>" + kCp1252AsUtf8 + "</p>";
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> contentType;
        std::string text, encoding;
        EncodingSource source;
    };
    // Each row's bytes only decode to its text by the expected rule. In the koi8-r row, \xe9
    // becomes é only under the header's latin1. In the mark row, UTF-8 é survives although header
    // and meta say latin1. The UTF-16 bytes get an explicit length of 8 so the embedded NULs are
    // kept, and the expected text drops the mark.
    const Case cases[] = {
        {"the meta tag", metaPage, "text/html", metaText, "windows-1252", EncodingSource::meta},
        {"the header", "<p>" + kCp1252 + "</p>", "text/html; charset=iso-8859-1", "<p>" + kCp1252AsUtf8 + "</p>",
         "windows-1252", EncodingSource::header},
        {"the header before the meta tag", "<meta charset=\"koi8-r\"><p>caf\xe9</p>", "text/html; charset=latin1",
         "<meta charset=\"koi8-r\"><p>caf\u00e9</p>", "windows-1252", EncodingSource::header},
        {"an unknown header label gives way to the meta tag", metaPage, "text/html; charset=x-nothing", metaText,
         "windows-1252", EncodingSource::meta},
        {"a byte order mark before everything", "\xef\xbb\xbf<meta charset=\"latin1\"><p>\u00e9</p>",
         "text/html; charset=latin1", "<meta charset=\"latin1\"><p>\u00e9</p>", "UTF-8",
         EncodingSource::byteOrderMark},
        {"UTF-16 by its mark", std::string("\xff\xfe<\0p\0>\0", 8), std::nullopt, "<p>", "UTF-16LE",
         EncodingSource::byteOrderMark},
        {"undeclared UTF-8", "<p>caf\u00e9 \u2019</p>", std::nullopt, "<p>caf\u00e9 \u2019</p>", "UTF-8",
         EncodingSource::defaulted},
        {"undeclared and not UTF-8", "<p>" + kCp1252 + "</p>", "text/html", "<p>" + kCp1252AsUtf8 + "</p>",
         "windows-1252", EncodingSource::defaulted},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeHtmlDocument(asBytes(c.bytes), c.contentType);
        EXPECT_EQ(decoded.text, c.text) << c.what;
        EXPECT_EQ(decoded.encoding, c.encoding) << c.what;
        EXPECT_EQ(decoded.source, c.source) << c.what;
    }
}

}  // namespace
