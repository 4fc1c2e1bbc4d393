#pragma once

// The language hint of speech recognition, its script, the token filter that
// keeps transducer decoding in the hinted script, and edit distances.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace auralith {

enum class Script { latin, cyrillic };

enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian,
};

// Every language in declaration order.
std::span<const Language> allLanguages();
std::string_view rawValue(Language language);  // "en", "es", ...
// Exact and case-sensitive: "en" gives english, "EN" and "en-US" nothing.
std::optional<Language> languageFromRawValue(std::string_view raw);
Script script(Language language);

struct TokenLanguageFilter {
    struct Selection {
        int tokenId = 0;
        float probability = 0;
        friend bool operator==(const Selection&, const Selection&) = default;
    };
    // Of the first min(ids, logits) candidates, the one with the largest logit
    // whose text (without "▁") is empty or entirely in the script, earliest on
    // ties, with its softmax share among all those candidates; nothing when
    // none qualifies.
    static std::optional<Selection> selectToken(std::span<const int> candidateIds, std::span<const float> logits,
                                                const std::unordered_map<int, std::string>& vocabulary,
                                                Script script);
};

struct StringUtils {
    // Edit distance between user-perceived characters; canonically equivalent
    // characters are equal (a precomposed letter and its decomposed form).
    static std::size_t levenshteinDistance(std::string_view a, std::string_view b);

    // Edit distance between two lists.
    template <class T>
    static std::size_t levenshteinDistance(std::span<const T> a, std::span<const T> b) {
        return levenshteinDistanceWithin(a, b, std::max(a.size(), b.size()));
    }
    // The edit distance when it is at most `limit`, otherwise some value above
    // `limit`: the work stops once every alignment costs more, which is what
    // makes threshold and radius searches cheap.
    template <class T>
    static std::size_t levenshteinDistanceWithin(std::span<const T> a, std::span<const T> b, std::size_t limit) {
        if (a.size() < b.size()) std::swap(a, b);
        if (a.size() - b.size() > limit) return limit + 1;
        if (b.empty()) return a.size();
        // One row of the table over the shorter list; short rows stay on the stack.
        constexpr std::size_t kInline = 64;
        std::size_t inlineRow[kInline + 1];
        std::vector<std::size_t> heapRow;
        std::size_t* row = inlineRow;
        if (b.size() > kInline) {
            heapRow.resize(b.size() + 1);
            row = heapRow.data();
        }
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            std::size_t rowMin = row[0];
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t above = row[j];
                const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
                diagonal = above;
                rowMin = std::min(rowMin, row[j]);
            }
            if (rowMin > limit) return limit + 1;
        }
        return row[b.size()];
    }
    template <class T>
    static std::size_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
    }
};

}  // namespace auralith
