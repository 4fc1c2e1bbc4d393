/*
 * Builds the fixed catalogue of downloadable models once and answers questions about it: lookup by
 * id, readable names for the enums, the total size of a row's files and that size as megabyte
 * text, and a check that refuses an unsafe row. makeCatalogue runs a single time, inside
 * publishedModels' function-local static. Every pointer that findPublishedModel returns, and every
 * pointer that PublishedModel::file returns for a catalogue row, points into that static vector
 * and stays valid for the life of the program. validatePublishedModel stops at the first rule a
 * row breaks and returns it through invalid. Each of these failures shares one domain and one
 * code.
 */
#include "Auralith/foundation/PublishedModels.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "Auralith/foundation/CacheRoots.h"

namespace auralith {

namespace {

using Role = PublishedFileRole;

// The figures are those of the files at the pinned commits: sizes and SHA-256
// as the hub's listing gives them for large files, the same for the small
// ones (vocabularies, configuration), whose content was hashed.
std::vector<PublishedModel> makeCatalogue() {
    // The repository, revision and vocabulary file are shared by the 8-bit and full-precision
    // rows. Those two rows differ only in id, name, summary and model file.
    const std::string kokoroRepository = "onnx-community/Kokoro-82M-v1.0-ONNX";
    const std::string kokoroRevision = "1939ad2a8e416c0acfeecc08a694d14ef25f2231";
    // Sizes are in bytes. The digit separators only group the digits for reading.
    const PublishedFile kokoroVocabulary{"tokenizer.json", Role::vocabulary, 3'497,
                                         "77a02c8e164413299b4b4c403b14f8e0e1c1b727db4d46a09d6327b861060a34"};
    // The onnx-asr exports' configuration is the same file in both generations.
    const PublishedFile parakeetConfig{"config.json", Role::configuration, 97,
                                       "666903c76b9798caf2c210afd4f6cd60b08a8dbf9800ec8d7a3bc0d2148ac466"};
    // Each row is aggregate-initialised in PublishedModel's field order: id, display name,
    // purpose, summary, repository, revision, licence, loader, files. The list order is the order
    // in which the models are offered.
    return {
        {"kokoro-82m-v1.0-q8",
         "Kokoro 82M v1.0 (8-bit)",
         ModelPurpose::speechSynthesis,
         "The on-device voice for reading aloud, English at 24 kHz: the whole Kokoro model in one graph, "
         "quantised to 8 bits (the smaller download)",
         kokoroRepository,
         kokoroRevision,
         "Apache-2.0",
         PublishedModelLoader::kokoroSingleGraph,
         {{"onnx/model_quantized.onnx", Role::model, 92'361'116,
           "fbae9257e1e05ffc727e951ef9b9c98418e6d79f1c9b6b13bd59f5c9028a1478"},
          kokoroVocabulary}},
        {"kokoro-82m-v1.0-fp32",
         "Kokoro 82M v1.0 (full precision)",
         ModelPurpose::speechSynthesis,
         "The on-device voice for reading aloud, English at 24 kHz: the whole Kokoro model in one graph at full "
         "precision",
         kokoroRepository,
         kokoroRevision,
         "Apache-2.0",
         PublishedModelLoader::kokoroSingleGraph,
         {{"onnx/model.onnx", Role::model, 325'532'232,
           "8fbea51ea711f2af382e88c833d9e288c6dc82ce5e98421ea61c058ce21a34cb"},
          kokoroVocabulary}},
        {"parakeet-tdt-0.6b-v2-int8",
         "Parakeet TDT 0.6B v2 (English, 8-bit)",
         ModelPurpose::speechRecognition,
         "On-device speech recognition for dictation in English, with an 8-bit encoder",
         "istupakov/parakeet-tdt-0.6b-v2-onnx",
         "0bbb45a3365852604aef28b538a8f066f4ccaa85",
         "CC-BY-4.0",
         PublishedModelLoader::parakeetTdtEncoderDecoderJoint,
         {{"encoder-model.int8.onnx", Role::encoder, 652'184'014,
           "3e0581fda6ab843888b51e56d7ee78b6d5bc3237ec113af1f732d1d5286aa155"},
          {"decoder_joint-model.int8.onnx", Role::decoderJoint, 8'998'286,
           "a449f49acd68979d418651dd2dcb737cc0f1bf0225e009e29ee326354edbf7d3"},
          {"vocab.txt", Role::vocabulary, 9'384, "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d"},
          parakeetConfig}},
        {"parakeet-tdt-0.6b-v3-int8",
         "Parakeet TDT 0.6B v3 (25 languages, 8-bit)",
         ModelPurpose::speechRecognition,
         "On-device speech recognition for dictation in English and 24 other European languages, with an 8-bit "
         "encoder",
         "istupakov/parakeet-tdt-0.6b-v3-onnx",
         "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce",
         "CC-BY-4.0",
         PublishedModelLoader::parakeetTdtEncoderDecoderJoint,
         {{"encoder-model.int8.onnx", Role::encoder, 652'183'999,
           "6139d2fa7e1b086097b277c7149725edbab89cc7c7ae64b23c741be4055aff09"},
          {"decoder_joint-model.int8.onnx", Role::decoderJoint, 18'202'004,
           "eea7483ee3d1a30375daedc8ed83e3960c91b098812127a0d99d1c8977667a70"},
          {"vocab.txt", Role::vocabulary, 93'939, "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d"},
          parakeetConfig}},
        {"silero-vad-onnx",
         "Silero VAD",
         ModelPurpose::voiceActivityDetection,
         "Voice activity detection: where speech starts and stops in 16 kHz audio",
         "onnx-community/silero-vad",
         "e71cae966052b992a7eca6b17738916ce0eca4ec",
         "MIT",
         PublishedModelLoader::sileroVad,
         {{"onnx/model.onnx", Role::model, 2'243'022,
           "a4a068cd6cf1ea8355b84327595838ca748ec29a25bc91fc82e6c299ccdc5808"}}},
    };
}

// Every refusal carries the domain "PublishedModels", code 1 and key "invalidEntry". Only the
// description tells one fault from another.
platform::Status invalid(std::string description) {
    return platform::fail(platform::Error::make("PublishedModels", 1, "invalidEntry", std::move(description)));
}

}  // namespace

// The length must match exactly, so a 7-digit short commit fails a check for 40. Only lower-case
// digits pass. If both the text and `length` are 0, this returns true, because all_of over an
// empty range is true.
bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "unknown" is reached only by a value outside the listed enumerators, such as one cast from an
// integer. The same holds for the two functions below.
std::string_view loaderName(PublishedModelLoader loader) {
    switch (loader) {
        case PublishedModelLoader::kokoroSingleGraph: return "kokoroSingleGraph";
        case PublishedModelLoader::parakeetTdtEncoderDecoderJoint: return "parakeetTdtEncoderDecoderJoint";
        case PublishedModelLoader::sileroVad: return "sileroVad";
    }
    return "unknown";
}

std::string_view purposeName(ModelPurpose purpose) {
    switch (purpose) {
        case ModelPurpose::speechSynthesis: return "speechSynthesis";
        case ModelPurpose::speechRecognition: return "speechRecognition";
        case ModelPurpose::voiceActivityDetection: return "voiceActivityDetection";
    }
    return "unknown";
}

std::string_view roleName(PublishedFileRole role) {
    switch (role) {
        case Role::model: return "model";
        case Role::encoder: return "encoder";
        case Role::decoderJoint: return "decoderJoint";
        case Role::vocabulary: return "vocabulary";
        case Role::configuration: return "configuration";
    }
    return "unknown";
}

// Vocabulary and configuration files are not graphs. The tests require every file with a graph
// role to end in ".onnx".
bool isGraphRole(PublishedFileRole role) {
    return role == Role::model || role == Role::encoder || role == Role::decoderJoint;
}

std::int64_t PublishedModel::downloadSize() const {
    // Held at the largest figure rather than wrapped; a row whose sizes add
    // up to more is refused by validatePublishedModel.
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = 0;
    // The check comes before the add, so the sum never overflows. Example: with total at max−10
    // and a file of 20, 20 > 10, so total becomes max. After that, any positive size keeps it at
    // max. A negative size fails the check and adds 0.
    for (const auto& f : files) total = f.size > kMost - total ? kMost : total + std::max<std::int64_t>(f.size, 0);
    return total;
}

std::string PublishedModel::downloadSizeText() const {
    // The result is clamped at 0 before the cast to unsigned, so a negative total could never read
    // as a huge number.
    return megabytesText(static_cast<std::uint64_t>(std::max<std::int64_t>(downloadSize(), 0)));
}

std::string megabytesText(std::uint64_t bytes, MegabyteRounding rounding) {
    constexpr std::uint64_t kMegabyte = 1'000'000;
    std::uint64_t whole = 0;
    switch (rounding) {
        case MegabyteRounding::nearest:
            // Adding half a megabyte before the integer division rounds to the nearest: 1,499,999
            // gives 1,999,999 / 10^6 = 1, and 1,500,000 gives 2. The floor of 1 keeps a single
            // byte from reading "0 MB", while 0 bytes stays 0.
            whole = bytes == 0 ? 0 : std::max<std::uint64_t>((bytes + kMegabyte / 2) / kMegabyte, 1);
            break;
        // This is ceiling division: 650,000,001 bytes reads 651, while exactly 650,000,000 reads
        // 650.
        case MegabyteRounding::up: whole = (bytes + kMegabyte - 1) / kMegabyte; break;
        case MegabyteRounding::down: whole = bytes / kMegabyte; break;
    }
    return fmt::format("{} MB", whole);
}

// This is a linear scan that returns the first match. The pointer is into `files`, so it is
// invalidated if that vector is resized.
const PublishedFile* PublishedModel::file(PublishedFileRole role) const {
    for (const auto& f : files)
        if (f.role == role) return &f;
    return nullptr;
}

const std::vector<PublishedModel>& publishedModels() {
    // A function-local static is initialised once, and that initialisation is thread-safe in C++11
    // and later. The catalogue is never copied out of here.
    static const std::vector<PublishedModel> catalogue = makeCatalogue();
    return catalogue;
}

// The match is exact and case-sensitive, so a prefix of a real id finds nothing.
const PublishedModel* findPublishedModel(std::string_view id) {
    for (const auto& m : publishedModels())
        if (m.id == id) return &m;
    return nullptr;
}

platform::Status validatePublishedModel(const PublishedModel& model) {
    // The id is also a folder name, so it must be a single component with no slash and must not
    // start with '.'. Because of short-circuiting, front() is reached only after
    // isSafeRelativePath has accepted the id.
    if (!isSafeRelativePath(model.id) || model.id.find('/') != std::string::npos || model.id.front() == '.')
        return invalid(fmt::format("\"{}\" is not a usable model id", model.id));
    // The repository needs exactly one slash: the first one found, and none after it. "a/b/c"
    // fails.
    const auto slash = model.repository.find('/');
    if (slash == std::string::npos || !isSafeRelativePath(model.repository) ||
        model.repository.find('/', slash + 1) != std::string::npos)
        return invalid(fmt::format("{}: \"{}\" is not a repository of the form owner/name", model.id, model.repository));
    // The revision must be exactly 40 lower-case hex digits, so a branch name such as "main" or an
    // upper-case commit is refused.
    if (!isLowerHex(model.revision, 40))
        return invalid(fmt::format("{}: \"{}\" is not a pinned revision (40 hex digits)", model.id, model.revision));
    if (model.files.empty()) return invalid(fmt::format("{} has no files", model.id));
    // `paths` catches a file that is listed twice. `total` keeps the running sum so that overflow
    // can be refused here, while downloadSize only saturates.
    std::set<std::string> paths;
    std::int64_t total = 0;
    for (const auto& f : model.files) {
        // Hidden names are the store's own (its partial files), so no file may take one.
        if (!isSafeRelativePath(f.path) || f.path.front() == '.' || f.path.find("/.") != std::string::npos)
            return invalid(fmt::format("{}: \"{}\" is not a path inside the model's folder", model.id, f.path));
        // insert's `.second` is false when the path was already present.
        if (!paths.insert(f.path).second) return invalid(fmt::format("{} names {} twice", model.id, f.path));
        // A zero or negative size is refused. So for a valid row, downloadSize's clamp to 0 never
        // changes anything.
        if (f.size <= 0) return invalid(fmt::format("{}: {} has no size", model.id, f.path));
        // The test runs before the add, so `total` never overflows. A file of max size plus
        // another of 1 fails here.
        if (f.size > std::numeric_limits<std::int64_t>::max() - total)
            return invalid(fmt::format("{}: its files together are listed as larger than any download can be", model.id));
        total += f.size;
        // An absent checksum is allowed. A present one must be 64 lower-case hex digits.
        if (f.sha256 && !isLowerHex(*f.sha256, 64))
            return invalid(fmt::format("{}: \"{}\" is not a SHA-256 of {}", model.id, *f.sha256, f.path));
    }
    return platform::ok();
}

}  // namespace auralith
