/*
 * Works out where each CTC variant's model bundles and vocabulary live, fetches them through the
 * injected AsrModelSource, and loads them into a CtcModels value. Each operation that takes a
 * folder, except loadDirect, first maps it through modelFolder to the sibling named after the
 * variant's repository. Presence checks, forced removal, fetch roots and vocabulary reads
 * therefore all agree on one directory. fetchWithRepair is the only path to the source: after a
 * failure that is not a cancellation it deletes that repository folder and fetches once more. In
 * both load paths the vocabulary is parsed only after both models load, so a model error is
 * reported first.
 */
#include "Auralith/asr/vocabulary/CtcModels.h"

#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Task;

namespace {

// The order here is the order of allCases() and of the fromRawValue search; the tests expect
// ctc110m first.
constexpr std::array<CtcModelVariant, 2> kAllVariants{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
// These names serve both as entry names on disk and as keys into the map a fetch returns, so load
// can look the models up by the same strings it asked for.
const std::string kMelName(ModelNames::CTC::melSpectrogramPath);
const std::string kEncoderName(ModelNames::CTC::audioEncoderPath);
const std::string kVocabName(ModelNames::CTC::vocabularyPath);

// The download service's own category: the cache-repair lines belong to it.
const AppLogger& downloadLogger() {
    // A function-local static is built on the first call and then shared, so every repair line
    // lands in the one "DownloadUtils" category.
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Takes the parent while ignoring a trailing separator. "a/b/" has no filename, so it is first
// trimmed to "a/b", and both "a/b/" and "a/b" give "a".
fs::path parentOf(const fs::path& folder) {
    const fs::path trimmed = folder.has_filename() ? folder : folder.parent_path();
    return trimmed.parent_path();
}

// Both load and loadDirect build the configuration here, and it is stored in the returned
// CtcModels. Its compute units are also the ones passed to the source by load.
ml::ModelConfiguration ctcConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Removes the repository folder after a failed fetch; never fails.
void repairCache(const platform::Error& error, const fs::path& repositoryFolder) {
    const AppLogger& log = downloadLogger();
    // The two opening lines are logged before the existence check, so they appear even when there
    // is nothing to delete. The retry test matches exactly these two lines.
    log.warning("First load failed: " + error.description);
    log.info("Deleting cache and re-downloading\u2026");
    if (!existsAt(repositoryFolder)) return;  // nothing to delete is no failure worth a word
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing. The caller retries
    // either way and relies on the fetch to overwrite.
    fs::remove_all(repositoryFolder, ec);
    if (!ec) {
        log.info("Successfully deleted corrupted cache at " + repositoryFolder.string());
        return;
    }
    log.warning("Failed to delete cache: " + ec.message());
    log.info("Will attempt to overwrite during re-download");
}

// Turns a brace list into a vector that can be moved into a fetch.
std::vector<std::string> namesOf(std::initializer_list<std::string> names) { return names; }

// One fetch; on failure the cache repair and a second fetch whose error stands.
Task<Result<DownloadUtils::LoadedModels>> fetchWithRepair(AsrModelSource source, Repo repo,
                                                          std::vector<std::string> names, fs::path root,
                                                          ml::ComputeUnits units) {
    // No variant string and a default-constructed progress handler are passed on both attempts.
    auto first = co_await source.fetch(repo, names, root, units, std::nullopt, {});
    if (first) co_return first;
    // A cancellation is returned unchanged, with no cache deletion and no retry.
    if (first.error().isCancellation()) co_return first;
    // The deleted folder is root/<repository folder>, the same one modelFolder computes, so a
    // repair only touches this variant's cache.
    repairCache(first.error(), root / std::string(repo.folderName()));
    // The second result is returned as it is, success or failure; there is never a third attempt.
    co_return co_await source.fetch(repo, std::move(names), std::move(root), units, std::nullopt, {});
}

// A bundle of `folder`, loaded as it is or compiled first.
Result<ml::Model> loadBundleDirect(const fs::path& folder, const std::string& entry, std::string_view name,
                                   const ml::ModelConfiguration& configuration) {
    const fs::path bundle = folder / entry;
    // A missing bundle gives modelNotFound with the model's name, and no load is attempted.
    if (!existsAt(bundle)) return platform::fail(toError(AsrModelsError::modelNotFound(std::string(name), bundle)));
    auto direct = ml::Model::load(bundle, configuration);
    if (direct) {
        CtcModels::logger().info(fmt::format("Loaded {} directly from: {}", name, bundle.string()));
        return direct;
    }
    CtcModels::logger().info("Direct load failed, attempting compilation...");
    // Fallback for a bundle that does not load directly: it is loaded as a package, which compiles
    // it first.
    return ml::loadModelPackage(bundle, configuration);
}

// A signed decimal integer: optional sign, one or more digits, in range.
std::optional<std::int64_t> decimalKey(std::string_view key) {
    // Only a leading '+' is stripped by hand, because from_chars accepts '-' for signed types but
    // not '+'. Example: "+7" becomes "7" and parses to 7.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    // This rejects "" and "+" (empty after stripping) and a lone "-" before parsing.
    if (key.empty() || key == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    // Parsing must succeed and consume the whole key. "1e2" stops at 'e' and is rejected.
    // "9223372036854775808" is out of range for int64 and is rejected too.
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    if (key.front() == '-' && (key.size() < 2 || key[1] < '0' || key[1] > '9')) return std::nullopt;
    return value;
}

}  // namespace

// ---- Variants

std::span<const CtcModelVariant> CtcModelVariant::allCases() { return kAllVariants; }

// A linear, case-sensitive, exact comparison against each rawValue, so "CTC110M" or "ctc110m "
// gives nullopt.
std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view raw) {
    for (const CtcModelVariant variant : kAllVariants)
        if (variant.rawValue() == raw) return variant;
    return std::nullopt;
}

// Any value other than ctc110m maps to the ctc06b strings; displayName and repo make the same
// two-way choice.
std::string_view CtcModelVariant::rawValue() const { return value_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::string_view CtcModelVariant::displayName() const {
    return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

// ---- Folders and checks

const AppLogger& CtcModels::logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

fs::path CtcModels::defaultCacheDirectory(const platform::Environment& environment, CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(environment, variant.repo().folderName());
}

fs::path CtcModels::modelFolder(const fs::path& folder, CtcModelVariant variant) {
    // Given "models/mine", ctc110m gives "models/parakeet-ctc-110m-coreml". The default cache
    // directory already ends in that name, so it maps to itself.
    return parentOf(folder) / std::string(variant.repo().folderName());
}

bool CtcModels::modelsExist(const fs::path& folder) {
    // Existence only: a bundle folder that is present but unreadable still counts. A missing
    // vocabulary makes the whole set absent.
    for (const auto& name : ModelNames::CTC::requiredModels())
        if (!existsAt(folder / std::string(name))) return false;
    return existsAt(folder / kVocabName);
}

Result<CtcVocabulary> CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / kVocabName;
    if (!existsAt(file)) return platform::fail(toError(AsrModelsError::modelNotFound(kVocabName, file)));
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json) return platform::fail(json.error());

    CtcVocabulary vocabulary;
    // First pass: the root must be an object whose values are all strings. Otherwise the result is
    // an empty vocabulary and still a success, e.g. ["a","b"] or {"0":"a","1":2}.
    bool allStrings = json->is_object();
    if (allStrings)
        for (const auto& [key, value] : json->items()) allStrings = allStrings && value.is_string();
    if (allStrings) {
        for (const auto& [key, value] : json->items())
            if (const auto id = decimalKey(key)) vocabulary.insert_or_assign(*id, value.get<std::string>());
    }
    logger().info(fmt::format("Loaded CTC vocabulary with {} tokens from {}", vocabulary.size(), file.string()));
    return vocabulary;
}

// ---- Download and load

Task<Result<fs::path>> CtcModels::download(AsrModelSource source, std::optional<fs::path> folder,
                                           CtcModelVariant variant, bool force) {
    // With no folder the default cache directory is used, which modelFolder maps to itself.
    const fs::path given = folder ? *folder : defaultCacheDirectory(source.environment, variant);
    const fs::path target = modelFolder(given, variant);
    logger().info(fmt::format("Preparing CTC models ({}) at: {}", variant.displayName(), target.string()));
    // The fetch root is the parent of target; the source appends the repository folder again, so
    // files land in target.
    const fs::path root = target.parent_path();

    // Force deletes the whole model folder, unrelated files included. A removal error ends the
    // download with writeFailed, before anything is fetched.
    if (force) {
        if (existsAt(target)) {
            std::error_code ec;
            fs::remove_all(target, ec);
            if (ec)
                co_return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Could not remove",
                                                             target, ec.message()));
        }
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        co_return target;
    }

