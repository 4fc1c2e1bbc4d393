/*
 * Reads the Magpie constants folder into a MagpieConstantsBundle. load first calls loadConfig, and
 * the decoded sizes then fix the expected shape of every .npy table: speaker tables are
 * speakerContextLength × dModel and audio tables are numCodesPerCodebook × dModel. Each table goes
 * through loadTable, which checks that the file exists and has the right shape before handing back
 * its data. loadTextEosId runs last. The first failing step ends load with its error, so files
 * after that step are never opened.
 */
#include "Auralith/tts/magpie/MagpieConstantsLoader.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Auralith/tts/magpie/NpyReader.h"
#include "platform/values/Files.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Writes to field only when the lookup produced a usable integer. A rejected key leaves the field
// as it was, which in decode is the built-in default, so each key stands or falls on its own.
template <class Field>
void decodeKey(const platform::Json& object, const char* key, Field& field) {
    auto value = platform::optionalInt64(object, key);
    if (!value || !*value) return;
    // Only 32-bit fields get this extra bound. An audio_eos_id of 4294967296 exceeds 2147483647
    // and is skipped, while an int64 field would take the same number.
    if constexpr (std::is_same_v<Field, std::int32_t>) {
        if (**value < kInt32Min || **value > kInt32Max) return;
    }
    field = static_cast<Field>(**value);
}

platform::Error invalidConstants(const std::string& text) {
    return toError(MagpieError::invalidConstants(text));
}

bool constantsFileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A JSON number with no fraction, as a wide integer; nothing for any other value.
std::optional<double> integralNumber(const platform::Json& object, const char* key) {
    // Integer tokens use the matching 64-bit getter. A floating token counts only when finite and
    // whole: 7.0 gives 7 and 2.5 gives nothing. An unsigned 18446744073709551615 or a whole 1e300
    // gets through here, and the caller's range check then refuses it.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
        return static_cast<double>(it->get<std::int64_t>());
    }
    const double value = it->get<double>();
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    return value;
}

// A missing file fails as modelFileNotFound, naming just the file. Reader and shape errors pass
// through unchanged. On success the array's flat data is moved out.
platform::Result<std::vector<float>> loadTable(const fs::path& folder, const std::string& name,
                                               std::int64_t rows, std::int64_t columns) {
    const fs::path path = folder / name;
    if (!constantsFileExists(path)) return platform::fail(toError(MagpieError::modelFileNotFound(name)));
    auto array = NpyReader::load(path);
    if (!array) return platform::fail(array.error());
    const std::int64_t expected[] = {rows, columns};
    if (auto shape = NpyReader::checkShape(expected, name, array->shape); !shape) return platform::fail(shape.error());
    return std::move(array->data);
}

}  // namespace

MagpieModelConfig MagpieModelConfig::decode(const platform::Json& object) {
    MagpieModelConfig config;
    decodeKey(object, "d_model", config.dModel);
    decodeKey(object, "num_decoder_layers", config.numDecoderLayers);
    decodeKey(object, "num_heads", config.numHeads);
    decodeKey(object, "head_dim", config.headDim);
    decodeKey(object, "num_codebooks", config.numCodebooks);
    decodeKey(object, "num_codes_per_codebook", config.numCodesPerCodebook);
    decodeKey(object, "max_cache_length", config.maxCacheLength);
    decodeKey(object, "max_text_length", config.maxTextLength);
    decodeKey(object, "audio_bos_id", config.audioBosId);
    decodeKey(object, "audio_eos_id", config.audioEosId);
    decodeKey(object, "speaker_context_length", config.speakerContextLength);
    return config;
}

