/*
 * Tests for PocketTtsConstantsLoader that build small files in a temporary language directory and
 * check what the loader returns from them. The helpers write floats, int64 values, length prefixes
 * and whole safetensors files as raw bytes. voiceFile assembles voice files layer by layer from
 * VoiceLayer descriptions. Table-driven cases compare the exact LoadError, including its message
 * and its expected and actual numbers, so any change to a loader message must be made in these
 * tables too. The fixture captures log output, and the tests that load successfully check for
 * exactly one loader log line.
 */
#include "Auralith/tts/pockettts/PocketTtsConstantsLoader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Auralith/tts/pockettts/testing/SentencePieceModels.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;
using LoadCase = LoadError::Case;

// Writes `count` consecutive floats in host byte order, 4 bytes each, starting at `start`. For
// example, floatBytes(32, 1.0f) holds 1 through 32, which is why the bundle test expects
// bosEmbedding[31] to be 32.
std::string floatBytes(std::size_t count, float start) {
    std::string out(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const float v = start + static_cast<float>(i);
        std::memcpy(out.data() + i * 4, &v, 4);
    }
    return out;
}

// The 8 bytes of `value` in host byte order, used as an I64 tensor payload.
std::string int64Bytes(std::int64_t value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}

// Little-endian whatever the host, low byte first. This matches the 8-byte header length that
// safetensors files begin with. For 1ULL << 63 only the last byte is nonzero (0x80).
std::string lengthPrefix(std::uint64_t length) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(length >> (8 * i));
    return out;
}

// A safetensors file: the header length, the header, then the data.
std::string safetensors(const std::string& header, const std::string& data = {}) {
    // The prefix counts only the header bytes, so data offsets inside the header are measured from
    // the first byte after the header.
    return lengthPrefix(header.size()) + header + data;
}

platform::ByteView view(const std::string& s) { return platform::asBytes(s); }

// The loader's own error of a failed result ("<no error>" kind stays a failure of the test).
}  // namespace

// Lives in auralith, the namespace of the error type, and outside the anonymous namespace, so
// googletest finds it by argument-dependent lookup and prints failed comparisons field by field.
// The kind is printed as its integer value.
void PrintTo(const PocketTtsConstantsLoadError& e, std::ostream* os) {
    *os << "{" << static_cast<int>(e.kind) << ", \"" << e.message << "\", " << e.expected << ", " << e.actual << "}";
}

namespace {

// Any result that is not the loader's own error records a test failure. That covers a success and
// a passed-on platform::Error. It then returns a sentinel malformed error, so the caller's
// equality check fails as well instead of reading an empty error.
template <class T>
LoadError loadErrorOf(const PocketTtsLoadResult<T>& result) {
    EXPECT_FALSE(result.has_value());
    if (result.has_value()) return LoadError::malformed("<no error>");
    const auto* own = std::get_if<LoadError>(&result.error());
    EXPECT_NE(own, nullptr) << toError(result.error()).description;
    return own ? *own : LoadError::malformed("<other error>");
}

// A voice file of layers given by index, each with a cache of shape
// [2, 1, S, 16, 64] (S = seq) filled from 100 × index, and offset 10 + index.
struct VoiceLayer {
    // Layer number as text; std::atoi turns it into the fill base and the offset value, and a
    // non-numeric index becomes 0 there.
    std::string index;
    bool cache = true;
    bool offset = true;
    // Empty means the correct [2,1,seq,16,64]. A set value is written verbatim, while the data is
    // still sized for the correct shape.
    std::string cacheShape;
    std::string cacheDtype = "F32";
    // Written verbatim as the JSON value of the offset entry. The 8 data bytes are still appended,
    // so its offsets may point anywhere.
    std::string offsetEntry;  // replaces the offset's dtype, shape and offsets when set
};

// Cache offsets come from data.size() before and after each append, so every entry's data_offsets
// are relative to the data section.
std::string voiceFile(const std::vector<VoiceLayer>& layers, int seq, const std::string& extraEntries = {}) {
    std::string header = "{";
    std::string data;
    // For seq = 3 this is 2 × 3 × 16 × 64 = 6144 floats, or 24576 bytes per layer.
    const std::size_t cacheFloats = static_cast<std::size_t>(2 * seq * 16 * 64);
    // The header starts as "{", so its size is 1 until the first entry is added; only later
    // entries get a leading comma.
    auto add = [&](const std::string& entry) { header += (header.size() > 1 ? "," : "") + entry; };
    for (const auto& layer : layers) {
        const std::string prefix = "\"transformer.layers." + layer.index + ".self_attn/";
        if (layer.cache) {
            const std::size_t begin = data.size();
            // Layer n's cache holds 100n, 100n+1, and so on. Layer 1 therefore has 105 at element
            // 5.
            data += floatBytes(cacheFloats, 100.0f * static_cast<float>(std::atoi(layer.index.c_str())));
            const std::string shape =
                layer.cacheShape.empty() ? "[2,1," + std::to_string(seq) + ",16,64]" : layer.cacheShape;
            add(prefix + "cache\":{\"dtype\":\"" + layer.cacheDtype + "\",\"shape\":" + shape +
                ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}");
        }
        if (layer.offset) {
            const std::size_t begin = data.size();
            data += int64Bytes(10 + std::atoi(layer.index.c_str()));
            add(prefix + "offset\":" +
                (layer.offsetEntry.empty() ? "{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" +
                                                 std::to_string(begin) + "," + std::to_string(data.size()) + "]}"
                                           : layer.offsetEntry));
        }
    }
    // Extra entries are raw JSON members. Their offsets may overlap layer data, because the loader
    // is expected to ignore them.
    if (!extraEntries.empty()) add(extraEntries);
    return safetensors(header + "}", data);
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    // Private redaction is switched off for each test and switched back on in TearDown. The
    // captured log lines contain the language and voice names the tests compare against.
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }

