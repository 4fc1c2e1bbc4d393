/*
 * Checks the Kokoro Neural-Engine definitions and helpers. It covers the exact raw values and
 * names of variants and stages, the text each error case renders and keeps when wrapped as a
 * platform error, the stage timings and result duration, and the conversions between number lists
 * and model arrays. It also covers the vocabulary and voice-pack loaders of KokoroAneVocab. The
 * vocabulary and pack tests share a fixture that writes its files into a temporary directory, so
 * every file a test opens is one the test built itself.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Auralith/foundation/ModelNames.h"

#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"
#include "platform/accel/Half.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using platform::ml::DataType;
using platform::ml::MultiArray;
using Case = KokoroAneError::Case;

// Raw values match case-sensitively, so "English" and "postalbert" are rejected rather than
// folded, and the empty string names no stage.
TEST(KokoroAneDefinitionsTest, VariantsAndStagesConvertOnlyFromExactRawValues) {
    EXPECT_EQ(kokoroAneVariantFromRawValue("english"), KokoroAneVariant::english);
    EXPECT_EQ(kokoroAneVariantFromRawValue("mandarin"), KokoroAneVariant::mandarin);
    EXPECT_FALSE(kokoroAneVariantFromRawValue("English"));
    EXPECT_EQ(defaultVoice(KokoroAneVariant::english), "af_heart");
    EXPECT_EQ(defaultVoice(KokoroAneVariant::mandarin), "zf_001");
    // The Mandarin variant keeps its files in a subfolder of the shared repository's cache folder.
    EXPECT_EQ(Repo(repo(KokoroAneVariant::mandarin)).folderName(), "kokoro-82m-coreml/ANE-zh");
    // Mandarin packs sit under a "voices" folder of the cache while English packs sit at its root,
    // so the voice name alone does not fix the path.
    EXPECT_EQ(voicePackFile(KokoroAneVariant::mandarin, "zf_001"), "voices/zf_001.bin");
    EXPECT_EQ(voicePackFile(KokoroAneVariant::english, "af_bella"), "af_bella.bin");

    EXPECT_EQ(kokoroAneStageFromRawValue("postAlbert"), KokoroAneStage::postAlbert);
    EXPECT_FALSE(kokoroAneStageFromRawValue("postalbert"));
    EXPECT_FALSE(kokoroAneStageFromRawValue(""));
    EXPECT_EQ(modelFileName(KokoroAneStage::tail), "KokoroTail.mlmodelc");
    // The stage files are exactly the catalogue's seven bundle names.
    ModelNameSet files;
    // Collecting into a set makes the comparison ignore order, and a duplicate file name among the
    // seven stages would shrink the set and fail the match.
    for (const auto s : allKokoroAneStages) files.emplace(modelFileName(s));
    EXPECT_EQ(files, ModelNames::KokoroAne::requiredCoreMLModels());
}

TEST(KokoroAneDefinitionsTest, ErrorTexts) {
    struct Row {
        KokoroAneError error;
        const char* text;
    };
    // Each row pairs an error with the exact description a user sees; predictionFailed is checked
    // apart below because part of its text comes from the underlying error.
    const Row rows[] = {
        {KokoroAneError::modelNotLoaded("vocab.json"), "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("x"), "KokoroAne download failed: x"},
        {KokoroAneError::vocabMissing("/tmp/x/vocab.json"), "KokoroAne vocab.json not found at /tmp/x/vocab.json."},
        {KokoroAneError::vocabParseFailed("/tmp/v.json", "m"), "KokoroAne vocab.json at /tmp/v.json is malformed: m"},
        {KokoroAneError::voicePackMissing("/a/b.bin"), "KokoroAne voice pack not found at /a/b.bin."},
        {KokoroAneError::invalidVoicePack("m"), "KokoroAne voice pack is invalid: m"},
        {KokoroAneError::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("m"), "KokoroAne input processing failed: m"},
        {KokoroAneError::acousticFramesExceedCap(2150, 2000),
         "KokoroAne PostAlbert produced T_a=2150 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::unexpectedOutputShape("postAlbert", "MLMultiArray for 't_en'", "nil"),
         "KokoroAne stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 't_en', got nil)."},
        {KokoroAneError::audioConversionFailed("m"), "KokoroAne audio conversion failed: m"},
    };
    // Each error must render the same text directly and after toError, and isKokoroAneError must
    // recognise its own case on the converted error.
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.description(), r.text);
        const auto e = toError(r.error);
        EXPECT_TRUE(isKokoroAneError(e, r.error.kind));
        EXPECT_EQ(e.description, r.text);
    }
    // The runtime's message is folded into the text, and the cause itself is kept as the
    // underlying error, compared whole for equality.
    const auto cause = platform::Error::make("ml", 0, "generic", "engine broke");
    const auto e = toError(KokoroAneError::predictionFailed("vocoder", cause));
    EXPECT_EQ(e.description, "KokoroAne stage 'vocoder' failed: engine broke");
    ASSERT_TRUE(e.underlying);
    EXPECT_EQ(*e.underlying, cause);
}

TEST(KokoroAneDefinitionsTest, TimingsAndResult) {
    EXPECT_EQ(KokoroAneStageTimings{}.total(), 0.0);
    // The seven stage values 1 through 7 sum to 28.
    EXPECT_EQ((KokoroAneStageTimings{1, 2, 3, 4, 5, 6, 7}).total(), 28.0);
    KokoroAneSynthesisResult r;
    // 48000 samples at the default 24000 Hz rate last 2.0 seconds.
    r.samples.resize(48000);
    EXPECT_EQ(r.durationSeconds(), 2.0);
}

TEST(KokoroAneConversionsTest, HalfBuildRoundsToNearestAndReadsBack) {
    std::vector<float> values(128);
    // Values start at 1.1 and step by 0.001, which is finer than half precision's step, so several
    // inputs share one stored value.
    for (int i = 0; i < 128; ++i) values[static_cast<std::size_t>(i)] = 1.1f + 0.001f * static_cast<float>(i);
    auto half = makeFloat16Array({1, 128}, values);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->dataType(), DataType::float16);
    EXPECT_EQ(half->shape(), (platform::ml::Shape{1, 128}));
    const auto back = floatArray(*half);
    for (std::size_t i = 0; i < 128; ++i)
        EXPECT_EQ(back[i], platform::accel::halfToFloat(platform::accel::floatToHalf(values[i])));
    // Between 1 and 2 half precision steps by 2^-10 (0.0009765625); 1.1 lies between 1.099609375
    // and 1.1005859375 and is nearer the first, so nearest rounding stores 1.099609375.
    EXPECT_EQ(back[0], 1.099609375f);
    // 128 values against a shape of 3 elements must fail instead of writing or truncating.
    EXPECT_FALSE(makeFloat16Array({1, 3}, values)) << "a count that does not match the shape fails";
}

TEST(KokoroAneConversionsTest, CopiesBetweenTypesAndHonourStrides) {
    // Half to half copies the bits, NaN payload included.
    auto half = MultiArray::make({2}, DataType::float16);
    // The first element's bits are a NaN with a payload; a copy through single precision could
    // alter them, so the exact bits are checked after the half-to-half copy.
    half->dataAs<std::uint16_t>()[0] = 0x7e01;
    half->dataAs<std::uint16_t>()[1] = 0x3c00;
    auto copy = toFloat16(half->shape(), *half);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->dataAs<std::uint16_t>()[0], 0x7e01);

    // Float64 and Int32 go value by value.
    auto f64 = MultiArray::make({2}, DataType::float64);
    f64->set(0, 0.5);
    f64->set(1, -2.25);
    // Float64 input is converted value by value; 0.5 and -2.25 are exact in half precision, so
    // they come back unchanged.
    EXPECT_EQ(floatArray(*toFloat16({2}, *f64)), (std::vector<float>{0.5f, -2.25f}));
    auto i32 = makeInt32Array({2}, std::vector<std::int32_t>{3, -1});
    EXPECT_EQ(floatArray(*i32), (std::vector<float>{3.0f, -1.0f}));
    EXPECT_EQ(floatArray(*toFloat32({2}, *i32)), (std::vector<float>{3.0f, -1.0f}));
    // A zero-element array reads back as an empty list rather than failing.
    EXPECT_TRUE(floatArray(*MultiArray::make({0}, DataType::float32)).empty());

    // A padded output: rows of 3 values stored 4 apart.
    auto padded = MultiArray::make({2, 3}, DataType::float16, {4, 1});
    ASSERT_TRUE(padded);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) padded->setAt({r, c}, r * 10 + c);
    const std::vector<float> expected{0, 1, 2, 10, 11, 12};
    // Reading, and converting to either precision, must skip the padding and yield the six stored
    // values in row order.
    EXPECT_EQ(floatArray(*padded), expected);
    EXPECT_EQ(floatArray(*toFloat32(padded->shape(), *padded)), expected);
    EXPECT_EQ(floatArray(*toFloat16(padded->shape(), *padded)), expected);
}

// ---- Vocabulary and voice packs ---------------------------------------------------

class KokoroAneVocabTest : public ::testing::Test {
protected:
    // Writes raw bytes, so tests can create files that are neither text nor JSON.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Loads through the JSON object reader and records a test failure, with the error's
    // description, when the file is refused.
    KokoroAneVocab vocab(const std::string& json) {
        auto v = KokoroAneVocab::fromContentsOf(write("vocab.json", json));
        EXPECT_TRUE(v) << v.error().description;
        return *v;
    }
    testsupport::TempDir dir_;
};

TEST_F(KokoroAneVocabTest, ReadsSingleCharacterIntegerMembersOnly) {
    // "é" precomposed is stored; the decomposed spelling must find it.
    const auto v = vocab(R"({"a": 1, "ab": 2, "b": "3", "c": 3.5, "d": 4, "\u00e9": 5, "": 6, "big": 1, "x": 4294967297})");
    EXPECT_EQ(v.map().size(), 3u);
    // Each encoding is framed by the start and end ids, both 0.
    EXPECT_EQ(*v.encode("ad"), (std::vector<std::int32_t>{0, 1, 4, 0}));
    EXPECT_EQ(*v.encode("e\u0301a"), (std::vector<std::int32_t>{0, 5, 1, 0}));
    EXPECT_EQ(*v.encode(""), (std::vector<std::int32_t>{0, 0}));
    // Characters the alphabet lacks are dropped, so input made only of them leaves just the two
    // pads.
    EXPECT_EQ(*v.encode("zzb"), (std::vector<std::int32_t>{0, 0}));
}

TEST_F(KokoroAneVocabTest, EncodeLimitCountsEveryCharacter) {
    const auto v = vocab(R"({"a": 7})");
    // 510 characters is the limit; the result holds 510 ids plus the two pads.
    EXPECT_EQ(v.encode(std::string(510, 'a'))->size(), 512u);
    // A letter with a combining mark counts once.
    std::string marked;
    for (int i = 0; i < 510; ++i) marked += "a\u0301";
    EXPECT_TRUE(v.encode(marked));
    // 511 characters fail on the character count itself, before any lookup, even though "q" is not
    // in the alphabet and would have been dropped.
    const auto tooLong = v.encode(std::string(500, 'q') + std::string(11, 'a'));
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(isKokoroAneError(tooLong.error(), Case::phonemeSequenceTooLong));
    EXPECT_EQ(tooLong.error().description, "KokoroAne phoneme sequence has 511 characters (max 510).");
}

// A letter with marks the alphabet does not know whole: the letter and the
// marks the alphabet has reach the graph; only the marks it lacks are dropped.
TEST_F(KokoroAneVocabTest, MarksTheAlphabetHasReachTheGraphWithTheirLetters) {
    // The alphabet holds the letter "ɑ" and the combining tilde separately, and "é" only in its
    // precomposed form.
    const auto v = vocab(R"({"a": 1, "\u0251": 2, "\u0303": 3, "n": 4, "\u00e9": 5, "s": 6})");
    const struct {
        const char* phonemes;
        std::vector<std::int32_t> ids;
    } cases[] = {
        {"s\u0251\u0303", {0, 6, 2, 3, 0}},   // croissant's nasal vowel
        {"\u00e3", {0, 1, 3, 0}},              // precomposed: its letter and its tilde
        {"n\u0329", {0, 4, 0}},                // a syllabic mark the alphabet lacks goes, its letter stays
        {"\u0251\u0303\u0329", {0, 2, 3, 0}},  // of two marks, the one it has stays
        {"e\u0301", {0, 5, 0}},                // known whole: one symbol
        {"x\u0303", {0, 0}},                   // no mark without its letter
    };
    for (const auto& c : cases) {
        auto ids = v.encode(c.phonemes);
        ASSERT_TRUE(ids) << c.phonemes;
        EXPECT_EQ(*ids, c.ids) << c.phonemes;
    }
    // The graph's limit counts the ids between the pads, marks included.
    std::string nasal;
    // Each pair is one character but two ids, so 255 pairs reach exactly 510 ids, and one more
    // pair exceeds the id limit though the character count is only 256.
    for (int i = 0; i < 255; ++i) nasal += "\u0251\u0303";
    EXPECT_EQ(v.encode(nasal)->size(), 512u);
    const auto over = v.encode(nasal + "\u0251\u0303");
    ASSERT_FALSE(over);
    EXPECT_TRUE(isKokoroAneError(over.error(), Case::phonemeSequenceTooLong));
}

TEST_F(KokoroAneVocabTest, VocabularyFailures) {
    // A missing file is reported as the vocabulary-missing case carrying its path.
    const auto missing = KokoroAneVocab::fromContentsOf(dir_ / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isKokoroAneError(missing.error(), Case::vocabMissing));
    EXPECT_EQ(missing.error().description, "KokoroAne vocab.json not found at " + (dir_ / "none.json").string() + ".");
    // An array, a string or a number at the top level is valid JSON but not a vocabulary.
    for (const char* top : {"[1]", "\"a\"", "3"}) {
        const auto r = KokoroAneVocab::fromContentsOf(write("v.json", top));
        ASSERT_FALSE(r);
        EXPECT_TRUE(isKokoroAneError(r.error(), Case::vocabParseFailed)) << top;
        EXPECT_EQ(r.error().description,
                  "KokoroAne vocab.json at " + (dir_ / "v.json").string() + " is malformed: expected top-level JSON object");
    }
    const auto notJson = KokoroAneVocab::fromContentsOf(write("v.json", "{oops"));
    ASSERT_FALSE(notJson);
    // A syntax error keeps the JSON reader's own domain rather than being rewrapped.
    EXPECT_NE(notJson.error().domain, kKokoroAneErrorDomain) << "the JSON error passes unchanged";
    // No graph has a row for a negative id: the file is refused, not read without it.
    const auto negative = KokoroAneVocab::fromContentsOf(write("v.json", R"({"a": 1, "\u0251": -5})"));
    ASSERT_FALSE(negative);
    EXPECT_TRUE(isKokoroAneError(negative.error(), Case::vocabParseFailed));
    EXPECT_NE(negative.error().description.find("the id of \"\u0251\" is negative"), std::string::npos)
        << negative.error().description;
}

// Builds pack bytes whose i-th float equals i, so every value read back names its own position.
std::string packBytes(std::size_t floats) {
    std::string bytes(floats * 4, '\0');
    for (std::size_t i = 0; i < floats; ++i) {
        const float v = static_cast<float>(i);
        std::memcpy(bytes.data() + i * 4, &v, 4);
    }
    return bytes;
}

TEST_F(KokoroAneVocabTest, VoicePackSizesAndStyleRows) {
    struct Bad {
        std::size_t bytes;
        const char* text;
    };
    // 130560 floats make 522240 bytes; a file one float short, one byte short or empty fails with
    // the message of the check it reaches first.
    const Bad bad[] = {
        {522236, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559"},
        {522239, "KokoroAne voice pack is invalid: file size 522239 is not a multiple of sizeof(Float)=4"},
        {0, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
    };
    for (const auto& b : bad) {
        // Each bad file is a valid pack truncated to the size under test.
        std::string content = packBytes(522240 / 4);
        content.resize(b.bytes);
        const auto r = KokoroAneVoicePack::fromContentsOf(write("p.bin", content));
        ASSERT_FALSE(r);
        EXPECT_TRUE(isKokoroAneError(r.error(), Case::invalidVoicePack));
        EXPECT_EQ(r.error().description, b.text);
    }
    const auto missing = KokoroAneVoicePack::fromContentsOf(dir_ / "x.bin");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isKokoroAneError(missing.error(), Case::voicePackMissing));
    // Something there that cannot be read as a file: the file layer's error, unchanged.
    fs::create_directories(dir_ / "folder.bin");
    const auto unreadable = KokoroAneVoicePack::fromContentsOf(dir_ / "folder.bin");
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().domain, kKokoroAneErrorDomain) << unreadable.error().description;

    const auto pack = KokoroAneVoicePack::fromContentsOf(write("p.bin", packBytes(130560)));
    ASSERT_TRUE(pack) << pack.error().description;
    struct Row {
        std::int64_t count;
        float firstS, firstTimbre;
    };
    // For count n the row is n-1 clamped to 0..509; styleS is the row's second 128 values and
    // styleTimbre its first. Count 5 takes row 4, starting at 4*256=1024, so styleS starts at
    // 1152; counts 0 and 1 both take row 0, and 600 clamps to row 509.
    for (const Row r : {Row{5, 1152, 1024}, Row{0, 128, 0}, Row{1, 128, 0}, Row{510, 509 * 256 + 128, 509 * 256},
                        Row{600, 509 * 256 + 128, 509 * 256}}) {
        const auto style = pack->style(r.count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        EXPECT_EQ(style.styleS.front(), r.firstS) << r.count;
        EXPECT_EQ(style.styleS.back(), r.firstS + 127) << r.count;
        EXPECT_EQ(style.styleTimbre.front(), r.firstTimbre) << r.count;
        EXPECT_EQ(style.styleTimbre.back(), r.firstTimbre + 127) << r.count;
    }
}

// A pack's size is known before it is read: a file far larger than any pack
// (a sparse terabyte, which no machine could hold) is refused by its size,
// with nothing of it read into memory.
TEST_F(KokoroAneVocabTest, AVoicePackOfTheWrongSizeIsRefusedUnread) {
    const fs::path huge = dir_ / "huge.bin";
    std::ofstream(huge, std::ios::binary).close();
    // 2^40 bytes would be 274877906944 floats; resize_file makes a sparse file, so the test needs
    // no real disk space.
    fs::resize_file(huge, std::uintmax_t{1} << 40);
    const auto r = KokoroAneVoicePack::fromContentsOf(huge);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isKokoroAneError(r.error(), Case::invalidVoicePack));
    EXPECT_EQ(r.error().description, "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 274877906944");
}

}  // namespace
}  // namespace auralith
