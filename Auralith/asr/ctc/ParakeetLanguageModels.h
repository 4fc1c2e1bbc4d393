#pragma once

// Model sets trained for one language: a preprocessor, an encoder (in one or
// two precisions), a decoder, an optional joint network and a vocabulary,
// all in one model repository. A set is described by a traits type that
// satisfies `ParakeetLanguageModelConfig` (static values only); one generic
// loader, `ParakeetLanguageModels<Config>`, finds or downloads it in the
// per-user model cache, loads the models with one delete-cache-and-retry,
// reads the vocabulary and returns everything as one value.
//
// Every operation given a directory D works on the set's cache folder beside
// it, parent(D)/<repository folder name> (D itself for the default
// directory): the models, the vocabulary, the presence check and a forced
// removal all use that one folder, so a set is never paired with another
// folder's vocabulary.

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/Repo.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

template <class C>
concept ParakeetLanguageModelConfig = requires {
    { C::blankId } -> std::convertible_to<int>;
    { C::repo } -> std::convertible_to<Repo>;
    { C::displayName } -> std::convertible_to<std::string_view>;
    { C::loggerCategory } -> std::convertible_to<std::string_view>;
    { C::preprocessorFileName } -> std::convertible_to<std::string_view>;
    { C::encoderFileName } -> std::convertible_to<std::string_view>;
    { C::decoderFileName } -> std::convertible_to<std::string_view>;
    { C::vocabularyFileName } -> std::convertible_to<std::string_view>;
    { C::jointFileName } -> std::convertible_to<std::optional<std::string_view>>;
    { C::supportsFp32Encoder } -> std::convertible_to<bool>;
    { C::fp32EncoderFileName } -> std::convertible_to<std::optional<std::string_view>>;
};

// A description's values at run time, for the code all sets share.
struct LanguageModelSetDescription {
    int blankId = 0;
    Repo repo = Repo::parakeetCtcZhCn;
    std::string_view displayName;
    std::string_view loggerCategory;
    std::string_view preprocessorFileName;
    std::string_view encoderFileName;
    std::string_view decoderFileName;
    std::string_view vocabularyFileName;
    std::optional<std::string_view> jointFileName;
    bool supportsFp32Encoder = false;
    std::optional<std::string_view> fp32EncoderFileName;

    template <ParakeetLanguageModelConfig C>
    static LanguageModelSetDescription of() {
        return {C::blankId,          C::repo,           C::displayName,        C::loggerCategory,
                C::preprocessorFileName, C::encoderFileName, C::decoderFileName, C::vocabularyFileName,
                C::jointFileName,    C::supportsFp32Encoder, C::fp32EncoderFileName};
    }

    // The encoder file for the flag, and its name in the load log: "default"
    // when the set has one encoder, else "int8" or "fp32".
    struct EncoderChoice {
        std::string_view fileName;
        std::string_view logName;
    };
    EncoderChoice encoder(bool useInt8Encoder) const;
    // parent(directory)/<repository folder name>.
    std::filesystem::path modelFolder(const std::filesystem::path& directory) const;
};

// Where the loaders get their models: the download service (which repairs a
// damaged cache once on top of the fetch) and the fetch itself.
struct LanguageModelSource {
    DownloadUtils* downloads = nullptr;
    platform::Environment environment;
    DownloadUtils::LoadModelsFunction fetch;  // empty: downloads->loadModels

    static LanguageModelSource from(DownloadUtils& downloads, platform::Environment environment) {
        return {&downloads, std::move(environment), {}};
    }
};

// The loaded parts, before they take their set's type.
struct LoadedLanguageModelSet {
    platform::ml::Model preprocessor;
    platform::ml::Model encoder;
    platform::ml::Model decoder;
    std::optional<platform::ml::Model> joint;
    platform::ml::ModelConfiguration configuration;
    AsrVocabulary vocabulary;
};