    fs::path language() const { return dir_ / "english"; }
    void write(const std::string& name, const std::string& bytes) {
        fs::create_directories(language() / "constants_bin");
        std::ofstream(language() / "constants_bin" / name, std::ios::binary) << bytes;
    }
    void writeBundle() {
        // 130 bytes is 32.5 floats. The loader reads 32 and ignores the 2 trailing bytes; a 33rd
        // whole float is refused in the next test.
        write("bos_emb.bin", floatBytes(32, 1.0f) + "xy");  // 130 bytes: the tail is ignored
        // 2048 floats is two rows of 1024, so row 1 starts at element 1024 with value 1024.
        write("text_embed_table.bin", floatBytes(2048, 0.0f));
        const auto model = testing::modelBytes({{"\u2581", -1}, {"a", -2}});
        write("tokenizer.model", std::string(model.begin(), model.end()));
    }

    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsTheBundle) {
    writeBundle();
    auto bundle = PocketTtsConstantsLoader::load(language());
    ASSERT_TRUE(bundle) << toError(bundle.error()).description;
    ASSERT_EQ(bundle->bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle->bosEmbedding[31], 32.0f);
    ASSERT_EQ(bundle->textEmbedTable.size(), 2048u);
    EXPECT_EQ(bundle->textEmbedTable[1024], 1024.0f);
    EXPECT_EQ(bundle->tokenizer.encode("a"), (std::vector<int>{0, 1}));
    const auto lines = log_->linesOfCategory("PocketTtsConstantsLoader");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Loaded PocketTTS constants from english");
    EXPECT_EQ(lines[0].level, platform::LogLevel::info);
}

// Each case rewrites the whole bundle first, so a file removed by an earlier case is back. Then
// exactly one file is replaced or removed.
TEST_F(PocketTtsConstantsLoaderTest, ChecksEachFileOfTheBundle) {
    const struct {
        const char* what;
        std::string file;
        std::string bytes;  // "" with remove = true deletes the file
        bool remove;
        LoadError error;
    } cases[] = {
        {"bos of 132 bytes", "bos_emb.bin", floatBytes(33, 0), false, LoadError::invalidSize("bos_emb", 32, 33)},
        {"bos missing", "bos_emb.bin", "", true, LoadError::fileNotFound("bos_emb")},
        {"one table row", "text_embed_table.bin", floatBytes(1024, 0), false, {}},
        {"empty table", "text_embed_table.bin", "", false, LoadError::invalidSize("text_embed_table", 1024, 0)},
        {"table of 4,100 bytes", "text_embed_table.bin", floatBytes(1025, 0), false,
         LoadError::invalidSize("text_embed_table", 1024, 1025)},
        {"table of 3 bytes", "text_embed_table.bin", "abc", false, LoadError::invalidSize("text_embed_table", 1024, 0)},
        {"table missing", "text_embed_table.bin", "", true, LoadError::fileNotFound("text_embed_table")},
        {"tokenizer missing", "tokenizer.model", "", true, LoadError::fileNotFound("tokenizer.model")},
        {"tokenizer broken", "tokenizer.model", "\x0B", false,
         LoadError::tokenizerLoadFailed(
             "The operation couldn\u2019t be completed. (Auralith.SentencePieceProto.ParseError error 0.)")},
    };
    for (const auto& c : cases) {
        writeBundle();
        if (c.remove)
            fs::remove(language() / "constants_bin" / c.file);
        else
            write(c.file, c.bytes);
        auto bundle = PocketTtsConstantsLoader::load(language());
        if (c.error.message.empty()) {
            EXPECT_TRUE(bundle.has_value()) << c.what;
            continue;
        }
        EXPECT_EQ(loadErrorOf(bundle), c.error) << c.what;
    }
}