namespace MagpieConstantsLoader {

const AppLogger& logger() {
    static const AppLogger instance("MagpieConstantsLoader");
    return instance;
}

platform::Result<MagpieModelConfig> loadConfig(const fs::path& folder) {
    const fs::path path = folder / MagpieConstants::Files::constantsJson;
    // A missing file is not an error; each call logs the warning again and returns the defaults.
    if (!constantsFileExists(path)) {
        logger().warning("constants.json missing; falling back to built-in defaults");
        return MagpieModelConfig{};
    }
    auto bytes = platform::readFile(path);
    if (!bytes) return platform::fail(invalidConstants("constants.json: " + bytes.error().description));
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json) return platform::fail(invalidConstants("constants.json: " + json.error().description));
    if (!json->is_object())
        return platform::fail(invalidConstants("constants.json: the top level is not a JSON object"));
    auto config = MagpieModelConfig::decode(*json);
    // The loader reads one table per codebook; a count no table list can have is refused.
    if (config.numCodebooks < 0 || config.numCodebooks > kInt32Max)
        return platform::fail(invalidConstants("constants.json: num_codebooks " +
                                               std::to_string(config.numCodebooks) + " is out of range"));
    return config;
}

// Every outcome short of finding an id yields 0 without logging: a missing file, an unreadable
// one, text that is not JSON, or JSON that is not an object. An out-of-range id is the only
// failure.
platform::Result<std::int32_t> loadTextEosId(const fs::path& folder) {
    const fs::path path = folder / MagpieConstants::Files::tokenizerMetadata;
    if (!constantsFileExists(path)) return 0;
    auto bytes = platform::readFile(path);
    if (!bytes) return 0;
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json || !json->is_object()) return 0;
    // The first key holding an integral number wins, so a string, null or fractional eos_token_id
    // falls through to text_eos_id. An out-of-range eos_token_id fails at once, even beside a
    // usable text_eos_id.
    for (const char* key : {"eos_token_id", "text_eos_id"}) {
        const auto id = integralNumber(*json, key);
        if (!id) continue;
        // dump re-serialises the offending value for the message, so 2147483648 is reported as
        // written.
        if (*id < static_cast<double>(kInt32Min) || *id > static_cast<double>(kInt32Max))
            return platform::fail(invalidConstants(std::string("tokenizer_metadata.json: ") + key + " " +
                                                   json->at(key).dump() + " is out of range"));
        return static_cast<std::int32_t>(*id);
    }
    return 0;
}

platform::Result<MagpieConstantsBundle> load(const fs::path& folder) {
    auto config = loadConfig(folder);
    if (!config) return platform::fail(config.error());
    MagpieConstantsBundle bundle;
    bundle.config = *config;
    for (int i = 0; i < MagpieConstants::numSpeakers; ++i) {
        auto table = loadTable(folder, MagpieConstants::Files::speakerEmbedding(i), config->speakerContextLength,
                               config->dModel);
        if (!table) return platform::fail(table.error());
        bundle.speakerEmbeddings.push_back(std::move(*table));
    }
    // After loadConfig, numCodebooks is at most kInt32Max, so the int cast for the file name keeps
    // the index. A count of 0 loads no audio table at all.
    for (std::int64_t c = 0; c < config->numCodebooks; ++c) {
        auto table = loadTable(folder, MagpieConstants::Files::audioEmbedding(static_cast<int>(c)),
                               config->numCodesPerCodebook, config->dModel);
        if (!table) return platform::fail(table.error());
        bundle.audioEmbeddings.push_back(std::move(*table));
    }
    auto textEosId = loadTextEosId(folder);
    if (!textEosId) return platform::fail(textEosId.error());
    bundle.textEosId = *textEosId;
    // With 5 speakers, a 3×4 context, 2 codebooks of 5×4 and id 2, the line reads "Loaded Magpie
    // constants: 5 speakers × 3×4, 2 codebooks × 5×4, textEosId=2". It is reached only after every
    // step has succeeded.
    const auto d = std::to_string(config->dModel);
    logger().info("Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) + " speakers × " +
                  std::to_string(config->speakerContextLength) + "×" + d + ", " +
                  std::to_string(bundle.audioEmbeddings.size()) + " codebooks × " +
                  std::to_string(config->numCodesPerCodebook) + "×" + d + ", textEosId=" +
                  std::to_string(bundle.textEosId));
    return bundle;
}

}  // namespace MagpieConstantsLoader

}  // namespace auralith
