/*
 * Loads the offline diarizer's four models through DownloadUtils and reads the PLDA psi vector
 * from a JSON parameter file, returning any failure as a Result error. load fetches Segmentation,
 * Embedding and PldaRho in one call on all compute units, then FBank in a second call on the CPU
 * only. Only after both fetches does it call readPldaPsi on the same root, so a missing parameter
 * file fails the load after the models are already fetched. The time from just before the host
 * report to the end is kept as compilationDuration.
 */
#include "Auralith/diarization/offline/OfflineDiarizerModels.h"

#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/values/Bytes.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace ml = platform::ml;
namespace fs = std::filesystem;
using Names = ModelNames::OfflineDiarizer;

namespace {

// Created on first use and shared by every call; it logs under the type's name, which the tests
// match on.
const AppLogger& logger() {
    static const AppLogger shared("OfflineDiarizerModels");
    return shared;
}

// Wraps a message as a processingFailed error; its description carries the "Processing failed: "
// prefix the tests compare against.
platform::Error failed(std::string message) {
    return toError(OfflineDiarizationError::processingFailed(std::move(message)));
}

// Base64 text with every character outside the alphabet (line breaks,
// blanks) left out, as the parameter files are often wrapped.
std::optional<platform::Bytes> decodeLenientBase64(std::string_view text) {
    // Keeps only alphabet characters and padding, so "AB\r\nCD" becomes "ABCD"; whether the rest
    // is valid Base64 (length, padding) is left to base64Decode, which returns nothing on failure.
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            kept.push_back(c);
    return platform::base64Decode(kept);
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory(const platform::Environment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(environment);
}

platform::Result<std::vector<double>> OfflineDiarizerModels::readPldaPsi(const fs::path& directory) {
    const std::string file(Names::pldaParameters);
    // Tried in this order, with the root itself first, so a parameter file placed directly in a
    // supplied folder wins over the repository folders beneath it.
    const fs::path candidates[] = {directory / file, directory / "speaker-diarization" / file,
                                   directory / "speaker-diarization-coreml" / file,
                                   directory / "speaker-diarization-offline" / file};
    const fs::path* found = nullptr;
    for (const auto& candidate : candidates) {
        // An error while checking counts as absent, and the search moves on to the next candidate.
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            found = &candidate;
            break;
        }
    }
    if (!found) return platform::fail(failed("PLDA parameters file not found in " + directory.string()));

    auto bytes = platform::readFile(*found);
    if (!bytes) return platform::fail(bytes.error());
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json) return platform::fail(json.error());

    // Walks tensors → psi → data_base64, requiring an object at each step and a string at the end;
    // any other shape, such as a top-level array or a numeric data field, leaves text null.
    const platform::Json* text = nullptr;
    if (json->is_object()) {
        auto tensors = json->find("tensors");
        if (tensors != json->end() && tensors->is_object()) {
            auto psi = tensors->find("psi");
            if (psi != tensors->end() && psi->is_object()) {
                auto data = psi->find("data_base64");
                if (data != psi->end() && data->is_string()) text = &*data;
            }
        }
    }
    if (!text) return platform::fail(failed("Failed to decode PLDA psi parameters"));
    auto decoded = decodeLenientBase64(text->get_ref<const std::string&>());
    if (!decoded) return platform::fail(failed("Failed to decode PLDA psi parameters"));
    // Fewer than four bytes cannot hold one float32, so empty text and three decoded bytes both
    // end here.
    if (decoded->size() < 4) return platform::fail(failed("PLDA psi tensor is empty"));

    // Integer division drops a trailing partial value: five bytes give one value.
    std::vector<double> values(decoded->size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t word = 0;
        // Assembles the word little-endian on any host: bytes b0 b1 b2 b3 give b3<<24 | b2<<16 |
        // b1<<8 | b0, and bit_cast then reads those bits as a float.
        for (int b = 3; b >= 0; --b) word = word << 8 | (*decoded)[i * 4 + static_cast<std::size_t>(b)];
        values[i] = static_cast<double>(std::bit_cast<float>(word));
    }
    return values;
}

platform::Task<platform::Result<OfflineDiarizerModels>> OfflineDiarizerModels::load(
    DownloadUtils& downloads, platform::Environment environment, std::optional<fs::path> directory,
    std::optional<ml::ModelConfiguration> /*configuration: each model's compute units are fixed*/,
    DownloadUtils::ProgressHandler progressHandler, DownloadUtils::LoadModelsFunction fetch) {
    // Without a directory the default models root is used; psi is also searched from this same
    // root.
    const fs::path root = directory ? *directory : defaultModelsDirectory(environment);
    logger().info("Loading offline diarization models from " + root.string());
    // Started before the host report and the downloads, so the reported duration includes both.
    const auto start = std::chrono::steady_clock::now();
    co_await downloads.logSystemInfo();

    const std::optional<std::string> variant("offline");
    std::vector<std::string> mainNames{std::string(Names::segmentationFile), std::string(Names::embeddingFile),
                                       std::string(Names::pldaRhoFile)};
    // A fetch that fails is repaired and retried once; a result that succeeds but lacks a file is
    // not retried, and take below catches it.
    auto main = co_await downloads.loadModelsRepairingOnce(fetch, Repo::diarizer, std::move(mainNames), root,
                                                           ml::ComputeUnits::all, variant, progressHandler);
    if (!main) co_return platform::fail(main.error());
    // Looks a file up in the loaded set and turns its absence into modelNotLoaded named by the
    // base name, e.g. "Model not loaded: Segmentation".
    auto take = [](DownloadUtils::LoadedModels& models, std::string_view file,
                   std::string_view base) -> platform::Result<ml::Model> {
        auto it = models.find(file);
        if (it == models.end())
            return platform::fail(toError(OfflineDiarizationError::modelNotLoaded(std::string(base))));
        return it->second;
    };
    auto segmentation = take(*main, Names::segmentationFile, Names::segmentation);
    if (!segmentation) co_return platform::fail(segmentation.error());
    auto embedding = take(*main, Names::embeddingFile, Names::embedding);
    if (!embedding) co_return platform::fail(embedding.error());
    auto plda = take(*main, Names::pldaRhoFile, Names::pldaRho);
    if (!plda) co_return platform::fail(plda.error());

    std::vector<std::string> fbankNames{std::string(Names::fbankFile)};
    // A separate call because compute units apply to a whole call, and FBank runs on the CPU only.
    auto fbankModels = co_await downloads.loadModelsRepairingOnce(fetch, Repo::diarizer, std::move(fbankNames), root,
                                                                  ml::ComputeUnits::cpuOnly, variant,
                                                                  progressHandler);
    if (!fbankModels) co_return platform::fail(fbankModels.error());
    auto fbank = take(*fbankModels, Names::fbankFile, Names::fbank);
    if (!fbank) co_return platform::fail(fbank.error());

    // Read from the root rather than the repository folder, so readPldaPsi's candidate order
    // decides which file is used.
    auto psi = readPldaPsi(root);
    if (!psi) co_return platform::fail(psi.error());

    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info(fmt::format(
        "Offline diarization models ready (compile: {:.2f}s, computeUnits: segmentation/embedding/plda=.all, "
        "fbank=.cpuOnly)",
        duration));
    co_return OfflineDiarizerModels(std::move(*segmentation), std::move(*fbank), std::move(*embedding),
                                    std::move(*plda), std::move(*psi), duration);
}

}  // namespace auralith