// The parser skips "__metadata__" and any non-object value such as "count":3. It truncates
// fractional numbers: shape 3.9 becomes 3 and begin 8.7 becomes 8. It accepts any dtype string and
// an empty shape.
TEST(PocketTtsSafetensorsHeader, ReadsEntriesAndSkipsMetadataAndNonObjects) {
    const std::string header =
        R"({"__metadata__":{"format":"pt"},"count":3,"a":{"dtype":"F32","shape":[2,3.9],"data_offsets":[0,8]},)"
        R"("empty":{"dtype":"whatever","shape":[],"data_offsets":[8,8]},"b":{"dtype":"I64","shape":[1],"data_offsets":[8.7,16]}})";
    const std::string file = safetensors(header, std::string(16, '\0'));
    auto tensors = PocketTtsConstantsLoader::parseSafetensorsHeader(view(file), "v");
    ASSERT_TRUE(tensors) << tensors.error().message;
    // Data starts after the 8-byte length prefix and the header, and byteOffset adds the entry's
    // begin offset to that.
    const std::int64_t data = 8 + static_cast<std::int64_t>(header.size());
    using Tensor = PocketTtsConstantsLoader::SafetensorsTensor;
    EXPECT_EQ(*tensors, (std::map<std::string, Tensor>{{"a", {"F32", {2, 3}, data, 8}},
                                                         {"empty", {"whatever", {}, data + 8, 0}},
                                                         {"b", {"I64", {1}, data + 8, 8}}}));
}

TEST(PocketTtsSafetensorsHeader, RefusesEveryBrokenLayout) {
    // Wraps a single tensor "t" with 8 bytes of data.
    auto entry = [](const std::string& value) { return safetensors(R"({"t":)" + value + "}", std::string(8, '\0')); };
    // 2^63 is one past the int64 maximum. The error reports that maximum as the expected value and
    // the 10-byte file size as the actual value.
    const std::string huge = lengthPrefix(1ULL << 63) + "{}";
    const struct {
        const char* what;
        std::string file;
        LoadError error;
    } cases[] = {
        {"too small", "1234567", LoadError::invalidSize("v.safetensors: too small", 8, 7)},
        {"length of 2^63", huge,
         LoadError::invalidSize("v.safetensors: header length 9223372036854775808 exceeds Int.max",
                                std::numeric_limits<std::int64_t>::max(), 10)},
        {"header past the end", lengthPrefix(5) + "{}", LoadError::invalidSize("v.safetensors: header overflow", 10, 5)},
        {"not JSON", safetensors("{nope"), {}},
        {"not an object", safetensors("[1]"), LoadError::malformed("v.safetensors: header is not a JSON object")},
        {"three offsets", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4,8]})"),
         LoadError::malformed("v.safetensors: malformed entry 't'")},
        {"dtype not a string", entry(R"({"dtype":1,"shape":[1],"data_offsets":[0,4]})"),
         LoadError::malformed("v.safetensors: malformed entry 't'")},
        {"no shape", entry(R"({"dtype":"F32","data_offsets":[0,4]})"),
         LoadError::malformed("v.safetensors: malformed entry 't'")},
        {"shape with a string", entry(R"({"dtype":"F32","shape":[1,"2"],"data_offsets":[0,4]})"),
         LoadError::malformed("v.safetensors: bad shape for 't'")},
        {"offset as a string", entry(R"({"dtype":"F32","shape":[1],"data_offsets":["0",4]})"),
         LoadError::malformed("v.safetensors: bad offsets for 't'")},
        {"negative begin", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[-8,4]})"),
         LoadError::malformed("v.safetensors: bad offsets for 't'")},
        {"offset past 64 bits", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551615]})"),
         LoadError::malformed("v.safetensors: bad offsets for 't'")},
        {"negative span", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[8,4]})"),
         LoadError::invalidSize("v.safetensors: negative span for 't'", 8, 4)},
    };
    for (const auto& c : cases) {
        auto parsed = PocketTtsConstantsLoader::parseSafetensorsHeader(view(c.file), "v");
        ASSERT_FALSE(parsed.has_value()) << c.what;
        // An empty expected message marks the malformed-JSON case. Only the message prefix is
        // checked, because the rest is the JSON parser's own text.
        if (c.error.message.empty()) {
            EXPECT_EQ(parsed.error().kind, LoadCase::malformed) << c.what;
            EXPECT_TRUE(parsed.error().message.starts_with("v.safetensors: header JSON parse failed: "))
                << parsed.error().message;
            continue;
        }
        EXPECT_EQ(parsed.error(), c.error) << c.what << ": " << parsed.error().message;
    }

    // Ends past the data section, by one byte and by nearly 2^63 (the sum saturates).
    for (const auto& [end, reach] : {std::pair<std::string, std::int64_t>{"9", -1},
                                     {"9223372036854775807", std::numeric_limits<std::int64_t>::max()}}) {
        // The data section is 8 bytes. An end of 9 reaches one byte past the file, and the error
        // reports the file size against that reach. An end of 2^63 - 1 added to the data start
        // saturates at the int64 maximum instead of wrapping negative.
        const std::string file = entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,)" + end + "]}");
        const auto size = static_cast<std::int64_t>(file.size());
        auto parsed = PocketTtsConstantsLoader::parseSafetensorsHeader(view(file), "v");
        ASSERT_FALSE(parsed.has_value()) << end;
        EXPECT_EQ(parsed.error(), LoadError::invalidSize("v.safetensors: tensor 't' overflows file", size,
                                                         reach < 0 ? size + 1 : reach));
    }
}

