#pragma once

// The two pinyin dictionaries of the Mandarin front end: readings of single
// characters ("pinyin_single.bin") and of multi-character words
// ("pinyin_phrases.bin"), both compact little-endian record files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

// The phrase map, stored compactly: a phrase file holds hundreds of thousands
// of short records, and one heap node per key and per reading would take
// several times the file's size. Keys live in one byte arena, readings are
// interned syllables referred to by index, and an open-addressing index finds
// a key. Immutable once built.
class MandarinPhraseTable {
public:
    MandarinPhraseTable() = default;
    explicit MandarinPhraseTable(const std::unordered_map<std::string, std::vector<std::string>>& map);

    // Room for `records` keys of `keyBytes` bytes in all with `readings` readings,
    // so that building a large table never moves or rehashes it.
    void reserve(std::size_t records, std::size_t keyBytes, std::size_t readings);
    // Adds or replaces (a later record wins) the readings of `key`.
    void insert(std::string_view key, const std::vector<std::string_view>& readings);

    // The readings of `key`, one per character, or nothing when it is absent.
    std::optional<std::vector<std::string>> readings(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != npos; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    template <typename F>
    void forEachKey(F&& f) const {
        for (const auto& e : entries_) f(std::string_view(keys_).substr(e.keyOffset, e.keyLength));
    }

private:
    static constexpr std::uint32_t npos = 0xFFFFFFFF;
    struct Entry {
        std::uint64_t keyOffset = 0;
        std::uint32_t keyLength = 0;
        std::uint32_t readingCount = 0;
        std::uint64_t readingsOffset = 0;
    };
    std::uint32_t find(std::string_view key) const;
    void grow();

    std::string keys_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> readingIds_;
    std::vector<std::string> syllables_;
    std::unordered_map<std::string, std::uint32_t> syllableIds_;
    std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
};

class MandarinPinyinDict {
public:
    using Phrases = MandarinPhraseTable;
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
