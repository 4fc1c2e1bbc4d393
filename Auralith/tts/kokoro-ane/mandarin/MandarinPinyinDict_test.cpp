/*
 * Exercises the dictionary parsers, the compact phrase table and file loading against fixtures
 * built in memory. The encoders write the layouts the parsers read: a single is a 4-byte
 * little-endian code point and a phrase a 2-byte little-endian key length plus key bytes, and both
 * then carry one count byte and, per reading, a length byte and its bytes. The tests cover
 * duplicates, index growth, copies and moves, truncation messages, the grapheme count of the
 * longest key and how load passes failures on.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyinDict.h"

#include <array>
#include <gtest/gtest.h>

#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

using platform::Bytes;
using Map = std::unordered_map<std::string, std::vector<std::string>>;

// Small encoders for fixture files in the two record layouts.
void appendReadings(Bytes& out, const std::vector<std::string>& readings) {
    // Count and lengths are single bytes, so fixtures must stay under 256 readings and 256-byte
    // readings; the cast keeps only the low byte.
    out.push_back(static_cast<std::uint8_t>(readings.size()));
    for (const auto& r : readings) {
        out.push_back(static_cast<std::uint8_t>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
}
void appendSingle(Bytes& out, std::uint32_t cp, const std::vector<std::string>& readings) {
    // Low byte first: 0x4E2D is written 2D 4E 00 00, the bytes the truncation rows below begin
    // with.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(cp >> (8 * i)));
    appendReadings(out, readings);
}
void appendPhrase(Bytes& out, const std::string& key, const std::vector<std::string>& readings) {
    // The key length is 16 bits, low byte first: "中国" is six UTF-8 bytes and is written 06 00.
    out.push_back(static_cast<std::uint8_t>(key.size()));
    out.push_back(static_cast<std::uint8_t>(key.size() >> 8));
    out.insert(out.end(), key.begin(), key.end());
    appendReadings(out, readings);
}

// Code point 0x4E2D appears twice, so three characters remain and the later record replaces the
// earlier readings whole, an empty reading string included; a record with zero readings still
// stores its character with an empty list.
TEST(MandarinPinyinDict, ParsesRecordsAndLaterDuplicatesWin) {
    Bytes singles;
    appendSingle(singles, 0x4E86, {"le", "liǎo"});
    appendSingle(singles, 0x4E2D, {"zhōng"});
    appendSingle(singles, 0x4E2D, {"zhòng", ""});
    appendSingle(singles, 0x597D, {});
    auto s = MandarinPinyinDict::parseSingles(singles);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 3u);
    EXPECT_EQ(s->at(0x4E86), (std::vector<std::string>{"le", "liǎo"}));
    EXPECT_EQ(s->at(0x4E2D), (std::vector<std::string>{"zhòng", ""}));
    EXPECT_TRUE(s->at(0x597D).empty());

    Bytes phrases;
    appendPhrase(phrases, "中国", {"zhōng", "guó"});
    // An empty key is a real key, and a prefix of a key ("中" of "中国") is not found.
    appendPhrase(phrases, "", {"a"});
    appendPhrase(phrases, "中国", {"zhòng", "guó"});
    auto p = MandarinPinyinDict::parsePhrases(phrases);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 2u);
    EXPECT_EQ(p->readings("中国"), (std::vector<std::string>{"zhòng", "guó"}));
    EXPECT_FALSE(p->readings("中"));
    EXPECT_EQ(p->readings(""), (std::vector<std::string>{"a"}));
}

TEST(MandarinPinyinDict, ManyPhrasesStayFindable) {
    Bytes phrases;
    // Seven first readings "a0" to "a6" recur across 3000 keys; the second pass rewrites every
    // third key with one reading, so its reading count drops from two to one while the key count
    // stays 3000.
    for (int i = 0; i < 3000; ++i) appendPhrase(phrases, "k" + std::to_string(i), {"a" + std::to_string(i % 7), "b"});
    for (int i = 0; i < 3000; i += 3) appendPhrase(phrases, "k" + std::to_string(i), {"z"});
    auto p = MandarinPinyinDict::parsePhrases(phrases);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        const auto expected = i % 3 == 0 ? std::vector<std::string>{"z"}
                                         : std::vector<std::string>{"a" + std::to_string(i % 7), "b"};
        ASSERT_EQ(p->readings("k" + std::to_string(i)), expected) << i;
    }
    EXPECT_FALSE(p->contains("k3000"));
}

// A table filled one key at a time grows its index many times over; every key
// stays findable after each growth.
TEST(MandarinPinyinDict, TableGrownKeyByKeyFindsEveryKey) {
    // A default table has no reserve, so the index must grow as inserts arrive.
    MandarinPhraseTable table;
    for (int i = 0; i < 5000; ++i) {
        table.insert("w" + std::to_string(i), {std::to_string(i % 11)});
        // At i = 0, 997, 1994, 2991 and 3988 every key inserted so far is looked up again,
        // catching a key lost by a growth in between.
        if (i % 997 == 0) {
            for (int j = 0; j <= i; ++j) ASSERT_TRUE(table.contains("w" + std::to_string(j))) << i << " " << j;
        }
    }
    EXPECT_EQ(table.size(), 5000u);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(table.readings("w" + std::to_string(i)), (std::vector<std::string>{std::to_string(i % 11)})) << i;
    for (int i = 5000; i < 6000; ++i) EXPECT_FALSE(table.contains("w" + std::to_string(i))) << i;
}

// Readings that differ only past their eighth byte, or only in length, stay
// apart however often they recur; a copy of a table answers alike.
TEST(MandarinPinyinDict, ReadingsOfEveryLengthStayApart) {
    // "a" followed by NUL is built with length 2 so the NUL is kept; it differs from "a" only in
    // length, and "123456789" and "123456780" differ only in the ninth byte.
    const std::vector<std::string> readings = {"", "a", std::string("a\0", 2), "zhuàng", "12345678", "123456789",
                                               "123456780"};
    Bytes phrases;
    // Each reading appears twice per round, as a first and as a second reading, so interning must
    // map every recurrence back to the same syllable.
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < readings.size(); ++i)
            appendPhrase(phrases, "p" + std::to_string(round) + "-" + std::to_string(i),
                         {readings[i], readings[(i + 1) % readings.size()]});
    auto p = MandarinPinyinDict::parsePhrases(phrases);
    ASSERT_TRUE(p);
    // The moved-from table is asserted empty and then assigned back, so the restored table and the
    // copy are both checked against the same readings.
    const MandarinPhraseTable copy = *p;
    MandarinPhraseTable moved = std::move(*p);
    EXPECT_TRUE(p->empty()) << "a table moved from is empty";
    *p = std::move(moved);
    for (const MandarinPhraseTable* table : std::array<const MandarinPhraseTable*, 2>{&*p, &copy})
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < readings.size(); ++i)
                EXPECT_EQ(table->readings("p" + std::to_string(round) + "-" + std::to_string(i)),
                          (std::vector<std::string>{readings[i], readings[(i + 1) % readings.size()]}))
                    << round << " " << i;
}

// Each row cuts a record short, or makes it invalid UTF-8, at one place and names the payload the
// parser must report; invalid UTF-8 is reported as truncation too.
TEST(MandarinPinyinDict, TruncationTable) {
    struct Row {
        bool phrases;
        Bytes data;
        const char* message;
    };
    Bytes good;
    appendPhrase(good, "中国", {"zhōng", "guó"});
    // The tail follows one whole record, so the failure must come from the second record.
    auto withTail = [&](Bytes tail) {
        Bytes b = good;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Row rows[] = {
        {false, {0x2D, 0x4E, 0x00, 0x00}, "singles"},
        {false, {0x2D, 0x4E, 0x00, 0x00, 0x01}, "singles pinyin"},
        {false, {0x2D, 0x4E, 0x00, 0x00, 0x01, 0x03, 'a'}, "singles pinyin payload"},
        {false, {0x2D, 0x4E, 0x00, 0x00, 0x01, 0x02, 0xC3, 0x28}, "singles pinyin utf8"},
        {true, withTail({0x00, 0x00}), "phrases"},
        {true, withTail({0x05, 0x00}), "phrases"},
        {true, {0x01, 0x00, 'a'}, "phrases payload"},
        {true, {0x02, 0x00, 0xC3, 0x28, 0x00}, "phrases utf8"},
        {true, {0x01, 0x00, 'a', 0x01}, "phrases pinyin"},
        {true, {0x01, 0x00, 'a', 0x01, 0x02, 'b'}, "phrases pinyin payload"},
        {true, {0x01, 0x00, 'a', 0x01, 0x01, 0xFF}, "phrases pinyin utf8"},
    };
    for (const auto& row : rows) {
        const auto error = row.phrases ? MandarinPinyinDict::parsePhrases(row.data).error()
                                       : MandarinPinyinDict::parseSingles(row.data).error();
        EXPECT_EQ(error.payload, row.message);
        // toError puts the payload into the fixed text "Mandarin G2P dict <payload> is truncated".
        EXPECT_EQ(toError(error).description, "Mandarin G2P dict " + std::string(row.message) + " is truncated");
    }
    // K = 0 with its count byte is a whole record.
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases(Bytes{0x00, 0x00, 0x00}));
}

TEST(MandarinPinyinDict, MaxPhraseCharCountCountsGraphemeClusters) {
    EXPECT_EQ(MandarinPinyinDict(MandarinPhraseTable(), {}).maxPhraseCharCount(), 1u);
    // Counting is by grapheme cluster: "一心一意" is 12 UTF-8 bytes but four characters.
    EXPECT_EQ(MandarinPinyinDict(MandarinPhraseTable(Map{{"一心一意", {}}, {"中国", {}}}), {}).maxPhraseCharCount(), 4u);
    // Two letters each with a combining mark: two characters, four scalars.
    EXPECT_EQ(MandarinPinyinDict(MandarinPhraseTable(Map{{"a\u0301e\u0301", {}}}), {}).maxPhraseCharCount(), 2u);
}

// Load parses the singles file before the phrases file and returns the first failure as it came.
TEST(MandarinPinyinDict, LoadsFilesAndPassesFailuresOn) {
    testsupport::TempDir dir;
    ASSERT_TRUE(platform::writeFileAtomically(dir / "s.bin", std::string_view{}));
    ASSERT_TRUE(platform::writeFileAtomically(dir / "p.bin", std::string_view{}));
    auto empty = MandarinPinyinDict::load(dir / "s.bin", dir / "p.bin");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->singles().empty());
    EXPECT_TRUE(empty->phrases().empty());
    EXPECT_EQ(empty->maxPhraseCharCount(), 1u);

    Bytes phrases;
    appendPhrase(phrases, "一心一意", {"yī", "xīn", "yī", "yì"});
    ASSERT_TRUE(platform::writeFileAtomically(dir / "p.bin", phrases));
    auto loaded = MandarinPinyinDict::load(dir / "s.bin", dir / "p.bin");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->maxPhraseCharCount(), 4u);

    auto missing = MandarinPinyinDict::load(dir / "none.bin", dir / "p.bin");
    ASSERT_FALSE(missing);
    // The read error of the missing singles file keeps its file-error domain and code.
    EXPECT_TRUE(missing.error().is(platform::kFileErrorDomain, int(platform::FileErrorCode::notFound)));

    ASSERT_TRUE(platform::writeFileAtomically(dir / "s.bin", Bytes{0x01}));
    // The phrases path does not exist, yet the error is the singles truncation: the one byte 0x01
    // is shorter than a 4-byte code point, and that failure ends the load first.
    auto bad = MandarinPinyinDict::load(dir / "s.bin", dir / "none.bin");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description, "Mandarin G2P dict singles is truncated");
}

}  // namespace
}  // namespace auralith
