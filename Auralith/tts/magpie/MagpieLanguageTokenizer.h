#pragma once

// What every Magpie language tokenizer offers the tokenizer front, and the
// file readers the tokenizers share. Keys of every map are compared by
// canonical equivalence: they are NFC-normalised when loaded and looked up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/runtime/Error.h"

namespace auralith {

class MagpieLanguageTokenizer {
public:
    virtual ~MagpieLanguageTokenizer() = default;
    virtual MagpieLanguage language() const = 0;
    virtual platform::Result<std::vector<std::int32_t>> encode(std::string_view text) const = 0;
    // Fails with invalidConstants at the first token the language's map lacks.
    virtual platform::Result<std::vector<std::int32_t>> encodeIpaTokens(
        const std::vector<std::string>& tokens) const = 0;
};

// A map from text to a value whose keys match by canonical equivalence.
template <class Value>
class MagpieTextMap {
public:
    MagpieTextMap() = default;
    void insert(std::string_view key, Value value);
    const Value* find(std::string_view key) const;
    // For a key that is already NFC (a slice, at character boundaries, of a
    // text the caller normalised once): no normalisation, no copy.
    const Value* findNormalised(std::string_view key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The keys as stored (NFC).
    std::vector<std::string_view> keys() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Value, Hash, std::equal_to<>> entries_;
};

using MagpieTokenMap = MagpieTextMap<std::int32_t>;

namespace MagpieTokenizerData {
// A token map: a JSON object of integer ids. An absent file fails with
// tokenizerDataMissing (file base name, file name); read and JSON errors pass
// on; an id outside the signed 32-bit range fails with invalidConstants.
platform::Result<MagpieTokenMap> loadToken2Id(const std::filesystem::path& file);
// A JSON object of string arrays, or of strings.
platform::Result<MagpieTextMap<std::vector<std::string>>> loadListMap(const std::filesystem::path& file);
platform::Result<MagpieTextMap<std::string>> loadStringMap(const std::filesystem::path& file);
// A JSON array of strings.
platform::Result<std::vector<std::string>> loadStringList(const std::filesystem::path& file);

bool fileExists(const std::filesystem::path& file);
// The text of the invalidConstants error of an override token missing from a map.
std::string missingOverrideToken(std::string_view token, std::string_view mapName);
// Appends the id of `key` when the map has it.
void appendIdIfPresent(const MagpieTokenMap& map, std::string_view key, std::vector<std::int32_t>& ids);
// The same for a key already NFC.
inline void appendNormalisedIdIfPresent(const MagpieTokenMap& map, std::string_view key,
                                        std::vector<std::int32_t>& ids) {
    if (const auto* id = map.findNormalised(key)) ids.push_back(*id);
}
// The text in NFC, so that its slices can be looked up without normalising each.
std::string normalisedText(std::string_view text);
// Each token's id in order; invalidConstants naming `mapName` at the first missing one.
platform::Status appendOverrideIds(const MagpieTokenMap& map, const std::vector<std::string>& tokens,
                                   std::string_view mapName, std::vector<std::int32_t>& ids);
}  // namespace MagpieTokenizerData

}  // namespace auralith