TEST_F(PocketTtsConstantsLoaderTest, LoadsAVoiceSnapshotLayerByLayer) {
    // Layers are written as 1 then 0, and they must come back indexed by number. The extra entries
    // have a non-numeric index ("x"), a name other than cache ("cache_old") and a non-self_attn
    // key ("mlp"), and none of them may count as a layer.
    write("alba.safetensors",
          voiceFile({{"1"}, {"0"}}, 3, R"("transformer.layers.x.self_attn/cache":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                                       R"("transformer.layers.0.self_attn/cache_old":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                                       R"("transformer.layers.2.mlp":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})"));
    auto voice = PocketTtsConstantsLoader::loadVoice("alba", language());
    ASSERT_TRUE(voice) << toError(voice.error()).description;
    // A predefined voice carries no audio prompt, only the snapshot.
    EXPECT_TRUE(voice->audioPrompt.empty());
    EXPECT_EQ(voice->promptLength, 0);
    ASSERT_TRUE(voice->cacheSnapshot);
    const auto& snapshot = *voice->cacheSnapshot;
    EXPECT_EQ(snapshot.cacheSeqLen, 3);
    ASSERT_EQ(snapshot.layers.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(snapshot.layers[i].cache.size(), 2u * 3 * 16 * 64);
        EXPECT_EQ(snapshot.layers[i].cache[0], 100.0f * i);
        EXPECT_EQ(snapshot.layers[i].cache[5], 100.0f * i + 5);
        EXPECT_EQ(snapshot.layers[i].offset, 10 + i);
    }
    const auto lines = log_->linesOfCategory("PocketTtsConstantsLoader");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Loaded PocketTTS voice 'alba' from safetensors (2 layers, seq=3)");
}

// In each case the invalidSize numbers are the index the loader wanted next and the one it found.
// With layers {0,1,3} it wants 2 and finds 3; with only {1} it wants 0 and finds 1.
TEST_F(PocketTtsConstantsLoaderTest, RefusesVoiceFilesWithBrokenLayers) {
    const struct {
        const char* what;
        std::string file;
        LoadError error;
    } cases[] = {
        {"no caches", voiceFile({}, 1, R"("other":{"dtype":"F32","shape":[1],"data_offsets":[0,0]})"),
         LoadError::invalidSize("alba.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0)},
        {"a gap", voiceFile({{"0"}, {"1"}, {"3"}}, 1),
         LoadError::invalidSize("alba.safetensors: layer indices not contiguous (gap at 2)", 2, 3)},
        {"not from 0", voiceFile({{"1"}}, 1),
         LoadError::invalidSize("alba.safetensors: layer indices not contiguous (gap at 0)", 0, 1)},
        {"offsets differ", voiceFile({{"0"}, {"1", true, false}}, 1),
         LoadError::malformed(
             "alba.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])")},
        {"wrong shape", voiceFile({{"0", true, true, "[2,1,1,16]"}}, 1),
         LoadError::malformed("alba.safetensors: unexpected cache shape [2, 1, 1, 16]")},
        {"shapes differ", voiceFile({{"0"}, {"1", true, true, "[2,1,2,16,64]"}}, 1),
         LoadError::malformed(
             "alba.safetensors: cache shape mismatch at layer 1 ([2, 1, 2, 16, 64] vs [2, 1, 1, 16, 64])")},
        {"half floats", voiceFile({{"0", true, true, "", "F16"}}, 1),
         LoadError::malformed("alba.safetensors: layer 0 cache dtype F16 (want F32)")},
        {"offset of 32 bits", voiceFile({{"0", true, true, "", "F32", R"({"dtype":"I32","shape":[1],"data_offsets":[0,8]})"}}, 1),
         LoadError::malformed("alba.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)")},
        {"offset of two values", voiceFile({{"0", true, true, "", "F32", R"({"dtype":"I64","shape":[2],"data_offsets":[0,8]})"}}, 1),
         LoadError::malformed("alba.safetensors: layer 0 offset shape/dtype unexpected ([2], I64)")},
    };
    for (const auto& c : cases) {
        write("alba.safetensors", c.file);
        EXPECT_EQ(loadErrorOf(PocketTtsConstantsLoader::loadVoice("alba", language())), c.error) << c.what;
    }
}

// 2048 floats fill exactly one [2,1,1,16,64] cache (8192 bytes). The offset entry spans only 4
// bytes, and the loader reports this with the same shape/dtype message even though the shape and
// dtype are correct.
TEST_F(PocketTtsConstantsLoaderTest, NeverReadsAnOffsetPastTheFile) {
    // The offset entry holds the file's last 4 bytes: too short for its value.
    const std::string header = R"({"transformer.layers.0.self_attn/cache":{"dtype":"F32","shape":[2,1,1,16,64],"data_offsets":[0,8192]},)"
                               R"("transformer.layers.0.self_attn/offset":{"dtype":"I64","shape":[1],"data_offsets":[8192,8196]}})";
    write("alba.safetensors", safetensors(header, floatBytes(2048, 0) + std::string(4, '\x01')));
    EXPECT_EQ(loadErrorOf(PocketTtsConstantsLoader::loadVoice("alba", language())),
              LoadError::malformed("alba.safetensors: layer 0 offset shape/dtype unexpected ([1], I64)"));
}

// Dropped characters do not stop a load: "../alba" and "alba!" both reduce to "alba". The accented
// name keeps "é", shown by the file with seq 2 loading.
TEST_F(PocketTtsConstantsLoaderTest, SanitisesVoiceNames) {
    write("alba.safetensors", voiceFile({{"0"}}, 1));
    write("caf\u00E9_2.safetensors", voiceFile({{"0"}}, 2));
    auto fromParent = PocketTtsConstantsLoader::loadVoice("../alba", language());
    ASSERT_TRUE(fromParent) << toError(fromParent.error()).description;
    EXPECT_TRUE(PocketTtsConstantsLoader::loadVoice("alba!", language()).has_value());
    auto accented = PocketTtsConstantsLoader::loadVoice("caf\u00E9_2", language());
    ASSERT_TRUE(accented);
    EXPECT_EQ(accented->cacheSnapshot->cacheSeqLen, 2);
    // A name with no character left is refused before any file lookup, and the message quotes the
    // name as given.
    EXPECT_EQ(loadErrorOf(PocketTtsConstantsLoader::loadVoice("../!?", language())),
              LoadError::fileNotFound("invalid voice name: ../!?"));
    EXPECT_EQ(loadErrorOf(PocketTtsConstantsLoader::loadVoice("nobody", language())),
              LoadError::fileNotFound("nobody.safetensors"));
    // A file that cannot be read passes its own error on.
    fs::create_directories(language() / "constants_bin" / "folder.safetensors");
    auto unreadable = PocketTtsConstantsLoader::loadVoice("folder", language());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(std::holds_alternative<platform::Error>(unreadable.error()));
}

}  // namespace
}  // namespace auralith
