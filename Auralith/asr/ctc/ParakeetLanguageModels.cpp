/*
 * Holds the code that every per-language model set shares, working from a runtime
 * `LanguageModelSetDescription`. `modelFolder` maps any directory to the set's folder beside it,
 * and `encoder` picks the encoder file for the precision flag. `load` and `download` both give the
 * download service that folder's parent as the root and the model file names as the list, and let
 * it repair the cache once. `modelsExist` answers from file existence alone. `loadVocabulary`
 * reads the JSON vocabulary from the same folder. `load` gathers the fetched models and the
 * vocabulary into one `LoadedLanguageModelSet`.
 */
#include "Auralith/asr/ctc/ParakeetLanguageModels.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/CacheRoots.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Task;

// There are three cases. A set without fp32 support ignores the flag and logs "default". Otherwise
// the int8 flag picks `encoderFileName`, and false picks the fp32 name, falling back to
// `encoderFileName` when the set names none.
LanguageModelSetDescription::EncoderChoice LanguageModelSetDescription::encoder(bool useInt8Encoder) const {
    if (!supportsFp32Encoder) return {encoderFileName, "default"};
    if (useInt8Encoder) return {encoderFileName, "int8"};
    return {fp32EncoderFileName.value_or(encoderFileName), "fp32"};
}

// Trailing separators are stripped first, because "/a/b/" has an empty filename. The loop turns it
// into "/a/b", and its parent "/a" gets the folder name, as "/a/b" would. A root such as "/" has
// no relative path, so the loop stops there and the result is "/<folder>".
fs::path LanguageModelSetDescription::modelFolder(const fs::path& directory) const {
    fs::path trimmed = directory;
    while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    return trimmed.parent_path() / std::string(repo.folderName());
}

namespace languagemodels {

namespace {

// A model list. (Not from an initializer list: g++ 12 cannot keep one alive in a coroutine.)
std::vector<std::string> names(std::string_view a, std::string_view b, std::string_view c) {
    // Returns the three names in argument order. `load` and `download` then append optional
    // entries to this list.
    std::vector<std::string> out;
    out.emplace_back(a);
    out.emplace_back(b);
    out.emplace_back(c);
    return out;
}

Task<Result<DownloadUtils::LoadedModels>> fetchRepairingOnce(const LanguageModelSource& source, Repo repo,
                                                             std::vector<std::string> modelNames, fs::path root,
                                                             ml::ComputeUnits units,
                                                             DownloadUtils::ProgressHandler progress) {
    return source.downloads->loadModelsRepairingOnce(source.fetch, repo, std::move(modelNames), std::move(root),
                                                     units, std::nullopt, std::move(progress));
}

}  // namespace

ml::ModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
}

fs::path defaultCacheDirectory(const LanguageModelSetDescription& set, const platform::Environment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(environment, set.repo.folderName());
}

// Checks the preprocessor and decoder, then the encoder, then the joint, and the vocabulary last.
// When the set supports fp32 and names an fp32 file, either encoder file is enough. Otherwise only
// `encoderFileName` counts.
bool modelsExist(const LanguageModelSetDescription& set, const fs::path& directory) {
    const fs::path folder = set.modelFolder(directory);
    const auto has = [&folder](std::string_view name) { return existsAt(folder / std::string(name)); };
    if (!has(set.preprocessorFileName) || !has(set.decoderFileName)) return false;
    const bool encoder = set.supportsFp32Encoder && set.fp32EncoderFileName
                             ? has(set.encoderFileName) || has(*set.fp32EncoderFileName)
                             : has(set.encoderFileName);
    if (!encoder) return false;
    if (set.jointFileName && !has(*set.jointFileName)) return false;
    return has(set.vocabularyFileName);
}

