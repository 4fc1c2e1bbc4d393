#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyinDict.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

using LoadError = MandarinPinyinDict::LoadError;

std::unexpected<LoadError> truncated(std::string payload) {
    return std::unexpected(LoadError::truncated(std::move(payload)));
}

std::string_view textAt(platform::ByteView data, std::size_t at, std::size_t length) {
    return {reinterpret_cast<const char*>(data.data()) + at, length};
}

// The r readings of one record starting at `p`; `p` moves past them.
std::expected<std::vector<std::string>, LoadError> readReadings(platform::ByteView data, std::size_t& p,
                                                                 std::size_t count, const std::string& what) {
    std::vector<std::string> readings;
    readings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (p + 1 > data.size()) return truncated(what + " pinyin");
        const std::size_t length = data[p];
        if (p + 1 + length > data.size()) return truncated(what + " pinyin payload");
        const std::string_view reading = textAt(data, p + 1, length);
        if (!platform::text::isValidUtf8(reading)) return truncated(what + " pinyin utf8");
        readings.emplace_back(reading);
        p += 1 + length;
    }
    return readings;
}

}  // namespace

std::string MandarinPinyinDict::LoadError::description() const {
    return "Mandarin G2P dict " + payload + " is truncated";
}

platform::Error toError(const MandarinPinyinDict::LoadError& error) {
    return platform::Error::make("MandarinPinyinDict.LoadError", 1, "truncated", error.description());
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    for (const auto& [key, readings] : phrases_)
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, platform::text::graphemeCount(key));
}

std::expected<MandarinPinyinDict::Singles, LoadError> MandarinPinyinDict::parseSingles(platform::ByteView data) {
    Singles singles;
    std::size_t p = 0;
    while (p < data.size()) {
        if (p + 5 > data.size()) return truncated("singles");
        const std::uint32_t codePoint = std::uint32_t(data[p]) | std::uint32_t(data[p + 1]) << 8 |
                                        std::uint32_t(data[p + 2]) << 16 | std::uint32_t(data[p + 3]) << 24;
        const std::size_t count = data[p + 4];
        p += 5;
        auto readings = readReadings(data, p, count, "singles");
        if (!readings) return std::unexpected(readings.error());
        singles.insert_or_assign(codePoint, std::move(*readings));
    }
    return singles;
}

std::expected<MandarinPinyinDict::Phrases, LoadError> MandarinPinyinDict::parsePhrases(platform::ByteView data) {
    Phrases phrases;
    std::size_t p = 0;
    while (p < data.size()) {
        if (p + 3 > data.size()) return truncated("phrases");
        const std::size_t keyLength = std::size_t(data[p]) | std::size_t(data[p + 1]) << 8;
        if (p + 2 + keyLength + 1 > data.size()) return truncated("phrases payload");
        const std::string_view key = textAt(data, p + 2, keyLength);
        if (!platform::text::isValidUtf8(key)) return truncated("phrases utf8");
        const std::size_t count = data[p + 2 + keyLength];
        p += 3 + keyLength;
        auto readings = readReadings(data, p, count, "phrases");
        if (!readings) return std::unexpected(readings.error());
        phrases.insert_or_assign(std::string(key), std::move(*readings));
    }
    return phrases;
}

platform::Result<MandarinPinyinDict> MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                                              const std::filesystem::path& phrasesURL) {
    auto singleBytes = platform::readFile(singlesURL);
    if (!singleBytes) return platform::fail(singleBytes.error());
    auto singles = parseSingles(*singleBytes);
    if (!singles) return platform::fail(toError(singles.error()));
    auto phraseBytes = platform::readFile(phrasesURL);
    if (!phraseBytes) return platform::fail(phraseBytes.error());
    auto phrases = parsePhrases(*phraseBytes);
    if (!phrases) return platform::fail(toError(phrases.error()));
    return MandarinPinyinDict(std::move(*phrases), std::move(*singles));
}

}  // namespace auralith
