#pragma once

// The two pinyin dictionaries of the Mandarin front end: readings of single
// characters ("pinyin_single.bin") and of multi-character words
// ("pinyin_phrases.bin"), both compact little-endian record files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

class MandarinPinyinDict {
public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

    struct LoadError {
        enum class Case { truncated };
        Case kind = Case::truncated;
        std::string payload;  // the part of the file that is short or bad
        static LoadError truncated(std::string payload) { return {Case::truncated, std::move(payload)}; }
        std::string description() const;
        friend bool operator==(const LoadError&, const LoadError&) = default;
    };

    MandarinPinyinDict(Phrases phrases, Singles singles);
    // Reads and parses the singles file, then the phrases file; the first
    // failure (the read's file error or the parse's LoadError) is returned.
    static platform::Result<MandarinPinyinDict> load(const std::filesystem::path& singlesURL,
                                                     const std::filesystem::path& phrasesURL);

    static std::expected<Singles, LoadError> parseSingles(platform::ByteView data);
    static std::expected<Phrases, LoadError> parsePhrases(platform::ByteView data);

    const Phrases& phrases() const { return phrases_; }
    const Singles& singles() const { return singles_; }
    // Grapheme clusters of the longest phrase key, at least 1.
    std::size_t maxPhraseCharCount() const { return maxPhraseCharCount_; }

private:
    Phrases phrases_;
    Singles singles_;
    std::size_t maxPhraseCharCount_ = 1;
};

platform::Error toError(const MandarinPinyinDict::LoadError& error);

}  // namespace auralith
