#pragma once

// The pronunciation dictionary of Kokoro synthesis ("us_lexicon_cache.json":
// lower-case words and case-sensitive words, each mapped to Kokoro phoneme
// tokens), the objects of Kokoro synthesis that exist once per process, and
// the synthesizer's operations around the lexicon: loading it with the tokens
// the vocabulary knows, making sure its file is present, and making sure the
// grapheme-to-phoneme model can serve the words it lacks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/KokoroResources.h"
#include "Auralith/tts/MultilingualG2PModel.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

using LexiconWordMap = std::map<std::string, std::vector<std::string>, std::less<>>;
using KokoroTokenSet = std::set<std::string, std::less<>>;

// Two maps from a word to its phoneme tokens, keeping only allowed tokens.
// Operations run one at a time on the cache's strand; readers get copies.
class KokoroLexiconCache {
public:
    // The decoded file: both members are required.
    struct CachePayload {
        LexiconWordMap lower;
        LexiconWordMap caseSensitive;
        static platform::Result<CachePayload> decode(std::string_view json);
        // "lower" first, then "caseSensitive".
        std::string encode() const;
    };
    struct Statistics {
        std::int64_t entryCount = 0;
        std::int64_t tokenCount = 0;
        std::int64_t characterCount = 0;  // UTF-16 code units of every key and token
    };

    explicit KokoroLexiconCache(platform::Executor& executor);
    virtual ~KokoroLexiconCache() = default;

    LexiconWordMap wordToPhonemes() const;
    LexiconWordMap caseSensitiveWordToPhonemes() const;
    bool isLoaded() const;

    // Loads "<directory>/us_lexicon_cache.json" unless loaded with a
    // non-empty case-sensitive map.
    virtual platform::Task<platform::Status> load(std::filesystem::path directory, KokoroTokenSet allowed);
    virtual platform::Task<Statistics> statistics();
    // Reads, filters and stores one file; false when nothing was stored.
    virtual platform::Task<bool> loadFromFile(std::filesystem::path file, KokoroTokenSet allowed);

private:
    bool loadFromFileOnStrand(const std::filesystem::path& file, const KokoroTokenSet& allowed);

    AppLogger logger_{"KokoroSynthesizer"};
    mutable std::mutex mutex_;
    LexiconWordMap wordToPhonemes_;
    LexiconWordMap caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
    platform::Strand strand_;
};

// The objects of Kokoro synthesis that exist once per process; the
// composition root owns one and passes it by reference.
struct KokoroPackageContext {
    KokoroPackageContext(platform::Executor& executor, const ModelRegistry& registry, platform::HttpClient& session);

    const ModelRegistry& registry;
    platform::HttpClient& session;
    G2PModel g2pModel;
    MultilingualG2PModel multilingualG2PModel;
    KokoroVocabulary vocabulary;
    KokoroLexiconCache lexiconCache;
};

// What one synthesis carries down its calls (on whichever thread they run).
struct KokoroSynthesisContext {
    LexiconAssetManager* lexiconAssets = nullptr;
};

struct KokoroSynthesizer {
    using LexiconCache = KokoroLexiconCache;
    // Where a line for the user's console goes.
    using StandardOutput = std::function<void(std::string_view line)>;

    // Fills the package's lexicon cache from the Kokoro model folder, keeping
    // the tokens of the vocabulary (loaded first when needed).
    static platform::Task<platform::Status> loadLexicon(KokoroPackageContext& package);
    // Has the synthesis's lexicon asset manager fetch the lexicon file when missing.
    static platform::Task<platform::Status> ensureLexiconAssets(KokoroSynthesisContext context);
    // When the text holds words the lexicon lacks, makes sure the English
    // grapheme-to-phoneme model loads; under "CI" a failure only prints a line.
    static platform::Task<platform::Status> checkOutOfVocabularyWords(std::string text, KokoroPackageContext& package,
                                                                      StandardOutput standardOutput);
    // Writes the line and a newline to the process's standard output.
    static void writeToStandardOutput(std::string_view line);
};

}  // namespace auralith
