/*
 * Holds the per-generation table of Parakeet model constants and file names, and builds on it the
 * presence checks, the vocabulary reader and the coroutines that fetch and load a model set. Every
 * path goes through parentOf and modelFolder, so a directory D resolves to parent(D)/<repository
 * folder>. download fetches each entry of downloadList into that root, one awaited fetch at a
 * time. load fetches the front end, then the decoder, the joint and, for tdtCtc110m, an optional
 * CTC head, and reads the vocabulary last. The only state the file keeps is constant tables and
 * the function-local logger.
 */
#include "Auralith/asr/AsrModels.h"

#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/CacheRoots.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Task;

// ---- Generations

namespace {

// One generation's constants. A row is found by its position, not by its version field, so that
// field only documents the row.
struct VersionRow {
    AsrModelVersion::Value version;
    std::string_view name;
    Repo::Value repo;
    int blankId;
    int encoderHiddenSize;
    int decoderLayers;
    bool hasFusedPreprocessor;
    bool isCtcOnly;
};

// Rows must stay in the order of AsrModelVersion::Value (v2 = 0 … tdtJa = 4), because row()
// indexes this array by the raw enum value.
constexpr std::array<VersionRow, 5> kVersions{{
    {AsrModelVersion::v2, "v2", Repo::parakeetV2, 1024, 1024, 2, false, false},
    {AsrModelVersion::v3, "v3", Repo::parakeetV3, 8192, 1024, 2, false, false},
    {AsrModelVersion::tdtCtc110m, "tdtCtc110m", Repo::parakeetTdtCtc110m, 1024, 512, 1, true, false},
    {AsrModelVersion::ctcZhCn, "ctcZhCn", Repo::parakeetCtcZhCn, 7000, 1024, 2, false, true},
    {AsrModelVersion::tdtJa, "tdtJa", Repo::parakeetJa, 3072, 1024, 2, false, false},
}};

// The order allCases() reports. It matches the enum order, though nothing here depends on that.
constexpr std::array<AsrModelVersion, 5> kAllVersions{AsrModelVersion::v2, AsrModelVersion::v3,
                                                      AsrModelVersion::tdtCtc110m, AsrModelVersion::ctcZhCn,
                                                      AsrModelVersion::tdtJa};

// Direct index with no bounds check: for example, tdtCtc110m has raw value 2 and reads
// kVersions[2]. A value outside the enum's five cases would read past the array.
const VersionRow& row(AsrModelVersion version) {
    return kVersions[static_cast<std::size_t>(static_cast<AsrModelVersion::Value>(version))];
}

}  // namespace

// Each accessor below is a plain read of the version's row in kVersions.
std::span<const AsrModelVersion> AsrModelVersion::allCases() { return kAllVersions; }
std::string_view AsrModelVersion::name() const { return row(*this).name; }
Repo AsrModelVersion::repo() const { return row(*this).repo; }
int AsrModelVersion::blankId() const { return row(*this).blankId; }
int AsrModelVersion::encoderHiddenSize() const { return row(*this).encoderHiddenSize; }
int AsrModelVersion::decoderLayers() const { return row(*this).decoderLayers; }
bool AsrModelVersion::hasFusedPreprocessor() const { return row(*this).hasFusedPreprocessor; }
bool AsrModelVersion::isCtcOnly() const { return row(*this).isCtcOnly; }

// ---- Errors

std::string AsrModelsError::description() const {
    // Only modelNotFound uses location. The other cases format message alone.
    switch (kind) {
        case Case::modelNotFound: return "ASR model '" + message + "' not found at: " + location.string();
        case Case::downloadFailed: return "Failed to download ASR models: " + message;
        case Case::loadingFailed: return "Failed to load ASR models: " + message;
        case Case::modelCompilationFailed:
            return "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    }
    // Reached only for a kind outside the four listed cases, which gets an empty description.
    return {};
}

platform::Error toError(const AsrModelsError& error) {
    // Indexed by the case's position, so this list must stay in the same order as
    // AsrModelsError::Case.
    static constexpr const char* kCaseNames[] = {"modelNotFound", "downloadFailed", "loadingFailed",
                                                 "modelCompilationFailed"};
    // The numeric code is the case's position (modelNotFound 0 … modelCompilationFailed 3), which
    // is what isAsrModelsError compares against.
    return platform::Error::make(kAsrModelsErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<int>(error.kind)], error.description());
}

