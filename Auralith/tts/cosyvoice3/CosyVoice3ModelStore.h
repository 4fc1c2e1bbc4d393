#pragma once

// Finds and loads the four CosyVoice3 stages (prefill, decode, flow, HiFT)
// from one model folder and remembers where the speech-token table lies. A
// stage is found compiled (".mlmodelc") or as a package (".mlpackage"), at the
// top of the folder or in its own subfolder; a package is compiled once and
// the compiled copy is moved beside it, so later starts load that directly.
//
// Operations run one at a time on the store's strand. Only the prefill stage
// follows the caller's compute units; the others always run on CPU and GPU.

#include <filesystem>
#include <optional>
#include <string>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

class CosyVoice3ModelStore {
public:
    CosyVoice3ModelStore(platform::Executor& executor, std::filesystem::path directory,
                         platform::ml::ComputeUnits computeUnits);

    const std::filesystem::path& directory() const { return directory_; }

    // Loads all four stages once; nothing is kept unless all succeed.
    platform::Task<platform::Status> loadIfNeeded();
    // notInitialized until loadIfNeeded has succeeded.
    platform::Task<platform::Result<CosyVoice3Models>> models();
    platform::Task<platform::Result<std::filesystem::path>> speechEmbeddingsFile();

    // D/B.mlmodelc, D/B.mlpackage, D/S/B.mlmodelc, D/S/B.mlpackage: the first
    // that exists; modelFileNotFound listing all four otherwise.
    platform::Result<std::filesystem::path> resolveModelURL(const std::string& subfolder,
                                                            const std::string& baseName) const;
    // D/S/F, then D/F.
    platform::Result<std::filesystem::path> resolveEmbeddingsURL(const std::string& subfolder,
                                                                 const std::string& fileName) const;
    // A compiled bundle is loaded as it is; a package through its sibling
    // compiled bundle, compiling and moving it there first when it is absent.
    static platform::Result<platform::ml::Model> loadModel(const std::filesystem::path& bundle,
                                                           const platform::ml::ModelConfiguration& configuration);

    static const AppLogger& logger();

private:
    std::filesystem::path directory_;
    platform::ml::ComputeUnits computeUnits_;
    platform::Strand strand_;
    std::optional<CosyVoice3Models> loadedModels_;
    std::optional<std::filesystem::path> speechEmbeddingsURL_;
};

}  // namespace auralith
