/*
 * Turns text into token ids for languages that map each grapheme cluster straight to an id. load
 * reads the language's token map from the tokenizer folder, encode looks up each cluster of the
 * text, and encodeIpaTokens looks up tokens the caller has already split.
 */
#include "Auralith/tts/magpie/MagpieCharTokenizer.h"

#include "Auralith/tts/magpie/MagpieResourceDownloader.h"
#include "platform/text/Unicode.h"

namespace auralith {

platform::Result<MagpieCharTokenizer> MagpieCharTokenizer::load(MagpieLanguage language,
                                                                const std::filesystem::path& directory) {
    auto map = MagpieTokenizerData::loadToken2Id(
        directory / (std::string(MagpieTokenizerFiles::prefix(language)) + "_token2id.json"));
    if (!map) return platform::fail(map.error());
    return MagpieCharTokenizer(language, std::move(*map));
}

platform::Result<std::vector<std::int32_t>> MagpieCharTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    auto bounds = platform::text::graphemeBoundaries(text);
    ids.reserve(bounds.size());
    // Each pair of consecutive boundaries marks one cluster. The i + 1 bound keeps the loop from
    // running on an empty or single-boundary list, so empty text gives no ids and no error.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        MagpieTokenizerData::appendIdIfPresent(token2id_, text.substr(bounds[i], bounds[i + 1] - bounds[i]), ids);
    return ids;
}

platform::Result<std::vector<std::int32_t>> MagpieCharTokenizer::encodeIpaTokens(
    const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    if (auto ok = MagpieTokenizerData::appendOverrideIds(token2id_, tokens, rawValue(language_), ids); !ok)
        return platform::fail(ok.error());
    return ids;
}

}  // namespace auralith
