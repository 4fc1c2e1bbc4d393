#pragma once

// Reads what a PocketTTS language pack keeps beside its models, in its
// "constants_bin" folder: the constants bundle (begin-of-sequence embedding,
// text embedding table, SentencePiece tokenizer) and the predefined voices,
// safetensors files holding a key/value-cache snapshot of the language model
// per transformer layer. Every size and layout is checked before a byte is
// used. Synchronous and stateless; nothing is cached here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/pockettts/SentencePiece.h"
#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values
    std::vector<float> textEmbedTable;  // rows × 1024, row t for token id t
    SentencePieceTokenizer tokenizer;
};

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // Shape [2, 1, S, 16, 64], row-major.
        std::vector<float> cache;
        // The layer's stored position counter.
        std::int64_t offset = 0;
        friend bool operator==(const LayerCache&, const LayerCache&) = default;
    };
    std::vector<LayerCache> layers;  // index = transformer layer
    std::int64_t cacheSeqLen = 0;    // S
    friend bool operator==(const PocketTtsVoiceCacheSnapshot&, const PocketTtsVoiceCacheSnapshot&) = default;
};

// A predefined voice has only a snapshot; a cloned voice has conditioning
// frames and their count, and no snapshot.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

struct PocketTtsConstantsLoadError {
    enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
    Case kind = Case::malformed;
    // The whole message; the error has no other description.
    std::string message;
    std::int64_t expected = 0;  // invalidSize only
    std::int64_t actual = 0;

    static PocketTtsConstantsLoadError fileNotFound(std::string message) { return {Case::fileNotFound, std::move(message)}; }
    static PocketTtsConstantsLoadError invalidSize(std::string message, std::int64_t expected, std::int64_t actual) {
        return {Case::invalidSize, std::move(message), expected, actual};
    }
    static PocketTtsConstantsLoadError malformed(std::string message) { return {Case::malformed, std::move(message)}; }
    static PocketTtsConstantsLoadError tokenizerLoadFailed(std::string message) {
        return {Case::tokenizerLoadFailed, std::move(message)};
    }

    const std::string& description() const { return message; }
    friend bool operator==(const PocketTtsConstantsLoadError&, const PocketTtsConstantsLoadError&) = default;
};

inline constexpr const char* kPocketTtsConstantsLoadErrorDomain = "PocketTtsConstantsLoader.LoadError";
platform::Error toError(const PocketTtsConstantsLoadError& error);

// The loader's own error, or a file-reading error passed on unchanged.
using PocketTtsLoadFailure = std::variant<PocketTtsConstantsLoadError, platform::Error>;
platform::Error toError(const PocketTtsLoadFailure& failure);
template <class T>
using PocketTtsLoadResult = std::expected<T, PocketTtsLoadFailure>;

namespace PocketTtsConstantsLoader {

using LoadError = PocketTtsConstantsLoadError;

struct SafetensorsTensor {
    std::string dtype;                // as written in the header
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;      // from the start of the file
    std::int64_t byteCount = 0;
    friend bool operator==(const SafetensorsTensor&, const SafetensorsTensor&) = default;
};

const AppLogger& logger();

// `directory` is the language directory; the files are in its "constants_bin".
PocketTtsLoadResult<PocketTtsConstantsBundle> load(const std::filesystem::path& directory);
// The predefined voice `name` (sanitised to letters, numbers and "_").
PocketTtsLoadResult<PocketTtsVoiceData> loadVoice(std::string_view name, const std::filesystem::path& directory);
// The tensor table of a whole safetensors file; messages start with name + ".safetensors: ".
std::expected<std::map<std::string, SafetensorsTensor>, LoadError> parseSafetensorsHeader(platform::ByteView data,
                                                                                           std::string_view name);
PocketTtsLoadResult<PocketTtsVoiceCacheSnapshot> loadVoiceCacheSnapshot(const std::filesystem::path& file,
                                                                        std::string_view name);
// What loadVoice keeps of a name: letters, numbers and "_", in order.
std::string sanitizedVoiceName(std::string_view name);

}  // namespace PocketTtsConstantsLoader

}  // namespace auralith
