#pragma once

// The tokenizer front: picks the language's tokenizer (loaded from the
// repository's "tokenizer" folder on first use and kept), honours inline IPA
// overrides when allowed, appends the text end-of-sequence id and pads to the
// 256 positions the text encoder takes. Safe to call from several threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/magpie/MagpieLanguageTokenizer.h"
#include "Auralith/tts/magpie/MagpieTypes.h"

namespace auralith {

struct MagpieTokenizedText {
    static constexpr std::size_t length = 256;
    // The real ids first, then 0.
    std::vector<std::int32_t> paddedIds;
    // 1 at the real positions, 0 after.
    std::vector<float> mask;
    // Real ids, the end-of-sequence id included (1 to 256).
    std::int64_t realLength = 0;
    friend bool operator==(const MagpieTokenizedText&, const MagpieTokenizedText&) = default;
};

class MagpieTokenizer {
public:
    MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId);
    virtual ~MagpieTokenizer() = default;
    MagpieTokenizer(const MagpieTokenizer&) = delete;
    MagpieTokenizer& operator=(const MagpieTokenizer&) = delete;

    const std::filesystem::path& tokenizerDir() const { return tokenizerDir_; }
    std::int32_t eosId() const { return eosId_; }

    // The language's tokenizer, loaded on first use; a failed load is retried next time.
    platform::Result<std::shared_ptr<const MagpieLanguageTokenizer>> tokenizer(MagpieLanguage language);
    // Only `options.allowIpaOverride` is read.
    platform::Result<MagpieTokenizedText> tokenize(std::string_view text, MagpieLanguage language,
                                                   const MagpieSynthesisOptions& options);
    // Ids the caller already has (direct phoneme input), ended and padded the same way.
    platform::Result<MagpieTokenizedText> pad(std::vector<std::int32_t> ids) const;

    // Loads without caching.
    virtual platform::Result<std::shared_ptr<const MagpieLanguageTokenizer>> makeTokenizer(
        MagpieLanguage language) const;

private:
    AppLogger logger_{"MagpieTokenizer"};
    std::filesystem::path tokenizerDir_;
    std::int32_t eosId_;
    std::mutex mutex_;
    // Loading runs under the lock, so a language is never loaded twice at once.
    std::map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

}  // namespace auralith