// Matches on domain and code only. The message and location play no part.
bool isAsrModelsError(const platform::Error& error, AsrModelsError::Case kind) {
    return error.is(kAsrModelsErrorDomain, static_cast<int>(kind));
}

// The four known units take their library name. The fallthrough below covers any other raw value
// the enum may hold.
std::string computeUnitsLogName(ml::ComputeUnits units) {
    switch (units) {
        case ml::ComputeUnits::cpuOnly:
        case ml::ComputeUnits::cpuAndGPU:
        case ml::ComputeUnits::all:
        case ml::ComputeUnits::cpuAndNeuralEngine: return std::string(ml::computeUnitsName(units));
    }
    // For example, a raw value of 7 logs as "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

AsrModelSource AsrModelSource::from(DownloadUtils& downloads, platform::Environment environment) {
    AsrModelSource source;
    source.environment = std::move(environment);
    // Captures the download service by reference and forwards every argument to loadModels
    // unchanged, so `downloads` must outlive every fetch made through this source.
    source.fetch = [&downloads](Repo repo, std::vector<std::string> names, fs::path directory,
                                ml::ComputeUnits units, std::optional<std::string> variant,
                                DownloadUtils::ProgressHandler progress) {
        return downloads.loadModels(repo, std::move(names), std::move(directory), units, std::move(variant),
                                    std::move(progress));
    };
    return source;
}

// ---- Files of a generation

namespace {

// The entry names of one generation; ctcZhCn is checked with the v2 names.
struct Entries {
    // Defaults to the shared preprocessor name. entriesOf sets it explicitly in every return
    // anyway.
    std::string_view preprocessor = ModelNames::ASR::preprocessorFile;
    std::optional<std::string_view> encoder;
    std::string_view decoder;
    std::string_view joint;
};

// v3 takes its encoder name from the precision and has its own joint. tdtCtc110m has no encoder
// entry because its preprocessor holds the encoder. tdtJa uses its own file names throughout.
Entries entriesOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    using ASR = ModelNames::ASR;
    // v2 and ctcZhCn break out of the switch so that both reach the default names below.
    switch (version) {
        case AsrModelVersion::v3: return {ASR::preprocessorFile, encoderFileName(precision), ASR::decoderFile, ASR::jointV3File};
        case AsrModelVersion::tdtCtc110m: return {ASR::preprocessorFile, std::nullopt, ASR::decoderFile, ASR::jointFile};
        case AsrModelVersion::tdtJa:
            return {ModelNames::TDTJa::preprocessorFile, ModelNames::TDTJa::encoderFile, ModelNames::TDTJa::decoderFile,
                    ModelNames::TDTJa::jointFile};
        case AsrModelVersion::v2:
        case AsrModelVersion::ctcZhCn: break;
    }
    return {ASR::preprocessorFile, ASR::encoderFile, ASR::decoderFile, ASR::jointFile};
}

// The required model entries of the presence check: the catalogue's sets.
ModelNameSet requiredEntries(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // Same grouping as entriesOf: v3 depends on precision, tdtCtc110m uses the fused set, and v2
    // and ctcZhCn share the default set.
    switch (version) {
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
        case AsrModelVersion::v2:
        case AsrModelVersion::ctcZhCn: break;
    }
    return ModelNames::ASR::requiredModels();
}

// tdtJa has its own vocabulary name. Every other generation picks one by repository.
std::string_view vocabularyFileOf(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                             : ModelNames::ASR::vocabulary(version.repo());
}

// The parent of a directory, a trailing separator notwithstanding.
fs::path parentOf(const fs::path& directory) {
    // Strips trailing separators first. For "/a/b/": has_filename() is false, parent_path() gives
    // "/a/b", and the final parent is "/a". Without the loop the result would be "/a/b", the
    // directory itself.
    fs::path p = directory;
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p.parent_path();
}

// Where a generation's files lie for a given model directory.
fs::path modelFolder(const fs::path& directory, AsrModelVersion version) {
    // For example, "/cache/Models/anything" with v3 gives "/cache/Models/<v3 repository folder>".
    return parentOf(directory) / std::string(version.repo().folderName());
}

// A link counts only when what it points at is there.
bool resolvesAt(const fs::path& path) {
    // fs::exists follows links, so a dangling link counts as absent. A filesystem error also
    // yields false instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

// "int4" or "int8" for v3; none for every other generation.
std::optional<std::string> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // Only v3 has per-precision encoders. The variant is passed to every fetch of a v3 set,
    // including its decoder and joint.
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(rawValue(precision));
}

// An entry name and the compute units to load it with.
struct ModelSpec {
    std::string fileName;
    ml::ComputeUnits computeUnits;
};
using DownloadSpec = ModelSpec;

// Order matters: the fetches run in this order and the first failure stops the rest. The
// preprocessor is pinned to cpuOnly, except for tdtCtc110m, where it carries the encoder and so
// gets the requested units.
std::vector<DownloadSpec> downloadList(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                       ml::ComputeUnits units) {
    const Entries e = entriesOf(version, precision);
    const auto s = [](std::string_view name) { return std::string(name); };
    // tdtCtc110m has no encoder entry. Dereferencing e.encoder on this path would be invalid.
    if (version == AsrModelVersion::tdtCtc110m)
        return {{s(e.preprocessor), units}, {s(e.decoder), units}, {s(e.joint), units}};
    // Every other generation has an encoder, so *e.encoder is set here.
    return {{s(e.preprocessor), ml::ComputeUnits::cpuOnly}, {s(*e.encoder), units}, {s(e.decoder), units},
            {s(e.joint), units}};
}

// The subset of downloadList that load fetches before the decoder and joint, with the same
// compute-unit rules.
std::vector<ModelSpec> frontEndList(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                    ml::ComputeUnits units) {
    const Entries e = entriesOf(version, precision);
    if (version == AsrModelVersion::tdtCtc110m) return {{std::string(e.preprocessor), units}};
    return {{std::string(e.preprocessor), ml::ComputeUnits::cpuOnly}, {std::string(*e.encoder), units}};
}

// A decimal token id: an optional sign, then ASCII digits, within a signed
// 64-bit integer. Ids beyond the decoder's int are skipped like any other
// key that names no token.
std::optional<int> tokenId(std::string_view key) {
    // Traces: "+12" gives 12, "-3" gives -3, "+-1" gives nothing (after the plus comes '-', not a
    // digit), "1x" gives nothing (trailing text), and "99999999999" gives nothing (beyond int).
    std::string_view digits = key;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    else if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    // A non-empty `digits` also guarantees `key` is non-empty, so the key.front() read that
    // follows is valid.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes the minus sign itself, never a plus.
    const std::string_view text = key.front() == '+' ? digits : key;
    // A value beyond int64 makes from_chars report result_out_of_range, which is rejected like a
    // malformed key.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The int64 parse lets a value that fits int64 but not int reach this range check, where it is
    // dropped.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// The refusal of a CTC-only set by the transducer download or load.
platform::Error ctcOnlyRefusal(AsrModelVersion version, bool download) {
    // The message names the version through name(), for example "ctcZhCn".
    if (download)
        return toError(AsrModelsError::downloadFailed(fmt::format(
            "CTC-only model {} must be downloaded via its dedicated model class (e.g., CtcZhCnModels)", version.name())));
    return toError(AsrModelsError::loadingFailed(fmt::format(
        "CTC-only model {} must be loaded via its dedicated manager class (e.g., CtcZhCnManager)", version.name())));
}

platform::Error unexpectedFormat() {
    return toError(AsrModelsError::loadingFailed("Vocabulary file has unexpected format"));
}

}  // namespace

// An empty array or empty object yields an empty vocabulary, not nothing.
std::optional<AsrVocabulary> vocabularyFromDocument(const platform::Json& json) {
    AsrVocabulary vocabulary;
    // Array form: the position is the id, so ["a", "b"] gives {0: "a", 1: "b"}. A single
    // non-string element rejects the whole document.
    if (json.is_array()) {
        int id = 0;
        for (const auto& piece : json) {
            if (!piece.is_string()) return std::nullopt;
            vocabulary.emplace(id++, piece.get<std::string>());
        }
        return vocabulary;
    }
    // Any other JSON type, such as a string or number, is not a vocabulary.
    if (!json.is_object()) return std::nullopt;
    // The first pass checks every value, including those under keys that are not ids. So {"x": 1,
    // "0": "a"} is rejected before anything is inserted.
    for (const auto& [key, piece] : json.items())
        if (!piece.is_string()) return std::nullopt;
    // The second pass builds the map. Keys that tokenId rejects, such as "unk", are skipped
    // silently.
    for (const auto& [key, piece] : json.items()) {
        const auto id = tokenId(key);
        // No decoder emits a negative id: such a file is not a vocabulary.
        if (id && *id < 0) return std::nullopt;
        // insert_or_assign lets keys naming the same id, such as "1" and "+1", overwrite each
        // other. The piece seen later in iteration is the one kept.
        if (id) vocabulary.insert_or_assign(*id, piece.get<std::string>());
    }
    return vocabulary;
}

std::string replaceWordStarts(std::string text) {
    // U+2581 is three bytes in UTF-8, so the match and the skip below work on that whole byte
    // sequence.
    static constexpr std::string_view kWordStart = "\u2581";
    std::string out;
    out.reserve(text.size());
    // Copies the text byte by byte except at a mark. For example, "▁hello▁world" becomes " hello
    // world". A mark split across the end of the text is left as it is.
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kWordStart.size(), kWordStart) == 0) {
            out.push_back(' ');
            i += kWordStart.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// ---- Folders, configurations and checks

const ModelNameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

const AppLogger& AsrModels::logger() {
    // A function-local static, so it is built once on first use, and that initialization is safe
    // across threads.
    static const AppLogger instance("AsrModels");
    return instance;
}

ml::ModelConfiguration AsrModels::defaultConfiguration(const platform::Environment& environment,
                                                       bool allowLowPrecisionAccumulationOnGPU) {
    ml::ModelConfiguration configuration;
    // Only the presence of "CI" is tested; its value is ignored.
    configuration.computeUnits =
        environment.has("CI") ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecisionAccumulationOnGPU;
    return configuration;
}

// The folder name comes from the version's repository, which is the same folder modelFolder
// derives from this directory.
fs::path AsrModels::defaultCacheDirectory(const platform::Environment& environment, AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(environment, version.repo().folderName());
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // The folder beside `directory`, not `directory` itself, is what gets checked.
    const fs::path folder = modelFolder(directory, version);
    // Stops at the first missing entry. The vocabulary is checked only after all entries are
    // present.
    for (const auto& entry : requiredEntries(version, precision))
        if (!resolvesAt(folder / entry)) return false;
    return resolvesAt(folder / std::string(vocabularyFileOf(version)));
}

bool AsrModels::modelsExist(const fs::path& directory) {
    // Lowercased on both sides, so the match ignores case.
    const std::string path = platform::text::lowercased(directory.string());
    AsrModelVersion detected = AsrModelVersion::v3;
    // The first match in this order wins, so a path containing more than one repository folder
    // name is read as the earliest. ctcZhCn is never detected, and a path matching none falls back
    // to v3.
    for (const AsrModelVersion candidate :
         {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        if (path.find(platform::text::lowercased(candidate.repo().folderName())) != std::string::npos) {
            detected = candidate;
            break;
        }
    }
    // The precision is always int8 here, whatever encoder the folder actually holds.
    return modelsExist(directory, detected, ParakeetEncoderPrecision::int8);
}

Task<bool> AsrModels::isModelValid(platform::Environment environment, AsrModelVersion version,
                                   ParakeetEncoderPrecision precision) {
    // Always checks the default cache folder for the version, never a caller-chosen directory.
    const fs::path directory = defaultCacheDirectory(environment, version);
    if (!modelsExist(directory, version, precision)) {
        logger().info("Model validation failed: model files not found");
        co_return false;
    }
    const fs::path folder = modelFolder(directory, version);
    ml::ModelConfiguration configuration;
    // The trial loads always run on the CPU, whatever units a real load would use.
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;

    const Entries e = entriesOf(version, precision);
    // Trials run in pipeline order, with tdtCtc110m skipping the encoder. Each loaded model is
    // dropped at the end of its iteration, so only loadability is tested.
    std::vector<std::pair<std::string_view, std::string_view>> trials{{"Preprocessor", e.preprocessor}};
    if (version != AsrModelVersion::tdtCtc110m) trials.emplace_back("Encoder", *e.encoder);
    trials.emplace_back("Decoder", e.decoder);
    trials.emplace_back("Joint", e.joint);
    for (const auto& [display, entry] : trials) {
        auto model = ml::Model::load(folder / std::string(entry), configuration);
        if (!model) {
            logger().error(fmt::format("Model validation failed: {} - {}", display, model.error().description));
            co_return false;
        }
    }
    co_return true;
}

// Failures come in three kinds: a missing file gives modelNotFound with the file name and full
// path, a read or JSON error gives loadingFailed "Vocabulary parsing failed", and a wrong shape
// gives loadingFailed with the unexpected-format message.
Result<AsrVocabulary> AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    const std::string fileName(vocabularyFileOf(version));
    const fs::path path = modelFolder(directory, version) / fileName;
    // Uses the same link-following existence rule as the presence check.
    if (!resolvesAt(path)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        return platform::fail(toError(AsrModelsError::modelNotFound(fileName, path)));
    }
    // Read and parse failures are reported as one parsing failure; a
    // document of the wrong shape keeps its own message.
    const auto parsingFailed = [&path](const platform::Error& error) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.description);
        return platform::fail(toError(AsrModelsError::loadingFailed("Vocabulary parsing failed")));
    };
    auto bytes = platform::readFile(path);
    if (!bytes) return parsingFailed(bytes.error());
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json) return parsingFailed(json.error());
    auto vocabulary = vocabularyFromDocument(*json);
    // Reached for well-formed JSON that is neither an array of strings nor an object of strings,
    // or that has a negative id key.
    if (!vocabulary) return platform::fail(unexpectedFormat());
    logger().info(fmt::format("Loaded vocabulary with {} tokens from {}", vocabulary->size(), path.string()));
    return std::move(*vocabulary);
}

