#pragma once

// Mandarin: characters become pinyin syllables with tone digits by greedy
// longest match over a phrase dictionary, then a character dictionary; each
// syllable becomes its phoneme ids followed by its tone id. Latin letters
// go through a letter table; anything else (punctuation) through the token map.

#include <filesystem>
#include <string>

#include "Auralith/tts/magpie/MagpieLanguageTokenizer.h"

namespace auralith {

class MagpieMandarinTokenizer final : public MagpieLanguageTokenizer {
public:
    using ListMap = MagpieTextMap<std::vector<std::string>>;
    using StringMap = MagpieTextMap<std::string>;

    // Reads the six files of the tokenizer folder; the two pinyin dictionaries are optional.
    static platform::Result<MagpieMandarinTokenizer> load(const std::filesystem::path& directory);
    MagpieMandarinTokenizer(ListMap phraseDict, ListMap charDict, ListMap pinyinDict, StringMap toneDict,
                            StringMap asciiLetterDict, MagpieTokenMap token2id);

    MagpieLanguage language() const override { return MagpieLanguage::mandarin; }
    platform::Result<std::vector<std::int32_t>> encode(std::string_view text) const override;
    platform::Result<std::vector<std::int32_t>> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

    std::size_t maxPhraseLength() const { return maxPhraseLength_; }

private:
    void emitSyllable(std::string_view syllable, std::vector<std::int32_t>& ids) const;

    ListMap phraseDict_;
    ListMap charDict_;
    ListMap pinyinDict_;
    StringMap toneDict_;
    StringMap asciiLetterDict_;
    MagpieTokenMap token2id_;
    std::size_t maxPhraseLength_ = 1;
};

}  // namespace auralith