    // Each bundle is fetched separately, each with its own repair and retry. The first failure
    // returns, and bundles already fetched stay on disk.
    const std::array<std::string, 2> bundles{kMelName, kEncoderName};
    for (const std::string& name : bundles) {
        std::vector<std::string> names = namesOf({name});
        auto fetched = co_await fetchWithRepair(source, variant.repo(), std::move(names), root,
                                                ml::ComputeUnits::cpuAndNeuralEngine);
        if (!fetched) co_return platform::fail(fetched.error());
    }
    logger().info(fmt::format("Successfully downloaded CTC models ({})", variant.displayName()));
    co_return target;
}

Task<Result<CtcModels>> CtcModels::load(AsrModelSource source, fs::path folder, CtcModelVariant variant) {
    const fs::path target = modelFolder(folder, variant);
    logger().info(fmt::format("Loading CTC models ({}) from: {}", variant.displayName(), target.string()));
    const ml::ModelConfiguration configuration = ctcConfiguration();
    std::vector<std::string> names = namesOf({kMelName, kEncoderName});
    // load always asks the source, even when the files exist; only missing files are downloaded.
    auto fetched = co_await fetchWithRepair(source, variant.repo(), std::move(names), target.parent_path(),
                                            configuration.computeUnits);
    if (!fetched) co_return platform::fail(fetched.error());
    const auto mel = fetched->find(kMelName);
    const auto encoder = fetched->find(kEncoderName);
    // Both names must come back in the fetched map; a source that leaves one out gives
    // loadingFailed.
    if (mel == fetched->end() || encoder == fetched->end())
        co_return platform::fail(
            toError(AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models")));
    // The vocabulary is read from target, the fetched sibling, not from the folder given.
    auto vocabulary = loadVocabulary(target);
    if (!vocabulary) co_return platform::fail(vocabulary.error());
    logger().info(fmt::format("Successfully loaded CTC models ({}) and vocabulary", variant.displayName()));
    co_return CtcModels{mel->second, encoder->second, configuration, std::move(*vocabulary), variant};
}

Task<Result<CtcModels>> CtcModels::downloadAndLoad(AsrModelSource source, std::optional<fs::path> folder,
                                                   CtcModelVariant variant) {
    // Never forced: a complete cache folder skips fetching here, and load then fetches again from
    // the source.
    auto downloaded = co_await download(source, std::move(folder), variant, false);
    if (!downloaded) co_return platform::fail(downloaded.error());
    co_return co_await load(std::move(source), std::move(*downloaded), variant);
}

Task<Result<CtcModels>> CtcModels::loadDirect(fs::path folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    const ml::ModelConfiguration configuration = ctcConfiguration();
    // The mel model is loaded first; its failure returns before the encoder is tried.
    auto mel = loadBundleDirect(folder, kMelName, ModelNames::CTC::melSpectrogram, configuration);
    if (!mel) co_return platform::fail(mel.error());
    auto encoder = loadBundleDirect(folder, kEncoderName, ModelNames::CTC::audioEncoder, configuration);
    if (!encoder) co_return platform::fail(encoder.error());
    logger().info("CTC models loaded with computeUnits: " + computeUnitsLogName(configuration.computeUnits));
    // Unlike load, the vocabulary comes from the given folder itself.
    auto vocabulary = loadVocabulary(folder);
    if (!vocabulary) co_return platform::fail(vocabulary.error());
    logger().info(fmt::format("Successfully loaded CTC models directly ({} vocab tokens)", vocabulary->size()));
    co_return CtcModels{std::move(*mel), std::move(*encoder), configuration, std::move(*vocabulary), variant};
}

}  // namespace auralith