// A JSON decode failure and a document that `vocabularyFromDocument` rejects both end in the same
// loadingFailed error. A missing file fails earlier with modelNotFound.
Result<AsrVocabulary> loadVocabulary(const LanguageModelSetDescription& set, const fs::path& directory) {
    const fs::path path = set.modelFolder(directory) / std::string(set.vocabularyFileName);
    if (!existsAt(path)) return platform::fail(toError(AsrModelsError::modelNotFound("vocab.json", path)));
    auto bytes = platform::readFile(path);
    if (!bytes) return platform::fail(bytes.error());
    std::optional<AsrVocabulary> vocabulary;
    if (auto json = platform::decodeJson(platform::ByteView(*bytes))) vocabulary = vocabularyFromDocument(*json);
    if (!vocabulary)
        return platform::fail(toError(
            AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format")));
    const AppLogger logger{std::string(set.loggerCategory)};
    logger.info(fmt::format("Loaded {} vocabulary with {} tokens from {}", set.displayName, vocabulary->size(),
                            path.string()));
    return std::move(*vocabulary);
}

Task<Result<LoadedLanguageModelSet>> load(LanguageModelSetDescription set, LanguageModelSource source,
                                          fs::path directory, bool useInt8Encoder,
                                          std::optional<ml::ModelConfiguration> configuration,
                                          DownloadUtils::ProgressHandler progress) {
    const AppLogger logger{std::string(set.loggerCategory)};
    logger.info(fmt::format("Loading {} models from: {}", set.displayName, directory.string()));
    // An explicit configuration wins over the default. Only its compute units reach the fetch, and
    // the whole configuration is returned with the models.
    const ml::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    // The root is the parent of the set's folder. The download service is given the repo along
    // with it, so the models are fetched into the same folder that `loadVocabulary` reads.
    const fs::path root = set.modelFolder(directory).parent_path();
    const auto encoder = set.encoder(useInt8Encoder);
    // The requested order is preprocessor, chosen encoder, decoder, then the joint when the set
    // has one.
    std::vector<std::string> modelNames = names(set.preprocessorFileName, encoder.fileName, set.decoderFileName);
    if (set.jointFileName) modelNames.emplace_back(*set.jointFileName);

    auto models = co_await fetchRepairingOnce(source, set.repo, std::move(modelNames), root, config.computeUnits,
                                              std::move(progress));
    if (!models) co_return platform::fail(models.error());
    // Returns a pointer into `models`, which is only valid while `models` lives. The found models
    // are copied out further down.
    const auto find = [&models](std::string_view name) -> const ml::Model* {
        const auto it = models->find(name);
        return it == models->end() ? nullptr : &it->second;
    };
    const ml::Model* preprocessor = find(set.preprocessorFileName);
    const ml::Model* encoderModel = find(encoder.fileName);
    const ml::Model* decoder = find(set.decoderFileName);
    // All three core models must be in the result, whatever the fetch reported.
    if (!preprocessor || !encoderModel || !decoder)
        co_return platform::fail(toError(AsrModelsError::loadingFailed(fmt::format(
            "Failed to load {} models (preprocessor, encoder, or decoder missing)", set.displayName))));
    std::optional<ml::Model> joint;
    if (set.jointFileName) {
        const ml::Model* found = find(*set.jointFileName);
        if (!found)
            co_return platform::fail(
                toError(AsrModelsError::loadingFailed(fmt::format("Failed to load {} joint model", set.displayName))));
        joint = *found;
    }
    // Logs "encoder (fp32)" for a full-precision load, for example.
    logger.info(fmt::format("Loaded preprocessor, encoder ({}), decoder{}", encoder.logName,
                            joint ? ", and joint" : ""));

    // The vocabulary is read only after the models have loaded. A missing vocabulary therefore
    // fails the load even when every model is present.
    auto vocabulary = loadVocabulary(set, directory);
    if (!vocabulary) co_return platform::fail(vocabulary.error());
    logger.info(fmt::format("Successfully loaded {} models with {} tokens", set.displayName, vocabulary->size()));
    co_return LoadedLanguageModelSet{*preprocessor, *encoderModel, *decoder, std::move(joint), config,
                                     std::move(*vocabulary)};
}

Task<Result<fs::path>> download(LanguageModelSetDescription set, LanguageModelSource source,
                                std::optional<fs::path> directory, bool useInt8Encoder, bool includeBothEncoders,
                                bool force, DownloadUtils::ProgressHandler progress) {
    const AppLogger logger{std::string(set.loggerCategory)};
    // Works on the set's folder. When no directory is given, that folder is derived from the
    // default cache directory.
    const fs::path folder = set.modelFolder(directory ? *directory : defaultCacheDirectory(set, source.environment));
    logger.info(fmt::format("Preparing {} models at: {}", set.displayName, folder.string()));

    // With `force`, the folder is removed before any check. The error_code overload keeps a failed
    // removal from throwing, and an absent folder is not an error.
    if (force) {
        std::error_code ec;
        if (existsAt(folder)) fs::remove_all(folder, ec);
        if (ec)
            co_return platform::fail(
                platform::fileError(platform::FileErrorCode::writeFailed, "Could not remove", folder, ec.message()));
    } else if (modelsExist(set, folder)) {
        logger.info(fmt::format("{} models already present at: {}", set.displayName, folder.string()));
        co_return folder;
    }

    const auto encoder = set.encoder(useInt8Encoder);
    std::vector<std::string> modelNames = names(set.preprocessorFileName, set.decoderFileName, encoder.fileName);
    // The second encoder is only added when both are wanted and the set supports and names an fp32
    // file. `other` is whichever encoder was not chosen. It is skipped when both names are equal,
    // so one file is never requested twice.
    if (set.supportsFp32Encoder && includeBothEncoders && set.fp32EncoderFileName) {
        const std::string_view other =
            encoder.fileName == set.encoderFileName ? *set.fp32EncoderFileName : set.encoderFileName;
        if (other != encoder.fileName) modelNames.emplace_back(other);
    }
    if (set.jointFileName) modelNames.emplace_back(*set.jointFileName);

    // The fetch always uses CPU and Neural Engine. The loaded models are discarded, and only their
    // failure matters here.
    auto models = co_await fetchRepairingOnce(source, set.repo, std::move(modelNames), folder.parent_path(),
                                              ml::ComputeUnits::cpuAndNeuralEngine, std::move(progress));
    if (!models) co_return platform::fail(models.error());
    logger.info(fmt::format("Successfully downloaded {} models", set.displayName));
    co_return folder;
}

}  // namespace languagemodels

}  // namespace auralith
