/*
 * Works out which files Magpie needs and fetches the missing ones. MagpieTokenizerFiles maps each
 * language to a file-name prefix and its list of tokenizer files. ensureAssets picks the base
 * folder, downloads the whole repository when any required model folder is absent, optionally
 * fetches the decoder_prefill subfolder, then calls ensureTokenizerFiles for each language.
 * Presence is judged by path existence alone, and each step returns at the first fatal error,
 * leaving what was already written in place.
 */
#include "Auralith/tts/magpie/MagpieResourceDownloader.h"

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/Repo.h"

namespace auralith {

namespace fs = std::filesystem;

namespace MagpieTokenizerFiles {

std::string_view prefix(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::english: return "english_phoneme";
        case MagpieLanguage::spanish: return "spanish_phoneme";
        case MagpieLanguage::german: return "german_phoneme";
        case MagpieLanguage::french: return "french_chartokenizer";
        case MagpieLanguage::italian: return "italian_phoneme";
        case MagpieLanguage::vietnamese: return "vietnamese_phoneme";
        case MagpieLanguage::mandarin: return "mandarin_phoneme";
        case MagpieLanguage::hindi: return "hindi_chartokenizer";
    }
    // Reached only for a value outside the listed cases; it yields an empty prefix.
    return {};
}

std::vector<std::string> files(MagpieLanguage language) {
    // The prefix joins each suffix; german gives german_phoneme_token2id.json,
    // german_phoneme_phoneme_dict.json and german_phoneme_heteronyms.json, fetched in that order.
    const std::string p(prefix(language));
    switch (language) {
        case MagpieLanguage::german:
            return {p + "_token2id.json", p + "_phoneme_dict.json", p + "_heteronyms.json"};
        case MagpieLanguage::french:
        case MagpieLanguage::hindi:
            // Character tokenizers need only the token-to-id table.
            return {p + "_token2id.json"};
        case MagpieLanguage::mandarin:
            // The jieba dictionary is fetched though no tokenizer reads it.
            return {p + "_token2id.json",         p + "_pinyin_dict.json",
                    p + "_tone_dict.json",        p + "_ascii_letter_dict.json",
                    "mandarin_pypinyin_char_dict.json", "mandarin_pypinyin_phrase_dict.json",
                    "mandarin_jieba_dict.json"};
        // Every other language, English, Spanish, Italian and Vietnamese among them, gets the
        // token table followed by the phoneme dictionary.
        default:
            return {p + "_token2id.json", p + "_phoneme_dict.json"};
    }
}

}  // namespace MagpieTokenizerFiles

namespace MagpieResourceDownloader {

namespace {

}  // namespace

const AppLogger& logger() {
    static const AppLogger instance("MagpieResourceDownloader");
    return instance;
}

fs::path constantsDirectory(const fs::path& repo) { return repo / MagpieConstants::Files::constantsDirectory; }
fs::path tokenizerDirectory(const fs::path& repo) { return repo / MagpieConstants::Files::tokenizerDirectory; }

platform::Task<platform::Result<fs::path>> ensureAssets(MagpieDownloadServices services,
                                                        std::set<MagpieLanguage> languages,
                                                        std::optional<fs::path> directory, bool includePrefill,
                                                        DownloadUtils::ProgressHandler progressHandler) {
    fs::path base;
    // An explicit directory wins; otherwise the TTS model cache from the registry's environment is
    // used, and failing to locate it ends the task.
    if (directory) {
        base = *directory;
    } else {
        auto cache = ttsModelsCacheDirectory(services.registry.environment());
        if (!cache) co_return platform::fail(cache.error());
        base = *cache;
    }
    // Everything later is checked and written under this repository folder.
    const fs::path repo = base / Repo(Repo::magpieTts).folderName();

    bool missing = false;
    // One absent required model is enough to trigger a full repository download, so the loop stops
    // at the first one.
    for (const auto& name : ModelNames::Magpie::requiredModels())
        if (!existsAt(repo / name)) {
            missing = true;
            break;
        }
    if (missing) {
        logger().info("Downloading Magpie TTS models from HuggingFace…");
        auto downloaded =
            co_await services.downloads.downloadRepo(Repo::magpieTts, base, std::nullopt, std::move(progressHandler));
        if (!downloaded) co_return platform::fail(downloaded.error());
    } else {
        logger().info("Magpie TTS models found in cache");
    }

    // Skipped when not asked for or when the folder already exists, whatever it holds.
    if (includePrefill && !existsAt(repo / MagpieConstants::Files::decoderPrefill)) {
        logger().info("Fetching optional decoder_prefill model");
        auto prefill = co_await services.downloads.downloadSubdirectory(
            Repo::magpieTts, std::string(MagpieConstants::Files::decoderPrefill), repo);
        if (!prefill) {
            // Cancellation stops the whole task; any other failure is only logged, and the folder
            // is still returned so synthesis can use step-by-step prefill.
            if (prefill.error().isCancellation()) co_return platform::fail(prefill.error());
            logger().warning("decoder_prefill unavailable; falling back to step-by-step prefill: " +
                             prefill.error().description);
        }
    }

    // Languages come in std::set order, not the caller's order, and the first failing language
    // ends the task.
    for (const auto language : languages) {
        auto tokenizer = co_await ensureTokenizerFiles(services, language, repo);
        if (!tokenizer) co_return platform::fail(tokenizer.error());
    }
    co_return repo;
}

platform::Task<platform::Status> ensureTokenizerFiles(MagpieDownloadServices services, MagpieLanguage language,
                                                      fs::path repo) {
    const auto names = MagpieTokenizerFiles::files(language);
    if (names.empty()) co_return platform::ok();
    const fs::path folder = tokenizerDirectory(repo);
    // The folder is created before any file is checked so each atomic write has a directory to
    // land in.
    if (auto created = createFolders(folder); !created) co_return platform::fail(created.error());
    const std::string code(rawValue(language));
    for (const auto& name : names) {
        const fs::path destination = folder / name;
        // An existing file is kept whatever its content, empty ones included.
        if (existsAt(destination)) continue;
        const std::string remote = "tokenizer/" + name;
        logger().info("Downloading Magpie tokenizer file: " + remote);
        auto url = services.registry.resolveModel(MagpieConstants::repoId, remote);
        // A URL that cannot be resolved is reported as downloadFailed carrying the registry's
        // message.
        if (!url)
            co_return platform::fail(toError(MagpieError::downloadFailed("failed to resolve HF URL for " + remote +
                                                                         ": " + url.error().description)));
        auto body = co_await AssetDownloader::fetchData(*url, "magpie tokenizer " + name, services.session, logger());
        // Cancellation passes through unchanged; any other fetch failure, or a failed write,
        // becomes tokenizerDataMissing naming the language code and file, and the files after it
        // are not tried.
        if (!body && body.error().isCancellation()) co_return platform::fail(body.error());
        if (!body || !AssetDownloader::writeDataAtomically(*body, destination))
            co_return platform::fail(toError(MagpieError::tokenizerDataMissing(code, name)));
    }
    co_return platform::ok();
}

}  // namespace MagpieResourceDownloader

}  // namespace auralith
