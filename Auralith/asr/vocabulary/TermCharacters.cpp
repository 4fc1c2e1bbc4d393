#include "Auralith/asr/vocabulary/TermCharacters.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "Auralith/foundation/Language.h"
#include "platform/text/Unicode.h"

namespace auralith::vocabulary {
namespace {

bool isPlainAscii(std::string_view text) {
    // A CR LF pair is one character, so texts with CR take the full path.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

// Clusters of several code points, numbered above the Unicode range. The
// table only grows; readers share the lock.
char32_t clusterNumber(const std::string& cluster) {
    static std::shared_mutex mutex;
    static std::unordered_map<std::string, char32_t> numbers;
    {
        std::shared_lock lock(mutex);
        if (const auto it = numbers.find(cluster); it != numbers.end()) return it->second;
    }
    std::unique_lock lock(mutex);
    const auto [it, inserted] = numbers.try_emplace(cluster, static_cast<char32_t>(0x110000 + numbers.size()));
    return it->second;
}

// The edit distance by Myers' bit-parallel method (Hyyrö's form for whole
// texts), for a `pattern` of 1 to 64 characters: one column of the table is
// a few word operations, so a comparison costs about the length of `text`.
// Above `limit` it may stop early and return any distance above it: the
// distance to the whole text falls by at most one per character still to come.
std::size_t bitParallelDistance(const Characters& pattern, const Characters& text, std::size_t limit) {
    const std::size_t m = pattern.size();
    // Where each pattern character occurs: ASCII ones in a direct table, the
    // few others in a linear one (patterns are short, so it beats hashing).
    // Only the entries of the pattern's characters are set and read, as
    // `present` tells.
    std::uint64_t ascii[128];
    std::uint64_t present[2] = {0, 0};
    for (std::size_t i = 0; i < m; ++i)
        if (pattern[i] < 128) {
            ascii[pattern[i]] = 0;
            present[pattern[i] / 64] |= std::uint64_t{1} << (pattern[i] % 64);
        }
    char32_t keys[64];
    std::uint64_t occurs[64];
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < m; ++i) {
        if (pattern[i] < 128) {
            ascii[pattern[i]] |= std::uint64_t{1} << i;
            continue;
        }
        std::size_t k = 0;
        while (k < distinct && keys[k] != pattern[i]) ++k;
        if (k == distinct) {
            keys[distinct] = pattern[i];
            occurs[distinct++] = 0;
        }
        occurs[k] |= std::uint64_t{1} << i;
    }
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    std::uint64_t plus = ~std::uint64_t{0};
    std::uint64_t minus = 0;
    std::size_t score = m;
    std::size_t remaining = text.size();
    for (const char32_t c : text) {
        if (score > limit + remaining) return limit + 1;
        --remaining;
        std::uint64_t eq = 0;
        if (c < 128) {
            if ((present[c / 64] >> (c % 64)) & 1) eq = ascii[c];
        } else
            for (std::size_t k = 0; k < distinct; ++k)
                if (keys[k] == c) {
                    eq = occurs[k];
                    break;
                }
        const std::uint64_t xv = eq | minus;
        const std::uint64_t xh = (((eq & plus) + plus) ^ plus) | eq;
        std::uint64_t horizontalPlus = minus | ~(xh | plus);
        std::uint64_t horizontalMinus = plus & xh;
        if (horizontalPlus & last)
            ++score;
        else if (horizontalMinus & last)
            --score;
        horizontalPlus = (horizontalPlus << 1) | 1;
        horizontalMinus <<= 1;
        plus = horizontalMinus | ~(xv | horizontalPlus);
        minus = horizontalPlus & xv;
    }
    return score;
}

}  // namespace

Characters characters(std::string_view text) {
    Characters out;
    if (isPlainAscii(text)) {
        out.reserve(text.size());
        for (const char c : text) out.push_back(static_cast<char32_t>(c));
        return out;
    }
    const auto bounds = platform::text::graphemeBoundaries(text);
    out.reserve(bounds.size());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        // Canonically equivalent characters compare equal, as in StringUtils.
        const std::string cluster = platform::text::nfc(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
        const std::u32string points = platform::text::toUtf32(cluster);
        out.push_back(points.size() == 1 ? points.front() : clusterNumber(cluster));
    }
    return out;
}

std::size_t characterCount(std::string_view text) {
    return platform::text::graphemeCount(text);  // which counts ASCII without ICU
}

std::string lowercased(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::text::lowercased(text);
}

Characters lowercasedCharacters(std::string_view text) { return characters(lowercased(text)); }

std::size_t editDistance(const Characters& a, const Characters& b) {
    return StringUtils::levenshteinDistance(std::span<const char32_t>(a), std::span<const char32_t>(b));
}

std::size_t distanceLimit(float floor, std::size_t longer) {
    if (!(floor > 0.0f)) return longer;
    const auto at = [&](std::size_t distance) {
        return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
    };
    // The largest distance whose similarity, computed as in `similarity`,
    // reaches the floor: start near the answer and step to it.
    const float allowed = (1.0f - std::min(floor, 1.0f)) * static_cast<float>(longer);
    std::size_t limit = std::min(longer, static_cast<std::size_t>(std::max(allowed, 0.0f)));
    while (limit < longer && at(limit + 1) >= floor) ++limit;
    while (limit > 0 && at(limit) < floor) --limit;
    return limit;
}

float similarity(const Characters& a, const Characters& b, float floor) {
    const std::size_t longer = std::max(a.size(), b.size());
    if (longer == 0) return 1.0f;
    const std::size_t limit = distanceLimit(floor, longer);
    const std::size_t distance = distanceWithin(a, b, limit);
    if (distance > limit) return -1.0f;
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::size_t distanceWithin(const Characters& a, const Characters& b, std::size_t limit) {
    const Characters& shorter = a.size() <= b.size() ? a : b;
    const Characters& other = a.size() <= b.size() ? b : a;
    // No distance exceeds the longer length.
    limit = std::min(limit, other.size());
    if (other.size() - shorter.size() > limit) return limit + 1;
    if (!shorter.empty() && shorter.size() <= 64) return bitParallelDistance(shorter, other, limit);
    return StringUtils::levenshteinDistanceWithin(std::span<const char32_t>(a), std::span<const char32_t>(b), limit);
}

CharacterSummary summary(const Characters& characters) {
    CharacterSummary out;
    out.length = characters.size();
    for (const char32_t c : characters) {
        auto& count = out.counts[static_cast<std::uint32_t>(c) % 32];
        if (count < 255) ++count;
    }
    return out;
}

SimilarityFloor::SimilarityFloor(float floor) : floor_(floor), reachable_(1.0f >= floor) {
    for (std::size_t longer = 0; longer < kTabled; ++longer)
        limits_[longer] = static_cast<std::uint16_t>(distanceLimit(floor, longer));
}

Pattern::Pattern(const Characters& characters) : size_(characters.size()) {
    // Characters outside ASCII never equal a character of an ASCII text.
    for (std::size_t i = 0; i < size_; ++i)
        if (characters[i] < 128) occurs_[characters[i]] |= std::uint64_t{1} << i;
}

float Pattern::similarity(const std::string_view* pieces, std::size_t count, bool spaced, std::size_t textLength,
                          const SimilarityFloor& floor) const {
    // As `similarity` and `distanceWithin` do with the split texts.
    const std::size_t longer = std::max(size_, textLength);
    const std::size_t limit = floor.limit(longer);
    const std::size_t shorter = std::min(size_, textLength);
    if (longer - shorter > limit) return -1.0f;
    const std::size_t distance = distanceWithin(pieces, count, spaced, textLength, limit);
    if (distance > limit) return -1.0f;
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::size_t Pattern::distanceWithin(const std::string_view* pieces, std::size_t count, bool spaced,
                                    std::size_t textLength, std::size_t limit) const {
    // The steps of `bitParallelDistance`, over the pieces as one text; the
    // score moves without branches, as its steps follow the texts.
    const std::size_t lastBit = size_ - 1;
    std::uint64_t plus = ~std::uint64_t{0};
    std::uint64_t minus = 0;
    std::size_t score = size_;
    std::size_t remaining = textLength;
    const auto step = [&](unsigned char c) {
        if (score > limit + remaining) return false;
        --remaining;
        const std::uint64_t eq = occurs_[c & 0x7F];
        const std::uint64_t xv = eq | minus;
        const std::uint64_t xh = (((eq & plus) + plus) ^ plus) | eq;
        std::uint64_t horizontalPlus = minus | ~(xh | plus);
        std::uint64_t horizontalMinus = plus & xh;
        // At most one of the two has the last bit.
        score += (horizontalPlus >> lastBit) & 1;
        score -= (horizontalMinus >> lastBit) & 1;
        horizontalPlus = (horizontalPlus << 1) | 1;
        horizontalMinus <<= 1;
        plus = horizontalMinus | ~(xv | horizontalPlus);
        minus = horizontalPlus & xv;
        return true;
    };
    bool started = false;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string_view piece = pieces[k];
        if (piece.empty()) continue;
        if (spaced && started && !step(' ')) return limit + 1;
        started = true;
        for (const char c : piece)
            if (!step(static_cast<unsigned char>(c))) return limit + 1;
    }
    return score;
}

bool mayReachSimilarity(const CharacterSummary& a, const CharacterSummary& b, float floor) {
    if (floor <= 0.0f) return true;
    const std::size_t longer = std::max(a.length, b.length);
    if (longer == 0) return true;
    const std::size_t lengthGap = a.length > b.length ? a.length - b.length : b.length - a.length;
    const std::size_t missing = unmatchedCharacters(a, b);
    // The same arithmetic as `similarity`, which falls as the distance grows.
    return 1.0f - static_cast<float>(std::max(lengthGap, missing)) / static_cast<float>(longer) >= floor;
}

}  // namespace auralith::vocabulary
