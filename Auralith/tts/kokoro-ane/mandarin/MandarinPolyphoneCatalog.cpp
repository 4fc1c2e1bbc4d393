/*
 * Builds the polyphone catalogue from text in two passes and answers lookups on it. The line loop
 * collects each character's readings in file order, the order in which characters first appear and
 * the set of all readings; only after the last line do the labels become that set in sorted order,
 * so each character's readings can then be turned into label indices. Lookups normalise their key
 * to NFC as parsing did, and bopomofo turns a label's final tone mark into a digit.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPolyphoneCatalog.h"

#include <algorithm>
#include <set>

#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace text = platform::text;

platform::Error toError(const MandarinPolyphoneCatalog::LoadError& error) {
    return platform::Error::make("MandarinPolyphoneCatalog.LoadError", 1, "malformed", error.description());
}

std::expected<MandarinPolyphoneCatalog, MandarinPolyphoneCatalog::LoadError> MandarinPolyphoneCatalog::fromText(
    std::string_view input) {
    auto malformed = [](std::string message) { return std::unexpected(LoadError::malformed(std::move(message))); };
    MandarinPolyphoneCatalog catalog;
    std::unordered_map<std::string, std::vector<std::string>> readings;
    std::set<std::string> labelSet;

    std::size_t position = 0;
    while (position < input.size()) {
        // A lone \r or \n ends a line; with CRLF the \n then yields an empty line that the blank
        // check skips. After the last line position becomes size + 1 and the loop stops.
        const std::size_t lineEnd = std::min(input.find_first_of("\r\n", position), input.size());
        const std::string_view line = input.substr(position, lineEnd - position);
        position = lineEnd + 1;
        const std::string_view trimmed = text::trimmedView(line, text::CharacterSet::whitespaces);
        if (trimmed.empty() || trimmed.front() == '#') continue;

        // Only tab and space separate; a wider space such as U+3000 stays in column 1 and fails
        // the single-cluster check.
        const std::size_t separator = trimmed.find_first_of("\t ");
        if (separator == std::string_view::npos)
            return malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(trimmed) + "'");
        const std::string_view column1 = trimmed.substr(0, separator);
        if (text::graphemeCount(column1) != 1)
            return malformed("expected single hanzi in column 1, got '" + std::string(column1) + "'");
        const std::string_view column2 = text::trimmedView(trimmed.substr(separator + 1), text::CharacterSet::whitespaces);
        if (column2.empty()) return malformed("empty bopomofo for '" + std::string(column1) + "'");

        // NFC makes composed and decomposed spellings share one key and one label.
        std::string character = text::nfc(column1);
        std::string reading = text::nfc(column2);
        // The first line for a character fixes its place in chars_ and so its charIndex.
        auto [it, isNew] = readings.try_emplace(character);
        if (isNew) catalog.chars_.push_back(character);
        it->second.push_back(reading);
        labelSet.insert(std::move(reading));
    }

    // UTF-8 byte order is code-point order, so the set is already sorted.
    catalog.labels_.assign(labelSet.begin(), labelSet.end());
    for (const auto& [character, list] : readings) {
        std::vector<std::int64_t> indices;
        for (const auto& reading : list) {
            // Every reading is in labels_, so lower_bound lands on its exact index; a reading
            // repeated for a character keeps only its first place, so 重 with ㄓㄨㄥˋ, ㄔㄨㄥˊ, ㄓㄨㄥˋ
            // gives {3, 4}.
            const auto index = static_cast<std::int64_t>(
                std::lower_bound(catalog.labels_.begin(), catalog.labels_.end(), reading) - catalog.labels_.begin());
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
        catalog.candidatesByChar_.emplace(character, std::move(indices));
    }
    for (std::size_t i = 0; i < catalog.chars_.size(); ++i)
        catalog.charIndex_.emplace(catalog.chars_[i], static_cast<std::int64_t>(i));
    return catalog;
}

platform::Result<MandarinPolyphoneCatalog> MandarinPolyphoneCatalog::fromFile(const std::filesystem::path& path) {
    auto bytes = platform::readFile(path);
    if (!bytes) return platform::fail(bytes.error());
    auto catalog = fromText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!catalog) return platform::fail(toError(catalog.error()));
    return std::move(*catalog);
}

const std::vector<std::int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    // nullptr marks a character with no candidates.
    auto it = candidatesByChar_.find(text::nfc(character));
    return it == candidatesByChar_.end() ? nullptr : &it->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::label(std::int64_t index) const {
    // Negative or past-the-end indices give nothing rather than failing.
    if (index < 0 || index >= static_cast<std::int64_t>(labels_.size())) return std::nullopt;
    return labels_[static_cast<std::size_t>(index)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t labelIndex) const {
    auto l = label(labelIndex);
    if (!l) return std::nullopt;
    return toneDigitBopomofo(*l);
}

std::string MandarinPolyphoneCatalog::toneDigitBopomofo(std::string_view label) {
    if (label.empty()) return {};
    const auto bounds = text::graphemeBoundaries(label);
    // The boundaries include the end, so the next-to-last one is where the last grapheme cluster
    // starts; a non-empty label has at least two.
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = label.substr(lastStart);
    const std::string_view rest = label.substr(0, lastStart);
    if (last == "\u02CA") return std::string(rest) + "2";
    if (last == "\u02C7") return std::string(rest) + "3";
    if (last == "\u02CB") return std::string(rest) + "4";
    if (last == "\u02D9") return std::string(rest) + "5";
    // Any other last cluster, a mark at the front as in ˙ㄇㄚ included, leaves the label whole and
    // appends 1.
    return std::string(label) + "1";
}

}  // namespace auralith
