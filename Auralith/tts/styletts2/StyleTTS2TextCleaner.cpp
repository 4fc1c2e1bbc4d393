#include "Auralith/tts/styletts2/StyleTTS2TextCleaner.h"

#include <array>

#include "Auralith/tts/styletts2/StyleTTS2Characters.h"
#include "platform/text/Unicode.h"

namespace auralith::StyleTTS2TextCleaner {

namespace {

using styletts2detail::forEachCharacter;
using styletts2detail::isAscii;

std::vector<std::string> buildSymbols() {
    std::vector<std::string> out;
    out.reserve(symbolCount);
    for (const auto group : {padSymbol, punctuationSymbols, letterSymbols, ipaSymbols})
        forEachCharacter(group, [&](std::string_view c) { out.emplace_back(platform::text::nfc(c)); });
    return out;
}

// Ids of the ASCII characters that stand alone as a symbol; -1 for the others.
std::array<std::int32_t, 128> buildAsciiIds(const std::unordered_map<std::string, std::int32_t>& ids) {
    std::array<std::int32_t, 128> out;
    out.fill(-1);
    for (int c = 0; c < 128; ++c)
        if (auto it = ids.find(std::string(1, static_cast<char>(c))); it != ids.end()) out[c] = it->second;
    return out;
}

const std::array<std::int32_t, 128>& asciiIds() {
    static const auto table = buildAsciiIds(symbolToId());
    return table;
}

}  // namespace

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> table = buildSymbols();
    return table;
}

const std::unordered_map<std::string, std::int32_t>& symbolToId() {
    static const auto table = [] {
        std::unordered_map<std::string, std::int32_t> ids;
        const auto& all = symbols();
        // A symbol listed twice would keep its later position.
        for (std::size_t i = 0; i < all.size(); ++i) ids[all[i]] = static_cast<std::int32_t>(i);
        return ids;
    }();
    return table;
}

std::vector<std::int32_t> encode(std::string_view phonemes, bool prependPad) {
    std::vector<std::int32_t> ids;
    if (prependPad) ids.push_back(0);
    if (isAscii(phonemes)) {
        // Every ASCII byte is a character of its own here (a CR LF pair, one
        // character, is not in the table and neither are its halves).
        ids.reserve(phonemes.size() + (prependPad ? 1 : 0));
        const auto& table = asciiIds();
        for (const unsigned char c : phonemes)
            if (table[c] >= 0) ids.push_back(table[c]);
        return ids;
    }
    const std::string normalised = platform::text::nfc(phonemes);
    const auto& table = symbolToId();
    ids.reserve(normalised.size() + (prependPad ? 1 : 0));
    std::string key;
    forEachCharacter(normalised, [&](std::string_view character) {
        key.assign(character);
        if (auto it = table.find(key); it != table.end()) ids.push_back(it->second);
    });
    return ids;
}

}  // namespace auralith::StyleTTS2TextCleaner