// ---- Download and load

namespace {
// A fetch's list of one name. (Made outside the coroutines: g++ 12 cannot
// keep an initializer list alive across an await.)
std::vector<std::string> oneName(const std::string& name) { return {name}; }

// Removes whatever is at `path`; fails with the file error when it stays.
platform::Status removeIfPresent(const fs::path& path) {
    // symlink_status looks at the link itself, so a dangling link still counts as present and is
    // removed.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return platform::ok();
    // remove_all deletes a whole directory tree. Only an error code makes this fail, and the
    // system message goes into the file error.
    fs::remove_all(path, ec);
    if (ec) return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Could not remove", path,
                                                      ec.message()));
    return platform::ok();
}
}  // namespace

Task<Result<fs::path>> AsrModels::download(AsrModelSource source, std::optional<fs::path> directory, bool force,
                                           AsrModelVersion version, ParakeetEncoderPrecision precision,
                                           DownloadUtils::ProgressHandler progress) {
    // CTC-only sets are refused before any filesystem work.
    if (version.isCtcOnly()) co_return platform::fail(ctcOnlyRefusal(version, true));
    const fs::path target = directory ? *directory : defaultCacheDirectory(source.environment, version);
    logger().info("Downloading ASR models to: " + target.string());
    // Fetches go to the parent of the target, where each repository has its own folder.
    const fs::path root = parentOf(target);

    // force removes the target itself and skips the presence check. Without force, a complete set
    // returns at once with no fetch.
    if (force) {
        if (auto removed = removeIfPresent(target); !removed) co_return platform::fail(removed.error());
    } else if (modelsExist(target, version, precision)) {
        logger().info("ASR models already present at: " + target.string());
        co_return target;
    }

    // The units come from the shared default configuration helper, not from the caller, and apply
    // to every entry except a pinned preprocessor.
    const ml::ComputeUnits units =
        MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine).computeUnits;
    const std::vector<DownloadSpec> specs = downloadList(version, precision, units);
    // Each entry is fetched alone and awaited before the next. Entries fetched before a failure
    // stay in the cache.
    for (const DownloadSpec& spec : specs) {
        auto fetched = co_await source.fetch(version.repo(), oneName(spec.fileName), root, spec.computeUnits,
                                             variantOf(version, precision), progress);
        // The first failed fetch ends the download with that fetch's error unchanged.
        if (!fetched) co_return platform::fail(fetched.error());
    }
    logger().info("Successfully downloaded ASR models");
    co_return target;
}

