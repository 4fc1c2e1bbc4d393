#pragma once

// The two pinyin dictionaries of the Mandarin front end: readings of single
// characters ("pinyin_single.bin") and of multi-character words
// ("pinyin_phrases.bin"), both compact little-endian record files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"
#include "platform/values/HugePageArray.h"

namespace auralith {

// The phrase map, stored compactly: a phrase file holds hundreds of thousands
// of short records, and one heap node per key and per reading would take
// several times the file's size. Keys live in one byte arena, readings are
// interned syllables referred to by index, and an open-addressing index finds
// a key; each index slot keeps bits of the key's hash beside the entry's
// number, so a probe seldom reads an entry whose key differs. The large arrays sit in
// huge-page memory (a 20 MB file fills tens of megabytes at once). Immutable
// once built.
class MandarinPhraseTable {
public:
    MandarinPhraseTable() = default;
    explicit MandarinPhraseTable(const std::unordered_map<std::string, std::vector<std::string>>& map);

    // Room for `records` keys of `keyBytes` bytes in all with `readings` readings,
    // so that building a large table never moves or rehashes it.
    void reserve(std::size_t records, std::size_t keyBytes, std::size_t readings);
    // Adds or replaces (a later record wins) the readings of `key`.
    void insert(std::string_view key, const std::vector<std::string_view>& readings);

    // The hash `insert` and the lookups use for `key`; `prefetch` brings its
    // index slot towards the cache ahead of an insert.
    static std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
    void prefetch(std::uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    void insert(std::string_view key, std::uint64_t hash, std::span<const std::string_view> readings);

    // The readings of `key`, one per character, or nothing when it is absent.
    std::optional<std::vector<std::string>> readings(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != npos; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    template <typename F>
    void forEachKey(F&& f) const {
        for (const auto& e : entries_) f(keyOf(e));
    }

private:
    static constexpr std::uint32_t npos = 0xFFFFFFFF;
    // Offsets of 32 bits: a table holds less than 4 GB of keys and of readings.
    struct Entry {
        std::uint32_t keyOffset;
        std::uint32_t readingsOffset;
        std::uint32_t keyLength;
        std::uint32_t readingCount;
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::string_view keyOf(const Entry& e) const { return {keys_.data() + e.keyOffset, e.keyLength}; }
    std::uint32_t find(std::string_view key) const;
    void grow();
    void rehash(std::size_t count);
    std::uint32_t syllableId(std::string_view reading);
    std::uint32_t internedSyllableId(std::string_view reading);

    // Readings of up to 8 bytes (nearly all pinyin) as a number, in
    // a small direct-mapped cache in front of the interning map: a file's
    // few hundred syllables recur millions of times.
    struct RecentSyllable {
        std::uint64_t packed = 0;
        std::uint32_t length = 0;  // 0: an empty slot
        std::uint32_t id = 0;
    };
    static constexpr int kRecentBits = 10;
    std::vector<RecentSyllable> recent_;

    platform::HugePageVector<char> keys_;
    platform::HugePageVector<Entry> entries_;
    platform::HugePageVector<std::uint32_t> readingIds_;
    std::vector<std::string> syllables_;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> syllableIds_;
    // Entry number + 1 in the low bits (those of indexMask_), the top bits of
    // the key's hash above them; 0 is empty. Four bytes a slot keep the index
    // small enough for much of it to stay in the cache while a file is read.
    platform::HugePageVector<std::uint32_t> slots_;
    std::uint32_t indexMask_ = 0;
    std::uint32_t tagOf(std::uint64_t hash) const {
        return static_cast<std::uint32_t>(hash >> 32) & ~indexMask_;
    }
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
