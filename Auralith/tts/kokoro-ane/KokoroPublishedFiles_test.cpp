// The vocabularies and voice files of the published single-graph exports, read
// by the voice's one vocabulary and voice-pack types.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testing::VocabularyFormat;

// Binary mode writes the bytes unchanged. The temporary stream is flushed and closed at the end of
// the statement, so the file is complete before it is read back.
void writePublishedFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Each format is written to its own file named by its enum value. All three must give a map of the
// test vocabulary's size and encode the same string to the same ids.
TEST(KokoroPublishedFiles, EachPublishedVocabularyFormatGivesTheSameIds) {
    testsupport::TempDir dir;
    for (auto format : {VocabularyFormat::tokenizerJson, VocabularyFormat::configJson, VocabularyFormat::tokensTxt}) {
        SCOPED_TRACE(static_cast<int>(format));
        const auto file = dir / ("vocab" + std::to_string(static_cast<int>(format)));
        writePublishedFile(file, testing::kokoroVocabularyFile(format));
        auto vocab = KokoroAneVocab::fromPublishedFile(file);
        ASSERT_TRUE(vocab) << vocab.error().description;
        EXPECT_EQ(vocab->map().size(), testing::kokoroTestVocabulary().size());
        // The space and the quote are symbols too; "x" is not in the alphabet and is dropped.
        auto ids = vocab->encode("hˈɛ\"x ʤ.");
        ASSERT_TRUE(ids);
        // Expected ids are the pad 0, each listed symbol's id looked up in the test vocabulary in
        // order, then the pad 0 again.
        std::vector<std::int32_t> expected{0};
        for (const char* s : {"h", "ˈ", "ɛ", "\"", " ", "ʤ", "."})
            for (const auto& [symbol, id] : testing::kokoroTestVocabulary())
                if (symbol == s) expected.push_back(id);
        expected.push_back(0);
        EXPECT_EQ(*ids, expected);
    }
}

// Every malformed content must fail as vocabParseFailed, while a path with no file fails as
// vocabMissing. "-0" is refused even though its value is zero, because a line's id must be digits
// only. 2147483648 is one past the largest int32.
TEST(KokoroPublishedFiles, AVocabularyWithNoEntriesOrNoFileFails) {
    testsupport::TempDir dir;
    const struct {
        const char* name;
        const char* content;
    } cases[] = {{"an empty object", "{}"}, {"vocab not an object", R"({"vocab": [1, 2]})"},
                 {"lines without ids", "a\nb c\n"}, {"broken json", "{\"vocab\": "},
                 // A negative id names no row of the graph's table: the file is refused.
                 {"a tokenizer's negative id", R"({"model": {"vocab": {"a": 1, "\u0251": -5}}})"},
                 {"a configuration's negative id", R"({"vocab": {"\u0251": -1}})"},
                 {"a line's negative id", "a 1\n\u0251 -5\n"},
                 {"a line's signed id", "a 1\n\u0251 -0\n"},
                 {"a line's id with a plus", "a +1\n"},
                 {"a line's id beyond an int", "a 1\n\u0251 2147483648\n"}};
    // The same file "v" is overwritten for each case.
    for (const auto& c : cases) {
        writePublishedFile(dir / "v", c.content);
        auto vocab = KokoroAneVocab::fromPublishedFile(dir / "v");
        ASSERT_FALSE(vocab) << c.name;
        EXPECT_TRUE(isKokoroAneError(vocab.error(), KokoroAneError::Case::vocabParseFailed)) << c.name;
    }
    EXPECT_TRUE(isKokoroAneError(KokoroAneVocab::fromPublishedFile(dir / "none").error(),
                                 KokoroAneError::Case::vocabMissing));
}

TEST(KokoroPublishedFiles, VoiceFilesGiveTheirSpeakersOrSayWhyNot) {
    testsupport::TempDir dir;
    // One pack is 510 rows × 256 floats × 4 bytes = 522,240 bytes.
    const std::string pack = testing::kokoroRowPackBytes(1);
    ASSERT_EQ(pack.size(), 522'240u);
    writePublishedFile(dir / "af_heart.bin", pack);
    writePublishedFile(dir / "voices.bin", testing::kokoroRowPackBytes(3, 10.0f));
    // short.bin lacks 1024 bytes, one row of 256 floats; ragged.bin is a pack plus 2 bytes, so
    // neither is a whole number of packs.
    writePublishedFile(dir / "short.bin", pack.substr(0, pack.size() - 1024));
    writePublishedFile(dir / "ragged.bin", pack + "xy");

    // One pack is one speaker; a multi-speaker file has as many as it holds whole packs.
    EXPECT_EQ(KokoroAneVoicePack::speakerCount(dir / "af_heart.bin").value(), 1);
    EXPECT_EQ(KokoroAneVoicePack::speakerCount(dir / "voices.bin").value(), 3);
    // Index 2 is the third and last speaker of voices.bin; index 3 is refused below.
    auto second = KokoroAneVoicePack::fromSpeakerFile(dir / "voices.bin", 2);
    ASSERT_TRUE(second) << second.error().description;
    // Speaker 2's row 5 (7 padded ids: 5 phonemes) is 20 + 6/1024 throughout.
    EXPECT_EQ(second->publishedStyle(7), std::vector<float>(256, 20.0f + 6.0f / 1024.0f));

    // Each read runs when this array is initialized, after all files above exist.
    const struct {
        const char* name;
        platform::Result<KokoroAneVoicePack> read;
        KokoroAneError::Case expected;
    } failures[] = {
        {"a pack cut short", KokoroAneVoicePack::fromContentsOf(dir / "short.bin"), KokoroAneError::Case::invalidVoicePack},
        {"a voices file of no whole packs", KokoroAneVoicePack::fromSpeakerFile(dir / "ragged.bin", 0),
         KokoroAneError::Case::invalidVoicePack},
        {"a speaker past the last", KokoroAneVoicePack::fromSpeakerFile(dir / "voices.bin", 3),
         KokoroAneError::Case::invalidVoicePack},
        {"no file", KokoroAneVoicePack::fromSpeakerFile(dir / "absent.bin", 0), KokoroAneError::Case::voicePackMissing},
    };
    for (const auto& f : failures) {
        ASSERT_FALSE(f.read) << f.name;
        EXPECT_TRUE(isKokoroAneError(f.read.error(), f.expected)) << f.name << ": " << f.read.error().description;
    }
}

// The test pack's row r starts with (r + 1)/1024. Ids map to T − 2 clamped to 0…509: 2→0, 3→1,
// 12→10, 511→509, and 512 gives 510, clamped to 509.
TEST(KokoroPublishedFiles, ThePublishedRowIsTheIdCountWithoutPadsClamped) {
    testsupport::TempDir dir;
    writePublishedFile(dir / "p.bin", testing::kokoroRowPackBytes(1));
    auto pack = KokoroAneVoicePack::fromContentsOf(dir / "p.bin");
    ASSERT_TRUE(pack);
    // Padded id counts -> rows: [0, 0] is row 0; 512 ids (510 phonemes) row 509; beyond stays 509.
    for (auto [ids, row] : {std::pair{2, 0}, {3, 1}, {12, 10}, {511, 509}, {512, 509}, {900, 509}})
        EXPECT_EQ(pack->publishedStyle(ids).front(), static_cast<float>(row + 1) / 1024.0f) << ids;
}

}  // namespace
}  // namespace auralith
