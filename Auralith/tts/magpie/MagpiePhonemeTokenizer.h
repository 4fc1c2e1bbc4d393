#pragma once

// English, Spanish, German, Italian and Vietnamese: words found in the
// pronunciation dictionary become their phonemes, other words (and German
// heteronyms, whose reading the dictionary cannot choose) are spelled letter
// by letter; everything then goes through the language's token map.

#include <filesystem>
#include <string>
#include <variant>

#include "Auralith/tts/magpie/MagpieLanguageTokenizer.h"

namespace auralith {

class MagpiePhonemeTokenizer final : public MagpieLanguageTokenizer {
public:
    // A run of letters, or one other character (white space as " ").
    struct Piece {
        enum class Kind { word, separator };
        Kind kind = Kind::word;
        std::string text;
        friend bool operator==(const Piece&, const Piece&) = default;
    };

    // Reads the token map, the phoneme dictionary and, for German, the heteronyms.
    static platform::Result<MagpiePhonemeTokenizer> load(MagpieLanguage language,
                                                         const std::filesystem::path& directory);
    MagpiePhonemeTokenizer(MagpieLanguage language, MagpieTextMap<std::vector<std::string>> phonemeDict,
                           MagpieTextMap<bool> heteronyms, MagpieTokenMap token2id)
        : language_(language), phonemeDict_(std::move(phonemeDict)), heteronyms_(std::move(heteronyms)),
          token2id_(std::move(token2id)) {}

    MagpieLanguage language() const override { return language_; }
    platform::Result<std::vector<std::int32_t>> encode(std::string_view text) const override;
    // The space token's id first, when the map has one.
    platform::Result<std::vector<std::int32_t>> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

    // The pieces of `text` as it is (no case change).
    static std::vector<Piece> pieces(std::string_view text);

private:
    bool upperCases() const;
    void spell(std::string_view word, std::vector<std::int32_t>& ids) const;

    MagpieLanguage language_;
    MagpieTextMap<std::vector<std::string>> phonemeDict_;
    MagpieTextMap<bool> heteronyms_;
    MagpieTokenMap token2id_;
};

}  // namespace auralith
