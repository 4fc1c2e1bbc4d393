#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyinDict.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "Auralith/tts/kokoro-ane/mandarin/LittleEndian.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

using LoadError = MandarinPinyinDict::LoadError;

std::unexpected<LoadError> truncated(std::string payload) {
    return std::unexpected(LoadError::truncated(std::move(payload)));
}

std::string_view textAt(platform::ByteView data, std::size_t at, std::size_t length) {
    return {reinterpret_cast<const char*>(data.data()) + at, length};
}

// Appends the r readings of one record starting at `p` to `readings`; `p`
// moves past them.
template <typename Text>
std::optional<LoadError> readReadings(platform::ByteView data, std::size_t& p, std::size_t count, const char* what,
                                      std::vector<Text>& readings) {
    for (std::size_t i = 0; i < count; ++i) {
        if (p + 1 > data.size()) return LoadError::truncated(std::string(what) + " pinyin");
        const std::size_t length = data[p];
        if (p + 1 + length > data.size()) return LoadError::truncated(std::string(what) + " pinyin payload");
        const std::string_view reading = textAt(data, p + 1, length);
        if (!platform::text::isValidUtf8(reading)) return LoadError::truncated(std::string(what) + " pinyin utf8");
        readings.emplace_back(reading);
        p += 1 + length;
    }
    return std::nullopt;
}

}  // namespace

MandarinPhraseTable::MandarinPhraseTable(const std::unordered_map<std::string, std::vector<std::string>>& map) {
    for (const auto& [key, list] : map) insert(key, std::vector<std::string_view>(list.begin(), list.end()));
}

std::uint32_t MandarinPhraseTable::find(std::string_view key) const {
    if (slots_.empty()) return npos;
    const std::uint64_t hash = hashOf(key);
    const std::uint32_t tag = tagOf(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return npos;
        if ((slot & ~indexMask_) != tag) continue;
        const std::uint32_t index = (slot & indexMask_) - 1;
        if (keyOf(entries_[index]) == key) return index;
    }
}

void MandarinPhraseTable::grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

// Places the entries again by their keys' hashes in `count` slots.
void MandarinPhraseTable::rehash(std::size_t count) {
    slots_.assignZeroed(count);
    // Entry numbers + 1 stay below the slot count (at most 3/4 of it is used).
    const int indexBits = std::countr_zero(count);
    indexMask_ = indexBits >= 32 ? 0xFFFFFFFF : (std::uint32_t{1} << indexBits) - 1;
    const std::size_t mask = count - 1;
    for (std::uint32_t index = 0; index < entries_.size(); ++index) {
        const std::uint64_t hash = hashOf(keyOf(entries_[index]));
        std::size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = tagOf(hash) | (index + 1);
    }
}

void MandarinPhraseTable::reserve(std::size_t records, std::size_t keyBytes, std::size_t readings) {
    keys_.reserve(keys_.size() + keyBytes);
    entries_.reserve(entries_.size() + records);
    readingIds_.reserve(readingIds_.size() + readings);
    std::size_t slots = slots_.empty() ? 64 : slots_.size();
    while (slots * 3 < (entries_.size() + records) * 4) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

std::uint32_t MandarinPhraseTable::internedSyllableId(std::string_view reading) {
    auto it = syllableIds_.find(reading);
    if (it == syllableIds_.end()) {
        it = syllableIds_.emplace(std::string(reading), static_cast<std::uint32_t>(syllables_.size())).first;
        syllables_.emplace_back(reading);
    }
    return it->second;
}

std::uint32_t MandarinPhraseTable::syllableId(std::string_view reading) {
    if (reading.empty() || reading.size() > sizeof(std::uint64_t)) return internedSyllableId(reading);
    // A number that tells readings of one length apart, read without a
    // variable-length copy (whose narrow stores the wide load would wait for).
    const auto* bytes = reinterpret_cast<const unsigned char*>(reading.data());
    const std::size_t n = reading.size();
    std::uint64_t packed;
    if (n >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + n - 4, 4);
        packed = low | std::uint64_t{high} << 32;
    } else {
        packed = bytes[0] | std::uint64_t{bytes[n / 2]} << 8 | std::uint64_t{bytes[n - 1]} << 16;
    }
    if (recent_.empty()) recent_.resize(std::size_t{1} << kRecentBits);
    RecentSyllable& recent = recent_[((packed ^ reading.size()) * 0x9E3779B97F4A7C15ull) >> (64 - kRecentBits)];
    if (recent.length == reading.size() && recent.packed == packed) return recent.id;
    const std::uint32_t id = internedSyllableId(reading);
    recent = {packed, static_cast<std::uint32_t>(reading.size()), id};
    return id;
}