// Order: front end, decoder, joint, optional CTC head, then vocabulary. Any required step that
// fails ends the load with no partial set returned.
Task<Result<AsrModels>> AsrModels::load(AsrModelSource source, fs::path directory,
                                        std::optional<ml::ModelConfiguration> configuration, AsrModelVersion version,
                                        ParakeetEncoderPrecision precision, DownloadUtils::ProgressHandler progress) {
    if (version.isCtcOnly()) co_return platform::fail(ctcOnlyRefusal(version, false));
    logger().info("Loading ASR models from: " + directory.string());
    const ml::ModelConfiguration config =
        configuration ? *configuration
                      : MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
    // Models and the vocabulary are looked up beside `directory`, in parent(directory)/<repository
    // folder>.
    const fs::path root = parentOf(directory);
    const Repo repo = version.repo();
    const auto variant = variantOf(version, precision);
    const Entries entries = entriesOf(version, precision);

    // std::less<> allows lookup by the string_view entry names below without building strings.
    std::map<std::string, ml::Model, std::less<>> frontEnd;
    const std::vector<ModelSpec> specs = frontEndList(version, precision, config.computeUnits);
    // A fetch that succeeds but lacks the requested name is skipped here. It is then reported
    // below as the missing preprocessor or encoder.
    for (const ModelSpec& spec : specs) {
        auto fetched = co_await source.fetch(repo, oneName(spec.fileName), root, spec.computeUnits, variant, progress);
        if (!fetched) co_return platform::fail(fetched.error());
        const auto it = fetched->find(spec.fileName);
        // Skipping instead of failing lets the checks that follow name the specific missing model.
        if (it == fetched->end()) continue;
        frontEnd.insert_or_assign(spec.fileName, it->second);
        logger().info(
            fmt::format("Loaded {} with compute units: {}", spec.fileName, computeUnitsLogName(spec.computeUnits)));
    }
    // Every generation needs a preprocessor. Only tdtCtc110m skips the encoder check, since
    // entries.encoder is empty for it alone.
    const auto preprocessor = frontEnd.find(entries.preprocessor);
    if (preprocessor == frontEnd.end())
        co_return platform::fail(toError(AsrModelsError::loadingFailed("Failed to load preprocessor model")));
    std::optional<ml::Model> encoder;
    if (entries.encoder) {
        const auto it = frontEnd.find(*entries.encoder);
        if (it == frontEnd.end())
            co_return platform::fail(toError(
                AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)")));
        encoder = it->second;
    }

    const std::string decoderName(entries.decoder);
    // The decoder and joint use the configuration's units, with no cpuOnly pinning.
    auto decoderFetch = co_await source.fetch(repo, oneName(decoderName), root, config.computeUnits, variant, progress);
    if (!decoderFetch) co_return platform::fail(decoderFetch.error());
    const auto decoder = decoderFetch->find(decoderName);
    if (decoder == decoderFetch->end())
        co_return platform::fail(toError(AsrModelsError::loadingFailed("Failed to load decoder model")));

    const std::string jointName(entries.joint);
    auto jointFetch = co_await source.fetch(repo, oneName(jointName), root, config.computeUnits, variant, progress);
    if (!jointFetch) co_return platform::fail(jointFetch.error());
    const auto joint = jointFetch->find(jointName);
    // The extra hint is added only for v3. For other versions the suffix is empty.
    if (joint == jointFetch->end()) {
        const std::string suffix = version == AsrModelVersion::v3
                                       ? " (required for v3; delete the models directory to force a fresh download)"
                                       : "";
        co_return platform::fail(
            toError(AsrModelsError::loadingFailed("Failed to load joint model " + jointName + suffix)));
    }
    logger().info("Loaded " + jointName);

    // The head is optional: no local copy, a failed local load or a non-cancelled fetch failure
    // leaves it empty, and the load goes on.
    std::optional<ml::Model> ctcHead;
    // Only tdtCtc110m looks for a CTC head.
    if (version == AsrModelVersion::tdtCtc110m) {
        const std::string headName(ModelNames::ASR::ctcHeadFile);
        // The local copy is looked for in the tdtCtc110m folder beside the directory, under the
        // shared head file name.
        const fs::path local = root / std::string(Repo(Repo::parakeetTdtCtc110m).folderName()) / headName;
        std::error_code ec;
        // symlink_status counts a dangling link as present. Loading it then fails and only logs a
        // warning, and the remote fetch below is tried.
        if (fs::exists(fs::symlink_status(local, ec))) {
            ml::ModelConfiguration headConfiguration;
            headConfiguration.computeUnits = config.computeUnits;
            auto loaded = ml::Model::load(local, headConfiguration);
            if (loaded) {
                logger().info("[Beta] Loaded CTC head model from local directory");
                ctcHead = std::move(*loaded);
            } else {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        // The fallback fetch comes from a separate repository, with no variant.
        if (!ctcHead) {
            auto fetched = co_await source.fetch(Repo::parakeetCtc110m, oneName(headName), root, config.computeUnits,
                                                 std::nullopt, progress);
            if (fetched) {
                if (const auto it = fetched->find(headName); it != fetched->end()) {
                    logger().info("[Beta] Loaded CTC head model from HF repo");
                    ctcHead = it->second;
                }
            } else if (fetched.error().isCancellation()) {
                // A missing head never fails the load, but a cancelled load stops here.
                co_return platform::fail(fetched.error());
            } else {
                // Any failure other than cancellation is logged and the set is built without a
                // head.
                logger().warning("CTC head model not available: " + fetched.error().description);
            }
        }
    }

    // Read last, so a missing or malformed vocabulary fails the load only after every model has
    // been fetched.
    auto vocabulary = loadVocabulary(directory, version);
    if (!vocabulary) co_return platform::fail(vocabulary.error());

    logger().info("Successfully loaded all ASR models with optimized compute units");
    co_return AsrModels{std::move(encoder),   preprocessor->second,   decoder->second, joint->second,
                        std::move(ctcHead), config, std::move(*vocabulary), version};
}

// Always v3 with the int8 encoder, and the default v3 folder when no directory is given.
Task<Result<AsrModels>> AsrModels::load(AsrModelSource source, std::optional<fs::path> directory,
                                        std::optional<ml::ModelConfiguration> configuration,
                                        DownloadUtils::ProgressHandler progress) {
    // Defaults to the v3 folder even when a caller only wants a directory-less load.
    fs::path target = directory ? *directory : defaultCacheDirectory(source.environment, AsrModelVersion::v3);
    co_return co_await load(std::move(source), std::move(target), std::move(configuration), AsrModelVersion::v3,
                            ParakeetEncoderPrecision::int8, std::move(progress));
}

Task<Result<AsrModels>> AsrModels::loadFromCache(AsrModelSource source,
                                                 std::optional<ml::ModelConfiguration> configuration,
                                                 AsrModelVersion version, DownloadUtils::ProgressHandler progress) {
    // Always the version's default folder and the int8 encoder. There is no precision parameter to
    // pass through.
    fs::path directory = defaultCacheDirectory(source.environment, version);
    co_return co_await load(std::move(source), std::move(directory), std::move(configuration), version,
                            ParakeetEncoderPrecision::int8, std::move(progress));
}

// Chains download then load. A download failure is returned as is, and load never runs.
Task<Result<AsrModels>> AsrModels::downloadAndLoad(AsrModelSource source, std::optional<fs::path> directory,
                                                   std::optional<ml::ModelConfiguration> configuration,
                                                   AsrModelVersion version, ParakeetEncoderPrecision precision,
                                                   DownloadUtils::ProgressHandler progress) {
    // The source and progress are passed by copy here, because they are used again in the load
    // that follows. download is never forced.
    auto downloaded = co_await download(source, std::move(directory), false, version, precision, progress);
    if (!downloaded) co_return platform::fail(downloaded.error());
    // Loads from the directory download returned, which is the given directory or the version's
    // default folder.
    co_return co_await load(std::move(source), std::move(*downloaded), std::move(configuration), version, precision,
                            std::move(progress));
}

}  // namespace auralith