namespace languagemodels {
platform::Task<platform::Result<LoadedLanguageModelSet>> load(
    LanguageModelSetDescription set, LanguageModelSource source, std::filesystem::path directory,
    bool useInt8Encoder, std::optional<platform::ml::ModelConfiguration> configuration,
    DownloadUtils::ProgressHandler progress);
platform::Task<platform::Result<std::filesystem::path>> download(
    LanguageModelSetDescription set, LanguageModelSource source, std::optional<std::filesystem::path> directory,
    bool useInt8Encoder, bool includeBothEncoders, bool force, DownloadUtils::ProgressHandler progress);
bool modelsExist(const LanguageModelSetDescription& set, const std::filesystem::path& directory);
platform::Result<AsrVocabulary> loadVocabulary(const LanguageModelSetDescription& set,
                                               const std::filesystem::path& directory);
std::filesystem::path defaultCacheDirectory(const LanguageModelSetDescription& set,
                                            const platform::Environment& environment);
// Compute units CPU and Neural Engine, low-precision GPU accumulation allowed.
platform::ml::ModelConfiguration defaultConfiguration();
}  // namespace languagemodels

template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
    platform::ml::Model preprocessor;
    platform::ml::Model encoder;  // the one chosen at load time
    platform::ml::Model decoder;  // for CTC sets: the CTC head
    std::optional<platform::ml::Model> joint;
    platform::ml::ModelConfiguration configuration;
    AsrVocabulary vocabulary;
    int blankId = Config::blankId;

    static LanguageModelSetDescription description() { return LanguageModelSetDescription::of<Config>(); }

    // Fetches the models from the set's cache folder beside `directory` (the
    // download service brings what is missing), with one cache repair and
    // retry, then reads the vocabulary.
    static platform::Task<platform::Result<ParakeetLanguageModels>> load(
        LanguageModelSource source, std::filesystem::path directory, bool useInt8Encoder,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) {
        auto loaded = co_await languagemodels::load(description(), std::move(source), std::move(directory),
                                                    useInt8Encoder, std::move(configuration), std::move(progress));
        if (!loaded) co_return platform::fail(loaded.error());
        co_return ParakeetLanguageModels{std::move(loaded->preprocessor), std::move(loaded->encoder),
                                         std::move(loaded->decoder),      std::move(loaded->joint),
                                         std::move(loaded->configuration), std::move(loaded->vocabulary),
                                         Config::blankId};
    }

    // Brings the set into its cache folder unless it is all there (`force`
    // removes the folder first). Returns the set's cache folder.
    static platform::Task<platform::Result<std::filesystem::path>> download(
        LanguageModelSource source, std::optional<std::filesystem::path> directory, bool useInt8Encoder,
        bool includeBothEncoders, bool force, DownloadUtils::ProgressHandler progress = {}) {
        return languagemodels::download(description(), std::move(source), std::move(directory), useInt8Encoder,
                                        includeBothEncoders, force, std::move(progress));
    }

    // download (not forced, one encoder), then load of the folder it returns.
    static platform::Task<platform::Result<ParakeetLanguageModels>> downloadAndLoad(
        LanguageModelSource source, std::optional<std::filesystem::path> directory, bool useInt8Encoder,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) {
        auto folder = co_await download(source, std::move(directory), useInt8Encoder, false, false, progress);
        if (!folder) co_return platform::fail(folder.error());
        co_return co_await load(std::move(source), std::move(*folder), useInt8Encoder, std::move(configuration),
                                std::move(progress));
    }

    // Every file of the set is present (either encoder suffices). Existence only.
    static bool modelsExist(const std::filesystem::path& directory) {
        return languagemodels::modelsExist(description(), directory);
    }
    static platform::Result<AsrVocabulary> loadVocabulary(const std::filesystem::path& directory) {
        return languagemodels::loadVocabulary(description(), directory);
    }
    static std::filesystem::path defaultCacheDirectory(const platform::Environment& environment) {
        return languagemodels::defaultCacheDirectory(description(), environment);
    }
    static platform::ml::ModelConfiguration defaultConfiguration() { return languagemodels::defaultConfiguration(); }
};

}  // namespace auralith
