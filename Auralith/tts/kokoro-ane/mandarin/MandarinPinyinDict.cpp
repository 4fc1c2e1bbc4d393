/*
 * Loads the pinyin dictionary from two binary files into lookup tables. parseSingles reads records
 * (a little-endian code point, a reading count, then length-prefixed UTF-8 readings) into a map.
 * parsePhrases reads records (a little-endian 16-bit key length, the key, a count, then readings)
 * into a MandarinPhraseTable. That table is an open-addressing hash table that keeps all keys in
 * one string and refers to each distinct reading by id. load reads and parses the singles file,
 * then the phrases file, and stops at the first failure; a malformed record becomes a LoadError
 * naming where the data ran short.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyinDict.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Auralith/tts/kokoro-ane/mandarin/LittleEndian.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

using DictLoadError = MandarinPinyinDict::LoadError;

std::unexpected<DictLoadError> truncated(std::string payload) {
    return std::unexpected(DictLoadError::truncated(std::move(payload)));
}

std::string_view textAt(platform::ByteView data, std::size_t at, std::size_t length) {
    // The caller has already bounds-checked these bytes. The view points into data and is valid
    // only while data is.
    return {reinterpret_cast<const char*>(data.data()) + at, length};
}

// The r readings of one record starting at `p`; `p` moves past them.
template <typename Text>
std::expected<std::vector<Text>, DictLoadError> readReadings(platform::ByteView data, std::size_t& p, std::size_t count,
                                                         const std::string& what) {
    // Each reading is one length byte (so at most 255 bytes) followed by that many bytes of UTF-8.
    // Invalid UTF-8 is reported through the same truncated error, with a "utf8" payload.
    std::vector<Text> readings;
    readings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (p + 1 > data.size()) return truncated(what + " pinyin");
        const std::size_t length = data[p];
        if (p + 1 + length > data.size()) return truncated(what + " pinyin payload");
        const std::string_view reading = textAt(data, p + 1, length);
        if (!platform::text::isValidUtf8(reading)) return truncated(what + " pinyin utf8");
        readings.emplace_back(reading);
        p += 1 + length;
    }
    return readings;
}

}  // namespace

MandarinPhraseTable::MandarinPhraseTable(const std::unordered_map<std::string, std::vector<std::string>>& map) {
    for (const auto& [key, list] : map) insert(key, std::vector<std::string_view>(list.begin(), list.end()));
}

// Probes linearly from the key's hash, masked to the power-of-two slot count. A slot holds entry
// index + 1, so 0 marks an empty slot and the search ends there. insert keeps at most half the
// slots filled, so an empty one is always reached.
std::uint32_t MandarinPhraseTable::find(std::string_view key) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return npos;
        const Entry& e = entries_[slot - 1];
        if (std::string_view(keys_).substr(e.keyOffset, e.keyLength) == key) return slot - 1;
    }
}

// Doubles the slot array (64 when it is empty) and places every entry again from its stored key,
// because masked positions change with the size.
void MandarinPhraseTable::grow() {
    std::vector<std::uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t index = 0; index < entries_.size(); ++index) {
        const Entry& e = entries_[index];
        std::size_t i = std::hash<std::string_view>{}(std::string_view(keys_).substr(e.keyOffset, e.keyLength)) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = index + 1;
    }
    slots_ = std::move(slots);
}

// Rounds the slot count up to a power of two at least twice the final entry count, so the inserts
// that follow need no grow. Example: an empty table with 100 records goes 64, 128, 256; slots_
// becomes 128 and grow doubles it to 256.
void MandarinPhraseTable::reserve(std::size_t records, std::size_t keyBytes, std::size_t readings) {
    keys_.reserve(keys_.size() + keyBytes);
    entries_.reserve(entries_.size() + records);
    readingIds_.reserve(readingIds_.size() + readings);
    std::size_t slots = slots_.empty() ? 64 : slots_.size();
    while (slots < (entries_.size() + records) * 2) slots *= 2;
    if (slots > slots_.size()) {
        slots_.resize(slots / 2);  // grow() doubles it and places the entries again
        grow();
    }
}

// Readings are turned into ids first, and a new text takes the next index of syllables_, so a
// syllable shared by many phrases is stored once.
void MandarinPhraseTable::insert(std::string_view key, const std::vector<std::string_view>& readings) {
    const auto readingsOffset = readingIds_.size();
    for (std::string_view reading : readings) {
        auto it = syllableIds_.find(std::string(reading));
        if (it == syllableIds_.end()) {
            it = syllableIds_.emplace(std::string(reading), static_cast<std::uint32_t>(syllables_.size())).first;
            syllables_.emplace_back(reading);
        }
        readingIds_.push_back(it->second);
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    // One probe finds either the key (a later record replaces its readings)
    // or the free slot where it goes.
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(key) & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
        Entry& e = entries_[slots_[i] - 1];
        if (std::string_view(keys_).substr(e.keyOffset, e.keyLength) == key) {
            // The entry now points at the new run of ids; its key and slot stay where they are.
            e.readingsOffset = readingsOffset;
            e.readingCount = static_cast<std::uint32_t>(readings.size());
            return;
        }
    }
    entries_.push_back({keys_.size(), static_cast<std::uint32_t>(key.size()),
                        static_cast<std::uint32_t>(readings.size()), readingsOffset});
    keys_.append(key);
    // Stored as index + 1, which keeps 0 free to mark an empty slot.
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

// Returns the reading texts in stored order, or nullopt for a key not in the table.
std::optional<std::vector<std::string>> MandarinPhraseTable::readings(std::string_view key) const {
    const std::uint32_t index = find(key);
    if (index == npos) return std::nullopt;
    const Entry& e = entries_[index];
    std::vector<std::string> out;
    out.reserve(e.readingCount);
    for (std::uint32_t i = 0; i < e.readingCount; ++i) out.push_back(syllables_[readingIds_[e.readingsOffset + i]]);
    return out;
}

std::string MandarinPinyinDict::LoadError::description() const {
    return "Mandarin G2P dict " + payload + " is truncated";
}

// Every LoadError maps to the same domain and code 1; only the description says which part ran
// short.
platform::Error toError(const MandarinPinyinDict::LoadError& error) {
    return platform::Error::make("MandarinPinyinDict.LoadError", 1, "truncated", error.description());
}

// maxPhraseCharCount_ ends as the largest grapheme count among the phrase keys.
MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    phrases_.forEachKey([this](std::string_view key) {
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, platform::text::graphemeCount(key));
    });
}

// A later record for the same code point replaces the earlier one through insert_or_assign. Empty
// data gives an empty map.
std::expected<MandarinPinyinDict::Singles, DictLoadError> MandarinPinyinDict::parseSingles(platform::ByteView data) {
    Singles singles;
    std::size_t p = 0;
    while (p < data.size()) {
        if (p + 5 > data.size()) return truncated("singles");
        const std::uint32_t codePoint = mandarin::readU32LE(data, p);
        const std::size_t count = data[p + 4];
        p += 5;
        auto readings = readReadings<std::string>(data, p, count, "singles");
        if (!readings) return std::unexpected(readings.error());
        singles.insert_or_assign(codePoint, std::move(*readings));
    }
    return singles;
}

std::expected<MandarinPinyinDict::Phrases, DictLoadError> MandarinPinyinDict::parsePhrases(platform::ByteView data) {
    // A first walk over the record lengths sizes the table once; it only
    // counts, and the parse below reports any fault.
    std::size_t records = 0, keyBytes = 0, readingCount = 0;
    for (std::size_t q = 0; q + 3 <= data.size();) {
        const std::size_t k = mandarin::readU16LE(data, q);
        if (q + 3 + k > data.size()) break;
        std::size_t count = data[q + 2 + k];
        ++records;
        keyBytes += k;
        readingCount += count;
        q += 3 + k;
        // Reading lengths are skipped without bounds checks; once q passes the end, the loop
        // condition stops the walk.
        for (; count > 0 && q < data.size(); --count) q += 1 + std::size_t(data[q]);
    }
    Phrases phrases;
    phrases.reserve(records, keyBytes, readingCount);
    std::size_t p = 0;
    // Records are parsed in file order, so a repeated key keeps the readings of its last record.
    while (p < data.size()) {
        if (p + 3 > data.size()) return truncated("phrases");
        const std::size_t keyLength = mandarin::readU16LE(data, p);
        // Both the key and its count byte must fit before the count is read.
        if (p + 2 + keyLength + 1 > data.size()) return truncated("phrases payload");
        const std::string_view key = textAt(data, p + 2, keyLength);
        if (!platform::text::isValidUtf8(key)) return truncated("phrases utf8");
        const std::size_t count = data[p + 2 + keyLength];
        p += 3 + keyLength;
        auto readings = readReadings<std::string_view>(data, p, count, "phrases");
        if (!readings) return std::unexpected(readings.error());
        phrases.insert(key, *readings);
    }
    return phrases;
}

// Format errors become platform errors through toError, while read errors are passed on as
// readFile returned them. The singles file is parsed before the phrases file is read, so a bad
// singles file fails the load without reading the other file.
platform::Result<MandarinPinyinDict> MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                                              const std::filesystem::path& phrasesURL) {
    auto singleBytes = platform::readFile(singlesURL);
    if (!singleBytes) return platform::fail(singleBytes.error());
    auto singles = parseSingles(*singleBytes);
    if (!singles) return platform::fail(toError(singles.error()));
    auto phraseBytes = platform::readFile(phrasesURL);
    if (!phraseBytes) return platform::fail(phraseBytes.error());
    auto phrases = parsePhrases(*phraseBytes);
    if (!phrases) return platform::fail(toError(phrases.error()));
    return MandarinPinyinDict(std::move(*phrases), std::move(*singles));
}

}  // namespace auralith
