/*
 * Tests the catalogue parser on a fixture with a comment, a blank line, tab and space separators,
 * trailing spaces and a repeated line, then CRLF input, malformed lines, tone-digit conversion and
 * loading from a file.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPolyphoneCatalog.h"

#include <gtest/gtest.h>

#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

constexpr std::string_view fixture =
    "# g2pW readings\n"
    "了 ㄌㄜ˙\n"
    "了\tㄌㄧㄠˇ\n"
    "\n"
    "中 ㄓㄨㄥ\n"
    "中 \tㄓㄨㄥˋ  \n"
    "重 ㄓㄨㄥˋ\n"
    "重 ㄔㄨㄥˊ\n"
    "重 ㄓㄨㄥˋ\n";

// Dereferences each label, so every index passed must be in range.
std::vector<std::string> labelsAt(const MandarinPolyphoneCatalog& c, const std::vector<std::int64_t>& indices) {
    std::vector<std::string> out;
    for (auto i : indices) out.push_back(*c.label(i));
    return out;
}

TEST(MandarinPolyphoneCatalog, ParsesCharactersLabelsAndCandidates) {
    auto catalog = MandarinPolyphoneCatalog::fromText(fixture);
    ASSERT_TRUE(catalog) << catalog.error().description();
    // Characters keep the order of their first line, and charIndex follows it.
    EXPECT_EQ(catalog->chars(), (std::vector<std::string>{"了", "中", "重"}));
    EXPECT_EQ(catalog->charIndex().at("重"), 2);
    // Sorted by code point, not in file order: ㄌ U+310C < ㄓ U+3113 < ㄔ U+3114.
    EXPECT_EQ(catalog->labels(), (std::vector<std::string>{"ㄌㄜ˙", "ㄌㄧㄠˇ", "ㄓㄨㄥ", "ㄓㄨㄥˋ", "ㄔㄨㄥˊ"}));
    EXPECT_EQ(labelsAt(*catalog, *catalog->candidates("了")), (std::vector<std::string>{"ㄌㄜ˙", "ㄌㄧㄠˇ"}));
    // A tab and a space together still give the trimmed label; a shared reading is one label.
    EXPECT_EQ(labelsAt(*catalog, *catalog->candidates("中")), (std::vector<std::string>{"ㄓㄨㄥ", "ㄓㄨㄥˋ"}));
    // The repeated line counts once, at its first place.
    EXPECT_EQ(*catalog->candidates("重"), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(catalog->candidates("好"), nullptr);
    EXPECT_FALSE(catalog->label(-1));
    EXPECT_FALSE(catalog->label(5));
    // Label 4 is ㄔㄨㄥˊ, whose final mark becomes 2.
    EXPECT_EQ(catalog->bopomofo(4), "ㄔㄨㄥ2");
    EXPECT_FALSE(catalog->bopomofo(5));

    std::string crlf;
    // Every \n becomes \r\n; the result must match the LF parse in all three tables.
    for (char c : fixture) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto fromCrlf = MandarinPolyphoneCatalog::fromText(crlf);
    ASSERT_TRUE(fromCrlf);
    EXPECT_EQ(fromCrlf->labels(), catalog->labels());
    EXPECT_EQ(fromCrlf->candidatesByChar(), catalog->candidatesByChar());
    EXPECT_EQ(fromCrlf->chars(), catalog->chars());
}

TEST(MandarinPolyphoneCatalog, MalformedLines) {
    // In the third row the tab and space are trimmed off, leaving no separator; in the fourth
    // U+3000 is not a separator, so column 1 is two clusters and parsing stops at the first line.
    const std::pair<const char*, const char*> rows[] = {
        {"了 ㄌㄜ˙\n了\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '了'"},
        {"了了 ㄌㄜ˙\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '了了'"},
        {"了\t \n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '了'"},
        {"了\u3000\t\u3000x\n\u4E86\u00A0\t\n",
         "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '了\u3000'"},
    };
    for (const auto& [text, message] : rows) {
        auto catalog = MandarinPolyphoneCatalog::fromText(text);
        ASSERT_FALSE(catalog) << text;
        EXPECT_EQ(toError(catalog.error()).description, message);
    }
    // Comments and blank lines alone give an empty catalogue, not an error.
    auto empty = MandarinPolyphoneCatalog::fromText("# nothing\n\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->labels().empty());
}

TEST(MandarinPolyphoneCatalog, ToneDigits) {
    // A mark at the front is not a tone, and the empty label stays empty.
    const std::pair<const char*, const char*> rows[] = {
        {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"}, {"ㄇㄚ˙", "ㄇㄚ5"}, {"ㄔㄨㄥˊ", "ㄔㄨㄥ2"},
        {"ㄌㄧㄠˇ", "ㄌㄧㄠ3"}, {"˙ㄇㄚ", "˙ㄇㄚ1"},   {"", ""},
    };
    for (const auto& [label, out] : rows) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitBopomofo(label), out) << label;
}

TEST(MandarinPolyphoneCatalog, LoadsAFile) {
    testsupport::TempDir dir;
    ASSERT_TRUE(platform::writeFileAtomically(dir / "POLYPHONIC_CHARS.txt", fixture));
    auto catalog = MandarinPolyphoneCatalog::fromFile(dir / "POLYPHONIC_CHARS.txt");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->labels().size(), 5u);
    auto missing = MandarinPolyphoneCatalog::fromFile(dir / "none.txt");
    ASSERT_FALSE(missing);
    // The read error passes through unchanged with its file-error domain and code.
    EXPECT_TRUE(missing.error().is(platform::kFileErrorDomain, int(platform::FileErrorCode::notFound)));
}

}  // namespace
}  // namespace auralith
