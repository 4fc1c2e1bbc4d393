/*
 * Finds the four CosyVoice3 stage bundles and the speech-embedding table under one folder, then
 * loads the stages and caches them. loadIfNeeded resolves every path before loading any model. It
 * then loads the stages in kStages order and sets loadedModels_ and speechEmbeddingsURL_ only
 * after all have succeeded. models and speechEmbeddingsFile read that state on the same strand, so
 * a caller sees either no set or a complete one. loadModel prefers a compiled bundle and compiles
 * a package at most once, keeping the result beside it.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3ModelStore.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "Auralith/foundation/CacheRoots.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// One row per stage; its position in kStages is also its position in CosyVoice3Models.
struct Stage {
    const char* subfolder;
    const char* baseName;
    bool followsCaller;  // else CPU and GPU
};

// The order must stay prefill, decode, flow, hift, because loadIfNeeded assigns the loaded models
// to those fields by index.
constexpr std::array<Stage, 4> kStages{{
    {CosyVoice3Constants::Files::llmPrefillDirectory, "LLM-Prefill-T256-M768-fp16", true},
    {CosyVoice3Constants::Files::llmDecodeDirectory, "LLM-Decode-M768-fp16", false},
    {CosyVoice3Constants::Files::flowDirectory, "Flow-N250-fp16", false},
    {CosyVoice3Constants::Files::hiftDirectory, "HiFT-T500-fp16", false},
}};

}  // namespace

// Created on first use and shared by every store.
const AppLogger& CosyVoice3ModelStore::logger() {
    static const AppLogger instance("CosyVoice3ModelStore");
    return instance;
}

CosyVoice3ModelStore::CosyVoice3ModelStore(platform::Executor& executor, fs::path directory,
                                           ml::ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits), strand_(executor) {}

platform::Result<fs::path> CosyVoice3ModelStore::resolveModelURL(const std::string& subfolder,
                                                                 const std::string& baseName) const {
    // The order sets priority: compiled before package, and top level before subfolder. If
    // D/B.mlpackage and D/S/B.mlmodelc both exist, the top-level package wins.
    const std::array<fs::path, 4> candidates{
        directory_ / (baseName + ".mlmodelc"), directory_ / (baseName + ".mlpackage"),
        directory_ / subfolder / (baseName + ".mlmodelc"), directory_ / subfolder / (baseName + ".mlpackage")};
    for (const auto& candidate : candidates)
        if (existsAt(candidate)) return candidate;
    // Lists all four searched paths in search order, so the error shows every place that was
    // checked.
    return cosyVoice3Failure(CosyVoice3Error::modelFileNotFound(
        fmt::format("{}, {}, {}, {}", candidates[0].string(), candidates[1].string(), candidates[2].string(),
                    candidates[3].string())));
}

platform::Result<fs::path> CosyVoice3ModelStore::resolveEmbeddingsURL(const std::string& subfolder,
                                                                      const std::string& fileName) const {
    const fs::path inSubfolder = directory_ / subfolder / fileName;
    const fs::path atTop = directory_ / fileName;
    // The subfolder is checked first here, the reverse of the stage search.
    if (existsAt(inSubfolder)) return inSubfolder;
    if (existsAt(atTop)) return atTop;
    return cosyVoice3Failure(CosyVoice3Error::modelFileNotFound(inSubfolder.string() + ", " + atTop.string()));
}

platform::Result<ml::Model> CosyVoice3ModelStore::loadModel(const fs::path& bundle,
                                                            const ml::ModelConfiguration& configuration) {
    // A compiled bundle is loaded as it is, with no sibling lookup or compiling.
    if (bundle.extension() == ".mlmodelc") return ml::Model::load(bundle, configuration);
    // The sibling sits in the same folder with the same stem: ".../Flow.mlpackage" maps to
    // ".../Flow.mlmodelc".
    const fs::path compiled = bundle.parent_path() / (bundle.stem().string() + ".mlmodelc");
    // A compiled copy that is there is used even when damaged: its error is
    // reported rather than hidden by compiling again.
    if (existsAt(compiled)) return ml::Model::load(compiled, configuration);

    auto temporary = ml::compileModel(bundle);
    if (!temporary) return platform::fail(temporary.error());
    std::error_code ec;
    // Clears anything left at the target so the rename can place the new copy; the rename's error
    // code replaces the removal's, so only the rename decides the branch below.
    fs::remove_all(compiled, ec);
    // Fails when the target is not writable or the temporary folder is on another file system.
    fs::rename(*temporary, compiled, ec);
    if (ec) {
        // The copy could not be put in place (a read-only folder, another
        // file system): run from the temporary bundle, which a loaded model
        // no longer needs, so it goes at once.
        auto model = ml::Model::load(*temporary, configuration);
        // Removes the whole temporary folder once the model is loaded; a removal error is ignored
        // and the load result is returned as it is.
        fs::remove_all(temporary->parent_path(), ec);
        return model;
    }
    // remove deletes only an empty directory, so this succeeds only because the bundle has already
    // been moved out.
    fs::remove(temporary->parent_path(), ec);  // the now empty temporary folder
    return ml::Model::load(compiled, configuration);
}

platform::Task<platform::Status> CosyVoice3ModelStore::loadIfNeeded() {
    // Every read and write of the cached state happens on the strand, so concurrent calls run one
    // after another, and a later caller finds the models already set.
    co_await platform::resumeOn(strand_);
    // A repeat call neither logs nor loads.
    if (loadedModels_) co_return platform::ok();
    const auto started = std::chrono::steady_clock::now();
    logger().info("Loading CosyVoice3 CoreML models from " + directory_.string() + "...");

    std::array<fs::path, 4> bundles;
    // All paths are resolved before any load, so a missing file fails the call before any model
    // has loaded.
    for (std::size_t i = 0; i < kStages.size(); ++i) {
        auto url = resolveModelURL(kStages[i].subfolder, kStages[i].baseName);
        if (!url) co_return platform::fail(url.error());
        bundles[i] = *url;
    }
    auto table = resolveEmbeddingsURL(CosyVoice3Constants::Files::embeddingsDirectory,
                                      CosyVoice3Constants::Files::speechEmbedding);
    if (!table) co_return platform::fail(table.error());

    std::array<ml::Model, 4> loaded;
    for (std::size_t i = 0; i < kStages.size(); ++i) {
        ml::ModelConfiguration configuration;
        // Only the prefill stage takes the caller's units; the other three are fixed to CPU and
        // GPU.
        configuration.computeUnits = kStages[i].followsCaller ? computeUnits_ : ml::ComputeUnits::cpuAndGPU;
        auto model = loadModel(bundles[i], configuration);
        // An early return drops the partly filled array and leaves the store unset, so a later
        // call starts over from path resolution.
        if (!model) co_return platform::fail(model.error());
        loaded[i] = std::move(*model);
        // The message names ".mlpackage" even when the model came from a compiled bundle.
        logger().info(fmt::format("Loaded {}.mlpackage", kStages[i].baseName));
    }
    // Set only after all four stages have loaded.
    loadedModels_ = CosyVoice3Models{loaded[0], loaded[1], loaded[2], loaded[3]};
    speechEmbeddingsURL_ = *table;
    logger().info(fmt::format("All CosyVoice3 models loaded in {:.2f}s",
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    co_return platform::ok();
}

platform::Task<platform::Result<CosyVoice3Models>> CosyVoice3ModelStore::models() {
    co_await platform::resumeOn(strand_);
    // Fails until a loadIfNeeded call has succeeded.
    if (!loadedModels_) co_return cosyVoice3Failure(CosyVoice3Error::notInitialized());
    co_return *loadedModels_;
}

platform::Task<platform::Result<fs::path>> CosyVoice3ModelStore::speechEmbeddingsFile() {
    co_await platform::resumeOn(strand_);
    if (!speechEmbeddingsURL_) co_return cosyVoice3Failure(CosyVoice3Error::notInitialized());
    co_return *speechEmbeddingsURL_;
}

}  // namespace auralith
