#pragma once

// French and Hindi: every character (grapheme cluster) of the text is one
// token-map key; characters the map lacks are dropped.

#include <filesystem>

#include "Auralith/tts/magpie/MagpieLanguageTokenizer.h"

namespace auralith {

class MagpieCharTokenizer final : public MagpieLanguageTokenizer {
public:
    // Reads prefix + "_token2id.json" from the tokenizer folder.
    static platform::Result<MagpieCharTokenizer> load(MagpieLanguage language, const std::filesystem::path& directory);
    MagpieCharTokenizer(MagpieLanguage language, MagpieTokenMap token2id)
        : language_(language), token2id_(std::move(token2id)) {}

    MagpieLanguage language() const override { return language_; }
    platform::Result<std::vector<std::int32_t>> encode(std::string_view text) const override;
    platform::Result<std::vector<std::int32_t>> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

private:
    MagpieLanguage language_;
    MagpieTokenMap token2id_;
};

}  // namespace auralith
