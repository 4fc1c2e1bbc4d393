#pragma once

// User entries that fix the reading of Chinese words for the Mandarin voice:
// a word maps to numbered-pinyin syllables or to bopomofo runs written in the
// voice's own symbols. Every token is validated when the lexicon is built.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyin.h"
#include "platform/runtime/Error.h"

namespace auralith {

class MandarinCustomLexicon {
public:
    struct Token {
        enum class Case { syllable, bopomofo };
        Case kind = Case::syllable;
        MandarinPinyinNormalizer::Syllable syllable;  // syllable: erhua always false
        std::string symbols;                          // bopomofo: the symbols without "@"

        static Token makeSyllable(MandarinPinyinNormalizer::Syllable s) { return {Case::syllable, std::move(s), {}}; }
        static Token makeBopomofo(std::string symbols) { return {Case::bopomofo, {}, std::move(symbols)}; }
        friend bool operator==(const Token& a, const Token& b) {
            if (a.kind != b.kind) return false;
            return a.kind == Case::syllable ? a.syllable == b.syllable : a.symbols == b.symbols;
        }
    };
    // Keys are NFC, so canonically equivalent words are one key.
    using Entries = std::map<std::string, std::vector<Token>>;

    // Never fails.
    explicit MandarinCustomLexicon(Entries entries = {});
    // One entry per line: a word, then its tokens, separated by white space;
    // blank lines and lines starting with "#" are skipped.
    static std::expected<MandarinCustomLexicon, KokoroAneError> fromText(std::string_view text);
    // The file's read error passes unchanged; parse errors are KokoroAneError.
    static platform::Result<MandarinCustomLexicon> fromFile(const std::filesystem::path& path);
    static std::expected<MandarinCustomLexicon, KokoroAneError> fromRawEntries(
        const std::map<std::string, std::vector<std::string>>& rawEntries);
    static const MandarinCustomLexicon& empty();

    // The argument's tokens win for a word in both.
    MandarinCustomLexicon merging(const MandarinCustomLexicon& other) const;

    // The longest word that starts at character `start` of `characters`:
    // its length in characters and its tokens.
    std::optional<std::pair<std::size_t, const std::vector<Token>*>> longestMatch(
        const std::vector<std::string>& characters, std::size_t start) const;

    static std::expected<Token, KokoroAneError> parseToken(std::string_view token, std::string_view word);
    static std::optional<KokoroAneError> validateBopomofo(std::string_view symbols, std::string_view word);
    // The 79 characters a bopomofo token may hold.
    static const std::unordered_set<std::string>& bopomofoSymbols();

    const Entries& entries() const { return entries_; }
    std::int64_t maxKeyCharCount() const { return maxKeyCharCount_; }
    friend bool operator==(const MandarinCustomLexicon&, const MandarinCustomLexicon&) = default;

private:
    Entries entries_;
    std::int64_t maxKeyCharCount_ = 0;
};

}  // namespace auralith
