/*
 * Turns text for one language into token ids, using a phoneme dictionary and a token map read from
 * files named after the language's prefix. load reads the token map first, checks that the
 * dictionary file exists before parsing it, and for German adds an optional heteronym list whose
 * absence or bad content is ignored. encode upper-cases English and Spanish input, splits it with
 * pieces(), and sends separators straight through the token map. Heteronyms and words not in the
 * dictionary are spelled one grapheme at a time, and dictionary words become their phonemes.
 * encodeIpaTokens puts the space id first and leaves the given tokens to appendOverrideIds.
 */
#include "Auralith/tts/magpie/MagpiePhonemeTokenizer.h"

#include "Auralith/tts/magpie/MagpieResourceDownloader.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;

platform::Result<MagpiePhonemeTokenizer> MagpiePhonemeTokenizer::load(MagpieLanguage language,
                                                                      const std::filesystem::path& directory) {
    const std::string prefix(MagpieTokenizerFiles::prefix(language));
    // The token map is loaded first, so its errors come before any dictionary error.
    auto token2id = MagpieTokenizerData::loadToken2Id(directory / (prefix + "_token2id.json"));
    if (!token2id) return platform::fail(token2id.error());

    const auto dictName = prefix + "_phoneme_dict.json";
    // An explicit existence check turns a missing dictionary into tokenizerDataMissing with the
    // file's name, rather than a read error.
    if (!MagpieTokenizerData::fileExists(directory / dictName))
        return platform::fail(toError(MagpieError::tokenizerDataMissing(prefix + "_phoneme_dict", dictName)));
    auto dict = MagpieTokenizerData::loadListMap(directory / dictName);
    if (!dict) return platform::fail(dict.error());

    // Stays empty for every language but German.
    MagpieTextMap<bool> heteronyms;
    if (language == MagpieLanguage::german) {
        // Optional: without it every known word is read from the dictionary.
        const auto file = directory / "german_phoneme_heteronyms.json";
        // A missing file or a failed parse just leaves the list empty, and the dictionary then
        // decides.
        if (MagpieTokenizerData::fileExists(file))
            if (auto words = MagpieTokenizerData::loadStringList(file))
                for (const auto& word : *words) heteronyms.insert(word, true);
    }
    return MagpiePhonemeTokenizer(language, std::move(*dict), std::move(heteronyms), std::move(*token2id));
}

bool MagpiePhonemeTokenizer::upperCases() const {
    // Only these two languages are looked up in upper case; German stays case-sensitive, so
    // "Modem" must match as written.
    return language_ == MagpieLanguage::english || language_ == MagpieLanguage::spanish;
}

std::vector<MagpiePhonemeTokenizer::Piece> MagpiePhonemeTokenizer::pieces(std::string_view input) {
    std::vector<Piece> out;
    std::string word;
    // Work on grapheme clusters, so a letter with combining marks stays in one piece.
    auto bounds = text::graphemeBoundaries(input);
    // Consecutive boundary pairs delimit each cluster; i + 1 < size also copes with an empty
    // boundary list.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        auto character = input.substr(bounds[i], bounds[i + 1] - bounds[i]);
        auto first = text::decodeUtf8(character, 0).codePoint;
        // A cluster is classified by its first code point. "ö" joins the word, while a digit or
        // punctuation mark becomes its own separator.
        if (text::isAlphabetic(first)) {
            word += character;
            continue;
        }
        // A moved-from string has an unspecified value, so it is cleared before it is used again.
        if (!word.empty()) out.push_back({Piece::Kind::word, std::move(word)});
        word.clear();
        out.push_back({Piece::Kind::separator,
                       text::hasWhiteSpaceProperty(first) ? std::string(" ") : std::string(character)});
    }
    // Flushes a word that runs to the end of the input.
    if (!word.empty()) out.push_back({Piece::Kind::word, std::move(word)});
    return out;
}

void MagpiePhonemeTokenizer::spell(std::string_view word, std::vector<std::int32_t>& ids) const {
    auto bounds = text::graphemeBoundaries(word);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        MagpieTokenizerData::appendIdIfPresent(token2id_, word.substr(bounds[i], bounds[i + 1] - bounds[i]), ids);
}

platform::Result<std::vector<std::int32_t>> MagpiePhonemeTokenizer::encode(std::string_view input) const {
    // Upper-casing happens before splitting, so word pieces already carry the case that spelling
    // uses, for example "zogs" becomes Z, O, G, S.
    const std::string cased = upperCases() ? text::uppercased(input) : std::string(input);
    std::vector<std::int32_t> ids;
    // The byte count is a rough size for the id vector.
    ids.reserve(cased.size());
    for (const auto& piece : pieces(cased)) {
        if (piece.kind == Piece::Kind::separator) {
            MagpieTokenizerData::appendIdIfPresent(token2id_, piece.text, ids);
            continue;
        }
        const std::string key = upperCases() ? text::uppercased(piece.text) : piece.text;
        // Checked before the dictionary, so a heteronym is spelled even when the dictionary has an
        // entry for it.
        if (heteronyms_.contains(key)) {
            spell(piece.text, ids);
        } else if (const auto* phonemes = phonemeDict_.find(key)) {
            for (const auto& phoneme : *phonemes) MagpieTokenizerData::appendIdIfPresent(token2id_, phoneme, ids);
        } else {
            spell(piece.text, ids);
        }
    }
    return ids;
}

platform::Result<std::vector<std::int32_t>> MagpiePhonemeTokenizer::encodeIpaTokens(
    const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    // Added only when the map has a space entry.
    MagpieTokenizerData::appendIdIfPresent(token2id_, " ", ids);
    // Fails when a token has no id, with an error naming the token and the language's raw value.
    if (auto ok = MagpieTokenizerData::appendOverrideIds(token2id_, tokens, rawValue(language_), ids); !ok)
        return platform::fail(ok.error());
    return ids;
}

}  // namespace auralith
