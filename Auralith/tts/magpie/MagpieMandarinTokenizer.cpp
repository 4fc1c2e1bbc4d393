/*
 * Turns Mandarin text into phoneme token ids. load reads a folder with two optional pinyin
 * dictionaries (phrases and characters), three required tables (pinyin to phonemes, tones, ASCII
 * letters) and the token map. encode normalises the text once and walks it grapheme by grapheme,
 * taking the longest phrase of two or more graphemes at each position and otherwise a single
 * grapheme. Each pinyin syllable goes through emitSyllable, which emits its phonemes and then its
 * tone. encodeIpaTokens skips all of this and maps the given tokens directly.
 */
#include "Auralith/tts/magpie/MagpieMandarinTokenizer.h"

#include <algorithm>

#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;
namespace fs = std::filesystem;

namespace {

// Absent or unreadable: an empty dictionary; text then falls back to the token map.
MagpieMandarinTokenizer::ListMap optionalListMap(const fs::path& file) {
    // An unreadable file is treated like an absent one, and its load error is discarded.
    if (!MagpieTokenizerData::fileExists(file)) return {};
    auto map = MagpieTokenizerData::loadListMap(file);
    return map ? std::move(*map) : MagpieMandarinTokenizer::ListMap{};
}

// A missing file yields tokenizerDataMissing naming "mandarin" and the file. A file that exists
// but fails to load returns load's own error.
template <class Load>
auto requiredTable(const fs::path& directory, std::string_view name, Load load) -> decltype(load(directory)) {
    const auto file = directory / std::string(name);
    if (!MagpieTokenizerData::fileExists(file))
        return platform::fail(toError(MagpieError::tokenizerDataMissing("mandarin", std::string(name))));
    return load(file);
}

}  // namespace

MagpieMandarinTokenizer::MagpieMandarinTokenizer(ListMap phraseDict, ListMap charDict, ListMap pinyinDict,
                                                 StringMap toneDict, StringMap asciiLetterDict,
                                                 MagpieTokenMap token2id)
    : phraseDict_(std::move(phraseDict)), charDict_(std::move(charDict)), pinyinDict_(std::move(pinyinDict)),
      toneDict_(std::move(toneDict)), asciiLetterDict_(std::move(asciiLetterDict)), token2id_(std::move(token2id)) {
    // maxPhraseLength_ is counted in graphemes so that it bounds encode's window, which slices by
    // graphemes.
    for (auto key : phraseDict_.keys()) maxPhraseLength_ = std::max(maxPhraseLength_, text::graphemeCount(key));
}

platform::Result<MagpieMandarinTokenizer> MagpieMandarinTokenizer::load(const fs::path& directory) {
    auto phrases = optionalListMap(directory / "mandarin_pypinyin_phrase_dict.json");
    auto characters = optionalListMap(directory / "mandarin_pypinyin_char_dict.json");
    // The required tables are checked in order, and the first failure ends the load. token2id does
    // not go through requiredTable, so its errors come from loadToken2Id.
    auto pinyin = requiredTable(directory, "mandarin_phoneme_pinyin_dict.json", MagpieTokenizerData::loadListMap);
    if (!pinyin) return platform::fail(pinyin.error());
    auto tones = requiredTable(directory, "mandarin_phoneme_tone_dict.json", MagpieTokenizerData::loadStringMap);
    if (!tones) return platform::fail(tones.error());
    auto letters =
        requiredTable(directory, "mandarin_phoneme_ascii_letter_dict.json", MagpieTokenizerData::loadStringMap);
    if (!letters) return platform::fail(letters.error());
    auto token2id = MagpieTokenizerData::loadToken2Id(directory / "mandarin_phoneme_token2id.json");
    if (!token2id) return platform::fail(token2id.error());
    return MagpieMandarinTokenizer(std::move(phrases), std::move(characters), std::move(*pinyin), std::move(*tones),
                                   std::move(*letters), std::move(*token2id));
}

// Example: "zhong1" has a numeric last code point, so the tone is "1" and the base is "zhong". The
// base's phonemes are emitted, or the base itself when pinyinDict_ lacks it. The tone is then
// mapped through toneDict_ into the token map.
void MagpieMandarinTokenizer::emitSyllable(std::string_view syllable, std::vector<std::int32_t>& ids) const {
    // The tone is a trailing numeric character; checked on the last code point,
    // which is the last character unless marks follow it (then there is no tone).
    std::string_view base = syllable;
    std::string_view tone;
    if (!syllable.empty()) {
        auto lastStart = syllable.size() - 1;
        while (lastStart > 0 && (static_cast<unsigned char>(syllable[lastStart]) & 0xC0) == 0x80) --lastStart;
        if (text::hasNumericType(text::decodeUtf8(syllable, lastStart).codePoint)) {
            tone = syllable.substr(lastStart);
            base = syllable.substr(0, lastStart);
        }
    }
    if (const auto* phonemes = pinyinDict_.find(base)) {
        for (const auto& phoneme : *phonemes) MagpieTokenizerData::appendIdIfPresent(token2id_, phoneme, ids);
    } else {
        MagpieTokenizerData::appendIdIfPresent(token2id_, base, ids);
    }
    if (!tone.empty())
        if (const auto* toneToken = toneDict_.find(tone))
            MagpieTokenizerData::appendIdIfPresent(token2id_, *toneToken, ids);
}

platform::Result<std::vector<std::int32_t>> MagpieMandarinTokenizer::encode(std::string_view raw) const {
    // Normalised once, so the many phrase lookups below take slices as they are.
    const auto normalised = MagpieTokenizerData::normalisedText(raw);
    const std::string_view input = normalised;
    auto bounds = text::graphemeBoundaries(input);
    // bounds holds both ends, so count is the number of graphemes.
    const std::size_t count = bounds.size() - 1;
    std::vector<std::int32_t> ids;
    auto slice = [&](std::size_t from, std::size_t length) {
        return input.substr(bounds[from], bounds[from + length] - bounds[from]);
    };
    std::size_t i = 0;
    while (i < count) {
        bool matched = false;
        // Longest match first. Example: for graphemes A B C where only "AB" is a phrase key,
        // length 3 misses and length 2 matches, so i advances by 2 and C is handled alone.
        for (auto len = std::min(count - i, maxPhraseLength_); len >= 2; --len) {
            if (const auto* syllables = phraseDict_.findNormalised(slice(i, len))) {
                for (const auto& s : *syllables) emitSyllable(s, ids);
                i += len;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        auto c = slice(i, 1);
        if (const auto* syllables = charDict_.findNormalised(c)) {
            for (const auto& s : *syllables) emitSyllable(s, ids);
        } else if (const auto* letter = asciiLetterDict_.findNormalised(c); letter && token2id_.contains(*letter)) {
            ids.push_back(*token2id_.find(*letter));
        } else {
            MagpieTokenizerData::appendNormalisedIdIfPresent(token2id_, c, ids);
        }
        ++i;
    }
    return ids;
}

platform::Result<std::vector<std::int32_t>> MagpieMandarinTokenizer::encodeIpaTokens(
    const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    // Errors from appendOverrideIds are passed on, so no partial id list is returned.
    if (auto ok = MagpieTokenizerData::appendOverrideIds(token2id_, tokens, "mandarin", ids); !ok)
        return platform::fail(ok.error());
    return ids;
}

}  // namespace auralith
