/*
 * Loads tokenizer tables from JSON files into maps whose keys are NFC-normalised, and supplies the
 * shared helpers that turn keys or override tokens into ids. Keys are normalised once on insert;
 * lookups normalise the query the same way unless it is pure ASCII, which is already NFC, so two
 * spellings of one character find the same entry. Each loader reads the file, checks the top-level
 * JSON type and then each value's type, and stops at the first problem with an error naming the
 * file and, where there is one, the key. The map template is compiled here for the four value
 * types listed below.
 */
#include "Auralith/tts/magpie/MagpieLanguageTokenizer.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

// Most keys are already NFC; skip the copy through ICU for plain ASCII.
std::string normalisedKey(std::string_view key) {
    // Any byte of 0x80 or above marks non-ASCII UTF-8, the only text NFC can change; "abc" comes
    // back as a plain copy.
    for (unsigned char c : key)
        if (c >= 0x80) return platform::text::nfc(key);
    return std::string(key);
}

platform::Result<platform::Json> readJson(const fs::path& file) {
    // A read error or a JSON decode error is passed on unchanged.
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    return platform::decodeJson(platform::ByteView(*bytes));
}

platform::Result<platform::Json> readJsonObject(const fs::path& file) {
    auto json = readJson(file);
    // Returned as is, since the Result type is the same, so read and decode errors pass through.
    if (!json) return json;
    if (!json->is_object())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                  file.filename().string() + " is not a JSON object"));
    return json;
}

platform::Error notString(const fs::path& file, std::string_view key) {
    return platform::jsonError(platform::JsonErrorCode::typeMismatch,
                               file.filename().string() + ": the value of \"" + std::string(key) + "\" is not text");
}

}  // namespace

template <class Value>
void MagpieTextMap<Value>::insert(std::string_view key, Value value) {
    // A key that normalises to one already stored replaces its value, so of two spellings the one
    // iterated last wins.
    entries_.insert_or_assign(normalisedKey(key), std::move(value));
}

template <class Value>
const Value* MagpieTextMap<Value>::find(std::string_view key) const {
    // ASCII is its own NFC: look it up without a copy.
    bool ascii = true;
    for (unsigned char c : key) ascii = ascii && c < 0x80;
    if (ascii) return findNormalised(key);
    // Only non-ASCII queries pay for an NFC copy.
    auto it = entries_.find(platform::text::nfc(key));
    return it == entries_.end() ? nullptr : &it->second;
}

template <class Value>
std::vector<std::string_view> MagpieTextMap<Value>::keys() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    // The views point into the map's stored keys and stay valid only while those entries remain.
    for (const auto& [key, value] : entries_) out.emplace_back(key);
    return out;
}

// The member functions are defined in this file, so only these four value types can be used with
// MagpieTextMap elsewhere.
template class MagpieTextMap<std::int32_t>;
template class MagpieTextMap<bool>;
template class MagpieTextMap<std::string>;
template class MagpieTextMap<std::vector<std::string>>;

namespace MagpieTokenizerData {

bool fileExists(const fs::path& file) {
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path can't be examined; a
    // directory also gives false.
    return fs::is_regular_file(file, ec);
}

platform::Result<MagpieTokenMap> loadToken2Id(const fs::path& file) {
    if (!fileExists(file))
        return platform::fail(
            toError(MagpieError::tokenizerDataMissing(file.stem().string(), file.filename().string())));
    auto json = readJsonObject(file);
    if (!json) return platform::fail(json.error());
    MagpieTokenMap map;
    for (const auto& [key, value] : json->items()) {
        // A value that is not an integer fails here with an error labelled by its key.
        auto id = platform::int64Value(value, "The id of \"" + key + "\"");
        if (!id) return platform::fail(id.error());
        // Ids are checked before the cast so none is silently truncated; e.g. 2147483648 is
        // refused.
        if (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max())
            return platform::fail(toError(MagpieError::invalidConstants(
                file.filename().string() + ": the id " + std::to_string(*id) + " of \"" + key +
                "\" is outside the 32-bit range")));
        map.insert(key, static_cast<std::int32_t>(*id));
    }
    return map;
}

platform::Result<MagpieTextMap<std::vector<std::string>>> loadListMap(const fs::path& file) {
    auto json = readJsonObject(file);
    if (!json) return platform::fail(json.error());
    MagpieTextMap<std::vector<std::string>> map;
    for (const auto& [key, value] : json->items()) {
        if (!value.is_array())
            return platform::fail(platform::jsonError(
                platform::JsonErrorCode::typeMismatch,
                file.filename().string() + ": the value of \"" + key + "\" is not a list"));
        std::vector<std::string> list;
        list.reserve(value.size());
        for (const auto& item : value) {
            // One non-text item fails the whole load; nothing partial is returned.
            if (!item.is_string()) return platform::fail(notString(file, key));
            list.push_back(item.get<std::string>());
        }
        map.insert(key, std::move(list));
    }
    return map;
}

platform::Result<MagpieTextMap<std::string>> loadStringMap(const fs::path& file) {
    auto json = readJsonObject(file);
    if (!json) return platform::fail(json.error());
    MagpieTextMap<std::string> map;
    for (const auto& [key, value] : json->items()) {
        if (!value.is_string()) return platform::fail(notString(file, key));
        map.insert(key, value.get<std::string>());
    }
    return map;
}

platform::Result<std::vector<std::string>> loadStringList(const fs::path& file) {
    auto json = readJson(file);
    if (!json) return platform::fail(json.error());
    // Unlike the map loaders, the top level must be an array.
    if (!json->is_array())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                  file.filename().string() + " is not a JSON list"));
    std::vector<std::string> out;
    for (const auto& item : *json) {
        if (!item.is_string())
            return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                      file.filename().string() + " holds an entry that is not text"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string missingOverrideToken(std::string_view token, std::string_view mapName) {
    return "IPA override token '" + std::string(token) + "' is not in " + std::string(mapName) + " token2id map";
}

std::string normalisedText(std::string_view text) { return normalisedKey(text); }

void appendIdIfPresent(const MagpieTokenMap& map, std::string_view key, std::vector<std::int32_t>& ids) {
    // A key the map lacks is skipped without error, unlike appendOverrideIds.
    if (const auto* id = map.find(key)) ids.push_back(*id);
}

platform::Status appendOverrideIds(const MagpieTokenMap& map, const std::vector<std::string>& tokens,
                                   std::string_view mapName, std::vector<std::int32_t>& ids) {
    for (const auto& token : tokens) {
        const auto* id = map.find(token);
        // Ids appended for earlier tokens stay in `ids` when a later token fails.
        if (!id) return platform::fail(toError(MagpieError::invalidConstants(missingOverrideToken(token, mapName))));
        ids.push_back(*id);
    }
    return {};
}

}  // namespace MagpieTokenizerData
}  // namespace auralith