void MandarinPhraseTable::insert(std::string_view key, const std::vector<std::string_view>& readings) {
    insert(key, hashOf(key), readings);
}

void MandarinPhraseTable::insert(std::string_view key, std::uint64_t hash, std::span<const std::string_view> readings) {
    if (keys_.size() + key.size() > npos || readingIds_.size() + readings.size() > npos)
        throw std::length_error("phrase table beyond 4 GB");
    const auto readingsOffset = static_cast<std::uint32_t>(readingIds_.size());
    for (std::string_view reading : readings) readingIds_.push_back(syllableId(reading));
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
    // One probe finds either the key (a later record replaces its readings)
    // or the free slot where it goes.
    const std::uint32_t tag = tagOf(hash);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
        if ((slots_[i] & ~indexMask_) != tag) continue;
        Entry& e = entries_[(slots_[i] & indexMask_) - 1];
        if (keyOf(e) == key) {
            e.readingsOffset = readingsOffset;
            e.readingCount = static_cast<std::uint32_t>(readings.size());
            return;
        }
    }
    entries_.push_back({static_cast<std::uint32_t>(keys_.size()), readingsOffset, static_cast<std::uint32_t>(key.size()),
                        static_cast<std::uint32_t>(readings.size())});
    keys_.append(key.data(), key.size());
    slots_[i] = tag | static_cast<std::uint32_t>(entries_.size());
}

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

platform::Error toError(const MandarinPinyinDict::LoadError& error) {
    return platform::Error::make("MandarinPinyinDict.LoadError", 1, "truncated", error.description());
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    phrases_.forEachKey([this](std::string_view key) {
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, platform::text::graphemeCount(key));
    });
}

std::expected<MandarinPinyinDict::Singles, LoadError> MandarinPinyinDict::parseSingles(platform::ByteView data) {
    Singles singles;
    std::size_t p = 0;
    while (p < data.size()) {
        if (p + 5 > data.size()) return truncated("singles");
        const std::uint32_t codePoint = mandarin::readU32LE(data, p);
        const std::size_t count = data[p + 4];
        p += 5;
        std::vector<std::string> readings;
        readings.reserve(count);
        if (auto fault = readReadings(data, p, count, "singles", readings)) return std::unexpected(std::move(*fault));
        singles.insert_or_assign(codePoint, std::move(readings));
    }
    return singles;
}

std::expected<MandarinPinyinDict::Phrases, LoadError> MandarinPinyinDict::parsePhrases(platform::ByteView data) {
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
        for (; count > 0 && q < data.size(); --count) q += 1 + std::size_t(data[q]);
    }
    Phrases phrases;
    phrases.reserve(records, keyBytes, readingCount);
    // Records are decoded a few at a time and their index slots fetched
    // together before they are inserted, so that the inserts' cache misses
    // overlap instead of following one another.
    constexpr std::size_t kBatch = 16;
    struct Pending {
        std::string_view key;
        std::uint64_t hash;
        std::size_t firstReading, readingCount;
    };
    std::array<Pending, kBatch> batch;
    std::size_t pending = 0;
    std::vector<std::string_view> readings;
    auto insertPending = [&] {
        for (std::size_t b = 0; b < pending; ++b)
            phrases.insert(batch[b].key, batch[b].hash,
                           std::span(readings).subspan(batch[b].firstReading, batch[b].readingCount));
        pending = 0;
        readings.clear();
    };
    std::size_t p = 0;
    while (p < data.size()) {
        if (p + 3 > data.size()) return truncated("phrases");
        const std::size_t keyLength = mandarin::readU16LE(data, p);
        if (p + 2 + keyLength + 1 > data.size()) return truncated("phrases payload");
        const std::string_view key = textAt(data, p + 2, keyLength);
        if (!platform::text::isValidUtf8(key)) return truncated("phrases utf8");
        const std::size_t count = data[p + 2 + keyLength];
        p += 3 + keyLength;
        const std::size_t first = readings.size();
        if (auto fault = readReadings(data, p, count, "phrases", readings)) return std::unexpected(std::move(*fault));
        const std::uint64_t hash = Phrases::hashOf(key);
        phrases.prefetch(hash);
        batch[pending++] = {key, hash, first, count};
        if (pending == kBatch) insertPending();
    }
    insertPending();
    return phrases;
}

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
